// A current GL context for tests that upload textures: a hidden GLUT window
// on the X display (Xvfb in the test run), made once per test program. With
// QUILLMERE_GL_PROFILE=core in the environment it is a 3.3 core-profile
// context, otherwise a compatibility one; freeglut makes one context a
// process, so each profile is a test process of its own.
#pragma once

// Makes the context current; fails the test when there is no display, or
// when the context is not of the profile asked for.
void EnsureGlContext();

// Whether the tests run in a core-profile context.
bool InCoreProfile();
