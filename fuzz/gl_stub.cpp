#include "gl_stub.h"

#include <GL/glext.h>
#include <sanitizer/allocator_interface.h>

#include <cstdint>

#include "fuzz_support.h"

GlStubState g_gl;

void ResetGlStub(bool offerS3tc) {
  g_gl = {};
  g_gl.offerS3tc = offerS3tc;
  g_gl.nextName = 1;
}

static bool IsCompressed(GLint internalFormat) {
  return internalFormat == GL_COMPRESSED_RGB_S3TC_DXT1_EXT ||
         internalFormat == GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
}

extern "C" {

const GLubyte* glGetString(GLenum name) {
  ++g_gl.otherCalls;
  static const GLubyte kWith[] = "GL_ARB_texture_compression GL_EXT_texture_compression_s3tc";
  static const GLubyte kWithout[] = "GL_ARB_texture_compression";
  if (name != GL_EXTENSIONS) return nullptr;
  return g_gl.offerS3tc ? kWith : kWithout;
}

void glGenTextures(GLsizei n, GLuint* textures) {
  ++g_gl.genCalls;
  for (GLsizei i = 0; i < n; ++i) textures[i] = g_gl.nextName++;
}

void glDeleteTextures(GLsizei n, const GLuint* textures) {
  (void)textures;
  g_gl.deleteCalls += n;
}

void glBindTexture(GLenum, GLuint) {
  ++g_gl.otherCalls;
}
void glPixelStorei(GLenum, GLint) {
  ++g_gl.otherCalls;
}
void glTexParameteri(GLenum, GLenum, GLint) {
  ++g_gl.otherCalls;
}

void glTexImage2D(GLenum, GLint, GLint internalFormat, GLsizei width, GLsizei height, GLint,
                  GLenum format, GLenum, const GLvoid* pixels) {
  ++g_gl.imageCalls;
  g_gl.internalFormat = internalFormat;
  g_gl.width = width;
  g_gl.height = height;
  g_gl.format = format;
  uint64_t bytesPerPixel = format == GL_ALPHA             ? 1
                           : format == GL_LUMINANCE_ALPHA ? 2
                           : format == GL_RGB             ? 3
                                                          : 4;
  if (format != GL_ALPHA && format != GL_LUMINANCE_ALPHA && format != GL_RGB && format != GL_RGBA) {
    FuzzFail("upload in format 0x%x", format);
  }
  if (width < 0 || height < 0) FuzzFail("upload of %d x %d", width, height);
  // As the GL would: every byte of every row is read (unpack alignment 1).
  uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * bytesPerPixel;
  const unsigned char* p = static_cast<const unsigned char*>(pixels);
  if (bytes > 0 && __sanitizer_get_allocated_size(p) < bytes) {
    FuzzFail("upload of %llu bytes from a smaller buffer", (unsigned long long)bytes);
  }
  volatile unsigned sum = 0;
  for (uint64_t i = 0; i < bytes; ++i) sum += p[i];
  (void)sum;
}

void glGetTexLevelParameteriv(GLenum, GLint, GLenum name, GLint* value) {
  ++g_gl.otherCalls;
  bool compressed = IsCompressed(g_gl.internalFormat) && g_gl.offerS3tc;
  if (name == GL_TEXTURE_WIDTH) {
    *value = g_gl.width;
  } else if (name == GL_TEXTURE_COMPRESSED) {
    *value = compressed;
  } else if (name == GL_TEXTURE_COMPRESSED_IMAGE_SIZE && compressed) {
    // As llvmpipe reports: blocks of 4 x 4 pixels, 8 bytes (DXT1) or 16.
    GLint blocks = ((g_gl.width + 3) / 4) * ((g_gl.height + 3) / 4);
    *value = blocks * (g_gl.internalFormat == GL_COMPRESSED_RGB_S3TC_DXT1_EXT ? 8 : 16);
  }
  // Otherwise the GL raises an error and leaves *value alone.
}

// No limit on the picture's size: the readers' own limits are what is fuzzed.
void glGetIntegerv(GLenum name, GLint* value) {
  ++g_gl.otherCalls;
  if (name == GL_MAX_TEXTURE_SIZE) *value = 0x7fffffff;
}

// No version string: the registry takes the context for an old one and
// asks for the extensions in one string.
const GLubyte* glGetStringi(GLenum, GLuint) {
  FuzzFail("glGetStringi where no GL version was given");
  return nullptr;
}

GLenum glGetError() {
  return GL_NO_ERROR;
}

// LoadTexture never asks for these; they are here for the link.
void glCompressedTexImage2D(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei,
                            const GLvoid*) {
  FuzzFail("glCompressedTexImage2D from LoadTexture");
}
void glGenerateMipmap(GLenum) {
  FuzzFail("glGenerateMipmap from LoadTexture");
}
void glTexParameteriv(GLenum, GLenum, const GLint*) {
  FuzzFail("glTexParameteriv from LoadTexture outside a core profile");
}
void glBindBuffer(GLenum, GLuint) {
  FuzzFail("glBindBuffer from LoadTexture where no unpack buffer was bound");
}

}  // extern "C"
