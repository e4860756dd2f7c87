// Watches what the project's own code takes from the heap. Test executables
// are linked with -Wl,--wrap for malloc, calloc, realloc and free and for
// every form of operator new and delete, so that every call from our
// objects (readers, registry, scene, tests, and the templates they
// instantiate, std::vector among them) passes through here; the C and C++
// libraries' own allocations (stdio's buffers, Mesa's) do not. Only calls
// on the thread that started the watch count, between start and stop.
#pragma once

#include <cstddef>
#include <cstdint>

struct AllocWatch {
  uint64_t largestBlock;  // the largest single allocation
  int64_t live;           // bytes allocated and not yet freed
  int64_t peakLive;       // the most held at once
  int64_t liveBlocks;     // blocks allocated and not yet freed
};

// Starts counting from zero on the calling thread. Fresh blocks are filled
// with fillByte, so that two reads of one file with different fills tell
// the bytes a decoder wrote from those it left alone.
void StartAllocWatch(uint8_t fillByte = 0);
// Stops counting and returns what was seen since the start.
AllocWatch StopAllocWatch();
