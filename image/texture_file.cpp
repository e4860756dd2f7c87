// Texture files: the formats the containers hand out, the sizes and the
// block of their images, the shared entry points and the public readers,
// which tell the containers apart by their first bytes.

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "texture_container.h"

namespace quillmere {

// premultiplied lies where topRowFirst's padding was: on 64-bit targets the
// fields after it keep the places that programs built without it know.
static_assert(sizeof(void*) != 8 ||
                  (offsetof(TextureData, block) == 56 && offsetof(TextureData, images) == 72),
              "TextureData's fields after premultiplied moved");

// clang-format off
const TextureFormat kTextureFormats[] = {
    // name          internal format                                    format                 type                      blocks bytes dxgi vulkan
    // DXGI has one BC1 (and one BC1 sRGB): a file's 71 or 72 is the form
    // with alpha, listed first, and the form without is written as it too.
    {"BC1",          QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1,            0, 0,                                            true,   8,  71,  133},
    {"BC1",          QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1,             0, 0,                                            true,   8,  71,  131},
    {"BC1 sRGB",     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1,      0, 0,                                            true,   8,  72,  134},
    {"BC1 sRGB",     QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1,            0, 0,                                            true,   8,  72,  132},
    {"BC2",          QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3,            0, 0,                                            true,   16, 74,  135},
    {"BC2 sRGB",     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3,      0, 0,                                            true,   16, 75,  136},
    {"BC3",          QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5,            0, 0,                                            true,   16, 77,  137},
    {"BC3 sRGB",     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,      0, 0,                                            true,   16, 78,  138},
    {"BC4",          QUILLMERE_GL_COMPRESSED_RED_RGTC1,                 0, 0,                                            true,   8,  80,  139},
    {"BC4 signed",   QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1,          0, 0,                                            true,   8,  81,  140},
    {"BC5",          QUILLMERE_GL_COMPRESSED_RG_RGTC2,                  0, 0,                                            true,   16, 83,  141},
    {"BC5 signed",   QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2,           0, 0,                                            true,   16, 84,  142},
    {"BC6H",         QUILLMERE_GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT,   0, 0,                                            true,   16, 95,  143},
    {"BC6H signed",  QUILLMERE_GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT,     0, 0,                                            true,   16, 96,  144},
    {"BC7",          QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM,           0, 0,                                            true,   16, 98,  145},
    {"BC7 sRGB",     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM,     0, 0,                                            true,   16, 99,  146},
    {"RGBA8",        QUILLMERE_GL_RGBA8,         QUILLMERE_GL_RGBA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  28,  37},
    {"RGBA8 sRGB",   QUILLMERE_GL_SRGB8_ALPHA8,  QUILLMERE_GL_RGBA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  29,  43},
    {"BGRA8",        QUILLMERE_GL_RGBA8,         QUILLMERE_GL_BGRA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  87,  44},
    {"BGRA8 sRGB",   QUILLMERE_GL_SRGB8_ALPHA8,  QUILLMERE_GL_BGRA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  91,  50},
    {"BGRX8",        QUILLMERE_GL_RGB8,          QUILLMERE_GL_BGRA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  88,  0},
    {"BGRX8 sRGB",   QUILLMERE_GL_SRGB8,         QUILLMERE_GL_BGRA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  93,  0},
    {"RGBX8",        QUILLMERE_GL_RGB8,          QUILLMERE_GL_RGBA,      QUILLMERE_GL_UNSIGNED_BYTE,                     false,  4,  0,   0},
    {"RGB8",         QUILLMERE_GL_RGB8,          QUILLMERE_GL_RGB,       QUILLMERE_GL_UNSIGNED_BYTE,                     false,  3,  0,   23},
    {"RGB8 sRGB",    QUILLMERE_GL_SRGB8,         QUILLMERE_GL_RGB,       QUILLMERE_GL_UNSIGNED_BYTE,                     false,  3,  0,   29},
    {"BGR8",         QUILLMERE_GL_RGB8,          QUILLMERE_GL_BGR,       QUILLMERE_GL_UNSIGNED_BYTE,                     false,  3,  0,   30},
    {"BGR8 sRGB",    QUILLMERE_GL_SRGB8,         QUILLMERE_GL_BGR,       QUILLMERE_GL_UNSIGNED_BYTE,                     false,  3,  0,   36},
    {"RG8",          QUILLMERE_GL_RG8,           QUILLMERE_GL_RG,        QUILLMERE_GL_UNSIGNED_BYTE,                     false,  2,  49,  16},
    {"R8",           QUILLMERE_GL_R8,            QUILLMERE_GL_RED,       QUILLMERE_GL_UNSIGNED_BYTE,                     false,  1,  61,  9},
    {"L8",           QUILLMERE_GL_LUMINANCE8,    QUILLMERE_GL_LUMINANCE, QUILLMERE_GL_UNSIGNED_BYTE,                     false,  1,  0,   0},
    {"A8",           QUILLMERE_GL_ALPHA8,        QUILLMERE_GL_ALPHA,     QUILLMERE_GL_UNSIGNED_BYTE,                     false,  1,  65,  0},
    {nullptr, 0, 0, 0, false, 0, 0, 0},
};
// clang-format on

const TextureFormat* FindTextureFormatByDxgi(uint32_t dxgi) {
  // Rows are tried from the top and the first match wins, so where two rows share a number their
  // order in the table decides which one a file gets. The loop ends at the row with the NULL name.
  for (const TextureFormat* format = kTextureFormats; format->name; ++format) {
    // 0 marks a row that has no DXGI number. Without the test for it, a query of 0 would match the
    // first such row, RGBX8, instead of finding nothing.
    if (dxgi != 0 && format->dxgi == dxgi) return format;
  }
  return nullptr;
}

const TextureFormat* FindTextureFormatByVulkan(uint32_t vulkan) {
  for (const TextureFormat* format = kTextureFormats; format->name; ++format) {
    // Vulkan numbers other than 0 stand in one row each, so here the order of rows does not
    // matter. A query of 0 would otherwise match BGRX8, the first row without a number.
    if (vulkan != 0 && format->vulkan == vulkan) return format;
  }
  return nullptr;
}

}  // namespace quillmere

// TextureFormat is a typedef of TextureFormatInfo, so the row passes through without conversion.
// The pointer leads into the constant table: it stays good for the whole run and is not to be
// freed.
const TextureFormatInfo* FindTextureFormat(uint32_t internalFormat, uint32_t format,
                                           uint32_t type) {
  return quillmere::FindTextureFormatByGl(internalFormat, format, type);
}

namespace quillmere {

const TextureFormat* FindTextureFormatByGl(uint32_t internalFormat, uint32_t format,
                                           uint32_t type) {
  for (const TextureFormat* row = kTextureFormats; row->name; ++row) {
    // All three values must agree, because the internal format alone is ambiguous: RGBA8 and BGRA8
    // share one and differ only in the pixel format. Block-compressed rows hold 0 for format and
    // type, so they are found only when the caller passes 0 for both.
    if (row->internalFormat == internalFormat && row->format == format && row->type == type) {
      return row;
    }
  }
  return nullptr;
}

uint64_t TextureImageBytes(const TextureFormat& format, uint32_t width, uint32_t height) {
  // Widening the first factor makes the whole product 64-bit. At 65536 x 65536 pixels of 4 bytes
  // it is 2^34, which 32 bits cannot hold.
  if (!format.compressed) return uint64_t{width} * height * format.blockBytes;
  // Each side is rounded up to whole blocks by itself. A 5 x 5 BC1 image is 2 x 2 blocks of 8
  // bytes, 32 in all, and a 1 x 1 level still takes one full block.
  return uint64_t{(width + 3) / 4} * ((height + 3) / 4) * format.blockBytes;
}

namespace {

// Counts the levels from the longer side down to 1, halving and rounding down: 256 x 64 gives 9, 5
// x 3 gives 3 (5, 2, 1), and 65536 gives 17.
uint32_t FullChain(uint32_t width, uint32_t height) {
  uint32_t levels = 1;
  for (uint32_t side = width > height ? width : height; side > 1; side /= 2) ++levels;
  return levels;
}

}  // namespace

// The checks on shape come before the first write to the texture, and later steps rely on them:
// the sides fit int32_t, and level and face stay inside the images array. Only the limit on the
// sum is tested afterwards, since it needs the sizes; a refusal there leaves the fields filled in
// but *total unset.
ImageStatus ShapeTexture(const TextureFormat& format, uint32_t width, uint32_t height,
                         uint32_t levels, uint32_t faces, TextureData* texture, uint64_t* total) {
  if (width == 0 || height == 0 || levels == 0) return Refused(kImageBadHeader);
  if (width > kMaxTextureSide || height > kMaxTextureSide) {
    return RefusedBecause(kImageTooLarge, "is wider or higher than 65536 pixels");
  }
  if (!SidesWithinLimits(width, height)) return Refused(kImageTooLarge);
  // Besides refusing a malformed file, this bounds the level index used below: with sides of at
  // most 65536 the full chain has 17 levels.
  if (levels > FullChain(width, height)) {
    return RefusedBecause(kImageBadHeader, "has more levels than its full mipmap chain");
  }
  // Either one plain image or a complete cube; a cube map with some of its faces absent is
  // refused.
  if (faces != 1 && faces != QUILLMERE_TEXTURE_MAX_FACES) return Refused(kImageBadHeader);
  if (faces == QUILLMERE_TEXTURE_MAX_FACES && width != height) {
    return RefusedBecause(kImageBadHeader, "is a cube map whose faces are not square");
  }
  texture->formatName = format.name;
  texture->target = faces == 1 ? QUILLMERE_GL_TEXTURE_2D : QUILLMERE_GL_TEXTURE_CUBE_MAP;
  texture->internalFormat = format.internalFormat;
  texture->format = format.format;
  texture->type = format.type;
  texture->compressed = format.compressed ? 1 : 0;
  texture->blockBytes = static_cast<int32_t>(format.blockBytes);
  texture->width = static_cast<int32_t>(width);
  texture->height = static_cast<int32_t>(height);
  texture->levels = static_cast<int32_t>(levels);
  texture->faces = static_cast<int32_t>(faces);
  uint64_t sum = 0;
  for (uint32_t level = 0; level < levels; ++level) {
    // The shorter side reaches 0 before the longer one reaches 1, and is held at 1 from there on.
    // A 16 x 4 texture has 2 x 1 pixels at level 3, where 4 >> 3 would give 0.
    uint32_t w = width >> level ? width >> level : 1;
    uint32_t h = height >> level ? height >> level : 1;
    uint64_t bytes = TextureImageBytes(format, w, h);
    for (uint32_t face = 0; face < faces; ++face) {
      TextureImage& image = texture->images[level][face];
      // Only sizes are known at this stage. The pointer is set later by LayImages, through
      // AllocateTextureBlock or PlaceTextureImages.
      image.bytes = nullptr;
      image.size = static_cast<size_t>(bytes);
      image.width = static_cast<int32_t>(w);
      image.height = static_cast<int32_t>(h);
    }
    // At most 17 levels x 6 faces of below 2^36 bytes each: no wrap.
    sum += bytes * faces;
  }
  if (sum > ImageLimitsInForce().maxBytes) return Refused(kImageTooLarge);
  *total = sum;
  return Decoded();
}

namespace {

// Points each image, in the order given, at its place from bytes on; the
// sum of their sizes. (One body for the block and for the caller's bytes;
// a plain pointer, so that the compiler sees nothing read from a block not
// yet written.)
template <typename Byte>
size_t LayImages(TextureData* texture, ImageOrder order, Byte* bytes) {
  // Images are laid without gaps, each starting where the one before it ended. An 8 x 8 BC1
  // texture with four levels and one face has sizes 32, 8, 8 and 8, so they start at 0, 32, 40 and
  // 48, and 56 is returned.
  size_t at = 0;
  int32_t outer = order == kFaceByFace ? texture->faces : texture->levels;
  int32_t inner = order == kFaceByFace ? texture->levels : texture->faces;
  for (int32_t i = 0; i < outer; ++i) {
    for (int32_t j = 0; j < inner; ++j) {
      // The array is indexed by level and then face in both orders; only the loop that supplies
      // each index changes. For a cube with three levels, kFaceByFace visits [0][0], [1][0],
      // [2][0], then [0][1], while kLevelByLevel visits [0][0] to [0][5], then [1][0].
      TextureImage& image = order == kFaceByFace ? texture->images[j][i] : texture->images[i][j];
      image.bytes = bytes + at;
      at += image.size;
    }
  }
  return at;
}

}  // namespace

// Needs the level and face counts and the image sizes that ShapeTexture set. The total is added up
// again from those sizes, so the block matches exactly what LayImages walks over.
ImageStatus AllocateTextureBlock(TextureData* texture, ImageOrder order) {
  size_t total = 0;
  for (int32_t level = 0; level < texture->levels; ++level) {
    for (int32_t face = 0; face < texture->faces; ++face) {
      total += texture->images[level][face].size;
    }
  }
  // A texture of a few bytes still gets a block of its own.
  texture->block = static_cast<unsigned char*>(malloc(total ? total : 1));
  // The block is NULL here, so the free in Finish does nothing on this path.
  if (!texture->block) return Refused(kImageOutOfMemory);
  // The recorded size is the sum of the images, not the one byte asked for when that sum is 0.
  texture->size = LayImages(texture, order, texture->block);
  return Decoded();
}

// No length is passed and none is checked: the caller must already know that bytes holds the sum
// ShapeTexture reported. The block is left alone, and as Finish starts it at NULL, FreeTextureData
// will not free the caller's memory.
void PlaceTextureImages(TextureData* texture, ImageOrder order, const unsigned char* bytes) {
  texture->size = LayImages(texture, order, bytes);
}

namespace {

int Finish(ImageStream* stream, TextureDecoder decode, const char* name, TextureData* texture,
           ImagePlacement placement) {
  // Decoding goes into a local texture, so the caller's is written only on success and keeps its
  // former contents on a refusal. Success overwrites it without freeing a block it may have held.
  TextureData read;
  // Zeroing makes the block NULL, so it can be freed whether or not the decoder got as far as
  // allocating, and leaves the images outside the file's levels and faces with NULL pointers.
  memset(&read, 0, sizeof read);
  // The default for every container, set before decoding so that a decoder can still change it.
  read.topRowFirst = 1;
  ImageStatus status = decode(stream, &read, placement);
  // The stream is closed on success and refusal alike, before the outcome is looked at.
  StreamClose(stream);
  if (status.cause == kImageOk) {
    *texture = read;
  } else {
    free(read.block);
  }
  return FinishRead(status, name);
}

// The container whose signature the first bytes have.
TextureDecoder ChooseDecoder(const unsigned char* bytes, size_t size) {
  if (HasDdsSignature(bytes, size)) return DecodeDds;
  if (HasKtxSignature(bytes, size)) return DecodeKtx;
  if (HasKtx2Signature(bytes, size)) return DecodeKtx2;
  return nullptr;
}

// Has the shape of a TextureDecoder itself, so the public readers pass it to the shared entry
// points just as the single-format readers pass theirs.
ImageStatus DecodeAnyContainer(ImageStream* stream, TextureData* texture,
                               ImagePlacement placement) {
  const unsigned char* bytes;
  // Peeking does not consume: the chosen decoder starts again at the first byte and reads its own
  // signature. Short input may give fewer than 12 bytes, hence the size is handed on.
  size_t size = StreamPeek(stream, 12, &bytes);
  TextureDecoder decode = ChooseDecoder(bytes, size);
  if (!decode) {
    return RefusedBecause(kImageNotThisFormat, "is not a DDS, KTX or KTX2 file");
  }
  return decode(stream, texture, placement);
}

}  // namespace

int ReadTextureFileWith(TextureDecoder decode, const char* fileName, TextureData* texture) {
  ImageStream stream;
  // The pointers are tested before the file is opened, so a refusal here leaves no open stream
  // behind; from then on Finish does the closing.
  if (!fileName || !texture || !StreamOpenFile(&stream, fileName)) {
    return FinishRead(RefusedSilently(kImageCannotOpen), fileName);
  }
  // A file's bytes belong to the stream, which Finish closes, so the images have to be copied.
  return Finish(&stream, decode, fileName, texture, kCopyImages);
}

int ReadTextureMemoryWith(TextureDecoder decode, const char* name, const unsigned char* data,
                          size_t size, TextureData* texture, ImagePlacement placement) {
  // NULL data is accepted together with size 0 and treated as empty input; NULL with a size above
  // 0 is refused.
  if (!texture || (!data && size > 0)) {
    return FinishRead(RefusedSilently(kImageCannotOpen), name);
  }
  static const unsigned char kNothing[1] = {0};
  ImageStream stream;
  // Empty input gets the address of a static byte, so the stream has a real pointer even though it
  // may read nothing from it.
  StreamOpenMemory(&stream, data ? data : kNothing, size);
  return Finish(&stream, decode, name ? name : "(unnamed)", texture, placement);
}

// The single-format readers name their decoder outright and do not go through ChooseDecoder. Those
// that read from memory leave the placement at its default, kCopyImages.
int ReadDdsTexture(const char* fileName, TextureData* texture) {
  return ReadTextureFileWith(DecodeDds, fileName, texture);
}
int ReadDdsTextureFromMemory(const char* name, const unsigned char* data, size_t size,
                             TextureData* texture) {
  return ReadTextureMemoryWith(DecodeDds, name, data, size, texture);
}
int ReadKtxTexture(const char* fileName, TextureData* texture) {
  return ReadTextureFileWith(DecodeKtx, fileName, texture);
}
int ReadKtxTextureFromMemory(const char* name, const unsigned char* data, size_t size,
                             TextureData* texture) {
  return ReadTextureMemoryWith(DecodeKtx, name, data, size, texture);
}
int ReadKtx2Texture(const char* fileName, TextureData* texture) {
  return ReadTextureFileWith(DecodeKtx2, fileName, texture);
}
int ReadKtx2TextureFromMemory(const char* name, const unsigned char* data, size_t size,
                              TextureData* texture) {
  return ReadTextureMemoryWith(DecodeKtx2, name, data, size, texture);
}

}  // namespace quillmere

int ReadTextureFile(const char* fileName, TextureData* texture) {
  return quillmere::ReadTextureFileWith(quillmere::DecodeAnyContainer, fileName, texture);
}

int ReadTextureFromMemory(const char* name, const unsigned char* data, size_t size,
                          TextureData* texture) {
  return quillmere::ReadTextureMemoryWith(quillmere::DecodeAnyContainer, name, data, size, texture);
}

// Images may point straight into data, which must then outlive the texture and stay unchanged
// while it is in use. The decoder may still take a block for images not stored as they are
// uploaded, so FreeTextureData is needed here too.
int ReadTextureInPlace(const char* name, const unsigned char* data, size_t size,
                       TextureData* texture) {
  return quillmere::ReadTextureMemoryWith(quillmere::DecodeAnyContainer, name, data, size, texture,
                                          quillmere::kImagesInPlace);
}

void FreeTextureData(TextureData* texture) {
  if (!texture) return;
  // The block is the one allocation a texture owns; the image pointers lead into it or into the
  // caller's memory and are not freed. A plain copy of the struct shares the block, so only one of
  // the two may be passed here.
  free(texture->block);
  // Clears the block and image pointers, so that a second call on the same texture frees NULL and
  // does nothing.
  memset(texture, 0, sizeof *texture);
}
