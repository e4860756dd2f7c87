#include "gl_context.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <cstdlib>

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
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(64, 64);
  window = glutCreateWindow("quillmere-test");
  glutHideWindow();
}
