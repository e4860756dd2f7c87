// The check of a texture-file row of the format table (DDS, KTX, KTX2):
// each input is read by the row's readers from memory and through a file of
// its own, and both reads must keep the texture contract and agree. A
// refusal leaves the output as it was; a texture's images lie inside its
// block, one after another without overlap, each as large as its format
// and size say, and every byte of the block is read here so that
// AddressSanitizer sees a short one. Leaks are libFuzzer's to find.
#include <quillmere/texture_file.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

uint64_t ImageBytes(const TextureData& texture, const TextureImage& image) {
  uint64_t w = static_cast<uint64_t>(image.width), h = static_cast<uint64_t>(image.height);
  if (!texture.compressed) return w * h * texture.blockBytes;
  return (w + 3) / 4 * ((h + 3) / 4) * texture.blockBytes;
}

// Checks one read's result; returns a sum over every byte of the block.
unsigned CheckTexture(const char* source, int result, const TextureData& texture,
                      const TextureData& before) {
  if (result != 1) {
    if (result != 0) FuzzFail("%s: result %d", source, result);
    if (memcmp(&texture, &before, sizeof texture) != 0) {
      FuzzFail("%s: a refusal changed the output", source);
    }
    return 0;
  }
  if (texture.levels < 1 || texture.levels > QUILLMERE_TEXTURE_MAX_LEVELS ||
      (texture.faces != 1 && texture.faces != QUILLMERE_TEXTURE_MAX_FACES)) {
    FuzzFail("%s: %d levels, %d faces", source, texture.levels, texture.faces);
  }
  size_t sum = 0;
  for (int32_t level = 0; level < texture.levels; ++level) {
    int32_t w = texture.width >> level, h = texture.height >> level;
    for (int32_t face = 0; face < texture.faces; ++face) {
      const TextureImage& image = texture.images[level][face];
      if (image.width != (w ? w : 1) || image.height != (h ? h : 1)) {
        FuzzFail("%s: level %d is %d x %d", source, level, image.width, image.height);
      }
      if (image.size != ImageBytes(texture, image)) {
        FuzzFail("%s: level %d face %d holds %zu bytes", source, level, face, image.size);
      }
      if (image.bytes < texture.block || image.bytes + image.size > texture.block + texture.size) {
        FuzzFail("%s: level %d face %d lies outside the block", source, level, face);
      }
      sum += image.size;
    }
  }
  if (sum != texture.size)
    FuzzFail("%s: images of %zu bytes in a block of %zu", source, sum, texture.size);
  unsigned all = 0;
  for (size_t i = 0; i < texture.size; ++i) all = all * 31 + texture.block[i];
  return all;
}

bool SameImages(const TextureData& a, const TextureData& b) {
  for (int32_t level = 0; level < a.levels; ++level) {
    for (int32_t face = 0; face < a.faces; ++face) {
      const TextureImage &x = a.images[level][face], &y = b.images[level][face];
      if (x.size != y.size || memcmp(x.bytes, y.bytes, x.size) != 0) return false;
    }
  }
  return true;
}

}  // namespace

void FuzzTextureFile(const ImageFormat& format, const uint8_t* data, size_t size) {
  const char* path = WriteInputFile(data, size, (std::string(".") + format.endings[0]).c_str());
  TakePrinted();
  TextureData fromFile, fromMemory, before;
  memset(&before, 0xA5, sizeof before);
  fromFile = fromMemory = before;
  int fileResult = format.readTextureFile(path, &fromFile);
  ImageError fileError = GetImageError();
  std::string filePrinted = TakePrinted();
  int memoryResult = format.readTextureMemory(path, data, size, &fromMemory);
  ImageError memoryError = GetImageError();
  std::string memoryPrinted = TakePrinted();
  RemoveInputFile();
  // In place, for a file of this format (another's goes to its own row):
  // the same result, line and texture, images where they lie or in a block.
  if (format.hasSignature(data, size)) {
    TextureData inPlace = before;
    int placed = ReadTextureInPlace(path, data, size, &inPlace);
    std::string placedPrinted = TakePrinted();
    if (placed != memoryResult || GetImageError() != memoryError ||
        placedPrinted != memoryPrinted) {
      FuzzFail("in place (%d, \"%s\") and from memory (%d, \"%s\") disagree", placed,
               placedPrinted.c_str(), memoryResult, memoryPrinted.c_str());
    }
    if (placed == 1) {
      if (!SameImages(inPlace, fromMemory)) FuzzFail("in place and from memory give other images");
      for (int32_t level = 0; !inPlace.block && level < inPlace.levels; ++level) {
        for (int32_t face = 0; face < inPlace.faces; ++face) {
          const TextureImage& image = inPlace.images[level][face];
          if (image.bytes < data || image.bytes + image.size > data + size) {
            FuzzFail("an image read in place lies outside the input");
          }
        }
      }
      FreeTextureData(&inPlace);
    } else if (memcmp(&inPlace, &before, sizeof before) != 0) {
      FuzzFail("a refusal in place changed the output");
    }
  }

  unsigned fileSum = CheckTexture("from a file", fileResult, fromFile, before);
  unsigned memorySum = CheckTexture("from memory", memoryResult, fromMemory, before);
  if (fileResult != memoryResult || fileError != memoryError || filePrinted != memoryPrinted) {
    FuzzFail("memory (%d, cause %d, \"%s\") and file (%d, cause %d, \"%s\") disagree", memoryResult,
             memoryError, memoryPrinted.c_str(), fileResult, fileError, filePrinted.c_str());
  }
  if (fileResult == 1) {
    // Everything but where the blocks lie must match.
    TextureData a = fromFile, b = fromMemory;
    a.block = b.block = nullptr;
    memset(a.images, 0, sizeof a.images);
    memset(b.images, 0, sizeof b.images);
    if (memcmp(&a, &b, sizeof a) != 0 || fileSum != memorySum ||
        !SameImages(fromFile, fromMemory)) {
      FuzzFail("memory and file give other textures");
    }
    if (filePrinted.size() > 0)
      FuzzFail("a texture that was read printed \"%s\"", filePrinted.c_str());
    FreeTextureData(&fromFile);
    FreeTextureData(&fromMemory);
  } else if (filePrinted.rfind("[ERROR] The file ", 0) != 0 || filePrinted.back() != '\n' ||
             filePrinted.find('\n') != filePrinted.size() - 1) {
    FuzzFail("a refusal printed \"%s\", not one line", filePrinted.c_str());
  }
}
