// What the report says of a texture's quality: each level of blocks (BC1
// to BC5 and BC7) decoded as the GL would (block_decode.h) against the
// 8-bit level it was encoded from, which the tool makes alongside with the
// same flags.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bake.h"
#include "block_decode.h"

namespace quillmere {

bool LevelPsnrs(const TextureData& texture, const TextureData& reference, int referenceChannels,
                const std::vector<std::string>& groups, std::vector<double>* psnr) {
  psnr->clear();
  for (int32_t level = 0; level < texture.levels; ++level) {
    const TextureImage& image = texture.images[level][0];
    const TextureImage& source = reference.images[level][0];
    size_t count = static_cast<size_t>(image.width) * image.height;
    unsigned char* decoded = nullptr;
    if (texture.compressed) {
      decoded = static_cast<unsigned char*>(malloc(count * 4));
      if (!decoded ||
          !DecodeBlocks(image.bytes, image.width, image.height, texture.internalFormat, decoded)) {
        free(decoded);
        return false;
      }
    }
    for (const std::string& group : groups) {
      double sum = 0;
      if (decoded) {
        int first = group == "a" ? 3 : 0;
        int channels = group == "a" || group == "r" ? 1 : group == "rg" ? 2 : 3;
        for (size_t i = 0; i < count; ++i) {
          for (int c = first; c < first + channels; ++c) {
            // A reference without alpha is opaque.
            double want = c < referenceChannels ? source.bytes[i * referenceChannels + c] : 255;
            double d = want - decoded[i * 4 + c];
            sum += d * d;
          }
        }
        sum /= static_cast<double>(count) * channels;
      }
      psnr->push_back(sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / sum));
    }
    free(decoded);
  }
  return true;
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
