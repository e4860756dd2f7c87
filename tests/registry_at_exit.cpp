// A program whose own exit-time work uses the registry after the registry's
// table is gone, as a program's static objects may in their destructors.
// Its handler is registered before the table is built (this file's
// initialisers run before the library's, which is linked after it), so at
// exit it runs after the table's destruction. Every call must find nothing,
// and none may touch the destroyed table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <quillmere/texture_registry.h>
#include "gl_context.h"

static unsigned int g_texture = 0;

static void UseTheRegistryLate() {
  int32_t left = ReleaseTexture(g_texture);
  uint32_t size = GetTextureSize(g_texture);
  TextureInfo info;
  int held = GetTextureInfo(g_texture, &info);
  uint64_t total = GetTotalTextureSize();
  ReleaseAllTextures();
  const unsigned char pixel[3] = {1, 2, 3};
  unsigned int again = LoadTextureFromPixels("late", pixel, 1, 1, 3, 0);
  printf("after the table: %d %u %d %llu %u\n", left, size, held,
         static_cast<unsigned long long>(total), again);
  fflush(stdout);
  // The exit status is all a test sees of this: nothing must be found.
  if (left != -1 || size != 0 || held != 0 || total != 0 || again != 0) _exit(1);
}

static const int g_registered = atexit(UseTheRegistryLate);

int main() {
  if (g_registered != 0) return 1;
  EnsureGlContext();
  const unsigned char pixels[12] = {0};
  // Loaded twice, so that a late release would count down, not delete.
  g_texture = LoadTextureFromPixels("early", pixels, 2, 2, 3, 0);
  LoadTextureFromPixels("early", pixels, 2, 2, 3, 0);
  printf("loaded: %s\n", g_texture ? "yes" : GetTextureError());
  return g_texture ? 0 : 1;
}
