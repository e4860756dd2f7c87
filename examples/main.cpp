// Loads textures through the installed library: a file by name, a picture
// held in memory, and a name that fails, then releases them.
//   quillmere_example [picture.bmp|.pcx|.tga]
#include <GL/glut.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <quillmere/texture_registry.h>

// An 8x8 RGBA checker as a TGA file in memory (type 2, 32 bits a pixel).
static std::vector<unsigned char> MakeCheckerTga() {
  std::vector<unsigned char> file(18, 0);
  file[2] = 2;   // uncompressed true colour
  file[12] = 8;  // width
  file[14] = 8;  // height
  file[16] = 32;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      unsigned char value = (x / 2 + y / 2) % 2 ? 230 : 40;
      file.insert(file.end(), {value, value, 40, 255});  // B, G, R, A
    }
  }
  return file;
}

static void Report(const char* what, GLuint texture) {
  if (texture) {
    printf("%s: texture %u, %u bytes\n", what, texture, GetTextureSize(texture));
  } else {
    printf("%s: no texture (%s)\n", what, GetTextureError());
  }
}

int main(int argc, char** argv) {
  const char* fileName = argc > 1 ? argv[1] : "texture.bmp";
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
  glutCreateWindow("quillmere-example");  // makes a GL context current
  glutHideWindow();

  // From a file, compressed by the library, with mipmaps.
  GLuint fromFile = LoadTextureWithFlags(fileName, kTextureEncode | kTextureMipmaps);
  Report(fileName, fromFile);

  // From memory: the name's ending picks the reader, and names the texture.
  std::vector<unsigned char> checker = MakeCheckerTga();
  GLuint fromMemory =
      LoadTextureFromMemory("checker.tga", checker.data(), checker.size(), kTextureEncode);
  Report("checker.tga", fromMemory);

  // A load that fails says why.
  Report("missing.pcx", LoadTexture("missing.pcx", true));

  printf("total: %llu bytes\n", static_cast<unsigned long long>(GetTotalTextureSize()));
  int32_t left = ReleaseTexture(fromFile);
  int32_t leftOfMemory = ReleaseTexture(fromMemory);
  printf("released: %d %d, total: %llu bytes\n", left, leftOfMemory,
         static_cast<unsigned long long>(GetTotalTextureSize()));
  return fromFile && fromMemory ? 0 : 1;
}
