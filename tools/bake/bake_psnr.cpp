// What --verbose says of a texture: its level 0 decoded (BC1 to BC5, as
// the GL would) against the picture it was made from.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <quillmere/texture_flags.h>

#include "bake.h"
#include "texture_levels.h"

namespace quillmere {
namespace {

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

// The picture as EncodeTexture lays it out for the texture's values: each
// pixel's R, G and B (grey spread), premultiplied where the texture is.
// malloc'ed; nullptr when memory runs out.
unsigned char* Reference(const unsigned char* pixels, int width, int height, int channels,
                         const TextureData& texture) {
  size_t count = static_cast<size_t>(width) * height;
  unsigned char* rgb = static_cast<unsigned char*>(malloc(count * 3));
  unsigned char* premultiplied = nullptr;
  if (!rgb) return nullptr;
  if (texture.premultiplied && channels == 4) {
    premultiplied = static_cast<unsigned char*>(malloc(count * 4));
    if (!premultiplied) {
      free(rgb);
      return nullptr;
    }
    bool srgb = strstr(texture.formatName, "sRGB") != nullptr;
    PremultiplyAlpha(pixels, width, height, 4, kTexturePremultiply | (srgb ? kTextureSrgb : 0),
                     premultiplied);
    pixels = premultiplied;
  }
  bool flipped = !texture.topRowFirst;
  for (int y = 0; y < height; ++y) {
    const unsigned char* s =
        pixels + static_cast<size_t>(flipped ? height - 1 - y : y) * width * channels;
    unsigned char* d = rgb + static_cast<size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x, s += channels, d += 3) {
      for (int c = 0; c < 3; ++c) d[c] = channels >= 3 ? s[c] : s[0];
    }
  }
  free(premultiplied);
  return rgb;
}

}  // namespace

double LevelPsnr(const unsigned char* pixels, int width, int height, int channels,
                 const TextureData& texture) {
  if (!texture.compressed) return INFINITY;
  uint32_t f = texture.internalFormat;
  bool bc4 = f == QUILLMERE_GL_COMPRESSED_RED_RGTC1, bc5 = f == QUILLMERE_GL_COMPRESSED_RG_RGTC2;
  bool bc3 = f == QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5 ||
             f == QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5;
  unsigned char* reference = Reference(pixels, width, height, channels, texture);
  if (!reference) return NAN;
  int compared = bc4 ? 1 : bc5 ? 2 : 3;
  int blocksWide = (width + 3) / 4, blockBytes = texture.blockBytes;
  const unsigned char* blocks = texture.images[0][0].bytes;
  double sum = 0;
  unsigned char decoded[16][3], values[16];
  for (int by = 0; by < (height + 3) / 4; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      const unsigned char* b = blocks + (static_cast<size_t>(by) * blocksWide + bx) * blockBytes;
      if (!bc4 && !bc5) {
        DecodeColourBlock(bc3 ? b + 8 : b, bc3, decoded[0]);
      } else {
        for (int c = 0; c < compared; ++c) {
          DecodeValueBlock(b + 8 * c, values);
          for (int i = 0; i < 16; ++i) decoded[i][c] = values[i];
        }
      }
      for (int i = 0; i < 16; ++i) {
        int x = bx * 4 + i % 4, y = by * 4 + i / 4;
        if (x >= width || y >= height) continue;
        const unsigned char* s = reference + (static_cast<size_t>(y) * width + x) * 3;
        for (int c = 0; c < compared; ++c) {
          double d = static_cast<double>(s[c]) - decoded[i][c];
          sum += d * d;
        }
      }
    }
  }
  free(reference);
  double mse = sum / (static_cast<double>(width) * height * compared);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

bool HasTranslucency(const unsigned char* pixels, int width, int height, int channels) {
  if (channels != 4) return false;
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    if (pixels[i * 4 + 3] != 255) return true;
  }
  return false;
}

}  // namespace quillmere
