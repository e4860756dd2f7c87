// A stand-in for the few GL entry points the texture registry calls, so that
// LoadTexture can be fuzzed without a GL context. The stand-in records what
// it was asked and reads every pixel an upload hands it.
#pragma once

#include <GL/gl.h>

struct GlStubState {
  bool offerS3tc;  // the extension string lists S3TC
  int genCalls, imageCalls, deleteCalls, otherCalls;
  GLuint nextName;        // handed out by glGenTextures
  GLint internalFormat;   // of the last glTexImage2D
  GLsizei width, height;  // of the last glTexImage2D
  GLenum format;          // of the last glTexImage2D
};
extern GlStubState g_gl;

// Forgets all calls; names start again at 1.
void ResetGlStub(bool offerS3tc);
