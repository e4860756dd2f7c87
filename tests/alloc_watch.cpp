#include "alloc_watch.h"

#include <malloc.h>

#include <cstring>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
}

static bool g_watching = false;
static uint8_t g_fillByte = 0;
static AllocWatch g_watch;

static void Taken(void* block, size_t size) {
  if (!g_watching || !block) return;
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
  if (g_watching && block) memset(block, g_fillByte, size);
  Taken(block, size);
  return block;
}

void* __wrap_calloc(size_t count, size_t size) {
  void* block = __real_calloc(count, size);
  Taken(block, count * size);
  return block;
}

void* __wrap_realloc(void* block, size_t size) {
  Given(block);
  void* moved = __real_realloc(block, size);
  if (moved) {
    Taken(moved, size);
  } else if (block && size > 0) {
    Taken(block, malloc_usable_size(block));  // failed: the old block stays
  }
  return moved;
}

void __wrap_free(void* block) {
  Given(block);
  __real_free(block);
}

}  // extern "C"
