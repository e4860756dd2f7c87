// The levels of one texture: the picture laid out as the format needs it
// (rows in the stored order, the channels it encodes, premultiplied where
// asked), every level made from the one before by the registry's own
// filter (texture/s3tc_encode.h), and each encoded by stb_dxt in its high
// quality mode, block rows spread over the pool.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <quillmere/texture_registry.h>
#include "bake.h"
#include "texture_cpu.h"
#include "work_pool.h"

#define STB_DXT_IMPLEMENTATION
#define STB_DXT_STATIC
#include <stb/stb_dxt.h>

namespace quillmere {
namespace {

// A chunk of a level's work is about this many blocks (or pixels / 16):
// enough that taking one costs nothing beside it, few enough that a 1024
// square level shares out over every CPU.
const int kBlocksPerChunk = 2048;

int WorkingChannels(const BakeOptions& options) {
  switch (options.format) {
    case kBakeBc1:
      return 3;
    case kBakeBc4:
      return 1;
    case kBakeBc5:
      return options.normal ? 3 : 2;  // a normal's z takes part in the renormalising
    default:
      return 4;
  }
}

bool IsBlocks(BakeFormat format) {
  return format != kBakeRgba8;
}

int BlockBytes(BakeFormat format) {
  return format == kBakeBc1 || format == kBakeBc4 ? 8 : format == kBakeRgba8 ? 4 : 16;
}

size_t LevelBytes(BakeFormat format, int width, int height) {
  if (!IsBlocks(format)) return static_cast<size_t>(width) * height * 4;
  return static_cast<size_t>((width + 3) / 4) * ((height + 3) / 4) * BlockBytes(format);
}

// The library's flags for its CPU work on this texture.
uint32_t CpuFlags(const BakeOptions& options, bool premultiplied) {
  return (options.srgb ? kTextureSrgb : 0) | (premultiplied ? kTexturePremultiply : 0);
}

// The picture in the working layout: rows in the stored order, the channels
// the format encodes, colour premultiplied (by the library's own
// PremultiplyAlpha) where asked. malloc'ed; nullptr when memory runs out.
unsigned char* Prepare(const unsigned char* pixels, int width, int height, int channels,
                       bool topRowFirst, const BakeOptions& options, int working) {
  size_t count = static_cast<size_t>(width) * height;
  unsigned char* out = static_cast<unsigned char*>(malloc(count * working));
  if (!out) return nullptr;
  unsigned char* premultiplied = nullptr;
  if (options.premultiply && channels == 4) {
    premultiplied = static_cast<unsigned char*>(malloc(count * 4));
    if (!premultiplied) {
      free(out);
      return nullptr;
    }
    PremultiplyAlpha(pixels, width, height, 4, CpuFlags(options, true), premultiplied);
    pixels = premultiplied;
  }
  for (int y = 0; y < height; ++y) {
    int from = options.bottomRowFirst != topRowFirst ? y : height - 1 - y;
    const unsigned char* s = pixels + static_cast<size_t>(from) * width * channels;
    unsigned char* d = out + static_cast<size_t>(y) * width * working;
    if (channels == working) {
      memcpy(d, s, static_cast<size_t>(width) * channels);
      continue;
    }
    for (int x = 0; x < width; ++x, s += channels, d += working) {
      unsigned char rgba[4] = {s[0], s[0], s[0], 255};
      if (channels >= 3) memcpy(rgba, s, channels);
      memcpy(d, rgba, working);
    }
  }
  free(premultiplied);
  return out;
}

// A filtered normal is shorter than 1: made unit length again.
void Renormalise(unsigned char* pixels, int width, int height) {
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    unsigned char* p = pixels + i * 3;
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

struct EncodeWork {
  const unsigned char* pixels;
  int width, height, channels;
  BakeFormat format;
  unsigned char* out;
};

// The 4x4 block at (bx, by), channel by channel as stb_dxt takes it: RGBA
// for BC1 and BC3, R for BC4, RG for BC5. Past the picture's edge the last
// row or column repeats, as the registry's encoder does.
void GatherBlock(const EncodeWork& e, int bx, int by, unsigned char* block) {
  int take = e.format == kBakeBc4 ? 1 : e.format == kBakeBc5 ? 2 : 4;
  for (int y = 0; y < 4; ++y) {
    int sy = std::min(by * 4 + y, e.height - 1);
    for (int x = 0; x < 4; ++x) {
      int sx = std::min(bx * 4 + x, e.width - 1);
      const unsigned char* s = e.pixels + (static_cast<size_t>(sy) * e.width + sx) * e.channels;
      unsigned char* d = block + (y * 4 + x) * take;
      if (take == 4) {
        memcpy(d, s, 3);
        d[3] = e.channels == 4 ? s[3] : 255;
      } else {
        memcpy(d, s, take);
      }
    }
  }
}

void EncodeBlockRows(void* context, int firstRow, int endRow) {
  const EncodeWork& e = *static_cast<EncodeWork*>(context);
  int blocksWide = (e.width + 3) / 4, blockBytes = BlockBytes(e.format);
  unsigned char block[64];
  for (int by = firstRow; by < endRow; ++by) {
    unsigned char* out = e.out + static_cast<size_t>(by) * blocksWide * blockBytes;
    for (int bx = 0; bx < blocksWide; ++bx, out += blockBytes) {
      GatherBlock(e, bx, by, block);
      switch (e.format) {
        case kBakeBc1:
          stb_compress_dxt_block(out, block, 0, STB_DXT_HIGHQUAL);
          break;
        case kBakeBc3:
          stb_compress_dxt_block(out, block, 1, STB_DXT_HIGHQUAL);
          break;
        case kBakeBc4:
          stb_compress_bc4_block(out, block);
          break;
        default:
          stb_compress_bc5_block(out, block);
          break;
      }
    }
  }
}

void EncodeLevel(const unsigned char* pixels, int width, int height, int channels,
                 BakeFormat format, unsigned char* out) {
  if (!IsBlocks(format)) {
    memcpy(out, pixels, static_cast<size_t>(width) * height * 4);
    return;
  }
  EncodeWork work = {pixels, width, height, channels, format, out};
  int blocksWide = (width + 3) / 4, blockRows = (height + 3) / 4;
  ShareWork(blockRows, std::max(1, kBlocksPerChunk / blocksWide), EncodeBlockRows, &work);
}

// ---- Decoding, for the PSNR of level 0 ----

void Colour565(unsigned v, int* rgb) {
  rgb[0] = ((v >> 11) & 31) * 255 / 31;
  rgb[1] = ((v >> 5) & 63) * 255 / 63;
  rgb[2] = (v & 31) * 255 / 31;
}

// The 16 RGB values of a BC1 colour block; fourColours for BC3's, which
// never has the three-colour form.
void DecodeColourBlock(const unsigned char* b, bool fourColours, unsigned char* rgb) {
  unsigned c0 = b[0] | b[1] << 8, c1 = b[2] | b[3] << 8;
  int palette[4][3];
  Colour565(c0, palette[0]);
  Colour565(c1, palette[1]);
  for (int c = 0; c < 3; ++c) {
    if (c0 > c1 || fourColours) {
      palette[2][c] = (2 * palette[0][c] + palette[1][c]) / 3;
      palette[3][c] = (palette[0][c] + 2 * palette[1][c]) / 3;
    } else {
      palette[2][c] = (palette[0][c] + palette[1][c]) / 2;
      palette[3][c] = 0;
    }
  }
  uint32_t indices = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = palette[(indices >> (2 * i)) & 3][c];
  }
}

void DecodeValueBlock(const unsigned char* b, unsigned char* values) {
  int v[8] = {b[0], b[1]};
  for (int i = 2; i < 8; ++i) {
    if (v[0] > v[1]) {
      v[i] = ((8 - i) * v[0] + (i - 1) * v[1]) / 7;
    } else {
      v[i] = i < 6 ? ((6 - i) * v[0] + (i - 1) * v[1]) / 5 : i == 6 ? 0 : 255;
    }
  }
  uint64_t indices = 0;
  for (int i = 0; i < 6; ++i) indices |= static_cast<uint64_t>(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) values[i] = static_cast<unsigned char>(v[(indices >> (3 * i)) & 7]);
}

// Level 0 decoded against the picture it was encoded from, over the
// channels that carry colour (R, G, B; R for BC4; R, G for BC5).
double LevelPsnr(const unsigned char* pixels, int width, int height, int channels,
                 BakeFormat format, const unsigned char* blocks) {
  if (!IsBlocks(format)) return INFINITY;
  int compared = format == kBakeBc4 ? 1 : format == kBakeBc5 ? 2 : 3;
  int blocksWide = (width + 3) / 4, blockBytes = BlockBytes(format);
  double sum = 0;
  unsigned char decoded[16][3], values[16];
  for (int by = 0; by < (height + 3) / 4; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      const unsigned char* b = blocks + (static_cast<size_t>(by) * blocksWide + bx) * blockBytes;
      if (format == kBakeBc1 || format == kBakeBc3) {
        DecodeColourBlock(format == kBakeBc3 ? b + 8 : b, format == kBakeBc3, decoded[0]);
      } else {
        for (int c = 0; c < compared; ++c) {
          DecodeValueBlock(b + 8 * c, values);
          for (int i = 0; i < 16; ++i) decoded[i][c] = values[i];
        }
      }
      for (int i = 0; i < 16; ++i) {
        int x = bx * 4 + i % 4, y = by * 4 + i / 4;
        if (x >= width || y >= height) continue;
        const unsigned char* s = pixels + (static_cast<size_t>(y) * width + x) * channels;
        for (int c = 0; c < compared; ++c) {
          double d = static_cast<double>(s[c]) - decoded[i][c];
          sum += d * d;
        }
      }
    }
  }
  double mse = sum / (static_cast<double>(width) * height * compared);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

const char* BakeFormatName(BakeFormat format, bool srgb) {
  switch (format) {
    case kBakeBc1:
      return srgb ? "BC1 sRGB" : "BC1";
    case kBakeBc3:
      return srgb ? "BC3 sRGB" : "BC3";
    case kBakeBc4:
      return "BC4";
    case kBakeBc5:
      return "BC5";
    default:
      return srgb ? "RGBA8 sRGB" : "RGBA8";
  }
}

bool HasTranslucency(const unsigned char* pixels, int width, int height, int channels) {
  if (channels != 4) return false;
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    if (pixels[i * 4 + 3] != 255) return true;
  }
  return false;
}

bool BakeTexture(const unsigned char* pixels, int width, int height, int channels, bool topRowFirst,
                 const BakeOptions& options, bool wantPsnr, BakedTexture* texture,
                 std::string* cause) {
  int working = WorkingChannels(options);
  texture->format = options.format;
  texture->srgb = options.srgb;
  texture->premultiplied = options.premultiply && channels == 4;
  texture->bottomRowFirst = options.bottomRowFirst;
  texture->levels = 0;
  texture->psnr = 0;
  unsigned char* level = Prepare(pixels, width, height, channels, topRowFirst, options, working);
  bool ok = level != nullptr;
  int w = width, h = height;
  for (int i = 0; ok && i < kBakeMaxLevels; ++i) {
    BakedLevel& out = texture->level[i];
    out.width = w;
    out.height = h;
    out.bytes.resize(LevelBytes(options.format, w, h));
    EncodeLevel(level, w, h, working, options.format, out.bytes.data());
    texture->levels = i + 1;
    if (i == 0 && wantPsnr) {
      texture->psnr = LevelPsnr(level, w, h, working, options.format, out.bytes.data());
    }
    if (!options.mipmaps || (w == 1 && h == 1)) break;
    // Normals and BC4/BC5 values are no colours: filtered as stored.
    uint32_t flags = working >= 3 && !options.normal
                         ? CpuFlags(options, texture->premultiplied && working == 4)
                         : 0;
    unsigned char* next = MakeNextLevel(level, w, h, working, flags, &w, &h);
    free(level);
    level = next;
    ok = next != nullptr;
    if (ok && options.normal) Renormalise(level, w, h);
  }
  free(level);
  if (!ok) *cause = "ran out of memory";
  return ok;
}

}  // namespace quillmere
