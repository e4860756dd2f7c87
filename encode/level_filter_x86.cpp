// The SSSE3 and AVX2 forms of HalveRows (level_filter.h). Each function
// that uses an instruction set is compiled for it alone (a target
// attribute), and the form of a level is only taken where the processor
// runs it. Every form does the integer arithmetic of HalveRowsPlain, so
// the bytes are the same; the two places where that takes an argument are
// the divisions, said where they are.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// sum(c a) / sum(a) of 32-bit sums [sum(r a), sum(g a), sum(b a), sum(a)]
// (exact, as WeightedMeans says); nonsense where sum(a) is 0 and in the
// alpha lanes, which the caller replaces.
__attribute__((target("avx2"))) inline __m256i WeightedQuotients(__m256i sums) {
  __m256i alpha = _mm256_shuffle_epi32(sums, 0xFF);
  __m256i dividend = _mm256_add_epi32(sums, _mm256_srli_epi32(alpha, 1));
  return _mm256_cvttps_epi32(
      _mm256_div_ps(_mm256_cvtepi32_ps(dividend), _mm256_cvtepi32_ps(alpha)));
}

// Four texels of the next level from 8 of each row, as WeightedTwo, but
// the plain means in 16 bits from the bytes; the 16-bit means come as
// texels 0, 1 | 2, 3.
__attribute__((target("avx2"))) inline __m256i WeightedFour(const unsigned char* a,
                                                            const unsigned char* b) {
  const __m256i order = _mm256_broadcastsi128_si256(PairOrder(4));
  const __m256i alphas = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(3, 7, 3, 7, 3, 7, -1, -1, 11, 15, 11, 15, 11, 15, -1, -1));
  const __m256i alphaOnes =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1));
  const __m256i boxAlpha = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15));
  const __m256i alphaLanes = _mm256_set1_epi64x(static_cast<int64_t>(0xFFFF000000000000ull));
  const __m256i zero = _mm256_setzero_si256();
  __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  __m256i bottom = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  __m256i topValues = _mm256_shuffle_epi8(top, order);
  __m256i bottomValues = _mm256_shuffle_epi8(bottom, order);
  __m256i plain = _mm256_add_epi16(_mm256_maddubs_epi16(topValues, _mm256_set1_epi8(1)),
                                   _mm256_maddubs_epi16(bottomValues, _mm256_set1_epi8(1)));
  __m256i means = _mm256_srli_epi16(_mm256_add_epi16(plain, _mm256_set1_epi16(2)), 2);
  __m256i topWeights = _mm256_or_si256(_mm256_shuffle_epi8(top, alphas), alphaOnes);
  __m256i bottomWeights = _mm256_or_si256(_mm256_shuffle_epi8(bottom, alphas), alphaOnes);
  // The low unpack holds texels 0 | 2, the high one 1 | 3.
  __m256i tv = _mm256_unpacklo_epi8(topValues, zero), bv = _mm256_unpacklo_epi8(bottomValues, zero);
  __m256i tw = _mm256_unpacklo_epi8(topWeights, zero);
  __m256i bw = _mm256_unpacklo_epi8(bottomWeights, zero);
  __m256i low =
      WeightedQuotients(_mm256_add_epi32(_mm256_madd_epi16(tv, tw), _mm256_madd_epi16(bv, bw)));
  tv = _mm256_unpackhi_epi8(topValues, zero), bv = _mm256_unpackhi_epi8(bottomValues, zero);
  tw = _mm256_unpackhi_epi8(topWeights, zero), bw = _mm256_unpackhi_epi8(bottomWeights, zero);
  __m256i high =
      WeightedQuotients(_mm256_add_epi32(_mm256_madd_epi16(tv, tw), _mm256_madd_epi16(bv, bw)));
  // Alpha and the colour of transparent boxes take the plain means.
  __m256i transparent = _mm256_cmpeq_epi16(_mm256_shuffle_epi8(plain, boxAlpha), zero);
  return _mm256_blendv_epi8(_mm256_packs_epi32(low, high), means,
                            _mm256_or_si256(transparent, alphaLanes));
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

// The tables are read one value at a time: the gathers of some processors
// (AMD's among them) take several times as long as the loads they stand
// for, and a gather form here was slower than these loads.

// 1 to 3 channels: the four values of each box through the table, summed,
// and the mean back through the other table.
template <int kChannels>
size_t HalveLinearFew(const unsigned char* row0, const unsigned char* row1, size_t outWidth,
                      const HalveTables& tables, unsigned char* out) {
  const uint16_t* toLinear = tables.toLinear;
  for (size_t x = 0; x < outWidth; ++x, row0 += 2 * kChannels, row1 += 2 * kChannels) {
    for (int c = 0; c < kChannels; ++c) {
      unsigned sum = toLinear[row0[c]] + toLinear[row0[c + kChannels]] + toLinear[row1[c]] +
                     toLinear[row1[c + kChannels]];
      out[x * kChannels + c] = tables.fromLinear[(sum + 2) >> 2];
    }
  }
  return outWidth;
}

// 4 channels: the colour of each texel decoded to three 16-bit values in
// one 64-bit word (a table a channel, each value placed where it goes),
// a row's piece at a time; alpha is taken from the texels themselves.
void DecodeTexels(const unsigned char* in, size_t texels, const uint64_t* placed,
                  uint16_t* values) {
  const uint64_t *red = placed, *green = placed + 256, *blue = placed + 512;
  for (size_t i = 0; i < texels; ++i, in += 4, values += 4) {
    uint32_t texel;
    memcpy(&texel, in, 4);
    uint64_t decoded = red[texel & 0xFF] | green[(texel >> 8) & 0xFF] | blue[(texel >> 16) & 0xFF];
    memcpy(values, &decoded, 8);
  }
}

// The exact floor((sum + alpha / 2) / alpha) of sums up to 4 x 65535 x 255
// (past 2^24, where a float loses units): a float quotient, off by at most
// one either way, made right by the remainder in integers. The quotient
// takes the processor's reciprocal estimate (which differs between makers)
// and one Newton step, within 2^-21 of the true one: below 65536 that is
// far less than one unit, and the remainder makes it exact on any of them.
__attribute__((target("avx2"))) inline __m256i DivideExactly(__m256i sums, __m256i alpha) {
  __m256i dividend = _mm256_add_epi32(sums, _mm256_srli_epi32(alpha, 1));
  __m256 divisor = _mm256_cvtepi32_ps(alpha);
  __m256 estimate = _mm256_rcp_ps(divisor);
  estimate = _mm256_mul_ps(estimate,
                           _mm256_sub_ps(_mm256_set1_ps(2.0f), _mm256_mul_ps(divisor, estimate)));
  __m256i quotient = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(dividend), estimate));
  __m256i rest = _mm256_sub_epi32(dividend, _mm256_mullo_epi32(quotient, alpha));
  quotient = _mm256_add_epi32(quotient, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rest));
  __m256i over = _mm256_cmpgt_epi32(rest, _mm256_sub_epi32(alpha, _mm256_set1_epi32(1)));
  return _mm256_sub_epi32(quotient, over);
}

// Two boxes of decoded texels (a texel to each half of a register): the
// 16-bit linear means of colour (weighted, each value times its alpha)
// and the mean of alpha, as 32-bit values.
template <bool kWeighted>
__attribute__((target("avx2"))) inline __m256i LinearTwo(const uint16_t* top,
                                                         const uint16_t* bottom,
                                                         const unsigned char* rawTop,
                                                         const unsigned char* rawBottom) {
  const uint16_t* rows[2] = {top, bottom};
  __m128i raw[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(rawTop)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(rawBottom))};
  __m256i sums[2], plain[2];
  for (int pair = 0; pair < 2; ++pair) {
    __m256i s = _mm256_setzero_si256(), p = _mm256_setzero_si256();
    for (int r = 0; r < 2; ++r) {
      __m256i colour = _mm256_cvtepu16_epi32(
          _mm_load_si128(reinterpret_cast<const __m128i*>(rows[r] + 8 * pair)));
      __m256i texels = _mm256_cvtepu8_epi32(pair ? _mm_srli_si128(raw[r], 8) : raw[r]);
      __m256i values = _mm256_blend_epi32(colour, texels, 0x88);
      p = _mm256_add_epi32(p, values);
      if (kWeighted) {
        __m256i weights =
            _mm256_blend_epi32(_mm256_shuffle_epi32(values, 0xFF), _mm256_set1_epi32(1), 0x88);
        s = _mm256_add_epi32(s, _mm256_mullo_epi32(values, weights));
      }
    }
    sums[pair] = s, plain[pair] = p;
  }
  // Texels 0 | 1 and 2 | 3 to the boxes 0 | 1.
  __m256i plainSums = _mm256_add_epi32(_mm256_permute2x128_si256(plain[0], plain[1], 0x20),
                                       _mm256_permute2x128_si256(plain[0], plain[1], 0x31));
  __m256i means = _mm256_srli_epi32(_mm256_add_epi32(plainSums, _mm256_set1_epi32(2)), 2);
  if (!kWeighted) return means;
  __m256i weighted = _mm256_add_epi32(_mm256_permute2x128_si256(sums[0], sums[1], 0x20),
                                      _mm256_permute2x128_si256(sums[0], sums[1], 0x31));
  __m256i alpha = _mm256_shuffle_epi32(weighted, 0xFF);
  __m256i zero = _mm256_cmpeq_epi32(alpha, _mm256_setzero_si256());
  // A transparent box divides by 1 and takes the plain means, as alpha does.
  __m256i quotient = DivideExactly(weighted, _mm256_sub_epi32(alpha, zero));
  __m256i plainLanes = _mm256_or_si256(zero, _mm256_setr_epi32(0, 0, 0, -1, 0, 0, 0, -1));
  return _mm256_blendv_epi8(quotient, means, plainLanes);
}

template <bool kWeighted>
__attribute__((target("avx2"))) size_t HalveLinear4Avx2(const unsigned char* row0,
                                                        const unsigned char* row1, size_t outWidth,
                                                        const HalveTables& tables,
                                                        unsigned char* out) {
  const size_t kPiece = 64;  // boxes a round: the buffers stay in the first-level cache
  alignas(32) uint16_t top[2 * kPiece * 4], bottom[2 * kPiece * 4];
  alignas(32) uint32_t means[kPiece * 4];
  size_t done = 0;
  while (done + 2 <= outWidth) {
    size_t boxes = std::min(kPiece, (outWidth - done) & ~size_t{1});
    const unsigned char *a = row0 + 8 * done, *b = row1 + 8 * done;
    DecodeTexels(a, 2 * boxes, tables.toLinearPlaced, top);
    DecodeTexels(b, 2 * boxes, tables.toLinearPlaced, bottom);
    for (size_t i = 0; i < boxes; i += 2) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(means + 4 * i),
                         LinearTwo<kWeighted>(top + 8 * i, bottom + 8 * i, a + 8 * i, b + 8 * i));
    }
    unsigned char* to = out + 4 * done;
    const unsigned char* fromLinear = tables.fromLinear;  // not read again after each store
    for (size_t i = 0; i < 4 * boxes; i += 4) {
      to[i] = fromLinear[means[i]];
      to[i + 1] = fromLinear[means[i + 1]];
      to[i + 2] = fromLinear[means[i + 2]];
      to[i + 3] = static_cast<unsigned char>(means[i + 3]);
    }
    done += boxes;
  }
  return done;
}

// 1 to 3 channels in linear light, at either level.
size_t HalveLinearFew(const unsigned char* row0, const unsigned char* row1, size_t outWidth,
                      int channels, const HalveTables& tables, unsigned char* out) {
  switch (channels) {
    case 1:
      return HalveLinearFew<1>(row0, row1, outWidth, tables, out);
    case 2:
      return HalveLinearFew<2>(row0, row1, outWidth, tables, out);
    case 3:
      return HalveLinearFew<3>(row0, row1, outWidth, tables, out);
    default:
      return 0;
  }
}

size_t HalveRowsSsse3(const unsigned char* row0, const unsigned char* row1, size_t outWidth,
                      int channels, HalveKind kind, const HalveTables& tables, unsigned char* out) {
  if (kind == kHalveStored) return HalveStoredSsse3(row0, row1, outWidth, channels, out);
  if (kind == kHalveWeighted) return HalveWeightedSsse3(row0, row1, outWidth, out);
  if (kind == kHalveLinear) return HalveLinearFew(row0, row1, outWidth, channels, tables, out);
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
                           : HalveLinearFew(row0, row1, outWidth, channels, tables, out);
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
