#include "gl_current.h"

// Kept out of the test sources: X11's macros (None, Bool) break GoogleTest.
#include <GL/glx.h>

static Display* g_display;
static GLXDrawable g_drawable;
static GLXContext g_context;

bool DropGlContext() {
  g_display = glXGetCurrentDisplay();
  g_drawable = glXGetCurrentDrawable();
  g_context = glXGetCurrentContext();
  return g_context && glXMakeCurrent(g_display, None, nullptr);
}

void RestoreGlContext() {
  glXMakeCurrent(g_display, g_drawable, g_context);
}
