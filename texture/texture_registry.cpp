// glGenerateMipmap, glCompressedTexImage2D and glGetStringi are past GL 1.1.
#define GL_GLEXT_PROTOTYPES
#include <quillmere/texture_registry.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include <quillmere/image_readers.h>

#include "gl_state.h"
#include "s3tc_encode.h"
#include "texture_records.h"
#include "texture_upload_blocks.h"

namespace quillmere {
namespace {

// Every loaded texture by name. The comparator takes a plain C string, so
// that looking a name up builds no string (and cannot run out of memory).
std::map<std::string, TextureRecord, std::less<>> TextureTable;

// Set right before the table's destruction at exit: registered right after
// the table was built, the handler runs right before the table goes. Calls
// made later (from other static objects' destructors) find nothing.
bool g_tableGone = false;
void MarkTableGone() {
  g_tableGone = true;
}
const int g_tableWatch = atexit(MarkTableGone);

// Each thread's last failed load, in storage of its own that stays put.
thread_local char g_reason[4096];

void (*g_messageHandler)(const char* line, void* user) = nullptr;
void* g_messageUser = nullptr;
bool g_messagesHandled = false;  // false: print as the library always has

// One line of the registry's own: to the handler, or to standard error.
void Say(const char* line) {
  if (g_messagesHandled) {
    if (g_messageHandler) g_messageHandler(line, g_messageUser);
    return;
  }
  try {
    std::cerr << line << "\n";
  } catch (...) {
    // A stream set to throw by the program: the line is lost, the load is not.
  }
}

// Records why no texture was made; returns 0, the failed load's result.
__attribute__((format(printf, 1, 2))) GLuint Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_reason, sizeof g_reason, format, args);
  va_end(args);
  return 0;
}

// The same, with the reason also as one line of the registry's.
__attribute__((format(printf, 1, 2))) GLuint RefuseAloud(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_reason, sizeof g_reason, format, args);
  va_end(args);
  Say(g_reason);
  return 0;
}

void ClearReason() {
  g_reason[0] = '\0';
}

// "bmp, pcx or tga": every ending of the format table, written into
// storage of the caller's (no allocation, so that it cannot fail).
void WriteEndings(char* out, size_t size) {
  const char* endings[64];
  int count = 0;
  for (const ImageFormat* format = kImageFormats; format->name; ++format) {
    for (const char* const* ending = format->endings; *ending && count < 64; ++ending) {
      endings[count++] = *ending;
    }
  }
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < count && used < size; ++i) {
    const char* gap = i == 0 ? "" : i + 1 == count ? " or " : ", ";
    int written = snprintf(out + used, size - used, "%s%s", gap, endings[i]);
    if (written < 0) break;
    used += static_cast<size_t>(written);
  }
}

GLuint RefuseEnding(const char* name) {
  Say("Unsupported image format");
  char endings[256];
  WriteEndings(endings, sizeof endings);
  return Refuse("%s: unsupported image format (the name must end in %s)", name, endings);
}

GLuint RefuseRead(const char* name) {
  ImageError error = GetImageError();
  const char* cause = error == kImageOk ? "was refused by its reader" : GetImageErrorText(error);
  return Refuse("%s %s", name, cause);
}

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

int CountLevels(int width, int height) {
  int levels = 1;
  for (; width > 1 || height > 1; ++levels) {
    width = width > 1 ? width / 2 : 1;
    height = height > 1 ? height / 2 : 1;
  }
  return levels;
}

bool HasPixelFormat(int32_t channels) {
  return channels == 1 || channels == 3 || channels == 4;
}

// For a picture of 1, 3 or 4 channels.
UploadPlan PlanUpload(const GlContext& context, const Picture& picture, uint32_t flags) {
  UploadPlan plan = {};
  switch (picture.channels) {
    case 1:
      plan.format = context.noLegacyFormats ? GL_RED : GL_ALPHA;
      plan.internalFormat = context.noLegacyFormats ? GL_R8 : GL_ALPHA;
      // Swizzles came with GL 3.3; a 3.2 core profile may lack them.
      plan.swizzleToAlpha =
          context.noLegacyFormats &&
          (context.version >= 33 || HasExtension(context, "GL_ARB_texture_swizzle"));
      break;
    case 3:
      plan.format = plan.internalFormat = GL_RGB;
      break;
    default:
      plan.format = plan.internalFormat = GL_RGBA;
      break;
  }
  // An empty picture has nothing to make levels of.
  bool empty = picture.width == 0 || picture.height == 0;
  bool mipmaps = (flags & kTextureMipmaps) && !empty;
  plan.levels = mipmaps ? CountLevels(picture.width, picture.height) : 1;
  // One channel is coverage, not colour, and has no alpha to multiply by.
  bool srgb = (flags & kTextureSrgb) && picture.channels != 1;
  if (srgb) plan.cpuFlags |= kTextureSrgb;
  if ((flags & kTexturePremultiply) && picture.channels == 4) plan.cpuFlags |= kTexturePremultiply;
  // sRGB formats are core since GL 2.1.
  if (srgb) {
    plan.internalFormat = picture.channels == 3 ? GL_SRGB8 : GL_SRGB8_ALPHA8;
    if (context.version < 21 && !HasExtension(context, "GL_EXT_texture_sRGB")) {
      plan.lacking = "GL_EXT_texture_sRGB";
    }
  }
  // Without S3TC the GL would leave a compressed upload empty; store the
  // pixels as they are instead. One channel is never compressed.
  bool compress = (flags & (kTextureCompress | kTextureEncode)) != 0;
  if (compress && picture.channels != 1 &&
      HasExtension(context, "GL_EXT_texture_compression_s3tc")) {
    plan.internalFormat =
        picture.channels == 3 ? GL_COMPRESSED_RGB_S3TC_DXT1_EXT : GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
    plan.compressed = true;
    plan.encodeHere = (flags & kTextureEncode) != 0;
    // GL_EXT_texture_sRGB brings the sRGB S3TC formats where S3TC is
    // offered; GL 2.1 and later brought only the uncompressed ones.
    if (srgb) {
      plan.internalFormat = picture.channels == 3 ? GL_COMPRESSED_SRGB_S3TC_DXT1_EXT
                                                  : GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT;
      plan.lacking = HasExtension(context, "GL_EXT_texture_compression_s3tc_srgb") ||
                             HasExtension(context, "GL_EXT_texture_sRGB")
                         ? nullptr
                         : "GL_EXT_texture_sRGB or GL_EXT_texture_compression_s3tc_srgb";
    }
  }
  // The GL makes the levels of a compressed texture from level 0 as it holds
  // it, blocks and all, and they drift from the picture: made here from the
  // pixels instead, and each level encoded as level 0 is. The GL may filter
  // sRGB levels in sRGB values as stored, darkening fine detail: those are
  // made here in linear light.
  plan.levelsHere = mipmaps && ((flags & kTextureEncode) || plan.compressed || srgb);
  return plan;
}

// The GL leaves a texture past its limit empty: refuse before making one.
bool FitsTheGl(const char* name, const Picture& picture) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  // No answer means no context, which glGenTextures reports next.
  if (limit <= 0 || (picture.width <= limit && picture.height <= limit)) return true;
  RefuseAloud("%s is %dx%d, larger than the GL's limit of %d a side", name, picture.width,
              picture.height, limit);
  return false;
}

void SetUpTexture(GLuint texture, const UploadPlan& plan) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                  plan.levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  if (plan.swizzleToAlpha) {
    static const GLint kAlphaFromRed[4] = {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, kAlphaFromRed);
  }
}

// The bytes the GL holds for a level it encoded: what it reports where it
// did compress it, the pixels' bytes where it did not.
uint64_t GlEncodedBytes(int level, int width, int height, int channels) {
  GLint isCompressed = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED, &isCompressed);
  if (!isCompressed) return static_cast<uint64_t>(channels) * width * height;
  GLint compressedBytes = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE,
                           &compressedBytes);
  return static_cast<uint64_t>(compressedBytes);
}

// One level as the plan says: encoded here, or handed to the GL as it is.
// Adds the bytes the GL holds; false when memory ran out.
bool UploadLevel(const UploadPlan& plan, int level, const unsigned char* pixels, int width,
                 int height, int channels, uint64_t* bytes) {
  if (!plan.encodeHere) {
    glTexImage2D(GL_TEXTURE_2D, level, plan.internalFormat, width, height, 0, plan.format,
                 GL_UNSIGNED_BYTE, pixels);
    *bytes += plan.compressed ? GlEncodedBytes(level, width, height, channels)
                              : static_cast<uint64_t>(channels) * width * height;
    return true;
  }
  size_t size = S3tcBytes(width, height, channels);
  unsigned char* blocks = nullptr;
  if (size > 0) {
    blocks = static_cast<unsigned char*>(malloc(size));
    if (!blocks) return false;
    EncodeS3tc(pixels, width, height, channels, blocks);
  }
  glCompressedTexImage2D(GL_TEXTURE_2D, level, plan.internalFormat, width, height, 0,
                         static_cast<GLsizei>(size), blocks);
  free(blocks);
  *bytes += size;
  return true;
}

// Every level the plan asks for: level 0 from the picture, the rest made
// here, each from the one before, or by the GL. False when memory ran out.
bool UploadLevels(const UploadPlan& plan, const Picture& picture, uint64_t* bytes) {
  const unsigned char* pixels = picture.pixels;
  int width = picture.width, height = picture.height;
  bool uploaded = UploadLevel(plan, 0, pixels, width, height, picture.channels, bytes);
  if (!plan.levelsHere) {
    if (plan.levels > 1) {
      glGenerateMipmap(GL_TEXTURE_2D);
      for (int level = 1; level < plan.levels; ++level) {
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
        *bytes += static_cast<uint64_t>(picture.channels) * width * height;
      }
    }
    return uploaded;
  }
  for (int level = 1; uploaded && level < plan.levels; ++level) {
    unsigned char* next =
        MakeNextLevel(pixels, width, height, picture.channels, plan.cpuFlags, &width, &height);
    if (pixels != picture.pixels) free(const_cast<unsigned char*>(pixels));
    pixels = next;
    uploaded = next && UploadLevel(plan, level, pixels, width, height, picture.channels, bytes);
  }
  if (pixels != picture.pixels) free(const_cast<unsigned char*>(pixels));
  return uploaded;
}

// Whether the GL holds the levels as asked: it leaves a level it cannot
// store (out of memory, a refused size) empty.
bool GlTookThePicture(const UploadPlan& plan, const Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return true;  // nothing to hold
  GLint width = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  if (width != picture.width) return false;
  if (plan.levels == 1) return true;
  GLint smallest = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, plan.levels - 1, GL_TEXTURE_WIDTH, &smallest);
  return smallest == 1;
}

// Makes the texture the plan says and fills it, left bound; 0 with a
// reason when it cannot.
GLuint UploadPicture(const char* name, const GlContext& context, const UploadPlan& plan,
                     const Picture& picture, TextureRecord* record) {
  // The GL may take a level and still report that it ran out of memory on
  // the way, so a load asks it for errors after the upload; those the
  // program left pending are taken first, to be told from the load's own.
  TakeGlErrors();
  UnpackState unpack = AskUnpackState(context);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (!texture) {
    TakeGlErrors();
    return RefuseAloud("%s: the GL gave no texture name (no current GL context?)", name);
  }
  SetUnpackForUpload(unpack);
  SetUpTexture(texture, plan);
  uint64_t bytes = 0;
  bool uploaded = UploadLevels(plan, picture, &bytes);
  bool held = uploaded && GlTookThePicture(plan, picture);
  GiveUnpackBack(unpack);
  GLenum error = TakeGlErrors();
  if (held && error == GL_NO_ERROR) {
    unsigned int internalFormat = static_cast<unsigned int>(plan.internalFormat);
    *record =
        TextureRecord{texture,        1,           bytes,         internalFormat,     picture.width,
                      picture.height, plan.levels, GL_TEXTURE_2D, picture.topRowFirst};
    return texture;
  }
  glDeleteTextures(1, &texture);
  if (!uploaded) return RefuseAloud("%s: out of memory for its levels", name);
  if (error == GL_OUT_OF_MEMORY) return RefuseAloud("%s: the GL ran out of memory for it", name);
  if (error != GL_NO_ERROR) {
    return RefuseAloud("%s: the GL refused the picture (GL error 0x%04x)", name, error);
  }
  return RefuseAloud("%s: the GL refused the picture", name);
}

// Makes and fills the texture, left bound; 0 with a reason when it cannot.
GLuint CreateTexture(const char* name, const Picture& picture, uint32_t flags,
                     TextureRecord* record) {
  if (!HasPixelFormat(picture.channels)) {
    return RefuseAloud("Unsupported channel count %d in %s", picture.channels, name);
  }
  GlContext context = AskContext();
  UploadPlan plan = PlanUpload(context, picture, flags);
  if (plan.lacking) {
    return RefuseAloud("%s: the GL has no sRGB texture format for it (it lacks %s)", name,
                       plan.lacking);
  }
  if (!FitsTheGl(name, picture)) return 0;
  // Premultiplied in the reader's buffer, which is freed after the upload;
  // the caller's pixels are never written.
  Picture premultiplied = picture;
  unsigned char* copy = nullptr;
  if ((plan.cpuFlags & kTexturePremultiply) && picture.width > 0 && picture.height > 0) {
    unsigned char* out = picture.owned;
    if (!out) {
      out = copy = static_cast<unsigned char*>(
          malloc(static_cast<size_t>(picture.width) * picture.height * picture.channels));
      if (!copy) return RefuseAloud("%s: out of memory to premultiply its alpha", name);
    }
    PremultiplyAlpha(picture.pixels, picture.width, picture.height, picture.channels, plan.cpuFlags,
                     out);
    premultiplied.pixels = out;
  }
  GLuint texture = UploadPicture(name, context, plan, premultiplied, record);
  free(copy);
  return texture;
}

// Uploads a picture, frees what the reader handed over, and keeps the
// texture under name.
GLuint StorePicture(const char* name, Picture* picture, uint32_t flags) {
  TextureRecord record = {};
  GLuint texture = CreateTexture(name, *picture, flags, &record);
  free(picture->owned);
  if (!texture) return 0;
  try {
    TextureTable.emplace(name, record);
  } catch (...) {
    glDeleteTextures(1, &texture);
    return RefuseAloud("%s: out of memory to record its texture", name);
  }
  ClearReason();
  return texture;
}

TextureRecord* FindLoaded(const char* name) {
  auto found = TextureTable.find(name);
  return found == TextureTable.end() ? nullptr : &found->second;
}

// A later load of a loaded name: no read, no GL call.
GLuint ShareLoaded(TextureRecord* record) {
  if (record->refCount < INT32_MAX) record->refCount += 1;
  ClearReason();
  return record->id;
}

// What every load shares: a loaded name only raises its count; otherwise
// make(&picture) gives the picture (false with the reason set when it
// cannot), and the picture goes to the GL.
// kTextureFlipRows on a picture a reader handed over top row first (TGA as
// its origin bit says): the rows end for end, in place.
void TurnRowsOver(Picture* picture) {
  size_t row = static_cast<size_t>(picture->width) * picture->channels;
  unsigned char* top = picture->owned;
  unsigned char* bottom = picture->owned + row * (picture->height > 0 ? picture->height - 1 : 0);
  for (; top < bottom; top += row, bottom -= row) std::swap_ranges(top, top + row, bottom);
  picture->topRowFirst = 0;
}

template <typename Make>
GLuint LoadNamed(const char* name, uint32_t flags, Make make) {
  if (g_tableGone) return Refuse("%s: the texture registry has shut down", name);
  if (TextureRecord* loaded = FindLoaded(name)) return ShareLoaded(loaded);
  Picture picture = {};
  if (!make(&picture)) return 0;
  if ((flags & kTextureFlipRows) && picture.topRowFirst && picture.owned) TurnRowsOver(&picture);
  return StorePicture(name, &picture, flags);
}

// A texture file: read and uploaded as it is stored (texture_upload_blocks.h).
GLuint LoadTextureFile(const char* name, const char* fileName, const unsigned char* data,
                       size_t size, uint32_t flags) {
  if (g_tableGone) return Refuse("%s: the texture registry has shut down", name);
  if (TextureRecord* loaded = FindLoaded(name)) return ShareLoaded(loaded);
  UploadedTexture uploaded;
  UploadRefusal refusal;
  if (!LoadTextureFileTexture(name, fileName, data, size, flags, &uploaded, &refusal)) {
    return refusal.aloud ? RefuseAloud("%s", refusal.reason) : Refuse("%s", refusal.reason);
  }
  TextureRecord record = {uploaded.id,         1,
                          uploaded.bytes,      uploaded.internalFormat,
                          uploaded.width,      uploaded.height,
                          uploaded.levels,     uploaded.target,
                          uploaded.topRowFirst};
  try {
    TextureTable.emplace(name, record);
  } catch (...) {
    glDeleteTextures(1, &uploaded.id);
    return RefuseAloud("%s: out of memory to record its texture", name);
  }
  ClearReason();
  return uploaded.id;
}

// Loads with the reader of the format the name's ending picks.
template <typename Read>
GLuint LoadRead(const char* name, uint32_t flags, Read read) {
  return LoadNamed(name, flags, [&](Picture* picture) {
    const ImageFormat* format = FindImageFormat(name);
    if (!format) {
      RefuseEnding(name);
      return false;
    }
    unsigned char* pixels = nullptr;
    if (!read(*format, &pixels, &picture->width, &picture->height, &picture->channels)) {
      RefuseRead(name);
      return false;
    }
    picture->pixels = picture->owned = pixels;
    picture->topRowFirst = GetImageTopRowFirst();
    return true;
  });
}

const TextureRecord* FindTexture(GLuint texture) {
  if (g_tableGone) return nullptr;
  for (const auto& entry : TextureTable) {
    if (entry.second.id == texture) return &entry.second;
  }
  return nullptr;
}

}  // namespace

std::map<std::string, TextureRecord> CopyTextureRecords() {
  if (g_tableGone) return {};
  return std::map<std::string, TextureRecord>(TextureTable.begin(), TextureTable.end());
}

bool SetTextureRefCount(const char* name, int32_t refCount) {
  TextureRecord* record = g_tableGone ? nullptr : FindLoaded(name);
  if (record) record->refCount = refCount;
  return record != nullptr;
}

}  // namespace quillmere

using namespace quillmere;

GLuint LoadTextureWithFlags(const char* fileName, uint32_t flags) {
  if (!fileName) return RefuseAloud("No file name given to load a texture from");
  if (IsTextureFileName(fileName)) return LoadTextureFile(fileName, fileName, nullptr, 0, flags);
  return LoadRead(fileName, flags,
                  [fileName](const ImageFormat& format, unsigned char** pixels, int32_t* width,
                             int32_t* height, int32_t* channels) {
                    return format.readFile(fileName, pixels, width, height, channels);
                  });
}

GLuint LoadTexture(const char* fileName, bool compress) {
  return LoadTextureWithFlags(fileName, compress ? kTextureCompress : 0);
}

GLuint LoadTextureFromMemory(const char* name, const void* data, size_t size, uint32_t flags) {
  if (!name) return RefuseAloud("No name given to load a texture from memory under");
  if (!data && size > 0) {
    return RefuseAloud("%s: no picture data (a null pointer for %zu bytes)", name, size);
  }
  // An empty picture may come as a null pointer; the readers want a place.
  static const unsigned char kNothing[1] = {0};
  const unsigned char* bytes = data ? static_cast<const unsigned char*>(data) : kNothing;
  if (IsTextureFileName(name)) return LoadTextureFile(name, nullptr, bytes, size, flags);
  return LoadRead(name, flags,
                  [=](const ImageFormat& format, unsigned char** pixels, int32_t* width,
                      int32_t* height, int32_t* channels) {
                    return format.readMemory(name, bytes, size, pixels, width, height, channels);
                  });
}

GLuint LoadTextureFromPixels(const char* name, const void* pixels, int32_t width, int32_t height,
                             int32_t channels, uint32_t flags) {
  if (!name) return RefuseAloud("No name given to load a texture from pixels under");
  return LoadNamed(name, flags, [=](Picture* picture) {
    if (width < 0 || height < 0) {
      RefuseAloud("%s: a picture of %dx%d pixels cannot be", name, width, height);
      return false;
    }
    if (!HasPixelFormat(channels)) {
      RefuseAloud("Unsupported channel count %d in %s", channels, name);
      return false;
    }
    if (!pixels && width > 0 && height > 0) {
      RefuseAloud("%s: no pixels (a null pointer for %dx%d)", name, width, height);
      return false;
    }
    *picture =
        Picture{static_cast<const unsigned char*>(pixels), nullptr, width, height, channels, 0};
    return true;
  });
}

int32_t ReleaseTexture(GLuint texture) {
  if (g_tableGone) return -1;
  for (auto entry = TextureTable.begin(); entry != TextureTable.end(); ++entry) {
    if (entry->second.id != texture) continue;
    if (--entry->second.refCount > 0) return entry->second.refCount;
    glDeleteTextures(1, &entry->second.id);
    TextureTable.erase(entry);
    return 0;
  }
  return -1;
}

uint32_t GetTextureSize(GLuint texture) {
  const TextureRecord* record = FindTexture(texture);
  return record ? static_cast<uint32_t>(record->sizeBytes) : 0;
}

uint64_t GetTotalTextureSize() {
  uint64_t total = 0;
  if (g_tableGone) return 0;
  for (const auto& entry : TextureTable) total += entry.second.sizeBytes;
  return total;
}

int GetTextureInfo(unsigned int texture, TextureInfo* info) {
  const TextureRecord* record = FindTexture(texture);
  if (!record) return 0;
  if (info) {
    *info =
        TextureInfo{record->target, record->internalFormat, record->width,    record->height,
                    record->levels, record->sizeBytes,      record->refCount, record->topRowFirst};
  }
  return 1;
}

const char* GetTextureError() {
  return g_reason;
}

void SetMessageHandler(void (*handler)(const char* line, void* user), void* user) {
  g_messageHandler = handler;
  g_messageUser = user;
  g_messagesHandled = true;
  SetImageMessageHandler(handler, user);
}

void ReleaseAllTextures() {
  if (g_tableGone) return;
  for (const auto& entry : TextureTable) glDeleteTextures(1, &entry.second.id);
  TextureTable.clear();
}
