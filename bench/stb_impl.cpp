// stb_image's decoder and stb_dxt's block encoder, compiled here with the
// same flags as our readers so that the comparison measures the code, not
// the compiler settings. Both are static to this file: SOIL carries an old
// stb_image of its own that exports the same names.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#include <stb_image.h>

#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

#include "bench.h"

unsigned char* StbLoad(const char* path, int* width, int* height, int* channels, int wantChannels) {
  return stbi_load(path, width, height, channels, wantChannels);
}

void StbFree(void* pixels) {
  stbi_image_free(pixels);
}

void StbCompressBlock(unsigned char* dest, const unsigned char* rgba, bool alpha) {
  stb_compress_dxt_block(dest, rgba, alpha ? 1 : 0, STB_DXT_NORMAL);
}
