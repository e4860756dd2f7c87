// BC7's tables and its decoder: every field read in the order stored,
// lowest bit first, and the texels made with the format's own integer
// arithmetic.
#include <cstring>

#include "bc7.h"

namespace quillmere {

// Each row's field widths, the mode prefix and the shortened anchor indices add up to exactly 128
// bits. Mode 0: 1 + 4 partition + 72 colour + 6 p-bits + 45 index bits. The decoder takes every
// width from here, so one wrong entry shifts all fields after it.
const Bc7Mode kBc7Modes[8] = {
    // subsets partition rotation selector colour alpha endpointP sharedP index second
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Entry 0, 0xCCCC, sets bits 2 and 3 of every row of four, so the two right columns are subset 1.
const uint16_t kBc7Partitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80,
    0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310,
    0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA,
    0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC,
    0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6,
    0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};

// Entry 0 ends in the byte 0x50, so its first row's subsets are 0, 0, 1, 1.
const uint32_t kBc7Partitions3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254,
};

// An anchor lies inside its own subset: partition 17 is 0x008E, and its anchor, texel 2, has its
// bit set there.
const uint8_t kBc7Anchors2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};

// The first index is the subset less one: partition 0 anchors subset 1 at texel 3 and subset 2 at
// texel 15.
const uint8_t kBc7Anchors3[2][64] = {
    {3,  3,  15, 15, 8, 3,  15, 15, 8,  8,  6, 6,  6, 5,  3, 3,  3,  3,  8,  15, 3,  3,
     6,  10, 5,  8,  8, 6,  8,  5,  15, 15, 8, 15, 3, 5,  6, 10, 8,  15, 15, 3,  15, 5,
     15, 15, 15, 15, 3, 15, 5,  5,  5,  8,  5, 10, 5, 10, 8, 13, 15, 12, 3,  3},
    {15, 8, 8, 3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
     15, 8, 3, 15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
     3,  6, 6, 8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8},
};

// In all three tables entries mirrored about the middle add up to 64, so swapping the end points
// and mirroring the indices gives the same texels.
const int kBc7Weights2[4] = {0, 21, 43, 64};
const int kBc7Weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const int kBc7Weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

namespace {

// `at` counts bits from the start of the block. There is no bounds check; the mode table's widths
// keep it within 128.
struct BitReader {
  const unsigned char* bytes;
  int at;
};

// A count of 0 returns 0 and moves nothing, so fields a mode lacks can be read unconditionally.
int Read(BitReader* r, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i, ++r->at) {
    value |= ((r->bytes[r->at >> 3] >> (r->at & 7)) & 1) << i;
  }
  return value;
}

// One set of indices for the 16 texels, the anchors' one bit short.
void ReadIndices(BitReader* r, int bits, int subsets, int partition, int* indices) {
  for (int i = 0; i < 16; ++i) {
    bool anchor = false;
    // Read fills from the lowest bit, so an anchor's absent top bit comes out as 0.
    for (int s = 0; s < subsets; ++s) anchor = anchor || Bc7Anchor(subsets, partition, s) == i;
    indices[i] = Read(r, anchor ? bits - 1 : bits);
  }
}

}  // namespace

void DecodeBc7Block(const unsigned char* block, unsigned char* rgba) {
  // The mode is the number of zero bits before the first set one: a first byte of 0x20 is mode 5,
  // and its fields start at bit 6.
  int mode = 0;
  while (mode < 8 && !((block[0] >> mode) & 1)) ++mode;
  // Returning here also keeps 8 from indexing the mode table.
  if (mode == 8) {
    memset(rgba, 0, 64);
    return;
  }
  const Bc7Mode& m = kBc7Modes[mode];
  BitReader r = {block, mode + 1};
  int partition = Read(&r, m.partitionBits);
  int rotation = Read(&r, m.rotationBits);
  int selector = Read(&r, m.selectorBits);
  // [subset][end point][channel], widened to 8 bits below.
  int ends[3][2][4];
  // Channel is the outer loop because the block stores all the reds of every subset, then the
  // greens, and so on.
  for (int c = 0; c < 4; ++c) {
    int bits = c < 3 ? m.colourBits : m.alphaBits;
    for (int s = 0; s < m.subsets; ++s) {
      for (int e = 0; e < 2; ++e) ends[s][e][c] = bits ? Read(&r, bits) : 255;
    }
  }
  // The p-bits follow all the channels, so widening has to wait for a second pass.
  int pbits[3][2] = {};
  for (int s = 0; s < m.subsets; ++s) {
    if (m.endpointPBits) {
      pbits[s][0] = Read(&r, 1);
      pbits[s][1] = Read(&r, 1);
    } else if (m.sharedPBits) {
      pbits[s][0] = pbits[s][1] = Read(&r, 1);
    }
  }
  bool hasP = m.endpointPBits || m.sharedPBits;
  for (int s = 0; s < m.subsets; ++s) {
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < 4; ++c) {
        int bits = c < 3 ? m.colourBits : m.alphaBits;
        // An alpha that isn't stored is already the full 255 and must not take a p-bit or be
        // widened.
        if (!bits) continue;
        // The p-bit becomes the lowest bit: in mode 0, a stored 10 with p-bit 1 is 21 in 5 bits,
        // widened to 173.
        int value = hasP ? ends[s][e][c] << 1 | pbits[s][e] : ends[s][e][c];
        ends[s][e][c] = Bc7Widen(value, hasP ? bits + 1 : bits);
      }
    }
  }
  int indices[16], second[16];
  ReadIndices(&r, m.indexBits, m.subsets, partition, indices);
  // The second set has one subset, so only texel 0 is a bit short. Without it `second` stays
  // unset, and nothing below points to it.
  if (m.secondIndexBits) ReadIndices(&r, m.secondIndexBits, 1, 0, second);
  // Mode 4's selector 1 gives colour the 3-bit set and alpha the 2-bit one.
  int colourBits = m.indexBits, alphaBits = m.secondIndexBits ? m.secondIndexBits : m.indexBits;
  const int* colourIndices = indices;
  const int* alphaIndices = m.secondIndexBits ? second : indices;
  if (selector) {
    colourBits = m.secondIndexBits;
    alphaBits = m.indexBits;
    colourIndices = second;
    alphaIndices = indices;
  }
  // Chosen after the selector's swap, since the weights must match the width of the indices
  // they're used with.
  const int* colourWeights = Bc7Weights(colourBits);
  const int* alphaWeights = Bc7Weights(alphaBits);
  for (int i = 0; i < 16; ++i) {
    const int(*e)[4] = ends[Bc7Subset(m.subsets, partition, i)];
    unsigned char* t = rgba + 4 * i;
    for (int c = 0; c < 3; ++c) {
      t[c] = static_cast<unsigned char>(Bc7Mix(e[0][c], e[1][c], colourWeights[colourIndices[i]]));
    }
    t[3] = static_cast<unsigned char>(Bc7Mix(e[0][3], e[1][3], alphaWeights[alphaIndices[i]]));
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It comes after mixing, because
    // the channel kept in alpha's place has its own indices.
    if (rotation) {
      unsigned char swap = t[3];
      t[3] = t[rotation - 1];
      t[rotation - 1] = swap;
    }
  }
}

}  // namespace quillmere
