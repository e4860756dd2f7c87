// stb_image's decoder, compiled here with the same flags as our readers so
// that the comparison measures the code, not the compiler settings.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#include <stb_image.h>
