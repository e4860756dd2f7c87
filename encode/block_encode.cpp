#include "block_encode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bc7.h"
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
// A BC7 block costs some twenty of those.
const size_t kBc7BlocksPerThread = 96;

struct EncodeWork {
  const unsigned char* pixels;
  int width, height, channels;
  BlockKind kind;
  unsigned char* blocks;
};

// The values each kind encodes: R, G, B, A for BC1 to BC3; R for BC4; R, G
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

// BC2: stb_dxt's colour of a BC3 block, and alpha as 4 bits a texel, low
// nibble first.
void EncodeBc2Block(const unsigned char* block, unsigned char* out) {
  unsigned char bc3[16];
  stb_compress_dxt_block(bc3, block, 1, STB_DXT_HIGHQUAL);
  memcpy(out + 8, bc3 + 8, 8);
  memset(out, 0, 8);
  for (int i = 0; i < 16; ++i) {
    unsigned nibble = (block[i * 4 + 3] * 15u + 127) / 255;
    out[i / 2] = static_cast<unsigned char>(out[i / 2] | nibble << (4 * (i % 2)));
  }
}

// 5 and 6 bits widened as the GL widens them.
void Widen565(unsigned v, int* rgb) {
  unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
  rgb[0] = static_cast<int>(r << 3 | r >> 2);
  rgb[1] = static_cast<int>(g << 2 | g >> 4);
  rgb[2] = static_cast<int>(b << 3 | b >> 2);
}

// The squared error of the opaque texels of a block (alpha 128 or more)
// against the nearest of the three colours between end points low and
// high (BC1 with c0 <= c1), and their indices, 3 for the others.
int ThreeColourFit(const unsigned char* block, unsigned low, unsigned high, uint32_t* indices) {
  int palette[3][3];
  Widen565(low, palette[0]);
  Widen565(high, palette[1]);
  for (int c = 0; c < 3; ++c) palette[2][c] = (palette[0][c] + palette[1][c] + 1) / 2;
  int error = 0;
  *indices = 0;
  for (int i = 0; i < 16; ++i) {
    unsigned index = 3;
    if (block[i * 4 + 3] >= 128) {
      int best = 1 << 30;
      for (unsigned p = 0; p < 3; ++p) {
        int distance = 0;
        for (int c = 0; c < 3; ++c) {
          int d = block[i * 4 + c] - palette[p][c];
          distance += d * d;
        }
        if (distance < best) {
          best = distance;
          index = p;
        }
      }
      error += best;
    }
    *indices |= index << (2 * i);
  }
  return error;
}

// BC1 with 1-bit alpha. stb_dxt knows no transparent texels, so a block
// with any is fitted in the three-colour form (c0 <= c1, the fourth
// transparent black): with stb_dxt's end points for the opaque texels
// alone, or with the opaque texels' mean at both ends, whichever comes
// closer (the mean wins where they are all one colour, which stb_dxt
// fits for the four-colour form's thirds).
void EncodeBc1AlphaBlock(const unsigned char* block, unsigned char* out) {
  int opaqueCount = 0, firstOpaque = -1, sum[3] = {0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    if (block[i * 4 + 3] < 128) continue;
    if (firstOpaque < 0) firstOpaque = i;
    ++opaqueCount;
    for (int c = 0; c < 3; ++c) sum[c] += block[i * 4 + c];
  }
  if (opaqueCount == 16) {
    stb_compress_dxt_block(out, block, 0, STB_DXT_HIGHQUAL);
    return;
  }
  unsigned low = 0, high = 0;
  uint32_t indices = 0xFFFFFFFF;  // c0 = c1 = 0: every texel transparent
  if (opaqueCount > 0) {
    unsigned char opaque[64];
    for (int i = 0; i < 16; ++i) {
      const unsigned char* from = block + (block[i * 4 + 3] < 128 ? firstOpaque : i) * 4;
      memcpy(opaque + i * 4, from, 3);
      opaque[i * 4 + 3] = 255;
    }
    unsigned char fitted[8];
    stb_compress_dxt_block(fitted, opaque, 0, STB_DXT_HIGHQUAL);
    unsigned a = fitted[0] | fitted[1] << 8, b = fitted[2] | fitted[3] << 8;
    low = std::min(a, b);
    high = std::max(a, b);
    int error = ThreeColourFit(block, low, high, &indices);
    int mean[3];
    for (int c = 0; c < 3; ++c) mean[c] = (sum[c] + opaqueCount / 2) / opaqueCount;
    unsigned single = static_cast<unsigned>((mean[0] * 31 + 127) / 255) << 11 |
                      static_cast<unsigned>((mean[1] * 63 + 127) / 255) << 5 |
                      static_cast<unsigned>((mean[2] * 31 + 127) / 255);
    uint32_t singleIndices = 0;
    if (ThreeColourFit(block, single, single, &singleIndices) < error) {
      low = high = single;
      indices = singleIndices;
    }
  }
  unsigned char stored[8] = {
      static_cast<unsigned char>(low),           static_cast<unsigned char>(low >> 8),
      static_cast<unsigned char>(high),          static_cast<unsigned char>(high >> 8),
      static_cast<unsigned char>(indices),       static_cast<unsigned char>(indices >> 8),
      static_cast<unsigned char>(indices >> 16), static_cast<unsigned char>(indices >> 24)};
  memcpy(out, stored, 8);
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
        case kBc2:
          EncodeBc2Block(block, out);
          break;
        case kBc1Alpha:
          EncodeBc1AlphaBlock(block, out);
          break;
        case kBc4:
          stb_compress_bc4_block(out, block);
          break;
        case kBc7:
        case kBc7High:
          EncodeBc7Block(block, e.kind == kBc7High, out);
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
    case kBc1Alpha:
    case kBc4:
      return 8;
    case kBc2:
    case kBc3:
    case kBc5:
    case kBc7:
    case kBc7High:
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
  bool bc7 = kind == kBc7 || kind == kBc7High;
  SpreadOverCpus(blockRows, blockCount, bc7 ? kBc7BlocksPerThread : kBlocksPerThread,
                 EncodeBlockRows, &work);
}

}  // namespace quillmere
