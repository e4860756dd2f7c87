/* The public headers in a program of C or C++, included before or after the
 * GL header or loader it uses (QUILLMERE_LOADER: 0 <GL/gl.h>, 1 GLEW,
 * 2 epoxy; QUILLMERE_HEADERS_FIRST: ours first or last). It makes a GL
 * context (a 3.3 core-profile one when given "core"), loads pictures of one
 * and three channels, binds one through the loader and leaves no GL error.
 * Built as C and, through header_program.cpp, as C++. */
#if QUILLMERE_HEADERS_FIRST
#include <quillmere/image_readers.h>
#include <quillmere/texture_registry.h>
#endif

#if QUILLMERE_LOADER == 1
#include <GL/glew.h>
#elif QUILLMERE_LOADER == 2
#include <epoxy/gl.h>
#else
#include <GL/gl.h>
#endif
#include <GL/freeglut.h>

#if !QUILLMERE_HEADERS_FIRST
#include <quillmere/image_readers.h>
#include <quillmere/texture_registry.h>
#endif

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  unsigned char pixels[4 * 4 * 3];
  GLuint rgb, grey;
  TextureInfo info;
  int ok;
  size_t i;
  for (i = 0; i < sizeof pixels; ++i) pixels[i] = (unsigned char)(i * 7);

  glutInit(&argc, argv);
  if (argc > 1 && strcmp(argv[1], "core") == 0) {
    glutInitContextVersion(3, 3);
    glutInitContextProfile(GLUT_CORE_PROFILE);
  }
  glutCreateWindow("quillmere-header");
#if QUILLMERE_LOADER == 1
  glewExperimental = GL_TRUE;
  if (glewInit() != GLEW_OK) return 2;
  while (glGetError() != GL_NO_ERROR) {
  } /* GLEW asks for the extensions in a way a core profile refuses */
#endif

  rgb = LoadTextureFromPixels("rgb", pixels, 4, 4, 3, kTextureCompress | kTextureMipmaps);
  grey = LoadTextureFromPixels("grey", pixels, 4, 4, 1, kTextureEncode);
  ok = rgb != 0 && grey != 0 && GetTextureInfo(rgb, &info) == 1 && info.levels == 3 &&
       info.target == GL_TEXTURE_2D && GetTextureSize(grey) == 16;
  glBindTexture(GL_TEXTURE_2D, grey);
  ok = ok && glGetError() == GL_NO_ERROR;
  printf("%s\n", ok ? "ok" : GetTextureError());
  ReleaseAllTextures();
  return ok ? 0 : 1;
}
