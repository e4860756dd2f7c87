// Counting the memory a decode uses. The heap: this program replaces
// malloc and its kin (glibc lets a program do so) with wrappers that call
// glibc's own allocator and, while counting is on, add up the usable size
// of every block outstanding. Every library in the process, stdio's FILE
// and its buffer included, allocates through them. The stack: the region
// below the caller is filled with a pattern before the call and searched
// for the deepest overwritten byte after it.
#include <malloc.h>

#include <cstring>

#include "bench.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

static bool g_counting = false;
static int64_t g_outstanding = 0;
static int64_t g_peak = 0;

static void Count(void* block, int sign) {
  if (!g_counting || !block) return;
  g_outstanding += sign * static_cast<int64_t>(malloc_usable_size(block));
  if (g_outstanding > g_peak) g_peak = g_outstanding;
}

extern "C" {
void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  Count(block, 1);
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  Count(block, 1);
  return block;
}

void* realloc(void* block, size_t size) {
  Count(block, -1);
  void* moved = __libc_realloc(block, size);
  Count(moved ? moved : (size == 0 ? nullptr : block), 1);
  return moved;
}

void free(void* block) {
  Count(block, -1);
  __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  Count(block, 1);
  return block;
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  if (!block) return 12;  // ENOMEM
  *result = block;
  return 0;
}
}

void StartCountingHeap() {
  g_outstanding = 0;
  g_peak = 0;
  g_counting = true;
}

int64_t StopCountingHeap() {
  g_counting = false;
  return g_peak;
}

size_t HeapBlockSize(const void* block) {
  return block ? malloc_usable_size(const_cast<void*>(block)) : 0;
}

enum { kStackProbeBytes = 1 << 20 };
static const unsigned char kStackPattern = 0xA5;

// Both helpers are called from the same frame, so their arrays cover the
// same addresses below it.
__attribute__((noinline)) static void PaintStack() {
  unsigned char area[kStackProbeBytes];
  memset(area, kStackPattern, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

__attribute__((noinline)) static size_t DeepestStackUse() {
  unsigned char area[kStackProbeBytes];
  asm volatile("" : : "r"(area) : "memory");
  size_t untouched = 0;  // the stack grows down: area[0] is the deepest byte
  while (untouched < sizeof area && area[untouched] == kStackPattern) ++untouched;
  return sizeof area - untouched;
}

size_t MeasureStack(void (*run)(void*), void* context) {
  PaintStack();
  run(context);
  return DeepestStackUse();
}
