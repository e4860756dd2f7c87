#include "block_encode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bc7.h"
#include "block_encode_forms.h"
#include "pixel_level.h"
#include "work_pool.h"

namespace quillmere {
namespace {

// Work a thread is given at least: starting one costs tens of microseconds
// here, and a 256x256 picture encodes in a fraction of a millisecond (the
// shipped checker loads 2.8 times as fast on two threads as on fifteen).
const size_t kBlocksPerThread = 2048;
// A BC7 block costs some twenty of those.
const size_t kBc7BlocksPerThread = 96;

// ---- The level ----

const BlockForms& ChooseBlockForms() {
#if defined(QUILLMERE_X86_BLOCKS)
  EncodeLevel asked = AskedEncodeLevel();
  if (asked >= kEncodeAvx2 && X86HasAvx2()) return Avx2BlockForms();
  if (asked >= kEncodeSse41 && X86HasSse41()) return Sse41BlockForms();
#endif
  return PlainBlockForms();
}

const BlockForms& FormsInUse() {
  static const BlockForms& forms = ChooseBlockForms();
  return forms;
}

// ---- Blocks of one colour ----

// A one-colour block is best stored with every texel on one palette entry
// made as near the colour as the entries can come, channel by channel: an
// end point itself, a third or two thirds of the way (four colours), or
// half way (three). Which end point is larger decides the form in BC1, so
// the tables keep the best pair for each order of the pair too.
enum SolidEntry { kSolidEnd, kSolidThird, kSolidTwoThirds, kSolidHalf, kSolidEntries };
enum SolidOrder { kSolidBelow, kSolidEqual, kSolidAbove, kSolidOrders };  // e0 against e1

struct SolidChoice {
  uint8_t e0, e1;
  uint8_t miss;  // |decoded - value|
};

struct SolidTables {
  SolidChoice choice[2][kSolidEntries][kSolidOrders][256];  // 5 bits, 6 bits
};

// Every pair of end points of each width, decoded as the GL decodes them
// (Mesa's rounding, block_decode.cpp); each value then takes the nearest
// that some pair reaches (the lower on a tie).
SolidTables MakeSolidTables() {
  SolidTables tables = {};
  for (int wide = 0; wide < 2; ++wide) {
    int bits = wide ? 6 : 5, top = (1 << bits) - 1;
    for (int entry = 0; entry < kSolidEntries; ++entry) {
      for (int order = 0; order < kSolidOrders; ++order) {
        int reached[256][2];
        bool seen[256] = {};
        for (int e0 = 0; e0 <= top; ++e0) {
          for (int e1 = 0; e1 <= top; ++e1) {
            int o = e0 < e1 ? kSolidBelow : e0 == e1 ? kSolidEqual : kSolidAbove;
            if (o != order) continue;
            int x0 = wide ? (e0 << 2 | e0 >> 4) : (e0 << 3 | e0 >> 2);
            int x1 = wide ? (e1 << 2 | e1 >> 4) : (e1 << 3 | e1 >> 2);
            int v = entry == kSolidEnd         ? x0
                    : entry == kSolidThird     ? x0 + (((x1 - x0) * 85) >> 8)
                    : entry == kSolidTwoThirds ? x0 + (((x1 - x0) * 170) >> 8)
                                               : (x0 + x1 + 1) >> 1;
            if (!seen[v]) {
              seen[v] = true;
              reached[v][0] = e0;
              reached[v][1] = e1;
            }
          }
        }
        for (int v = 0; v < 256; ++v) {
          for (int miss = 0; miss < 256; ++miss) {
            int at = v - miss >= 0 && seen[v - miss] ? v - miss : v + miss;
            if (at < 256 && seen[at]) {
              SolidChoice c = {static_cast<uint8_t>(reached[at][0]),
                               static_cast<uint8_t>(reached[at][1]), static_cast<uint8_t>(miss)};
              tables.choice[wide][entry][order][v] = c;
              break;
            }
          }
        }
      }
    }
  }
  return tables;
}

const SolidTables& Solid() {
  static const SolidTables tables = MakeSolidTables();
  return tables;
}

struct SolidFit {
  int error;
  unsigned c0, c1, index;
};

// Channel c's choice for an entry, in one order or (order < 0) the best of
// the three.
SolidChoice ChannelChoice(int c, int value, int entry, int order) {
  const SolidTables& t = Solid();
  int wide = c == 1;
  if (order >= 0) return t.choice[wide][entry][order][value];
  SolidChoice best = t.choice[wide][entry][0][value];
  for (int o = 1; o < kSolidOrders; ++o) {
    if (t.choice[wide][entry][o][value].miss < best.miss) best = t.choice[wide][entry][o][value];
  }
  return best;
}

// One candidate: the entry with each channel's order (-1: any), kept in
// *best when closer.
void TrySolid(const int* rgb, int entry, const int* orders, unsigned index, SolidFit* best) {
  static const int kShift[3] = {11, 5, 0};
  SolidFit fit = {0, 0, 0, index};
  for (int c = 0; c < 3; ++c) {
    SolidChoice choice = ChannelChoice(c, rgb[c], entry, orders[c]);
    fit.error += choice.miss * choice.miss;
    fit.c0 |= static_cast<unsigned>(choice.e0) << kShift[c];
    fit.c1 |= static_cast<unsigned>(choice.e1) << kShift[c];
  }
  if (fit.error < best->error) *best = fit;
}

// The closest a block of one colour can be stored: any pair in BC2 and
// BC3; in BC1 c0 > c1 for four colours, c0 <= c1 for three (the pair's
// order is its first channel that differs), and only three where a texel
// is transparent.
SolidFit FitSolid(const int* rgb, int mode, bool cut) {
  SolidFit best = {1 << 30, 0, 0, 0};
  static const int kFourEntries[3] = {kSolidEnd, kSolidThird, kSolidTwoThirds};
  static const unsigned kFourIndex[3] = {0, 2, 3};
  if (mode == kColourFour) {
    static const int kAny[3] = {-1, -1, -1};
    for (int e = 0; e < 3; ++e) TrySolid(rgb, kFourEntries[e], kAny, kFourIndex[e], &best);
    return best;
  }
  static const int kAbove[3][3] = {{kSolidAbove, -1, -1},
                                   {kSolidEqual, kSolidAbove, -1},
                                   {kSolidEqual, kSolidEqual, kSolidAbove}};
  static const int kBelow[4][3] = {{kSolidBelow, -1, -1},
                                   {kSolidEqual, kSolidBelow, -1},
                                   {kSolidEqual, kSolidEqual, kSolidBelow},
                                   {kSolidEqual, kSolidEqual, kSolidEqual}};
  if (!cut) {
    for (int e = 0; e < 3; ++e) {
      for (const int* orders : kAbove) TrySolid(rgb, kFourEntries[e], orders, kFourIndex[e], &best);
    }
  }
  for (const int* orders : kBelow) {
    TrySolid(rgb, kSolidEnd, orders, 0, &best);
    TrySolid(rgb, kSolidHalf, orders, 2, &best);
  }
  return best;
}

// ---- Rows of blocks ----

struct EncodeWork {
  const unsigned char* pixels;
  int width, height, channels;
  BlockKind kind;
  int effort;
  const BlockForms* forms;
  unsigned char* blocks;
};

// A pixel as a texel, R | G << 8 | B << 16 | A << 24: the channels there
// are, alpha 255 where there is none, one channel spread to R, G and B.
// Two are R and G for BC4 and BC5, and grey for the colour kinds. BC1 to
// BC3 take R, G, B, A of it, BC4 R and BC5 R and G.
uint32_t TexelOf(const EncodeWork& e, const unsigned char* s) {
  const uint32_t kOpaque = 0xFF000000u;
  switch (e.channels) {
    case 4:
      return s[0] | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
    case 3:
      return s[0] | s[1] << 8 | s[2] << 16 | kOpaque;
    case 2:
      if (e.kind == kBc4 || e.kind == kBc5) return s[0] | s[1] << 8 | kOpaque;
      return s[0] * 0x010101u | kOpaque;
    default:
      return s[0] * 0x010101u | kOpaque;
  }
}

// The 4x4 block at (bx, by) into lane lane of the group: past the
// picture's edge the last row or column repeats.
void GatherBlock(const EncodeWork& e, int bx, int by, int lanes, int lane, int32_t* texels) {
  size_t stride = static_cast<size_t>(e.width) * e.channels;
  for (int y = 0; y < 4; ++y) {
    const unsigned char* row = e.pixels + std::min(by * 4 + y, e.height - 1) * stride;
    for (int x = 0; x < 4; ++x) {
      const unsigned char* s =
          row + static_cast<size_t>(std::min(bx * 4 + x, e.width - 1)) * e.channels;
      texels[(y * 4 + x) * lanes + lane] = static_cast<int32_t>(TexelOf(e, s));
    }
  }
}

// 8 bytes, the lowest first.
void Put64(uint64_t v, unsigned char* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(out, &v, 8);
}

// 8 bytes of colour: c0, c1, the indices.
void PutColourBlock(uint32_t ends, uint32_t indices, unsigned char* out) {
  Put64(ends | static_cast<uint64_t>(indices) << 32, out);
}

// 8 bytes of values: v0, v1, 48 bits of indices.
void PutValueBlock(const ValueBlocks& values, int lane, unsigned char* out) {
  const uint16_t* w = values.words + lane;
  uint64_t indices = w[0] | static_cast<uint64_t>(w[kMaxBlockLanes]) << 15 |
                     static_cast<uint64_t>(w[2 * kMaxBlockLanes]) << 30 |
                     static_cast<uint64_t>(w[3 * kMaxBlockLanes]) << 45;
  Put64(values.ends[lane] | indices << 16, out);
}

struct ColourOut {
  int32_t ends[kMaxBlockLanes], indices[kMaxBlockLanes], solid[kMaxBlockLanes];
};

// The colour blocks of a group, those of one colour from the tables.
void FitColours(const EncodeWork& e, const int32_t* texels, int mode, ColourOut* out) {
  int lanes = e.forms->lanes;
  e.forms->fitColours(texels, mode, e.effort, out->ends, out->indices, out->solid);
  for (int j = 0; j < lanes; ++j) {
    if (!out->solid[j]) continue;
    int rgb[3] = {-1, 0, 0};
    bool cut = false;
    uint32_t kept = 0;
    for (int i = 0; i < 16; ++i) {
      uint32_t texel = static_cast<uint32_t>(texels[i * lanes + j]);
      bool transparent = mode == kColourCutOut && texel >> 24 < 128;
      cut = cut || transparent;
      if (transparent) continue;
      kept |= 1u << i;
      if (rgb[0] < 0) {
        for (int c = 0; c < 3; ++c) rgb[c] = (texel >> (8 * c)) & 255;
      }
    }
    if (!kept) {
      // Every texel transparent: black, all on index 3.
      out->ends[j] = 0;
      out->indices[j] = -1;
      continue;
    }
    SolidFit fit = FitSolid(rgb, mode, cut);
    uint32_t indices = 0;
    for (int i = 0; i < 16; ++i) indices |= (kept >> i & 1 ? fit.index : 3u) << (2 * i);
    out->ends[j] = static_cast<int32_t>(fit.c0 | fit.c1 << 16);
    out->indices[j] = static_cast<int32_t>(indices);
  }
}

// BC2's alpha: each value's nearest of 16, 4 bits a texel, low nibble
// first.
void PutExplicitAlpha(const int32_t* texels, int lanes, int lane, unsigned char* out) {
  memset(out, 0, 8);
  for (int i = 0; i < 16; ++i) {
    unsigned alpha = static_cast<uint32_t>(texels[i * lanes + lane]) >> 24;
    unsigned nibble = (alpha * 15 + 127) / 255;
    out[i / 2] = static_cast<unsigned char>(out[i / 2] | nibble << (4 * (i % 2)));
  }
}

void EncodeBlockRows(void* context, int firstRow, int endRow) {
  const EncodeWork& e = *static_cast<EncodeWork*>(context);
  int blocksWide = (e.width + 3) / 4, blockBytes = BlockBytes(e.kind), lanes = e.forms->lanes;
  alignas(32) int32_t texels[16 * kMaxBlockLanes];
  ColourOut colour;
  ValueBlocks values, second;
  // Groups wholly inside the picture are gathered by the forms (with two
  // pixels to spare on the right for 3 channels); BC1 to BC3 of two
  // channels take the texels one by one.
  bool colourKind = e.kind != kBc4 && e.kind != kBc5;
  int gatherWidth = e.forms->gather && !(colourKind && e.channels == 2) ? e.width : 0;
  if (e.channels == 3) gatherWidth -= 2;
  for (int by = firstRow; by < endRow; ++by) {
    unsigned char* row = e.blocks + static_cast<size_t>(by) * blocksWide * blockBytes;
    for (int bx = 0; bx < blocksWide; bx += lanes) {
      // A short group at the row's end repeats its last block.
      int count = std::min(lanes, blocksWide - bx);
      if ((bx + lanes) * 4 <= gatherWidth && by * 4 + 4 <= e.height) {
        size_t rowBytes = static_cast<size_t>(e.width) * e.channels;
        e.forms->gather(e.pixels + by * 4 * rowBytes + static_cast<size_t>(bx) * 4 * e.channels,
                        rowBytes, e.channels, texels);
      } else {
        for (int j = 0; j < lanes; ++j) {
          GatherBlock(e, bx + std::min(j, count - 1), by, lanes, j, texels);
        }
      }
      switch (e.kind) {
        case kBc1:
        case kBc1Alpha:
          FitColours(e, texels, e.kind == kBc1 ? kColourOpaque : kColourCutOut, &colour);
          break;
        case kBc2:
        case kBc3:
          FitColours(e, texels, kColourFour, &colour);
          if (e.kind == kBc3) {
            e.forms->fitValues(texels, 24, e.effort, &values);
          }
          break;
        case kBc4:
        case kBc5:
          e.forms->fitValues(texels, 0, e.effort, &values);
          if (e.kind == kBc5) {
            e.forms->fitValues(texels, 8, e.effort, &second);
          }
          break;
        default:
          break;
      }
      for (int j = 0; j < count; ++j) {
        unsigned char* out = row + static_cast<size_t>(bx + j) * blockBytes;
        switch (e.kind) {
          case kBc1:
          case kBc1Alpha:
            PutColourBlock(colour.ends[j], colour.indices[j], out);
            break;
          case kBc2:
            PutExplicitAlpha(texels, lanes, j, out);
            PutColourBlock(colour.ends[j], colour.indices[j], out + 8);
            break;
          case kBc3:
            PutValueBlock(values, j, out);
            PutColourBlock(colour.ends[j], colour.indices[j], out + 8);
            break;
          case kBc4:
          case kBc5:
            PutValueBlock(values, j, out);
            if (e.kind == kBc5) {
              PutValueBlock(second, j, out + 8);
            }
            break;
          default:
            break;
        }
      }
    }
  }
}

// BC7 a block at a time, its texels as R, G, B, A bytes (bc7.h).
void EncodeBc7Rows(void* context, int firstRow, int endRow) {
  const EncodeWork& e = *static_cast<EncodeWork*>(context);
  int blocksWide = (e.width + 3) / 4;
  int32_t texels[16];
  unsigned char rgba[64];
  for (int by = firstRow; by < endRow; ++by) {
    unsigned char* out = e.blocks + static_cast<size_t>(by) * blocksWide * 16;
    for (int bx = 0; bx < blocksWide; ++bx, out += 16) {
      GatherBlock(e, bx, by, 1, 0, texels);
      for (int i = 0; i < 16; ++i) {
        uint32_t texel = static_cast<uint32_t>(texels[i]);
        for (int c = 0; c < 4; ++c) rgba[i * 4 + c] = static_cast<unsigned char>(texel >> (8 * c));
      }
      EncodeBc7Block(rgba, e.effort == kFitHigh, out);
    }
  }
}

void Encode(const BlockForms& forms, const unsigned char* pixels, int width, int height,
            int channels, BlockKind kind, unsigned char* blocks, BlockQuality quality) {
  if (kind == kPixels || BlockBytes(kind) == 0 || width <= 0 || height <= 0) return;
  int blockRows = (height + 3) / 4;
  size_t blockCount = static_cast<size_t>(blockRows) * ((width + 3) / 4);
  EncodeWork work = {pixels,   width, height,
                     channels, kind,  quality == kBlocksHigh ? kFitHigh : kFitDefault,
                     &forms,   blocks};
  // Built here, before the rows are spread, so that no worker waits on it.
  Solid();
  if (kind == kBc7) {
    SpreadOverCpus(blockRows, blockCount, kBc7BlocksPerThread, EncodeBc7Rows, &work);
    return;
  }
  size_t perThread = quality == kBlocksHigh ? kBlocksPerThread / 8 : kBlocksPerThread;
  SpreadOverCpus(blockRows, blockCount, perThread, EncodeBlockRows, &work);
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
                  unsigned char* blocks, BlockQuality quality) {
  Encode(FormsInUse(), pixels, width, height, channels, kind, blocks, quality);
}

void EncodeBlocksPlain(const unsigned char* pixels, int width, int height, int channels,
                       BlockKind kind, unsigned char* blocks, BlockQuality quality) {
  Encode(PlainBlockForms(), pixels, width, height, channels, kind, blocks, quality);
}

const char* BlockFormsInUse() {
  return FormsInUse().name;
}

}  // namespace quillmere
