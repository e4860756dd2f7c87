#include <quillmere/texture_registry.h>

#include <GL/glext.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <quillmere/image_readers.h>

std::map<std::string, TextureRecord> TextureTable;

static bool EndsWith(char c1, char c2, char c3, const char* letters) {
  auto same = [](char c, char lower) { return c == lower || c == lower - 'a' + 'A'; };
  return same(c1, letters[0]) && same(c2, letters[1]) && same(c3, letters[2]);
}

static ImageReader ChooseReader(const char* fileName) {
  size_t length = strlen(fileName);
  if (length < 3) return nullptr;
  char c1 = fileName[length - 3], c2 = fileName[length - 2], c3 = fileName[length - 1];
  if (EndsWith(c1, c2, c3, "bmp")) return ReadBmp;
  if (EndsWith(c1, c2, c3, "pcx")) return ReadPcx;
  if (EndsWith(c1, c2, c3, "tga")) return ReadTga;
  return nullptr;
}

// Asked at every upload: loads are rare, and the answer belongs to whichever
// context is current.
static bool HaveS3tc() {
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return extensions && strstr(extensions, "GL_EXT_texture_compression_s3tc") != nullptr;
}

static GLuint CreateTexture(GLenum format, const unsigned char* pixels, int width, int height,
                            bool compress) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // rows are tightly packed
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  GLint internalFormat = format;
  if (compress && format == GL_RGB) internalFormat = GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
  if (compress && format == GL_RGBA) internalFormat = GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE,
               pixels);
  return texture;
}

GLuint LoadTexture(const char* fileName, bool compress) {
  std::string key(fileName);
  auto found = TextureTable.find(key);
  if (found != TextureTable.end()) {
    found->second.refCount += 1;
    return found->second.id;
  }

  ImageReader reader = ChooseReader(fileName);
  if (!reader) {
    std::cerr << "Unsupported image format\n";
    return 0;
  }
  unsigned char* pixels = nullptr;
  int32_t width = 0, height = 0, channels = 0;
  if (!reader(fileName, &pixels, &width, &height, &channels)) return 0;

  GLenum format;
  switch (channels) {
    case 1:
      format = GL_ALPHA;
      break;
    case 3:
      format = GL_RGB;
      break;
    case 4:
      format = GL_RGBA;
      break;
    default:
      free(pixels);
      std::cerr << "Unsupported channel count " << channels << " in " << fileName << "\n";
      return 0;
  }

  // Without S3TC the GL would leave a compressed upload empty; store the
  // pixels as they are instead.
  if (compress && format != GL_ALPHA && !HaveS3tc()) compress = false;
  GLuint texture = CreateTexture(format, pixels, width, height, compress);

  // The GL keeps a one-channel picture uncompressed whatever was asked, and
  // then has no compressed size to report: count its bytes instead.
  uint32_t sizeBytes = static_cast<uint32_t>(channels) * static_cast<uint32_t>(width) *
                       static_cast<uint32_t>(height);
  if (compress) {
    GLint isCompressed = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED, &isCompressed);
    if (isCompressed) {
      GLint compressedBytes = 0;
      glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE,
                               &compressedBytes);
      sizeBytes = static_cast<uint32_t>(compressedBytes);
    }
  }
  free(pixels);

  TextureTable.emplace(std::move(key), TextureRecord{texture, 1, sizeBytes});
  return texture;
}

uint32_t GetTextureSize(GLuint texture) {
  for (const auto& entry : TextureTable) {
    if (entry.second.id == texture) return entry.second.sizeBytes;
  }
  return 0;
}

void ReleaseAllTextures() {
  for (const auto& entry : TextureTable) glDeleteTextures(1, &entry.second.id);
  TextureTable.clear();
}
