// glGenerateMipmap and glCompressedTexImage2D are past GL 1.1.
#define GL_GLEXT_PROTOTYPES
#include <quillmere/texture_registry.h>

#include <GL/glext.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include <quillmere/image_readers.h>

#include "s3tc_encode.h"

std::map<std::string, TextureRecord> TextureTable;

// A reader's result on its way to the GL; the reader malloc'ed the pixels.
struct Picture {
  unsigned char* pixels;
  int32_t width, height, channels;
};

// How a picture goes to the GL, settled before the texture is made.
struct UploadPlan {
  GLenum format;           // GL_ALPHA, GL_RGB or GL_RGBA
  GLint internalFormat;    // format, or the S3TC format to store
  bool byLibrary;          // levels made, and blocks encoded, on the CPU
  bool mipmaps;            // a full chain down to 1x1
  bool askCompressedSize;  // ask the GL what its encoding took
};

// Each thread's last failed load.
static thread_local std::string g_textureError;

// Records why no texture was made; returns 0, the failed load's result.
static GLuint Refuse(const std::string& reason) {
  g_textureError = reason;
  return 0;
}

// The same, with the reason also as one line on standard error.
static GLuint RefuseAloud(const std::string& reason) {
  std::cerr << reason << "\n";
  return Refuse(reason);
}

// "bmp, pcx or tga": every ending of the format table.
static std::string EndingsInWords() {
  std::vector<const char*> endings;
  for (const ImageFormat* format = kImageFormats; format->name; ++format) {
    for (const char* const* ending = format->endings; *ending; ++ending) endings.push_back(*ending);
  }
  std::string words;
  for (size_t i = 0; i < endings.size(); ++i) {
    if (i > 0) words += i + 1 == endings.size() ? " or " : ", ";
    words += endings[i];
  }
  return words;
}

static GLuint RefuseEnding(const char* name) {
  std::cerr << "Unsupported image format\n";
  return Refuse(std::string(name) + ": unsupported image format (the name must end in " +
                EndingsInWords() + ")");
}

static GLuint RefuseRead(const char* name) {
  ImageError error = GetImageError();
  const char* cause = error == kImageOk ? "was refused by its reader" : GetImageErrorText(error);
  return Refuse(std::string(name) + " " + cause);
}

// A later load of a loaded name: no read, no GL call.
static GLuint ShareLoaded(TextureRecord* record) {
  record->refCount += 1;
  g_textureError.clear();
  return record->id;
}

static GLenum PixelFormat(int32_t channels) {
  switch (channels) {
    case 1:
      return GL_ALPHA;
    case 3:
      return GL_RGB;
    case 4:
      return GL_RGBA;
    default:
      return 0;
  }
}

// Asked at every upload: loads are rare, and the answer belongs to whichever
// context is current.
static bool HaveS3tc() {
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return extensions && strstr(extensions, "GL_EXT_texture_compression_s3tc") != nullptr;
}

static UploadPlan PlanUpload(GLenum format, uint32_t flags) {
  UploadPlan plan = {format, static_cast<GLint>(format), (flags & kTextureEncode) != 0,
                     (flags & kTextureMipmaps) != 0, false};
  bool compress = (flags & (kTextureCompress | kTextureEncode)) != 0;
  // Without S3TC the GL would leave a compressed upload empty; store the
  // pixels as they are instead. One channel is never compressed.
  if (!compress || (format != GL_ALPHA && !HaveS3tc())) return plan;
  if (format == GL_RGB) plan.internalFormat = GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
  if (format == GL_RGBA) plan.internalFormat = GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
  plan.askCompressedSize = !plan.byLibrary;
  return plan;
}

// The GL leaves a texture past its limit empty: refuse before making one.
static bool FitsTheGl(const char* name, const Picture& picture) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  // No answer means no context, which glGenTextures reports next.
  if (limit <= 0 || (picture.width <= limit && picture.height <= limit)) return true;
  RefuseAloud(std::string(name) + " is " + std::to_string(picture.width) + "x" +
              std::to_string(picture.height) + ", larger than the GL's limit of " +
              std::to_string(limit) + " a side");
  return false;
}

static int CountLevels(int width, int height) {
  int levels = 1;
  for (; width > 1 || height > 1; ++levels) {
    width = width > 1 ? width / 2 : 1;
    height = height > 1 ? height / 2 : 1;
  }
  return levels;
}

static void SetUpTexture(GLuint texture, bool mipmaps) {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows are tightly packed
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                  mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
}

// The GL encodes (when asked) and makes the mipmaps; the size is what it
// reports for each compressed level, channels x width x height otherwise.
static uint64_t UploadByGl(const UploadPlan& plan, const Picture& picture) {
  glTexImage2D(GL_TEXTURE_2D, 0, plan.internalFormat, picture.width, picture.height, 0, plan.format,
               GL_UNSIGNED_BYTE, picture.pixels);
  int levels = 1;
  if (plan.mipmaps) {
    glGenerateMipmap(GL_TEXTURE_2D);
    levels = CountLevels(picture.width, picture.height);
  }
  uint64_t bytes = 0;
  for (int level = 0, w = picture.width, h = picture.height; level < levels; ++level) {
    // The GL keeps a one-channel picture uncompressed whatever was asked, and
    // then has no compressed size to report: count its bytes instead.
    uint64_t levelBytes = static_cast<uint64_t>(picture.channels) * w * h;
    GLint isCompressed = 0;
    if (plan.askCompressedSize) {
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED, &isCompressed);
    }
    if (isCompressed) {
      GLint compressedBytes = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE,
                               &compressedBytes);
      levelBytes = static_cast<uint64_t>(compressedBytes);
    }
    bytes += levelBytes;
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  return bytes;
}

// One level as the plan says: encoded here, or as it is. Adds the bytes
// uploaded; false when memory ran out.
static bool UploadLevel(const UploadPlan& plan, int level, const unsigned char* pixels, int width,
                        int height, int channels, uint64_t* bytes) {
  if (plan.internalFormat == static_cast<GLint>(plan.format)) {
    glTexImage2D(GL_TEXTURE_2D, level, plan.internalFormat, width, height, 0, plan.format,
                 GL_UNSIGNED_BYTE, pixels);
    *bytes += static_cast<uint64_t>(channels) * width * height;
    return true;
  }
  size_t size = S3tcBytes(width, height, channels);
  unsigned char* blocks = static_cast<unsigned char*>(malloc(size));
  if (!blocks) return false;
  EncodeS3tc(pixels, width, height, channels, blocks);
  glCompressedTexImage2D(GL_TEXTURE_2D, level, plan.internalFormat, width, height, 0,
                         static_cast<GLsizei>(size), blocks);
  free(blocks);
  *bytes += size;
  return true;
}

// Every level made on the CPU, each from the one before; false when memory
// ran out.
static bool UploadByLibrary(const UploadPlan& plan, const Picture& picture, uint64_t* bytes) {
  int levels = plan.mipmaps && picture.width > 0 && picture.height > 0
                   ? CountLevels(picture.width, picture.height)
                   : 1;
  const unsigned char* pixels = picture.pixels;
  int width = picture.width, height = picture.height;
  bool uploaded = true;
  for (int level = 0; uploaded && level < levels; ++level) {
    uploaded = UploadLevel(plan, level, pixels, width, height, picture.channels, bytes);
    if (uploaded && level + 1 < levels) {
      unsigned char* next = MakeNextLevel(pixels, width, height, picture.channels, &width, &height);
      if (pixels != picture.pixels) free(const_cast<unsigned char*>(pixels));
      pixels = next;
      uploaded = next != nullptr;
    }
  }
  if (pixels != picture.pixels) free(const_cast<unsigned char*>(pixels));
  return uploaded;
}

// Whether the GL holds level 0 as asked: it leaves a picture it cannot
// store (out of memory, a refused size) empty.
static bool GlTookThePicture(const Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return true;  // nothing to hold
  GLint width = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  return width == picture.width;
}

// Makes and fills the texture, left bound; 0 with a reason when it cannot.
static GLuint CreateTexture(const char* name, const Picture& picture, uint32_t flags,
                            uint64_t* bytes) {
  GLenum format = PixelFormat(picture.channels);
  if (!format) {
    return RefuseAloud("Unsupported channel count " + std::to_string(picture.channels) + " in " +
                       name);
  }
  UploadPlan plan = PlanUpload(format, flags);
  if (!FitsTheGl(name, picture)) return 0;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (!texture) {
    return RefuseAloud(std::string(name) +
                       ": the GL gave no texture name (no current GL context?)");
  }
  SetUpTexture(texture, plan.mipmaps);
  bool uploaded = true;
  if (plan.byLibrary) {
    uploaded = UploadByLibrary(plan, picture, bytes);
  } else {
    *bytes = UploadByGl(plan, picture);
  }
  if (uploaded && GlTookThePicture(picture)) return texture;
  glDeleteTextures(1, &texture);
  return RefuseAloud(std::string(name) + (uploaded ? ": the GL refused the picture"
                                                   : ": out of memory for its levels"));
}

// Uploads a picture a reader handed over, frees it, and keeps the texture
// under name.
static GLuint StorePicture(const char* name, Picture* picture, uint32_t flags) {
  uint64_t bytes = 0;
  GLuint texture = CreateTexture(name, *picture, flags, &bytes);
  free(picture->pixels);
  if (!texture) return 0;
  TextureTable.emplace(name, TextureRecord{texture, 1, static_cast<uint32_t>(bytes)});
  g_textureError.clear();
  return texture;
}

static TextureRecord* FindLoaded(const char* name) {
  auto found = TextureTable.find(name);
  return found == TextureTable.end() ? nullptr : &found->second;
}

// What a load from a file and one from memory share: a loaded name only
// raises its count; otherwise read(format, picture) calls the reader of
// the format the name's ending picks, and the picture goes to the GL.
template <typename Read>
static GLuint LoadNamed(const char* name, uint32_t flags, Read read) {
  if (TextureRecord* loaded = FindLoaded(name)) return ShareLoaded(loaded);
  const ImageFormat* format = FindImageFormat(name);
  if (!format) return RefuseEnding(name);
  Picture picture = {};
  if (!read(*format, &picture)) return RefuseRead(name);
  return StorePicture(name, &picture, flags);
}

GLuint LoadTextureWithFlags(const char* fileName, uint32_t flags) {
  if (!fileName) return RefuseAloud("No file name given to load a texture from");
  return LoadNamed(fileName, flags, [fileName](const ImageFormat& format, Picture* picture) {
    return format.readFile(fileName, &picture->pixels, &picture->width, &picture->height,
                           &picture->channels);
  });
}

GLuint LoadTexture(const char* fileName, bool compress) {
  return LoadTextureWithFlags(fileName, compress ? kTextureCompress : 0);
}

GLuint LoadTextureFromMemory(const char* name, const void* data, size_t size, uint32_t flags) {
  if (!name) return RefuseAloud("No name given to load a texture from memory under");
  if (!data && size > 0) {
    return RefuseAloud(std::string(name) + ": no picture data (a null pointer for " +
                       std::to_string(size) + " bytes)");
  }
  // An empty picture may come as a null pointer; the readers want a place.
  static const unsigned char kNothing[1] = {0};
  const unsigned char* bytes = data ? static_cast<const unsigned char*>(data) : kNothing;
  return LoadNamed(name, flags, [=](const ImageFormat& format, Picture* picture) {
    return format.readMemory(name, bytes, size, &picture->pixels, &picture->width, &picture->height,
                             &picture->channels);
  });
}

int32_t ReleaseTexture(GLuint texture) {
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
  for (const auto& entry : TextureTable) {
    if (entry.second.id == texture) return entry.second.sizeBytes;
  }
  return 0;
}

uint64_t GetTotalTextureSize() {
  uint64_t total = 0;
  for (const auto& entry : TextureTable) total += entry.second.sizeBytes;
  return total;
}

const char* GetTextureError() {
  return g_textureError.c_str();
}

void ReleaseAllTextures() {
  for (const auto& entry : TextureTable) glDeleteTextures(1, &entry.second.id);
  TextureTable.clear();
}
