#include "gl_context.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>

// On a loaded machine the X server now and then turns a connection away for
// a moment, and glutInit ends the process at the first refusal: try for a
// while first.
static bool CanOpenDisplay() {
  static bool refused = false;
  if (refused) return false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Display* display = XOpenDisplay(nullptr)) {
      XCloseDisplay(display);
      return true;
    }
    usleep(100 * 1000);
  }
  refused = true;
  return false;
}

void EnsureGlContext() {
  static int window = 0;
  if (window) {
    glutSetWindow(window);
    return;
  }
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "GL tests need an X display (run them under Xvfb)";
  ASSERT_TRUE(CanOpenDisplay()) << "cannot connect to the X display " << getenv("DISPLAY");
  int argc = 1;
  char name[] = "quillmere-test";
  char* argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(64, 64);
  window = glutCreateWindow("quillmere-test");
  glutHideWindow();
}
