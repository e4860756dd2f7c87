#include "texture_levels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <quillmere/texture_flags.h>

#include "level_filter.h"
#include "work_pool.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace quillmere {
namespace {

const size_t kPixelsPerThread = 65536;  // of a mipmap level made, or premultiplied
// A level is filtered in bands of about this many pixels, whatever the
// number of threads, so that its bytes never depend on the machine; and of
// this many rows at least, since each band filters the input rows past its
// edges again and sets its filter up anew (bands of 32 rows made the chain
// of a 4096x4096 picture 1.4 times as slow as 128).
const size_t kPixelsPerBand = 65536;
const size_t kRowsPerBand = 128;

// The sRGB curve in double precision, 0..1 both ways.
double DecodeSrgb(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Linear light is carried between the tables as 16 bits (value / 65535):
// the smallest step between two 8-bit sRGB values is 20 such units, so
// every 8-bit value comes back as it went, and the filter works in the
// integers stb_image_resize takes.
struct SrgbTables {
  float toLinear[256];
  uint16_t toLinear16[256];
  unsigned char fromLinear16[65536];      // the nearest sRGB value
  uint32_t toLinearPairs[65536];          // toLinear16 of the low byte plus the high byte's, + 1
  uint32_t timesAlpha[65536];             // toLinear16 of the low byte times the high byte
  uint64_t reciprocals[1021];             // 2^36 / i, rounded up
  unsigned char premultiplied[256][256];  // [alpha][colour], in linear light
};

void BuildSrgbTables(SrgbTables* t) {
  double linear[256];
  for (int v = 0; v < 256; ++v) {
    linear[v] = DecodeSrgb(v / 255.0);
    t->toLinear[v] = static_cast<float>(linear[v]);
    t->toLinear16[v] = static_cast<uint16_t>(std::lround(linear[v] * 65535.0));
  }
  for (int i = 0; i < 65536; ++i) {
    t->toLinearPairs[i] = t->toLinear16[i & 255] + t->toLinear16[i >> 8] + 1u;
    t->timesAlpha[i] = t->toLinear16[i & 255] * static_cast<uint32_t>(i >> 8);
  }
  t->reciprocals[0] = 0;
  for (uint64_t i = 1; i < 1021; ++i) t->reciprocals[i] = ((uint64_t{1} << 36) + i - 1) / i;
  // Where the nearest sRGB value steps from k to k + 1: the linear value of
  // the encoded midpoint, (k + 0.5) / 255.
  double steps[256];
  for (int k = 0; k < 255; ++k) steps[k] = DecodeSrgb((k + 0.5) / 255.0);
  steps[255] = 2.0;  // past every linear value
  for (int v = 0, k = 0; v < 65536; ++v) {
    while (v / 65535.0 >= steps[k]) ++k;
    t->fromLinear16[v] = static_cast<unsigned char>(k);
  }
  for (int a = 0; a < 256; ++a) {
    for (int c = 0, k = 0; c < 256; ++c) {
      double product = linear[c] * a / 255.0;
      while (product >= steps[k]) ++k;
      t->premultiplied[a][c] = static_cast<unsigned char>(k);
    }
  }
}

const SrgbTables& Tables() {
  static SrgbTables tables;
  static const bool built = (BuildSrgbTables(&tables), true);
  (void)built;
  return tables;
}

// Pictures of 2 channels (grey, alpha) and of 4 have alpha, last.
bool HasAlpha(int channels) {
  return channels == 2 || channels == 4;
}

struct PremultiplyWork {
  const unsigned char* pixels;
  unsigned char* out;
  int width, channels;
  bool srgb;
};

void PremultiplyRows(void* context, int firstRow, int endRow) {
  const PremultiplyWork& p = *static_cast<PremultiplyWork*>(context);
  size_t first = static_cast<size_t>(firstRow) * p.width * p.channels;
  size_t end = static_cast<size_t>(endRow) * p.width * p.channels;
  const SrgbTables& t = Tables();
  // Locals: the stores through out could otherwise reach the work's fields.
  const unsigned char* in = p.pixels;
  unsigned char* out = p.out;
  if (p.channels == 2) {
    for (size_t i = first; i < end; i += 2) {
      unsigned a = in[i + 1];
      out[i] =
          p.srgb ? t.premultiplied[a][in[i]] : static_cast<unsigned char>((in[i] * a + 127) / 255);
      out[i + 1] = static_cast<unsigned char>(a);
    }
    return;
  }
  if (p.srgb) {
    PremultiplyLinear(in + first, (end - first) / 4, &t.premultiplied[0][0], out + first);
    return;
  }
  for (size_t i = first; i < end; i += 4) {
    unsigned a = in[i + 3];
    for (int ch = 0; ch < 3; ++ch) {
      out[i + ch] = static_cast<unsigned char>((in[i + ch] * a + 127) / 255);
    }
    out[i + 3] = static_cast<unsigned char>(a);
  }
}

struct LevelWork {
  const unsigned char* pixels;
  int width, height, channels;
  uint32_t flags;
  unsigned char* next;
  int nextWidth, nextHeight, bandRows;
  std::atomic<bool> failed;
};

// The fourth channel is alpha: filtered as coverage, so that transparent
// pixels do not bleed their colour into opaque neighbours; premultiplied
// colour has been weighted already.
int AlphaChannel(const LevelWork& l) {
  return l.channels == 4 && !(l.flags & kTexturePremultiply) ? 3 : STBIR_ALPHA_CHANNEL_NONE;
}

// Each band of output rows is its own region of the whole picture, so the
// filter still reaches across band edges.
void FilterBands(void* context, int firstBand, int endBand) {
  LevelWork& l = *static_cast<LevelWork*>(context);
  for (int band = firstBand; band < endBand; ++band) {
    int first = band * l.bandRows, end = std::min(l.nextHeight, first + l.bandRows);
    float h = static_cast<float>(l.nextHeight);
    if (!stbir_resize_region(l.pixels, l.width, l.height, 0,
                             l.next + static_cast<size_t>(first) * l.nextWidth * l.channels,
                             l.nextWidth, end - first, 0, STBIR_TYPE_UINT8, l.channels,
                             AlphaChannel(l), 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR,
                             nullptr, 0.0f, first / h, 1.0f, end / h)) {
      l.failed = true;
    }
  }
}

// The same in linear light: each band decodes the input rows its filter
// reaches (the default filter reaches two output rows either side) to 16
// bits, filters them as the region of the whole picture they are, and
// encodes its rows back. Alpha is carried as it is, scaled to 16 bits.
void FilterBandsInLinearLight(void* context, int firstBand, int endBand) {
  LevelWork& l = *static_cast<LevelWork*>(context);
  const SrgbTables& t = Tables();
  int colours = l.channels == 4 ? 3 : l.channels;
  double ratio = static_cast<double>(l.height) / l.nextHeight;
  int margin = static_cast<int>(std::ceil(2.0 * ratio)) + 2;
  size_t inRowBytes = static_cast<size_t>(l.width) * l.channels;
  size_t outRowBytes = static_cast<size_t>(l.nextWidth) * l.channels;
  // A band has no more rows than the level: a small level's buffers are small.
  size_t bandRows = static_cast<size_t>(std::min(l.bandRows, l.nextHeight));
  size_t mostInRows = static_cast<size_t>(std::ceil(bandRows * ratio)) + 2 * margin + 2;
  uint16_t* in = static_cast<uint16_t*>(malloc(mostInRows * inRowBytes * sizeof(uint16_t)));
  uint16_t* out = static_cast<uint16_t*>(malloc(bandRows * outRowBytes * sizeof(uint16_t)));
  if (!in || !out) {
    l.failed = true;
    endBand = firstBand;
  }
  for (int band = firstBand; band < endBand; ++band) {
    int first = band * l.bandRows, end = std::min(l.nextHeight, first + l.bandRows);
    int top = std::max(0, static_cast<int>(std::floor(first * ratio)) - margin);
    int bottom = std::min(l.height, static_cast<int>(std::ceil(end * ratio)) + margin);
    const unsigned char* from = l.pixels + top * inRowBytes;
    size_t inValues = (bottom - top) * inRowBytes;
    for (size_t i = 0; i < inValues; i += l.channels) {
      for (int ch = 0; ch < colours; ++ch) in[i + ch] = t.toLinear16[from[i + ch]];
      if (colours < l.channels) in[i + 3] = static_cast<uint16_t>(from[i + 3] * 257);
    }
    double rows = bottom - top;
    if (!stbir_resize_region(in, l.width, bottom - top, 0, out, l.nextWidth, end - first, 0,
                             STBIR_TYPE_UINT16, l.channels, AlphaChannel(l), 0, STBIR_EDGE_CLAMP,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT,
                             STBIR_COLORSPACE_LINEAR, nullptr, 0.0f,
                             static_cast<float>((first * ratio - top) / rows), 1.0f,
                             static_cast<float>((end * ratio - top) / rows))) {
      l.failed = true;
      continue;
    }
    unsigned char* to = l.next + first * outRowBytes;
    size_t outValues = (end - first) * outRowBytes;
    for (size_t i = 0; i < outValues; i += l.channels) {
      for (int ch = 0; ch < colours; ++ch) to[i + ch] = t.fromLinear16[out[i + ch]];
      if (colours < l.channels) to[i + 3] = static_cast<unsigned char>((out[i + 3] + 128) / 257);
    }
  }
  free(in);
  free(out);
}

}  // namespace

float SrgbToLinear(unsigned char value) {
  return Tables().toLinear[value];
}

unsigned char LinearToSrgb(float linear) {
  float clamped = std::min(1.0f, std::max(0.0f, linear));  // NaN becomes 0
  return Tables().fromLinear16[static_cast<int>(clamped * 65535.0f + 0.5f)];
}

void PremultiplyAlpha(const unsigned char* pixels, int width, int height, int channels,
                      uint32_t flags, unsigned char* out) {
  size_t pixelCount = static_cast<size_t>(width) * height;
  if (!HasAlpha(channels)) {
    if (out != pixels) memmove(out, pixels, pixelCount * channels);
    return;
  }
  PremultiplyWork work = {pixels, out, width, channels, (flags & kTextureSrgb) != 0};
  SpreadOverCpus(height, pixelCount, kPixelsPerThread, PremultiplyRows, &work);
}

namespace {

std::atomic<int> levelFilter{kLevelBox};

struct BoxWork {
  const unsigned char* pixels;
  int width, height, channels;
  HalveKind kind;
  HalveTables tables;
  unsigned char* next;
};

// Each row of the next level depends on its own rows of this one alone.
void BoxRows(void* context, int firstRow, int endRow) {
  const BoxWork& b = *static_cast<BoxWork*>(context);
  FilterLevelRows(b.pixels, b.width, b.height, b.channels, b.kind, b.tables, firstRow, endRow,
                  b.next);
}

void MakeBoxLevel(const unsigned char* pixels, int width, int height, int channels, uint32_t flags,
                  unsigned char* next, int nextWidth, int nextHeight) {
  bool linear = (flags & kTextureSrgb) != 0;
  bool weighted = channels == 4 && !(flags & kTexturePremultiply);
  HalveKind kind = linear ? (weighted ? kHalveLinearWeighted : kHalveLinear)
                          : (weighted ? kHalveWeighted : kHalveStored);
  const SrgbTables& t = Tables();
  BoxWork work = {
      pixels,   width, height,
      channels, kind,  {t.toLinear16, t.toLinearPairs, t.fromLinear16, t.timesAlpha, t.reciprocals},
      next};
  SpreadOverCpus(nextHeight, static_cast<size_t>(nextWidth) * nextHeight, kPixelsPerThread, BoxRows,
                 &work);
}

// stb_image_resize's default filter, band by band.
bool MakeMitchellLevel(const unsigned char* pixels, int width, int height, int channels,
                       uint32_t flags, unsigned char* next, int w, int h) {
  int bandRows = static_cast<int>(std::max(kRowsPerBand, kPixelsPerBand / static_cast<size_t>(w)));
  int bands = (h + bandRows - 1) / bandRows;
  LevelWork work{pixels, width, height, channels, flags, next, w, h, bandRows, {false}};
  bool linearLight = (flags & kTextureSrgb) != 0;
  SpreadOverCpus(bands, static_cast<size_t>(w) * h, kPixelsPerThread,
                 linearLight ? FilterBandsInLinearLight : FilterBands, &work);
  return !work.failed;
}

}  // namespace

void SetLevelFilter(LevelFilter filter) {
  levelFilter = filter;
}

namespace {

// Grey and alpha filtered as grey, grey, grey, alpha are: spread to four
// channels, filtered, and gathered back; rare enough for the copies.
unsigned char* MakeGreyAlphaLevel(LevelFilter filter, const unsigned char* pixels, int width,
                                  int height, uint32_t flags, int* nextWidth, int* nextHeight) {
  size_t count = static_cast<size_t>(width) * height;
  unsigned char* rgba = static_cast<unsigned char*>(malloc(count > 0 ? 4 * count : 1));
  if (!rgba) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = pixels[2 * i];
    rgba[4 * i + 3] = pixels[2 * i + 1];
  }
  unsigned char* next4 =
      MakeNextLevelBy(filter, rgba, width, height, 4, flags & ~kTextureGrey, nextWidth, nextHeight);
  free(rgba);
  if (!next4) return nullptr;
  size_t nextCount = static_cast<size_t>(*nextWidth) * *nextHeight;
  unsigned char* next = static_cast<unsigned char*>(malloc(2 * nextCount));
  for (size_t i = 0; next && i < nextCount; ++i) {
    next[2 * i] = next4[4 * i];
    next[2 * i + 1] = next4[4 * i + 3];
  }
  free(next4);
  return next;
}

}  // namespace

unsigned char* MakeNextLevelBy(LevelFilter filter, const unsigned char* pixels, int width,
                               int height, int channels, uint32_t flags, int* nextWidth,
                               int* nextHeight) {
  if (channels == 2 && (flags & kTextureGrey)) {
    return MakeGreyAlphaLevel(filter, pixels, width, height, flags, nextWidth, nextHeight);
  }
  int w = std::max(1, width / 2), h = std::max(1, height / 2);
  *nextWidth = w;
  *nextHeight = h;
  unsigned char* next = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * channels));
  if (!next) return nullptr;
  if (filter == kLevelMitchell) {
    if (!MakeMitchellLevel(pixels, width, height, channels, flags, next, w, h)) {
      free(next);
      return nullptr;
    }
  } else {
    MakeBoxLevel(pixels, width, height, channels, flags, next, w, h);
  }
  return next;
}

unsigned char* MakeNextLevel(const unsigned char* pixels, int width, int height, int channels,
                             uint32_t flags, int* nextWidth, int* nextHeight) {
  return MakeNextLevelBy(static_cast<LevelFilter>(levelFilter.load()), pixels, width, height,
                         channels, flags, nextWidth, nextHeight);
}

namespace {

// A filtered normal is shorter than 1: made unit length again. The first
// three channels are x, y and z; a fourth is left as it is.
void Renormalise(unsigned char* pixels, int width, int height, int channels) {
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    unsigned char* p = pixels + i * channels;
    float n[3], length = 0;
    for (int c = 0; c < 3; ++c) {
      n[c] = p[c] / 127.5f - 1.0f;
      length += n[c] * n[c];
    }
    if (length <= 0) continue;
    float scale = 1.0f / std::sqrt(length);
    for (int c = 0; c < 3; ++c) {
      float v = (n[c] * scale + 1.0f) * 127.5f + 0.5f;
      p[c] = static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, v)));
    }
  }
}

int Half(int side) {
  return side > 1 ? side / 2 : 1;
}

}  // namespace

int CountLevels(int width, int height) {
  int levels = 1;
  for (; width > 1 || height > 1; ++levels) {
    width = Half(width);
    height = Half(height);
  }
  return levels;
}

size_t ChainBytes(const LevelChain& chain, int width, int height) {
  size_t bytes = 0;
  for (int level = 0; level < chain.levels; ++level) {
    bytes += LevelBytes(chain.blocks, chain.channels, width, height);
    width = Half(width);
    height = Half(height);
  }
  return bytes;
}

// Each level's pixels live only until the next is filtered from them: what
// stays is their copy, or their blocks, in the one block.
bool MakeLevelChain(const unsigned char* pixels, int width, int height, const LevelChain& chain,
                    const std::atomic<bool>* stop, unsigned char* block, TextureData* texture) {
  const unsigned char* level = pixels;
  unsigned char* owned = nullptr;
  unsigned char* at = block;
  bool made = true;
  for (int i = 0; i < chain.levels; ++i) {
    // Given up: what is not a level yet goes.
    if (stop && stop->load()) {
      made = false;
      break;
    }
    if (i > 0) {
      unsigned char* next =
          MakeNextLevel(level, width, height, chain.channels, chain.filterFlags, &width, &height);
      free(owned);
      owned = next;
      level = next;
      if (!next) {
        made = false;
        break;
      }
      if (chain.renormalise) Renormalise(next, width, height, chain.channels);
    }
    size_t bytes = LevelBytes(chain.blocks, chain.channels, width, height);
    if (chain.blocks == kPixels) {
      if (bytes > 0) memcpy(at, level, bytes);
    } else {
      EncodeBlocks(level, width, height, chain.channels, chain.blocks, at, chain.quality);
    }
    texture->images[i][0] = TextureImage{at, bytes, width, height};
    at += bytes;
  }
  free(owned);
  return made;
}

}  // namespace quillmere
