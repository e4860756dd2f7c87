// The SSE4.1 forms of the block fits: the fits of block_encode_kernels.h
// over lanes of SSE4.1 registers, 4 blocks at a time in 32 bits, 8 in 16
// (the default value fits), and the gathering of a group's texels. Every
// function here is compiled for SSE4.1 alone (the pragma below), so nothing
// of it runs on a processor without it: the dispatcher takes these forms
// only where the processor reports SSE4.1.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_encode_forms.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

namespace quillmere {
namespace {

// Wrapping the registers makes each lane kind a type of its own: I4 and W8 both hold an __m128i,
// and the type alone decides whether + adds 32-bit or 16-bit lanes.
struct F4 {
  __m128 v;
};
struct I4 {
  __m128i v;
};
// 8 lanes of 16 bits, and their sums of squares in 32: the first and
// second four of each half's eight, as the unpacking takes them.
struct W8 {
  __m128i v;
};
struct E8 {
  __m128i low, high;
};
struct Sse41Lanes {
  typedef F4 F;
  typedef I4 I;
  typedef W8 V;
  typedef E8 E;
  static const int kCount = 4;
  static const int kValueCount = 8;
};

inline F4 operator+(F4 a, F4 b) {
  return {_mm_add_ps(a.v, b.v)};
}
inline F4 operator-(F4 a, F4 b) {
  return {_mm_sub_ps(a.v, b.v)};
}
inline F4 operator*(F4 a, F4 b) {
  return {_mm_mul_ps(a.v, b.v)};
}
inline F4 operator/(F4 a, F4 b) {
  return {_mm_div_ps(a.v, b.v)};
}
inline F4 operator+(F4 a, float b) {
  return {_mm_add_ps(a.v, _mm_set1_ps(b))};
}
inline F4 operator*(F4 a, float b) {
  return {_mm_mul_ps(a.v, _mm_set1_ps(b))};
}
inline I4 operator+(I4 a, I4 b) {
  return {_mm_add_epi32(a.v, b.v)};
}
inline I4 operator-(I4 a, I4 b) {
  return {_mm_sub_epi32(a.v, b.v)};
}
inline I4 operator&(I4 a, I4 b) {
  return {_mm_and_si128(a.v, b.v)};
}
inline I4 operator|(I4 a, I4 b) {
  return {_mm_or_si128(a.v, b.v)};
}
inline I4 operator~(I4 a) {
  return {_mm_xor_si128(a.v, _mm_set1_epi32(-1))};
}
inline I4 operator+(I4 a, int b) {
  return {_mm_add_epi32(a.v, _mm_set1_epi32(b))};
}
inline I4 operator*(I4 a, int b) {
  return {_mm_mullo_epi32(a.v, _mm_set1_epi32(b))};
}
inline I4 operator&(I4 a, int b) {
  return {_mm_and_si128(a.v, _mm_set1_epi32(b))};
}
inline I4 operator<<(I4 a, int count) {
  return {_mm_slli_epi32(a.v, count)};
}
// An arithmetic shift, keeping the sign as the plain form does: -3 >> 1 is -2.
inline I4 operator>>(I4 a, int count) {
  return {_mm_srai_epi32(a.v, count)};
}

inline F4 Splat(Sse41Lanes, float v) {
  return {_mm_set1_ps(v)};
}
inline I4 SplatInt(Sse41Lanes, int32_t v) {
  return {_mm_set1_epi32(v)};
}
inline I4 SplatAs(I4, int32_t v) {
  return {_mm_set1_epi32(v)};
}
inline I4 LoadInts(Sse41Lanes, const int32_t* from) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(from))};
}
inline void StoreInts(I4 v, int32_t* to) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v.v);
}
// Gives b where the two are equal or either is NaN, just as a < b ? a : b does, so operand order
// matters.
inline F4 Min(F4 a, F4 b) {
  return {_mm_min_ps(a.v, b.v)};
}
inline F4 Max(F4 a, F4 b) {
  return {_mm_max_ps(a.v, b.v)};
}
inline I4 Min(I4 a, I4 b) {
  return {_mm_min_epi32(a.v, b.v)};
}
inline I4 Max(I4 a, I4 b) {
  return {_mm_max_epi32(a.v, b.v)};
}
// Each lane becomes all ones or all zeros, the form Select and AnyTrue expect.
inline I4 Less(F4 a, F4 b) {
  return {_mm_castps_si128(_mm_cmplt_ps(a.v, b.v))};
}
inline I4 Greater(I4 a, I4 b) {
  return {_mm_cmpgt_epi32(a.v, b.v)};
}
inline I4 Equal(I4 a, I4 b) {
  return {_mm_cmpeq_epi32(a.v, b.v)};
}
inline F4 Select(I4 mask, F4 a, F4 b) {
  // The blend takes its second operand where the mask's sign bit is set, hence b before a.
  return {_mm_blendv_ps(b.v, a.v, _mm_castsi128_ps(mask.v))};
}
inline I4 Select(I4 mask, I4 a, I4 b) {
  // This blend decides byte by byte, so the mask must be uniform across each lane.
  return {_mm_blendv_epi8(b.v, a.v, mask.v)};
}
inline bool AnyTrue(I4 mask) {
  return _mm_movemask_ps(_mm_castsi128_ps(mask.v)) != 0;
}
inline I4 Pick(I4 index, const int8_t* table) {
  // An aligned load: the table must hold 16 entries and start on a 16-byte boundary.
  __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(table));
  // The shuffle looks up every byte of the index. For an index of 0 to 15 the upper three bytes
  // are zero and fetch table[0], which the mask with 255 clears, leaving only the entry asked for.
  return {_mm_and_si128(_mm_shuffle_epi8(bytes, index.v), _mm_set1_epi32(255))};
}
inline F4 ToFloat(I4 v) {
  return {_mm_cvtepi32_ps(v.v)};
}
inline I4 Truncate(F4 v) {
  // Rounds toward zero; a value outside int32_t comes out as 0x80000000.
  return {_mm_cvttps_epi32(v.v)};
}

// ---- The value lanes ----

inline W8 operator+(W8 a, W8 b) {
  return {_mm_add_epi16(a.v, b.v)};
}
inline W8 operator-(W8 a, W8 b) {
  return {_mm_sub_epi16(a.v, b.v)};
}
inline W8 operator|(W8 a, W8 b) {
  return {_mm_or_si128(a.v, b.v)};
}
inline W8 operator+(W8 a, int b) {
  // Only the low 16 bits of b count, and lane sums wrap rather than saturate.
  return {_mm_add_epi16(a.v, _mm_set1_epi16(static_cast<short>(b)))};
}
inline W8 operator&(W8 a, int b) {
  return {_mm_and_si128(a.v, _mm_set1_epi16(static_cast<short>(b)))};
}
inline W8 operator|(W8 a, int b) {
  return {_mm_or_si128(a.v, _mm_set1_epi16(static_cast<short>(b)))};
}
inline W8 operator<<(W8 a, int count) {
  return {_mm_slli_epi16(a.v, count)};
}
inline W8 operator>>(W8 a, int count) {
  return {_mm_srai_epi16(a.v, count)};
}
inline W8 SplatWord(Sse41Lanes, int32_t v) {
  return {_mm_set1_epi16(static_cast<short>(v))};
}
inline W8 SplatAs(W8, int32_t v) {
  return {_mm_set1_epi16(static_cast<short>(v))};
}
inline W8 Min(W8 a, W8 b) {
  return {_mm_min_epi16(a.v, b.v)};
}
inline W8 Max(W8 a, W8 b) {
  return {_mm_max_epi16(a.v, b.v)};
}
inline W8 Greater(W8 a, W8 b) {
  return {_mm_cmpgt_epi16(a.v, b.v)};
}
inline W8 Equal(W8 a, W8 b) {
  return {_mm_cmpeq_epi16(a.v, b.v)};
}
inline W8 Select(W8 mask, W8 a, W8 b) {
  return {_mm_blendv_epi8(b.v, a.v, mask.v)};
}
inline bool AnyTrue(W8 mask) {
  return _mm_movemask_epi8(mask.v) != 0;
}
inline W8 Abs(W8 v) {
  return {_mm_abs_epi16(v.v)};
}
// (d w) >> 8 as the high half of (d << 7) (w << 1): |d << 7| <= 32640 and
// w << 1 < 512 keep both within 16 bits, and the product is d w << 8.
inline W8 ScaleSteps(W8 d, int w) {
  // For d = -3, w = 128: -384 * 256 = -98304, whose high half is -2, the same rounding down as the
  // plain (d * w) >> 8.
  return {_mm_mulhi_epi16(_mm_slli_epi16(d.v, 7), _mm_set1_epi16(static_cast<short>(2 * w)))};
}
// Reads 8 texels in a row, the same texel of 8 blocks, and takes the byte at shift from each.
inline W8 LoadWords(Sse41Lanes, const int32_t* texels, int shift) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + 4));
  __m128i low = _mm_set1_epi32(255);
  a = _mm_and_si128(_mm_srli_epi32(a, shift), low);
  b = _mm_and_si128(_mm_srli_epi32(b, shift), low);
  // The pack saturates to 16 bits unsigned, which leaves values of 0 to 255 unchanged, and keeps
  // the blocks in order: a's four, then b's.
  return {_mm_packus_epi32(a, b)};
}
inline void StoreWords(W8 v, uint16_t* to) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v.v);
}
inline E8 SplatError(Sse41Lanes, int32_t v) {
  return {_mm_set1_epi32(v), _mm_set1_epi32(v)};
}
// The square of a difference of two bytes fits 16 bits unsigned.
inline E8 AddSquare(E8 e, W8 d) {
  // 255 * 255 = 65025 would read as negative in a signed lane, so the squares are widened by
  // interleaving with zeros, not by sign extension.
  __m128i square = _mm_mullo_epi16(d.v, d.v), zero = _mm_setzero_si128();
  return {_mm_add_epi32(e.low, _mm_unpacklo_epi16(square, zero)),
          _mm_add_epi32(e.high, _mm_unpackhi_epi16(square, zero))};
}
inline W8 LessError(E8 a, E8 b) {
  // a < b is asked as b > a. The signed pack keeps -1 as -1 and 0 as 0, so two 32-bit masks become
  // one 16-bit mask in block order.
  return {_mm_packs_epi32(_mm_cmpgt_epi32(b.low, a.low), _mm_cmpgt_epi32(b.high, a.high))};
}
inline E8 SelectError(W8 mask, E8 a, E8 b) {
  // Pairing each 16-bit mask lane with itself widens it to 32 bits of the same value, in the lane
  // order AddSquare uses for low and high.
  __m128i low = _mm_unpacklo_epi16(mask.v, mask.v), high = _mm_unpackhi_epi16(mask.v, mask.v);
  return {_mm_blendv_epi8(b.low, a.low, low), _mm_blendv_epi8(b.high, a.high, high)};
}

// Four blocks' rows of 4 texels each, one register a block, turned into
// four registers of one texel of every block.
inline void Transpose4(__m128i b0, __m128i b1, __m128i b2, __m128i b3, int32_t* to, int stride) {
  // t0 holds texels 0 and 1 of b0 and b1, interleaved, and t2 the same of b2 and b3. Joining their
  // low halves gives texel 0 of all four blocks, their high halves texel 1; t1 and t3 yield texels
  // 2 and 3.
  __m128i t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpackhi_epi32(b0, b1);
  __m128i t2 = _mm_unpacklo_epi32(b2, b3), t3 = _mm_unpackhi_epi32(b2, b3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi64(t0, t2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + stride), _mm_unpackhi_epi64(t0, t2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * stride), _mm_unpacklo_epi64(t1, t3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * stride), _mm_unpackhi_epi64(t1, t3));
}

// One block's row of 4 pixels as 4 texels (TexelOf in block_encode.cpp).
inline __m128i RowTexels(const unsigned char* from, int channels) {
  // Alpha is the top byte of a texel; formats without alpha get 255 there.
  const __m128i opaque = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  switch (channels) {
    case 4:
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    case 3: {
      // Each -1 writes a zero byte, leaving the alpha place empty for the OR with opaque.
      const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
      // Loads 16 bytes though only 12 are used, so 4 bytes beyond these pixels must be readable.
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      return _mm_or_si128(_mm_shuffle_epi8(bytes, spread), opaque);
    }
    case 2: {
      __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
      // Widening each byte pair to 32 bits puts the first channel lowest, the second next, and
      // zero in the third.
      return _mm_or_si128(_mm_cvtepu16_epi32(bytes), opaque);
    }
    default: {
      int32_t four;
      // Copies exactly four bytes, whatever the alignment of from.
      memcpy(&four, from, 4);
      __m128i grey =
          _mm_mullo_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)), _mm_set1_epi32(0x010101));
      return _mm_or_si128(grey, opaque);
    }
  }
}

// Takes 8 blocks side by side, 32 pixels by 4 rows, and writes 128 texels so that texel t of block
// b lies at t * 8 + b. Texel 9 of block 5 (row 2, column 1) goes to 64 + 4 + 8 + 1 = 77. The fits
// below rely on this layout through their stride of 8.
void GatherSse41(const unsigned char* topLeft, size_t rowBytes, int channels, int32_t* texels) {
  for (int y = 0; y < 4; ++y) {
    const unsigned char* row = topLeft + y * rowBytes;
    for (int half = 0; half < 2; ++half) {
      // The second half starts 16 pixels on, at block 4.
      const unsigned char* at = row + half * 16 * channels;
      Transpose4(RowTexels(at, channels), RowTexels(at + 4 * channels, channels),
                 RowTexels(at + 8 * channels, channels), RowTexels(at + 12 * channels, channels),
                 texels + y * 4 * 8 + half * 4, 8);
    }
  }
}

}  // namespace
}  // namespace quillmere

#include "block_encode_kernels.h"

namespace quillmere {
namespace {

// A group is two colour fits' worth.
void FitColoursSse41(const int32_t* texels, int mode, int effort, int32_t* ends, int32_t* indices,
                     int32_t* solid) {
  for (int half = 0; half < 2; ++half) {
    // Only the starting lane moves; the stride stays 8, because the texels of both halves are
    // interleaved.
    const int32_t* from = texels + half * 4;
    int at = half * 4;
    switch (mode) {
      case kColourFour:
        FitColourGroup<Sse41Lanes, kColourFour>(from, 8, effort, ends + at, indices + at,
                                                solid + at);
        break;
      case kColourOpaque:
        FitColourGroup<Sse41Lanes, kColourOpaque>(from, 8, effort, ends + at, indices + at,
                                                  solid + at);
        break;
      default:
        FitColourGroup<Sse41Lanes, kColourCutOut>(from, 8, effort, ends + at, indices + at,
                                                  solid + at);
        break;
    }
  }
}

void FitValuesSse41(const int32_t* texels, int shift, int effort, ValueBlocks* out) {
  // The high effort works in 32-bit lanes and so needs two calls of 4 blocks; otherwise the 16-bit
  // lanes fit all 8 at once.
  if (effort == kFitHigh) {
    FitValueGroup<Sse41Lanes>(texels, 8, shift, out->ends, out->words);
    FitValueGroup<Sse41Lanes>(texels + 4, 8, shift, out->ends + 4, out->words + 4);
  } else {
    FitValueWords<Sse41Lanes>(texels, shift, out->ends, out->words);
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

bool X86HasSse41() {
  // Needed before the query if this may run ahead of the program's constructors; repeating it does
  // no harm.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
}

const BlockForms& Sse41BlockForms() {
  // Filling the table only takes addresses and runs no SSE4.1 code. The 8 must agree with the
  // blocks GatherSse41 lays out and the stride the fits use.
  static const BlockForms forms = {"sse41", 8, GatherSse41, FitColoursSse41, FitValuesSse41};
  return forms;
}

}  // namespace quillmere
