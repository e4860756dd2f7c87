#include "s3tc_encode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#define STB_DXT_IMPLEMENTATION
#define STB_DXT_STATIC
#include <stb/stb_dxt.h>

namespace quillmere {
namespace {

// Work a thread is given at least: starting one costs tens of microseconds
// here, and a 256x256 picture encodes in a fraction of a millisecond (the
// shipped checker loads 2.8 times as fast on two threads as on fifteen).
const size_t kBlocksPerThread = 2048;

// The 4x4 block at (bx, by) as 16 RGBA pixels; past the picture's edge the
// last row or column repeats, so partial blocks encode only real colours.
void GatherBlock(const unsigned char* pixels, int width, int height, int channels, int bx, int by,
                 unsigned char* rgba) {
  for (int y = 0; y < 4; ++y) {
    int sy = std::min(by * 4 + y, height - 1);
    for (int x = 0; x < 4; ++x) {
      int sx = std::min(bx * 4 + x, width - 1);
      const unsigned char* s = pixels + (static_cast<size_t>(sy) * width + sx) * channels;
      unsigned char* d = rgba + (y * 4 + x) * 4;
      memcpy(d, s, 3);
      d[3] = channels == 4 ? s[3] : 255;
    }
  }
}

struct EncodeWork {
  const unsigned char* pixels;
  int width, height, channels;
  unsigned char* blocks;
};

void EncodeBlockRows(void* context, int firstRow, int endRow) {
  const EncodeWork& e = *static_cast<EncodeWork*>(context);
  int blocksWide = (e.width + 3) / 4;
  int blockBytes = e.channels == 4 ? 16 : 8;
  unsigned char rgba[64];
  for (int by = firstRow; by < endRow; ++by) {
    unsigned char* out = e.blocks + static_cast<size_t>(by) * blocksWide * blockBytes;
    for (int bx = 0; bx < blocksWide; ++bx, out += blockBytes) {
      GatherBlock(e.pixels, e.width, e.height, e.channels, bx, by, rgba);
      stb_compress_dxt_block(out, rgba, e.channels == 4, STB_DXT_HIGHQUAL);
    }
  }
}

}  // namespace

size_t S3tcBytes(int width, int height, int channels) {
  size_t blocks = static_cast<size_t>((width + 3) / 4) * static_cast<size_t>((height + 3) / 4);
  return blocks * (channels == 4 ? 16 : 8);
}

void EncodeS3tc(const unsigned char* pixels, int width, int height, int channels,
                unsigned char* blocks) {
  int blockRows = (height + 3) / 4;
  size_t blockCount = static_cast<size_t>(blockRows) * ((width + 3) / 4);
  EncodeWork work = {pixels, width, height, channels, blocks};
  SpreadOverCpus(blockRows, blockCount, kBlocksPerThread, EncodeBlockRows, &work);
}

}  // namespace quillmere
