#include "block_encode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "work_pool.h"

#define STB_DXT_IMPLEMENTATION
#define STB_DXT_STATIC
#include <stb/stb_dxt.h>

namespace quillmere {
namespace {

// Work a thread is given at least: starting one costs tens of microseconds
// here, and a 256x256 picture encodes in a fraction of a millisecond (the
// shipped checker loads 2.8 times as fast on two threads as on fifteen).
const size_t kBlocksPerThread = 2048;

struct EncodeWork {
  const unsigned char* pixels;
  int width, height, channels;
  BlockKind kind;
  unsigned char* blocks;
};

// The values each kind encodes: R, G, B, A for BC1 and BC3; R for BC4; R, G
// for BC5.
int TakenChannels(BlockKind kind) {
  return kind == kBc4 ? 1 : kind == kBc5 ? 2 : 4;
}

// The 4x4 block at (bx, by), channel by channel as stb_dxt takes it.
void GatherBlock(const EncodeWork& e, int bx, int by, unsigned char* block) {
  int take = TakenChannels(e.kind);
  for (int y = 0; y < 4; ++y) {
    int sy = std::min(by * 4 + y, e.height - 1);
    for (int x = 0; x < 4; ++x) {
      int sx = std::min(bx * 4 + x, e.width - 1);
      const unsigned char* s = e.pixels + (static_cast<size_t>(sy) * e.width + sx) * e.channels;
      unsigned char* d = block + (y * 4 + x) * take;
      if (take == 4) {
        if (e.channels >= 3) {
          memcpy(d, s, 3);
        } else {
          d[0] = d[1] = d[2] = s[0];
        }
        d[3] = e.channels == 4 ? s[3] : 255;
      } else {
        memcpy(d, s, take);
      }
    }
  }
}

void EncodeBlockRows(void* context, int firstRow, int endRow) {
  const EncodeWork& e = *static_cast<EncodeWork*>(context);
  int blocksWide = (e.width + 3) / 4, blockBytes = BlockBytes(e.kind);
  unsigned char block[64];
  for (int by = firstRow; by < endRow; ++by) {
    unsigned char* out = e.blocks + static_cast<size_t>(by) * blocksWide * blockBytes;
    for (int bx = 0; bx < blocksWide; ++bx, out += blockBytes) {
      GatherBlock(e, bx, by, block);
      switch (e.kind) {
        case kBc1:
          stb_compress_dxt_block(out, block, 0, STB_DXT_HIGHQUAL);
          break;
        case kBc3:
          stb_compress_dxt_block(out, block, 1, STB_DXT_HIGHQUAL);
          break;
        case kBc4:
          stb_compress_bc4_block(out, block);
          break;
        default:
          stb_compress_bc5_block(out, block);
          break;
      }
    }
  }
}

}  // namespace

int BlockBytes(BlockKind kind) {
  switch (kind) {
    case kBc1:
    case kBc4:
      return 8;
    case kBc3:
    case kBc5:
      return 16;
    default:
      return 0;
  }
}

size_t LevelBytes(BlockKind kind, int channels, int width, int height) {
  if (kind == kPixels) return static_cast<size_t>(width) * height * channels;
  size_t blocks = static_cast<size_t>((width + 3) / 4) * static_cast<size_t>((height + 3) / 4);
  return blocks * BlockBytes(kind);
}

void EncodeBlocks(const unsigned char* pixels, int width, int height, int channels, BlockKind kind,
                  unsigned char* blocks) {
  if (kind == kPixels || width <= 0 || height <= 0) return;
  int blockRows = (height + 3) / 4;
  size_t blockCount = static_cast<size_t>(blockRows) * ((width + 3) / 4);
  EncodeWork work = {pixels, width, height, channels, kind, blocks};
  SpreadOverCpus(blockRows, blockCount, kBlocksPerThread, EncodeBlockRows, &work);
}

}  // namespace quillmere
