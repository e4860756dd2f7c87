// The AVX2 forms of the block fits: the fits of block_encode_kernels.h
// over lanes of AVX2 registers, 8 blocks at a time in 32 bits, 16 in 16
// (the default value fits), and the gathering of a group's texels. Every
// function here is compiled for AVX2 alone (the pragma below), so nothing
// of it runs on a processor without it: the dispatcher takes these forms
// only where the processor reports AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_encode_forms.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace quillmere {
namespace {

struct F8 {
  __m256 v;
};
// I8 and W16 wrap the same __m256i, so the wrapper type alone tells the overloads below whether a
// + means eight 32-bit sums or sixteen 16-bit ones.
struct I8 {
  __m256i v;
};
// 16 lanes of 16 bits, and their sums of squares in 32: the first and
// second four of each half's eight, as the unpacking takes them.
struct W16 {
  __m256i v;
};
struct E16 {
  __m256i low, high;
};
// An empty tag handed to the kernels as L: its typedefs choose the registers, and passing one by
// value picks this source's Splat, LoadInts and LoadWords. The colour fits step by kCount blocks,
// the default value fit by kValueCount.
struct Avx2Lanes {
  typedef F8 F;
  typedef I8 I;
  typedef W16 V;
  typedef E16 E;
  static const int kCount = 8;
  static const int kValueCount = 16;
};

inline F8 operator+(F8 a, F8 b) {
  return {_mm256_add_ps(a.v, b.v)};
}
inline F8 operator-(F8 a, F8 b) {
  return {_mm256_sub_ps(a.v, b.v)};
}
inline F8 operator*(F8 a, F8 b) {
  return {_mm256_mul_ps(a.v, b.v)};
}
inline F8 operator/(F8 a, F8 b) {
  return {_mm256_div_ps(a.v, b.v)};
}
inline F8 operator+(F8 a, float b) {
  return {_mm256_add_ps(a.v, _mm256_set1_ps(b))};
}
inline F8 operator*(F8 a, float b) {
  return {_mm256_mul_ps(a.v, _mm256_set1_ps(b))};
}
inline I8 operator+(I8 a, I8 b) {
  return {_mm256_add_epi32(a.v, b.v)};
}
inline I8 operator-(I8 a, I8 b) {
  return {_mm256_sub_epi32(a.v, b.v)};
}
inline I8 operator&(I8 a, I8 b) {
  return {_mm256_and_si256(a.v, b.v)};
}
inline I8 operator|(I8 a, I8 b) {
  return {_mm256_or_si256(a.v, b.v)};
}
inline I8 operator~(I8 a) {
  return {_mm256_xor_si256(a.v, _mm256_set1_epi32(-1))};
}
inline I8 operator+(I8 a, int b) {
  return {_mm256_add_epi32(a.v, _mm256_set1_epi32(b))};
}
inline I8 operator*(I8 a, int b) {
  return {_mm256_mullo_epi32(a.v, _mm256_set1_epi32(b))};
}
inline I8 operator&(I8 a, int b) {
  return {_mm256_and_si256(a.v, _mm256_set1_epi32(b))};
}
inline I8 operator<<(I8 a, int count) {
  return {_mm256_slli_epi32(a.v, count)};
}
// The shift copies the sign, which the palette steps rely on when the second end point is the
// smaller: d = -10 gives (-10 * 85) >> 8 = -850 >> 8 = -4, rounded down.
inline I8 operator>>(I8 a, int count) {
  return {_mm256_srai_epi32(a.v, count)};
}

inline F8 Splat(Avx2Lanes, float v) {
  return {_mm256_set1_ps(v)};
}
inline I8 SplatInt(Avx2Lanes, int32_t v) {
  return {_mm256_set1_epi32(v)};
}
// The first argument only carries a type, so ValueStarts, which knows its lanes as V and not L,
// gets a constant of the right width.
inline I8 SplatAs(I8, int32_t v) {
  return {_mm256_set1_epi32(v)};
}
inline I8 LoadInts(Avx2Lanes, const int32_t* from) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from))};
}
inline void StoreInts(I8 v, int32_t* to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v.v);
}
inline F8 Min(F8 a, F8 b) {
  return {_mm256_min_ps(a.v, b.v)};
}
inline F8 Max(F8 a, F8 b) {
  return {_mm256_max_ps(a.v, b.v)};
}
inline I8 Min(I8 a, I8 b) {
  return {_mm256_min_epi32(a.v, b.v)};
}
inline I8 Max(I8 a, I8 b) {
  return {_mm256_max_epi32(a.v, b.v)};
}
inline I8 Less(F8 a, F8 b) {
  return {_mm256_castps_si256(_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ))};
}
inline I8 Greater(I8 a, I8 b) {
  return {_mm256_cmpgt_epi32(a.v, b.v)};
}
inline I8 Equal(I8 a, I8 b) {
  return {_mm256_cmpeq_epi32(a.v, b.v)};
}
// The blend takes its second operand where the mask is set, hence b before a. It looks at the top
// bit of each lane only, which is enough for masks of all ones or zero.
inline F8 Select(I8 mask, F8 a, F8 b) {
  return {_mm256_blendv_ps(b.v, a.v, _mm256_castsi256_ps(mask.v))};
}
// This blend decides byte by byte, so a mask lane that is not all ones or all zero would mix bytes
// of a and b.
inline I8 Select(I8 mask, I8 a, I8 b) {
  return {_mm256_blendv_epi8(b.v, a.v, mask.v)};
}
inline bool AnyTrue(I8 mask) {
  return _mm256_movemask_ps(_mm256_castsi256_ps(mask.v)) != 0;
}
// The byte shuffle looks up within each 128-bit half, so the table is copied into both; the load
// needs it aligned to 16. An index's three upper bytes are zero and fetch table[0], which the
// final mask clears: index 2 in kWeight gives bytes 2, 3, 3, 3 and leaves 2.
inline I8 Pick(I8 index, const int8_t* table) {
  __m256i bytes =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  return {_mm256_and_si256(_mm256_shuffle_epi8(bytes, index.v), _mm256_set1_epi32(255))};
}
inline F8 ToFloat(I8 v) {
  return {_mm256_cvtepi32_ps(v.v)};
}
// Rounds towards zero; the kernels clamp to zero or more and add 0.5 first, which makes it
// rounding to nearest.
inline I8 Truncate(F8 v) {
  return {_mm256_cvttps_epi32(v.v)};
}

// ---- The value lanes ----

inline W16 operator+(W16 a, W16 b) {
  return {_mm256_add_epi16(a.v, b.v)};
}
inline W16 operator-(W16 a, W16 b) {
  return {_mm256_sub_epi16(a.v, b.v)};
}
inline W16 operator|(W16 a, W16 b) {
  return {_mm256_or_si256(a.v, b.v)};
}
inline W16 operator+(W16 a, int b) {
  return {_mm256_add_epi16(a.v, _mm256_set1_epi16(static_cast<short>(b)))};
}
inline W16 operator&(W16 a, int b) {
  return {_mm256_and_si256(a.v, _mm256_set1_epi16(static_cast<short>(b)))};
}
inline W16 operator|(W16 a, int b) {
  return {_mm256_or_si256(a.v, _mm256_set1_epi16(static_cast<short>(b)))};
}
// The kernels' shifts stay within 16 bits: a value times 8 is at most 2040, and a fifth index
// moved up by 12 at most 28672. An end point moved up by 8 may reach the sign bit, but it is then
// only combined and stored as bits.
inline W16 operator<<(W16 a, int count) {
  return {_mm256_slli_epi16(a.v, count)};
}
inline W16 operator>>(W16 a, int count) {
  return {_mm256_srai_epi16(a.v, count)};
}
inline W16 SplatWord(Avx2Lanes, int32_t v) {
  return {_mm256_set1_epi16(static_cast<short>(v))};
}
inline W16 SplatAs(W16, int32_t v) {
  return {_mm256_set1_epi16(static_cast<short>(v))};
}
inline W16 Min(W16 a, W16 b) {
  return {_mm256_min_epi16(a.v, b.v)};
}
inline W16 Max(W16 a, W16 b) {
  return {_mm256_max_epi16(a.v, b.v)};
}
inline W16 Greater(W16 a, W16 b) {
  return {_mm256_cmpgt_epi16(a.v, b.v)};
}
inline W16 Equal(W16 a, W16 b) {
  return {_mm256_cmpeq_epi16(a.v, b.v)};
}
inline W16 Select(W16 mask, W16 a, W16 b) {
  return {_mm256_blendv_epi8(b.v, a.v, mask.v)};
}
inline bool AnyTrue(W16 mask) {
  return _mm256_movemask_epi8(mask.v) != 0;
}
inline W16 Abs(W16 v) {
  return {_mm256_abs_epi16(v.v)};
}
// (d w) >> 8 as the high half of (d << 7) (w << 1): |d << 7| <= 32640 and
// w << 1 < 512 keep both within 16 bits, and the product is d w << 8.
inline W16 ScaleSteps(W16 d, int w) {
  // The high half rounds down just as the arithmetic shift does: d = -10, w = 36 gives -1280 * 72
  // = -92160, whose high half is -2, and -360 >> 8 is -2 too.
  return {
      _mm256_mulhi_epi16(_mm256_slli_epi16(d.v, 7), _mm256_set1_epi16(static_cast<short>(2 * w)))};
}
// Takes one byte of 16 consecutive texels, that is, texel i of all 16 blocks. The mask leaves 0 to
// 255, so the saturating pack alters nothing, and 0xD8 takes quarters 0, 2, 1, 3 to put lane j
// back at block j.
inline W16 LoadWords(Avx2Lanes, const int32_t* texels, int shift) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(texels + 8));
  __m256i low = _mm256_set1_epi32(255);
  a = _mm256_and_si256(_mm256_srli_epi32(a, shift), low);
  b = _mm256_and_si256(_mm256_srli_epi32(b, shift), low);
  // The pack works within each half: its quarters come out as a0 b0 a1 b1.
  return {_mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8)};
}
// Writes 16 words, exactly one row of kMaxBlockLanes in ValueBlocks.
inline void StoreWords(W16 v, uint16_t* to) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v.v);
}
inline E16 SplatError(Avx2Lanes, int32_t v) {
  return {_mm256_set1_epi32(v), _mm256_set1_epi32(v)};
}
// The square of a difference of two bytes fits 16 bits unsigned.
inline E16 AddSquare(E16 e, W16 d) {
  // 255 squared is 65025, negative if read as signed 16 bits, so the squares are widened by
  // unpacking with zero and not by sign. low then holds lanes 0 to 3 and 8 to 11, high the others.
  __m256i square = _mm256_mullo_epi16(d.v, d.v), zero = _mm256_setzero_si256();
  return {_mm256_add_epi32(e.low, _mm256_unpacklo_epi16(square, zero)),
          _mm256_add_epi32(e.high, _mm256_unpackhi_epi16(square, zero))};
}
inline W16 LessError(E16 a, E16 b) {
  // a < b is asked as b > a. The signed pack keeps -1 and 0 as they are and, working within
  // halves, undoes the order AddSquare's unpacking made, so no permute is needed.
  return {_mm256_packs_epi32(_mm256_cmpgt_epi32(b.low, a.low), _mm256_cmpgt_epi32(b.high, a.high))};
}
inline E16 SelectError(W16 mask, E16 a, E16 b) {
  // Unpacking the mask with itself doubles each 16-bit lane into a 32-bit one, in the same lane
  // order as E16.
  __m256i low = _mm256_unpacklo_epi16(mask.v, mask.v), high = _mm256_unpackhi_epi16(mask.v, mask.v);
  return {_mm256_blendv_epi8(b.low, a.low, low), _mm256_blendv_epi8(b.high, a.high, high)};
}

// Eight blocks' rows of 4 texels, two blocks a register (b01 holds blocks
// 0 and 1), turned into four registers of one texel of every block. The
// unpacking leaves the blocks in the order 0 2 4 6 1 3 5 7, put right by
// one permute each.
inline void Transpose8(__m256i b01, __m256i b23, __m256i b45, __m256i b67, int32_t* to,
                       int stride) {
  // Lane 1 takes position 4, where block 1 sits after the unpacking, lane 2 position 1, where
  // block 2 sits, and so on.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i t0 = _mm256_unpacklo_epi32(b01, b23), t1 = _mm256_unpackhi_epi32(b01, b23);
  __m256i t2 = _mm256_unpacklo_epi32(b45, b67), t3 = _mm256_unpackhi_epi32(b45, b67);
  // x[k] is texel k of the row for all eight blocks; the 32-bit unpacking paired blocks 0 with 2
  // and 4 with 6, and this one joins the pairs.
  __m256i x[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                  _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k * stride),
                        _mm256_permutevar8x32_epi32(x[k], order));
  }
}

// Two blocks' rows of 4 pixels as 8 texels (TexelOf in block_encode.cpp).
inline __m256i RowTexels(const unsigned char* from, int channels) {
  const __m256i opaque = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  switch (channels) {
    case 4:
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    case 3: {
      // An index of -1 writes zero, leaving the alpha byte free for opaque. Each half spreads 12
      // bytes, but the second load reads bytes 12 to 27 of a 24-byte run: these 4 extra bytes are
      // why gather asks for 2 more readable pixels on the right.
      const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                              0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 12));
      __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
      return _mm256_or_si256(_mm256_shuffle_epi8(bytes, spread), opaque);
    }
    case 2: {
      // Eight pixels of two bytes fill the load exactly; widening puts the first channel in R, the
      // second in G and leaves B zero.
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      return _mm256_or_si256(_mm256_cvtepu16_epi32(bytes), opaque);
    }
    default: {
      __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
      // The multiplication repeats the byte in R, G and B: 0x40 becomes 0x404040. The load before
      // it reads only the 8 bytes of the 8 pixels.
      __m256i grey = _mm256_mullo_epi32(_mm256_cvtepu8_epi32(bytes), _mm256_set1_epi32(0x010101));
      return _mm256_or_si256(grey, opaque);
    }
  }
}

void GatherAvx2(const unsigned char* topLeft, size_t rowBytes, int channels, int32_t* texels) {
  for (int y = 0; y < 4; ++y) {
    const unsigned char* row = topLeft + y * rowBytes;
    for (int half = 0; half < 2; ++half) {
      // A group is 64 pixels wide, and each half covers 32 of them, 8 blocks. With y = 2 and half
      // = 1 the output starts at 2 * 4 * 16 + 8 = 136, which is texel 8 of block 8.
      const unsigned char* at = row + half * 32 * channels;
      Transpose8(RowTexels(at, channels), RowTexels(at + 8 * channels, channels),
                 RowTexels(at + 16 * channels, channels), RowTexels(at + 24 * channels, channels),
                 texels + y * 4 * 16 + half * 8, 16);
    }
  }
}

}  // namespace
}  // namespace quillmere

#include "block_encode_kernels.h"

namespace quillmere {
namespace {

// A group is two colour fits' worth.
void FitColoursAvx2(const int32_t* texels, int mode, int effort, int32_t* ends, int32_t* indices,
                    int32_t* solid) {
  // The texels lie 16 blocks to a row while the colour lanes hold 8, so the stride stays 16 and
  // the second pass starts 8 further on in the input and in every output.
  for (int half = 0; half < 2; ++half) {
    const int32_t* from = texels + half * 8;
    int at = half * 8;
    // Turns the run-time mode into a template argument, so each layout gets a kernel of its own; a
    // value other than the first two runs as cut-out.
    switch (mode) {
      case kColourFour:
        FitColourGroup<Avx2Lanes, kColourFour>(from, 16, effort, ends + at, indices + at,
                                               solid + at);
        break;
      case kColourOpaque:
        FitColourGroup<Avx2Lanes, kColourOpaque>(from, 16, effort, ends + at, indices + at,
                                                 solid + at);
        break;
      default:
        FitColourGroup<Avx2Lanes, kColourCutOut>(from, 16, effort, ends + at, indices + at,
                                                 solid + at);
        break;
    }
  }
}

void FitValuesAvx2(const int32_t* texels, int shift, int effort, ValueBlocks* out) {
  // The high fit works in 8 lanes and needs two calls. Offsetting words by 8 is enough for the
  // second, since the kernel itself steps by kMaxBlockLanes between words. The default fit takes
  // all 16 blocks at once.
  if (effort == kFitHigh) {
    FitValueGroup<Avx2Lanes>(texels, 16, shift, out->ends, out->words);
    FitValueGroup<Avx2Lanes>(texels + 8, 16, shift, out->ends + 8, out->words + 8);
  } else {
    FitValueWords<Avx2Lanes>(texels, shift, out->ends, out->words);
  }
}

}  // namespace
}  // namespace quillmere

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace quillmere {

bool X86HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

const BlockForms& Avx2BlockForms() {
  // Built once and kept for the program's life, so the reference stays valid. The entries follow
  // BlockForms's field order; 16 is the lane count GatherAvx2 lays texels out for and may not
  // exceed kMaxBlockLanes.
  static const BlockForms forms = {"avx2", 16, GatherAvx2, FitColoursAvx2, FitValuesAvx2};
  return forms;
}

}  // namespace quillmere
