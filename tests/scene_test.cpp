// The scene's callbacks driven in-process against the real GL: what X
// cannot show the end-to-end checks (a window 0 pixels high) and what
// takes millions of idle calls.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "alloc_watch.h"
#include "gl_context.h"
#include "scene.h"

namespace {

struct ReshapeCase {
  const char* label;
  int width, height;
  GLint viewport[4];
  double aspect;  // 0: gluPerspective refuses it and the projection stays the identity
};

// The matrix gluPerspective(45, aspect, 0.1, 100) multiplies by, column-major.
void Perspective(double aspect, double m[16]) {
  double f = 1.0 / tan(45.0 / 2 * M_PI / 180);
  for (int i = 0; i < 16; ++i) m[i] = 0;
  if (aspect == 0) {
    m[0] = m[5] = m[10] = m[15] = 1;
    return;
  }
  m[0] = f / aspect;
  m[5] = f;
  m[10] = (100 + 0.1) / (0.1 - 100);
  m[11] = -1;
  m[14] = 2 * 100 * 0.1 / (0.1 - 100);
}

void PrintTo(const ReshapeCase& c, std::ostream* out) {
  *out << c.label;
}

struct ReshapeTest : testing::TestWithParam<ReshapeCase> {};

// Both matrices start from junk: the projection is replaced, not
// multiplied, and the modelview reset.
TEST_P(ReshapeTest, SetsViewportAndProjectionAndLeavesModelviewCurrent) {
  EnsureGlContext();
  const ReshapeCase& c = GetParam();
  glMatrixMode(GL_PROJECTION);
  glScalef(2, 3, 4);
  glMatrixMode(GL_MODELVIEW);
  glTranslatef(1, 2, 3);

  Reshape(c.width, c.height);

  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(viewport[i], c.viewport[i]) << "viewport[" << i << "]";
  double projection[16], expected[16];
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  Perspective(c.aspect, expected);
  for (int i = 0; i < 16; ++i) {
    // The GL keeps the matrix in single precision.
    EXPECT_NEAR(projection[i], expected[i], 1e-6 * fmax(1, fabs(expected[i]))) << "m[" << i << "]";
  }
  GLint mode = 0;
  glGetIntegerv(GL_MATRIX_MODE, &mode);
  EXPECT_EQ(mode, GL_MODELVIEW);
  double modelview[16];
  glGetDoublev(GL_MODELVIEW_MATRIX, modelview);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(modelview[i], i % 5 == 0 ? 1 : 0) << "modelview " << i;
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReshapeTest,
    testing::Values(ReshapeCase{"initial", 640, 480, {0, 0, 640, 480}, 640.0 / 480},
                    ReshapeCase{"wide", 800, 300, {0, 0, 800, 300}, 800.0 / 300},
                    // X has no windows 0 pixels high: only here can the rule be seen.
                    ReshapeCase{"height0", 640, 0, {0, 0, 640, 1}, 640.0},
                    ReshapeCase{"onepixel", 1, 1, {0, 0, 1, 1}, 1.0},
                    // Not guarded: the aspect 0 reaches gluPerspective, which ignores it.
                    ReshapeCase{"width0", 0, 480, {0, 0, 0, 480}, 0.0}),
    [](const testing::TestParamInfo<ReshapeCase>& info) { return info.param.label; });

// Every idle call adds 0.01f and 0.5f in single precision, never wrapping:
// the angle is exactly n x 0.5 up to n = 2^24, the offset the float sum
// (which a step of the double 0.01 misses from the fifth call on).
TEST(IdleTest, AdvancesByExactSinglePrecisionSteps) {
  EnsureGlContext();  // Idle asks GLUT for a redisplay of the current window
  g_texOffset = 0;
  g_texAngle = 0;
  volatile float offset = 0;
  long firstWrong = 0;
  for (long n = 1; n <= (1L << 24) && !firstWrong; ++n) {
    Idle();
    offset = offset + 0.01f;
    if (g_texOffset != offset || g_texAngle != 0.5f * static_cast<float>(n)) firstWrong = n;
  }
  EXPECT_EQ(firstWrong, 0) << "offset " << g_texOffset << " (expected " << offset << "), angle "
                           << g_texAngle << " after " << firstWrong << " idle calls";
  EXPECT_EQ(g_texAngle, 8388608.0f);
}

// Once set up, the scene only issues GL calls: no callback takes memory
// from the heap, by malloc or by new (a std::vector built every frame
// counts; what GLUT and Mesa take for themselves does not).
TEST(CallbacksTest, TakeNothingFromTheHeap) {
  EnsureGlContext();
  StartAllocWatch();
  Reshape(640, 480);
  for (int i = 0; i < 10; ++i) {
    Idle();
    Display();
  }
  AllocWatch watch = StopAllocWatch();
  EXPECT_EQ(watch.largestBlock, 0u);
  EXPECT_EQ(watch.liveBlocks, 0);
}

}  // namespace
