// What the texture-file readers (DDS, KTX, KTX2) share: the one table of
// the formats they hand out, the sizes of levels from a format's block
// size, the single block every image lies in, and the entry points that
// open, decode, close and report once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quillmere/texture_file.h>
#include "image_core.h"

namespace quillmere {

// One stored format and the names each container gives it (0: none).
typedef TextureFormatInfo TextureFormat;

// Every format, the row after the last with a NULL name.
extern const TextureFormat kTextureFormats[];
const TextureFormat* FindTextureFormatByDxgi(uint32_t dxgi);
const TextureFormat* FindTextureFormatByVulkan(uint32_t vulkan);
// KTX: the internal format, and for pixels the format and type, as stored.
const TextureFormat* FindTextureFormatByGl(uint32_t internalFormat, uint32_t format, uint32_t type);

// The largest side a texture file may give (QUILLMERE_TEXTURE_MAX_LEVELS
// levels make its full chain).
const uint32_t kMaxTextureSide = 1u << (QUILLMERE_TEXTURE_MAX_LEVELS - 1);

// The bytes of one image of the format, w x h pixels: whole 4x4 blocks, or
// tightly packed pixels. w, h at most kMaxTextureSide, so this cannot wrap.
uint64_t TextureImageBytes(const TextureFormat& format, uint32_t width, uint32_t height);

// Sets the texture's format fields from the row, checks the shape (sides
// from 1 to kMaxTextureSide, a level count within the full chain, square
// cube faces) and sets every image's width, height and size; *total
// receives their sum. Refuses (kImageBadHeader, kImageTooLarge past
// kMaxPixelBufferBytes or a limit of SetImageLimits: the sides of the first
// level, and the sum) before anything is allocated.
ImageStatus ShapeTexture(const TextureFormat& format, uint32_t width, uint32_t height,
                         uint32_t levels, uint32_t faces, TextureData* texture, uint64_t* total);

// The order the images lie in the block: each face's levels in turn (DDS),
// or each level's faces in turn (KTX, KTX2).
enum ImageOrder { kFaceByFace, kLevelByLevel };

// Takes the one block for the images ShapeTexture sized and points each
// image into it in the order given. The texture holds the block at once;
// a refusal after this frees it at the entry point.
ImageStatus AllocateTextureBlock(TextureData* texture, ImageOrder order);
// Points each image, in the order given, into bytes that hold them all one
// after another (the caller's memory: no block is taken).
void PlaceTextureImages(TextureData* texture, ImageOrder order, const unsigned char* bytes);

// How a decoder hands the images over: copied into a block of the
// texture's own, or (from memory only) left where they lie wherever they
// are stored as they are uploaded.
enum ImagePlacement { kCopyImages, kImagesInPlace };

// Everything between opening and closing: reads the stream into *texture.
typedef ImageStatus (*TextureDecoder)(ImageStream* stream, TextureData* texture,
                                      ImagePlacement placement);

// The readers' entry points: open, decode, close, then hand the texture
// over (1) or report the refusal once, free the block and hand over
// nothing (0).
int ReadTextureFileWith(TextureDecoder decode, const char* fileName, TextureData* texture);
int ReadTextureMemoryWith(TextureDecoder decode, const char* name, const unsigned char* data,
                          size_t size, TextureData* texture,
                          ImagePlacement placement = kCopyImages);

// The containers' decoders and signatures (dds_reader.cpp, ktx_reader.cpp).
ImageStatus DecodeDds(ImageStream* stream, TextureData* texture, ImagePlacement placement);
ImageStatus DecodeKtx(ImageStream* stream, TextureData* texture, ImagePlacement placement);
ImageStatus DecodeKtx2(ImageStream* stream, TextureData* texture, ImagePlacement placement);
int HasDdsSignature(const unsigned char* data, size_t size);
int HasKtxSignature(const unsigned char* data, size_t size);
int HasKtx2Signature(const unsigned char* data, size_t size);

// The format table's entry points, one pair a container.
int ReadDdsTexture(const char* fileName, TextureData* texture);
int ReadDdsTextureFromMemory(const char* name, const unsigned char* data, size_t size,
                             TextureData* texture);
int ReadKtxTexture(const char* fileName, TextureData* texture);
int ReadKtxTextureFromMemory(const char* name, const unsigned char* data, size_t size,
                             TextureData* texture);
int ReadKtx2Texture(const char* fileName, TextureData* texture);
int ReadKtx2TextureFromMemory(const char* name, const unsigned char* data, size_t size,
                              TextureData* texture);

}  // namespace quillmere
