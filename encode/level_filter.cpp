// The level filter's plain forms, the filter of odd sides, and the choice
// of the fast forms (level_filter.h).
#include "level_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pixel_level.h"

namespace quillmere {

namespace {

const char* const kLevelNames[] = {"plain", "ssse3", "avx2"};

int BestHalveLevel() {
#if defined(QUILLMERE_X86_LEVELS)
  return X86HalveLevel();
#else
  return 0;
#endif
}

// QUILLMERE_PIXELS caps the level, as it does for the readers: its forms
// are plain, SSSE3 and AVX2, so sse41 takes the SSSE3 one.
int ChooseHalveLevel() {
  static const int kFormOfLevel[] = {0, 1, 1, 2};  // by EncodeLevel
  return std::min(kFormOfLevel[AskedEncodeLevel()], BestHalveLevel());
}

int HalveLevelInUse() {
  static const int level = ChooseHalveLevel();
  return level;
}

HalveRowsForm HalveRowsFormInUse() {
#if defined(QUILLMERE_X86_LEVELS)
  static const HalveRowsForm form = X86HalveRowsForm(HalveLevelInUse());
  return form;
#else
  return nullptr;
#endif
}

PremultiplyForm PremultiplyFormInUse() {
#if defined(QUILLMERE_X86_LEVELS)
  static const PremultiplyForm form = X86PremultiplyForm(HalveLevelInUse());
  return form;
#else
  return nullptr;
#endif
}

// The mean of n values summed to sum, rounded half up.
inline unsigned Mean(int64_t sum, int64_t n) {
  return static_cast<unsigned>((sum + n / 2) / n);
}

}  // namespace

const char* HalveLevelName() {
  return kLevelNames[HalveLevelInUse()];
}

void HalveRowsPlain(const unsigned char* row0, const unsigned char* row1, int outWidth,
                    int channels, HalveKind kind, const HalveTables& tables, unsigned char* out) {
  bool linear = kind == kHalveLinear || kind == kHalveLinearWeighted;
  bool weighted = kind == kHalveWeighted || kind == kHalveLinearWeighted;
  int colours = channels == 4 ? 3 : channels;
  for (int x = 0; x < outWidth; ++x, out += channels) {
    const unsigned char* texels[4] = {row0 + 2 * x * channels, row0 + (2 * x + 1) * channels,
                                      row1 + 2 * x * channels, row1 + (2 * x + 1) * channels};
    unsigned alphaSum = 0;
    if (channels == 4) {
      for (const unsigned char* t : texels) alphaSum += t[3];
      out[3] = static_cast<unsigned char>(Mean(alphaSum, 4));
    }
    for (int ch = 0; ch < colours; ++ch) {
      unsigned sum = 0, weightedSum = 0;
      for (const unsigned char* t : texels) {
        unsigned v = linear ? tables.toLinear[t[ch]] : t[ch];
        sum += v;
        if (weighted) weightedSum += v * t[3];
      }
      unsigned mean = weighted && alphaSum > 0 ? Mean(weightedSum, alphaSum) : Mean(sum, 4);
      out[ch] = static_cast<unsigned char>(linear ? tables.fromLinear[mean] : mean);
    }
  }
}

void HalveRows(const unsigned char* row0, const unsigned char* row1, int outWidth, int channels,
               HalveKind kind, const HalveTables& tables, unsigned char* out) {
  size_t done = 0;
  if (HalveRowsForm form = HalveRowsFormInUse()) {
    done = form(row0, row1, static_cast<size_t>(outWidth), channels, kind, tables, out);
  }
  size_t at = done * 2 * channels;
  HalveRowsPlain(row0 + at, row1 + at, outWidth - static_cast<int>(done), channels, kind, tables,
                 out + done * channels);
}

void PremultiplyLinearPlain(const unsigned char* in, size_t texels, const unsigned char* table,
                            unsigned char* out) {
  for (size_t i = 0; i < 4 * texels; i += 4) {
    const unsigned char* times = table + 256 * in[i + 3];
    unsigned char a = in[i + 3];
    out[i] = times[in[i]];
    out[i + 1] = times[in[i + 1]];
    out[i + 2] = times[in[i + 2]];
    out[i + 3] = a;
  }
}

void PremultiplyLinear(const unsigned char* in, size_t texels, const unsigned char* table,
                       unsigned char* out) {
  size_t done = 0;
  if (PremultiplyForm form = PremultiplyFormInUse()) done = form(in, texels, table, out);
  PremultiplyLinearPlain(in + 4 * done, texels - done, table, out + 4 * done);
}

namespace {

// The texels of a side of n that texel i of the next level takes, and
// their weights (see level_filter.h); returns how many, and sets *total to
// the weights' sum.
int AxisTaps(int n, int i, int* at, int* weight, int* total) {
  if (n == 1) {
    at[0] = 0, weight[0] = 1, *total = 1;
    return 1;
  }
  if (n % 2 == 0) {
    at[0] = 2 * i, at[1] = 2 * i + 1, weight[0] = weight[1] = 1, *total = 2;
    return 2;
  }
  int m = n / 2;
  at[0] = 2 * i, at[1] = 2 * i + 1, at[2] = 2 * i + 2;
  weight[0] = m - i, weight[1] = m, weight[2] = i + 1, *total = n;
  return 3;
}

// One texel of the next level from up to 3x3 texels. Sums in 64 bits: the
// weights of two odd sides of 16383 reach 2^28, times alpha and a 16-bit
// linear value.
void FilterTexel(const unsigned char* pixels, size_t rowBytes, int channels, HalveKind kind,
                 const HalveTables& tables, const int* xs, const int* xw, int nx, int xTotal,
                 const int* ys, const int* yw, int ny, int yTotal, unsigned char* out) {
  bool linear = kind == kHalveLinear || kind == kHalveLinearWeighted;
  bool weighted = kind == kHalveWeighted || kind == kHalveLinearWeighted;
  int colours = channels == 4 ? 3 : channels;
  int64_t sum[4] = {0, 0, 0, 0}, weightedSum[3] = {0, 0, 0}, alphaSum = 0;
  for (int ty = 0; ty < ny; ++ty) {
    const unsigned char* row = pixels + ys[ty] * rowBytes;
    for (int tx = 0; tx < nx; ++tx) {
      const unsigned char* t = row + xs[tx] * channels;
      int64_t w = static_cast<int64_t>(yw[ty]) * xw[tx];
      if (channels == 4) {
        sum[3] += w * t[3];
        alphaSum += w * t[3];
      }
      for (int ch = 0; ch < colours; ++ch) {
        int64_t v = linear ? tables.toLinear[t[ch]] : t[ch];
        sum[ch] += w * v;
        if (weighted) weightedSum[ch] += w * t[3] * v;
      }
    }
  }
  int64_t total = static_cast<int64_t>(xTotal) * yTotal;
  if (channels == 4) out[3] = static_cast<unsigned char>(Mean(sum[3], total));
  for (int ch = 0; ch < colours; ++ch) {
    unsigned mean =
        weighted && alphaSum > 0 ? Mean(weightedSum[ch], alphaSum) : Mean(sum[ch], total);
    out[ch] = static_cast<unsigned char>(linear ? tables.fromLinear[mean] : mean);
  }
}

}  // namespace

void FilterLevelRows(const unsigned char* pixels, int width, int height, int channels,
                     HalveKind kind, const HalveTables& tables, int firstRow, int endRow,
                     unsigned char* next) {
  int nextWidth = std::max(1, width / 2);
  size_t rowBytes = static_cast<size_t>(width) * channels;
  size_t nextRowBytes = static_cast<size_t>(nextWidth) * channels;
  // Even widths over even heights, or over a height of 1 (a row taken
  // twice over is the same mean), are the box of HalveRows.
  if (width % 2 == 0 && (height % 2 == 0 || height == 1)) {
    for (int y = firstRow; y < endRow; ++y) {
      const unsigned char* row0 = pixels + (height == 1 ? 0 : 2 * y * rowBytes);
      const unsigned char* row1 = height == 1 ? row0 : row0 + rowBytes;
      HalveRows(row0, row1, nextWidth, channels, kind, tables, next + y * nextRowBytes);
    }
    return;
  }
  for (int y = firstRow; y < endRow; ++y) {
    int ys[3], yw[3], yTotal;
    int ny = AxisTaps(height, y, ys, yw, &yTotal);
    unsigned char* out = next + y * nextRowBytes;
    for (int x = 0; x < nextWidth; ++x, out += channels) {
      int xs[3], xw[3], xTotal;
      int nx = AxisTaps(width, x, xs, xw, &xTotal);
      FilterTexel(pixels, rowBytes, channels, kind, tables, xs, xw, nx, xTotal, ys, yw, ny, yTotal,
                  out);
    }
  }
}

}  // namespace quillmere
