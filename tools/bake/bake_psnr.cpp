// What --verbose says of a texture: its level 0 decoded (BC1 to BC5 and BC7,
// as the GL would, block_decode.h) against the picture it was made from.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <quillmere/texture_flags.h>

#include "bake.h"
#include "block_decode.h"
#include "texture_levels.h"

namespace quillmere {
namespace {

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
  int compared = f == QUILLMERE_GL_COMPRESSED_RED_RGTC1  ? 1
                 : f == QUILLMERE_GL_COMPRESSED_RG_RGTC2 ? 2
                                                         : 3;
  size_t count = static_cast<size_t>(width) * height;
  unsigned char* reference = Reference(pixels, width, height, channels, texture);
  unsigned char* decoded = static_cast<unsigned char*>(malloc(count * 4));
  if (!reference || !decoded ||
      !DecodeBlocks(texture.images[0][0].bytes, width, height, f, decoded)) {
    free(reference);
    free(decoded);
    return NAN;
  }
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < compared; ++c) {
      double d = static_cast<double>(reference[i * 3 + c]) - decoded[i * 4 + c];
      sum += d * d;
    }
  }
  free(reference);
  free(decoded);
  double mse = sum / (static_cast<double>(count) * compared);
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
