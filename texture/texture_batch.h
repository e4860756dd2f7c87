// What batches (texture_batch.cpp) offer beside the public functions: a
// look at the bound, for its tests. Internal to the texture library.
#pragma once

#include <cstdint>

namespace quillmere {

// How many of a running batch's pictures are being made or wait for the GL
// thread, and the most that may; false for a handle that names no running
// batch.
bool CountPicturesAhead(uint32_t batch, int* ahead, int* limit);

}  // namespace quillmere
