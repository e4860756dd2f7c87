// The BC7 encoder's work on all 16 texels of a block at once, in two forms:
// plain (bc7_encode.cpp) and AVX2 (bc7_encode_x86.cpp), giving the same
// results to the bit (integers throughout, and one float multiply whose
// operands and rounding both forms share). The rest of the encoder is
// shared. Chosen once at run time: AVX2 where the processor has it, unless
// QUILLMERE_PIXELS asks for a lower level (plain, ssse3 or sse41; there
// is no form between plain and AVX2).
#pragma once

#include <cstdint>

#include "encode_internal.h"

namespace quillmere {

// A block's texels, channel by channel (R, G, B, A), as int16 for the
// vector form.
struct Bc7Texels {
  alignas(32) int16_t x[4][16];
};

// Sums over the texels of one subset, all four channels.
struct Bc7Moments {
  int n;
  int sum[4];
  int cross[4][4];  // [a][b] for a <= b
};

// Up to three subsets (bit i of a mask for texel i), which channels count
// (from `first`, `count` of them; the others are ignored), and what is
// fitted to each subset.
struct Bc7Lines {
  int subsets;
  int first, count;
  int indexBits;  // 2, 3 or 4
  uint16_t mask[3];
  int16_t e0[3][4];    // end point 0, widened to 8 bits
  int16_t d[3][4];     // end point 1 less end point 0
  float scale[3];      // 128 / |d|^2 over the counted channels (0 for none)
  int16_t axis[3][4];  // Bc7ExtentFn: a direction, |axis[c]| <= 1024
};

// What least squares needs of the indices chosen, per subset: the sums of
// the weights (out of 64), of their squares, and of weight times texel.
struct Bc7WeightSums {
  int w, ww;
  int wx[4];
};

struct Bc7Kernels {
  // The moments of each subset's texels, all four channels.
  void (*moments)(const Bc7Texels& t, const Bc7Lines& lines, Bc7Moments* out);
  // The least and greatest dot(texel, axis) over each subset's texels, over
  // the counted channels.
  void (*extent)(const Bc7Texels& t, const Bc7Lines& lines, int* low, int* high);
  // Each texel's index is the weight nearest its projection on its subset's
  // line: q = trunc(float(dot(texel - e0, d)) * scale), clamped to 0..128
  // (twice the weight out of 64), and the index the count of thresholds
  // (kBc7Thresholds: the sums of neighbouring weights) at or below q. The
  // error is the squared distance, over the counted channels, from the
  // texel to the value the decoder makes of that index, summed per subset.
  // sums (may be null): the weights' sums per subset.
  void (*index)(const Bc7Texels& t, const Bc7Lines& lines, uint8_t* index, int* error,
                Bc7WeightSums* sums);
};

// The plain forms, and the AVX2 ones (false, and k untouched, where the
// processor lacks AVX2 or the build has no x86 forms).
QUILLMERE_INTERNAL void AddBc7Plain(Bc7Kernels* k);
QUILLMERE_INTERNAL bool AddBc7Avx2(Bc7Kernels* k);

// The forms in use (chosen on the first call).
const Bc7Kernels& Bc7KernelsInUse();

// Bits set in a 16-bit mask (no popcnt instruction is assumed).
inline int Bc7Count(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555u);
  mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
  mask = (mask + (mask >> 4)) & 0x0F0Fu;
  return static_cast<int>((mask + (mask >> 8)) & 0x1Fu);
}

// Thresholds for 2, 3 and 4-bit indices: kBc7Thresholds[bits][k] is
// weight[k] + weight[k + 1].
extern const int kBc7Thresholds[5][15];

}  // namespace quillmere
