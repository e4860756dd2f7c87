// Levels beyond the library's chain: a picture made smaller before it is
// baked (--max-size), and alpha scaled so that every level covers as much
// as the first (--keep-coverage), which alpha-tested foliage needs: its
// smaller levels, filtered, would otherwise fade away at a distance.

#include <cmath>
#include <cstdlib>

#include <quillmere/texture_flags.h>

#include "bake.h"
#include "texture_levels.h"

namespace quillmere {

bool ShrinkToFit(unsigned char** pixels, int* width, int* height, int channels, bool srgb,
                 int most) {
  // Halving keeps a power of two one, and filters as each level is
  // filtered from the one before it.
  while (*width > most || *height > most) {
    int w = 0, h = 0;
    unsigned char* smaller =
        MakeNextLevel(*pixels, *width, *height, channels, srgb ? kTextureSrgb : 0, &w, &h);
    if (!smaller) return false;
    free(*pixels);
    *pixels = smaller;
    *width = w;
    *height = h;
  }
  return true;
}

namespace {

// The alpha value at or above which a texel counts: reference of 255.
int Threshold(double reference) {
  return static_cast<int>(std::ceil(reference * 255 - 1e-9));
}

// Coverage of alpha counted in a histogram, alpha scaled by scale.
double ScaledCoverage(const size_t* histogram, size_t count, double scale, int threshold) {
  size_t covered = 0;
  for (int a = 0; a < 256; ++a) {
    if (std::lround(std::min(255.0, a * scale)) >= threshold) covered += histogram[a];
  }
  return count ? static_cast<double>(covered) / count : 0;
}

}  // namespace

double AlphaCoverage(const unsigned char* pixels, size_t count, double reference) {
  int threshold = Threshold(reference);
  size_t covered = 0;
  for (size_t i = 0; i < count; ++i) covered += pixels[i * 4 + 3] >= threshold;
  return count ? static_cast<double>(covered) / count : 0;
}

void KeepCoverage(unsigned char* pixels, size_t count, double reference, double coverage) {
  size_t histogram[256] = {};
  for (size_t i = 0; i < count; ++i) ++histogram[pixels[i * 4 + 3]];
  int threshold = Threshold(reference);
  // Coverage grows with the scale: the least scale (found by halving the
  // range) whose coverage reaches the aim, or the one just below it where
  // that comes nearer.
  double low = 0, high = 256;
  for (int step = 0; step < 48; ++step) {
    double middle = (low + high) / 2;
    if (ScaledCoverage(histogram, count, middle, threshold) >= coverage) {
      high = middle;
    } else {
      low = middle;
    }
  }
  double above = ScaledCoverage(histogram, count, high, threshold);
  double below = ScaledCoverage(histogram, count, low, threshold);
  double scale = std::fabs(below - coverage) < std::fabs(above - coverage) ? low : high;
  unsigned char scaled[256];
  for (int a = 0; a < 256; ++a) {
    scaled[a] = static_cast<unsigned char>(std::lround(std::min(255.0, a * scale)));
  }
  for (size_t i = 0; i < count; ++i) pixels[i * 4 + 3] = scaled[pixels[i * 4 + 3]];
}

}  // namespace quillmere
