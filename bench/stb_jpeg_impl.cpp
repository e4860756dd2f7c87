// stb_image's JPEG decoder for the JPEG benchmark, compiled with the same
// flags as our reader. A program of its own, so it takes no part of the
// other benchmark's stb_image (BMP and TGA only).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb_image.h>

unsigned char* StbLoadJpeg(const char* path, int* width, int* height, int* channels,
                           int wantChannels) {
  return stbi_load(path, width, height, channels, wantChannels);
}
