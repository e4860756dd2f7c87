// S3TC blocks encoded with stb_dxt on every core, and the threads that the
// library's CPU work (texture_cpu.h) runs on. Internal to the texture library.
#pragma once

#include <cstddef>

#include "texture_cpu.h"

namespace quillmere {

// Bytes of an S3TC picture: 8 a 4x4 block for DXT1 (3 channels), 16 for
// DXT5 (4 channels); partial blocks at the edges count whole.
size_t S3tcBytes(int width, int height, int channels);

// Encodes a picture of 3 or 4 channels, rows packed, into S3tcBytes bytes
// at blocks: one thread per CPU this process may run on (the calling thread
// alone where no thread can be started), all joined before it returns.
void EncodeS3tc(const unsigned char* pixels, int width, int height, int channels,
                unsigned char* blocks);

// The CPUs this process may run on (its affinity mask), at least 1.
int CountUsableCpus();

// Runs run(work, first, end) over units [0, units) in contiguous shares,
// on as many threads as the work is worth (work / workPerThread) and no
// more than CountUsableCpus; all joined before it returns. Allocates
// nothing.
typedef void (*WorkRange)(void* work, int first, int end);
void SpreadOverCpus(int units, size_t work, size_t workPerThread, WorkRange run, void* context);

}  // namespace quillmere
