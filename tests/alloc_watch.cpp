/*
 * Stands in front of the heap functions so that a test can measure, log, hold up or refuse
 * allocations. A hook that takes memory first asks FailsNow, then calls the real function and
 * reports the block to Taken; a release is reported to Given before the real call. The counts
 * belong to the watching thread, while the block log and the single failure are settings shared by
 * the whole process. Each tool is switched on by its own call, and its result is collected by the
 * matching stop call.
 */
#include "alloc_watch.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef QUILLMERE_ALLOC_WATCH_WHOLE_PROCESS
// glibc's own allocator, behind the names this file takes over.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}
#define QUILLMERE_HEAP_HOOK(name) name
#define QUILLMERE_HEAP_REAL(name) __libc_##name
static void* RealAlignedAlloc(size_t alignment, size_t size) {
  return __libc_memalign(alignment, size);
}
// Failure is told by the return value, and *result is then left as it was.
static int RealPosixMemalign(void** result, size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *result = block;
  return 0;
}
#else
// The real functions behind the wrapped names. operator new and delete are
// declared by their symbols: an align_val_t travels as a size_t and a
// nothrow_t as a pointer, as the C++ ABI passes them.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real_memalign(size_t alignment, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** result, size_t alignment, size_t size);
void __real_free(void* block);

// The m in these symbols is unsigned long, so they fit targets where size_t is that type.
void* __real__Znwm(size_t size);
void* __real__Znam(size_t size);
void* __real__ZnwmRKSt9nothrow_t(size_t size, const void* nothrow);
void* __real__ZnamRKSt9nothrow_t(size_t size, const void* nothrow);
void* __real__ZnwmSt11align_val_t(size_t size, size_t align);
void* __real__ZnamSt11align_val_t(size_t size, size_t align);
void* __real__ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, size_t align, const void* nothrow);
void* __real__ZnamSt11align_val_tRKSt9nothrow_t(size_t size, size_t align, const void* nothrow);

void __real__ZdlPv(void* block);
void __real__ZdaPv(void* block);
void __real__ZdlPvm(void* block, size_t size);
void __real__ZdaPvm(void* block, size_t size);
void __real__ZdlPvRKSt9nothrow_t(void* block, const void* nothrow);
void __real__ZdaPvRKSt9nothrow_t(void* block, const void* nothrow);
void __real__ZdlPvSt11align_val_t(void* block, size_t align);
void __real__ZdaPvSt11align_val_t(void* block, size_t align);
void __real__ZdlPvmSt11align_val_t(void* block, size_t size, size_t align);
void __real__ZdaPvmSt11align_val_t(void* block, size_t size, size_t align);
void __real__ZdlPvSt11align_val_tRKSt9nothrow_t(void* block, size_t align, const void* nothrow);
void __real__ZdaPvSt11align_val_tRKSt9nothrow_t(void* block, size_t align, const void* nothrow);
}
// These prefixes are those of the GNU linker's --wrap option: a call to malloc in the linked
// objects goes to __wrap_malloc, and __real_malloc reaches the function behind it. A symbol not
// named to the linker stays unhooked.
#define QUILLMERE_HEAP_HOOK(name) __wrap_##name
#define QUILLMERE_HEAP_REAL(name) __real_##name
static void* RealAlignedAlloc(size_t alignment, size_t size) {
  return __real_aligned_alloc(alignment, size);
}
static int RealPosixMemalign(void** result, size_t alignment, size_t size) {
  return __real_posix_memalign(result, alignment, size);
}
#endif

// GoogleTest, GL, the benchmark's timing and the test's own threads
// allocate too: only the watching thread counts.
static thread_local bool g_watching = false;
static thread_local uint8_t g_fillByte = 0;
static thread_local AllocWatch g_watch;

// The block log (StartBlockLog). Its settings are written before
// g_logging, which every heap call reads first; entries are read once the
// threads that wrote them are joined or held.
static std::atomic<bool> g_logging{false};
static size_t g_logSmallest;
static pthread_t g_logThread;
// A fixed array, because logging runs inside the heap calls and must not allocate.
static LoggedBlock g_log[kMaxLoggedBlocks];
// Counts past kMaxLoggedBlocks on purpose: the surplus is how StopBlockLog knows that entries were
// dropped.
static std::atomic<int> g_logCount{0};
static size_t g_holdAt;
// The hold: armed, holding, released, or over (given up or stopped).
enum { kHoldNone, kHoldArmed, kHoldHolding, kHoldReleased, kHoldOver };
static std::atomic<int> g_hold{kHoldNone};

// Runs after the real allocation, so a held thread already owns its block while it sleeps. A size
// below g_logSmallest returns before the hold is considered, so a hold size under that limit never
// triggers.
static void Logged(size_t size) {
  if (!g_logging.load(std::memory_order_acquire) || size < g_logSmallest) return;
  bool here = pthread_equal(pthread_self(), g_logThread) != 0;
  int armed = kHoldArmed;
  // The thread that started the log is never held, since it is the one expected to release the
  // other. If two threads ask for the hold size at once, the exchange lets only one of them move
  // the state on from armed.
  bool hold = !here && size == g_holdAt && g_hold.load() == kHoldArmed &&
              g_hold.compare_exchange_strong(armed, kHoldHolding);
  // fetch_add gives each thread a slot of its own, so entries need no lock.
  int at = g_logCount.fetch_add(1);
  if (at < kMaxLoggedBlocks) g_log[at] = LoggedBlock{size, here, hold};
  if (!hold) return;
  // A sleep, not a lock: nothing here may take from the heap.
  for (int waited = 0; g_hold.load() == kHoldHolding && waited < 60000; ++waited) usleep(1000);
  // Reached on release, on stop, or after 60000 sleeps of a millisecond, about a minute at the
  // least. The exchange changes the state only if the thread gave up by itself, after which
  // ReleaseHeldThread returns false.
  int holding = kHoldHolding;
  g_hold.compare_exchange_strong(holding, kHoldOver);
}

// Logging comes before the g_watching test because the log covers all threads. A null block is
// neither logged nor counted, so hooks may pass on a failed result as it is.
static void Taken(void* block, size_t size, bool fill) {
  if (block) Logged(size);
  if (!g_watching || !block) return;
  if (fill) memset(block, g_fillByte, size);
  if (size > g_watch.largestBlock) g_watch.largestBlock = size;
  // The usable size, not the requested one, because Given has only the pointer to go by and must
  // subtract the same amount. With 64-bit glibc, malloc(20) typically adds 24 here and its free
  // takes 24 off. largestBlock keeps the requested size.
  g_watch.live += static_cast<int64_t>(malloc_usable_size(block));
  g_watch.liveBlocks += 1;
  if (g_watch.live > g_watch.peakLive) g_watch.peakLive = g_watch.live;
}

// Must run while the block is still allocated, since its size is read from the heap. A block taken
// before the watch began is subtracted without having been added, and one freed on another thread
// stays counted.
static void Given(void* block) {
  if (!g_watching || !block) return;
  g_watch.live -= static_cast<int64_t>(malloc_usable_size(block));
  g_watch.liveBlocks -= 1;
}

void StartAllocWatch(uint8_t fillByte) {
  g_watch = AllocWatch{};
  g_fillByte = fillByte;
  g_watching = true;
}

AllocWatch StopAllocWatch() {
  g_watching = false;
  return g_watch;
}

// Call with the log off: the settings are plain variables that other threads read without a lock.
// The release store at the end pairs with the acquire load in Logged, so a thread that sees the
// log on also sees its settings.
void StartBlockLog(size_t smallest, size_t holdAt) {
  g_logSmallest = smallest;
  g_logThread = pthread_self();
  g_logCount.store(0);
  g_holdAt = holdAt;
  g_hold.store(holdAt ? kHoldArmed : kHoldNone);
  g_logging.store(true, std::memory_order_release);
}

bool WaitForHeldThread(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    if (g_hold.load() == kHoldHolding) return true;
    usleep(1000);
  }
  // One last look, for a hold that began during the final sleep; with a timeout of 0 it is the
  // only look.
  return g_hold.load() == kHoldHolding;
}

// True only if a thread was still being held, so a caller learns whether its steps before this
// call ran during the hold. False if no thread came or the wait ran out.
bool ReleaseHeldThread() {
  int holding = kHoldHolding;
  return g_hold.compare_exchange_strong(holding, kHoldReleased);
}

std::vector<LoggedBlock> StopBlockLog(bool* full) {
  // Off before the vector is built, whose own block could otherwise enter the log.
  g_logging.store(false);
  // Also wakes a thread that is still held, as its loop runs only while the state is holding.
  g_hold.store(kHoldOver);
  int count = g_logCount.load();
  *full = count > kMaxLoggedBlocks;
  return std::vector<LoggedBlock>(g_log,
                                  g_log + (count < kMaxLoggedBlocks ? count : kMaxLoggedBlocks));
}

size_t HeapBlockBytes(const void* block) {
  return block ? malloc_usable_size(const_cast<void*>(block)) : 0;
}

// The failure FailOneBlockOffThread asks for. The fields are set before
// g_failing, which every heap call reads first.
static std::atomic<bool> g_failing{false};
// Both bounds are inclusive.
static size_t g_failSmallest, g_failLargest;
static pthread_t g_failSpared;  // or, with g_failOnlyThere, the one thread failed
static bool g_failOnlyThere = false;
static std::atomic<int> g_failCountdown{0};  // matching calls to let pass first
static std::atomic<bool> g_failed{false};

static bool FailsNow(size_t size) {
  if (!g_failing.load(std::memory_order_acquire)) return false;
  if (size < g_failSmallest || size > g_failLargest) return false;
  // With g_failOnlyThere false, the recorded thread passes and others can fail; with it true, the
  // reverse.
  if ((pthread_equal(pthread_self(), g_failSpared) != 0) != g_failOnlyThere) return false;
  // Only the call that finds exactly 0 fails. With 2 spared, matching calls find 2, 1 and 0, so
  // the third is refused; the next finds -1 and passes.
  if (g_failCountdown.fetch_sub(1) != 0) return false;
  g_failed.store(true);
  return true;
}

static void FailOneBlock(size_t smallest, size_t largest, int spared, bool onlyHere) {
  g_failOnlyThere = onlyHere;
  g_failSmallest = smallest;
  g_failLargest = largest;
  g_failSpared = pthread_self();
  g_failCountdown.store(spared);
  g_failed.store(false);
  g_failing.store(true, std::memory_order_release);
}

// The spared calls are counted over all other threads together, not for each one.
void FailOneBlockOffThread(size_t smallest, size_t largest, int spared) {
  FailOneBlock(smallest, largest, spared, false);
}

void FailOneBlockOnThisThread(size_t smallest, size_t largest, int spared) {
  FailOneBlock(smallest, largest, spared, true);
}

// False means that no call was refused, so the test never reached the failure it asked for.
bool StopFailingBlocks() {
  g_failing.store(false);
  return g_failed.load();
}

extern "C" {

void* QUILLMERE_HEAP_HOOK(malloc)(size_t size) {
  if (FailsNow(size)) return nullptr;
  void* block = QUILLMERE_HEAP_REAL(malloc)(size);
  Taken(block, size, true);
  return block;
}

void* QUILLMERE_HEAP_HOOK(calloc)(size_t count, size_t size) {
  if (FailsNow(count * size)) return nullptr;
  void* block = QUILLMERE_HEAP_REAL(calloc)(count, size);
  // Not filled, because calloc promises zeroed memory.
  Taken(block, count * size, false);
  return block;
}

void* QUILLMERE_HEAP_HOOK(realloc)(void* block, size_t size) {
  if (FailsNow(size)) return nullptr;  // the old block stays
  // Given comes first because the real call may free the old block, after which its size can't be
  // read. The peak therefore leaves out the moment when a move holds both blocks.
  Given(block);
  void* moved = QUILLMERE_HEAP_REAL(realloc)(block, size);
  if (moved) {
    // Not filled, since the old contents must survive the move.
    Taken(moved, size, false);
  } else if (block && size > 0) {
    // Undoes the Given above, with the usable size because the requested one isn't known here. A
    // size of 0 is left out: glibc frees the block then and returns null.
    Taken(block, malloc_usable_size(block), false);  // failed: the old block stays
  }
  return moved;
}

void QUILLMERE_HEAP_HOOK(free)(void* block) {
  Given(block);
  QUILLMERE_HEAP_REAL(free)(block);
}

void* QUILLMERE_HEAP_HOOK(memalign)(size_t alignment, size_t size) {
  if (FailsNow(size)) return nullptr;
  void* block = QUILLMERE_HEAP_REAL(memalign)(alignment, size);
  Taken(block, size, true);
  return block;
}

void* QUILLMERE_HEAP_HOOK(aligned_alloc)(size_t alignment, size_t size) {
  if (FailsNow(size)) return nullptr;
  void* block = RealAlignedAlloc(alignment, size);
  Taken(block, size, true);
  return block;
}

int QUILLMERE_HEAP_HOOK(posix_memalign)(void** result, size_t alignment, size_t size) {
  if (FailsNow(size)) return ENOMEM;
  int failed = RealPosixMemalign(result, alignment, size);
  // *result is read only on success, as a failed call need not have set it.
  if (!failed) Taken(*result, size, true);
  return failed;
}

#ifndef QUILLMERE_ALLOC_WATCH_WHOLE_PROCESS
// Every form of new counts its block as malloc does; every form of delete
// gives it back. (Standing in for malloc, the watch sees them through
// malloc and free.) A failed call throws where that form throws.
#define QUILLMERE_WRAP_NEW(symbol, params, args, fail) \
  void* __wrap_##symbol params {                       \
    if (FailsNow(size)) fail;                          \
    void* block = __real_##symbol args;                \
    Taken(block, size, true);                          \
    return block;                                      \
  }
// These are statements put after the FailsNow test in the macro, so a refused call leaves before
// the real operator runs. The macro body uses the name size, which each parameter list must
// therefore declare.
#define QUILLMERE_THROW throw std::bad_alloc()
#define QUILLMERE_NULL return nullptr
QUILLMERE_WRAP_NEW(_Znwm, (size_t size), (size), QUILLMERE_THROW)
QUILLMERE_WRAP_NEW(_Znam, (size_t size), (size), QUILLMERE_THROW)
QUILLMERE_WRAP_NEW(_ZnwmRKSt9nothrow_t, (size_t size, const void* n), (size, n), QUILLMERE_NULL)
QUILLMERE_WRAP_NEW(_ZnamRKSt9nothrow_t, (size_t size, const void* n), (size, n), QUILLMERE_NULL)
QUILLMERE_WRAP_NEW(_ZnwmSt11align_val_t, (size_t size, size_t a), (size, a), QUILLMERE_THROW)
QUILLMERE_WRAP_NEW(_ZnamSt11align_val_t, (size_t size, size_t a), (size, a), QUILLMERE_THROW)
QUILLMERE_WRAP_NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t size, size_t a, const void* n),
                   (size, a, n), QUILLMERE_NULL)
QUILLMERE_WRAP_NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t size, size_t a, const void* n),
                   (size, a, n), QUILLMERE_NULL)

#define QUILLMERE_WRAP_DELETE(symbol, params, args) \
  void __wrap_##symbol params {                     \
    Given(block);                                   \
    __real_##symbol args;                           \
  }
QUILLMERE_WRAP_DELETE(_ZdlPv, (void* block), (block))
QUILLMERE_WRAP_DELETE(_ZdaPv, (void* block), (block))
QUILLMERE_WRAP_DELETE(_ZdlPvm, (void* block, size_t s), (block, s))
QUILLMERE_WRAP_DELETE(_ZdaPvm, (void* block, size_t s), (block, s))
QUILLMERE_WRAP_DELETE(_ZdlPvRKSt9nothrow_t, (void* block, const void* n), (block, n))
QUILLMERE_WRAP_DELETE(_ZdaPvRKSt9nothrow_t, (void* block, const void* n), (block, n))
QUILLMERE_WRAP_DELETE(_ZdlPvSt11align_val_t, (void* block, size_t a), (block, a))
QUILLMERE_WRAP_DELETE(_ZdaPvSt11align_val_t, (void* block, size_t a), (block, a))
QUILLMERE_WRAP_DELETE(_ZdlPvmSt11align_val_t, (void* block, size_t s, size_t a), (block, s, a))
QUILLMERE_WRAP_DELETE(_ZdaPvmSt11align_val_t, (void* block, size_t s, size_t a), (block, s, a))
QUILLMERE_WRAP_DELETE(_ZdlPvSt11align_val_tRKSt9nothrow_t, (void* block, size_t a, const void* n),
                      (block, a, n))
QUILLMERE_WRAP_DELETE(_ZdaPvSt11align_val_tRKSt9nothrow_t, (void* block, size_t a, const void* n),
                      (block, a, n))
#endif

}  // extern "C"
