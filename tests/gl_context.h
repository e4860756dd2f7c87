// A current GL context for tests that upload textures: a hidden GLUT window
// on the X display (Xvfb in the test run), made once per test program.
#pragma once

// Makes the context current; fails the test when there is no display.
void EnsureGlContext();
