// The AVX2 forms of the BC7 encoder's 16-texel work (bc7_kernels.h): the
// 16 texels of a channel in one register of int16, products summed in
// int32 by pairs, the projection in float by the very operations the plain
// form does (one conversion, one multiply, one truncation), so both give
// the same results.
#include <immintrin.h>

#include "bc7.h"
#include "bc7_kernels.h"

namespace quillmere {
namespace {

// Works on a BC7 block 16 texels at a time: the kernels gather moments, find extents along an
// axis, and choose indices with their error. Each loads a channel as 16 int16 lanes, turns the
// subset masks into lane masks, multiplies in pairs into int32, and folds the result to one set of
// scalars per subset. Products widened to int32 sit in two registers in unpack order, so masks and
// scales are unpacked the same way to stay in step. AddBc7Avx2 puts the kernels in the table after
// asking the processor, and nothing else here may run before that check.
#define QM_AVX2 __attribute__((target("avx2")))

// All ones in lane i where bit i of mask is set.
QM_AVX2 inline __m256i LanesOf(uint16_t mask) {
  const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                         8192, 16384, static_cast<short>(0x8000));
  // The compare is with the bit itself, not with zero, so lane 15 works although 0x8000 is
  // negative as int16. A mask of 0x0005 fills lanes 0 and 2 with ones.
  __m256i m = _mm256_and_si256(_mm256_set1_epi16(static_cast<short>(mask)), bits);
  return _mm256_cmpeq_epi16(m, bits);
}

// The sum of the eight int32 lanes.
QM_AVX2 inline int Sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  // 0x4E swaps the 64-bit halves and 0xB1 below swaps neighbouring lanes, so four partial sums
  // become two, then one.
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Eight sums at once: lane k of the result is the sum of the lanes of v[k].
QM_AVX2 inline __m256i Sums8(const __m256i* v) {
  // hadd adds only within each 128-bit half, so two rounds leave eight half sums per register,
  // which the permutes then pair up for the last add.
  __m256i a = _mm256_hadd_epi32(v[0], v[1]), b = _mm256_hadd_epi32(v[2], v[3]);
  __m256i c = _mm256_hadd_epi32(v[4], v[5]), d = _mm256_hadd_epi32(v[6], v[7]);
  a = _mm256_hadd_epi32(a, b);
  c = _mm256_hadd_epi32(c, d);
  // a: v0 v1 v2 v3 of the low halves, then of the high ones; c: v4 to v7.
  __m256i low = _mm256_permute2x128_si256(a, c, 0x20), high = _mm256_permute2x128_si256(a, c, 0x31);
  return _mm256_add_epi32(low, high);
}

QM_AVX2 void MomentsAvx2(const Bc7Texels& t, const Bc7Lines& l, Bc7Moments* out) {
  __m256i x[4];
  // The aligned load relies on alignas(32) in Bc7Texels; a channel is exactly 32 bytes, so all
  // four rows are aligned.
  for (int c = 0; c < 4; ++c) x[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.x[c]));
  const __m256i ones = _mm256_set1_epi16(1);
  for (int s = 0; s < l.subsets; ++s) {
    // With one subset the mask is not read for the lanes, but n is still counted from mask[0], so
    // it must have all 16 bits set for n to agree with the sums.
    __m256i lanes = l.subsets == 1 ? _mm256_set1_epi16(-1) : LanesOf(l.mask[s]);
    __m256i m[4];
    for (int c = 0; c < 4; ++c) m[c] = _mm256_and_si256(x[c], lanes);
    __m256i v[16];
    v[0] = _mm256_madd_epi16(m[0], ones);
    v[1] = _mm256_madd_epi16(m[1], ones);
    v[2] = _mm256_madd_epi16(m[2], ones);
    v[3] = _mm256_madd_epi16(m[3], ones);
    // Masking one factor is enough, since a zeroed lane adds nothing whatever the other holds. For
    // 8-bit texels a sum is at most 16 * 255 * 255 = 1040400, well within int32.
    v[4] = _mm256_madd_epi16(m[0], x[0]);
    v[5] = _mm256_madd_epi16(m[0], x[1]);
    v[6] = _mm256_madd_epi16(m[0], x[2]);
    v[7] = _mm256_madd_epi16(m[0], x[3]);
    v[8] = _mm256_madd_epi16(m[1], x[1]);
    v[9] = _mm256_madd_epi16(m[1], x[2]);
    v[10] = _mm256_madd_epi16(m[1], x[3]);
    v[11] = _mm256_madd_epi16(m[2], x[2]);
    v[12] = _mm256_madd_epi16(m[2], x[3]);
    v[13] = _mm256_madd_epi16(m[3], x[3]);
    v[14] = _mm256_setzero_si256();
    v[15] = v[14];
    alignas(32) int sums[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), Sums8(v));
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 8), Sums8(v + 8));
    Bc7Moments& o = out[s];
    o.n = Bc7Count(l.mask[s]);
    for (int c = 0; c < 4; ++c) o.sum[c] = sums[c];
    // Only entries with a <= b are written; the others keep whatever out held.
    o.cross[0][0] = sums[4];
    o.cross[0][1] = sums[5];
    o.cross[0][2] = sums[6];
    o.cross[0][3] = sums[7];
    o.cross[1][1] = sums[8];
    o.cross[1][2] = sums[9];
    o.cross[1][3] = sums[10];
    o.cross[2][2] = sums[11];
    o.cross[2][3] = sums[12];
    o.cross[3][3] = sums[13];
  }
}

// Each texel's value of its subset's field, from one value a subset.
QM_AVX2 inline __m256i PerTexel(const int16_t (*field)[4], int c, int subsets,
                                const __m256i* lanes) {
  // Subset 0's value goes everywhere first and later subsets overwrite their own lanes, so
  // lanes[0] is never read here.
  __m256i v = _mm256_set1_epi16(field[0][c]);
  for (int s = 1; s < subsets; ++s) {
    v = _mm256_blendv_epi8(v, _mm256_set1_epi16(field[s][c]), lanes[s]);
  }
  return v;
}

QM_AVX2 void ExtentAvx2(const Bc7Texels& t, const Bc7Lines& l, int* low, int* high) {
  __m256i lanes[3], x[4], a[4];
  for (int s = 0; s < l.subsets; ++s) lanes[s] = LanesOf(l.mask[s]);
  int end = l.first + l.count;
  for (int c = 0; c < 4; ++c) {
    if (c < l.first || c >= end) {
      // Zeros in both factors keep an ignored channel out of the dot product without a branch
      // later.
      x[c] = a[c] = _mm256_setzero_si256();
      continue;
    }
    x[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.x[c]));
    a[c] = PerTexel(l.axis, c, l.subsets, lanes);
  }
  // Interleaving two channels lets madd form x0*a0 + x1*a1 for one texel in one int32 lane. This
  // half holds texels 0-3 and 8-11, dotHigh the rest.
  __m256i dotLow = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpacklo_epi16(x[0], x[1]), _mm256_unpacklo_epi16(a[0], a[1])),
      _mm256_madd_epi16(_mm256_unpacklo_epi16(x[2], x[3]), _mm256_unpacklo_epi16(a[2], a[3])));
  __m256i dotHigh = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpackhi_epi16(x[0], x[1]), _mm256_unpackhi_epi16(a[0], a[1])),
      _mm256_madd_epi16(_mm256_unpackhi_epi16(x[2], x[3]), _mm256_unpackhi_epi16(a[2], a[3])));
  // Texels outside the subset are replaced by these, which cannot win the min or max. An empty
  // subset therefore returns low = 0x7FFFFFFF and high = -0x7FFFFFFF.
  const __m256i big = _mm256_set1_epi32(0x7FFFFFFF), small = _mm256_set1_epi32(-0x7FFFFFFF);
  for (int s = 0; s < l.subsets; ++s) {
    // Unpacking a mask with itself widens each lane to 32 bits in the same texel order as the dot
    // products.
    __m256i in = _mm256_unpacklo_epi16(lanes[s], lanes[s]),
            inHigh = _mm256_unpackhi_epi16(lanes[s], lanes[s]);
    __m256i least = _mm256_min_epi32(_mm256_blendv_epi8(big, dotLow, in),
                                     _mm256_blendv_epi8(big, dotHigh, inHigh));
    __m256i most = _mm256_max_epi32(_mm256_blendv_epi8(small, dotLow, in),
                                    _mm256_blendv_epi8(small, dotHigh, inHigh));
    __m128i l4 = _mm_min_epi32(_mm256_castsi256_si128(least), _mm256_extracti128_si256(least, 1));
    __m128i h4 = _mm_max_epi32(_mm256_castsi256_si128(most), _mm256_extracti128_si256(most, 1));
    l4 = _mm_min_epi32(l4, _mm_shuffle_epi32(l4, 0x4E));
    h4 = _mm_max_epi32(h4, _mm_shuffle_epi32(h4, 0x4E));
    l4 = _mm_min_epi32(l4, _mm_shuffle_epi32(l4, 0xB1));
    h4 = _mm_max_epi32(h4, _mm_shuffle_epi32(h4, 0xB1));
    low[s] = _mm_cvtsi128_si32(l4);
    high[s] = _mm_cvtsi128_si32(h4);
  }
}

QM_AVX2 void IndexAvx2(const Bc7Texels& t, const Bc7Lines& l, uint8_t* index, int* error,
                       Bc7WeightSums* sums) {
  __m256i x[4], e0[4], d[4], lanes[3];
  int end = l.first + l.count;
  // For a single subset this stands as it is and mask[0] is not read; otherwise the loop replaces
  // it.
  lanes[0] = _mm256_set1_epi16(-1);
  for (int s = 0; s < l.subsets; ++s) {
    if (l.subsets > 1) lanes[s] = LanesOf(l.mask[s]);
  }
  for (int c = 0; c < 4; ++c) {
    if (c < l.first || c >= end) {
      x[c] = e0[c] = d[c] = _mm256_setzero_si256();
      continue;
    }
    x[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.x[c]));
    e0[c] = PerTexel(l.e0, c, l.subsets, lanes);
    d[c] = PerTexel(l.d, c, l.subsets, lanes);
  }
  __m256 scaleLow = _mm256_set1_ps(l.scale[0]), scaleHigh = scaleLow;
  for (int s = 1; s < l.subsets; ++s) {
    __m256 one = _mm256_set1_ps(l.scale[s]);
    // blendv_ps looks only at each lane's sign bit, which the widened mask sets.
    scaleLow = _mm256_blendv_ps(scaleLow, one,
                                _mm256_castsi256_ps(_mm256_unpacklo_epi16(lanes[s], lanes[s])));
    scaleHigh = _mm256_blendv_ps(scaleHigh, one,
                                 _mm256_castsi256_ps(_mm256_unpackhi_epi16(lanes[s], lanes[s])));
  }
  // Texels 0-3 and 8-11 in the low halves, 4-7 and 12-15 in the high ones;
  // packing undoes the order.
  __m256i rel[4];
  for (int c = 0; c < 4; ++c) rel[c] = _mm256_sub_epi16(x[c], e0[c]);
  // With 8-bit values the dot is at most 4 * 255 * 255 = 260100 in size, below 2^24, so its
  // conversion to float is exact.
  __m256i dotLow = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpacklo_epi16(rel[0], rel[1]), _mm256_unpacklo_epi16(d[0], d[1])),
      _mm256_madd_epi16(_mm256_unpacklo_epi16(rel[2], rel[3]), _mm256_unpacklo_epi16(d[2], d[3])));
  __m256i dotHigh = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpackhi_epi16(rel[0], rel[1]), _mm256_unpackhi_epi16(d[0], d[1])),
      _mm256_madd_epi16(_mm256_unpackhi_epi16(rel[2], rel[3]), _mm256_unpackhi_epi16(d[2], d[3])));
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(128);
  // For d = (64, 0, 0) and a texel 32 above e0 in that channel, the dot is 2048, the scale 128 /
  // 4096 = 0.03125, and q = 64, half way along the line.
  __m256i qLow = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(dotLow), scaleLow));
  __m256i qHigh = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(dotHigh), scaleHigh));
  qLow = _mm256_min_epi32(_mm256_max_epi32(qLow, zero), top);
  qHigh = _mm256_min_epi32(_mm256_max_epi32(qHigh, zero), top);
  // packs takes four lanes from each input per 128-bit half, which puts texels 0 to 15 back in
  // order. The clamp to 0..128 means nothing saturates.
  __m256i q = _mm256_packs_epi32(qLow, qHigh);
  // The index counts the thresholds passed; the weight grows by each step.
  const int* thresholds = kBc7Thresholds[l.indexBits];
  const int* weights = Bc7Weights(l.indexBits);
  __m256i idx = zero, w = zero;
  int steps = (1 << l.indexBits) - 1;
  for (int k = 0; k < steps; ++k) {
    // There is no "at least" compare, so q >= t is written q > t - 1. A passed lane is -1, and
    // subtracting it adds one to the index.
    __m256i passed =
        _mm256_cmpgt_epi16(q, _mm256_set1_epi16(static_cast<short>(thresholds[k] - 1)));
    idx = _mm256_sub_epi16(idx, passed);
    // The steps telescope: after two thresholds w is weights[2] - weights[0]. This equals the
    // weight itself only because the table starts at 0, and it needs the thresholds in rising
    // order.
    w = _mm256_add_epi16(
        w, _mm256_and_si256(passed,
                            _mm256_set1_epi16(static_cast<short>(weights[k + 1] - weights[k]))));
  }
  const __m256i half = _mm256_set1_epi16(32);
  __m256i diff[4];
  for (int c = 0; c < 4; ++c) {
    // The arithmetic shift must round down for negative d too. With e0 = 30, d = -20, w = 21:
    // (-420 + 32) >> 6 = -7, giving 23, the same as (43 * 30 + 21 * 10 + 32) >> 6. At most 64 *
    // 255 + 32 = 16352, the product fits int16.
    __m256i p = _mm256_add_epi16(
        e0[c], _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(w, d[c]), half), 6));
    diff[c] = _mm256_sub_epi16(x[c], p);
  }
  __m256i a = _mm256_unpacklo_epi16(diff[0], diff[1]), b = _mm256_unpacklo_epi16(diff[2], diff[3]);
  // Ignored channels have x, e0 and d all zero, so their difference is zero and they add no error.
  __m256i errorLow = _mm256_add_epi32(_mm256_madd_epi16(a, a), _mm256_madd_epi16(b, b));
  a = _mm256_unpackhi_epi16(diff[0], diff[1]);
  b = _mm256_unpackhi_epi16(diff[2], diff[3]);
  __m256i errorHigh = _mm256_add_epi32(_mm256_madd_epi16(a, a), _mm256_madd_epi16(b, b));
  const __m256i ones = _mm256_set1_epi16(1);
  for (int s = 0; s < l.subsets; ++s) {
    __m256i in = l.subsets == 1 ? lanes[0] : _mm256_unpacklo_epi16(lanes[s], lanes[s]);
    __m256i inHigh = l.subsets == 1 ? lanes[0] : _mm256_unpackhi_epi16(lanes[s], lanes[s]);
    error[s] =
        Sum(_mm256_add_epi32(_mm256_and_si256(errorLow, in), _mm256_and_si256(errorHigh, inHigh)));
    // The error is already stored by now; a caller that passes null skips only the weight sums.
    if (!sums) continue;
    // Masking the weights alone confines all the sums to the subset. For ignored channels wx comes
    // out 0, as x was zeroed above.
    __m256i wm = _mm256_and_si256(w, lanes[s]);
    __m256i v[8] = {_mm256_madd_epi16(wm, ones),
                    _mm256_madd_epi16(wm, wm),
                    _mm256_madd_epi16(wm, x[0]),
                    _mm256_madd_epi16(wm, x[1]),
                    _mm256_madd_epi16(wm, x[2]),
                    _mm256_madd_epi16(wm, x[3]),
                    zero,
                    zero};
    alignas(32) int got[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(got), Sums8(v));
    sums[s].w = got[0];
    sums[s].ww = got[1];
    for (int c = 0; c < 4; ++c) sums[s].wx[c] = got[2 + c];
  }
  // packus leaves texels 0-7 in quarter 0 and 8-15 in quarter 2, and 0x08 brings those two
  // together in the low half. The store writes 16 bytes and needs no alignment of index.
  __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(idx, idx), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(index), _mm256_castsi256_si128(bytes));
}

}  // namespace

// Left without QM_AVX2 because it must run on processors that lack AVX2. The three pointers are
// set together or not at all.
bool AddBc7Avx2(Bc7Kernels* k) {
  if (!__builtin_cpu_supports("avx2")) return false;
  k->moments = MomentsAvx2;
  k->extent = ExtentAvx2;
  k->index = IndexAvx2;
  return true;
}

}  // namespace quillmere
