// BC7 blocks: the format's tables, one block decoded exactly as the format
// defines it (integers only, so every GL gives the same texels), and one
// block encoded by choosing among the eight modes. Internal to the encode
// library; EncodeBlocks (block_encode.h) and DecodeBlocks (block_decode.h)
// are the ways in.
#pragma once

#include <cstdint>

#include "encode_internal.h"

namespace quillmere {

// What each mode stores: its subsets and the bits of each field.
struct Bc7Mode {
  int subsets;
  int partitionBits;
  int rotationBits;
  int selectorBits;   // mode 4's choice of which index set the colour takes
  int colourBits;     // per channel of an end point, without its p-bit
  int alphaBits;      // 0: alpha is 255
  int endpointPBits;  // 1: a p-bit for each end point
  int sharedPBits;    // 1: one p-bit for both end points of a subset
  int indexBits;
  int secondIndexBits;  // modes 4 and 5: the other channels' own indices
};

extern const Bc7Mode kBc7Modes[8];
// Subset 1 of the 2-subset partitions: bit i for texel i (row by row).
extern const uint16_t kBc7Partitions2[64];
// The 3-subset partitions: two bits a texel, texel 0 lowest.
extern const uint32_t kBc7Partitions3[64];
// The texel whose index loses its top bit, for each subset after the first
// (the first's is texel 0).
extern const uint8_t kBc7Anchors2[64];
extern const uint8_t kBc7Anchors3[2][64];
// The weights, out of 64, of the second end point for 2, 3 and 4-bit
// indices.
extern const int kBc7Weights2[4];
extern const int kBc7Weights3[8];
extern const int kBc7Weights4[16];

inline const int* Bc7Weights(int bits) {
  return bits == 2 ? kBc7Weights2 : bits == 3 ? kBc7Weights3 : kBc7Weights4;
}

// The subset of texel i in a partition of a mode of `subsets` subsets.
inline int Bc7Subset(int subsets, int partition, int i) {
  if (subsets == 2) return (kBc7Partitions2[partition] >> i) & 1;
  if (subsets == 3) return (kBc7Partitions3[partition] >> (2 * i)) & 3;
  return 0;
}

// The anchor texel of a subset.
inline int Bc7Anchor(int subsets, int partition, int subset) {
  if (subset == 0) return 0;
  return subsets == 2 ? kBc7Anchors2[partition] : kBc7Anchors3[subset - 1][partition];
}

// An end point's stored bits (its p-bit last, where it has one) widened to
// 8 bits by repeating the top ones.
inline int Bc7Widen(int value, int bits) {
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}

// One step from end point a towards b by weight w of 64.
inline int Bc7Mix(int a, int b, int w) {
  return ((64 - w) * a + w * b + 32) >> 6;
}

// Decodes 16 bytes into 16 RGBA texels (row by row). A block with no mode
// (its first byte 0) is transparent black.
void DecodeBc7Block(const unsigned char* block, unsigned char* rgba);

// Encodes 16 RGBA texels (row by row) into 16 bytes. high: more partitions
// and modes tried, and the end points refined further.
void EncodeBc7Block(const unsigned char* rgba, bool high, unsigned char* block);

// The same with the given forms of the 16-texel work (bc7_kernels.h), which
// give the same bytes: the tests compare them.
struct Bc7Kernels;
QUILLMERE_INTERNAL void EncodeBc7BlockWith(const Bc7Kernels& kernels, const unsigned char* rgba,
                                           bool high, unsigned char* block);

}  // namespace quillmere
