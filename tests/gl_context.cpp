#include "gl_context.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/freeglut.h>
#include <GL/glext.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

// On a loaded machine Xvfb now and then turns a new client away (its
// connection is reset during set-up), and glutInit would end the process at
// the first such refusal. Its error goes through our handler instead, which
// returns to TryGlutInit; nothing of freeglut's has been set up by then.
static jmp_buf g_glutRefused;

static void ReturnFromGlutError(const char* format, va_list args) {
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  longjmp(g_glutRefused, 1);
}

static bool TryGlutInit(int* argc, char** argv) {
  if (setjmp(g_glutRefused)) return false;
  glutInit(argc, argv);
  return true;
}

bool InCoreProfile() {
  const char* profile = getenv("QUILLMERE_GL_PROFILE");
  return profile && std::string(profile) == "core";
}

void EnsureGlContext() {
  static int window = 0;
  if (window) {
    glutSetWindow(window);
    return;
  }
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "GL tests need an X display (run them under Xvfb)";
  int argc = 1;
  char name[] = "quillmere-test";
  char* argv[] = {name, nullptr};
  glutInitErrorFunc(ReturnFromGlutError);
  bool opened = false;
  for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
    opened = TryGlutInit(&argc, argv);
    if (!opened) usleep(100 * 1000);
  }
  glutInitErrorFunc(nullptr);
  ASSERT_TRUE(opened) << "cannot connect to the X display " << getenv("DISPLAY");
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(64, 64);
  if (InCoreProfile()) {
    glutInitContextVersion(3, 3);
    glutInitContextProfile(GLUT_CORE_PROFILE);
  }
  window = glutCreateWindow("quillmere-test");
  glutHideWindow();
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  // A context older than 3.2 has no profiles and refuses the question.
  while (glGetError() != GL_NO_ERROR) {
  }
  ASSERT_EQ((profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0, InCoreProfile())
      << "the GL made a context of another profile than asked for";
}
