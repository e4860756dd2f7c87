// Texture files (DDS, KTX, KTX2) on their way to the GL: read whole, every
// level and face uploaded as stored, with glCompressedTexImage2D for blocks
// and glTexImage2D for pixels; no decode, no encode, no resize. Internal to
// the texture library.
#pragma once

#include <GL/gl.h>

#include <cstddef>
#include <cstdint>

#include <quillmere/texture_file.h>

#include "gl_state.h"
#include "texture_flips.h"

namespace quillmere {

// Whether the format is a texture file's (DDS, KTX, KTX2).
inline bool IsTextureFileFormat(const ImageFormat* format) {
  return format && format->readTextureFile;
}

// What the registry records of an uploaded texture file.
struct UploadedTexture {
  GLuint id;
  GLenum target;  // GL_TEXTURE_2D or GL_TEXTURE_CUBE_MAP, left bound
  GLenum internalFormat;
  int32_t width, height, levels;
  uint64_t bytes;  // the sum of every level's bytes handed to the GL, or made by it
  int32_t topRowFirst;
};

// Reads the texture file fileName, or (fileName null) size bytes at data,
// under name, with format's reader, with its rows turned over where kTextureFlipRows asks and
// they can be: the CPU half of a load, no GL call. False with the
// thread's reason set (texture_reasons.h) when it cannot; then nothing is
// left behind. Free *texture with
// FreeTextureData.
bool ReadTextureForUpload(const ImageFormat* format, const char* name, const char* fileName,
                          const unsigned char* data, size_t size, uint32_t flags,
                          TextureData* texture);

// Makes the texture of a file read so, as the flags say (kTextureMipmaps;
// the compression flags change nothing for files whose blocks are made
// already), on the GL thread, in the current context as offer found it.
// False with the thread's reason set when no texture was made; then no
// texture is left behind. With into, that texture is filled instead of a
// new one, and stays the program's whatever happens.
bool UploadTextureData(const char* name, const GlOffer& offer, const TextureData* texture,
                       uint32_t flags, GLuint into, UploadedTexture* uploaded);

}  // namespace quillmere
