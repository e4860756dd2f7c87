/* Texture files: DDS, KTX and KTX2 containers, whose levels are already in
 * the layout a GL takes (S3TC, RGTC and BPTC blocks, or 8-bit pixels), read
 * as they are stored: no decode, no conversion.
 *
 * On success a reader returns 1 and fills *texture: every level of every
 * face lies in one malloc'ed block, released with FreeTextureData. On
 * failure it returns 0, hands over nothing and leaves *texture as it was;
 * a file that cannot be opened fails silently, a file whose contents are
 * refused is reported with one "[ERROR] The file NAME <cause>" line, and
 * GetImageError (image_readers.h) gives the cause either way.
 *
 * The formats are named by their OpenGL enum values, defined here as plain
 * numbers so that no GL header is needed.
 *
 * Usable from C (C99 and later) and C++. */
#ifndef QUILLMERE_TEXTURE_FILE_H
#define QUILLMERE_TEXTURE_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <quillmere/image_readers.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Targets. */
#define QUILLMERE_GL_TEXTURE_2D 0x0DE1u
#define QUILLMERE_GL_TEXTURE_CUBE_MAP 0x8513u

/* Compressed internal formats: S3TC (BC1 to BC3), its sRGB forms, RGTC
 * (BC4, BC5) and BPTC (BC6H, BC7). */
#define QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1 0x83F0u
#define QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1 0x83F1u
#define QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3 0x83F2u
#define QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5 0x83F3u
#define QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1 0x8C4Cu
#define QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1 0x8C4Du
#define QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3 0x8C4Eu
#define QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5 0x8C4Fu
#define QUILLMERE_GL_COMPRESSED_RED_RGTC1 0x8DBBu
#define QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1 0x8DBCu
#define QUILLMERE_GL_COMPRESSED_RG_RGTC2 0x8DBDu
#define QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2 0x8DBEu
#define QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM 0x8E8Cu
#define QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM 0x8E8Du
#define QUILLMERE_GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT 0x8E8Eu
#define QUILLMERE_GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT 0x8E8Fu

/* Uncompressed internal formats. */
#define QUILLMERE_GL_RGBA8 0x8058u
#define QUILLMERE_GL_RGB8 0x8051u
#define QUILLMERE_GL_SRGB8_ALPHA8 0x8C43u
#define QUILLMERE_GL_SRGB8 0x8C41u
#define QUILLMERE_GL_R8 0x8229u
#define QUILLMERE_GL_RG8 0x822Bu
#define QUILLMERE_GL_LUMINANCE8 0x8040u
#define QUILLMERE_GL_ALPHA8 0x803Cu

/* Pixel formats and the one pixel type of the uncompressed layouts. */
#define QUILLMERE_GL_RGBA 0x1908u
#define QUILLMERE_GL_BGRA 0x80E1u
#define QUILLMERE_GL_RGB 0x1907u
#define QUILLMERE_GL_BGR 0x80E0u
#define QUILLMERE_GL_RED 0x1903u
#define QUILLMERE_GL_RG 0x8227u
#define QUILLMERE_GL_LUMINANCE 0x1909u
#define QUILLMERE_GL_ALPHA 0x1906u
#define QUILLMERE_GL_UNSIGNED_BYTE 0x1401u

/* The most levels a texture file may hold (a chain from 65536 down to 1),
 * and faces (a cube map's six). */
#define QUILLMERE_TEXTURE_MAX_LEVELS 17
#define QUILLMERE_TEXTURE_MAX_FACES 6

/* One level of one face: where its bytes lie in the block. */
typedef struct TextureImage {
  const unsigned char* bytes;
  size_t size;
  int32_t width, height; /* in pixels */
} TextureImage;

typedef struct TextureData {
  /* A short name of the stored format for messages: "BC1", "BC7 sRGB",
   * "BGRA8", ... */
  const char* formatName;
  uint32_t target;         /* QUILLMERE_GL_TEXTURE_2D or _CUBE_MAP */
  uint32_t internalFormat; /* the GL internal format, sRGB where the file says so */
  /* The pixel format and type of an uncompressed layout (for glTexImage2D);
   * 0 and 0 for a compressed one. */
  uint32_t format, type;
  int32_t compressed; /* 1: 4x4 blocks; 0: pixels, rows tightly packed */
  /* Bytes of one 4x4 block (8 or 16) when compressed, of one pixel
   * otherwise. */
  int32_t blockBytes;
  int32_t width, height; /* of level 0 */
  int32_t levels;        /* 1 to QUILLMERE_TEXTURE_MAX_LEVELS; may stop short of 1x1 */
  int32_t faces;         /* 1, or 6 in the order +X, -X, +Y, -Y, +Z, -Z */
  /* 1 when each image begins with the picture's top row (DDS, KTX2 unless
   * its orientation says otherwise), 0 when with its bottom row. */
  int32_t topRowFirst;
  /* 1 when the file says its colour is premultiplied by alpha: a DDS file's
   * DX10 alpha mode 2 or FourCC DXT2 or DXT4, a KTX2 file's data format
   * descriptor flag; 0 otherwise (always for KTX). */
  int32_t premultiplied;
  /* The one malloc'ed block every image lies in; NULL when the images lie
   * in the caller's memory (ReadTextureInPlace). */
  unsigned char* block;
  size_t size; /* its bytes: the sum of the images' sizes */
  TextureImage images[QUILLMERE_TEXTURE_MAX_LEVELS][QUILLMERE_TEXTURE_MAX_FACES];
} TextureData;

/* Reads a DDS, KTX or KTX2 file, told apart by its first bytes. */
QUILLMERE_API int ReadTextureFile(const char* fileName, TextureData* texture);
/* The same from size bytes at data, read in place and never past their
 * end; name is used only in messages. */
QUILLMERE_API int ReadTextureFromMemory(const char* name, const unsigned char* data, size_t size,
                                        TextureData* texture);
/* The same without copying what is stored as it is uploaded: the images
 * point into data, which the caller keeps until done with them, and block
 * is NULL. Files whose images must be unpacked first (KTX rows padded to 4
 * bytes, Zstandard-compressed KTX2 levels) get a block of their own, as
 * from ReadTextureFromMemory. Results and messages are those of
 * ReadTextureFromMemory. */
QUILLMERE_API int ReadTextureInPlace(const char* name, const unsigned char* data, size_t size,
                                     TextureData* texture);
/* Frees the block and empties *texture (no levels); NULL or an emptied
 * texture is left alone. */
QUILLMERE_API void FreeTextureData(TextureData* texture);

/* A stored format as the readers and writers know it, and the numbers each
 * container names it by. Fields may be added at the end. */
typedef struct TextureFormatInfo {
  const char* name;        /* as TextureData's formatName */
  uint32_t internalFormat; /* the GL internal format */
  uint32_t format, type;   /* of pixels; 0, 0 for blocks */
  int32_t compressed;      /* 1: 4x4 blocks */
  uint32_t blockBytes;     /* of a 4x4 block, or of a pixel */
  uint32_t dxgi;           /* a DDS file's DX10 header names it by this DXGI_FORMAT; 0: none */
  uint32_t vulkan;         /* a KTX2 file's vkFormat; 0: none */
} TextureFormatInfo;

/* The format stored as internalFormat (with format and type, both 0 for
 * blocks, as TextureData has them); NULL for one the library does not
 * know. */
QUILLMERE_API const TextureFormatInfo* FindTextureFormat(uint32_t internalFormat, uint32_t format,
                                                         uint32_t type);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_TEXTURE_FILE_H */
