// Textures made on the CPU through the registry: a kTextureEncode load holds
// the blocks EncodeTexture makes of the same picture; LoadTextureFromData
// uploads what EncodeTexture made and what ReadTextureFromMemory read as
// they are, records them, shares them by name, turns them over with
// kTextureFlipRows, and refuses images that disagree with their format.
// Every case runs in a compatibility and in a core-profile context.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <quillmere/texture_encode.h>
#include <quillmere/texture_registry.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl_context.h"
#include "test_support.h"
#include "texture_files.h"

namespace {

const GLenum kNoError = GL_NO_ERROR;

struct TextureDataTest : testing::Test {
  void SetUp() override {
    EnsureGlContext();
    ReleaseAllTextures();
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override { ReleaseAllTextures(); }
};

GLint LevelParameter(GLenum target, GLint level, GLenum name) {
  GLint value = -1;
  glGetTexLevelParameteriv(target, level, name, &value);
  return value;
}

// A level of the bound texture as the GL holds it: its blocks, or its
// pixels in the given layout.
Bytes ReadStored(GLenum target, int level, GLenum format, int pixelBytes) {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (LevelParameter(target, level, GL_TEXTURE_COMPRESSED)) {
    Bytes blocks(
        static_cast<size_t>(LevelParameter(target, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE)));
    if (!blocks.empty()) glGetCompressedTexImage(target, level, blocks.data());
    return blocks;
  }
  Bytes pixels(static_cast<size_t>(LevelParameter(target, level, GL_TEXTURE_WIDTH)) *
               LevelParameter(target, level, GL_TEXTURE_HEIGHT) * pixelBytes);
  glGetTexImage(target, level, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

// A level as the GL decodes it, in RGBA.
Bytes ReadDecoded(int level) {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  Bytes pixels(static_cast<size_t>(LevelParameter(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH)) *
               LevelParameter(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT) * 4);
  glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

GLenum FaceTarget(const TextureData& data, int face) {
  return data.faces == 1 ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP_POSITIVE_X + face;
}

// Every level and face of the texture reads back as the data holds it.
void ExpectHolds(GLuint texture, const TextureData& data) {
  glBindTexture(data.faces == 1 ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP, texture);
  for (int level = 0; level < data.levels; ++level) {
    for (int face = 0; face < data.faces; ++face) {
      const TextureImage& image = data.images[level][face];
      Bytes expected(image.bytes, image.bytes + image.size);
      EXPECT_TRUE(ReadStored(FaceTarget(data, face), level, data.format, data.blockBytes) ==
                  expected)
          << "level " << level << " face " << face;
    }
  }
}

Bytes WrittenToMemory(const TextureData& texture, const char* container) {
  unsigned char* bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(WriteTextureToMemory(&texture, container, &bytes, &size), 1) << GetEncodeError();
  Bytes file(bytes, bytes + size);
  free(bytes);
  return file;
}

// --- A kTextureEncode load holds EncodeTexture's blocks -------------------------

struct EncodeLoadCase {
  int channels;
  uint32_t flags;
};

const EncodeLoadCase kEncodeLoads[] = {
    {3, kTextureEncode | kTextureMipmaps},
    {4, kTextureEncode | kTextureMipmaps},
    {3, kTextureEncode | kTextureMipmaps | kTextureSrgb},
    {4, kTextureEncode | kTextureMipmaps | kTextureSrgb},
    {4, kTextureEncode | kTextureMipmaps | kTexturePremultiply},
    {4, kTextureEncode | kTextureMipmaps | kTextureSrgb | kTexturePremultiply},
    {3, kTextureEncode | kTextureMipmaps | kTexturePremultiply},
    {3, kTextureEncode},
    {4, kTextureEncode | kTextureSrgb | kTexturePremultiply},
};

// The format a kTextureEncode load of the picture stores.
uint32_t StoredFormat(int channels, uint32_t flags) {
  bool srgb = (flags & kTextureSrgb) != 0;
  if (channels == 3) {
    return srgb ? GL_COMPRESSED_SRGB_S3TC_DXT1_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
  }
  return srgb ? GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT : GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
}

// A picture of 61x45 (partial blocks, levels down to 1x1) loaded with the
// flags, every level read back from the GL, equals EncodeTexture of the
// same pixels, told the load's flags and the format the load stores.
TEST_F(TextureDataTest, EncodeLoadsHoldEncodeTexturesBlocks) {
  const int kWidth = 61, kHeight = 45;
  int number = 0;
  for (const EncodeLoadCase& c : kEncodeLoads) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, flags " + std::to_string(c.flags));
    Bytes pixels = Noise(size_t{1} * kWidth * kHeight * c.channels, 17 + number);
    std::string name = "encoded-" + std::to_string(number++);
    GLuint texture =
        LoadTextureFromPixels(name.c_str(), pixels.data(), kWidth, kHeight, c.channels, c.flags);
    ASSERT_NE(texture, 0u) << GetTextureError();
    uint32_t format = StoredFormat(c.channels, c.flags);
    TextureData made;
    ASSERT_EQ(EncodeTexture(pixels.data(), kWidth, kHeight, c.channels, format, c.flags, &made), 1)
        << GetEncodeError();
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    EXPECT_EQ(info.internalFormat, format);
    EXPECT_EQ(info.sizeBytes, made.size);
    ASSERT_EQ(info.levels, made.levels);
    ExpectHolds(texture, made);
    EXPECT_EQ(glGetError(), kNoError);
    FreeTextureData(&made);
  }
}

// --- LoadTextureFromData --------------------------------------------------------

// A texture made here and held until the case is done: the data, and the
// storage its images lie in when they are not in a block of its own.
struct Source {
  const char* name;
  TextureData data;
  Bytes storage;
};

Source Encoded(const char* name, int width, int height, int channels, uint32_t format,
               uint32_t flags) {
  Source s = {name, {}, {}};
  Bytes pixels = Noise(size_t{1} * width * height * channels, 23);
  EXPECT_EQ(EncodeTexture(pixels.data(), width, height, channels, format, flags, &s.data), 1)
      << GetEncodeError();
  return s;
}

Source Read(const char* name, Bytes file, bool inPlace) {
  Source s = {name, {}, std::move(file)};
  int read = inPlace ? ReadTextureInPlace(name, s.storage.data(), s.storage.size(), &s.data)
                     : ReadTextureFromMemory(name, s.storage.data(), s.storage.size(), &s.data);
  EXPECT_EQ(read, 1) << GetImageErrorText(GetImageError());
  return s;
}

// Every kind of source: pixels and blocks, sRGB, a cube map, images in a
// block of their own and in the caller's memory.
std::vector<Source> Sources() {
  std::vector<Source> sources;
  sources.push_back(
      Encoded("encoded-bc1", 45, 30, 3, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, kTextureMipmaps));
  sources.push_back(Encoded("encoded-bc3-srgb", 13, 9, 4, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT,
                            kTextureMipmaps | kTexturePremultiply));
  sources.push_back(Encoded("encoded-rgba8", 5, 3, 4, GL_RGBA8, kTextureMipmaps));
  sources.push_back(Encoded("encoded-rgb8-one-level", 7, 5, 3, GL_RGB8, 0));
  sources.push_back(Encoded("encoded-bc5", 21, 17, 3, GL_COMPRESSED_RG_RGTC2, kTextureMipmaps));
  Source bc4 = Encoded("", 19, 6, 1, GL_COMPRESSED_RED_RGTC1, kTextureMipmaps);
  sources.push_back(Read("read-bc4.ktx2", WrittenToMemory(bc4.data, "ktx2"), false));
  FreeTextureData(&bc4.data);
  Source rgba = Encoded("", 9, 4, 4, GL_SRGB8_ALPHA8, kTextureMipmaps);
  sources.push_back(Read("read-in-place.ktx2", WrittenToMemory(rgba.data, "ktx2"), true));
  FreeTextureData(&rgba.data);
  DdsFile cube;
  cube.width = cube.height = 8;
  SetDdsLevels(&cube, 4);
  SetDdsCube(&cube);
  cube.data = Noise(6 * (32 + 8 + 8 + 8), 29);
  sources.push_back(Read("read-cube.dds", BuildDds(cube), false));
  return sources;
}

void FreeSources(std::vector<Source>* sources) {
  for (Source& s : *sources) FreeTextureData(&s.data);
}

TEST_F(TextureDataTest, UploadsAsStoredAndIsRecorded) {
  std::vector<Source> sources = Sources();
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const TextureData& data = s.data;
    ASSERT_GT(data.levels, 0);
    uint64_t totalBefore = GetTotalTextureSize();
    GLuint texture = LoadTextureFromData(s.name, &data, 0);
    ASSERT_NE(texture, 0u) << GetTextureError();
    EXPECT_STREQ(GetTextureError(), "");
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    EXPECT_EQ(info.target, data.faces == 6 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D);
    EXPECT_EQ(info.internalFormat, data.internalFormat);
    EXPECT_EQ(info.width, data.width);
    EXPECT_EQ(info.height, data.height);
    EXPECT_EQ(info.levels, data.levels);
    EXPECT_EQ(info.sizeBytes, data.size);
    EXPECT_EQ(info.refCount, 1);
    EXPECT_EQ(info.topRowFirst, data.topRowFirst);
    EXPECT_EQ(GetTotalTextureSize(), totalBefore + data.size);
    ExpectHolds(texture, data);
    EXPECT_EQ(glGetError(), kNoError);
  }
  // A second load of a name, whatever its data, only raises the count.
  const TextureData& other = sources[0].data;
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    uint64_t totalBefore = GetTotalTextureSize();
    GLuint texture = LoadTextureFromData(s.name, &s.data, 0);
    GLuint again = LoadTextureFromData(s.name, &other, kTextureFlipRows);
    EXPECT_EQ(again, texture);
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    EXPECT_EQ(info.refCount, 3);
    EXPECT_EQ(info.internalFormat, s.data.internalFormat);
    EXPECT_EQ(info.sizeBytes, s.data.size);
    EXPECT_EQ(GetTotalTextureSize(), totalBefore);
    ExpectHolds(texture, s.data);
    EXPECT_EQ(ReleaseTexture(texture), 2);
  }
  FreeSources(&sources);
}

// kTextureFlipRows turns data that begins with its top row over exactly:
// every level as the GL decodes it is the unturned upload's rows the other
// way round. Data that begins with its bottom row already, or whose rows
// cannot be turned exactly (a compressed level of 6 rows), goes up as it
// is. The caller's images are never written.
TEST_F(TextureDataTest, FlipRowsTurnsTopRowFirstData) {
  const struct {
    const char* name;
    int width, height, channels;
    uint32_t format, encodeFlags;
    int turned;  // 1: the load turns it over
    bool again;  // turned by decoding and encoding again: close, not exact
  } cases[] = {
      {"rgba8", 5, 8, 4, GL_RGBA8, kTextureMipmaps, 1, false},
      {"rgb8", 3, 7, 3, GL_RGB8, kTextureMipmaps, 1, false},
      {"bc1", 16, 8, 3, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, kTextureMipmaps, 1, false},
      {"bc3-srgb", 20, 8, 4, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, kTextureMipmaps, 1, false},
      {"bc5", 8, 16, 3, GL_COMPRESSED_RG_RGTC2, kTextureMipmaps, 1, false},
      {"bc1-bottom-row-first", 16, 8, 3, GL_COMPRESSED_RGB_S3TC_DXT1_EXT,
       kTextureMipmaps | kTextureFlipRows, 0, false},
      // Rows that no block flip turns over exactly are encoded again.
      {"bc1-six-rows", 12, 6, 3, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s = Encoded(c.name, c.width, c.height, c.channels, c.format, c.encodeFlags);
    Bytes before(s.data.block, s.data.block + s.data.size);
    std::string plainName = std::string(c.name) + "-as-stored";
    GLuint plain = LoadTextureFromData(plainName.c_str(), &s.data, 0);
    GLuint flipped = LoadTextureFromData(c.name, &s.data, kTextureFlipRows);
    ASSERT_NE(plain, 0u) << GetTextureError();
    ASSERT_NE(flipped, 0u) << GetTextureError();
    EXPECT_TRUE(Bytes(s.data.block, s.data.block + s.data.size) == before)
        << "the caller's data was written";
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(flipped, &info), 1);
    EXPECT_EQ(info.topRowFirst, c.turned ? 0 : s.data.topRowFirst);
    EXPECT_EQ(info.levels, s.data.levels);
    EXPECT_EQ(info.sizeBytes, s.data.size);
    for (int level = 0; level < s.data.levels; ++level) {
      const TextureImage& image = s.data.images[level][0];
      glBindTexture(GL_TEXTURE_2D, plain);
      Bytes expected = ReadDecoded(level);
      if (c.turned) expected = FlipRows(expected, image.width, image.height, 4);
      glBindTexture(GL_TEXTURE_2D, flipped);
      Bytes got = ReadDecoded(level);
      if (!c.again) {
        EXPECT_TRUE(got == expected) << "level " << level;
        continue;
      }
      // Encoded again, a block holds rows of two blocks of the source: closer
      // to the picture turned over than to the picture as stored.
      glBindTexture(GL_TEXTURE_2D, plain);
      Bytes stored = ReadDecoded(level);
      ASSERT_EQ(got.size(), expected.size());
      double toTurned = 0, toStored = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        toTurned += (got[i] - expected[i]) * (got[i] - expected[i]);
        toStored += (got[i] - stored[i]) * (got[i] - stored[i]);
      }
      EXPECT_LT(toTurned * 2, toStored) << "level " << level;
    }
    if (!c.turned) ExpectHolds(flipped, s.data);
    EXPECT_EQ(glGetError(), kNoError);
    FreeTextureData(&s.data);
  }
}

// Data whose images disagree with its format and size is refused with a
// reason naming the name, and nothing is recorded: a later load of the
// name with good data makes a texture of its own. Blocks and pixels both:
// the GL itself would notice some of it in blocks, none of it in pixels.
TEST_F(TextureDataTest, RefusesDataThatDisagreesWithItsFormat) {
  Source goods[] = {Encoded("bc1", 13, 9, 3, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, kTextureMipmaps),
                    Encoded("rgba8", 13, 9, 4, GL_RGBA8, kTextureMipmaps)};
  const struct {
    const char* name;
    void (*spoil)(TextureData*);
  } cases[] = {
      {"a level one byte short", [](TextureData* t) { t->images[1][0].size -= 1; }},
      {"a level one byte long", [](TextureData* t) { t->images[3][0].size += 1; }},
      {"level 0 one byte short", [](TextureData* t) { t->images[0][0].size -= 1; }},
      {"a null image", [](TextureData* t) { t->images[2][0].bytes = nullptr; }},
      {"a level of another width", [](TextureData* t) { t->images[1][0].width = 7; }},
      {"a level of another height", [](TextureData* t) { t->images[0][0].height = 8; }},
      {"no levels", [](TextureData* t) { t->levels = 0; }},
      {"a level past the images", [](TextureData* t) { t->levels = 5; }},
      {"18 levels", [](TextureData* t) { t->levels = 18; }},
      {"three faces", [](TextureData* t) { t->faces = 3; }},
      {"six faces of one", [](TextureData* t) { t->faces = 6; }},
      {"no width", [](TextureData* t) { t->width = 0; }},
      {"no bytes a block or pixel", [](TextureData* t) { t->blockBytes = 0; }},
      {"twice the bytes a block or pixel", [](TextureData* t) { t->blockBytes *= 2; }},
      {"blocks for pixels and back", [](TextureData* t) { t->compressed = !t->compressed; }},
  };
  int number = 0;
  for (const Source& good : goods) {
    ASSERT_EQ(good.data.levels, 4);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(good.name) + ": " + c.name);
      TextureData spoilt = good.data;
      c.spoil(&spoilt);
      std::string name = "spoilt-" + std::to_string(number++);
      uint64_t totalBefore = GetTotalTextureSize();
      EXPECT_EQ(LoadTextureFromData(name.c_str(), &spoilt, 0), 0u);
      std::string reason = GetTextureError();
      EXPECT_NE(reason.find(name), std::string::npos) << reason;
      EXPECT_EQ(GetTotalTextureSize(), totalBefore);
      EXPECT_EQ(glGetError(), kNoError);
      GLuint texture = LoadTextureFromData(name.c_str(), &good.data, 0);
      ASSERT_NE(texture, 0u) << GetTextureError();
      TextureInfo info = {};
      ASSERT_EQ(GetTextureInfo(texture, &info), 1);
      EXPECT_EQ(info.refCount, 1) << "the refused load was recorded";
      EXPECT_EQ(ReleaseTexture(texture), 0);
    }
  }
  uint64_t totalBefore = GetTotalTextureSize();
  EXPECT_EQ(LoadTextureFromData("no-data", nullptr, 0), 0u);
  EXPECT_NE(std::string(GetTextureError()).find("no-data"), std::string::npos);
  EXPECT_EQ(LoadTextureFromData(nullptr, &goods[0].data, 0), 0u);
  EXPECT_STRNE(GetTextureError(), "");
  EXPECT_EQ(GetTotalTextureSize(), totalBefore);
  for (Source& good : goods) FreeTextureData(&good.data);
}

}  // namespace
