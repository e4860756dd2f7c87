// A load in its two halves, as the registry (one name at a time) and
// batches (many, on workers) share them: the CPU half reads, decodes and
// makes every level without a GL call, on any thread; the GL half, on the
// thread that holds the context, makes the texture (texture_load.cpp).
// Internal to the texture library.
#pragma once

#include <GL/gl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <quillmere/texture_file.h>

#include "gl_state.h"
#include "texture_reasons.h"

namespace quillmere {

// A picture on its way to the GL: a reader's (owned, malloc'ed) or the
// caller's.
struct Picture {
  const unsigned char* pixels;
  unsigned char* owned;  // freed once the picture is uploaded; may be null
  int32_t width, height, channels;
  int32_t topRowFirst;  // 1 when the first row is the picture's top row
};

// How a picture goes to the GL, settled before the texture is made.
struct UploadPlan {
  GLenum format;         // GL_ALPHA or GL_LUMINANCE (GL_RED in a core profile), GL_LUMINANCE_ALPHA
                         // (GL_RG), GL_RGB or GL_RGBA
  GLint internalFormat;  // format, GL_R8, GL_RG8, or the S3TC or BC7 format to store
  bool grey;             // one channel as grey (kTextureGrey), or grey and alpha
  const GLint* swizzle;  // GL_R8 sampled as (0, 0, 0, R) or (R, R, R, 1), GL_RG8 as (R, R, R, G);
                         // may be null
  bool compressed;       // internalFormat is S3TC or BC7
  bool encodeHere;       // the blocks are encoded on the CPU
  bool levelsHere;       // the mipmap levels are made on the CPU
  int levels;            // 1, or the whole chain
  uint32_t cpuFlags;     // kTextureSrgb and kTexturePremultiply where they apply; kTextureGrey
                         // for grey and alpha
  const char* lacking;   // the sRGB extension the GL lacks: the load is refused
  const char* noBc7;     // kTextureEncodeBc7 without BPTC: what the GL lacks, warned of
};

// A chain from 2^31 down to 1.
const int kMaxPreparedLevels = 32;

// One level as it goes to the GL: pixels, or S3TC blocks when the plan
// encodes here.
struct PreparedLevel {
  const unsigned char* bytes;
  unsigned char* owned;  // freed with the load; may be null
  size_t size;
  int32_t width, height;
};

enum PreparedKind { kPreparedRefused, kPreparedPicture, kPreparedFile };

// The CPU half's result.
struct PreparedLoad {
  PreparedKind kind;
  uint32_t flags;
  bool fromFile;  // the file of its name was read (PrepareFileLoad)
  char* reason;   // kPreparedRefused: why (malloc'ed; may be null)
  // kPreparedPicture
  UploadPlan plan;
  Picture picture;  // its size, channels and row order; pixels and owned unused
  int32_t levelCount;
  PreparedLevel levels[kMaxPreparedLevels];
  // kPreparedFile
  TextureData file;
  KeptLines lines;
  // Set before the CPU half, on a batch's worker: lines are kept, not
  // said, and every mip level is made here, none left to the GL thread.
  bool onWorker;
  // A cancelled batch's flag: once set, the CPU half gives up between
  // levels. May be null.
  const std::atomic<bool>* stop;
};

// The CPU half of a load of the file fileName, kept under the same name:
// *prepared is filled whatever happens, as a batch's worker fills it where
// onWorker is set (lines kept, not said; every level made); given up early once *stop
// is set. offer is asked (on the GL
// thread) where it is not yet and the load needs it; a worker's is asked
// already.
void PrepareFileLoad(GlOffer* offer, const char* fileName, uint32_t flags, bool onWorker,
                     const std::atomic<bool>* stop, PreparedLoad* prepared);

// The same for size bytes at data, or for pixels the program decoded
// (1 to 4 channels), kept under name; on the GL thread.
void PrepareMemoryLoad(GlOffer* offer, const char* name, const unsigned char* data, size_t size,
                       uint32_t flags, PreparedLoad* prepared);
void PreparePixelsLoad(GlOffer* offer, const char* name, const unsigned char* pixels, int32_t width,
                       int32_t height, int32_t channels, uint32_t flags, PreparedLoad* prepared);

// The same for a texture the program read or encoded (the GL thread).
void PrepareDataLoad(const char* name, const TextureData* data, uint32_t flags,
                     PreparedLoad* prepared);

// Bytes the prepared load holds (its levels or file).
size_t PreparedBytes(const PreparedLoad& prepared);

// The GL half of a load that was prepared (not refused): makes the texture
// (or fills the texture into, which stays the program's whatever happens)
// and fills *record; 0 with the reason set when it cannot.
struct TextureRecord;
GLuint UploadPrepared(const char* name, GlOffer* offer, const PreparedLoad& prepared, GLuint into,
                      TextureRecord* record);

// Frees what a prepared load holds, its lines unsaid.
void DropPreparedLoad(PreparedLoad* prepared);

}  // namespace quillmere
