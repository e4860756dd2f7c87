// Time to the demo's first frame on the shipped texture. A child process of
// this program does what the demo's main does (GLUT set-up, window,
// InitScene, then the first reshape and frame) and reports when each step
// ended on the system-wide monotonic clock; the parent started the clock
// just before it spawned the child, so the total includes loading the
// program and its libraries.
#include <GL/glut.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <quillmere/texture_registry.h>
#include "bench.h"
#include "scene.h"

static double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int RunFirstFrameChild(bool compress) {
  if (chdir(QUILLMERE_ASSETS_DIR) != 0) return 1;
  int argc = 1;
  char name[] = "quillmere";
  char* argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(640, 480);
  glutCreateWindow("Quillmere");
  glutDisplayFunc(Display);
  glutReshapeFunc(Reshape);
  glutIdleFunc(Idle);
  double window = NowMs();
  // The demo always asks for compression. For the uncompressed case the
  // texture is loaded first without it; InitScene's own load then finds it
  // in the table, so the rest of its path is the demo's own.
  if (!compress) LoadTexture("texture.bmp", false);
  InitScene();
  double scene = NowMs();
  Reshape(640, 480);
  Display();
  glFinish();
  double frame = NowMs();
  // On stderr: InitScene's size report goes to stdout.
  fprintf(stderr, "first-frame %.3f %.3f %.3f\n", window, scene, frame);
  fflush(stderr);
  _exit(0);  // the demo ends by exit(); its release of textures is not timed
}

bool MeasureFirstFrame(const char* self, bool compress, int runs, FirstFrame* median) {
  std::vector<FirstFrame> samples;
  for (int i = 0; i < runs; ++i) {
    char command[4096];
    snprintf(command, sizeof command, "exec '%s' --first-frame=%s 2>&1 >/dev/null", self,
             compress ? "compress" : "plain");
    double start = NowMs();
    FILE* child = popen(command, "r");
    if (!child) return false;
    double window = 0, scene = 0, frame = 0;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof line, child))
      if (sscanf(line, "first-frame %lf %lf %lf", &window, &scene, &frame) == 3) found = true;
    if (pclose(child) != 0 || !found) return false;
    samples.push_back({window - start, scene - window, frame - scene, frame - start});
  }
  std::sort(samples.begin(), samples.end(),
            [](const FirstFrame& a, const FirstFrame& b) { return a.totalMs < b.totalMs; });
  *median = samples[samples.size() / 2];
  return true;
}
