// Quillmere: projected texturing on two teapots.
#include <GL/glut.h>

#include <cstdlib>

#include "scene.h"

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(640, 480);
  glutCreateWindow("Quillmere");
  glutDisplayFunc(Display);
  glutReshapeFunc(Reshape);
  glutIdleFunc(Idle);
  InitScene();
  // Registered after the registry's table exists, so it runs before the
  // table is destroyed. Closing the window makes freeglut call exit(0).
  atexit(OnExit);
  glutMainLoop();
  return 0;
}
