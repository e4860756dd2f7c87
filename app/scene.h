// The demo scene: two lit teapots with the texture cast onto them along the
// viewing axis, the image sliding on the right one and turning on the left.
#pragma once

#include <GL/gl.h>

extern GLuint g_texture;   // the texture of both teapots; 0 when none loaded
extern float g_texOffset;  // slide along s of the right teapot's image
extern float g_texAngle;   // turn about z of the left teapot's image, degrees

// Fixes the GL state, loads "texture.bmp" and prints its size. Needs a
// current GL context.
void InitScene();

// The GLUT callbacks.
void Display();
void Reshape(int width, int height);
void Idle();

// Exit-time handler: releases every texture.
void OnExit();
