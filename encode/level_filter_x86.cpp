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
// for (here 13 cycles for 8), and a gather form here was slower than loads.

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

// Whether the four alphas of each box of 8 texels of each row are equal:
// bit 8 k + 3 set for box k of the 4.
__attribute__((target("avx2"))) inline uint32_t EqualAlphas(__m256i top, __m256i bottom) {
  __m256i rows = _mm256_cmpeq_epi8(top, bottom);
  __m256i pair = _mm256_cmpeq_epi8(top, _mm256_srli_epi64(top, 32));
  __m256i all = _mm256_and_si256(_mm256_and_si256(rows, pair), _mm256_srli_epi64(rows, 32));
  return static_cast<uint32_t>(_mm256_movemask_epi8(all)) & 0x08080808u;
}

// The texels of 4 boxes (8 of each row) as 16-bit pairs of bytes, the top
// row's low: each box's column 0, then its column 1.
__attribute__((target("avx2"))) inline void StorePairs(__m256i top, __m256i bottom, uint16_t* to) {
  // The low unpack holds boxes 0 | 2, the high one 1 | 3.
  __m256i low = _mm256_unpacklo_epi8(top, bottom), high = _mm256_unpackhi_epi8(top, bottom);
  _mm256_store_si256(reinterpret_cast<__m256i*>(to), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(to + 16),
                     _mm256_permute2x128_si256(low, high, 0x31));
}

// The colour of a box weighted by alpha, from its rows' 8 bytes each, as
// HalveRowsPlain makes it (sum(c a) / sum(a), rounded half up, never with
// sum(a) 0 here), and alpha's mean. Each product comes from the table of
// them (timesAlpha, indexed by colour and alpha side by side), and the
// division is a multiply by 2^36 / sum(a) rounded up and a shift: exact,
// since the dividend is below 2^26 (sum(c a) <= 65535 x 1020, plus 510),
// so the multiplier's excess adds less than 2^26 / 2^36 = 1 / 1024 to a
// quotient whose fraction is at most 1 - 1 / 1020.
inline uint32_t WeightedLinearBox(const unsigned char* top, const unsigned char* bottom,
                                  const HalveTables& tables) {
  const uint32_t* times = tables.timesAlpha;
  uint64_t upper, lower;
  memcpy(&upper, top, 8);
  memcpy(&lower, bottom, 8);
  uint32_t t0 = static_cast<uint32_t>(upper), t1 = static_cast<uint32_t>(upper >> 32);
  uint32_t t2 = static_cast<uint32_t>(lower), t3 = static_cast<uint32_t>(lower >> 32);
  // Each texel's alpha in the high byte of its index; blue's index is the
  // texel's top half as it is.
  uint32_t a0 = (t0 >> 16) & 0xFF00, a1 = (t1 >> 16) & 0xFF00;
  uint32_t a2 = (t2 >> 16) & 0xFF00, a3 = (t3 >> 16) & 0xFF00;
  uint32_t red = times[(t0 & 0xFF) | a0] + times[(t1 & 0xFF) | a1] + times[(t2 & 0xFF) | a2] +
                 times[(t3 & 0xFF) | a3];
  uint32_t green = times[((t0 >> 8) & 0xFF) | a0] + times[((t1 >> 8) & 0xFF) | a1] +
                   times[((t2 >> 8) & 0xFF) | a2] + times[((t3 >> 8) & 0xFF) | a3];
  uint32_t blue = times[t0 >> 16] + times[t1 >> 16] + times[t2 >> 16] + times[t3 >> 16];
  uint32_t alphas = (a0 + a1 + a2 + a3) >> 8, half = alphas >> 1;
  uint64_t reciprocal = tables.reciprocals[alphas];
  const unsigned char* fromLinear = tables.fromLinear;
  return fromLinear[((red + half) * reciprocal) >> 36] |
         fromLinear[((green + half) * reciprocal) >> 36] << 8 |
         fromLinear[((blue + half) * reciprocal) >> 36] << 16 | (alphas + 2) >> 2 << 24;
}

// For each byte of 8 bits, the numbers of its bits that are set, low ones
// first, a byte each, and how many.
struct Listing {
  uint64_t boxes[256];
  unsigned char count[256];
};

Listing MakeListing() {
  Listing l = {};
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask >> bit & 1) l.boxes[mask] |= uint64_t{bit} << 8 * l.count[mask]++;
    }
  }
  return l;
}

// 4 channels in linear light. The colour of every box is first its plain
// mean: the bytes of each column of the box, top and bottom, index the
// table of pairs (toLinearPairs), two lookups a channel where there would
// be four. Weighting by alpha changes nothing where the four alphas are
// equal (sum(c a) / sum(a) is then the plain mean, rounded alike), as they
// are in most boxes of real pictures (opaque, or alpha that changes
// slowly: four in five of the benchmark's photo-like picture); the boxes
// whose alphas differ are listed and made again, weighted.
template <bool kWeighted>
__attribute__((target("avx2"))) size_t HalveLinear4Avx2(const unsigned char* row0,
                                                        const unsigned char* row1, size_t outWidth,
                                                        const HalveTables& tables,
                                                        unsigned char* out) {
  const size_t kPiece = 64;  // boxes a round: the buffers stay in the first-level cache
  alignas(32) uint16_t pairs[kPiece * 8];  // a box's column 0 r, g, b, a, then column 1's
  unsigned char list[kPiece + 8];          // boxes of the piece, 8 bytes written at a time
  const __m256i order = _mm256_broadcastsi128_si256(PairOrder(4));
  const uint64_t kLowBits = 0x0101010101010101ull;
  static const Listing listing = MakeListing();
  const uint32_t* sums = tables.toLinearPairs;
  const unsigned char* fromLinear = tables.fromLinear;
  size_t done = 0;
  while (done + 8 <= outWidth) {
    size_t boxes = std::min(kPiece, (outWidth - done) & ~size_t{7});
    const unsigned char *a = row0 + 8 * done, *b = row1 + 8 * done;
    unsigned char* to = out + 4 * done;
    size_t listed = 0;
    for (size_t i = 0; i < boxes; i += 8) {
      // The rows eight rounds on, asked for while these are made.
      _mm_prefetch(reinterpret_cast<const char*>(a + 8 * i + 4096), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(b + 8 * i + 4096), _MM_HINT_T0);
      __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * i));
      __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * i + 32));
      __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * i));
      __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * i + 32));
      StorePairs(t0, u0, pairs + 8 * i);
      StorePairs(t1, u1, pairs + 8 * i + 32);
      // Alpha's mean as stored is the one kept; the colour is written over.
      __m256i packed = _mm256_packus_epi16(BoxMeans(t0, u0, order), BoxMeans(t1, u1, order));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * i),
                          _mm256_permute4x64_epi64(packed, 0xD8));
      if (kWeighted) {
        // Listed without a branch (which boxes are follows the picture,
        // which no predictor does): the 8 bits gathered into a byte by a
        // multiply, which names the boxes and their count.
        uint64_t differ =
            (~(EqualAlphas(t0, u0) | uint64_t{EqualAlphas(t1, u1)} << 32) >> 3) & kLowBits;
        unsigned mask = static_cast<unsigned>((differ * 0x0102040810204080ull) >> 56);
        uint64_t boxes8 = listing.boxes[mask] + i * kLowBits;
        memcpy(list + listed, &boxes8, 8);
        listed += listing.count[mask];
      }
    }
    for (size_t i = 0; i < boxes; ++i) {
      // A box's pairs in four words, two loads where there would be six;
      // the sums carry the 2 that rounds the mean.
      uint32_t left, leftBlue, right, rightBlue;
      memcpy(&left, pairs + 8 * i, 4);
      memcpy(&leftBlue, pairs + 8 * i + 2, 4);
      memcpy(&right, pairs + 8 * i + 4, 4);
      memcpy(&rightBlue, pairs + 8 * i + 6, 4);
      to[4 * i] = fromLinear[(sums[left & 0xFFFF] + sums[right & 0xFFFF]) >> 2];
      to[4 * i + 1] = fromLinear[(sums[left >> 16] + sums[right >> 16]) >> 2];
      to[4 * i + 2] = fromLinear[(sums[leftBlue & 0xFFFF] + sums[rightBlue & 0xFFFF]) >> 2];
    }
    for (size_t j = 0; j < listed; ++j) {
      uint32_t texel = WeightedLinearBox(a + 8 * list[j], b + 8 * list[j], tables);
      memcpy(to + 4 * list[j], &texel, 4);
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

// ---- Premultiplying in linear light ----

// The table's index of each colour value, 256 alpha + colour, is the
// colour byte beside its texel's alpha: blue's is the texel's top half as
// it is, red's and green's are made 8 at a time from 4 texels. The lookups
// are one at a time, over a copy of the texels that has put each alpha in
// place.
__attribute__((target("ssse3"))) size_t PremultiplySsse3(const unsigned char* in, size_t texels,
                                                         const unsigned char* table,
                                                         unsigned char* out) {
  const size_t kPiece = 64;  // texels a round
  alignas(16) uint16_t index[kPiece * 2];
  const __m128i redGreen = _mm_setr_epi8(0, 3, 1, 3, 4, 7, 5, 7, 8, 11, 9, 11, 12, 15, 13, 15);
  size_t done = 0;
  for (; done + kPiece <= texels; done += kPiece) {
    const unsigned char* from = in + 4 * done;
    unsigned char* to = out + 4 * done;
    __m128i opaque = _mm_set1_epi8(-1);
    for (size_t i = 0; i < kPiece; i += 4) {
      __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * i), four);
      _mm_store_si128(reinterpret_cast<__m128i*>(index + 2 * i), _mm_shuffle_epi8(four, redGreen));
      opaque = _mm_and_si128(opaque, four);
    }
    // Opaque texels are as they were (the table's row of alpha 255 is each
    // colour itself): a piece of them is done by its copy.
    int alphas = _mm_movemask_epi8(_mm_cmpeq_epi8(opaque, _mm_set1_epi8(-1))) & 0x8888;
    if (alphas == 0x8888) continue;
    for (size_t i = 0; i < kPiece; ++i) {
      uint32_t pair;
      uint16_t blue;
      memcpy(&pair, index + 2 * i, 4);
      memcpy(&blue, from + 4 * i + 2, 2);
      to[4 * i] = table[pair & 0xFFFF];
      to[4 * i + 1] = table[pair >> 16];
      to[4 * i + 2] = table[blue];
    }
  }
  return done;
}

}  // namespace

int X86HalveLevel() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return 0;
  return __builtin_cpu_supports("avx2") ? 2 : 1;
}

PremultiplyForm X86PremultiplyForm(int level) {
  return level >= 1 ? PremultiplySsse3 : nullptr;
}

HalveRowsForm X86HalveRowsForm(int level) {
  if (level >= 2) return HalveRowsAvx2;
  if (level == 1) return HalveRowsSsse3;
  return nullptr;
}

}  // namespace quillmere
