// Counts the texture calls made through the GL. The entry points below are
// defined in the test program itself, so every caller reaches them first
// (the registry too, static or shared) and they pass each call on to libGL.
#pragma once

struct GlCallCount {
  int genTextures, deleteTextures, bindTexture, texImage, compressedTexImage, generateMipmap;
  int pixelStore, bindBuffer;  // glPixelStorei, glBindBuffer
};
extern GlCallCount g_glCalls;

// Starts counting from zero.
void ResetGlCallCount();
// Every counted call since the last reset.
int CountedGlCalls();
