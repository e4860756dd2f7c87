#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <quillmere/texture_registry.h>
#include "gl_call_count.h"
#include "gl_context.h"
#include "gl_current.h"
#include "test_support.h"
#include "texture_files.h"
#include "texture_records.h"

namespace {

// The registry's records by name, as they stand now.
std::map<std::string, quillmere::TextureRecord> Records() {
  return quillmere::CopyTextureRecords();
}

// A bottom-up BMP with the 40-byte header: 24 or 32 bits per pixel, or 8
// bits with a grey colour table. Pixel values are made up from x and y.
Bytes MakeBmp(int width, int height, int bits) {
  std::vector<Bytes> rows(height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * bits / 8; ++x) rows[y].push_back((x + y) & 0xff);
  }
  Bytes stored = BmpRows(rows);
  return BuildBmp(bits == 8 ? BmpIndexed(width, height, BmpGreyTable(), stored)
                            : BmpTrueColour(width, height, bits, stored));
}

int CountLevels(int width, int height) {
  int levels = 1;
  while (width > 1 || height > 1) {
    width = std::max(1, width / 2);
    height = std::max(1, height / 2);
    ++levels;
  }
  return levels;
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

GLint LevelParameter(GLenum name, GLint level = 0) {
  GLint value = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

// GL_ALPHA, or in a core profile GL_R8.
GLint OneChannelFormat() {
  return InCoreProfile() ? GL_R8 : GL_ALPHA;
}

// An uncompressed level as the GL holds it, in the picture's channels.
Bytes ReadLevel(int level, int width, int height, int channels) {
  GLenum format = channels == 3     ? GL_RGB
                  : channels == 4   ? GL_RGBA
                  : InCoreProfile() ? GL_RED
                                    : GL_ALPHA;
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, level, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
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

// The four ways in: LoadTexture (flags only 0 or kTextureCompress),
// LoadTextureWithFlags, LoadTextureFromMemory and LoadTextureFromPixels
// (given what the reader makes of the file).
enum Entry { kLoadTexture, kWithFlags, kFromMemory, kFromPixels };

// What the BMP reader makes of a file: its pixels, rows as it hands them out.
Decoded ReadBmpBytes(const Bytes& file) {
  return CaptureRead(
      [&](unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
        return ReadBmpFromMemory("picture.bmp", file.data(), file.size(), pixels, width, height,
                                 channels);
      });
}

GLuint LoadThrough(Entry entry, const std::string& name, const Bytes& file, uint32_t flags) {
  if (entry == kFromMemory)
    return LoadTextureFromMemory(name.c_str(), file.data(), file.size(), flags);
  if (entry == kFromPixels) {
    Decoded picture = ReadBmpBytes(file);
    EXPECT_EQ(picture.result, 1);
    // The library keeps no pointer: the buffer is gone before the texture is read.
    return LoadTextureFromPixels(name.c_str(), picture.pixels.data(), picture.width, picture.height,
                                 picture.channels, flags);
  }
  std::string path = WriteTempFile(name, file);
  if (entry == kLoadTexture) return LoadTexture(path.c_str(), flags & kTextureCompress);
  return LoadTextureWithFlags(path.c_str(), flags);
}

// The bytes one level takes: S3TC blocks of 4x4 pixels, or channels x pixels.
uint32_t LevelBytes(GLint internalFormat, int channels, int width, int height) {
  uint32_t blocks = ((width + 3) / 4) * ((height + 3) / 4);
  if (internalFormat == GL_COMPRESSED_RGB_S3TC_DXT1_EXT) return blocks * 8;
  if (internalFormat == GL_COMPRESSED_RGBA_S3TC_DXT5_EXT) return blocks * 16;
  return channels * width * height;
}

struct UploadCase {
  const char* label;
  Entry entry;
  int bits;
  uint32_t flags;
  GLint internalFormat;
  bool mipmaps;
};

struct RegistryUploadTest : RegistryTest, testing::WithParamInterface<UploadCase> {};

// A 64x32 picture: with mipmaps, levels of 64x32, 32x16, ... 2x1, 1x1.
TEST_P(RegistryUploadTest, UploadsWithTheExpectedStateLevelsAndSize) {
  const UploadCase& c = GetParam();
  const int kWidth = 64, kHeight = 32, channels = c.bits / 8;
  const GLint internalFormat = c.internalFormat == GL_ALPHA ? OneChannelFormat() : c.internalFormat;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  Bytes file = MakeBmp(kWidth, kHeight, c.bits);

  GLuint texture = LoadThrough(c.entry, std::string("upload-") + c.label + ".bmp", file, c.flags);

  ASSERT_NE(texture, 0u) << GetTextureError();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_STREQ(GetTextureError(), "");
  EXPECT_EQ(BoundTexture(), static_cast<GLint>(texture));
  GLint alignment = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 1);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_WRAP_T), GL_REPEAT);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  EXPECT_EQ(TextureParameter(GL_TEXTURE_MIN_FILTER),
            c.mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);

  // Every level present has its size and format; the one after the last
  // is empty. The recorded size is their sum as the GL reports it.
  int levels = c.mipmaps ? 7 : 1;
  uint32_t expectedBytes = 0, reportedBytes = 0;
  for (int level = 0, w = kWidth, h = kHeight; level < levels;
       ++level, w = std::max(1, w / 2), h = std::max(1, h / 2)) {
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, level), w);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT, level), h);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT, level), internalFormat);
    expectedBytes += LevelBytes(internalFormat, channels, w, h);
    reportedBytes +=
        c.internalFormat == GL_ALPHA || c.internalFormat == GL_RGB || c.internalFormat == GL_RGBA
            ? channels * w * h
            : LevelParameter(GL_TEXTURE_COMPRESSED_IMAGE_SIZE, level);
  }
  EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, levels), 0);
  EXPECT_EQ(reportedBytes, expectedBytes);
  EXPECT_EQ(GetTextureSize(texture), expectedBytes);
  EXPECT_EQ(GetTotalTextureSize(), expectedBytes);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records().begin()->second.sizeBytes, expectedBytes);
  EXPECT_EQ(Records().begin()->second.refCount, 1);
  TextureInfo info = {};
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.target, static_cast<unsigned>(GL_TEXTURE_2D));
  EXPECT_EQ(info.internalFormat, static_cast<unsigned>(internalFormat));
  EXPECT_EQ(info.width, kWidth);
  EXPECT_EQ(info.height, kHeight);
  EXPECT_EQ(info.levels, levels);
  EXPECT_EQ(info.sizeBytes, expectedBytes);
  EXPECT_EQ(info.refCount, 1);

  // One channel samples as (0, 0, 0, value) in every profile.
  if (channels == 1 && InCoreProfile()) {
    GLint swizzle[4] = {};
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    EXPECT_EQ(std::vector<GLint>(swizzle, swizzle + 4),
              std::vector<GLint>({GL_ZERO, GL_ZERO, GL_ZERO, GL_RED}));
  }
  // Uncompressed, level 0 holds the reader's pixels as they came, first row first.
  if (c.internalFormat == GL_ALPHA || c.internalFormat == GL_RGB || c.internalFormat == GL_RGBA) {
    Decoded picture = ReadBmpBytes(file);
    EXPECT_EQ(ReadLevel(0, kWidth, kHeight, channels), picture.pixels);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

const GLint kDxt1 = GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
const GLint kDxt5 = GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
const uint32_t kEncodeMipmaps = kTextureEncode | kTextureMipmaps;

INSTANTIATE_TEST_SUITE_P(
    Loads, RegistryUploadTest,
    testing::Values(
        UploadCase{"file_rgb", kLoadTexture, 24, 0, GL_RGB, false},
        UploadCase{"file_rgb_dxt1", kLoadTexture, 24, kTextureCompress, kDxt1, false},
        UploadCase{"file_rgba", kLoadTexture, 32, 0, GL_RGBA, false},
        UploadCase{"file_rgba_dxt5", kLoadTexture, 32, kTextureCompress, kDxt5, false},
        UploadCase{"file_grey", kLoadTexture, 8, 0, GL_ALPHA, false},
        // The GL keeps one channel uncompressed; its bytes are still counted.
        UploadCase{"file_grey_compressed", kLoadTexture, 8, kTextureCompress, GL_ALPHA, false},
        UploadCase{"flags_rgb", kWithFlags, 24, 0, GL_RGB, false},
        UploadCase{"flags_rgba_dxt5", kWithFlags, 32, kTextureCompress, kDxt5, false},
        UploadCase{"flags_rgb_encoded", kWithFlags, 24, kTextureEncode, kDxt1, false},
        UploadCase{"flags_rgba_encoded", kWithFlags, 32, kTextureEncode, kDxt5, false},
        UploadCase{"flags_rgb_mipmaps", kWithFlags, 24, kTextureMipmaps, GL_RGB, true},
        UploadCase{"flags_rgba_dxt5_mipmaps", kWithFlags, 32, kTextureCompress | kTextureMipmaps,
                   kDxt5, true},
        UploadCase{"flags_rgb_encoded_mipmaps", kWithFlags, 24, kEncodeMipmaps, kDxt1, true},
        UploadCase{"flags_grey_encoded_mipmaps", kWithFlags, 8, kEncodeMipmaps, GL_ALPHA, true},
        UploadCase{"memory_rgb", kFromMemory, 24, 0, GL_RGB, false},
        UploadCase{"memory_grey", kFromMemory, 8, kTextureCompress, GL_ALPHA, false},
        UploadCase{"memory_rgb_dxt1", kFromMemory, 24, kTextureCompress, kDxt1, false},
        UploadCase{"memory_rgba_encoded", kFromMemory, 32, kTextureEncode, kDxt5, false},
        // Both S3TC flags: the library encodes.
        UploadCase{"memory_rgb_both", kFromMemory, 24, kTextureCompress | kTextureEncode, kDxt1,
                   false},
        UploadCase{"memory_rgb_dxt1_mipmaps", kFromMemory, 24, kTextureCompress | kTextureMipmaps,
                   kDxt1, true},
        UploadCase{"memory_rgba_encoded_mipmaps", kFromMemory, 32, kEncodeMipmaps, kDxt5, true},
        UploadCase{"memory_grey_mipmaps", kFromMemory, 8, kTextureMipmaps, GL_ALPHA, true},
        UploadCase{"pixels_rgb", kFromPixels, 24, 0, GL_RGB, false},
        UploadCase{"pixels_rgba_mipmaps", kFromPixels, 32, kTextureMipmaps, GL_RGBA, true},
        UploadCase{"pixels_grey", kFromPixels, 8, kTextureCompress, GL_ALPHA, false},
        UploadCase{"pixels_rgb_dxt1_mipmaps", kFromPixels, 24, kTextureCompress | kTextureMipmaps,
                   kDxt1, true},
        UploadCase{"pixels_rgba_encoded_mipmaps", kFromPixels, 32, kEncodeMipmaps, kDxt5, true}),
    [](const testing::TestParamInfo<UploadCase>& info) { return info.param.label; });

TEST_F(RegistryTest, SecondLoadSharesTheTextureWithoutReadingTheFile) {
  std::string path = WriteTempFile("shared.bmp", MakeBmp(8, 8, 24));
  GLuint first = LoadTexture(path.c_str(), true);
  ASSERT_NE(first, 0u);
  remove(path.c_str());  // a second read would now fail

  GLuint second = LoadTexture(path.c_str(), false);

  EXPECT_EQ(second, first);
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records().at(path).refCount, 2);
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
  EXPECT_EQ(Records().at(lower).refCount, 1);
  EXPECT_EQ(Records().at(upper).refCount, 1);
}

// Which reader a name reaches shows in how it refuses a file of zero bytes:
// the BMP reader silently, the PCX, TGA and PNG readers with their own lines.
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
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(load.text, c.unsupported ? "Unsupported image format\n" : "");
  if (c.readerLine) {
    EXPECT_NE(printed.find(c.readerLine), std::string::npos) << printed;
  } else {
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, RegistryEndingTest,
                         testing::Values(EndingCase{"a.bMp", nullptr, false},
                                         EndingCase{"texturebmp", nullptr, false},
                                         EndingCase{"bmp", nullptr, false},
                                         EndingCase{"b.PcX", "is not a pcx file!!", false},
                                         EndingCase{"c.tgA", "contains no image data", false},
                                         EndingCase{"a.pNg", "is not of this format", false},
                                         EndingCase{"a.jPeG", "is not of this format", false},
                                         EndingCase{"a.JpG", "is not of this format", false},
                                         EndingCase{"a.bmp.txt", nullptr, true},
                                         EndingCase{"mp", nullptr, true}),
                         [](const testing::TestParamInfo<EndingCase>& info) {
                           std::string label;
                           for (const char* p = info.param.name; *p; ++p)
                             label += isalnum(*p) ? *p : '_';
                           return label;
                         });

// PCX files reach the registry by an ending in any letter case and become
// textures of the picture's size and channel count: a real encoder's
// three-plane file, and one plane expanded through a grey palette to one.
TEST_F(RegistryTest, LoadsPcxFilesWhateverTheCaseOfTheirEnding) {
  REQUIRE_TOOL(kImageMagick);
  const int kWidth = 37, kHeight = 23;
  std::string in = WritePpm("registry.ppm", kWidth, kHeight, MakePicture(kWidth, kHeight));
  std::string colour = TempPath("registry-colour.PcX");
  ASSERT_EQ(RunCommand(std::string(kImageMagick) + " " + in + " pcx:" + colour), 0);
  PcxFile greyFile = PcxPicture(3, 2, 1, 4);
  greyFile.scanlines = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  std::string grey = WriteTempFile("registry-grey.pCX", BuildPcx(greyFile));

  struct {
    std::string path;
    GLint width, height, internalFormat;
  } loads[] = {{colour, kWidth, kHeight, GL_RGB}, {grey, 3, 2, OneChannelFormat()}};
  for (const auto& load : loads) {
    SCOPED_TRACE(load.path);
    GLuint texture = LoadTexture(load.path.c_str(), false);
    ASSERT_NE(texture, 0u) << GetTextureError();
    EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), load.width);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT), load.height);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), load.internalFormat);
  }
}

// TGA files likewise, of every channel count the reader hands out, and a
// type the reader refuses makes no texture.
TEST_F(RegistryTest, LoadsTgaFilesWhateverTheCaseOfTheirEnding) {
  TgaFile rgba = TgaTrueColour(10, 2, 1, 32, {});
  rgba.packets = {0x81, 1, 2, 3, 4};  // one run of two pixels
  TgaFile grey3 = TgaTrueColour(3, 2, 1, 8, {1, 2});
  TgaFile refused;
  refused.imageType = 32;
  refused.pixelBits = 8;
  refused.pixels = {1};
  const struct {
    const char* name;
    TgaFile file;
    bool compress;
    GLint format;
  } cases[] = {
      {"rgb.tGa", TgaTrueColour(2, 2, 1, 24, {1, 2, 3, 4, 5, 6}), false, GL_RGB},
      {"rgba.TgA", rgba, false, GL_RGBA},
      {"grey.tgA", TgaTrueColour(2, 2, 1, 8, {1, 2}), false, OneChannelFormat()},
      {"grey3.tGA", grey3, false, OneChannelFormat()},
      {"rgb555.Tga", TgaTrueColour(2, 1, 1, 16, {0x21, 0x04}), false, GL_RGB},
      {"map.TGa", TgaMapped(1, 4, 4, 24, {1, 2, 3}, Bytes(16, 0)), true, kDxt1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteTempFile(c.name, BuildTga(c.file));
    GLuint texture = LoadTexture(path.c_str(), c.compress);
    ASSERT_NE(texture, 0u) << GetTextureError();
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), c.format);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), c.file.width);
  }
  testing::internal::CaptureStdout();
  GLuint texture = LoadTexture(WriteTempFile("type32.tGA", BuildTga(refused)).c_str(), false);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(texture, 0u);
  EXPECT_EQ(Records().size(), 6u);
}

TEST_F(RegistryTest, NamesWithoutADotLoadThroughTheBmpReader) {
  for (const char* name : {"texturebmp", "bmp"}) {
    std::string path = WriteTempFile(name, MakeBmp(4, 4, 24));
    EXPECT_NE(LoadTexture(path.c_str(), false), 0u) << name;
  }
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(RegistryTest, UnsupportedEndingReadsNothing) {
  // A perfectly good bitmap under a name the registry does not take.
  std::string path = WriteTempFile("picture.bmp.txt", MakeBmp(4, 4, 24));
  Stderr load = LoadCapturingStderr(path, false);
  EXPECT_EQ(load.texture, 0u);
  EXPECT_EQ(load.text, "Unsupported image format\n");
  EXPECT_TRUE(Records().empty());
}

TEST_F(RegistryTest, FailedLoadIsTriedAfreshEveryTime) {
  std::string path = TempPath("late.bmp");
  EXPECT_EQ(LoadTexture(path.c_str(), false), 0u);
  EXPECT_TRUE(Records().empty());

  WriteTempFile("late.bmp", MakeBmp(4, 4, 24));
  GLuint texture = LoadTexture(path.c_str(), false);

  EXPECT_NE(texture, 0u);
  EXPECT_EQ(Records().at(path).refCount, 1);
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
  PcxFile file = PcxPicture(1, 1, planes, 1);
  file.scanlines.assign(planes, Bytes{7});
  file.endPalette = false;
  return BuildPcx(file);
}

TEST_F(RegistryTest, RefusesChannelCountsWithoutAPixelFormat) {
  std::string path5 = WriteTempFile("planes5.pcx", MakePcx(5));
  Stderr load = LoadCapturingStderr(path5, true);
  EXPECT_EQ(load.texture, 0u);
  EXPECT_NE(load.text.find(path5), std::string::npos) << load.text;
  EXPECT_TRUE(Records().empty());
  // No planes at all the reader refuses itself.
  std::string path0 = WriteTempFile("planes0.pcx", MakePcx(0));
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadTexture(path0.c_str(), true), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetTextureError(), path0 + " has a header that cannot be right");
  EXPECT_TRUE(Records().empty());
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
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(GetTextureSize(texture), 0u);
  GLuint again = LoadTexture(path.c_str(), false);
  EXPECT_NE(again, 0u);
  EXPECT_EQ(Records().at(path).refCount, 1);
}

TEST_F(RegistryTest, ReleaseOfEmptyTableMakesNoGlCall) {
  ResetGlCallCount();
  ReleaseAllTextures();
  EXPECT_EQ(CountedGlCalls(), 0);
  EXPECT_TRUE(Records().empty());

  // The counter sees the registry's calls: one delete for a texture loaded
  // three times.
  std::string path = WriteTempFile("counted.bmp", MakeBmp(4, 4, 24));
  for (int i = 0; i < 3; ++i) LoadTexture(path.c_str(), false);
  ResetGlCallCount();
  ReleaseAllTextures();
  EXPECT_EQ(g_glCalls.deleteTextures, 1);
  EXPECT_EQ(CountedGlCalls(), 1);
}

TEST_F(RegistryTest, LoadsOfALoadedNameMakeNoGlCall) {
  Bytes file = MakeBmp(8, 8, 24);
  std::string path = WriteTempFile("again.bmp", file);
  ASSERT_NE(LoadTextureWithFlags(path.c_str(), kEncodeMipmaps), 0u);
  ResetGlCallCount();
  LoadTexture(path.c_str(), true);
  LoadTextureFromMemory(path.c_str(), file.data(), file.size(), 0);
  EXPECT_EQ(CountedGlCalls(), 0);
  EXPECT_EQ(Records().at(path).refCount, 3);
}

// From memory the bytes say what they are where the name does not: an
// ending of no format, or of one whose files begin otherwise, gets the
// reader whose signature the bytes have. Files keep the ending's rule.
TEST_F(RegistryTest, MemoryLoadsPickTheReaderByTheBytesWhereTheNameDoesNot) {
  DdsFile dds;
  struct Case {
    const char* name;
    Bytes bytes;
    GLenum internalFormat;
  } cases[] = {
      {"bmp-named.jpg", MakeBmp(8, 4, 24), GL_RGB},
      {"bmp-without-an-ending", MakeBmp(8, 4, 32), GL_RGBA},
      {"dds-named.png", BuildDds(dds), GL_COMPRESSED_RGB_S3TC_DXT1_EXT},
      {"bmp-named.dds", MakeBmp(4, 4, 24), GL_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GLuint texture = LoadTextureFromMemory(c.name, c.bytes.data(), c.bytes.size(), 0);
    ASSERT_NE(texture, 0u) << GetTextureError();
    TextureInfo info;
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    EXPECT_EQ(info.internalFormat, c.internalFormat);
  }
  // A file is read by its ending alone.
  std::string path = WriteTempFile("a-bmp-in-a-file.jpg", MakeBmp(8, 4, 24));
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadTexture(path.c_str(), false), 0u);
  testing::internal::GetCapturedStdout();
}

// One name, loaded from memory and from a file in either order: one
// texture, counted down by ReleaseTexture until it is deleted.
TEST_F(RegistryTest, MemoryAndFileLoadsOfOneNameShareATexture) {
  Bytes file = MakeBmp(8, 8, 24);
  std::string path = WriteTempFile("shared-by-both.bmp", file);
  for (bool memoryFirst : {true, false}) {
    SCOPED_TRACE(memoryFirst ? "memory first" : "file first");
    GLuint first =
        memoryFirst ? LoadTextureFromMemory(path.c_str(), file.data(), file.size(), kTextureEncode)
                    : LoadTextureWithFlags(path.c_str(), kTextureEncode);
    ASSERT_NE(first, 0u);
    GLuint second = memoryFirst ? LoadTexture(path.c_str(), false)
                                : LoadTextureFromMemory(path.c_str(), file.data(), file.size(), 0);
    EXPECT_EQ(second, first);
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records().at(path).refCount, 2);
    // The first load decided: the second asked for no compression.
    glBindTexture(GL_TEXTURE_2D, second);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), kDxt1);

    ResetGlCallCount();
    EXPECT_EQ(ReleaseTexture(first), 1);
    EXPECT_EQ(CountedGlCalls(), 0);
    EXPECT_TRUE(glIsTexture(first));
    EXPECT_EQ(GetTextureSize(first), 8u * 2 * 2);
    EXPECT_EQ(ReleaseTexture(first), 0);
    EXPECT_EQ(g_glCalls.deleteTextures, 1);
    EXPECT_FALSE(glIsTexture(first));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(GetTextureSize(first), 0u);
    EXPECT_EQ(ReleaseTexture(first), -1);
  }
}

TEST_F(RegistryTest, ReleaseOfAnUnknownTextureChangesNothing) {
  std::string path = WriteTempFile("kept.bmp", MakeBmp(4, 4, 24));
  GLuint texture = LoadTexture(path.c_str(), false);
  ASSERT_NE(texture, 0u);
  ResetGlCallCount();
  EXPECT_EQ(ReleaseTexture(0), -1);
  EXPECT_EQ(ReleaseTexture(texture + 1000), -1);
  EXPECT_EQ(CountedGlCalls(), 0);
  EXPECT_EQ(Records().at(path).refCount, 1);
  EXPECT_TRUE(glIsTexture(texture));
}

TEST_F(RegistryTest, TotalSizeFollowsLoadsAndReleases) {
  EXPECT_EQ(GetTotalTextureSize(), 0u);
  Bytes small = MakeBmp(4, 4, 24), large = MakeBmp(16, 16, 32);
  GLuint a = LoadTextureFromMemory("a.bmp", small.data(), small.size(), 0);
  GLuint b = LoadTextureFromMemory("b.bmp", large.data(), large.size(), kTextureEncode);
  LoadTextureFromMemory("b.bmp", large.data(), large.size(), 0);  // counted once
  EXPECT_EQ(GetTotalTextureSize(), 4u * 4 * 3 + 16 * 16);
  ReleaseTexture(a);
  EXPECT_EQ(GetTotalTextureSize(), 16u * 16);
  ReleaseTexture(b);
  EXPECT_EQ(GetTotalTextureSize(), 16u * 16);
  ReleaseTexture(b);
  EXPECT_EQ(GetTotalTextureSize(), 0u);
}

// Every kind of failed load: no texture, nothing stored, and a reason that
// names the file (where there is a name).
struct FailureCase {
  const char* label;
  GLuint (*load)(const std::string& dir);
  const char* nameInReason;  // a part of the reason, or nullptr
  ImageError cause;          // the reader's, which ends the reason; kImageOk for the registry's own
};

struct RegistryFailureTest : RegistryTest, testing::WithParamInterface<FailureCase> {};

TEST_P(RegistryFailureTest, MakesNoTextureAndSaysWhy) {
  const FailureCase& c = GetParam();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ResetGlCallCount();
  GLuint texture = c.load(TempPath(""));
  int glCalls = CountedGlCalls();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(texture, 0u);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(glCalls, 0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  std::string reason = GetTextureError();
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  if (c.nameInReason) {
    EXPECT_NE(reason.find(c.nameInReason), std::string::npos) << reason;
  }
  if (c.cause != kImageOk) {
    std::string text = std::string(" ") + GetImageErrorText(c.cause);
    EXPECT_TRUE(reason.size() > text.size() && reason.substr(reason.size() - text.size()) == text)
        << reason;
  }

  // A load that makes a texture clears the reason.
  Bytes good = MakeBmp(4, 4, 24);
  ASSERT_NE(LoadTextureFromMemory("good.bmp", good.data(), good.size(), 0), 0u);
  EXPECT_STREQ(GetTextureError(), "");
}

Bytes CompressedBmp() {
  Bytes file = MakeBmp(4, 4, 24);
  file[30] = 1;  // run-length encoded
  return file;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RegistryFailureTest,
    testing::Values(
        FailureCase{"null_name", [](const std::string&) { return LoadTexture(nullptr, true); },
                    nullptr, kImageOk},
        FailureCase{"null_name_with_flags",
                    [](const std::string&) { return LoadTextureWithFlags(nullptr, 0); }, nullptr,
                    kImageOk},
        FailureCase{"null_name_in_memory",
                    [](const std::string&) {
                      Bytes file = MakeBmp(4, 4, 24);
                      return LoadTextureFromMemory(nullptr, file.data(), file.size(), 0);
                    },
                    nullptr, kImageOk},
        FailureCase{
            "null_data",
            [](const std::string&) { return LoadTextureFromMemory("nodata.bmp", nullptr, 70, 0); },
            "nodata.bmp", kImageOk},
        FailureCase{
            "empty_memory",
            [](const std::string&) { return LoadTextureFromMemory("empty.tga", nullptr, 0, 0); },
            "empty.tga", kImageTruncated},
        FailureCase{"unsupported_ending",
                    [](const std::string& dir) {
                      return LoadTexture(WriteTempFile("x.png", MakeBmp(4, 4, 24)).c_str(), 0);
                      (void)dir;
                    },
                    "x.png", kImageOk},
        FailureCase{"unsupported_ending_in_memory",
                    [](const std::string&) {
                      static const char kText[] = "no picture here, just words";
                      return LoadTextureFromMemory("y.bmp.txt", kText, sizeof kText, 0);
                    },
                    "y.bmp.txt", kImageOk},
        FailureCase{"missing_file",
                    [](const std::string& dir) {
                      return LoadTextureWithFlags((dir + "missing.tga").c_str(), 0);
                    },
                    "missing.tga", kImageCannotOpen},
        FailureCase{"refused_file",
                    [](const std::string&) {
                      return LoadTexture(WriteTempFile("rle-reason.bmp", CompressedBmp()).c_str(),
                                         false);
                    },
                    "rle-reason.bmp", kImageUnsupported},
        FailureCase{"refused_memory",
                    [](const std::string&) {
                      Bytes file = CompressedBmp();
                      return LoadTextureFromMemory("rle-memory.bmp", file.data(), file.size(),
                                                   kTextureEncode);
                    },
                    "rle-memory.bmp", kImageUnsupported},
        FailureCase{"pixels_null_name",
                    [](const std::string&) {
                      Bytes pixels(48, 7);
                      return LoadTextureFromPixels(nullptr, pixels.data(), 4, 4, 3, 0);
                    },
                    nullptr, kImageOk},
        FailureCase{"pixels_null",
                    [](const std::string&) {
                      return LoadTextureFromPixels("null-pixels", nullptr, 4, 4, 3, 0);
                    },
                    "null-pixels", kImageOk},
        FailureCase{"pixels_negative_size",
                    [](const std::string&) {
                      Bytes pixels(48, 7);
                      return LoadTextureFromPixels("negative", pixels.data(), 4, -4, 3, 0);
                    },
                    "negative", kImageOk},
        FailureCase{"pixels_five_channels",
                    [](const std::string&) {
                      Bytes pixels(80, 7);
                      return LoadTextureFromPixels("five-pixels", pixels.data(), 4, 4, 5,
                                                   kEncodeMipmaps);
                    },
                    "five-pixels", kImageOk},
        FailureCase{"five_channels",
                    [](const std::string&) {
                      Bytes file = MakePcx(5);
                      return LoadTextureFromMemory("five.pcx", file.data(), file.size(),
                                                   kEncodeMipmaps);
                    },
                    "five.pcx", kImageOk}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

TEST_F(RegistryTest, ReasonBelongsToTheThreadThatLoaded) {
  EXPECT_EQ(LoadTexture(nullptr, false), 0u);
  ASSERT_STRNE(GetTextureError(), "");
  std::string elsewhere = "unset";
  std::thread([&] { elsewhere = GetTextureError(); }).join();
  EXPECT_EQ(elsewhere, "");
}

// One pixel past the GL's limit, built in memory so no large file is
// written: refused before anything is made, with one line naming the file
// and the limit.
TEST_F(RegistryTest, RefusesAPictureLargerThanTheGlHolds) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  ASSERT_GT(limit, 0);
  struct {
    const char* name;
    int width, height;
  } pictures[] = {{"wide.bmp", limit + 1, 1}, {"tall.bmp", 1, limit + 1}};
  for (const auto& p : pictures) {
    for (uint32_t flags : {0u, kTextureCompress, kEncodeMipmaps}) {
      SCOPED_TRACE(std::string(p.name) + " flags " + std::to_string(flags));
      Bytes file = MakeBmp(p.width, p.height, 24);
      ResetGlCallCount();
      testing::internal::CaptureStderr();
      GLuint texture = LoadTextureFromMemory(p.name, file.data(), file.size(), flags);
      std::string printed = testing::internal::GetCapturedStderr();

      EXPECT_EQ(texture, 0u);
      EXPECT_EQ(g_glCalls.genTextures, 0);
      EXPECT_EQ(CountedGlCalls(), 0);
      EXPECT_TRUE(Records().empty());
      EXPECT_EQ(GetTotalTextureSize(), 0u);
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
      EXPECT_NE(printed.find(p.name), std::string::npos) << printed;
      EXPECT_NE(printed.find(std::to_string(limit)), std::string::npos) << printed;
      EXPECT_NE(std::string(GetTextureError()).find(std::to_string(limit)), std::string::npos);
    }
  }
  // At the limit itself the picture is a texture.
  Bytes file = MakeBmp(limit, 1, 24);
  EXPECT_NE(LoadTextureFromMemory("at-limit.bmp", file.data(), file.size(), 0), 0u);
}

// Before a window exists there is no current context: the load stores
// nothing, so the same name loads once a context is there.
TEST_F(RegistryTest, LoadWithoutAContextStoresNothing) {
  std::string path = WriteTempFile("early.bmp", MakeBmp(256, 256, 24));
  Bytes file = ReadWholeFile(path);

  ASSERT_TRUE(DropGlContext());
  testing::internal::CaptureStderr();
  GLuint early = LoadTexture(path.c_str(), true);
  GLuint earlyFromMemory =
      LoadTextureFromMemory(path.c_str(), file.data(), file.size(), kEncodeMipmaps);
  std::string printed = testing::internal::GetCapturedStderr();
  std::string reason = GetTextureError();
  RestoreGlContext();

  EXPECT_EQ(early, 0u);
  EXPECT_EQ(earlyFromMemory, 0u);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(GetTextureSize(0), 0u);
  EXPECT_NE(reason.find(path), std::string::npos) << reason;
  EXPECT_NE(printed.find(path), std::string::npos) << printed;

  GLuint later = LoadTexture(path.c_str(), true);
  EXPECT_NE(later, 0u);
  EXPECT_EQ(GetTextureSize(later), 32768u);
}

// A picture whose colours differ in every channel and change smoothly, as
// RGB(A) rows bottom first; alpha runs the other way.
Bytes SmoothPicture(int width, int height, int channels) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<uint8_t>(255 * x / std::max(1, width - 1)));
      pixels.push_back(static_cast<uint8_t>(255 * y / std::max(1, height - 1)));
      pixels.push_back(static_cast<uint8_t>(64 + 96 * (x + y) / std::max(1, width + height - 2)));
      if (channels == 4)
        pixels.push_back(static_cast<uint8_t>(255 - 200 * y / std::max(1, height - 1)));
    }
  }
  return pixels;
}

// A 24- or 32-bit BMP of exactly these pixels (rows bottom first).
Bytes BmpOf(int width, int height, int channels, const Bytes& pixels) {
  std::vector<Bytes> rows(height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * channels];
      rows[y].insert(rows[y].end(), {p[2], p[1], p[0]});  // stored blue first
      if (channels == 4) rows[y].push_back(p[3]);
    }
  }
  return BuildBmp(BmpTrueColour(width, height, channels * 8, BmpRows(rows)));
}

double Psnr(const Bytes& a, const Bytes& b, int channels, bool alphaOnly) {
  double error = 0, count = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((channels == 4 && i % 4 == 3) != alphaOnly) continue;
    double d = static_cast<double>(a[i]) - b[i];
    error += d * d;
    count += 1;
  }
  return error == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / error);
}

// The blocks of one level as the GL holds them, decoded by libsquish (not
// the encoder's library) into pixels of the picture's channel count.
Bytes DecodeUploadedLevel(int level, int width, int height, int channels) {
  Bytes blocks(LevelParameter(GL_TEXTURE_COMPRESSED_IMAGE_SIZE, level));
  glGetCompressedTexImage(GL_TEXTURE_2D, level, blocks.data());
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  squish::DecompressImage(rgba.data(), width, height, blocks.data(),
                          channels == 4 ? squish::kDxt5 : squish::kDxt1);
  Bytes out;
  for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), &rgba[i], &rgba[i] + channels);
  return out;
}

struct EncodeCase {
  const char* label;
  int width, height, channels;
};

struct RegistryEncodeTest : RegistryTest, testing::WithParamInterface<EncodeCase> {};

// The uploaded blocks decode to the picture within a loose bound, which a
// broken encoder (wrong channel, wrong block, wrong row) falls far below.
// Widths and heights that are no multiple of 4 give partial edge blocks;
// the large cases are spread over the work pool's threads, which stay, and
// no other thread outlives the load.
TEST_P(RegistryEncodeTest, UploadedBlocksDecodeToThePicture) {
  const EncodeCase& c = GetParam();
  Bytes pixels = SmoothPicture(c.width, c.height, c.channels);
  Bytes file = BmpOf(c.width, c.height, c.channels, pixels);
  std::set<int> threadsBefore = ListThreads(kNotPoolThread);

  GLuint texture = LoadTextureFromMemory("encoded.bmp", file.data(), file.size(), kEncodeMipmaps);

  ASSERT_NE(texture, 0u) << GetTextureError();
  EXPECT_EQ(ListThreadsSettled(kNotPoolThread, threadsBefore), threadsBefore);
  Bytes decoded = DecodeUploadedLevel(0, c.width, c.height, c.channels);
  EXPECT_GT(Psnr(decoded, pixels, c.channels, false), 30.0);
  if (c.channels == 4) {
    EXPECT_GT(Psnr(decoded, pixels, c.channels, true), 30.0);
  }
  // The next level holds each 2x2 square's mean, within the same bound (the
  // cases are of even sizes).
  int w1 = c.width / 2, h1 = c.height / 2;
  Bytes halved;
  for (int y = 0; y < h1; ++y) {
    for (int x = 0; x < w1; ++x) {
      for (int ch = 0; ch < c.channels; ++ch) {
        int sum = 0;
        for (int i = 0; i < 4; ++i) {
          sum +=
              pixels[((2 * y + i / 2) * static_cast<size_t>(c.width) + 2 * x + i % 2) * c.channels +
                     ch];
        }
        halved.push_back(static_cast<uint8_t>((sum + 2) / 4));
      }
    }
  }
  EXPECT_GT(Psnr(DecodeUploadedLevel(1, w1, h1, c.channels), halved, c.channels, false), 30.0);
  // The smallest level holds the picture's mean colour, each pixel's colour
  // weighted by its alpha (a transparent pixel's colour is not seen).
  Bytes last = DecodeUploadedLevel(CountLevels(c.width, c.height) - 1, 1, 1, c.channels);
  for (int ch = 0; ch < c.channels; ++ch) {
    double sum = 0, weights = 0;
    for (size_t i = 0; i < pixels.size(); i += c.channels) {
      double weight = c.channels == 4 && ch != 3 ? pixels[i + 3] : 1;
      sum += pixels[i + ch] * weight;
      weights += weight;
    }
    EXPECT_NEAR(last[ch], sum / weights, 12.0) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, RegistryEncodeTest,
                         testing::Values(EncodeCase{"rgb_partial_blocks", 70, 38, 3},
                                         EncodeCase{"rgba_partial_blocks", 38, 70, 4},
                                         // Blocks encoded on 4 or more threads.
                                         EncodeCase{"rgb_on_threads", 600, 522, 3},
                                         EncodeCase{"rgba_on_threads", 522, 600, 4},
                                         // Its second level is also made on threads.
                                         EncodeCase{"rgb_levels_on_threads", 1024, 600, 3}),
                         [](const testing::TestParamInfo<EncodeCase>& info) {
                           return info.param.label;
                         });

// Run by CTest alone, with Mesa told to hide S3TC: every compressed load
// must still give a filled texture, stored as it came.
struct FallbackCase {
  uint32_t flags;
  int levels;
  GLint format;
};

TEST(RegistryWithoutS3tc, UploadsUncompressed) {
  if (!getenv("QUILLMERE_EXPECT_NO_S3TC")) GTEST_SKIP() << "runs only with S3TC hidden";
  EnsureGlContext();
  ReleaseAllTextures();
  const FallbackCase cases[] = {{kTextureCompress, 1, GL_RGB},
                                {kTextureEncode, 1, GL_RGB},
                                {kTextureCompress | kTextureMipmaps, 9, GL_RGB},
                                {kEncodeMipmaps, 9, GL_RGB},
                                {kEncodeMipmaps | kTextureSrgb, 9, GL_SRGB8}};
  Bytes file = MakeBmp(256, 256, 24);
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    GLuint texture = LoadTextureFromMemory("no-s3tc.bmp", file.data(), file.size(), c.flags);

    ASSERT_NE(texture, 0u) << GetTextureError();
    uint32_t bytes = 0;
    for (int level = 0, side = 256; level < c.levels; ++level, side /= 2) {
      EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT, level), c.format);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, level), side);
      bytes += 3 * side * side;
    }
    EXPECT_EQ(GetTextureSize(texture), bytes);
    EXPECT_EQ(ReleaseTexture(texture), 0);
  }
  std::string path = WriteTempFile("no-s3tc.bmp", file);
  GLuint texture = LoadTexture(path.c_str(), true);
  ASSERT_NE(texture, 0u);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), GL_RGB);
  EXPECT_EQ(GetTextureSize(texture), 196608u);
  ReleaseAllTextures();
}

// ---- Files of real encoders through every entry point ----

// PNG and JPEG files of each channel count their readers hand out, written
// by Pillow and cjpeg, loaded from a file and from memory with every flag:
// the texture holds the reader's picture (byte for byte when stored as it
// came, close to it when S3TC), the right way up, with the expected format
// and levels.

struct EncodedLoadCase {
  const char* label;
  const char* ending;  // of the file's name, in a case the registry must fold
  const char* encode;  // {in}: a PPM, {out}: the file
  ImageReader reader;
  int channels;  // what the reader hands out
};

#define QUILLMERE_PILLOW(save)                                                              \
  "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); " \
  "out = sys.argv[2]; " save "\" {in} {out}"

const EncodedLoadCase kEncodedLoads[] = {
    {"png_rgb", ".PNG", QUILLMERE_PILLOW("im.save(out)"), ReadPng, 3},
    {"png_rgba", ".Png", QUILLMERE_PILLOW("im.putalpha(im.getchannel('G')); im.save(out)"), ReadPng,
     4},
    {"png_grey", ".png", QUILLMERE_PILLOW("im.convert('L').save(out)"), ReadPng, 1},
    {"png_palette_with_alpha", ".png",
     QUILLMERE_PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=64).save(out, "
                      "transparency=bytes(range(0, 256, 4)))"),
     ReadPng, 4},
    {"jpeg_colour", ".JPG", "cjpeg -quality 90 {in} > {out}", ReadJpeg, 3},
    {"jpeg_grey", ".jpeg", "cjpeg -grayscale {in} > {out}", ReadJpeg, 1},
    {"jpeg_progressive", ".jpg", "cjpeg -progressive -sample 1x1 {in} > {out}", ReadJpeg, 3},
    {"jpeg_cmyk", ".JPEG", QUILLMERE_PILLOW("im.convert('CMYK').save(out)"), ReadJpeg, 3},
};

#undef QUILLMERE_PILLOW

struct RegistryEncodedTest : RegistryTest, testing::WithParamInterface<EncodedLoadCase> {};

TEST_P(RegistryEncodedTest, LoadsWithEveryFlagAsTheReaderReads) {
  const EncodedLoadCase& c = GetParam();
  REQUIRE_TOOL("cjpeg");
  REQUIRE_TOOL(kPillowPython);
  const int kWidth = 40, kHeight = 24;
  // Stored top row first, so that a reader handing out the bottom row
  // first gives SmoothPicture itself.
  std::string in = WritePpm(std::string("registry-encoded-") + c.label + ".ppm", kWidth, kHeight,
                            FlipRows(SmoothPicture(kWidth, kHeight, 3), kWidth, kHeight, 3));
  std::string out = TempPath(std::string("registry-encoded-") + c.label + c.ending);
  std::string command = c.encode;
  command.replace(command.find("{in}"), 4, in);
  command.replace(command.find("{out}"), 5, out);
  ASSERT_EQ(RunCommand(command), 0);
  Bytes file = ReadWholeFile(out);
  Decoded read = Decode(c.reader, out);
  ASSERT_EQ(read.result, 1) << read.printed;
  ASSERT_EQ(read.channels, c.channels);
  if (c.channels == 3) {
    EXPECT_GT(Psnr(read.pixels, SmoothPicture(kWidth, kHeight, 3), 3, false), 30.0)
        << "the picture is not the right way up";
  }

  const uint32_t kFlags[] = {0,
                             kTextureCompress,
                             kTextureEncode,
                             kTextureMipmaps,
                             kTextureCompress | kTextureMipmaps,
                             kEncodeMipmaps};
  for (Entry entry : {kWithFlags, kFromMemory}) {
    for (uint32_t flags : kFlags) {
      SCOPED_TRACE(std::string(entry == kFromMemory ? "memory" : "file") + ", flags " +
                   std::to_string(flags));
      GLuint texture =
          LoadThrough(entry, std::string("registry-") + c.label + c.ending, file, flags);
      ASSERT_NE(texture, 0u) << GetTextureError();
      bool compressed = c.channels != 1 && (flags & (kTextureCompress | kTextureEncode)) != 0;
      GLint format = c.channels == 1 ? OneChannelFormat() : c.channels == 3 ? GL_RGB : GL_RGBA;
      GLint s3tc = c.channels == 4 ? kDxt5 : kDxt1;
      EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), compressed ? s3tc : format);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH), kWidth);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_HEIGHT), kHeight);
      int levels = flags & kTextureMipmaps ? CountLevels(kWidth, kHeight) : 1;
      if (levels > 1) {
        EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, levels - 1), 1);
      }
      EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, levels), 0);
      if (compressed) {
        Bytes decoded = DecodeUploadedLevel(0, kWidth, kHeight, c.channels);
        EXPECT_GT(Psnr(decoded, read.pixels, c.channels, false), 30.0);
      } else {
        EXPECT_TRUE(ReadLevel(0, kWidth, kHeight, c.channels) == read.pixels)
            << "the texture is not the reader's picture";
      }
      ReleaseAllTextures();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RegistryEncodedTest, testing::ValuesIn(kEncodedLoads),
                         [](const testing::TestParamInfo<EncodedLoadCase>& info) {
                           return std::string(info.param.label);
                         });

// ReloadTexture reads the file again into the same texture, under the same
// name and count; what cannot be read again leaves the texture as it was.
TEST_F(RegistryTest, ReloadReadsTheFileAgainIntoTheSameTexture) {
  std::string path = WriteTempFile("reloaded.bmp", MakeBmp(8, 4, 24));
  GLuint texture = LoadTexture(path.c_str(), false);
  ASSERT_NE(texture, 0u);
  ASSERT_EQ(LoadTexture(path.c_str(), false), texture);
  Bytes next = MakeBmp(16, 8, 32);
  WriteTempFile("reloaded.bmp", next);
  ResetGlCallCount();
  ASSERT_EQ(ReloadTexture(texture), 1) << GetTextureError();
  EXPECT_EQ(g_glCalls.genTextures, 0);
  EXPECT_STREQ(GetTextureError(), "");
  TextureInfo info;
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.width, 16);
  EXPECT_EQ(info.height, 8);
  EXPECT_EQ(info.internalFormat, static_cast<unsigned>(GL_RGBA));
  EXPECT_EQ(info.refCount, 2);
  EXPECT_EQ(info.sizeBytes, 16u * 8 * 4);
  glBindTexture(GL_TEXTURE_2D, texture);
  EXPECT_EQ(ReadLevel(0, 16, 8, 4), ReadBmpBytes(next).pixels);

  // A file that no longer reads: 0, a reason, the texture as it was.
  WriteTempFile("reloaded.bmp", Bytes{'B', 'M', 1, 2, 3});
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReloadTexture(texture), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string(GetTextureError()).find("reloaded.bmp"), std::string::npos);
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.width, 16);
  glBindTexture(GL_TEXTURE_2D, texture);
  EXPECT_EQ(ReadLevel(0, 16, 8, 4), ReadBmpBytes(next).pixels);

  // Only what came from a file can be read again.
  Bytes pixels(3 * 4, 7);
  GLuint fromPixels = LoadTextureFromPixels("not-a-file.bmp", pixels.data(), 2, 2, 3, 0);
  ASSERT_NE(fromPixels, 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReloadTexture(fromPixels), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string(GetTextureError()).find("not-a-file.bmp"), std::string::npos);
  EXPECT_EQ(ReloadTexture(texture + fromPixels + 100), 0);
  EXPECT_STRNE(GetTextureError(), "");
}

}  // namespace
