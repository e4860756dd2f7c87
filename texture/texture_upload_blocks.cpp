// Texture files uploaded as they are stored. The file is read whole into
// one block (image/texture_file.cpp); each level of each face then goes to
// the GL as it lies there. What the GL cannot take is refused before a
// texture is made: a format whose extension it lacks, a size past its
// limit.
#define GL_GLEXT_PROTOTYPES
#include "texture_upload_blocks.h"

#include <GL/glext.h>

#include <quillmere/image_readers.h>
#include <quillmere/texture_registry.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl_state.h"
#include "texture_reasons.h"

namespace quillmere {

namespace {

// ---- What the current GL offers ----

// The extension a format needs, or null when the GL takes it whatever it
// offers; *satisfied says whether this GL has it.
const char* NeededExtension(const GlOffer& offer, GLenum internalFormat, bool* satisfied) {
  switch (internalFormat) {
    case GL_COMPRESSED_RGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_RGBA_S3TC_DXT1_EXT:
    case GL_COMPRESSED_RGBA_S3TC_DXT3_EXT:
    case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT:
      *satisfied = offer.s3tc;
      return "GL_EXT_texture_compression_s3tc";
    case GL_COMPRESSED_SRGB_S3TC_DXT1_EXT:
    case GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1_EXT:
    case GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3_EXT:
    case GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT:
      *satisfied = offer.s3tcSrgb;
      return "GL_EXT_texture_compression_s3tc_srgb (or GL_EXT_texture_sRGB with S3TC)";
    case GL_COMPRESSED_RED_RGTC1:
    case GL_COMPRESSED_SIGNED_RED_RGTC1:
    case GL_COMPRESSED_RG_RGTC2:
    case GL_COMPRESSED_SIGNED_RG_RGTC2:
      *satisfied = offer.rgtc;
      return "GL_ARB_texture_compression_rgtc";
    case GL_COMPRESSED_RGBA_BPTC_UNORM:
    case GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
    case GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT:
    case GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT:
      *satisfied = offer.bptc;
      return "GL_ARB_texture_compression_bptc";
    case GL_SRGB8:
    case GL_SRGB8_ALPHA8:
      *satisfied = offer.srgb;
      return "GL_EXT_texture_sRGB";
    case GL_R8:
    case GL_RG8:
      *satisfied = offer.rg;
      return "GL_ARB_texture_rg";
  }
  *satisfied = true;
  return nullptr;
}

// ---- The upload ----

GLenum FaceTarget(const TextureData& texture, int32_t face) {
  return texture.faces == 1 ? GL_TEXTURE_2D
                            : static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face);
}

// The formats of level 0's upload: in a core profile GL_LUMINANCE8 and
// GL_ALPHA8 become GL_R8, read from GL_RED and sampled through a swizzle as
// the old formats were.
struct PixelUpload {
  GLint internalFormat;
  GLenum format, type;
  const GLint* swizzle;
};

PixelUpload PixelUploadOf(const GlContext& context, const TextureData& texture) {
  static const GLint kLuminance[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
  static const GLint kAlpha[4] = {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
  PixelUpload upload = {static_cast<GLint>(texture.internalFormat), texture.format, texture.type,
                        nullptr};
  if (context.noLegacyFormats && texture.internalFormat == GL_LUMINANCE8)
    upload = {GL_R8, GL_RED, GL_UNSIGNED_BYTE, kLuminance};
  if (context.noLegacyFormats && texture.internalFormat == GL_ALPHA8)
    upload = {GL_R8, GL_RED, GL_UNSIGNED_BYTE, kAlpha};
  return upload;
}

void SetUpTexture(const TextureData& texture, GLenum target, int32_t levels,
                  const PixelUpload& pixels, bool glMakesLevels) {
  GLint wrap = target == GL_TEXTURE_CUBE_MAP ? GL_CLAMP_TO_EDGE : GL_REPEAT;
  glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER,
                  levels > 1 || glMakesLevels ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  // A chain that stops short of 1x1 is complete with the levels it has.
  if (!glMakesLevels) glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, levels - 1);
  if (pixels.swizzle) glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, pixels.swizzle);
  (void)texture;
}

int32_t FullChain(int32_t width, int32_t height) {
  int32_t levels = 1;
  for (int32_t side = width > height ? width : height; side > 1; side /= 2) ++levels;
  return levels;
}

// Hands every image to the GL; the bytes handed over.
uint64_t UploadImages(const TextureData& texture, const PixelUpload& pixels) {
  uint64_t bytes = 0;
  for (int32_t face = 0; face < texture.faces; ++face) {
    GLenum target = FaceTarget(texture, face);
    for (int32_t level = 0; level < texture.levels; ++level) {
      const TextureImage& image = texture.images[level][face];
      if (texture.compressed) {
        glCompressedTexImage2D(target, level, texture.internalFormat, image.width, image.height, 0,
                               static_cast<GLsizei>(image.size), image.bytes);
      } else {
        glTexImage2D(target, level, pixels.internalFormat, image.width, image.height, 0,
                     pixels.format, pixels.type, image.bytes);
      }
      bytes += image.size;
    }
  }
  return bytes;
}

// Whether the GL holds every level it was given: it leaves one it refused
// empty.
bool GlTookTheLevels(const TextureData& texture) {
  for (int32_t face = 0; face < texture.faces; ++face) {
    GLint width = 0;
    glGetTexLevelParameteriv(FaceTarget(texture, face), texture.levels - 1, GL_TEXTURE_WIDTH,
                             &width);
    if (width != texture.images[texture.levels - 1][face].width) return false;
  }
  return true;
}

}  // namespace

bool UploadTextureData(const char* name, const GlOffer& offer, const TextureData* texture,
                       uint32_t flags, GLuint into, UploadedTexture* uploaded) {
  const GlContext& context = offer.context;
  bool satisfied = true;
  const char* extension = NeededExtension(offer, texture->internalFormat, &satisfied);
  if (!satisfied) {
    return RefuseAloud("%s is %s, which needs %s; the GL lacks it", name, texture->formatName,
                       extension);
  }
  GLenum target = texture->faces == 1 ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP;
  GLint limit = 0;
  glGetIntegerv(target == GL_TEXTURE_2D ? GL_MAX_TEXTURE_SIZE : GL_MAX_CUBE_MAP_TEXTURE_SIZE,
                &limit);
  if (limit > 0 && (texture->width > limit || texture->height > limit)) {
    return RefuseAloud("%s is %dx%d, larger than the GL's limit of %d a side", name, texture->width,
                       texture->height, limit);
  }
  // Only pixels can have the rest of their chain made; blocks keep the
  // levels the file has.
  int32_t full = FullChain(texture->width, texture->height);
  bool glMakesLevels = (flags & kTextureMipmaps) && !texture->compressed && texture->levels < full;
  PixelUpload pixels = PixelUploadOf(context, *texture);
  // Errors the program left pending are taken first, so that those after
  // the upload are the load's own (the GL may take a level and still run
  // out of memory on the way).
  TakeGlErrors();
  GLuint id = into;
  if (!id) glGenTextures(1, &id);
  if (!id) return RefuseAloud("%s: the GL gave no texture name (no current GL context?)", name);
  UnpackState unpack = AskUnpackState(context);
  SetUnpackForUpload(unpack);
  glBindTexture(target, id);
  SetUpTexture(*texture, target, texture->levels, pixels, glMakesLevels);
  uint64_t bytes = UploadImages(*texture, pixels);
  bool held = GlTookTheLevels(*texture);
  int32_t levels = texture->levels;
  if (held && glMakesLevels) {
    // Made from the file's last level, so that the levels it has stay as
    // they are.
    glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, levels - 1);
    glGenerateMipmap(target);
    glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
    for (int32_t level = levels; level < full; ++level) {
      int32_t w = texture->width >> level, h = texture->height >> level;
      bytes +=
          static_cast<uint64_t>(w ? w : 1) * (h ? h : 1) * texture->blockBytes * texture->faces;
    }
    levels = full;
  }
  GiveUnpackBack(unpack);
  GLenum error = TakeGlErrors();
  if (!held || error != GL_NO_ERROR) {
    if (!into) glDeleteTextures(1, &id);
    if (error == GL_OUT_OF_MEMORY) {
      return RefuseAloud("%s: the GL ran out of memory for its %s levels", name,
                         texture->formatName);
    }
    return RefuseAloud("%s: the GL refused its %s levels (GL error 0x%04x)", name,
                       texture->formatName, error);
  }
  *uploaded = UploadedTexture{id,
                              target,
                              static_cast<GLenum>(pixels.internalFormat),
                              texture->width,
                              texture->height,
                              levels,
                              bytes,
                              texture->topRowFirst};
  return true;
}

bool ReadTextureForUpload(const ImageFormat* format, const char* name, const char* fileName,
                          const unsigned char* data, size_t size, uint32_t flags,
                          TextureData* texture) {
  if (!format || !format->readTextureFile) {
    return RefuseAloud("%s: not a texture file", name);
  }
  // From memory the images stay where they lie, unless they must be
  // unpacked: a file of the format read in place (a file of another
  // format goes to the format's reader, which refuses it).
  bool inPlace = !fileName && format->hasSignature(data, size);
  int read = fileName  ? format->readTextureFile(fileName, texture)
             : inPlace ? ReadTextureInPlace(name, data, size, texture)
                       : format->readTextureMemory(name, data, size, texture);
  if (!read) {
    ImageError error = GetImageError();
    return Refuse("%s %s", name,
                  error == kImageOk ? "was refused by its reader" : GetImageErrorText(error));
  }
  if ((flags & kTextureFlipRows) && texture->topRowFirst && CanFlipRows(*texture)) {
    // Images read in place lie in the caller's memory: flipped in a copy.
    if ((!texture->block && !CopyImagesToBlock(texture)) || !FlipTextureRows(texture)) {
      FreeTextureData(texture);
      return RefuseAloud("%s: out of memory to turn its rows", name);
    }
    texture->topRowFirst = 0;
  }
  return true;
}

}  // namespace quillmere
