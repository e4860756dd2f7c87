#include "alloc_watch.h"

#include <malloc.h>

#include <cstring>

// The real functions behind the wrapped names. operator new and delete are
// declared by their symbols: an align_val_t travels as a size_t and a
// nothrow_t as a pointer, as the C++ ABI passes them.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);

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

// GoogleTest, GL and the test's own threads allocate too: only the
// watching thread counts.
static thread_local bool g_watching = false;
static thread_local uint8_t g_fillByte = 0;
static thread_local AllocWatch g_watch;

static void Taken(void* block, size_t size, bool fill) {
  if (!g_watching || !block) return;
  if (fill) memset(block, g_fillByte, size);
  if (size > g_watch.largestBlock) g_watch.largestBlock = size;
  g_watch.live += static_cast<int64_t>(malloc_usable_size(block));
  g_watch.liveBlocks += 1;
  if (g_watch.live > g_watch.peakLive) g_watch.peakLive = g_watch.live;
}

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

extern "C" {

void* __wrap_malloc(size_t size) {
  void* block = __real_malloc(size);
  Taken(block, size, true);
  return block;
}

void* __wrap_calloc(size_t count, size_t size) {
  void* block = __real_calloc(count, size);
  Taken(block, count * size, false);
  return block;
}

void* __wrap_realloc(void* block, size_t size) {
  Given(block);
  void* moved = __real_realloc(block, size);
  if (moved) {
    Taken(moved, size, false);
  } else if (block && size > 0) {
    Taken(block, malloc_usable_size(block), false);  // failed: the old block stays
  }
  return moved;
}

void __wrap_free(void* block) {
  Given(block);
  __real_free(block);
}

// Every form of new counts its block as malloc does; every form of delete
// gives it back.
#define QUILLMERE_WRAP_NEW(symbol, params, args) \
  void* __wrap_##symbol params {                 \
    void* block = __real_##symbol args;          \
    Taken(block, size, true);                    \
    return block;                                \
  }
QUILLMERE_WRAP_NEW(_Znwm, (size_t size), (size))
QUILLMERE_WRAP_NEW(_Znam, (size_t size), (size))
QUILLMERE_WRAP_NEW(_ZnwmRKSt9nothrow_t, (size_t size, const void* n), (size, n))
QUILLMERE_WRAP_NEW(_ZnamRKSt9nothrow_t, (size_t size, const void* n), (size, n))
QUILLMERE_WRAP_NEW(_ZnwmSt11align_val_t, (size_t size, size_t a), (size, a))
QUILLMERE_WRAP_NEW(_ZnamSt11align_val_t, (size_t size, size_t a), (size, a))
QUILLMERE_WRAP_NEW(_ZnwmSt11align_val_tRKSt9nothrow_t, (size_t size, size_t a, const void* n),
                   (size, a, n))
QUILLMERE_WRAP_NEW(_ZnamSt11align_val_tRKSt9nothrow_t, (size_t size, size_t a, const void* n),
                   (size, a, n))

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

}  // extern "C"
