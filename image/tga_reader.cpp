#include <cstdio>

#include "image_readers.h"

int ReadTga(const char* fileName, unsigned char**, int32_t*, int32_t*, int32_t*) {
  FILE* file = fopen(fileName, "rb");
  if (!file) return 0;
  fclose(file);
  printf("[ERROR] The file %s cannot be read: this build has no tga reader\n", fileName);
  return 0;
}
