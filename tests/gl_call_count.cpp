#define GL_GLEXT_PROTOTYPES
#include "gl_call_count.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>

#include <cstdlib>

#include "gl_real.h"

GlCallCount g_glCalls;

void ResetGlCallCount() {
  // Assigning a value-initialised struct zeroes each field, including one added later.
  g_glCalls = GlCallCount{};
}

int CountedGlCalls() {
  const GlCallCount& c = g_glCalls;
  // The sum is spelled out, so a new counter has to be added here too or its calls go missing from
  // the total.
  return c.genTextures + c.deleteTextures + c.bindTexture + c.texImage + c.compressedTexImage +
         c.generateMipmap + c.pixelStore + c.bindBuffer;
}

extern "C" {

void glGenTextures(GLsizei n, GLuint* textures) {
  // Looked up on the first call only; RealGl aborts when the name is not found, so real is never
  // null below.
  static auto real = RealGl<void (*)(GLsizei, GLuint*)>("glGenTextures");
  // One call counts as one whatever n is: asking for 5 names adds 1, not 5.
  ++g_glCalls.genTextures;
  real(n, textures);
}

void glDeleteTextures(GLsizei n, const GLuint* textures) {
  static auto real = RealGl<void (*)(GLsizei, const GLuint*)>("glDeleteTextures");
  ++g_glCalls.deleteTextures;
  real(n, textures);
}

void glBindTexture(GLenum target, GLuint texture) {
  static auto real = RealGl<void (*)(GLenum, GLuint)>("glBindTexture");
  ++g_glCalls.bindTexture;
  real(target, texture);
}

void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const GLvoid* pixels) {
  static auto real = RealGl<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                                     const GLvoid*)>("glTexImage2D");
  ++g_glCalls.texImage;
  real(target, level, internalFormat, width, height, border, format, type, pixels);
}

void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalFormat, GLsizei width,
                            GLsizei height, GLint border, GLsizei size, const GLvoid* data) {
  static auto real =
      RealGl<void (*)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei, const GLvoid*)>(
          "glCompressedTexImage2D");
  ++g_glCalls.compressedTexImage;
  real(target, level, internalFormat, width, height, border, size, data);
}

void glGenerateMipmap(GLenum target) {
  static auto real = RealGl<void (*)(GLenum)>("glGenerateMipmap");
  ++g_glCalls.generateMipmap;
  real(target);
}

void glPixelStorei(GLenum name, GLint value) {
  static auto real = RealGl<void (*)(GLenum, GLint)>("glPixelStorei");
  ++g_glCalls.pixelStore;
  real(name, value);
}

void glBindBuffer(GLenum target, GLuint buffer) {
  static auto real = RealGl<void (*)(GLenum, GLuint)>("glBindBuffer");
  ++g_glCalls.bindBuffer;
  real(target, buffer);
}

}  // extern "C"
