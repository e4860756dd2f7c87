#include "scene.h"

#include <GL/glu.h>
#include <GL/glut.h>

#include <iostream>

#include <quillmere/texture_registry.h>

GLuint g_texture = 0;
float g_texOffset = 0.0f;
float g_texAngle = 0.0f;

void InitScene() {
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_TEXTURE_2D);
  // The eye planes keep their initial values, so s and t are the vertex's
  // eye-space x and y: the image is cast along the viewing axis.
  glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR);
  glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, GL_EYE_LINEAR);
  glEnable(GL_TEXTURE_GEN_S);
  glEnable(GL_TEXTURE_GEN_T);
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);

  g_texture = LoadTexture("texture.bmp", true);
  // Unsigned to float keeps sizes of 2 GiB and more positive.
  float kilobytes = static_cast<float>(GetTextureSize(g_texture)) / 1024.0f;
  std::cout << "Texture Size=" << kilobytes << "Kb" << std::endl;
}

void Display() {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glLoadIdentity();
  gluLookAt(0, 0, 10, 0, 0, 0, 0, 1, 0);
  glBindTexture(GL_TEXTURE_2D, g_texture);

  // Each teapot's own texture transform starts from the identity, so the
  // left one's rotation turns the image about the viewing axis.
  glPushMatrix();
  glTranslatef(1.5f, 0.0f, 0.0f);
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glTranslatef(g_texOffset, 0.0f, 0.0f);
  glMatrixMode(GL_MODELVIEW);
  glutSolidTeapot(1.0);
  glPopMatrix();

  glPushMatrix();
  glTranslatef(-1.5f, 0.0f, 0.0f);
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glRotatef(g_texAngle, 0.0f, 0.0f, 1.0f);
  glMatrixMode(GL_MODELVIEW);
  glutSolidTeapot(1.0);
  glPopMatrix();

  glutSwapBuffers();
}

void Reshape(int width, int height) {
  if (height == 0) height = 1;
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(45.0, static_cast<double>(width) / height, 0.1, 100.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void Idle() {
  // One fixed step per idle call: there is no time base.
  g_texOffset += 0.01f;
  g_texAngle += 0.5f;
  glutPostRedisplay();
}

void OnExit() {
  ReleaseAllTextures();
}
