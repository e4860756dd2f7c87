// The SSSE3 and AVX2 forms of HalveRows (level_filter.h). Each function
// that uses an instruction set is compiled for it alone (a target
// attribute), and the form of a level is only taken where the processor
// runs it. Every form does the integer arithmetic of HalveRowsPlain, so
// the bytes are the same; the two places where that takes an argument are
// the divisions, said where they are.
#include <immintrin.h>

#include <cstdint>

#include "level_filter.h"

namespace quillmere {

namespace {

// Byte orders that put the same channel of two neighbouring texels side by
// side within 16 bytes, so that one multiply-add of pairs sums them: 1
// channel as it is, 2 and 4 in place, 3 in the first 12 bytes (two pairs of
// texels) and nothing in the last 4.
__attribute__((target("ssse3"))) __m128i PairOrder(int channels) {
  switch (channels) {
    case 1:
      return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    case 2:
      return _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
    case 3:
      return _mm_setr_epi8(0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11, -1, -1, -1, -1);
    default:
      return _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  }
}

// ---- As stored, unweighted ----

// The 16-bit sums of the 2x2 boxes of 16 bytes of each row, plus 2 and
// shifted: the means.
__attribute__((target("ssse3"))) inline __m128i BoxMeans(__m128i top, __m128i bottom,
                                                         __m128i order) {
  const __m128i ones = _mm_set1_epi8(1);
  __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(top, order), ones),
                               _mm_maddubs_epi16(_mm_shuffle_epi8(bottom, order), ones));
  return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
}

__attribute__((target("ssse3"))) size_t HalveStoredSsse3(const unsigned char* row0,
                                                         const unsigned char* row1, size_t outWidth,
                                                         int channels, unsigned char* out) {
  const __m128i order = PairOrder(channels);
  size_t outBytes = outWidth * channels, done = 0;
  if (channels == 3) {
    // 24 bytes of each row a round (read as 16 at 0 and at 12), 12 out,
    // written as 16: the last 4 read and written are the next round's.
    const __m128i joined = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    for (; done + 16 <= outBytes; done += 12) {
      const unsigned char *a = row0 + 2 * done, *b = row1 + 2 * done;
      __m128i first = BoxMeans(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), order);
      __m128i second = BoxMeans(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 12)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 12)), order);
      __m128i bytes = _mm_shuffle_epi8(_mm_packus_epi16(first, second), joined);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), bytes);
    }
    return done / 3;
  }
  for (; done + 16 <= outBytes; done += 16) {
    const unsigned char *a = row0 + 2 * done, *b = row1 + 2 * done;
    __m128i first = BoxMeans(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), order);
    __m128i second = BoxMeans(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_packus_epi16(first, second));
  }
  return done / channels;
}

__attribute__((target("avx2"))) inline __m256i BoxMeans(__m256i top, __m256i bottom,
                                                        __m256i order) {
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, order), ones),
                                  _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, order), ones));
  return _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
}

// 1, 2 and 4 channels (3 take the SSSE3 form).
__attribute__((target("avx2"))) size_t HalveStoredAvx2(const unsigned char* row0,
                                                       const unsigned char* row1, size_t outWidth,
                                                       int channels, unsigned char* out) {
  const __m256i order = _mm256_broadcastsi128_si256(PairOrder(channels));
  size_t outBytes = outWidth * channels, done = 0;
  for (; done + 32 <= outBytes; done += 32) {
    const unsigned char *a = row0 + 2 * done, *b = row1 + 2 * done;
    __m256i first = BoxMeans(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), order);
    __m256i second = BoxMeans(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32)), order);
    // The pack works within halves: the quarters come back in order.
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), bytes);
  }
  return done / channels;
}

// ---- As stored, colour weighted by alpha (4 channels) ----

// Colour sum(c a) / sum(a), rounded half up, and alpha's mean, for the
// texels whose 32-bit sums [sum(r a), sum(g a), sum(b a), sum(a)] are given;
// plain holds the unweighted sums [sum(r), sum(g), sum(b), sum(a)], taken
// where sum(a) is 0. The division in floats is exact: the dividend is
// below 2^24 and so is the divisor, and a quotient that is not a whole
// number lies at least 1 / 1020 of a unit from one, far beyond the
// rounding of one division (at most 2^-24 of the quotient, below 256).
__attribute__((target("ssse3"))) inline __m128i WeightedMeans(__m128i sums, __m128i plain) {
  __m128i alpha = _mm_shuffle_epi32(sums, 0xFF);
  __m128i dividend = _mm_add_epi32(sums, _mm_srli_epi32(alpha, 1));
  __m128i quotient =
      _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(dividend), _mm_cvtepi32_ps(alpha)));
  __m128i means = _mm_srli_epi32(_mm_add_epi32(plain, _mm_set1_epi32(2)), 2);
  const __m128i colour = _mm_setr_epi32(-1, -1, -1, 0);
  // Alpha and the colour of transparent boxes take the plain means.
  __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi32(alpha, _mm_setzero_si128()), colour);
  return _mm_or_si128(_mm_and_si128(keep, quotient), _mm_andnot_si128(keep, means));
}

// Two texels of the next level from 4 of each row: pairs side by side
// (PairOrder), widened, multiplied by their alphas (alpha by 1) and summed.
__attribute__((target("ssse3"))) inline __m128i WeightedTwo(const unsigned char* a,
                                                            const unsigned char* b) {
  const __m128i order = PairOrder(4);
  const __m128i alphas = _mm_setr_epi8(3, 7, 3, 7, 3, 7, -1, -1, 11, 15, 11, 15, 11, 15, -1, -1);
  const __m128i alphaOnes = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1);
  const __m128i ones = _mm_set1_epi16(1), zero = _mm_setzero_si128();
  __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  __m128i topValues = _mm_shuffle_epi8(top, order), bottomValues = _mm_shuffle_epi8(bottom, order);
  __m128i topWeights = _mm_or_si128(_mm_shuffle_epi8(top, alphas), alphaOnes);
  __m128i bottomWeights = _mm_or_si128(_mm_shuffle_epi8(bottom, alphas), alphaOnes);
  __m128i means[2];
  for (int half = 0; half < 2; ++half) {
    __m128i tv = half ? _mm_unpackhi_epi8(topValues, zero) : _mm_unpacklo_epi8(topValues, zero);
    __m128i bv =
        half ? _mm_unpackhi_epi8(bottomValues, zero) : _mm_unpacklo_epi8(bottomValues, zero);
    __m128i tw = half ? _mm_unpackhi_epi8(topWeights, zero) : _mm_unpacklo_epi8(topWeights, zero);
    __m128i bw =
        half ? _mm_unpackhi_epi8(bottomWeights, zero) : _mm_unpacklo_epi8(bottomWeights, zero);
    __m128i sums = _mm_add_epi32(_mm_madd_epi16(tv, tw), _mm_madd_epi16(bv, bw));
    __m128i plain = _mm_add_epi32(_mm_madd_epi16(tv, ones), _mm_madd_epi16(bv, ones));
    means[half] = WeightedMeans(sums, plain);
  }
  return _mm_packs_epi32(means[0], means[1]);
}

__attribute__((target("ssse3"))) size_t HalveWeightedSsse3(const unsigned char* row0,
                                                           const unsigned char* row1,
                                                           size_t outWidth, unsigned char* out) {
  size_t done = 0;
  for (; done + 4 <= outWidth; done += 4) {
    const unsigned char *a = row0 + 8 * done, *b = row1 + 8 * done;
    __m128i bytes = _mm_packus_epi16(WeightedTwo(a, b), WeightedTwo(a + 16, b + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * done), bytes);
  }
  return done;
}

__attribute__((target("avx2"))) inline __m256i WeightedMeans(__m256i sums, __m256i plain) {
  __m256i alpha = _mm256_shuffle_epi32(sums, 0xFF);
  __m256i dividend = _mm256_add_epi32(sums, _mm256_srli_epi32(alpha, 1));
  __m256i quotient =
      _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(dividend), _mm256_cvtepi32_ps(alpha)));
  __m256i means = _mm256_srli_epi32(_mm256_add_epi32(plain, _mm256_set1_epi32(2)), 2);
  const __m256i colour = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
  __m256i keep = _mm256_andnot_si256(_mm256_cmpeq_epi32(alpha, _mm256_setzero_si256()), colour);
  return _mm256_blendv_epi8(means, quotient, keep);
}

// Four texels of the next level from 8 of each row, as WeightedTwo; the
// 16-bit means come as texels 0, 1 | 2, 3.
__attribute__((target("avx2"))) inline __m256i WeightedFour(const unsigned char* a,
                                                            const unsigned char* b) {
  const __m256i order = _mm256_broadcastsi128_si256(PairOrder(4));
  const __m256i alphas = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(3, 7, 3, 7, 3, 7, -1, -1, 11, 15, 11, 15, 11, 15, -1, -1));
  const __m256i alphaOnes =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1));
  const __m256i ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
  __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  __m256i bottom = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  __m256i topValues = _mm256_shuffle_epi8(top, order);
  __m256i bottomValues = _mm256_shuffle_epi8(bottom, order);
  __m256i topWeights = _mm256_or_si256(_mm256_shuffle_epi8(top, alphas), alphaOnes);
  __m256i bottomWeights = _mm256_or_si256(_mm256_shuffle_epi8(bottom, alphas), alphaOnes);
  // The low unpack holds texels 0 | 2, the high one 1 | 3.
  __m256i tv = _mm256_unpacklo_epi8(topValues, zero), bv = _mm256_unpacklo_epi8(bottomValues, zero);
  __m256i tw = _mm256_unpacklo_epi8(topWeights, zero);
  __m256i bw = _mm256_unpacklo_epi8(bottomWeights, zero);
  __m256i low =
      WeightedMeans(_mm256_add_epi32(_mm256_madd_epi16(tv, tw), _mm256_madd_epi16(bv, bw)),
                    _mm256_add_epi32(_mm256_madd_epi16(tv, ones), _mm256_madd_epi16(bv, ones)));
  tv = _mm256_unpackhi_epi8(topValues, zero), bv = _mm256_unpackhi_epi8(bottomValues, zero);
  tw = _mm256_unpackhi_epi8(topWeights, zero), bw = _mm256_unpackhi_epi8(bottomWeights, zero);
  __m256i high =
      WeightedMeans(_mm256_add_epi32(_mm256_madd_epi16(tv, tw), _mm256_madd_epi16(bv, bw)),
                    _mm256_add_epi32(_mm256_madd_epi16(tv, ones), _mm256_madd_epi16(bv, ones)));
  return _mm256_packs_epi32(low, high);
}

__attribute__((target("avx2"))) size_t HalveWeightedAvx2(const unsigned char* row0,
                                                         const unsigned char* row1, size_t outWidth,
                                                         unsigned char* out) {
  size_t done = 0;
  for (; done + 8 <= outWidth; done += 8) {
    const unsigned char *a = row0 + 8 * done, *b = row1 + 8 * done;
    __m256i packed = _mm256_packus_epi16(WeightedFour(a, b), WeightedFour(a + 32, b + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * done),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return done;
}

// ---- In linear light ----

// 8 values (32-bit lanes, 0 to 255) through the table of 16-bit linear
// values (read as 4 bytes, the high two dropped).
__attribute__((target("avx2"))) inline __m256i ToLinear(__m256i values, const uint16_t* table) {
  __m256i read = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), values, 2);
  return _mm256_and_si256(read, _mm256_set1_epi32(0xFFFF));
}

// 8 linear values (0 to 65535) to the nearest sRGB values.
__attribute__((target("avx2"))) inline __m256i FromLinear(__m256i values,
                                                          const unsigned char* table) {
  __m256i read = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), values, 1);
  return _mm256_and_si256(read, _mm256_set1_epi32(0xFF));
}

// 1, 2 and 3 channels: 16 bytes of each row a round (12 of 3 channels),
// each value widened to 32 bits, through the table, and pairs summed.
__attribute__((target("avx2"))) size_t HalveLinearFewAvx2(const unsigned char* row0,
                                                          const unsigned char* row1,
                                                          size_t outWidth, int channels,
                                                          const HalveTables& tables,
                                                          unsigned char* out) {
  const __m128i order = PairOrder(channels);
  const __m256i halves = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  size_t step = channels == 3 ? 12 : 16;  // input bytes of a row a round
  size_t outBytes = outWidth * channels, inBytes = 2 * outBytes, done = 0;
  // Reads 16 bytes of each row, writes 8.
  for (; 2 * done + 16 <= inBytes && done + 8 <= outBytes; done += step / 2) {
    __m128i top =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 2 * done)), order);
    __m128i bottom =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 2 * done)), order);
    __m256i first = _mm256_add_epi32(ToLinear(_mm256_cvtepu8_epi32(top), tables.toLinear),
                                     ToLinear(_mm256_cvtepu8_epi32(bottom), tables.toLinear));
    __m256i second = _mm256_add_epi32(
        ToLinear(_mm256_cvtepu8_epi32(_mm_srli_si128(top, 8)), tables.toLinear),
        ToLinear(_mm256_cvtepu8_epi32(_mm_srli_si128(bottom, 8)), tables.toLinear));
    // Pairs summed come as means 0, 1, 4, 5 | 2, 3, 6, 7.
    __m256i sums = _mm256_hadd_epi32(first, second);
    __m256i means = _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(2)), 2);
    __m256i srgb = _mm256_permutevar8x32_epi32(FromLinear(means, tables.fromLinear), halves);
    __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(srgb), _mm256_extracti128_si256(srgb, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + done), _mm_packus_epi16(words, words));
  }
  return done / channels;
}

// The exact floor((sum + alpha / 2) / alpha) of sums up to 4 x 65535 x 255
// (past 2^24): a float quotient, off by at most one either way, made right
// by the remainder in integers.
__attribute__((target("avx2"))) inline __m256i DivideExactly(__m256i sums, __m256i alpha) {
  __m256i dividend = _mm256_add_epi32(sums, _mm256_srli_epi32(alpha, 1));
  __m256i quotient =
      _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(dividend), _mm256_cvtepi32_ps(alpha)));
  __m256i rest = _mm256_sub_epi32(dividend, _mm256_mullo_epi32(quotient, alpha));
  quotient = _mm256_add_epi32(quotient, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rest));
  __m256i over = _mm256_cmpgt_epi32(rest, _mm256_sub_epi32(alpha, _mm256_set1_epi32(1)));
  return _mm256_sub_epi32(quotient, over);
}

// 4 channels, texels as they lie (a texel to each half of a register):
// colour through the table, alpha as it is; weighted, each colour times
// its alpha. Two texels of the next level a call, as 32-bit values.
template <bool kWeighted>
__attribute__((target("avx2"))) inline __m256i LinearTwo(const unsigned char* a,
                                                         const unsigned char* b,
                                                         const HalveTables& tables) {
  const unsigned char* rows[2] = {a, b};
  __m256i sums[2], plain[2];
  for (int pair = 0; pair < 2; ++pair) {
    __m256i s = _mm256_setzero_si256(), p = _mm256_setzero_si256();
    for (const unsigned char* row : rows) {
      __m256i raw =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * pair)));
      __m256i values = _mm256_blend_epi32(ToLinear(raw, tables.toLinear), raw, 0x88);
      p = _mm256_add_epi32(p, values);
      if (kWeighted) {
        __m256i weights =
            _mm256_blend_epi32(_mm256_shuffle_epi32(raw, 0xFF), _mm256_set1_epi32(1), 0x88);
        s = _mm256_add_epi32(s, _mm256_mullo_epi32(values, weights));
      }
    }
    sums[pair] = s, plain[pair] = p;
  }
  // Texels 0 | 1 and 2 | 3 to the boxes 0 | 1.
  __m256i plainSums = _mm256_add_epi32(_mm256_permute2x128_si256(plain[0], plain[1], 0x20),
                                       _mm256_permute2x128_si256(plain[0], plain[1], 0x31));
  __m256i means = _mm256_srli_epi32(_mm256_add_epi32(plainSums, _mm256_set1_epi32(2)), 2);
  if (kWeighted) {
    __m256i weighted = _mm256_add_epi32(_mm256_permute2x128_si256(sums[0], sums[1], 0x20),
                                        _mm256_permute2x128_si256(sums[0], sums[1], 0x31));
    __m256i alpha = _mm256_shuffle_epi32(weighted, 0xFF);
    __m256i zero = _mm256_cmpeq_epi32(alpha, _mm256_setzero_si256());
    // A transparent box divides by 1 and is replaced.
    __m256i quotient = DivideExactly(weighted, _mm256_sub_epi32(alpha, zero));
    means = _mm256_blendv_epi8(quotient, means,
                               _mm256_or_si256(zero, _mm256_setr_epi32(0, 0, 0, -1, 0, 0, 0, -1)));
  }
  return _mm256_blend_epi32(FromLinear(means, tables.fromLinear), means, 0x88);
}

template <bool kWeighted>
__attribute__((target("avx2"))) size_t HalveLinear4Avx2(const unsigned char* row0,
                                                        const unsigned char* row1, size_t outWidth,
                                                        const HalveTables& tables,
                                                        unsigned char* out) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t done = 0;
  for (; done + 8 <= outWidth; done += 8) {
    const unsigned char *a = row0 + 8 * done, *b = row1 + 8 * done;
    // Boxes 0 | 1, 2 | 3, 4 | 5, 6 | 7 packed to 0, 2, 4, 6 | 1, 3, 5, 7.
    __m256i words0 = _mm256_packs_epi32(LinearTwo<kWeighted>(a, b, tables),
                                        LinearTwo<kWeighted>(a + 16, b + 16, tables));
    __m256i words1 = _mm256_packs_epi32(LinearTwo<kWeighted>(a + 32, b + 32, tables),
                                        LinearTwo<kWeighted>(a + 48, b + 48, tables));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words0, words1), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * done), bytes);
  }
  return done;
}

size_t HalveRowsSsse3(const unsigned char* row0, const unsigned char* row1, size_t outWidth,
                      int channels, HalveKind kind, const HalveTables&, unsigned char* out) {
  if (kind == kHalveStored) return HalveStoredSsse3(row0, row1, outWidth, channels, out);
  if (kind == kHalveWeighted) return HalveWeightedSsse3(row0, row1, outWidth, out);
  return 0;
}

size_t HalveRowsAvx2(const unsigned char* row0, const unsigned char* row1, size_t outWidth,
                     int channels, HalveKind kind, const HalveTables& tables, unsigned char* out) {
  switch (kind) {
    case kHalveStored:
      return channels == 3 ? HalveStoredSsse3(row0, row1, outWidth, channels, out)
                           : HalveStoredAvx2(row0, row1, outWidth, channels, out);
    case kHalveWeighted:
      return HalveWeightedAvx2(row0, row1, outWidth, out);
    case kHalveLinear:
      return channels == 4 ? HalveLinear4Avx2<false>(row0, row1, outWidth, tables, out)
                           : HalveLinearFewAvx2(row0, row1, outWidth, channels, tables, out);
    default:
      return HalveLinear4Avx2<true>(row0, row1, outWidth, tables, out);
  }
}

}  // namespace

int X86HalveLevel() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return 0;
  return __builtin_cpu_supports("avx2") ? 2 : 1;
}

HalveRowsForm X86HalveRowsForm(int level) {
  if (level >= 2) return HalveRowsAvx2;
  if (level == 1) return HalveRowsSsse3;
  return nullptr;
}

}  // namespace quillmere
