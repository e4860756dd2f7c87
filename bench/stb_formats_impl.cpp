// stb_image's GIF, PNM and PSD decoders for the formats benchmark, compiled
// with the same flags as our readers; static to this file, as in
// stb_impl.cpp.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#define STBI_ONLY_PNM
#define STBI_ONLY_PSD
#include <stb_image.h>

#include <cstddef>

unsigned char* StbLoadFormatFromMemory(const unsigned char* data, size_t size, int* width,
                                       int* height, int wantChannels) {
  int channels = 0;
  return stbi_load_from_memory(data, static_cast<int>(size), width, height, &channels,
                               wantChannels);
}

void StbFreeFormat(void* pixels) {
  stbi_image_free(pixels);
}
