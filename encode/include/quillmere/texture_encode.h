/* Textures made on the CPU, with no GL: a picture's levels filtered,
 * premultiplied and block-encoded into the TextureData that the readers of
 * texture files hand out (texture_file.h), and DDS and KTX2 files written
 * from it. The registry uploads such a texture with LoadTextureFromData
 * (texture_registry.h); the bake tool is a program over these functions.
 *
 * The work runs on the library's one pool of threads, a thread per CPU the
 * process may use, and gives the same bytes on any number of them.
 *
 * Usable from C (C99 and later) and C++; includes no GL header. */
#ifndef QUILLMERE_TEXTURE_ENCODE_H
#define QUILLMERE_TEXTURE_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include <quillmere/texture_file.h>
#include <quillmere/texture_flags.h>

/* A flag of EncodeTexture's own, beside those of texture_flags.h (encode
 * flags live from bit 24 up, load flags below):
 *   kEncodeHigh: the block formats' fits search further, for blocks closer
 *     to the picture at several times the time (BC7 tries more partitions
 *     and modes; the bake tool's --quality high). Pixel formats are made as
 *     without it. */
#ifdef __cplusplus
static const uint32_t kEncodeHigh = 1u << 24;
#else
enum { kEncodeHigh = 1 << 24 };
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a texture from width x height pixels of 1, 3 or 4 channels (one
 * 8-bit value; R, G, B; R, G, B, A), rows tightly packed, the first row
 * taken as the picture's top row, as DDS and KTX2 files store it (a grey
 * picture is R = G = B). internalFormat is the GL number of what to make:
 *   QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGB8 (pixels, 4 or 3 bytes each),
 *   QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1 (BC1: colour, no alpha),
 *   QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5 (BC3: colour and alpha),
 *   QUILLMERE_GL_COMPRESSED_RED_RGTC1 (BC4: red),
 *   QUILLMERE_GL_COMPRESSED_RG_RGTC2 (BC5: red and green),
 *   QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM (BC7: colour and alpha),
 * or the sRGB form of the first four and of BC7 (QUILLMERE_GL_SRGB8_ALPHA8,
 * ..., which imply kTextureSrgb; kTextureSrgb picks them too). flags:
 * kTextureMipmaps, kTextureSrgb, kTexturePremultiply, kTextureFlipRows and
 * kTextureNormalMap (texture_flags.h), and kEncodeHigh (above). A picture of
 * a kTextureEncode or kTextureEncodeBc7 load (texture_registry.h), given
 * with the load's flags and the format that load stores, gives the same
 * blocks.
 *
 * Fills *out as ReadTextureFile does, every level in one block (free it
 * with FreeTextureData), and returns 1; returns 0, leaving *out as it was,
 * with GetEncodeError saying why. */
QUILLMERE_API int EncodeTexture(const unsigned char* pixels, int32_t width, int32_t height,
                                int32_t channels, unsigned int internalFormat, uint32_t flags,
                                TextureData* out);

/* Writes the texture to path as a DDS file or a KTX2 file, by the path's
 * ending (.dds or .ktx2, any letter case): to a temporary beside it, synced,
 * then renamed into place, so that path never holds part of a file. Returns
 * 1, or 0 with GetEncodeError saying why (nothing is left behind). */
QUILLMERE_API int WriteTextureFile(const char* path, const TextureData* data);

/* The same file in memory: container is "dds" or "ktx2". *bytes (free it
 * with free) and *size are set and 1 returned; 0 with GetEncodeError
 * otherwise. */
QUILLMERE_API int WriteTextureToMemory(const TextureData* data, const char* container,
                                       unsigned char** bytes, size_t* size);

/* Why the last call of this thread that returned 0 did; empty after one
 * that succeeded. */
QUILLMERE_API const char* GetEncodeError(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_TEXTURE_ENCODE_H */
