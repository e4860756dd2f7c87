// The stack a decode uses: the region below the caller is filled with a
// pattern before the call and searched for the deepest overwritten byte
// after it. (The heap is watched by tests/alloc_watch.cpp.)
#include <cstring>

#include "bench.h"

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
