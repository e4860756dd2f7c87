/* A program built against older headers, run with this library: its
 * TextureInfo is shorter (the fields of 1.1, and fewer still), and the
 * library, told its size, fills the fields it has and not a byte past
 * them; a size that ends inside a field gets the whole fields before it;
 * the entry point such programs were linked with, GetTextureInfo itself,
 * fills what 1.1 had. Size 0, and this release's own sizeof, give every
 * field, premultiplied among them. Prints "ok", or what went wrong. Built as C99. */
#include <quillmere/texture_registry.h>

#include <GL/freeglut.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* TextureInfo as the 1.1 header had it. */
typedef struct {
  unsigned int target;
  unsigned int internalFormat;
  int32_t width;
  int32_t height;
  int32_t levels;
  uint64_t sizeBytes;
  int32_t refCount;
  int32_t topRowFirst;
} TextureInfo11;

/* An older and shorter one still. */
typedef struct {
  unsigned int target;
  unsigned int internalFormat;
  int32_t width;
  int32_t height;
} TextureInfoShort;

#define CANARY 0xA5
#define CANARY_BYTES 32

static int g_failed = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    printf("%s\n", what);
    g_failed = 1;
  }
}

/* Bytes from..to of the block are all still the canary. */
static int Untouched(const unsigned char* block, size_t from, size_t to) {
  size_t i;
  for (i = from; i < to; ++i) {
    if (block[i] != CANARY) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  unsigned char pixels[8 * 4 * 4];
  unsigned int texture;
  TextureInfo full;
  size_t i;
  for (i = 0; i < sizeof pixels; ++i) pixels[i] = (unsigned char)(i * 5 + 3);

  glutInit(&argc, argv);
  glutCreateWindow("quillmere-older");
  texture = LoadTextureFromPixels("older", pixels, 8, 4, 4, kTextureMipmaps | kTexturePremultiply);
  /* A second load, so that the count is no default. */
  if (!texture || LoadTextureFromPixels("older", pixels, 8, 4, 4, 0) != texture) {
    printf("no texture: %s\n", GetTextureError());
    return 1;
  }

  /* This release's fields, by size 0 and by its own size alike. */
  memset(&full, CANARY, sizeof full);
  Check(GetTextureInfoSized(texture, &full, 0) == 1, "size 0: no answer");
  Check(full.width == 8 && full.height == 4 && full.levels == 4 && full.refCount == 2 &&
            full.sizeBytes == GetTextureSize(texture) && full.target == GL_TEXTURE_2D &&
            full.topRowFirst == 0 && full.premultiplied == 1,
        "size 0: wrong fields");
  {
    TextureInfo own;
    memset(&own, CANARY, sizeof own);
    Check(GetTextureInfo(texture, &own) == 1 && own.width == full.width &&
              own.levels == full.levels && own.refCount == full.refCount &&
              own.sizeBytes == full.sizeBytes && own.topRowFirst == full.topRowFirst &&
              own.premultiplied == 1,
          "sizeof: wrong fields");
  }

  /* The 1.1 struct, through the size and through the old entry point. */
  for (i = 0; i < 2; ++i) {
    struct {
      TextureInfo11 info;
      unsigned char canary[CANARY_BYTES];
    } older;
    int answer;
    memset(&older, CANARY, sizeof older);
    answer = i == 0 ? GetTextureInfoSized(texture, (TextureInfo*)&older.info, sizeof older.info)
                    : (GetTextureInfo)(texture, (TextureInfo*)&older.info);
    Check(answer == 1, "1.1: no answer");
    Check(older.info.target == full.target && older.info.internalFormat == full.internalFormat &&
              older.info.width == 8 && older.info.height == 4 && older.info.levels == 4 &&
              older.info.sizeBytes == full.sizeBytes && older.info.refCount == 2 &&
              older.info.topRowFirst == full.topRowFirst,
          i == 0 ? "1.1 by size: wrong fields" : "1.1 by the old entry point: wrong fields");
    Check(
        Untouched(older.canary, 0, sizeof older.canary),
        i == 0 ? "1.1 by size: written past its end" : "1.1 by the old entry point: past its end");
  }

  /* Four fields only. */
  {
    struct {
      TextureInfoShort info;
      unsigned char canary[CANARY_BYTES];
    } shortest;
    memset(&shortest, CANARY, sizeof shortest);
    Check(GetTextureInfoSized(texture, (TextureInfo*)&shortest.info, sizeof shortest.info) == 1,
          "short: no answer");
    Check(shortest.info.target == full.target &&
              shortest.info.internalFormat == full.internalFormat && shortest.info.width == 8 &&
              shortest.info.height == 4,
          "short: wrong fields");
    Check(Untouched(shortest.canary, 0, sizeof shortest.canary), "short: written past its end");
  }

  /* A size that ends inside sizeBytes: the fields through levels, nothing
   * after them. */
  {
    unsigned char block[sizeof(TextureInfo) + CANARY_BYTES];
    size_t size = offsetof(TextureInfo, sizeBytes) + 4;
    size_t whole = offsetof(TextureInfo, levels) + sizeof(int32_t);
    TextureInfo got;
    memset(block, CANARY, sizeof block);
    Check(GetTextureInfoSized(texture, (TextureInfo*)block, size) == 1, "mid-field: no answer");
    memcpy(&got, block, sizeof got);
    Check(got.width == 8 && got.levels == 4, "mid-field: wrong fields");
    Check(Untouched(block, whole, sizeof block), "mid-field: part of a field written");
  }

  /* A later, longer struct: this release's fields, the rest left alone. */
  {
    unsigned char block[sizeof(TextureInfo) + CANARY_BYTES];
    memset(block, CANARY, sizeof block);
    Check(GetTextureInfoSized(texture, (TextureInfo*)block, sizeof block) == 1,
          "longer: no answer");
    Check(Untouched(block, sizeof(TextureInfo), sizeof block), "longer: written past its fields");
  }

  /* A name the registry does not hold: 0, nothing written. */
  {
    TextureInfoShort none;
    memset(&none, CANARY, sizeof none);
    Check(GetTextureInfoSized(texture + 1000, (TextureInfo*)&none, sizeof none) == 0 &&
              Untouched((const unsigned char*)&none, 0, sizeof none),
          "unknown name: answered or written");
  }

  ReleaseAllTextures();
  if (!g_failed) printf("ok\n");
  return g_failed;
}
