/* Makes a texture on the CPU, with no GL: reads a picture, encodes it with
 * every mipmap level (BC1 or, with alpha, BC3, in sRGB), writes it as a DDS
 * and a KTX2 file, reads both back and checks that every level came back
 * as it was written. Links the encode library alone (pkg-config
 * quillmere-encode).
 *   quillmere_encode_example picture.bmp|.png|... OUTPUT-STEM */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillmere/texture_encode.h>

/* Whether two textures hold the same levels, byte for byte. */
static int SameLevels(const TextureData* a, const TextureData* b) {
  int level;
  if (a->internalFormat != b->internalFormat || a->levels != b->levels) return 0;
  for (level = 0; level < a->levels; ++level) {
    const TextureImage* x = &a->images[level][0];
    const TextureImage* y = &b->images[level][0];
    if (x->size != y->size || memcmp(x->bytes, y->bytes, x->size) != 0) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  const ImageFormat* format;
  unsigned char* pixels = NULL;
  int32_t width, height, channels, y;
  unsigned int stored;
  TextureData texture;
  char path[2][1024];
  int i, failed = 0;
  if (argc != 3) {
    fprintf(stderr, "usage: %s PICTURE OUTPUT-STEM\n", argv[0]);
    return 2;
  }
  format = FindImageFormat(argv[1]);
  if (!format || !format->readFile ||
      !format->readFile(argv[1], &pixels, &width, &height, &channels)) {
    fprintf(stderr, "%s: %s\n", argv[1], GetImageErrorText(GetImageError()));
    return 1;
  }
  /* Texture files begin with the top row; most readers hand out the bottom
   * row first. */
  if (!GetImageTopRowFirst()) {
    size_t row = (size_t)width * channels;
    unsigned char* swap = malloc(row);
    for (y = 0; swap && y < height / 2; ++y) {
      memcpy(swap, pixels + y * row, row);
      memcpy(pixels + y * row, pixels + (height - 1 - y) * row, row);
      memcpy(pixels + (height - 1 - y) * row, swap, row);
    }
    free(swap);
  }
  stored = channels == 4 ? QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5
                         : QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1;
  if (!EncodeTexture(pixels, width, height, channels, stored, kTextureMipmaps, &texture)) {
    fprintf(stderr, "%s: %s\n", argv[1], GetEncodeError());
    free(pixels);
    return 1;
  }
  free(pixels);
  snprintf(path[0], sizeof path[0], "%s.dds", argv[2]);
  snprintf(path[1], sizeof path[1], "%s.ktx2", argv[2]);
  for (i = 0; i < 2; ++i) {
    TextureData back;
    if (!WriteTextureFile(path[i], &texture)) {
      fprintf(stderr, "%s\n", GetEncodeError());
      failed = 1;
    } else if (!ReadTextureFile(path[i], &back)) {
      fprintf(stderr, "%s: %s\n", path[i], GetImageErrorText(GetImageError()));
      failed = 1;
    } else {
      if (!SameLevels(&texture, &back)) {
        fprintf(stderr, "%s: the levels read back differ\n", path[i]);
        failed = 1;
      }
      FreeTextureData(&back);
    }
  }
  if (!failed) {
    printf("%s: %dx%d %s, %d levels, written to %s and %s and read back equal\n", argv[1], width,
           height, texture.formatName, texture.levels, path[0], path[1]);
  }
  FreeTextureData(&texture);
  return failed;
}
