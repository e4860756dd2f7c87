// Watches what the project's own code takes from the heap. Test executables
// are linked with -Wl,--wrap for malloc, calloc, realloc and free, so every
// call from our objects (readers, registry, tests) passes through here; the
// C library's own allocations (stdio's buffers) do not.
#pragma once

#include <cstddef>
#include <cstdint>

struct AllocWatch {
  uint64_t largestBlock;  // the largest single allocation
  int64_t live;           // bytes allocated and not yet freed
  int64_t peakLive;       // the most held at once
  int64_t liveBlocks;     // blocks allocated and not yet freed
};

// Starts counting from zero. Fresh blocks are filled with fillByte, so that
// two reads of one file with different fills tell the bytes a decoder wrote
// from those it left alone.
void StartAllocWatch(uint8_t fillByte = 0);
// Stops counting and returns what was seen since the start.
AllocWatch StopAllocWatch();
