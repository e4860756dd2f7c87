// The CPU's mipmap chain of a 4096x4096 picture (texture_levels.h): levels
// filtered as stored, in linear light, and in linear light after
// premultiplying alpha; each the best of a few runs on every CPU the
// process may use. Prints one table.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <quillmere/texture_registry.h>
#include "texture_levels.h"

namespace {

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The whole chain down to 1x1; the premultiply, where asked, first.
double ChainSeconds(const std::vector<unsigned char>& picture, int side, int channels,
                    uint32_t flags) {
  std::vector<unsigned char> work(picture);
  double start = Seconds();
  if (flags & kTexturePremultiply) {
    quillmere::PremultiplyAlpha(work.data(), side, side, channels, flags, work.data());
  }
  const unsigned char* level = work.data();
  int width = side, height = side;
  while (width > 1 || height > 1) {
    unsigned char* next =
        quillmere::MakeNextLevel(level, width, height, channels, flags, &width, &height);
    if (!next) {
      fprintf(stderr, "out of memory\n");
      exit(1);
    }
    if (level != work.data()) free(const_cast<unsigned char*>(level));
    level = next;
  }
  double seconds = Seconds() - start;
  if (level != work.data()) free(const_cast<unsigned char*>(level));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int side = argc > 1 ? atoi(argv[1]) : 4096;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  const struct {
    const char* name;
    uint32_t flags;
  } kinds[] = {{"as stored", 0},
               {"linear light (kTextureSrgb)", kTextureSrgb},
               {"linear light, premultiplied", kTextureSrgb | kTexturePremultiply}};
  printf("| %dx%d chain, best of %d | RGB ms | RGBA ms |\n|---|---:|---:|\n", side, side, runs);
  for (const auto& kind : kinds) {
    double best[2] = {1e9, 1e9};
    for (int c = 0; c < 2; ++c) {
      int channels = c == 0 ? 3 : 4;
      std::vector<unsigned char> picture(static_cast<size_t>(side) * side * channels);
      uint32_t seed = 1;
      for (size_t i = 0; i < picture.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        picture[i] = static_cast<unsigned char>((i / channels % side + (seed >> 29)) & 0xff);
      }
      for (int run = 0; run < runs; ++run) {
        double seconds = ChainSeconds(picture, side, channels, kind.flags);
        if (seconds < best[c]) best[c] = seconds;
      }
    }
    printf("| %s | %.0f | %.0f |\n", kind.name, best[0] * 1e3, best[1] * 1e3);
  }
  return 0;
}
