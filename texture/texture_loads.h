// A load in its two halves, as the registry (one name at a time) and
// batches (many, on workers) share them: the CPU half reads, decodes and
// makes every level without a GL call, on any thread; the GL half, on the
// thread that holds the context, makes the texture and records it.
// Internal to the texture library.
#pragma once

#include <GL/gl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <quillmere/texture_file.h>

#include "gl_state.h"

namespace quillmere {

// What the GL offers a load, asked on the GL thread, so that the CPU half
// can plan the upload without asking it. asked is false until it is.
struct GlOffer {
  bool asked;
  GlContext context;
  bool s3tc;      // GL_EXT_texture_compression_s3tc
  bool srgb;      // GL 2.1 or GL_EXT_texture_sRGB
  bool s3tcSrgb;  // the sRGB S3TC formats
  bool swizzle;   // GL 3.3 or GL_ARB_texture_swizzle
  GLint maxSize;  // GL_MAX_TEXTURE_SIZE; 0 without an answer
};

// Asks the current GL (the GL thread only).
GlOffer AskGlOffer();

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
  GLenum format;         // GL_ALPHA (GL_RED in a core profile), GL_RGB or GL_RGBA
  GLint internalFormat;  // format, GL_R8, or the S3TC format to store
  bool swizzleToAlpha;   // GL_R8 sampled as (0, 0, 0, R)
  bool compressed;       // internalFormat is S3TC
  bool encodeHere;       // the blocks are encoded on the CPU
  bool levelsHere;       // the mipmap levels are made on the CPU
  int levels;            // 1, or the whole chain
  uint32_t cpuFlags;     // kTextureSrgb and kTexturePremultiply where they apply
  const char* lacking;   // the sRGB extension the GL lacks: the load is refused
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

// A line said while the CPU half ran on a worker, said again on the GL
// thread.
struct KeptLine {
  char* text;       // malloc'ed
  bool fromReader;  // a reader's line, else the registry's
};
const int kMaxKeptLines = 4;

enum PreparedKind { kPreparedRefused, kPreparedPicture, kPreparedFile };

// The CPU half's result.
struct PreparedLoad {
  PreparedKind kind;
  uint32_t flags;
  char reason[4096];  // kPreparedRefused: why
  // kPreparedPicture
  UploadPlan plan;
  Picture picture;  // its size, channels and row order; pixels and owned unused
  int32_t levelCount;
  PreparedLevel levels[kMaxPreparedLevels];
  // kPreparedFile
  TextureData file;
  KeptLine lines[kMaxKeptLines];
  int32_t lineCount;
  bool keepLines;  // set before the CPU half: lines are kept, not said
  // A cancelled batch's flag: once set, the CPU half gives up between
  // levels. May be null.
  const std::atomic<bool>* stop;
};

// The CPU half of a load of the file fileName, kept under the same name:
// *prepared is filled whatever happens, its lines kept (not said) where
// keepLines is set, as they are on a worker; given up early once *stop
// is set. offer is asked (on the GL
// thread) where it is not yet and the load needs it; a worker's is asked
// already.
void PrepareFileLoad(GlOffer* offer, const char* fileName, uint32_t flags, bool keepLines,
                     const std::atomic<bool>* stop, PreparedLoad* prepared);

// The same for size bytes at data, or for pixels the program decoded
// (1, 3 or 4 channels), kept under name; on the GL thread.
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
// and fills *record; 0 with the reason set when it cannot.
struct TextureRecord;
GLuint UploadPrepared(const char* name, GlOffer* offer, const PreparedLoad& prepared,
                      TextureRecord* record);

// The whole GL half, in the registry: says the kept lines, makes the
// texture and records it under name, or records why not; frees what the
// load held. Returns the texture or 0, as a single load does.
GLuint FinishLoad(const char* name, GlOffer* offer, PreparedLoad* prepared);

// Frees what a prepared load holds, its lines unsaid.
void DropPreparedLoad(PreparedLoad* prepared);

// Whether name is loaded.
bool IsLoaded(const char* name);

// A load of name (may be null) that made no texture: the line, the reason
// for the thread and for the name. Returns 0.
__attribute__((format(printf, 2, 3))) GLuint FailLoad(const char* name, const char* format, ...);

// A name already loaded: raises its count and returns its texture; 0 when
// it is not loaded (nothing changes).
GLuint ShareIfLoaded(const char* name);

// ---- Batches (texture_batch.cpp) ----

// For tests of the bound: how many of a running batch's pictures are
// being made or wait for the GL thread, and the most that may; false for
// a handle that names no running batch.
bool CountPicturesAhead(uint32_t batch, int* ahead, int* limit);

// ---- The registry's lines and reasons (texture_registry.cpp) ----

// One line of the registry's: to the message handler, or standard error;
// kept for later on a thread whose lines are kept.
void Say(const char* line);
// Records why no texture was made (the thread's reason); returns 0.
__attribute__((format(printf, 1, 2))) GLuint Refuse(const char* format, ...);
// The same, with the reason also said as a line.
__attribute__((format(printf, 1, 2))) GLuint RefuseAloud(const char* format, ...);
// Keeps line where the calling thread keeps its lines (texture_load.cpp);
// false where it says them.
bool KeepLineForLater(const char* line);

// The reason of the last load on this thread, and setting it (a batch's
// last failure).
const char* LastReason();
void SetLastReason(const char* reason);

}  // namespace quillmere
