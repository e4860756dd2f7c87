/* Loads every kind of picture with every set of flags in a 3.3 core-profile
 * context (or, given "compat", a compatibility one), through the installed
 * library, from C, and a picture encoded on the CPU (EncodeTexture) and
 * uploaded as made; checks each texture and that no load leaves a GL error.
 *   quillmere_core_example [picture.bmp|.pcx|.tga] [compat] */
#include <GL/freeglut.h>
#include <stdio.h>
#include <string.h>

#include <quillmere/texture_encode.h>
#include <quillmere/texture_registry.h>

/* An 8x8 one-channel TGA in memory: true colour (type 2) of 8 bits a pixel. */
static size_t MakeGreyTga(unsigned char* file) {
  size_t i;
  memset(file, 0, 18);
  file[2] = 2;  /* uncompressed true colour */
  file[12] = 8; /* width */
  file[14] = 8; /* height */
  file[16] = 8; /* bits per pixel */
  for (i = 0; i < 64; ++i) file[18 + i] = (unsigned char)(i * 4);
  return 18 + 64;
}

static const uint32_t kFlagSets[] = {0,
                                     kTextureCompress,
                                     kTextureEncode,
                                     kTextureMipmaps,
                                     kTextureCompress | kTextureMipmaps,
                                     kTextureEncode | kTextureMipmaps};
enum { kFlagSetCount = sizeof kFlagSets / sizeof kFlagSets[0] };

static int g_failures = 0;

/* One load: a texture the registry describes, and no GL error after it. */
static void Check(const char* what, uint32_t flags, unsigned int texture) {
  TextureInfo info;
  GLenum error = glGetError();
  if (!texture || error != GL_NO_ERROR || !GetTextureInfo(texture, &info)) {
    printf("%s, flags %u: %s (GL error 0x%x)\n", what, (unsigned)flags,
           texture ? "no record" : GetTextureError(), error);
    ++g_failures;
    return;
  }
  printf("%s, flags %u: %dx%d, %d levels, format 0x%x, %llu bytes\n", what, (unsigned)flags,
         info.width, info.height, info.levels, info.internalFormat,
         (unsigned long long)info.sizeBytes);
  ReleaseTexture(texture);
}

int main(int argc, char** argv) {
  const char* fileName = argc > 1 ? argv[1] : "texture.bmp";
  int core = !(argc > 2 && strcmp(argv[2], "compat") == 0);
  static unsigned char tga[18 + 64];
  size_t tgaSize = MakeGreyTga(tga);
  unsigned char pixels[16 * 16 * 4];
  int i, channels;

  glutInit(&argc, argv);
  if (core) {
    glutInitContextVersion(3, 3);
    glutInitContextProfile(GLUT_CORE_PROFILE);
  }
  glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE);
  glutCreateWindow("quillmere-core-example"); /* makes a GL context current */
  glutHideWindow();
  printf("%s\n", (const char*)glGetString(GL_VERSION));

  for (i = 0; i < (int)sizeof pixels; ++i) pixels[i] = (unsigned char)(i * 13);
  for (i = 0; i < kFlagSetCount; ++i) {
    uint32_t flags = kFlagSets[i];
    Check(fileName, flags, LoadTextureWithFlags(fileName, flags));
    Check("grey.tga", flags, LoadTextureFromMemory("grey.tga", tga, tgaSize, flags));
    /* Pictures the program decoded itself, of each channel count. */
    for (channels = 1; channels <= 4; ++channels) {
      char name[32];
      snprintf(name, sizeof name, "pixels-%d", channels);
      Check(name, flags, LoadTextureFromPixels(name, pixels, 16, 16, channels, flags));
    }
    /* Encoded on the CPU, then uploaded as it was made. */
    {
      TextureData encoded;
      uint32_t encodeFlags = flags & kTextureMipmaps;
      if (!EncodeTexture(pixels, 16, 16, 4, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, encodeFlags,
                         &encoded)) {
        printf("encoded, flags %u: %s\n", (unsigned)flags, GetEncodeError());
        ++g_failures;
      } else {
        Check("encoded", flags, LoadTextureFromData("encoded", &encoded, flags));
        FreeTextureData(&encoded);
      }
    }
  }
  printf("%s: %d failed, %llu bytes left\n", core ? "core" : "compatibility", g_failures,
         (unsigned long long)GetTotalTextureSize());
  return g_failures == 0 ? 0 : 1;
}
