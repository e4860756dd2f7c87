/* Loads the pictures named on the command line in the background and draws
 * them as a grid while they come in. Worker threads read, decode, make the
 * mipmap levels and encode; the idle callback, once a frame, hands what
 * they have finished to the GL for about 2 ms, so the window keeps drawing.
 * The count loaded so far is in the window's title; Escape closes the
 * window, stopping whatever is still loading.
 *   quillmere_background_example [--exit-when-loaded] PICTURE...
 * Once the batch is in it prints why each picture that failed did. With
 * --exit-when-loaded it then prints "N of M textures loaded" and exits: 0
 * when every picture loaded, 1 when any did not. */
#include <GL/freeglut.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillmere/texture_registry.h>

static const char* const* g_names; /* the pictures, in argv */
static uint32_t g_count;
static unsigned int* g_textures; /* names[i]'s texture; 0 until it is in, or when it failed */
static uint32_t g_batch;         /* the running batch; 0 once it is in */
static uint32_t g_loaded = (uint32_t)-1; /* what the title says */
static uint32_t g_columns = 1, g_rows = 1;
static int g_exitWhenLoaded;

static void Reshape(int width, int height) {
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, g_columns, g_rows, 0, -1, 1); /* a cell a unit, the first at the top left */
  glMatrixMode(GL_MODELVIEW);
}

static void Display(void) {
  uint32_t i;
  glClear(GL_COLOR_BUFFER_BIT);
  for (i = 0; i < g_count; ++i) {
    float x = (float)(i % g_columns), y = (float)(i / g_columns);
    float top = 1; /* t at the quad's top edge */
    TextureInfo info;
    /* A cube map's file has no picture to draw flat: it stays a grey cell,
     * as names not yet in do. */
    if (g_textures[i] && GetTextureInfo(g_textures[i], &info) && info.target == GL_TEXTURE_2D) {
      glEnable(GL_TEXTURE_2D);
      glBindTexture(GL_TEXTURE_2D, g_textures[i]);
      /* Loads leave GL_REPEAT, which would blend the top row into the bottom edge. */
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glColor3f(1, 1, 1);
      top = info.topRowFirst ? 0.0f : 1.0f;
    } else {
      glDisable(GL_TEXTURE_2D);
      glColor3f(0.2f, 0.2f, 0.25f);
    }
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1 - top);
    glVertex2f(x + 0.05f, y + 0.95f);
    glTexCoord2f(1, 1 - top);
    glVertex2f(x + 0.95f, y + 0.95f);
    glTexCoord2f(1, top);
    glVertex2f(x + 0.95f, y + 0.05f);
    glTexCoord2f(0, top);
    glVertex2f(x + 0.05f, y + 0.05f);
    glEnd();
  }
  glutSwapBuffers();
}

static void BatchIn(void) {
  uint32_t i;
  for (i = 0; i < g_count; ++i) {
    if (!g_textures[i]) printf("%s\n", GetTextureErrorFor(g_names[i]));
  }
  if (g_exitWhenLoaded) {
    printf("%u of %u textures loaded\n", (unsigned)g_loaded, (unsigned)g_count);
    ReleaseAllTextures();
    exit(g_loaded == g_count ? 0 : 1);
  }
}

static void Idle(void) {
  if (g_batch) {
    uint32_t i, loaded = 0;
    int done = PollLoadTextures(g_batch, 2.0, g_textures);
    for (i = 0; i < g_count; ++i) loaded += g_textures[i] != 0;
    if (loaded != g_loaded || done) {
      char title[64];
      snprintf(title, sizeof title, "%u of %u textures loaded%s", (unsigned)loaded,
               (unsigned)g_count, done ? "" : "...");
      glutSetWindowTitle(title);
      g_loaded = loaded;
    }
    if (done) {
      g_batch = 0;
      BatchIn();
    }
  }
  glutPostRedisplay();
}

/* The window is closing, the GL context still current: a batch that is not
 * in yet stops, its threads gone when CancelLoadTextures returns. */
static void Close(void) {
  CancelLoadTextures(g_batch); /* 0 names no batch: ignored */
  g_batch = 0;
  ReleaseAllTextures();
}

static void Keyboard(unsigned char key, int x, int y) {
  (void)x, (void)y;
  if (key == 27) glutDestroyWindow(glutGetWindow()); /* Close runs, then the program ends */
}

int main(int argc, char** argv) {
  int first = 1;
  glutInit(&argc, argv);
  if (argc > 1 && strcmp(argv[1], "--exit-when-loaded") == 0) {
    g_exitWhenLoaded = 1;
    first = 2;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: %s [--exit-when-loaded] PICTURE...\n", argv[0]);
    return 2;
  }
  g_names = (const char* const*)(argv + first);
  g_count = (uint32_t)(argc - first);
  g_textures = calloc(g_count, sizeof *g_textures);
  if (!g_textures) return 1;
  while (g_columns * g_columns < g_count) ++g_columns;
  g_rows = (g_count + g_columns - 1) / g_columns;

  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
  glutInitWindowSize(640, 480);
  glutCreateWindow("loading"); /* makes a GL context current */
  glutReshapeFunc(Reshape);
  glutDisplayFunc(Display);
  glutIdleFunc(Idle);
  glutKeyboardFunc(Keyboard);
  glutCloseFunc(Close);

  /* The library's own lines silenced: each reason is printed once, when
   * the batch is in. */
  SetMessageHandler(NULL, NULL);
  g_batch = BeginLoadTextures(g_names, g_count, kTextureEncode | kTextureMipmaps);
  if (!g_batch) {
    fprintf(stderr, "%s\n", GetTextureError());
    return 1;
  }
  glutMainLoop();
  return 0;
}
