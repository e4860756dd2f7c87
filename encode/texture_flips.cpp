#include "texture_flips.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "block_decode.h"
#include "block_encode.h"

namespace quillmere {
namespace {

// ---- Rows the other way round ----

// The 4x4 blocks' parts: S3TC colours (2-bit indices, a byte a row),
// explicit alpha (4 bits, two bytes a row) and interpolated alpha or
// RGTC channels (3-bit indices, 12 bits a row after two end points).
enum BlockPart { kColour, kExplicitAlpha, kInterpolated };

struct BlockLayout {
  int parts;
  BlockPart part[2];
};

bool LayoutOf(uint32_t internalFormat, BlockLayout* layout) {
  switch (internalFormat) {
    case QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1:
      *layout = {1, {kColour, kColour}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3:
      *layout = {2, {kExplicitAlpha, kColour}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5:
      *layout = {2, {kInterpolated, kColour}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RED_RGTC1:
    case QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1:
      *layout = {1, {kInterpolated, kInterpolated}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RG_RGTC2:
    case QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2:
      *layout = {2, {kInterpolated, kInterpolated}};
      return true;
  }
  return false;  // BPTC: its partitions and modes do not flip
}

// BC7 turns by being encoded again; BC6H not at all.
bool IsBc7(uint32_t internalFormat) {
  return internalFormat == QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM ||
         internalFormat == QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM;
}

// Reverses the first `rows` rows (4, or 2 for a level 2 rows high) of one
// 8-byte part.
void FlipPart(unsigned char* part, BlockPart kind, int rows) {
  if (kind == kColour) {
    for (int i = 0; i < rows / 2; ++i) {
      unsigned char swap = part[4 + i];
      part[4 + i] = part[4 + rows - 1 - i];
      part[4 + rows - 1 - i] = swap;
    }
  } else if (kind == kExplicitAlpha) {
    for (int i = 0; i < rows / 2; ++i) {
      for (int b = 0; b < 2; ++b) {
        unsigned char swap = part[2 * i + b];
        part[2 * i + b] = part[2 * (rows - 1 - i) + b];
        part[2 * (rows - 1 - i) + b] = swap;
      }
    }
  } else {
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= uint64_t{part[2 + i]} << (8 * i);
    uint64_t flipped = bits;
    for (int row = 0; row < rows; ++row) {
      uint64_t mask = uint64_t{0xFFF} << (12 * (rows - 1 - row));
      flipped &= ~(uint64_t{0xFFF} << (12 * row));
      flipped |= ((bits & mask) >> (12 * (rows - 1 - row))) << (12 * row);
    }
    for (int i = 0; i < 6; ++i) part[2 + i] = static_cast<unsigned char>(flipped >> (8 * i));
  }
}

void SwapBytes(unsigned char* a, unsigned char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char swap = a[i];
    a[i] = b[i];
    b[i] = swap;
  }
}

void FlipPixels(TextureImage* image, int32_t pixelBytes) {
  unsigned char* rows = const_cast<unsigned char*>(image->bytes);
  size_t row = static_cast<size_t>(image->width) * pixelBytes;
  for (int32_t y = 0; y < image->height / 2; ++y) {
    SwapBytes(rows + y * row, rows + (image->height - 1 - y) * row, row);
  }
}

void FlipBlocks(TextureImage* image, const BlockLayout& layout, int32_t blockBytes) {
  unsigned char* blocks = const_cast<unsigned char*>(image->bytes);
  size_t across = (static_cast<size_t>(image->width) + 3) / 4;
  size_t blockRows = (static_cast<size_t>(image->height) + 3) / 4;
  size_t rowBytes = across * blockBytes;
  for (size_t y = 0; y < blockRows / 2; ++y) {
    SwapBytes(blocks + y * rowBytes, blocks + (blockRows - 1 - y) * rowBytes, rowBytes);
  }
  int rows = image->height >= 4 ? 4 : image->height;
  if (rows < 2) return;
  for (size_t i = 0; i < across * blockRows; ++i) {
    for (int p = 0; p < layout.parts; ++p) {
      FlipPart(blocks + i * blockBytes + 8 * p, layout.part[p], rows);
    }
  }
}

// ---- Levels whose blocks do not turn: decoded and encoded again ----

// Blocks turn exactly when each block row holds 4 rows of the picture, or
// when there is one row of blocks (levels of 1 and 2 rows). Elsewhere the
// last block row is partial: turned, its real rows would land at the
// wrong end of the first.
bool TurnsExactly(int32_t height) {
  return height % 4 == 0 || height <= 2;
}

// The encoder's kind for a format's levels made again (signed RGTC as
// unsigned, 128 higher, as block_decode.h decodes it).
BlockKind ReencodingOf(uint32_t internalFormat) {
  switch (internalFormat) {
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1:
      return kBc1Alpha;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3:
      return kBc2;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5:
      return kBc3;
    case QUILLMERE_GL_COMPRESSED_RED_RGTC1:
    case QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1:
      return kBc4;
    case QUILLMERE_GL_COMPRESSED_RG_RGTC2:
    case QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2:
      return kBc5;
    case QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
      return kBc7;
  }
  return kBc1;  // without alpha, sRGB or not
}

// Decodes the level into rgba (width x height x 4), turns its rows and
// encodes it again where it lies.
void ReencodeTurned(TextureImage* image, uint32_t internalFormat, unsigned char* rgba) {
  unsigned char* blocks = const_cast<unsigned char*>(image->bytes);
  DecodeBlocks(blocks, image->width, image->height, internalFormat, rgba);
  TextureImage pixels = {rgba, 0, image->width, image->height};
  FlipPixels(&pixels, 4);
  EncodeBlocks(rgba, image->width, image->height, 4, ReencodingOf(internalFormat), blocks);
  if (internalFormat != QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1 &&
      internalFormat != QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2) {
    return;
  }
  // Signed: each channel's 8 bytes begin with its two end points, 128 down.
  size_t count = image->size / 8;
  for (size_t i = 0; i < count; ++i) {
    blocks[i * 8] ^= 0x80;
    blocks[i * 8 + 1] ^= 0x80;
  }
}

}  // namespace

bool CanFlipRows(const TextureData& texture) {
  if (texture.faces != 1 || texture.target == QUILLMERE_GL_TEXTURE_CUBE_MAP) return false;
  BlockLayout layout = {};
  return !texture.compressed || LayoutOf(texture.internalFormat, &layout) ||
         IsBc7(texture.internalFormat);
}

bool CopyImagesToBlock(TextureData* texture) {
  unsigned char* block = static_cast<unsigned char*>(malloc(texture->size ? texture->size : 1));
  if (!block) return false;
  unsigned char* at = block;
  for (int32_t level = 0; level < texture->levels; ++level) {
    for (int32_t face = 0; face < texture->faces; ++face) {
      TextureImage& image = texture->images[level][face];
      memcpy(at, image.bytes, image.size);
      image.bytes = at;
      at += image.size;
    }
  }
  texture->block = block;
  return true;
}

bool FlipTextureRows(TextureData* texture) {
  BlockLayout layout = {};
  if (texture->compressed) LayoutOf(texture->internalFormat, &layout);
  // One buffer of pixels, as large as the largest level made again.
  bool reencodeAll = texture->compressed && IsBc7(texture->internalFormat);
  size_t largest = 0;
  for (int32_t level = 0; texture->compressed && level < texture->levels; ++level) {
    const TextureImage& image = texture->images[level][0];
    if (TurnsExactly(image.height) && !reencodeAll) continue;
    size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (pixels > largest) largest = pixels;
  }
  unsigned char* rgba = nullptr;
  if (largest) {
    rgba = static_cast<unsigned char*>(malloc(largest * 4));
    if (!rgba) return false;
  }
  for (int32_t level = 0; level < texture->levels; ++level) {
    for (int32_t face = 0; face < texture->faces; ++face) {
      TextureImage* image = &texture->images[level][face];
      if (!texture->compressed) {
        FlipPixels(image, texture->blockBytes);
      } else if (TurnsExactly(image->height) && !reencodeAll) {
        FlipBlocks(image, layout, texture->blockBytes);
      } else {
        ReencodeTurned(image, texture->internalFormat, rgba);
      }
    }
  }
  free(rgba);
  return true;
}

}  // namespace quillmere
