// The BC7 encoder: each block tried in the modes that suit it, and the
// closest kept. A subset's end points come from its texels' principal axis,
// are stored with the p-bits that land nearest, and are then refined by
// least squares over the indices they gave. The subsets of a partition are
// fitted together, so that one pass of the 16-texel work (bc7_kernels.h)
// serves them all.
//
// One colour is mode 5's, exact; two are the ends of one line. The default
// level: mode 6 first, which most blocks of a photograph keep; past it, the
// one 2-subset partition nearest the block's own split along its axis, in
// mode 1, or mode 7 with alpha and mode 5 where that leaves alpha far off.
// The high level ranks every partition by the scatter its subsets leave,
// fits the best two and the block's own split with more refinement, mode 5
// with each rotation on alpha blocks, and three subsets or mode 4 only for
// blocks still far off. Opaque blocks stay opaque: modes that store alpha
// are given end points of alpha 255.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bc7.h"
#include "bc7_kernels.h"
#include "pixel_level.h"

namespace quillmere {

const int kBc7Thresholds[5][15] = {
    {},
    {},
    {21, 64, 107},
    {9, 27, 45, 64, 83, 101, 119},
    {4, 13, 22, 30, 39, 47, 56, 64, 72, 81, 90, 98, 107, 115, 124},
};

namespace {

// ---- Tables made once ----

// For each way a channel of an end point is stored (4 to 8 bits of code,
// with a p-bit of 0 or 1 or none), the code nearest each 8-bit value and
// what that code widens to.
struct Quantiser {
  uint8_t code[256];
  uint8_t value[256];
};

enum { kNoPBit = 2 };

struct Tables {
  Quantiser q[9][3];  // [code bits][p-bit 0, 1, kNoPBit]
  // The index each doubled projection 0..128 gives (bc7_kernels.h).
  uint8_t indexOf[5][129];
  // The texels of each subset of each partition.
  uint16_t masks2[64][2];
  uint16_t masks3[64][3];
  // Mode 5's end points for one colour: two 7-bit codes whose value at
  // index 1 is the byte, or as near as there is.
  uint8_t flat7[256][2];
};

Tables MakeTables() {
  Tables t = {};
  for (int bits = 4; bits <= 8; ++bits) {
    for (int p = 0; p < 3; ++p) {
      if (p != kNoPBit && bits == 8) continue;
      int total = p == kNoPBit ? bits : bits + 1, codes = 1 << bits;
      Quantiser& q = t.q[bits][p];
      for (int x = 0; x < 256; ++x) {
        int best = 1 << 30;
        for (int k = 0; k < codes; ++k) {
          int value = Bc7Widen(p == kNoPBit ? k : k << 1 | p, total);
          int d = std::abs(value - x);
          if (d < best) {
            best = d;
            q.code[x] = static_cast<uint8_t>(k);
            q.value[x] = static_cast<uint8_t>(value);
          }
        }
      }
    }
  }
  for (int bits = 2; bits <= 4; ++bits) {
    for (int q = 0; q <= 128; ++q) {
      int index = 0;
      for (int k = 0; k < (1 << bits) - 1; ++k) index += q >= kBc7Thresholds[bits][k];
      t.indexOf[bits][q] = static_cast<uint8_t>(index);
    }
  }
  for (int p = 0; p < 64; ++p) {
    for (int i = 0; i < 16; ++i) {
      t.masks2[p][Bc7Subset(2, p, i)] |= static_cast<uint16_t>(1 << i);
      t.masks3[p][Bc7Subset(3, p, i)] |= static_cast<uint16_t>(1 << i);
    }
  }
  // Every pair's value first, then each byte takes the nearest value made.
  bool made[256] = {};
  uint8_t pair[256][2];
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      int value = Bc7Mix(Bc7Widen(a, 7), Bc7Widen(b, 7), kBc7Weights2[1]);
      if (made[value]) continue;
      made[value] = true;
      pair[value][0] = static_cast<uint8_t>(a);
      pair[value][1] = static_cast<uint8_t>(b);
    }
  }
  for (int v = 0; v < 256; ++v) {
    for (int d = 0; d < 256; ++d) {
      int at = v - d >= 0 && made[v - d] ? v - d : v + d < 256 && made[v + d] ? v + d : -1;
      if (at < 0) continue;
      t.flat7[v][0] = pair[at][0];
      t.flat7[v][1] = pair[at][1];
      break;
    }
  }
  return t;
}

const Tables& T() {
  static const Tables tables = MakeTables();
  return tables;
}

}  // namespace

// ---- The 16-texel work, plain ----

namespace {

// The subset of each texel.
void SubsetOfTexels(const Bc7Lines& l, int* subset) {
  for (int i = 0; i < 16; ++i) {
    subset[i] = 0;
    for (int s = 1; s < l.subsets; ++s) {
      if ((l.mask[s] >> i) & 1) subset[i] = s;
    }
  }
}

void MomentsPlain(const Bc7Texels& t, const Bc7Lines& l, Bc7Moments* out) {
  memset(out, 0, sizeof *out * l.subsets);
  int subset[16];
  SubsetOfTexels(l, subset);
  for (int i = 0; i < 16; ++i) {
    Bc7Moments& o = out[subset[i]];
    ++o.n;
    for (int a = 0; a < 4; ++a) {
      o.sum[a] += t.x[a][i];
      for (int b = a; b < 4; ++b) o.cross[a][b] += t.x[a][i] * t.x[b][i];
    }
  }
}

void ExtentPlain(const Bc7Texels& t, const Bc7Lines& l, int* low, int* high) {
  int subset[16];
  SubsetOfTexels(l, subset);
  for (int s = 0; s < l.subsets; ++s) {
    low[s] = 0x7FFFFFFF;
    high[s] = -0x7FFFFFFF;
  }
  int end = l.first + l.count;
  for (int i = 0; i < 16; ++i) {
    int s = subset[i], dot = 0;
    for (int c = l.first; c < end; ++c) dot += t.x[c][i] * l.axis[s][c];
    low[s] = dot < low[s] ? dot : low[s];
    high[s] = dot > high[s] ? dot : high[s];
  }
}

void IndexPlain(const Bc7Texels& t, const Bc7Lines& l, uint8_t* index, int* error,
                Bc7WeightSums* sums) {
  const uint8_t* indexOf = T().indexOf[l.indexBits];
  const int* weights = Bc7Weights(l.indexBits);
  int subset[16];
  SubsetOfTexels(l, subset);
  int end = l.first + l.count;
  for (int s = 0; s < l.subsets; ++s) error[s] = 0;
  if (sums) memset(sums, 0, sizeof *sums * l.subsets);
  for (int i = 0; i < 16; ++i) {
    int s = subset[i], dot = 0;
    for (int c = l.first; c < end; ++c) dot += (t.x[c][i] - l.e0[s][c]) * l.d[s][c];
    int q = static_cast<int>(static_cast<float>(dot) * l.scale[s]);
    q = q < 0 ? 0 : q > 128 ? 128 : q;
    int k = indexOf[q], w = weights[k], e = 0;
    for (int c = l.first; c < end; ++c) {
      int diff = t.x[c][i] - (l.e0[s][c] + ((w * l.d[s][c] + 32) >> 6));
      e += diff * diff;
    }
    index[i] = static_cast<uint8_t>(k);
    error[s] += e;
    if (sums) {
      sums[s].w += w;
      sums[s].ww += w * w;
      for (int c = l.first; c < end; ++c) sums[s].wx[c] += w * t.x[c][i];
    }
  }
}

Bc7Kernels ChooseKernels() {
  Bc7Kernels k;
  AddBc7Plain(&k);
#if defined(QUILLMERE_X86_BC7)
  if (AskedEncodeLevel() >= kEncodeAvx2) AddBc7Avx2(&k);
#endif
  return k;
}

}  // namespace

#if !defined(QUILLMERE_X86_BC7)
bool AddBc7Avx2(Bc7Kernels*) {
  return false;
}
#endif

void AddBc7Plain(Bc7Kernels* k) {
  k->moments = MomentsPlain;
  k->extent = ExtentPlain;
  k->index = IndexPlain;
}

const Bc7Kernels& Bc7KernelsInUse() {
  static const Bc7Kernels kernels = ChooseKernels();
  return kernels;
}

namespace {

// ---- How a mode stores a subset ----

struct Form {
  int first, count;  // the channels fitted
  int bits[4];       // code bits of each channel
  int pbits;         // 0 none, 1 one for each end point, 2 one for both
  bool forceP1;      // modes 6 and 7 on opaque blocks: alpha 255 needs p-bit 1
  int indexBits;
};

// One partition's subsets fitted.
struct Fit {
  int subsets;
  int code[3][2][4];
  int p[3][2];
  uint8_t index[16];
  int error[3];
  int total;
};

// The principal axis of a subset's texels, by a few rounds of power
// iteration on their scatter from the row of its widest channel.
template <int first, int count>
void Axis(const Bc7Moments& s, float* mean, float* axis) {
  const int end = first + count;
  float n = 1.0f / static_cast<float>(s.n);
  for (int c = first; c < end; ++c) mean[c] = static_cast<float>(s.sum[c]) * n;
  if (count == 1) {
    axis[first] = 1.0f;
    return;
  }
  float cov[4][4];
  for (int a = first; a < end; ++a) {
    for (int b = a; b < end; ++b) {
      cov[a][b] = cov[b][a] = static_cast<float>(s.cross[a][b]) - s.sum[a] * mean[b];
    }
  }
  int widest = first;
  for (int c = first + 1; c < end; ++c) {
    if (cov[c][c] > cov[widest][widest]) widest = c;
  }
  // Three rounds unscaled (the scatter's entries are below 2^20, so the
  // vector stays below 2^80), then one scaling.
  float v[4];
  for (int c = first; c < end; ++c) v[c] = cov[widest][c];
  for (int round = 0; round < 3; ++round) {
    float next[4];
    for (int a = first; a < end; ++a) {
      next[a] = 0.0f;
      for (int b = first; b < end; ++b) next[a] += cov[a][b] * v[b];
    }
    for (int c = first; c < end; ++c) v[c] = next[c];
  }
  // Its square can pass float's range.
  double length = 0.0;
  for (int c = first; c < end; ++c) length += static_cast<double>(v[c]) * v[c];
  if (!(length > 1e-30)) {
    for (int c = first; c < end; ++c) axis[c] = c == first ? 1.0f : 0.0f;
    return;
  }
  double scale = 1.0 / std::sqrt(length);
  for (int c = first; c < end; ++c) axis[c] = static_cast<float>(v[c] * scale);
}

int RoundToByte(float v) {
  return v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<int>(v + 0.5f);
}

// The codes nearest the end points of subset s, with the p-bits that bring
// them nearest; the values they widen to into the lines.
template <int first, int count>
void Quantise(const float (*ends)[4], const Form& f, int s, Fit* fit, Bc7Lines* lines) {
  const Tables& t = T();
  const int end = first + count;
  int target[2][4];
  for (int e = 0; e < 2; ++e) {
    for (int c = first; c < end; ++c) target[e][c] = RoundToByte(ends[e][c]);
  }
  int chosen[2] = {kNoPBit, kNoPBit};
  if (f.forceP1) {
    chosen[0] = chosen[1] = 1;
  } else if (f.pbits) {
    int error[2][2];
    for (int e = 0; e < 2; ++e) {
      for (int p = 0; p < 2; ++p) {
        error[e][p] = 0;
        for (int c = first; c < end; ++c) {
          int d = t.q[f.bits[c]][p].value[target[e][c]] - target[e][c];
          error[e][p] += d * d;
        }
      }
    }
    if (f.pbits == 1) {
      for (int e = 0; e < 2; ++e) {
        chosen[e] = error[e][1] < error[e][0] ? 1 : 0;
        // Alpha 0 and 255 exactly, where an end point should have them: a
        // cut-out's edge or a transparent block shows an alpha of 1 or 254.
        if (end == 4 && (target[e][3] == 0 || target[e][3] == 255)) chosen[e] = target[e][3] == 255;
      }
    } else {
      chosen[0] = chosen[1] = error[0][1] + error[1][1] < error[0][0] + error[1][0] ? 1 : 0;
    }
  }
  int value[2][4];
  for (int e = 0; e < 2; ++e) {
    fit->p[s][e] = chosen[e] == kNoPBit ? 0 : chosen[e];
    for (int c = first; c < end; ++c) {
      const Quantiser& q = t.q[f.bits[c]][chosen[e]];
      fit->code[s][e][c] = q.code[target[e][c]];
      value[e][c] = q.value[target[e][c]];
    }
  }
  int dd = 0;
  for (int c = first; c < end; ++c) {
    lines->e0[s][c] = static_cast<int16_t>(value[0][c]);
    lines->d[s][c] = static_cast<int16_t>(value[1][c] - value[0][c]);
    dd += lines->d[s][c] * lines->d[s][c];
  }
  lines->scale[s] = dd ? 128.0f / static_cast<float>(dd) : 0.0f;
}

// The end points that fit a subset best for the indices it has, from the
// sums of its texels and weights; false where the indices are all one and
// say nothing of the spread.
template <int first, int count>
bool LeastSquares(const Bc7Moments& m, const Bc7WeightSums& w, float (*ends)[4]) {
  double bb = w.ww, ab = 64.0 * w.w - w.ww, aa = 4096.0 * m.n - 128.0 * w.w + w.ww;
  double det = aa * bb - ab * ab;
  if (det < 1.0) return false;
  double scale = 64.0 / det;
  for (int c = first; c < first + count; ++c) {
    double xb = w.wx[c], xa = 64.0 * m.sum[c] - xb;
    ends[0][c] = static_cast<float>((bb * xa - ab * xb) * scale);
    ends[1][c] = static_cast<float>((aa * xb - ab * xa) * scale);
  }
  return true;
}

// The subsets of a partition fitted: the ends of each one's spread along
// its axis, then up to `rounds` of least squares, each subset keeping what
// brought it closer. meanOut, axisOut: the first subset's, for the
// caller's partition guess.
template <int first, int count>
void FitPartitionOf(const Bc7Kernels& k, const Bc7Texels& t, const Form& f, int subsets,
                    const uint16_t* masks, int rounds, Fit* fit, float* meanOut, float* axisOut,
                    const float (*given)[4]) {
  Bc7Lines lines;
  lines.subsets = subsets;
  lines.first = first;
  lines.count = count;
  lines.indexBits = f.indexBits;
  fit->subsets = subsets;
  const int end = first + count;
  for (int s = 0; s < subsets; ++s) lines.mask[s] = masks[s];
  if (given) {
    // The same end points for every subset, as they are.
    for (int s = 0; s < subsets; ++s) Quantise<first, count>(given, f, s, fit, &lines);
    k.index(t, lines, fit->index, fit->error, nullptr);
    fit->total = 0;
    for (int s = 0; s < subsets; ++s) fit->total += fit->error[s];
    return;
  }
  Bc7Moments moments[3];
  k.moments(t, lines, moments);
  float mean[3][4], axis[3][4];
  for (int s = 0; s < subsets; ++s) {
    Axis<first, count>(moments[s], mean[s], axis[s]);
    for (int c = first; c < end; ++c) {
      float scaled = axis[s][c] * 1024.0f;
      lines.axis[s][c] = static_cast<int16_t>(scaled + (scaled < 0.0f ? -0.5f : 0.5f));
    }
  }
  if (meanOut) {
    memcpy(meanOut, mean[0], sizeof mean[0]);
    memcpy(axisOut, axis[0], sizeof axis[0]);
  }
  int low[3], high[3];
  k.extent(t, lines, low, high);
  for (int s = 0; s < subsets; ++s) {
    // The ends of the spread: mean + u (extreme - mean.u) / u.u, u the
    // axis as the extent step had it.
    float centre = 0.0f, uu = 0.0f;
    for (int c = first; c < end; ++c) {
      centre += mean[s][c] * lines.axis[s][c];
      uu += static_cast<float>(lines.axis[s][c] * lines.axis[s][c]);
    }
    float lowAlong = uu > 0.0f ? (low[s] - centre) / uu : 0.0f;
    float highAlong = uu > 0.0f ? (high[s] - centre) / uu : 0.0f;
    float ends[2][4];
    for (int c = first; c < end; ++c) {
      ends[0][c] = mean[s][c] + lowAlong * lines.axis[s][c];
      ends[1][c] = mean[s][c] + highAlong * lines.axis[s][c];
    }
    Quantise<first, count>(ends, f, s, fit, &lines);
  }
  Bc7WeightSums sums[3];
  k.index(t, lines, fit->index, fit->error, rounds ? sums : nullptr);
  for (int round = 0; round < rounds; ++round) {
    Fit next = *fit;
    Bc7Lines nextLines = lines;
    bool tried = false;
    for (int s = 0; s < subsets; ++s) {
      float ends[2][4];
      if (fit->error[s] == 0 || !LeastSquares<first, count>(moments[s], sums[s], ends)) continue;
      Quantise<first, count>(ends, f, s, &next, &nextLines);
      tried = true;
    }
    if (!tried) break;
    Bc7WeightSums nextSums[3] = {};
    k.index(t, nextLines, next.index, next.error, round + 1 < rounds ? nextSums : nullptr);
    bool better = false;
    for (int s = 0; s < subsets; ++s) {
      if (next.error[s] >= fit->error[s]) continue;
      better = true;
      fit->error[s] = next.error[s];
      memcpy(fit->code[s], next.code[s], sizeof next.code[s]);
      memcpy(fit->p[s], next.p[s], sizeof next.p[s]);
      memcpy(lines.e0[s], nextLines.e0[s], sizeof lines.e0[s]);
      memcpy(lines.d[s], nextLines.d[s], sizeof lines.d[s]);
      lines.scale[s] = nextLines.scale[s];
      sums[s] = nextSums[s];
      for (int i = 0; i < 16; ++i) {
        if ((masks[s] >> i) & 1) fit->index[i] = next.index[i];
      }
    }
    if (!better) break;
  }
  fit->total = 0;
  for (int s = 0; s < subsets; ++s) fit->total += fit->error[s];
}

// given: end points to store as they are in every subset, instead of a fit.
void FitPartition(const Bc7Kernels& k, const Bc7Texels& t, const Form& f, int subsets,
                  const uint16_t* masks, int rounds, Fit* fit, float* meanOut = nullptr,
                  float* axisOut = nullptr, const float (*given)[4] = nullptr) {
  if (f.first == 3) {
    FitPartitionOf<3, 1>(k, t, f, subsets, masks, rounds, fit, meanOut, axisOut, given);
  } else if (f.count == 3) {
    FitPartitionOf<0, 3>(k, t, f, subsets, masks, rounds, fit, meanOut, axisOut, given);
  } else {
    FitPartitionOf<0, 4>(k, t, f, subsets, masks, rounds, fit, meanOut, axisOut, given);
  }
}

// ---- Blocks ----

// A block's fields before they are packed.
struct Fields {
  int mode, partition, rotation, selector;
  int code[3][2][4];  // [subset][end point][channel]
  int p[3][2];
  uint8_t index[16], second[16];
};

// The 128 bits of a block, filled from the lowest.
struct Bits {
  uint64_t word[2];
  int at;
};

inline void Put(Bits* b, uint64_t value, int count) {
  if (b->at < 64) {
    b->word[0] |= value << b->at;
    if (b->at + count > 64) b->word[1] |= value >> (64 - b->at);
  } else {
    b->word[1] |= value << (b->at - 64);
  }
  b->at += count;
}

// Where an anchor's index has its top bit set, the subset's end points
// change places and its indices turn round, which decodes the same.
void FixAnchors(Fields* f) {
  const Bc7Mode& m = kBc7Modes[f->mode];
  int top = 1 << (m.indexBits - 1), last = (1 << m.indexBits) - 1;
  for (int s = 0; s < m.subsets; ++s) {
    int anchor = Bc7Anchor(m.subsets, f->partition, s);
    if (!(f->index[anchor] & top)) continue;
    // Modes 4 and 5: the first index set is colour's, or alpha's with the
    // selector set.
    int firstChannel = 0, endChannel = 4;
    if (m.secondIndexBits) {
      firstChannel = f->selector ? 3 : 0;
      endChannel = f->selector ? 4 : 3;
    }
    for (int c = firstChannel; c < endChannel; ++c) {
      int swap = f->code[s][0][c];
      f->code[s][0][c] = f->code[s][1][c];
      f->code[s][1][c] = swap;
    }
    int swap = f->p[s][0];
    f->p[s][0] = f->p[s][1];
    f->p[s][1] = swap;
    for (int i = 0; i < 16; ++i) {
      if (Bc7Subset(m.subsets, f->partition, i) == s) {
        f->index[i] = static_cast<uint8_t>(last - f->index[i]);
      }
    }
  }
  if (m.secondIndexBits) {
    int secondTop = 1 << (m.secondIndexBits - 1), secondLast = (1 << m.secondIndexBits) - 1;
    if (f->second[0] & secondTop) {
      int firstChannel = f->selector ? 0 : 3, endChannel = f->selector ? 3 : 4;
      for (int c = firstChannel; c < endChannel; ++c) {
        int swap = f->code[0][0][c];
        f->code[0][0][c] = f->code[0][1][c];
        f->code[0][1][c] = swap;
      }
      for (int i = 0; i < 16; ++i) f->second[i] = static_cast<uint8_t>(secondLast - f->second[i]);
    }
  }
}

void Pack(Fields f, unsigned char* out) {
  FixAnchors(&f);
  const Bc7Mode& m = kBc7Modes[f.mode];
  Bits b = {{0, 0}, 0};
  Put(&b, 1u << f.mode, f.mode + 1);
  Put(&b, f.partition, m.partitionBits);
  Put(&b, f.rotation, m.rotationBits);
  Put(&b, f.selector, m.selectorBits);
  for (int c = 0; c < 4; ++c) {
    int bits = c < 3 ? m.colourBits : m.alphaBits;
    for (int s = 0; s < m.subsets && bits; ++s) {
      for (int e = 0; e < 2; ++e) Put(&b, f.code[s][e][c], bits);
    }
  }
  for (int s = 0; s < m.subsets; ++s) {
    if (m.endpointPBits) {
      Put(&b, f.p[s][0], 1);
      Put(&b, f.p[s][1], 1);
    } else if (m.sharedPBits) {
      Put(&b, f.p[s][0], 1);
    }
  }
  int anchor1 = m.subsets > 1 ? Bc7Anchor(m.subsets, f.partition, 1) : -1;
  int anchor2 = m.subsets > 2 ? Bc7Anchor(m.subsets, f.partition, 2) : -1;
  for (int i = 0; i < 16; ++i) {
    bool anchor = i == 0 || i == anchor1 || i == anchor2;
    Put(&b, f.index[i], anchor ? m.indexBits - 1 : m.indexBits);
  }
  for (int i = 0; m.secondIndexBits && i < 16; ++i) {
    Put(&b, f.second[i], i == 0 ? m.secondIndexBits - 1 : m.secondIndexBits);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(b.word[0] >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(b.word[1] >> (8 * i));
  }
}

// The block as the encoder sees it.
struct Block {
  Bc7Texels t;
  const Bc7Kernels* k;  // the forms of the 16-texel work
  bool opaque;          // every alpha 255
  int alphaError;       // what modes without alpha lose: the sum of (255 - a)^2
};

// The best encoding found so far.
struct Best {
  int error;
  Fields fields;
};

Form FormOf(const Bc7Mode& m, int count, bool opaque) {
  Form f = {};
  f.first = 0;
  f.count = count;
  for (int c = 0; c < 4; ++c) f.bits[c] = c < 3 ? m.colourBits : m.alphaBits;
  f.pbits = m.endpointPBits ? 1 : m.sharedPBits ? 2 : 0;
  f.forceP1 = opaque && m.alphaBits && f.pbits;
  f.indexBits = m.indexBits;
  return f;
}

const uint16_t kWhole[1] = {0xFFFF};

const uint16_t* MasksOf(int subsets, int partition) {
  return subsets == 1 ? kWhole : subsets == 2 ? T().masks2[partition] : T().masks3[partition];
}

// Modes 0, 1, 2, 3, 6 and 7: every subset fitted in colour (and alpha
// where the mode has it and the block needs it), or given the end points
// `given`. Returns the fit's error.
int TryPartitioned(const Block& b, int mode, int partition, int rounds, Best* best,
                   float* mean = nullptr, float* axis = nullptr,
                   const float (*given)[4] = nullptr) {
  const Bc7Mode& m = kBc7Modes[mode];
  int count = m.alphaBits && !b.opaque ? 4 : 3;
  Form form = FormOf(m, count, b.opaque);
  Fit fit;
  FitPartition(*b.k, b.t, form, m.subsets, MasksOf(m.subsets, partition), rounds, &fit, mean, axis,
               given);
  int error = fit.total + (m.alphaBits ? 0 : b.alphaError);
  if (error >= best->error) return error;
  Fields& f = best->fields;
  f.mode = mode;
  f.partition = partition;
  f.rotation = f.selector = 0;
  for (int s = 0; s < m.subsets; ++s) {
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < 3; ++c) f.code[s][e][c] = fit.code[s][e][c];
      f.code[s][e][3] = count == 4 ? fit.code[s][e][3] : (1 << m.alphaBits) - 1;
      f.p[s][e] = fit.p[s][e];
    }
  }
  memcpy(f.index, fit.index, 16);
  best->error = error;
  return error;
}

// Modes 4 and 5: colour and one lone channel, each with its own indices;
// rotation puts R, G or B in the lone place and alpha among the colour.
void TrySeparate(const Block& b, int mode, int rotation, int selector, int rounds, Best* best) {
  const Bc7Mode& m = kBc7Modes[mode];
  Bc7Texels r = b.t;
  if (rotation) {
    memcpy(r.x[3], b.t.x[rotation - 1], sizeof r.x[3]);
    memcpy(r.x[rotation - 1], b.t.x[3], sizeof r.x[3]);
  }
  // The colour takes the first index set, the lone channel the other; the
  // selector swaps them.
  int colourIndexBits = selector ? m.secondIndexBits : m.indexBits;
  int aloneIndexBits = selector ? m.indexBits : m.secondIndexBits;
  Form colour = {0, 3, {m.colourBits, m.colourBits, m.colourBits, 0}, 0, false, colourIndexBits};
  Form alone = {3, 1, {0, 0, 0, m.alphaBits}, 0, false, aloneIndexBits};
  Fit colourFit, aloneFit;
  FitPartition(*b.k, r, colour, 1, kWhole, rounds, &colourFit);
  if (colourFit.total >= best->error) return;
  FitPartition(*b.k, r, alone, 1, kWhole, rounds, &aloneFit);
  int error = colourFit.total + aloneFit.total;
  if (error >= best->error) return;
  Fields& f = best->fields;
  f.mode = mode;
  f.partition = 0;
  f.rotation = rotation;
  f.selector = selector;
  for (int e = 0; e < 2; ++e) {
    for (int c = 0; c < 3; ++c) f.code[0][e][c] = colourFit.code[0][e][c];
    f.code[0][e][3] = aloneFit.code[0][e][3];
    f.p[0][e] = 0;
  }
  for (int i = 0; i < 16; ++i) {
    f.index[i] = selector ? aloneFit.index[i] : colourFit.index[i];
    f.second[i] = selector ? colourFit.index[i] : aloneFit.index[i];
  }
  best->error = error;
}

// One colour: mode 5, the colour at index 1 between two 7-bit codes and
// alpha stored whole, which is exact or within one for any colour.
void FlatBlock(const unsigned char* rgba, Fields* f) {
  const Tables& t = T();
  memset(f, 0, sizeof *f);
  f->mode = 5;
  for (int c = 0; c < 3; ++c) {
    f->code[0][0][c] = t.flat7[rgba[c]][0];
    f->code[0][1][c] = t.flat7[rgba[c]][1];
  }
  f->code[0][0][3] = f->code[0][1][3] = rgba[3];
  memset(f->index, 1, 16);
}

// Two colours: each an end point of one line, which every subset of mode 3
// shares (its p-bits are the end points' own, so colours whose channels
// agree in parity come out exact), or of mode 6 with alpha.
void TwoColours(const Block& b, uint32_t one, uint32_t other, Best* best) {
  float ends[2][4];
  for (int c = 0; c < 4; ++c) {
    ends[0][c] = static_cast<float>((one >> (8 * c)) & 255);
    ends[1][c] = static_cast<float>((other >> (8 * c)) & 255);
  }
  if (b.opaque) TryPartitioned(b, 3, 0, 0, best, nullptr, nullptr, ends);
  if (best->error > 0) TryPartitioned(b, 6, 0, 0, best, nullptr, nullptr, ends);
}

// ---- Partitions ----

// The 2-subset partition nearest the block's own split: texels on either
// side of the mean along its principal axis, compared with each partition
// (either way round) by the texels they place otherwise.
int NearestPartition(const Bc7Texels& t, int count, const float* mean, const float* axis) {
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) {
    float along = 0.0f;
    for (int c = 0; c < count; ++c) along += (t.x[c][i] - mean[c]) * axis[c];
    if (along > 0.0f) mask |= 1u << i;
  }
  int nearest = 0, best = 17;
  for (int p = 0; p < 64; ++p) {
    int d = Bc7Count(mask ^ kBc7Partitions2[p]);
    d = d < 16 - d ? d : 16 - d;
    if (d < best) {
      best = d;
      nearest = p;
    }
  }
  return nearest;
}

// The sums of each group of four texels in a row (a nibble of a
// partition's mask), for every one of the 16 choices of them, so that a
// subset's sums are four look-ups: the count and each channel's sum.
struct RowSums {
  int n[4][16];
  int sum[4][16][4];
};

void MakeRowSums(const Bc7Texels& t, int count, RowSums* r) {
  for (int y = 0; y < 4; ++y) {
    r->n[y][0] = 0;
    for (int c = 0; c < 4; ++c) r->sum[y][0][c] = 0;
    for (int m = 1; m < 16; ++m) {
      int low = __builtin_ctz(m), i = 4 * y + low, rest = m & (m - 1);
      r->n[y][m] = r->n[y][rest] + 1;
      for (int c = 0; c < count; ++c) r->sum[y][m][c] = r->sum[y][rest][c] + t.x[c][i];
    }
  }
}

// What a subset's mean takes of the block's scatter, |sum|^2 / n: the
// partition whose subsets take the most leaves the least within them.
float Taken(int n, const int* sum, int count) {
  static const float kInverse[17] = {0.0f,      1.0f,      1.0f / 2,  1.0f / 3,  1.0f / 4,
                                     1.0f / 5,  1.0f / 6,  1.0f / 7,  1.0f / 8,  1.0f / 9,
                                     1.0f / 10, 1.0f / 11, 1.0f / 12, 1.0f / 13, 1.0f / 14,
                                     1.0f / 15, 1.0f / 16};
  int along = 0;
  for (int c = 0; c < count; ++c) along += sum[c] * sum[c];
  return static_cast<float>(along) * kInverse[n];
}

// The count and sums of the texels of mask.
void MaskSums(const RowSums& r, uint16_t mask, int count, int* n, int* sum) {
  *n = 0;
  for (int c = 0; c < count; ++c) sum[c] = 0;
  for (int y = 0; y < 4; ++y) {
    int m = (mask >> (4 * y)) & 15;
    *n += r.n[y][m];
    for (int c = 0; c < count; ++c) sum[c] += r.sum[y][m][c];
  }
}

// Partitions of 2 or 3 subsets ranked by the scatter left within their
// subsets (a cheap stand-in for what their lines leave); the `keep` best
// into order, best first, their count returned. limit: partitions 0 to
// limit - 1 only (mode 0 has 16).
int RankPartitions(const RowSums& rows, int subsets, int limit, int count, int keep, int* order) {
  int totalN, total[4];
  MaskSums(rows, 0xFFFF, count, &totalN, total);
  float estimate[64];
  for (int p = 0; p < limit; ++p) {
    const uint16_t* masks = MasksOf(subsets, p);
    int n[3], sum[3][4];
    MaskSums(rows, masks[0], count, &n[0], sum[0]);
    if (subsets == 3) MaskSums(rows, masks[1], count, &n[1], sum[1]);
    // The last subset: the block less the others.
    int last = subsets - 1;
    n[last] = totalN;
    for (int c = 0; c < count; ++c) sum[last][c] = total[c];
    for (int s = 0; s < last; ++s) {
      n[last] -= n[s];
      for (int c = 0; c < count; ++c) sum[last][c] -= sum[s][c];
    }
    estimate[p] = 0.0f;
    for (int s = 0; s < subsets; ++s) estimate[p] -= Taken(n[s], sum[s], count);
  }
  int kept = 0;
  for (int p = 0; p < limit; ++p) {
    if (kept == keep && estimate[p] >= estimate[order[kept - 1]]) continue;
    int at = kept < keep ? kept++ : kept - 1;
    for (; at > 0 && estimate[order[at - 1]] > estimate[p]; --at) order[at] = order[at - 1];
    order[at] = p;
  }
  return kept;
}

// ---- The levels ----

void EncodeDefault(const Block& b, Best* best) {
  int count = b.opaque ? 3 : 4;
  float mean[4], axis[4];
  TryPartitioned(b, 6, 0, 1, best, mean, axis);
  // Blocks that mode 6 leaves within about two levels a value end here:
  // most of a photograph, and at most a dB of its PSNR.
  int enough = 64 * count;
  if (best->error <= enough) return;
  int partition = NearestPartition(b.t, count, mean, axis);
  if (b.opaque) {
    TryPartitioned(b, 1, partition, 1, best);
    return;
  }
  // Alpha that does not follow the colour: its own indices in mode 5.
  if (TryPartitioned(b, 7, partition, 1, best) > enough) TrySeparate(b, 5, 0, 0, 1, best);
}

void EncodeHigh(const Block& b, Best* best) {
  const int rounds = 2;
  int count = b.opaque ? 3 : 4;
  float mean[4], axis[4];
  TryPartitioned(b, 6, 0, rounds, best, mean, axis);
  // Within a level or two a value: the partitions would gain little.
  if (best->error <= 40 * count) return;
  RowSums rows;
  MakeRowSums(b.t, count, &rows);
  int order[3];
  int kept = RankPartitions(rows, 2, 64, count, 2, order);
  // The partition of the block's own split joins them.
  int nearest = NearestPartition(b.t, count, mean, axis);
  if (order[0] != nearest && order[1] != nearest) order[kept++] = nearest;
  for (int i = 0; i < kept && best->error > 0; ++i) {
    if (b.opaque) {
      TryPartitioned(b, 1, order[i], rounds, best);
      if (i == 0) TryPartitioned(b, 3, order[i], rounds, best);
    } else {
      TryPartitioned(b, 7, order[i], rounds, best);
    }
  }
  // Blocks still far off: three subsets, or alpha on indices of its own.
  bool hard = best->error > 100 * count;
  if (b.opaque) {
    if (hard) {
      RankPartitions(rows, 3, 64, 3, 1, order);
      TryPartitioned(b, 2, order[0], rounds, best);
    }
    return;
  }
  for (int rotation = 0; rotation < 4 && best->error > 0; ++rotation) {
    TrySeparate(b, 5, rotation, 0, rounds, best);
  }
  if (hard) {
    TrySeparate(b, 4, 0, 0, rounds, best);
    TrySeparate(b, 4, 0, 1, rounds, best);
  }
}

}  // namespace

void EncodeBc7Block(const unsigned char* rgba, bool high, unsigned char* out) {
  EncodeBc7BlockWith(Bc7KernelsInUse(), rgba, high, out);
}

void EncodeBc7BlockWith(const Bc7Kernels& kernels, const unsigned char* rgba, bool high,
                        unsigned char* out) {
  Block b;
  b.k = &kernels;
  b.opaque = true;
  b.alphaError = 0;
  // The block's colours as words, and a second one where there is one.
  uint32_t words[16];
  memcpy(words, rgba, sizeof words);
  uint32_t other = words[0];
  int colours = 1;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) b.t.x[c][i] = rgba[4 * i + c];
    int gap = 255 - rgba[4 * i + 3];
    b.alphaError += gap * gap;
    if (words[i] == words[0] || words[i] == other) continue;
    other = words[i];
    ++colours;
  }
  b.opaque = b.alphaError == 0;
  Best best;
  if (colours == 1) {
    FlatBlock(rgba, &best.fields);
    Pack(best.fields, out);
    return;
  }
  best.error = 1 << 30;
  if (colours == 2) TwoColours(b, words[0], other, &best);
  if (best.error == 0) {
    Pack(best.fields, out);
    return;
  }
  if (high) {
    EncodeHigh(b, &best);
  } else {
    EncodeDefault(b, &best);
  }
  Pack(best.fields, out);
}

}  // namespace quillmere
