// The plain twin of the block fits: one lane of float and int32_t, the
// fits of block_encode_kernels.h as ordinary scalar code.
#include <cstdint>

#include "block_encode_forms.h"

namespace quillmere {
namespace {

struct PlainLanes {
  typedef float F;
  typedef int32_t I;
  typedef int32_t V;
  typedef int32_t E;
  static const int kCount = 1;
  static const int kValueCount = 1;
};

inline float Splat(PlainLanes, float v) {
  return v;
}
inline int32_t SplatInt(PlainLanes, int32_t v) {
  return v;
}
inline int32_t LoadInts(PlainLanes, const int32_t* from) {
  return *from;
}
inline void StoreInts(int32_t v, int32_t* to) {
  *to = v;
}
// As the SIMD minimum and maximum take them: the second where they are
// equal.
inline float Min(float a, float b) {
  return a < b ? a : b;
}
inline float Max(float a, float b) {
  return a > b ? a : b;
}
inline int32_t Min(int32_t a, int32_t b) {
  return a < b ? a : b;
}
inline int32_t Max(int32_t a, int32_t b) {
  return a > b ? a : b;
}
// A mask is -1 or 0, every bit alike, so that ~, & and | work on it as on a SIMD mask; with 1 for
// true, ~1 would still count as true.
inline int32_t Less(float a, float b) {
  return a < b ? -1 : 0;
}
inline int32_t Greater(int32_t a, int32_t b) {
  return a > b ? -1 : 0;
}
inline int32_t Equal(int32_t a, int32_t b) {
  return a == b ? -1 : 0;
}
inline float Select(int32_t mask, float a, float b) {
  return mask ? a : b;
}
inline int32_t Select(int32_t mask, int32_t a, int32_t b) {
  return mask ? a : b;
}
inline float ToFloat(int32_t v) {
  return static_cast<float>(v);
}
// Drops the fraction toward zero, 2.9 to 2 and -2.9 to -2. The value must fit int32_t, or the cast
// is undefined.
inline int32_t Truncate(float v) {
  return static_cast<int32_t>(v);
}
inline bool AnyTrue(int32_t mask) {
  return mask != 0;
}
inline int32_t Pick(int32_t index, const int8_t* table) {
  return table[index];
}
// The first argument only picks the overload; its value is ignored.
inline int32_t SplatAs(int32_t, int32_t v) {
  return v;
}
inline int32_t Abs(int32_t v) {
  return v < 0 ? -v : v;
}
// The shift rounds down, not toward zero: d = -3, w = 128 gives -384 >> 8 = -2.
inline int32_t ScaleSteps(int32_t d, int w) {
  return (d * w) >> 8;
}
inline int32_t SplatWord(PlainLanes, int32_t v) {
  return v;
}
// At shift 24 a texel with its top bit set shifts in ones; the mask removes them and leaves 0 to
// 255.
inline int32_t LoadWords(PlainLanes, const int32_t* texels, int shift) {
  return (*texels >> shift) & 255;
}
inline void StoreWords(int32_t v, uint16_t* to) {
  *to = static_cast<uint16_t>(v);
}
inline int32_t SplatError(PlainLanes, int32_t v) {
  return v;
}
inline int32_t AddSquare(int32_t e, int32_t d) {
  return e + d * d;
}
inline int32_t LessError(int32_t a, int32_t b) {
  return a < b ? -1 : 0;
}
inline int32_t SelectError(int32_t mask, int32_t a, int32_t b) {
  return mask ? a : b;
}

}  // namespace
}  // namespace quillmere

#include "block_encode_kernels.h"

namespace quillmere {
namespace {

void FitColoursPlain(const int32_t* texels, int mode, int effort, int32_t* ends, int32_t* indices,
                     int32_t* solid) {
  switch (mode) {
    case kColourFour:
      FitColourGroup<PlainLanes, kColourFour>(texels, 1, effort, ends, indices, solid);
      break;
    case kColourOpaque:
      FitColourGroup<PlainLanes, kColourOpaque>(texels, 1, effort, ends, indices, solid);
      break;
    // Any mode other than the two above is fitted as cut-out.
    default:
      FitColourGroup<PlainLanes, kColourCutOut>(texels, 1, effort, ends, indices, solid);
      break;
  }
}

void FitValuesPlain(const int32_t* texels, int shift, int effort, ValueBlocks* out) {
  if (effort == kFitHigh) {
    FitValueGroup<PlainLanes>(texels, 1, shift, out->ends, out->words);
  } else {
    FitValueWords<PlainLanes>(texels, shift, out->ends, out->words);
  }
}

}  // namespace

const BlockForms& PlainBlockForms() {
  // Groups of one block, with no gathering function.
  static const BlockForms forms = {"plain", 1, nullptr, FitColoursPlain, FitValuesPlain};
  return forms;
}

}  // namespace quillmere
