// The peers' way of the batch benchmark: stb_image (every format it reads),
// stb_image_resize and stb_dxt, compiled here with the same flags as our
// library; static to this file, as in stb_impl.cpp, since SOIL exports an
// old stb_image of its own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

unsigned char* BatchStbLoad(const char* path, int* width, int* height, int* channels,
                            int wantChannels) {
  return stbi_load(path, width, height, channels, wantChannels);
}

void BatchStbFree(void* pixels) {
  stbi_image_free(pixels);
}

// stb_image_resize's usual call for a mipmap level: its default filter,
// edges clamped, the fourth channel filtered as alpha.
bool BatchStbResize(const unsigned char* in, int width, int height, unsigned char* out,
                    int outWidth, int outHeight, int channels) {
  return stbir_resize_uint8_generic(in, width, height, 0, out, outWidth, outHeight, 0, channels,
                                    channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0,
                                    STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR,
                                    nullptr) != 0;
}

// stb_dxt's high-quality mode, the peers' loop's.
void BatchStbDxtBlock(unsigned char* dest, const unsigned char* rgba, bool alpha) {
  stb_compress_dxt_block(dest, rgba, alpha ? 1 : 0, STB_DXT_HIGHQUAL);
}

// stb_dxt's other mode, for the stage table's comparison.
void BatchStbDxtBlockNormal(unsigned char* dest, const unsigned char* rgba, bool alpha) {
  stb_compress_dxt_block(dest, rgba, alpha ? 1 : 0, STB_DXT_NORMAL);
}
