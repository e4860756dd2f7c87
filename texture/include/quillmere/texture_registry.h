// The texture registry: turns an image file name into one OpenGL texture.
//
// A name is read and uploaded once; later loads of the same name (compared
// byte for byte, no case folding or path normalisation) share the texture
// and raise its reference count. The reader is picked by the name's last
// three characters: bmp, pcx or tga in any letter case.
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <map>
#include <string>

struct TextureRecord {
  GLuint id;           // the GL texture name
  int32_t refCount;    // 1 at the first load, +1 for every later load
  uint32_t sizeBytes;  // the texture's size in GL memory, fixed at load
};

// Every loaded texture by file name. Exposed for inspection; change it only
// through the functions below.
extern std::map<std::string, TextureRecord> TextureTable;

// Loads fileName into a texture, left bound to GL_TEXTURE_2D, and returns its
// name; 0 when no texture was made. With compress set, 3- and 4-channel
// images are stored as DXT1 and DXT5 where the GL offers S3TC. Needs a
// current GL context unless the name is already loaded.
GLuint LoadTexture(const char* fileName, bool compress);

// The recorded size in bytes of a texture that LoadTexture returned; 0 for
// any other name.
uint32_t GetTextureSize(GLuint texture);

// Deletes every texture and empties the table.
void ReleaseAllTextures();
