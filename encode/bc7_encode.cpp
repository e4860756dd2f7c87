// The BC7 encoder: each block tried in the modes that suit it, and the
// closest kept. A subset's end points come from its texels' principal axis,
// are stored with the p-bits that land nearest, and are then refined by
// least squares over the indices they gave. Partitions are ranked by an
// estimate (what is left of the texels' spread off each subset's axis) and
// only the best few are encoded in full. Opaque blocks stay opaque: modes
// that store alpha are given end points of alpha 255.
#include <cmath>
#include <cstring>

#include "bc7.h"

namespace quillmere {
namespace {

// ---- End points to stored bits ----

// For each way a channel of an end point is stored (4 to 8 bits of code,
// with a p-bit of 0 or 1 or none), the code nearest each 8-bit value and
// what that code widens to.
struct Quantiser {
  uint8_t code[256];
  uint8_t value[256];
};

enum { kNoPBit = 2 };

struct QuantTables {
  Quantiser q[9][3];  // [code bits][p-bit 0, 1, kNoPBit]
};

QuantTables MakeQuantTables() {
  QuantTables t = {};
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
  return t;
}

const QuantTables& Tables() {
  static const QuantTables tables = MakeQuantTables();
  return tables;
}

int RoundToByte(float v) {
  return v <= 0.0f ? 0 : v >= 255.0f ? 255 : static_cast<int>(v + 0.5f);
}

// ---- One subset ----

// How a subset's end points and indices are stored.
struct EndForm {
  int channels;   // values a texel: 1 (mode 4 and 5's lone channel), 3 or 4
  int bits[4];    // code bits of each channel
  int pbits;      // 0 none, 1 one for each end point, 2 one for both
  bool forceP1;   // modes 6 and 7 on opaque blocks: alpha 255 needs p-bit 1
  int indexBits;  // 2, 3 or 4
};

// A subset's texels, the channels the form fits.
struct Members {
  int count;
  int texel[16];  // which texels of the block
  int v[16][4];
};

struct Fit {
  int code[2][4];
  int p[2];
  int value[2][4];    // the end points widened to 8 bits
  uint8_t index[16];  // for each member
  int error;          // squared, over the fitted channels
};

void PrincipalAxis(const Members& m, int channels, float* mean, float* axis) {
  for (int c = 0; c < channels; ++c) {
    int sum = 0;
    for (int i = 0; i < m.count; ++i) sum += m.v[i][c];
    mean[c] = static_cast<float>(sum) / m.count;
  }
  if (channels == 1) {
    axis[0] = 1.0f;
    return;
  }
  float cov[4][4] = {};
  for (int i = 0; i < m.count; ++i) {
    float d[4];
    for (int c = 0; c < channels; ++c) d[c] = m.v[i][c] - mean[c];
    for (int a = 0; a < channels; ++a) {
      for (int b = a; b < channels; ++b) cov[a][b] += d[a] * d[b];
    }
  }
  for (int a = 0; a < channels; ++a) {
    for (int b = 0; b < a; ++b) cov[a][b] = cov[b][a];
  }
  // Power iteration from the row of the widest channel.
  int widest = 0;
  for (int c = 1; c < channels; ++c) {
    if (cov[c][c] > cov[widest][widest]) widest = c;
  }
  float v[4];
  for (int c = 0; c < channels; ++c) v[c] = cov[widest][c];
  for (int round = 0; round < 4; ++round) {
    float next[4], length = 0.0f;
    for (int a = 0; a < channels; ++a) {
      next[a] = 0.0f;
      for (int b = 0; b < channels; ++b) next[a] += cov[a][b] * v[b];
      length += next[a] * next[a];
    }
    if (length < 1e-12f) break;
    float scale = 1.0f / std::sqrt(length);
    for (int c = 0; c < channels; ++c) v[c] = next[c] * scale;
  }
  float length = 0.0f;
  for (int c = 0; c < channels; ++c) length += v[c] * v[c];
  if (length < 1e-12f) {
    for (int c = 0; c < channels; ++c) axis[c] = c == 0 ? 1.0f : 0.0f;
    return;
  }
  float scale = 1.0f / std::sqrt(length);
  for (int c = 0; c < channels; ++c) axis[c] = v[c] * scale;
}

// The codes nearest the end points, with the p-bits that bring them
// nearest.
void Quantise(const float (*ends)[4], const EndForm& f, Fit* fit) {
  const QuantTables& t = Tables();
  int target[2][4];
  for (int e = 0; e < 2; ++e) {
    for (int c = 0; c < f.channels; ++c) target[e][c] = RoundToByte(ends[e][c]);
  }
  if (f.pbits == 0) {
    for (int e = 0; e < 2; ++e) {
      fit->p[e] = 0;
      for (int c = 0; c < f.channels; ++c) {
        const Quantiser& q = t.q[f.bits[c]][kNoPBit];
        fit->code[e][c] = q.code[target[e][c]];
        fit->value[e][c] = q.value[target[e][c]];
      }
    }
    return;
  }
  // The error of each end point with each p-bit.
  int error[2][2];
  for (int e = 0; e < 2; ++e) {
    for (int p = 0; p < 2; ++p) {
      error[e][p] = 0;
      for (int c = 0; c < f.channels; ++c) {
        int d = t.q[f.bits[c]][p].value[target[e][c]] - target[e][c];
        error[e][p] += d * d;
      }
    }
  }
  int chosen[2];
  if (f.forceP1) {
    chosen[0] = chosen[1] = 1;
  } else if (f.pbits == 1) {
    for (int e = 0; e < 2; ++e) {
      chosen[e] = error[e][1] < error[e][0] ? 1 : 0;
      // Alpha 0 and 255 exactly, where an end point should have them: a
      // cut-out's edge or a transparent block shows an alpha of 1 or 254.
      if (f.channels == 4 && (target[e][3] == 0 || target[e][3] == 255)) {
        chosen[e] = target[e][3] == 255;
      }
    }
  } else {
    chosen[0] = chosen[1] = error[0][1] + error[1][1] < error[0][0] + error[1][0] ? 1 : 0;
  }
  for (int e = 0; e < 2; ++e) {
    fit->p[e] = chosen[e];
    for (int c = 0; c < f.channels; ++c) {
      const Quantiser& q = t.q[f.bits[c]][chosen[e]];
      fit->code[e][c] = q.code[target[e][c]];
      fit->value[e][c] = q.value[target[e][c]];
    }
  }
}

// Each member's nearest value between the end points, and the error.
void AssignIndices(const Members& m, const EndForm& f, Fit* fit) {
  int count = 1 << f.indexBits;
  const int* w = Bc7Weights(f.indexBits);
  int palette[16][4];
  for (int k = 0; k < count; ++k) {
    for (int c = 0; c < f.channels; ++c) {
      palette[k][c] = Bc7Mix(fit->value[0][c], fit->value[1][c], w[k]);
    }
  }
  int dir[4], dd = 0;
  for (int c = 0; c < f.channels; ++c) {
    dir[c] = fit->value[1][c] - fit->value[0][c];
    dd += dir[c] * dir[c];
  }
  float scale = dd ? static_cast<float>(count - 1) / dd : 0.0f;
  int total = 0;
  for (int i = 0; i < m.count; ++i) {
    int dot = 0;
    for (int c = 0; c < f.channels; ++c) dot += (m.v[i][c] - fit->value[0][c]) * dir[c];
    int guess = static_cast<int>(dot * scale + 0.5f);
    guess = guess < 0 ? 0 : guess >= count ? count - 1 : guess;
    int first = guess > 0 ? guess - 1 : 0, last = guess + 1 < count ? guess + 1 : count - 1;
    int best = 1 << 30, bestIndex = 0;
    for (int k = first; k <= last; ++k) {
      int e = 0;
      for (int c = 0; c < f.channels; ++c) {
        int d = m.v[i][c] - palette[k][c];
        e += d * d;
      }
      if (e < best) {
        best = e;
        bestIndex = k;
      }
    }
    fit->index[i] = static_cast<uint8_t>(bestIndex);
    total += best;
  }
  fit->error = total;
}

// The end points that fit the members best for the indices they have;
// false where the indices are all one and say nothing of the spread.
bool LeastSquares(const Members& m, const EndForm& f, const uint8_t* index, float (*ends)[4]) {
  const int* w = Bc7Weights(f.indexBits);
  float aa = 0.0f, ab = 0.0f, bb = 0.0f, xa[4] = {}, xb[4] = {};
  for (int i = 0; i < m.count; ++i) {
    float b = w[index[i]] * (1.0f / 64.0f), a = 1.0f - b;
    aa += a * a;
    ab += a * b;
    bb += b * b;
    for (int c = 0; c < f.channels; ++c) {
      xa[c] += a * m.v[i][c];
      xb[c] += b * m.v[i][c];
    }
  }
  float det = aa * bb - ab * ab;
  if (std::fabs(det) < 1e-6f) return false;
  float inverse = 1.0f / det;
  for (int c = 0; c < f.channels; ++c) {
    ends[0][c] = (bb * xa[c] - ab * xb[c]) * inverse;
    ends[1][c] = (aa * xb[c] - ab * xa[c]) * inverse;
  }
  return true;
}

// The subset fitted: the ends of its spread along its axis, then `rounds`
// of least squares while they bring it closer.
void FitSubset(const Members& m, const EndForm& f, int rounds, Fit* fit) {
  float mean[4], axis[4];
  PrincipalAxis(m, f.channels, mean, axis);
  float low = 1e30f, high = -1e30f;
  for (int i = 0; i < m.count; ++i) {
    float t = 0.0f;
    for (int c = 0; c < f.channels; ++c) t += (m.v[i][c] - mean[c]) * axis[c];
    low = t < low ? t : low;
    high = t > high ? t : high;
  }
  float ends[2][4];
  for (int c = 0; c < f.channels; ++c) {
    ends[0][c] = mean[c] + low * axis[c];
    ends[1][c] = mean[c] + high * axis[c];
  }
  Quantise(ends, f, fit);
  AssignIndices(m, f, fit);
  for (int round = 0; round < rounds && fit->error > 0; ++round) {
    if (!LeastSquares(m, f, fit->index, ends)) break;
    Fit next;
    Quantise(ends, f, &next);
    AssignIndices(m, f, &next);
    if (next.error >= fit->error) break;
    *fit = next;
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

struct BitWriter {
  unsigned char* bytes;
  int at;
};

void Write(BitWriter* w, int value, int count) {
  for (int i = 0; i < count; ++i, ++w->at) {
    if ((value >> i) & 1) w->bytes[w->at >> 3] |= static_cast<unsigned char>(1 << (w->at & 7));
  }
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
  memset(out, 0, 16);
  BitWriter w = {out, 0};
  Write(&w, 1 << f.mode, f.mode + 1);
  Write(&w, f.partition, m.partitionBits);
  Write(&w, f.rotation, m.rotationBits);
  Write(&w, f.selector, m.selectorBits);
  for (int c = 0; c < 4; ++c) {
    int bits = c < 3 ? m.colourBits : m.alphaBits;
    for (int s = 0; s < m.subsets && bits; ++s) {
      for (int e = 0; e < 2; ++e) Write(&w, f.code[s][e][c], bits);
    }
  }
  for (int s = 0; s < m.subsets; ++s) {
    if (m.endpointPBits) {
      Write(&w, f.p[s][0], 1);
      Write(&w, f.p[s][1], 1);
    } else if (m.sharedPBits) {
      Write(&w, f.p[s][0], 1);
    }
  }
  for (int i = 0; i < 16; ++i) {
    bool anchor = false;
    for (int s = 0; s < m.subsets; ++s)
      anchor = anchor || Bc7Anchor(m.subsets, f.partition, s) == i;
    Write(&w, f.index[i], anchor ? m.indexBits - 1 : m.indexBits);
  }
  for (int i = 0; m.secondIndexBits && i < 16; ++i) {
    Write(&w, f.second[i], i == 0 ? m.secondIndexBits - 1 : m.secondIndexBits);
  }
}

// The block as the encoder sees it.
struct Block {
  int t[16][4];
  bool opaque;  // every alpha 255
};

// The best encoding found so far.
struct Best {
  int error;
  Fields fields;
};

// The members of subset s of a partition, with `channels` of each texel
// (from channel `first` on).
void Gather(const Block& b, int subsets, int partition, int s, int first, int channels,
            Members* m) {
  m->count = 0;
  for (int i = 0; i < 16; ++i) {
    if (Bc7Subset(subsets, partition, i) != s) continue;
    m->texel[m->count] = i;
    for (int c = 0; c < channels; ++c) m->v[m->count][c] = b.t[i][first + c];
    ++m->count;
  }
}

EndForm FormOf(const Bc7Mode& m, int channels, bool opaque) {
  EndForm f = {};
  f.channels = channels;
  for (int c = 0; c < 4; ++c) f.bits[c] = c < 3 ? m.colourBits : m.alphaBits;
  f.pbits = m.endpointPBits ? 1 : m.sharedPBits ? 2 : 0;
  f.forceP1 = opaque && m.alphaBits && f.pbits;
  f.indexBits = m.indexBits;
  return f;
}

// Modes 0, 1, 2, 3, 6 and 7: every subset fitted in colour (and alpha
// where the mode has it and the block needs it).
void TryPartitioned(const Block& b, int mode, int partition, int rounds, Best* best) {
  const Bc7Mode& m = kBc7Modes[mode];
  int channels = m.alphaBits && !b.opaque ? 4 : 3;
  EndForm form = FormOf(m, channels, b.opaque);
  Fields f = {};
  f.mode = mode;
  f.partition = partition;
  int error = 0;
  for (int s = 0; s < m.subsets && error < best->error; ++s) {
    Members members;
    Gather(b, m.subsets, partition, s, 0, channels, &members);
    if (members.count == 0) continue;
    Fit fit;
    FitSubset(members, form, rounds, &fit);
    error += fit.error;
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < channels; ++c) f.code[s][e][c] = fit.code[e][c];
      if (channels == 3 && m.alphaBits) f.code[s][e][3] = (1 << m.alphaBits) - 1;
      f.p[s][e] = fit.p[e];
    }
    for (int i = 0; i < members.count; ++i) f.index[members.texel[i]] = fit.index[i];
  }
  if (!m.alphaBits && !b.opaque) {
    for (int i = 0; i < 16; ++i) error += (255 - b.t[i][3]) * (255 - b.t[i][3]);
  }
  if (error < best->error) {
    best->error = error;
    best->fields = f;
  }
}

// Modes 4 and 5: colour and one lone channel, each with its own indices;
// rotation puts R, G or B in the lone place and alpha among the colour.
void TrySeparate(const Block& b, int mode, int rotation, int selector, int rounds, Best* best) {
  const Bc7Mode& m = kBc7Modes[mode];
  Block r = b;
  if (rotation) {
    for (int i = 0; i < 16; ++i) {
      int swap = r.t[i][3];
      r.t[i][3] = r.t[i][rotation - 1];
      r.t[i][rotation - 1] = swap;
    }
  }
  // The colour takes the 2-bit set, alpha the other; the selector swaps them.
  int colourIndexBits = selector ? m.secondIndexBits : m.indexBits;
  int aloneIndexBits = selector ? m.indexBits : m.secondIndexBits;
  EndForm colour = {3, {m.colourBits, m.colourBits, m.colourBits, 0}, 0, false, colourIndexBits};
  EndForm alone = {1, {m.alphaBits, 0, 0, 0}, 0, false, aloneIndexBits};
  Members members;
  Gather(r, 1, 0, 0, 0, 3, &members);
  Fit colourFit;
  FitSubset(members, colour, rounds, &colourFit);
  if (colourFit.error >= best->error) return;
  Gather(r, 1, 0, 0, 3, 1, &members);
  Fit aloneFit;
  FitSubset(members, alone, rounds, &aloneFit);
  int error = colourFit.error + aloneFit.error;
  if (error >= best->error) return;
  Fields f = {};
  f.mode = mode;
  f.rotation = rotation;
  f.selector = selector;
  for (int e = 0; e < 2; ++e) {
    for (int c = 0; c < 3; ++c) f.code[0][e][c] = colourFit.code[e][c];
    f.code[0][e][3] = aloneFit.code[e][0];
  }
  for (int i = 0; i < 16; ++i) {
    f.index[i] = selector ? aloneFit.index[i] : colourFit.index[i];
    f.second[i] = selector ? colourFit.index[i] : aloneFit.index[i];
  }
  best->error = error;
  best->fields = f;
}

// ---- Ranking partitions ----

// What is left of a subset's spread off its principal axis, from its sums:
// the trace of its scatter less its largest eigenvalue.
float OffAxis(int count, const float* sum, const float (*square)[4], int channels) {
  if (count < 2) return 0.0f;
  float s[4][4], n = 1.0f / count;
  for (int a = 0; a < channels; ++a) {
    for (int b = a; b < channels; ++b) s[a][b] = s[b][a] = square[a][b] - sum[a] * sum[b] * n;
  }
  float trace = 0.0f;
  int widest = 0;
  for (int c = 0; c < channels; ++c) {
    trace += s[c][c];
    if (s[c][c] > s[widest][widest]) widest = c;
  }
  float v[4];
  for (int c = 0; c < channels; ++c) v[c] = s[widest][c];
  float largest = 0.0f;
  for (int round = 0; round < 3; ++round) {
    float next[4], length = 0.0f, along = 0.0f;
    for (int a = 0; a < channels; ++a) {
      next[a] = 0.0f;
      for (int b = 0; b < channels; ++b) next[a] += s[a][b] * v[b];
      length += next[a] * next[a];
      along += next[a] * v[a];
    }
    float vv = 0.0f;
    for (int c = 0; c < channels; ++c) vv += v[c] * v[c];
    if (length < 1e-9f || vv < 1e-9f) break;
    largest = along / vv;
    float scale = 1.0f / std::sqrt(length);
    for (int c = 0; c < channels; ++c) v[c] = next[c] * scale;
  }
  float left = trace - largest;
  return left > 0.0f ? left : 0.0f;
}

// Every partition of 2 or 3 subsets ranked by the spread left off the
// subsets' axes; the `keep` best into order (best first), count of them
// returned. limit: partitions 0 to limit - 1 only (mode 0 has 16).
int RankPartitions(const Block& b, int subsets, int limit, int channels, int keep, int* order) {
  float estimate[64];
  for (int p = 0; p < limit; ++p) {
    int count[3] = {};
    float sum[3][4] = {}, square[3][4][4] = {};
    for (int i = 0; i < 16; ++i) {
      int s = Bc7Subset(subsets, p, i);
      ++count[s];
      for (int a = 0; a < channels; ++a) {
        float v = static_cast<float>(b.t[i][a]);
        sum[s][a] += v;
        for (int c = a; c < channels; ++c) square[s][a][c] += v * b.t[i][c];
      }
    }
    estimate[p] = 0.0f;
    for (int s = 0; s < subsets; ++s) estimate[p] += OffAxis(count[s], sum[s], square[s], channels);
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

// The 2-subset partitions nearest the block's own split: texels on either
// side of the mean along its principal axis, compared with each partition
// (either way round) by the texels they place otherwise. The `keep`
// nearest into order, nearest first.
int NearestPartitions(const Block& b, int channels, int keep, int* order) {
  Members all;
  Gather(b, 1, 0, 0, 0, channels, &all);
  float mean[4], axis[4];
  PrincipalAxis(all, channels, mean, axis);
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) {
    float t = 0.0f;
    for (int c = 0; c < channels; ++c) t += (all.v[i][c] - mean[c]) * axis[c];
    if (t > 0.0f) mask |= 1u << i;
  }
  int distance[64];
  for (int p = 0; p < 64; ++p) {
    int d = __builtin_popcount(mask ^ kBc7Partitions2[p]);
    distance[p] = d < 16 - d ? d : 16 - d;
  }
  int kept = 0;
  for (int p = 0; p < 64; ++p) {
    if (kept == keep && distance[p] >= distance[order[kept - 1]]) continue;
    int at = kept < keep ? kept++ : kept - 1;
    for (; at > 0 && distance[order[at - 1]] > distance[p]; --at) order[at] = order[at - 1];
    order[at] = p;
  }
  return kept;
}

}  // namespace

void EncodeBc7Block(const unsigned char* rgba, bool high, unsigned char* out) {
  Block b;
  b.opaque = true;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) b.t[i][c] = rgba[4 * i + c];
    b.opaque = b.opaque && rgba[4 * i + 3] == 255;
  }
  int rounds = high ? 3 : 1;
  Best best;
  best.error = 1 << 30;
  TryPartitioned(b, 6, 0, rounds, &best);
  int order[8];
  int channels = b.opaque ? 3 : 4;
  // Smooth blocks end here: mode 6 leaves them within about a level a value.
  if (!high && best.error <= 16 * channels) {
    Pack(best.fields, out);
    return;
  }
  int kept = high ? RankPartitions(b, 2, 64, channels, 8, order)
                  : NearestPartitions(b, channels, 2, order);
  for (int i = 0; i < kept && best.error > 0; ++i) {
    if (b.opaque) {
      TryPartitioned(b, 1, order[i], rounds, &best);
      TryPartitioned(b, 3, order[i], rounds, &best);
    } else {
      TryPartitioned(b, 7, order[i], rounds, &best);
    }
  }
  if (b.opaque && high && best.error > 0) {
    kept = RankPartitions(b, 3, 64, 3, 4, order);
    for (int i = 0; i < kept; ++i) TryPartitioned(b, 2, order[i], rounds, &best);
    kept = RankPartitions(b, 3, 16, 3, 4, order);
    for (int i = 0; i < kept; ++i) TryPartitioned(b, 0, order[i], rounds, &best);
  }
  if (!b.opaque || high) {
    int rotations = b.opaque ? 1 : 4;
    for (int rotation = 0; rotation < rotations && best.error > 0; ++rotation) {
      TrySeparate(b, 5, rotation, 0, rounds, &best);
      if (high) {
        TrySeparate(b, 4, rotation, 0, rounds, &best);
        TrySeparate(b, 4, rotation, 1, rounds, &best);
      }
    }
  }
  Pack(best.fields, out);
}

}  // namespace quillmere
