// stb_image's PNG decoder for the PNG benchmark, compiled with the same
// flags as our reader; static to this file, as in stb_impl.cpp.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

#include <cstddef>

unsigned char* StbLoadPngFromMemory(const unsigned char* data, size_t size, int* width, int* height,
                                    int wantChannels) {
  int channels = 0;
  return stbi_load_from_memory(data, static_cast<int>(size), width, height, &channels,
                               wantChannels);
}

void StbFreePng(void* pixels) {
  stbi_image_free(pixels);
}
