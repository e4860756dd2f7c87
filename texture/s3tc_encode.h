// S3TC blocks encoded with stb_dxt on every core (work_pool.h). Internal to
// the texture library.
#pragma once

#include <cstddef>

#include "texture_cpu.h"
#include "work_pool.h"

namespace quillmere {

// Bytes of an S3TC picture: 8 a 4x4 block for DXT1 (3 channels), 16 for
// DXT5 (4 channels); partial blocks at the edges count whole.
size_t S3tcBytes(int width, int height, int channels);

// Encodes a picture of 3 or 4 channels, rows packed, into S3tcBytes bytes
// at blocks: one thread per CPU this process may run on (the calling thread
// alone where no thread can be started), all joined before it returns.
void EncodeS3tc(const unsigned char* pixels, int width, int height, int channels,
                unsigned char* blocks);

}  // namespace quillmere
