/* The flags of a load (texture_registry.h) and of an encode
 * (texture_encode.h), defined once for both libraries. Combined with |.
 *
 *   kTextureCompress: S3TC (DXT1 for 3 channels, DXT5 for 4) encoded by the
 *     GL during the upload. Loads only.
 *   kTextureEncode: S3TC encoded by the library on every core, uploaded
 *     with glCompressedTexImage2D. Takes precedence over kTextureCompress.
 *     Loads only (EncodeTexture is told the format it makes).
 *   kTextureEncodeBc7: BC7 (BPTC) encoded by the library on every core, for
 *     3 and 4 channels, where the GL has GL_ARB_texture_compression_bptc or
 *     is GL 4.2 or later; takes precedence over the two above. Where the GL
 *     lacks it, a warning names what it lacks and the load goes on as
 *     without the flag (S3TC with kTextureEncode, else the pixels as they
 *     are). Loads only.
 *   kTextureMipmaps: a full mipmap chain down to 1x1. Levels made on the
 *     CPU are each filtered from the one before (in linear light with
 *     kTextureSrgb), the same bytes on any number of CPUs.
 *   kTextureFlipRows: a load's texture begins with the picture's bottom
 *     row, whatever the file (see LoadTextureWithFlags); an encode stores
 *     the rows it is given the other way round, the last row first.
 *   kTextureSrgb: the picture's colour values are sRGB-encoded: the texture
 *     is stored in an sRGB format and every mipmap level is made in linear
 *     light (colour decoded, filtered and encoded back to the nearest sRGB
 *     value; alpha filtered as it is). A one-channel picture a load takes is
 *     coverage, not colour, unless kTextureGrey; EncodeTexture takes it as
 *     grey (R = G = B).
 *   kTexturePremultiply: each colour value c of a 4-channel picture is
 *     multiplied by its alpha a before any filtering or encoding:
 *     (c * a + 127) / 255 in integers; with kTextureSrgb, in linear light
 *     (the sRGB value nearest to linear(c) * a / 255). Alpha is kept, and
 *     levels are then filtered without weighting colour by alpha.
 *   kTextureGrey: a one-channel picture is grey, not coverage: sampled as
 *     (v, v, v, 1) instead of (0, 0, 0, v), and kTextureSrgb applies to it.
 *     Loads only.
 *   kTextureNormalMap: the picture is a normal map (x, y, z in R, G, B as
 *     0..255 for -1..1): every level made is renormalised to unit length,
 *     and nothing is taken for colour. Encodes only.
 *
 * Usable from C (C99 and later) and C++: constants of type uint32_t in C++,
 * enumeration constants in C. */
#ifndef QUILLMERE_TEXTURE_FLAGS_H
#define QUILLMERE_TEXTURE_FLAGS_H

#include <stdint.h>

#ifdef __cplusplus
static const uint32_t kTextureCompress = 1u << 0;
static const uint32_t kTextureEncode = 1u << 1;
static const uint32_t kTextureMipmaps = 1u << 2;
static const uint32_t kTextureFlipRows = 1u << 3;
static const uint32_t kTextureSrgb = 1u << 4;
static const uint32_t kTexturePremultiply = 1u << 5;
static const uint32_t kTextureNormalMap = 1u << 6;
static const uint32_t kTextureGrey = 1u << 7;
static const uint32_t kTextureEncodeBc7 = 1u << 8;
#else
enum {
  kTextureCompress = 1 << 0,
  kTextureEncode = 1 << 1,
  kTextureMipmaps = 1 << 2,
  kTextureFlipRows = 1 << 3,
  kTextureSrgb = 1 << 4,
  kTexturePremultiply = 1 << 5,
  kTextureNormalMap = 1 << 6,
  kTextureGrey = 1 << 7,
  kTextureEncodeBc7 = 1 << 8
};
#endif

#endif /* QUILLMERE_TEXTURE_FLAGS_H */
