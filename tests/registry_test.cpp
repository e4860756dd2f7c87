#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gl_context.h"
#include "test_support.h"
#include <quillmere/texture_registry.h>

namespace {

// A bottom-up BMP with the 40-byte header: 24 or 32 bits per pixel, or 8
// bits with a grey colour table. Pixel values are made up from x and y.
Bytes MakeBmp(int width, int height, int bits) {
  int bytesPerPixel = bits / 8;
  int rowBytes = (width * bytesPerPixel + 3) / 4 * 4;
  uint32_t tableBytes = bits == 8 ? 1024 : 0;
  uint32_t offset = 54 + tableBytes;
  Bytes out;
  PutU8(&out, 'B');
  PutU8(&out, 'M');
  PutU32(&out, offset + rowBytes * height);
  PutU32(&out, 0);
  PutU32(&out, offset);
  PutU32(&out, 40);
  PutU32(&out, width);
  PutU32(&out, height);
  PutU16(&out, 1);
  PutU16(&out, bits);
  for (int i = 0; i < 6; ++i) PutU32(&out, 0);
  for (uint32_t i = 0; i < tableBytes / 4; ++i) PutU32(&out, i * 0x010101);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < rowBytes; ++x) PutU8(&out, x < width * bytesPerPixel ? (x + y) & 0xff : 0);
  }
  return out;
}

struct Stderr {
  GLuint texture;
  std::string text;
};

Stderr LoadCapturingStderr(const std::string& name, bool compress) {
  testing::internal::CaptureStderr();
  GLuint texture = LoadTexture(name.c_str(), compress);
  return {texture, testing::internal::GetCapturedStderr()};
}

GLint BoundTexture() {
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  return bound;
}

GLint LevelParameter(GLenum name) {
  GLint value = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, name, &value);
  return value;
}

GLint TextureParameter(GLenum name) {
  GLint value = -1;
  glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
  return value;
}

struct RegistryTest : testing::Test {
  void SetUp() override {
    EnsureGlContext();
    ReleaseAllTextures();
  }
  void TearDown() override { ReleaseAllTextures(); }
};

struct UploadCase {
  const char* label;
  int bits;
  bool compress;
  GLint internalFormat;
  uint32_t sizeBytes;
};

struct RegistryUploadTest : RegistryTest, testing::WithParamInterface<UploadCase> {};

TEST_P(RegistryUploadTest, UploadsWithTheExpectedStateAndSize) {
  const UploadCase& c = GetParam();
  std::string path =
      WriteTempFile(std::string("upload-") + c.label + ".bmp", MakeBmp(256, 256, c.bits));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

  GLuint texture = LoadTexture(path.c_str(), c.compress);

  ASSERT_NE(texture, 0u);
  EXPECT_EQ(BoundTexture(), static_cast<GLint>(texture));
  EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), c.internalFormat);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), 256);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT), 256);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_WRAP_T), GL_REPEAT);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 1);
  EXPECT_EQ(GetTextureSize(texture), c.sizeBytes);
  EXPECT_EQ(TextureTable.at(path).sizeBytes, c.sizeBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RegistryUploadTest,
    testing::Values(UploadCase{"rgb", 24, false, GL_RGB, 196608},
                    UploadCase{"rgb_dxt1", 24, true, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 32768},
                    UploadCase{"rgba", 32, false, GL_RGBA, 262144},
                    UploadCase{"rgba_dxt5", 32, true, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 65536},
                    UploadCase{"grey", 8, false, GL_ALPHA, 65536},
                    // The GL keeps one channel uncompressed; its bytes are
                    // still counted.
                    UploadCase{"grey_compressed", 8, true, GL_ALPHA, 65536}),
    [](const testing::TestParamInfo<UploadCase>& info) { return info.param.label; });

TEST_F(RegistryTest, SecondLoadSharesTheTextureWithoutReadingTheFile) {
  std::string path = WriteTempFile("shared.bmp", MakeBmp(8, 8, 24));
  GLuint first = LoadTexture(path.c_str(), true);
  ASSERT_NE(first, 0u);
  remove(path.c_str());  // a second read would now fail

  GLuint second = LoadTexture(path.c_str(), false);

  EXPECT_EQ(second, first);
  EXPECT_EQ(TextureTable.size(), 1u);
  EXPECT_EQ(TextureTable.at(path).refCount, 2);
  glBindTexture(GL_TEXTURE_2D, second);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), GL_COMPRESSED_RGB_S3TC_DXT1_EXT);
}

TEST_F(RegistryTest, NamesDifferingInCaseAreDifferentTextures) {
  std::string lower = WriteTempFile("texture.bmp", MakeBmp(4, 4, 24));
  std::string upper = WriteTempFile("TEXTURE.BMP", MakeBmp(4, 4, 24));

  GLuint a = LoadTexture(lower.c_str(), false);
  GLuint b = LoadTexture(upper.c_str(), false);

  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(TextureTable.at(lower).refCount, 1);
  EXPECT_EQ(TextureTable.at(upper).refCount, 1);
}

// Which reader a name reaches shows in how it refuses a file of zero bytes:
// the BMP reader silently, the PCX and TGA readers with their own lines.
struct EndingCase {
  const char* name;
  const char* readerLine;  // what the reader prints, or nullptr for none
  bool unsupported;
};

struct RegistryEndingTest : RegistryTest, testing::WithParamInterface<EndingCase> {};

TEST_P(RegistryEndingTest, PicksTheReaderByTheLastThreeCharacters) {
  const EndingCase& c = GetParam();
  std::string path = WriteTempFile(c.name, Bytes(200, 0));

  testing::internal::CaptureStdout();
  Stderr load = LoadCapturingStderr(path, false);
  std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(load.texture, 0u);
  EXPECT_TRUE(TextureTable.empty());
  EXPECT_EQ(load.text, c.unsupported ? "Unsupported image format\n" : "");
  if (c.readerLine) {
    EXPECT_NE(printed.find(c.readerLine), std::string::npos) << printed;
  } else {
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegistryEndingTest,
    testing::Values(EndingCase{"a.bMp", nullptr, false}, EndingCase{"texturebmp", nullptr, false},
                    EndingCase{"bmp", nullptr, false},
                    EndingCase{"b.PcX", "is not a pcx file!!", false},
                    EndingCase{"c.tgA", "contains no image data", false},
                    EndingCase{"a.png", nullptr, true}, EndingCase{"a.jpeg", nullptr, true},
                    EndingCase{"a.bmp.txt", nullptr, true}, EndingCase{"mp", nullptr, true}),
    [](const testing::TestParamInfo<EndingCase>& info) {
      std::string label;
      for (const char* p = info.param.name; *p; ++p) label += isalnum(*p) ? *p : '_';
      return label;
    });

TEST_F(RegistryTest, NamesWithoutADotLoadThroughTheBmpReader) {
  for (const char* name : {"texturebmp", "bmp"}) {
    std::string path = WriteTempFile(name, MakeBmp(4, 4, 24));
    EXPECT_NE(LoadTexture(path.c_str(), false), 0u) << name;
  }
  EXPECT_EQ(TextureTable.size(), 2u);
}

TEST_F(RegistryTest, UnsupportedEndingReadsNothing) {
  // A perfectly good bitmap under a name the registry does not take.
  std::string path = WriteTempFile("picture.bmp.txt", MakeBmp(4, 4, 24));
  Stderr load = LoadCapturingStderr(path, false);
  EXPECT_EQ(load.texture, 0u);
  EXPECT_EQ(load.text, "Unsupported image format\n");
  EXPECT_TRUE(TextureTable.empty());
}

TEST_F(RegistryTest, FailedLoadIsTriedAfreshEveryTime) {
  std::string path = TempPath("late.bmp");
  EXPECT_EQ(LoadTexture(path.c_str(), false), 0u);
  EXPECT_TRUE(TextureTable.empty());

  WriteTempFile("late.bmp", MakeBmp(4, 4, 24));
  GLuint texture = LoadTexture(path.c_str(), false);

  EXPECT_NE(texture, 0u);
  EXPECT_EQ(TextureTable.at(path).refCount, 1);
}

TEST_F(RegistryTest, RefusedFileRepeatsItsMessage) {
  Bytes compressed = MakeBmp(4, 4, 24);
  compressed[30] = 1;  // run-length encoded
  std::string path = WriteTempFile("rle.bmp", compressed);
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(LoadTexture(path.c_str(), false), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERROR] This bitmap loader does not support compressed files (yet)\n");
  }
}

// A 1x1 PCX of the given number of planes, each holding the byte 7.
Bytes MakePcx(int planes) {
  Bytes out;
  PutU8(&out, 10);                              // manufacturer
  PutU8(&out, 5);                               // version
  PutU8(&out, 1);                               // run-length encoded
  PutU8(&out, 8);                               // bits per pixel in each plane
  for (int i = 0; i < 4; ++i) PutU16(&out, 0);  // xmin, ymin, xmax, ymax
  out.resize(65, 0);
  PutU8(&out, planes);
  PutU16(&out, 1);  // bytes per line
  out.resize(128, 0);
  for (int i = 0; i < planes; ++i) PutU8(&out, 7);
  return out;
}

TEST_F(RegistryTest, RefusesChannelCountsWithoutAPixelFormat) {
  for (int planes : {0, 2}) {
    std::string path = WriteTempFile("planes" + std::to_string(planes) + ".pcx", MakePcx(planes));
    Stderr load = LoadCapturingStderr(path, true);
    EXPECT_EQ(load.texture, 0u) << planes;
    EXPECT_NE(load.text.find(path), std::string::npos) << load.text;
    EXPECT_TRUE(TextureTable.empty());
  }
  // The same picture with three planes is a texture: the refusal is the
  // count's, not the file's.
  std::string path = WriteTempFile("planes3.pcx", MakePcx(3));
  EXPECT_NE(LoadTexture(path.c_str(), false), 0u);
}

TEST_F(RegistryTest, SizeOfUnknownTextureIsZero) {
  std::string path = WriteTempFile("known.bmp", MakeBmp(4, 4, 24));
  GLuint texture = LoadTexture(path.c_str(), false);
  ASSERT_NE(texture, 0u);
  EXPECT_EQ(GetTextureSize(0), 0u);
  EXPECT_EQ(GetTextureSize(texture + 1000), 0u);
}

TEST_F(RegistryTest, SizeLookupFindsEveryRecord) {
  // Keys sort as a.bmp < b.bmp < c.bmp; each must be found, not just the first.
  uint32_t expected[] = {4 * 4 * 3, 8 * 8 * 3, 16 * 16 * 3};
  const char* names[] = {"c.bmp", "a.bmp", "b.bmp"};
  int sides[] = {16, 4, 8};
  GLuint textures[3];
  for (int i = 0; i < 3; ++i) {
    std::string path = WriteTempFile(names[i], MakeBmp(sides[i], sides[i], 24));
    textures[i] = LoadTexture(path.c_str(), false);
  }
  EXPECT_EQ(GetTextureSize(textures[0]), expected[2]);
  EXPECT_EQ(GetTextureSize(textures[1]), expected[0]);
  EXPECT_EQ(GetTextureSize(textures[2]), expected[1]);
}

TEST_F(RegistryTest, ReleaseDeletesEveryTextureAndAllowsReloading) {
  std::string path = WriteTempFile("released.bmp", MakeBmp(4, 4, 24));
  GLuint texture = LoadTexture(path.c_str(), false);
  LoadTexture(path.c_str(), false);
  LoadTexture(path.c_str(), false);
  ASSERT_TRUE(glIsTexture(texture));

  ReleaseAllTextures();

  EXPECT_FALSE(glIsTexture(texture));
  EXPECT_TRUE(TextureTable.empty());
  EXPECT_EQ(GetTextureSize(texture), 0u);
  GLuint again = LoadTexture(path.c_str(), false);
  EXPECT_NE(again, 0u);
  EXPECT_EQ(TextureTable.at(path).refCount, 1);
}

TEST_F(RegistryTest, ReleaseOfEmptyTableIsHarmless) {
  ReleaseAllTextures();
  EXPECT_TRUE(TextureTable.empty());
}

// Run by CTest with Mesa told to hide S3TC: a compressed load must still
// give a filled texture, stored as it came.
TEST(RegistryWithoutS3tc, UploadsUncompressed) {
  if (!getenv("QUILLMERE_EXPECT_NO_S3TC")) GTEST_SKIP() << "runs only with S3TC hidden";
  EnsureGlContext();
  std::string path = WriteTempFile("no-s3tc.bmp", MakeBmp(256, 256, 24));

  GLuint texture = LoadTexture(path.c_str(), true);

  ASSERT_NE(texture, 0u);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), GL_RGB);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), 256);
  EXPECT_EQ(GetTextureSize(texture), 196608u);
  ReleaseAllTextures();
}

}  // namespace
