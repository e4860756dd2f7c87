// The block fits, written once over a set of lanes: each lane is a block of
// its own, and every operation works on all lanes at once. A source that
// includes this header has defined its lanes first (block_encode_plain.cpp:
// one lane of float and int32_t; the x86 sources: 4 and 8 lanes of SSE4.1
// and AVX2 registers), so the plain twin and the SIMD forms run the same
// operations in the same order and give the same bytes. The float work is
// either exact (sums and products of 8-bit values stay below 2^24) or made
// of single IEEE operations, which every form rounds alike; nothing is
// reassociated (the encode library builds with -ffp-contract=off).
//
// What the lanes provide, for L with L::F (float lanes), L::I (int32_t
// lanes; a mask is all ones or zero) and L::kCount:
//   F: + - * / with F, and * + with a float on the right; Min, Max
//     (a < b ? a : b, a > b ? a : b); Less (mask); Select(mask, a, b);
//     ToFloat(I); Truncate(F) (towards zero).
//   I: + - & | with I, + * & with an int on the right; ~; << and >> (the
//     latter arithmetic); Greater, Equal (masks); Min, Max; Select(mask,
//     a, b); AnyTrue(mask); Pick(index, table): table[index] of 16 bytes
//     (aligned to 16) for indices 0 to 15.
//   Splat(L(), float), SplatInt(L(), int32_t), LoadInts(L(), const int32_t*)
//     (kCount values), StoreInts(I, int32_t*).
// Everything here has internal linkage, so that each source keeps the
// copy compiled for its own instructions.
#pragma once

#include "block_encode_forms.h"

namespace quillmere {
namespace {

// A large error that stands for "not a candidate".
const float kNoFit = 1e30f;

template <class L>
struct ColourTexels {
  typename L::F r[16], g[16], b[16];
  typename L::F squares[16];  // r² + g² + b²
  typename L::I kept[16];     // the texel is fitted (all but cut-out's transparent ones)
  typename L::I cut;          // the block has a transparent texel
  typename L::F sum[3];       // of the kept texels
};

template <class L>
struct ColourFit {
  typename L::I c0, c1;  // 565 end points as stored
  typename L::I index[16];
  typename L::I packed;  // the 2-bit indices, texel 0 lowest
  typename L::F error;   // squared over R, G, B of the kept texels
};

// ---- Colours ----

template <class L>
void Widen565(typename L::I code, typename L::I* rgb) {
  typedef typename L::I I;
  I r = (code >> 11) & 31, g = (code >> 5) & 63, b = code & 31;
  rgb[0] = (r << 3) | (r >> 2);
  rgb[1] = (g << 2) | (g >> 4);
  rgb[2] = (b << 3) | (b >> 2);
}

// A colour of 0..255 floats to its 565 code, each channel rounded to the
// nearest step.
template <class L>
typename L::I Quantise565(const typename L::F* rgb) {
  typedef typename L::F F;
  typedef typename L::I I;
  F low = Splat(L(), 0.0f), high = Splat(L(), 255.0f);
  F r = Min(Max(rgb[0], low), high), g = Min(Max(rgb[1], low), high);
  F b = Min(Max(rgb[2], low), high);
  I r5 = Truncate(r * (31.0f / 255.0f) + 0.5f);
  I g6 = Truncate(g * (63.0f / 255.0f) + 0.5f);
  I b5 = Truncate(b * (31.0f / 255.0f) + 0.5f);
  return (r5 << 11) | (g6 << 5) | b5;
}

// Two codes in the order the mode stores them: BC2 and BC3 as given; BC1
// the larger first (four colours), or the smaller first where three are
// wanted, as a block with a transparent texel always wants.
template <class L, int kMode>
void Arrange(typename L::I a, typename L::I b, typename L::I wantThree, const ColourTexels<L>& t,
             typename L::I* c0, typename L::I* c1) {
  if (kMode == kColourFour) {
    *c0 = a;
    *c1 = b;
    return;
  }
  if (kMode == kColourCutOut) wantThree = wantThree | t.cut;
  typename L::I low = Min(a, b), high = Max(a, b);
  *c0 = Select(wantThree, low, high);
  *c1 = Select(wantThree, high, low);
}

// The palette end points c0, c1 make, as the GL decodes it (Mesa's
// rounding, block_decode.cpp), and the nearest entry of every kept texel.
template <class L, int kMode>
void EvaluateColours(const ColourTexels<L>& t, typename L::I c0, typename L::I c1,
                     ColourFit<L>* fit) {
  typedef typename L::F F;
  typedef typename L::I I;
  I zero = SplatInt(L(), 0);
  I four = kMode == kColourFour ? SplatInt(L(), -1) : Greater(c0, c1);
  I p0[3], p1[3];
  Widen565<L>(c0, p0);
  Widen565<L>(c1, p1);
  // Each entry as -2 p and |p|², so that a texel's distance less its own
  // |x|² is |p|² - 2 x.p.
  F q[4][3], pp[4];
  for (int c = 0; c < 3; ++c) {
    I d = p1[c] - p0[c];
    I p2 = Select(four, p0[c] + ((d * 85) >> 8), (p0[c] + p1[c] + 1) >> 1);
    I p3 = Select(four, p0[c] + ((d * 170) >> 8), zero);
    q[0][c] = ToFloat(p0[c]);
    q[1][c] = ToFloat(p1[c]);
    q[2][c] = ToFloat(p2);
    q[3][c] = ToFloat(p3);
  }
  for (int k = 0; k < 4; ++k) {
    pp[k] = q[k][0] * q[k][0] + q[k][1] * q[k][1] + q[k][2] * q[k][2];
    for (int c = 0; c < 3; ++c) q[k][c] = q[k][c] * -2.0f;
  }
  F invalid = Splat(L(), 0.0f);
  if (kMode == kColourCutOut) {
    // A cut-out block's fourth entry is transparent, and it must be the
    // three-colour form.
    pp[3] = Select(t.cut, Splat(L(), kNoFit), pp[3]);
    invalid = Select(t.cut & four, Splat(L(), kNoFit), invalid);
  }
  F error = invalid;
  I packed = zero;
  for (int i = 0; i < 16; ++i) {
    F best = pp[0] + t.r[i] * q[0][0] + t.g[i] * q[0][1] + t.b[i] * q[0][2];
    I index = zero;
    for (int k = 1; k < 4; ++k) {
      F e = pp[k] + t.r[i] * q[k][0] + t.g[i] * q[k][1] + t.b[i] * q[k][2];
      I closer = Less(e, best);
      best = Min(e, best);
      index = Select(closer, SplatInt(L(), k), index);
    }
    if (kMode == kColourCutOut) {
      index = Select(t.kept[i], index, SplatInt(L(), 3));
      error = error + Select(t.kept[i], t.squares[i] + best, Splat(L(), 0.0f));
    } else {
      error = error + (t.squares[i] + best);
    }
    fit->index[i] = index;
    packed = packed | (index << (2 * i));
  }
  fit->c0 = c0;
  fit->c1 = c1;
  fit->packed = packed;
  fit->error = error;
}

template <class L>
void KeepBetter(const ColourFit<L>& candidate, ColourFit<L>* best) {
  typename L::I better = Less(candidate.error, best->error);
  best->c0 = Select(better, candidate.c0, best->c0);
  best->c1 = Select(better, candidate.c1, best->c1);
  best->packed = Select(better, candidate.packed, best->packed);
  best->error = Select(better, candidate.error, best->error);
  for (int i = 0; i < 16; ++i) best->index[i] = Select(better, candidate.index[i], best->index[i]);
}

// The end points that, with the fit's indices, come closest in the least
// squares: each texel is a0 e0 + a1 e1, its weights by its index (thirds in
// the four-colour form, halves in the three; black and transparent texels
// take no part). Weights are counted in units of 1/D, so the sums are
// exact; a fit whose indices are all one (no system to solve) gives
// valid false.
template <class L, int kMode>
void SolveColourEnds(const ColourTexels<L>& t, const ColourFit<L>& fit, typename L::F* e0,
                     typename L::F* e1, typename L::I* valid) {
  typedef typename L::F F;
  typedef typename L::I I;
  // By index, then by index + 4 in the three-colour form, and 8 for a
  // transparent texel: the weight of e0, and whether the texel takes part.
  alignas(16) static const int8_t kWeight[16] = {3, 0, 2, 1, 2, 0, 1, 0};
  alignas(16) static const int8_t kIn[16] = {1, 1, 1, 1, 1, 1, 1, 0};
  I four = kMode == kColourFour ? SplatInt(L(), -1) : Greater(fit.c0, fit.c1);
  F fzero = Splat(L(), 0.0f);
  F n = Splat(L(), 16.0f), sa = fzero, saa = fzero, sax[3] = {fzero, fzero, fzero};
  F sx[3] = {t.sum[0], t.sum[1], t.sum[2]};
  if (kMode == kColourCutOut || AnyTrue(~four)) {
    // Some texels may be out: their sums apart.
    I offset = Select(four, SplatInt(L(), 0), SplatInt(L(), 4));
    n = fzero;
    sx[0] = sx[1] = sx[2] = fzero;
    for (int i = 0; i < 16; ++i) {
      I key = fit.index[i] + offset;
      if (kMode == kColourCutOut) key = Select(t.kept[i], key, SplatInt(L(), 8));
      F a = ToFloat(Pick(key, kWeight)), in = ToFloat(Pick(key, kIn));
      n = n + in;
      sa = sa + a;
      saa = saa + a * a;
      sax[0] = sax[0] + a * t.r[i];
      sax[1] = sax[1] + a * t.g[i];
      sax[2] = sax[2] + a * t.b[i];
      sx[0] = sx[0] + in * t.r[i];
      sx[1] = sx[1] + in * t.g[i];
      sx[2] = sx[2] + in * t.b[i];
    }
  } else {
    for (int i = 0; i < 16; ++i) {
      F a = ToFloat(Pick(fit.index[i], kWeight));
      sa = sa + a;
      saa = saa + a * a;
      sax[0] = sax[0] + a * t.r[i];
      sax[1] = sax[1] + a * t.g[i];
      sax[2] = sax[2] + a * t.b[i];
    }
  }
  F d = Select(four, Splat(L(), 3.0f), Splat(L(), 2.0f));
  // b = D - a: its sums from a's.
  F sbb = n * d * d - sa * d * 2.0f + saa;
  F sab = sa * d - saa;
  F det = saa * sbb - sab * sab;
  *valid = Less(Splat(L(), 0.5f), det);
  F scale = d / Max(det, Splat(L(), 1.0f));
  for (int c = 0; c < 3; ++c) {
    F sbx = sx[c] * d - sax[c];
    e0[c] = (sbb * sax[c] - sab * sbx) * scale;
    e1[c] = (saa * sbx - sab * sax[c]) * scale;
  }
}

// A refit by least squares from the best fit's indices, kept where closer.
template <class L, int kMode>
void RefitColours(const ColourTexels<L>& t, typename L::I wantThree, ColourFit<L>* best) {
  typename L::F e0[3], e1[3];
  typename L::I valid, c0, c1;
  SolveColourEnds<L, kMode>(t, *best, e0, e1, &valid);
  Arrange<L, kMode>(Quantise565<L>(e0), Quantise565<L>(e1), wantThree, t, &c0, &c1);
  ColourFit<L> candidate;
  EvaluateColours<L, kMode>(t, c0, c1, &candidate);
  candidate.error = Select(valid, candidate.error, Splat(L(), kNoFit));
  KeepBetter(candidate, best);
}

// Steps of the end points' channels, kept where closer: each end point's
// channel one step up or down, and both together, the same way or apart.
template <class L, int kMode>
void SearchColourSteps(const ColourTexels<L>& t, int passes, ColourFit<L>* best) {
  typedef typename L::I I;
  static const int kShift[3] = {11, 5, 0}, kTop[3] = {31, 63, 31};
  static const int kMoves[8][2] = {{1, 0}, {-1, 0},  {0, 1},  {0, -1},
                                   {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
  for (int pass = 0; pass < passes; ++pass) {
    for (int c = 0; c < 3; ++c) {
      for (const int* move : kMoves) {
        I ends[2] = {best->c0, best->c1};
        I inside = SplatInt(L(), -1);
        for (int e = 0; e < 2; ++e) {
          if (move[e] == 0) continue;
          I moved = ((ends[e] >> kShift[c]) & kTop[c]) + move[e];
          inside = inside & Greater(moved, SplatInt(L(), -1)) &
                   Greater(SplatInt(L(), kTop[c] + 1), moved);
          ends[e] = ends[e] + SplatInt(L(), move[e] * (1 << kShift[c]));
        }
        ColourFit<L> candidate;
        EvaluateColours<L, kMode>(t, ends[0], ends[1], &candidate);
        candidate.error = Select(inside, candidate.error, Splat(L(), kNoFit));
        KeepBetter(candidate, best);
      }
    }
  }
}

template <class L, int kMode>
void FitColourGroup(const int32_t* texels, int stride, int effort, int32_t* endsOut,
                    int32_t* indicesOut, int32_t* solidOut) {
  typedef typename L::F F;
  typedef typename L::I I;
  ColourTexels<L> t;
  I zero = SplatInt(L(), 0), ones = SplatInt(L(), -1);
  F fzero = Splat(L(), 0.0f);
  I rgb[16];
  I cut = zero;
  for (int i = 0; i < 16; ++i) {
    I texel = LoadInts(L(), texels + i * stride);
    rgb[i] = texel & 0xFFFFFF;
    F r = ToFloat(texel & 255), g = ToFloat((texel >> 8) & 255), b = ToFloat((texel >> 16) & 255);
    t.r[i] = r;
    t.g[i] = g;
    t.b[i] = b;
    t.squares[i] = r * r + g * g + b * b;
    if (kMode == kColourCutOut) {
      t.kept[i] = Greater((texel >> 24) & 255, SplatInt(L(), 127));
      cut = cut | ~t.kept[i];
    }
  }
  t.cut = cut;
  // One colour (over the kept texels) is the solid table's, in the caller.
  I solid = ones;
  if (kMode == kColourCutOut) {
    I first = rgb[15];
    for (int i = 14; i >= 0; --i) first = Select(t.kept[i], rgb[i], first);
    for (int i = 0; i < 16; ++i) solid = solid & (Equal(rgb[i], first) | ~t.kept[i]);
  } else {
    for (int i = 1; i < 16; ++i) solid = solid & Equal(rgb[i], rgb[0]);
  }

  // The mean and the covariance, times the count and its square: exact.
  F sr = fzero, sg = fzero, sb = fzero, srr = fzero, sgg = fzero, sbb = fzero, srg = fzero,
    srb = fzero, sgb = fzero, n = Splat(L(), 16.0f);
  if (kMode == kColourCutOut) n = fzero;
  for (int i = 0; i < 16; ++i) {
    F r = t.r[i], g = t.g[i], b = t.b[i];
    if (kMode == kColourCutOut) {
      r = Select(t.kept[i], r, fzero);
      g = Select(t.kept[i], g, fzero);
      b = Select(t.kept[i], b, fzero);
      n = n + Select(t.kept[i], Splat(L(), 1.0f), fzero);
    }
    sr = sr + r;
    sg = sg + g;
    sb = sb + b;
    srr = srr + r * r;
    sgg = sgg + g * g;
    sbb = sbb + b * b;
    srg = srg + r * g;
    srb = srb + r * b;
    sgb = sgb + g * b;
  }
  F s[3] = {sr, sg, sb};
  for (int c = 0; c < 3; ++c) t.sum[c] = s[c];
  F cov[3][3];
  cov[0][0] = n * srr - s[0] * s[0];
  cov[1][1] = n * sgg - s[1] * s[1];
  cov[2][2] = n * sbb - s[2] * s[2];
  cov[0][1] = cov[1][0] = n * srg - s[0] * s[1];
  cov[0][2] = cov[2][0] = n * srb - s[0] * s[2];
  cov[1][2] = cov[2][1] = n * sgb - s[1] * s[2];

  // The principal axis by power iteration, from the covariance's column
  // of the largest variance.
  F axis[3] = {cov[0][0], cov[1][0], cov[2][0]};
  F largest = cov[0][0];
  for (int c = 1; c < 3; ++c) {
    I larger = Less(largest, cov[c][c]);
    largest = Max(largest, cov[c][c]);
    for (int k = 0; k < 3; ++k) axis[k] = Select(larger, cov[k][c], axis[k]);
  }
  for (int it = 0; it < 4; ++it) {
    F next[3];
    for (int k = 0; k < 3; ++k) {
      next[k] = cov[k][0] * axis[0] + cov[k][1] * axis[1] + cov[k][2] * axis[2];
    }
    F size = Max(Max(Max(next[0], fzero - next[0]), Max(next[1], fzero - next[1])),
                 Max(next[2], fzero - next[2]));
    F scale = Splat(L(), 1.0f) / Max(size, Splat(L(), 1e-20f));
    for (int k = 0; k < 3; ++k) axis[k] = next[k] * scale;
  }
  // A block of one colour has no axis; grey's stands in.
  F length = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  I flat = Less(length, Splat(L(), 1e-12f));
  for (int k = 0; k < 3; ++k) axis[k] = Select(flat, Splat(L(), 1.0f), axis[k]);
  length = Select(flat, Splat(L(), 3.0f), length);

  // The end points: where the texels' extremes along the axis fall on the
  // line through their mean.
  F low = Splat(L(), kNoFit), high = Splat(L(), -kNoFit);
  for (int i = 0; i < 16; ++i) {
    F along = t.r[i] * axis[0] + t.g[i] * axis[1] + t.b[i] * axis[2];
    if (kMode == kColourCutOut) {
      low = Min(low, Select(t.kept[i], along, Splat(L(), kNoFit)));
      high = Max(high, Select(t.kept[i], along, Splat(L(), -kNoFit)));
    } else {
      low = Min(low, along);
      high = Max(high, along);
    }
  }
  F inverseCount = Splat(L(), 1.0f) / Max(n, Splat(L(), 1.0f));
  F mean[3] = {s[0] * inverseCount, s[1] * inverseCount, s[2] * inverseCount};
  F meanAlong = mean[0] * axis[0] + mean[1] * axis[1] + mean[2] * axis[2];
  F toLow = (low - meanAlong) / length, toHigh = (high - meanAlong) / length;
  F e0[3], e1[3];
  for (int k = 0; k < 3; ++k) {
    e0[k] = mean[k] + axis[k] * toHigh;
    e1[k] = mean[k] + axis[k] * toLow;
  }
  I c0, c1;
  Arrange<L, kMode>(Quantise565<L>(e0), Quantise565<L>(e1), zero, t, &c0, &c1);
  ColourFit<L> best;
  EvaluateColours<L, kMode>(t, c0, c1, &best);
  int refits = effort == kFitHigh ? 3 : 1;
  for (int r = 0; r < refits; ++r) RefitColours<L, kMode>(t, zero, &best);
  if (effort == kFitHigh) {
    if (kMode == kColourOpaque) {
      // The three-colour form, black the fourth: closer for blocks with
      // dark texels beside bright ones.
      ColourFit<L> three;
      Arrange<L, kMode>(best.c0, best.c1, ones, t, &c0, &c1);
      EvaluateColours<L, kMode>(t, c0, c1, &three);
      for (int r = 0; r < 2; ++r) RefitColours<L, kMode>(t, ones, &three);
      KeepBetter(three, &best);
    }
    SearchColourSteps<L, kMode>(t, 1, &best);
    RefitColours<L, kMode>(t, zero, &best);
    SearchColourSteps<L, kMode>(t, 1, &best);
  }
  StoreInts(best.c0 | (best.c1 << 16), endsOut);
  StoreInts(best.packed, indicesOut);
  StoreInts(solid, solidOut);
}

// ---- Values (BC4, BC5, BC3's alpha) ----

const int kSevenths[6] = {36, 72, 109, 145, 182, 218};  // values 2 to 7 of eight
const int kFifths[4] = {51, 102, 153, 204};             // values 2 to 5 of six

// The default fit runs on the value lanes, L::V (16-bit where SIMD: twice
// the blocks of the colour fits), with L::E the sums of squares beside
// them (32 bits). What they provide, besides what V shares with I (+ - &
// | with V and int, << >>, Min, Max, Greater, Equal, Select, AnyTrue):
//   Abs(V); ScaleSteps(d, w): (d w) >> 8 for |d| <= 255, w < 256;
//   SplatWord(L(), int), and SplatAs(v, int) of v's type (V or I);
//   LoadWords(L(), texels, shift): the byte at shift
//     of kValueCount texels; StoreWords(V, uint16_t*);
//   SplatError(L(), int32_t); AddSquare(E, V): E plus the square;
//   LessError(E, E): a V mask; SelectError(V mask, E, E).
template <class L>
struct ValueWords {
  typename L::V v0, v1;
  typename L::V index[16];
  typename L::E error;
};

// The eight values v0, v1 make, as Mesa decodes them (six steps between
// them when v0 > v1, else four and then 0 and 255), and each texel's
// nearest (the lower index on a tie). x8 holds the texels times 8: a
// distance times 8 with the index in its low bits orders as the pair, so
// one minimum finds both.
template <class L>
void EvaluateWords(const typename L::V* x8, typename L::V v0, typename L::V v1,
                   ValueWords<L>* fit) {
  typedef typename L::V V;
  typedef typename L::E E;
  V eight = Greater(v0, v1);
  V d = v1 - v0;
  V p8[8];
  p8[0] = v0 << 3;
  p8[1] = v1 << 3;
  for (int k = 2; k < 8; ++k) {
    V six = k < 6 ? v0 + ScaleSteps(d, kFifths[k - 2]) : SplatWord(L(), k == 6 ? 0 : 255);
    p8[k] = Select(eight, v0 + ScaleSteps(d, kSevenths[k - 2]), six) << 3;
  }
  E error = SplatError(L(), 0);
  for (int i = 0; i < 16; ++i) {
    V key = Abs(x8[i] - p8[0]);
    for (int k = 1; k < 8; ++k) key = Min(key, Abs(x8[i] - p8[k]) | k);
    error = AddSquare(error, key >> 3);
    fit->index[i] = key & 7;
  }
  fit->v0 = v0;
  fit->v1 = v1;
  fit->error = error;
}

template <class L>
void KeepBetter(const ValueWords<L>& candidate, ValueWords<L>* best) {
  typename L::V better = LessError(candidate.error, best->error);
  best->v0 = Select(better, candidate.v0, best->v0);
  best->v1 = Select(better, candidate.v1, best->v1);
  best->error = SelectError(better, candidate.error, best->error);
  for (int i = 0; i < 16; ++i) best->index[i] = Select(better, candidate.index[i], best->index[i]);
}

// The end points every value fit begins with, from the block's values:
// its lowest and highest (eight values), the same inset by a sixteenth of
// the range each side, and, beside 0 or 255 (which the six-value form
// holds apart), the lowest and highest of the rest.
template <class V>
void ValueStarts(const V* x, V* starts, V* edge) {
  V zero = SplatAs(x[0], 0), full = SplatAs(x[0], 255);
  V low = full, high = zero, innerLow = full, innerHigh = zero, any = zero;
  for (int i = 0; i < 16; ++i) {
    low = Min(low, x[i]);
    high = Max(high, x[i]);
    V isEdge = Equal(x[i], zero) | Equal(x[i], full);
    any = any | isEdge;
    innerLow = Min(innerLow, Select(isEdge, full, x[i]));
    innerHigh = Max(innerHigh, Select(isEdge, zero, x[i]));
  }
  V inset = ((high - low) + 8) >> 4;
  starts[0] = high;
  starts[1] = low;
  starts[2] = high - inset;
  starts[3] = low + inset;
  starts[4] = Min(innerLow, innerHigh);
  starts[5] = innerHigh;
  *edge = any;
}

// The indices of 16 texels as four words of up to five 3-bit indices.
template <class V>
void PackWords(const V* index, V* words) {
  for (int w = 0; w < 4; ++w) {
    V word = index[w * 5];
    for (int k = 1; k < 5 && w * 5 + k < 16; ++k) word = word | (index[w * 5 + k] << (3 * k));
    words[w] = word;
  }
}

// The default BC4 fit of kValueCount blocks, the byte at shift of each
// texel: ends gets v0 | v1 << 8, words the packed indices (word w of
// block j at words[w * kMaxBlockLanes + j]).
template <class L>
void FitValueWords(const int32_t* texels, int shift, uint16_t* ends, uint16_t* words) {
  typedef typename L::V V;
  const int kCount = L::kValueCount;
  V x[16], x8[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = LoadWords(L(), texels + i * kCount, shift);
    x8[i] = x[i] << 3;
  }
  V starts[6], edge;
  ValueStarts(x, starts, &edge);
  ValueWords<L> best, candidate;
  EvaluateWords<L>(x8, starts[0], starts[1], &best);
  EvaluateWords<L>(x8, starts[2], starts[3], &candidate);
  KeepBetter(candidate, &best);
  if (AnyTrue(edge)) {
    EvaluateWords<L>(x8, starts[4], starts[5], &candidate);
    candidate.error = SelectError(edge, candidate.error, SplatError(L(), 1 << 30));
    KeepBetter(candidate, &best);
  }
  V packed[4];
  PackWords(best.index, packed);
  StoreWords(best.v0 | (best.v1 << 8), ends);
  for (int w = 0; w < 4; ++w) StoreWords(packed[w], words + w * kMaxBlockLanes);
}

// ---- Values, searched further: float and int32_t lanes ----

template <class L>
struct ValueFit {
  typename L::I v0, v1;
  typename L::I index[16];
  typename L::F error;
};

// EvaluateWords on the colour lanes, with the squares in float (exact).
template <class L>
void EvaluateValues(const typename L::F* x, typename L::I v0, typename L::I v1, ValueFit<L>* fit) {
  typedef typename L::F F;
  typedef typename L::I I;
  I eight = Greater(v0, v1);
  I d = v1 - v0;
  F p[8];
  p[0] = ToFloat(v0);
  p[1] = ToFloat(v1);
  for (int k = 2; k < 8; ++k) {
    I six = k < 6 ? v0 + ((d * kFifths[k - 2]) >> 8) : SplatInt(L(), k == 6 ? 0 : 255);
    p[k] = ToFloat(Select(eight, v0 + ((d * kSevenths[k - 2]) >> 8), six));
  }
  F error = Splat(L(), 0.0f);
  for (int i = 0; i < 16; ++i) {
    F e = x[i] - p[0];
    F best = e * e;
    I index = SplatInt(L(), 0);
    for (int k = 1; k < 8; ++k) {
      e = x[i] - p[k];
      e = e * e;
      I closer = Less(e, best);
      best = Min(e, best);
      index = Select(closer, SplatInt(L(), k), index);
    }
    error = error + best;
    fit->index[i] = index;
  }
  fit->v0 = v0;
  fit->v1 = v1;
  fit->error = error;
}

template <class L>
void KeepBetter(const ValueFit<L>& candidate, ValueFit<L>* best) {
  typename L::I better = Less(candidate.error, best->error);
  best->v0 = Select(better, candidate.v0, best->v0);
  best->v1 = Select(better, candidate.v1, best->v1);
  best->error = Select(better, candidate.error, best->error);
  for (int i = 0; i < 16; ++i) best->index[i] = Select(better, candidate.index[i], best->index[i]);
}

template <class L>
typename L::I RoundValue(typename L::F v) {
  return Truncate(Min(Max(v, Splat(L(), 0.0f)), Splat(L(), 255.0f)) + 0.5f);
}

// A refit by least squares from the best fit's indices, in its own form
// (weights in sevenths or fifths; 0 and 255 take no part), kept where
// closer.
template <class L>
void RefitValues(const typename L::F* x, ValueFit<L>* best) {
  typedef typename L::F F;
  typedef typename L::I I;
  I zero = SplatInt(L(), 0);
  F fzero = Splat(L(), 0.0f);
  I eight = Greater(best->v0, best->v1);
  F n = fzero, sa = fzero, saa = fzero, sax = fzero, sx = fzero;
  for (int i = 0; i < 16; ++i) {
    I index = best->index[i];
    I is0 = Equal(index, zero), is1 = Equal(index, SplatInt(L(), 1));
    I a8 = Select(is0, SplatInt(L(), 7), Select(is1, zero, SplatInt(L(), 8) - index));
    I a6 = Select(is0, SplatInt(L(), 5), Select(is1, zero, SplatInt(L(), 6) - index));
    I in = eight | Greater(SplatInt(L(), 6), index);
    F a = Select(in, ToFloat(Select(eight, a8, a6)), fzero);
    n = n + Select(in, Splat(L(), 1.0f), fzero);
    sa = sa + a;
    saa = saa + a * a;
    sax = sax + a * x[i];
    sx = sx + Select(in, x[i], fzero);
  }
  F d = Select(eight, Splat(L(), 7.0f), Splat(L(), 5.0f));
  F sbb = n * d * d - sa * d * 2.0f + saa;
  F sab = sa * d - saa;
  F det = saa * sbb - sab * sab;
  I valid = Less(Splat(L(), 0.5f), det);
  F scale = d / Max(det, Splat(L(), 1.0f));
  F sbx = sx * d - sax;
  I a = RoundValue<L>((sbb * sax - sab * sbx) * scale);
  I b = RoundValue<L>((saa * sbx - sab * sax) * scale);
  // The form kept: the larger first for eight values, the smaller for six.
  I low = Min(a, b), high = Max(a, b);
  ValueFit<L> candidate;
  EvaluateValues<L>(x, Select(eight, high, low), Select(eight, low, high), &candidate);
  candidate.error = Select(valid, candidate.error, Splat(L(), kNoFit));
  KeepBetter(candidate, best);
}

// Each end point one step up and down, kept where closer.
template <class L>
void SearchValueSteps(const typename L::F* x, int passes, ValueFit<L>* best) {
  typedef typename L::I I;
  for (int pass = 0; pass < passes; ++pass) {
    for (int end = 0; end < 2; ++end) {
      for (int step = -1; step <= 1; step += 2) {
        I v = (end == 0 ? best->v0 : best->v1) + step;
        I inside = Greater(v, SplatInt(L(), -1)) & Greater(SplatInt(L(), 256), v);
        ValueFit<L> candidate;
        EvaluateValues<L>(x, end == 0 ? v : best->v0, end == 0 ? best->v1 : v, &candidate);
        candidate.error = Select(inside, candidate.error, Splat(L(), kNoFit));
        KeepBetter(candidate, best);
      }
    }
  }
}

// The high level's BC4 fit of kCount blocks (texel i of block j at
// texels[i * stride + j]): the default's start points, then refits by
// least squares and a search of the steps around the best. Output as
// FitValueWords's.
template <class L>
void FitValueGroup(const int32_t* texels, int stride, int shift, uint16_t* ends, uint16_t* words) {
  typedef typename L::F F;
  typedef typename L::I I;
  const int kCount = L::kCount;
  F x[16];
  I v[16];
  for (int i = 0; i < 16; ++i) {
    v[i] = (LoadInts(L(), texels + i * stride) >> shift) & 255;
    x[i] = ToFloat(v[i]);
  }
  I starts[6], edge;
  ValueStarts(v, starts, &edge);
  ValueFit<L> best, candidate;
  EvaluateValues<L>(x, starts[0], starts[1], &best);
  EvaluateValues<L>(x, starts[2], starts[3], &candidate);
  KeepBetter(candidate, &best);
  EvaluateValues<L>(x, starts[4], starts[5], &candidate);
  candidate.error = Select(edge, candidate.error, Splat(L(), kNoFit));
  KeepBetter(candidate, &best);
  for (int r = 0; r < 3; ++r) RefitValues<L>(x, &best);
  SearchValueSteps<L>(x, 2, &best);
  I packed[4];
  PackWords(best.index, packed);
  int32_t lanes[5][kCount];
  StoreInts(best.v0 | (best.v1 << 8), lanes[0]);
  for (int w = 0; w < 4; ++w) StoreInts(packed[w], lanes[1 + w]);
  for (int j = 0; j < kCount; ++j) {
    ends[j] = static_cast<uint16_t>(lanes[0][j]);
    for (int w = 0; w < 4; ++w) {
      words[w * kMaxBlockLanes + j] = static_cast<uint16_t>(lanes[1 + w][j]);
    }
  }
}

}  // namespace
}  // namespace quillmere
