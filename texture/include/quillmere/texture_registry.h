// The texture registry: turns an image file, or a picture held in memory,
// into one OpenGL texture.
//
// A name is read and uploaded once; later loads of the same name (compared
// byte for byte, no case folding or path normalisation), from a file or
// from memory, share the texture and raise its reference count. The reader
// is picked by the name's ending, in any letter case: bmp, pcx, tga, jpg
// or jpeg (the format table's endings, FindImageFormat). Every call comes from the thread that
// holds the GL context.
#pragma once

#include <GL/gl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct TextureRecord {
  GLuint id;           // the GL texture name
  int32_t refCount;    // 1 at the first load, +1 for every later load
  uint32_t sizeBytes;  // the texture's size in GL memory, every level, fixed at load
};

// Every loaded texture by name. Exposed for inspection; change it only
// through the functions below.
extern std::map<std::string, TextureRecord> TextureTable;

// Load flags, combined with |. The first load of a name decides; later
// loads of it only raise the count.
// S3TC (DXT1 for 3 channels, DXT5 for 4) encoded by the GL during the upload.
constexpr uint32_t kTextureCompress = 1u << 0;
// S3TC encoded by the library on every core, uploaded with
// glCompressedTexImage2D. Takes precedence over kTextureCompress.
constexpr uint32_t kTextureEncode = 1u << 1;
// A full mipmap chain down to 1x1, minified with GL_LINEAR_MIPMAP_LINEAR.
// With kTextureEncode the levels are made and encoded on the CPU; otherwise
// the GL makes them.
constexpr uint32_t kTextureMipmaps = 1u << 2;

// Loads fileName into a texture, left bound to GL_TEXTURE_2D, and returns its
// name; 0 when no texture was made (GetTextureError says why). Where the GL
// lacks S3TC, compressed loads are stored uncompressed. One-channel pictures
// become GL_ALPHA textures, never compressed. Needs a current GL context
// unless the name is already loaded.
GLuint LoadTextureWithFlags(const char* fileName, uint32_t flags);

// LoadTextureWithFlags(fileName, compress ? kTextureCompress : 0).
GLuint LoadTexture(const char* fileName, bool compress);

// The same from size bytes at data, which the caller keeps; the reader is
// chosen by name's ending, and the texture is kept under name.
GLuint LoadTextureFromMemory(const char* name, const void* data, size_t size, uint32_t flags);

// Lowers the count of the record that holds texture; at 0 deletes the GL
// texture and the record. Returns the count left (0 when deleted), or -1
// when no record holds texture (then nothing happens).
int32_t ReleaseTexture(GLuint texture);

// The recorded size in bytes of a loaded texture; 0 for any other name.
uint32_t GetTextureSize(GLuint texture);

// The sum of every record's size: the GL memory the registry holds.
uint64_t GetTotalTextureSize();

// Why the last load on this thread made no texture, in one line naming the
// file; empty after a load that returned a texture.
const char* GetTextureError();

// Deletes every texture and empties the table.
void ReleaseAllTextures();
