// The registry's sRGB and premultiplied-alpha loads on the real GL: the
// formats they are stored in, levels filtered in linear light, colour
// multiplied by alpha exactly, and refusals where the GL lacks sRGB
// textures. Runs in a compatibility and in a core-profile context.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quillmere/texture_registry.h>
#include "gl_context.h"
#include "test_support.h"
#include "texture_files.h"

namespace {

GLint LevelParameter(GLenum name, GLint level = 0) {
  GLint value = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

// An uncompressed level of the bound texture as stored (an sRGB level is
// read back undecoded).
Bytes ReadLevel(int level, int channels) {
  int width = LevelParameter(GL_TEXTURE_WIDTH, level);
  int height = LevelParameter(GL_TEXTURE_HEIGHT, level);
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  GLenum format = channels == 1 ? GL_RED : channels == 3 ? GL_RGB : GL_RGBA;
  glGetTexImage(GL_TEXTURE_2D, level, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

double DecodeSrgb(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double EncodeSrgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// A 4-channel BMP of these pixels (rows bottom first), as the BMP reader
// hands them back.
Bytes Bmp32(int width, int height, const Bytes& pixels) {
  std::vector<Bytes> rows(height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      rows[y].insert(rows[y].end(), {p[2], p[1], p[0], p[3]});
    }
  }
  return BuildBmp(BmpTrueColour(width, height, 32, BmpRows(rows)));
}

struct SrgbTest : testing::Test {
  void SetUp() override {
    EnsureGlContext();
    ReleaseAllTextures();
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override {
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "a GL error left behind";
    ReleaseAllTextures();
  }
};

// One-pixel black and white stripes: averaged as stored they give a level 1
// of 128, darker than the picture looks; averaged in linear light, 188.
// The default filter reaches past the picture's edge, where the edge
// column repeats and breaks the stripes, so only the columns it does not
// reach from there are compared.
struct StripesCase {
  const char* name;
  uint32_t flags;
  int channels;
  int low, high;  // every inner pixel of level 1, every colour
};

const StripesCase kStripes[] = {
    {"stored_values_by_the_gl", kTextureMipmaps, 3, 127, 128},
    {"linear_light_rgb", kTextureMipmaps | kTextureSrgb, 3, 187, 189},
    {"linear_light_rgba", kTextureMipmaps | kTextureSrgb, 4, 187, 189},
    {"linear_light_premultiplied", kTextureMipmaps | kTextureSrgb | kTexturePremultiply, 4, 187,
     189},
    {"grey_stored_values", kTextureMipmaps | kTextureGrey, 1, 127, 128},
    {"grey_linear_light", kTextureMipmaps | kTextureSrgb | kTextureGrey, 1, 187, 189},
    {"grey_linear_light_encoded", kTextureMipmaps | kTextureSrgb | kTextureGrey | kTextureEncode, 1,
     187, 189},
};

struct SrgbStripesTest : SrgbTest, testing::WithParamInterface<StripesCase> {};

TEST_P(SrgbStripesTest, LevelOneIsTheStripesMeanBrightness) {
  const StripesCase& c = GetParam();
  const int kSide = 64;
  Bytes pixels;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      for (int ch = 0; ch < std::min(c.channels, 3); ++ch) pixels.push_back(x % 2 ? 255 : 0);
      if (c.channels == 4) pixels.push_back(255);
    }
  }
  GLuint texture = LoadTextureFromPixels(c.name, pixels.data(), kSide, kSide, c.channels, c.flags);
  ASSERT_NE(texture, 0u) << GetTextureError();
  int side = kSide / 2;
  // An encoded level is read back as the GL decodes it.
  Bytes level = ReadLevel(1, c.channels);
  ASSERT_EQ(LevelParameter(GL_TEXTURE_WIDTH, 1), side);
  for (int y = 0; y < side; ++y) {
    for (int x = 3; x < side - 3; ++x) {
      for (int ch = 0; ch < std::min(c.channels, 3); ++ch) {
        int value = level[(static_cast<size_t>(y) * side + x) * c.channels + ch];
        ASSERT_GE(value, c.low) << "at " << x << "," << y;
        ASSERT_LE(value, c.high) << "at " << x << "," << y;
      }
      if (c.channels == 4) {
        EXPECT_EQ(level[(static_cast<size_t>(y) * side + x) * 4 + 3], 255);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stripes, SrgbStripesTest, testing::ValuesIn(kStripes),
                         CaseName<StripesCase>);

// kTextureGrey: a one-channel picture sampled as grey (v, v, v, 1), where
// by default it is coverage (0, 0, 0, v); with kTextureSrgb in an sRGB
// format. In a core profile GL_R8 (or GL_SR8) through a swizzle.
TEST_F(SrgbTest, GreyPicturesAreGreyNotCoverage) {
  bool core = InCoreProfile();
  const GLenum kSr8 = 0x8FBD;  // GL_SR8_EXT
  struct Case {
    const char* name;
    uint32_t flags;
    GLint compatFormat, coreFormat;
    bool grey;
  } cases[] = {
      {"coverage", 0, GL_ALPHA, GL_R8, false},
      {"grey", kTextureGrey, GL_LUMINANCE, GL_R8, true},
      {"grey_mipmaps_encoded", kTextureGrey | kTextureMipmaps | kTextureEncode, GL_LUMINANCE, GL_R8,
       true},
      {"grey_srgb", kTextureGrey | kTextureSrgb, GL_SLUMINANCE8, static_cast<GLint>(kSr8), true},
      {"coverage_srgb_ignored", kTextureSrgb, GL_ALPHA, GL_R8, false},
  };
  Bytes pixels = {10, 20, 30, 40, 50, 60};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GLuint texture = LoadTextureFromPixels(c.name, pixels.data(), 3, 2, 1, c.flags);
    ASSERT_NE(texture, 0u) << GetTextureError();
    TextureInfo info;
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    EXPECT_EQ(static_cast<GLint>(info.internalFormat), core ? c.coreFormat : c.compatFormat);
    EXPECT_EQ(info.grey, c.grey ? 1 : 0);
    glBindTexture(GL_TEXTURE_2D, texture);
    if (core) {
      GLint swizzle[4] = {};
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
      GLint grey[4] = {GL_RED, GL_RED, GL_RED, GL_ONE},
            alpha[4] = {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
      EXPECT_EQ(0, memcmp(swizzle, c.grey ? grey : alpha, sizeof swizzle));
      EXPECT_EQ(ReadLevel(0, 1), pixels);
    } else {
      // The legacy formats sample as their base format says: luminance is
      // (v, v, v, 1), alpha (0, 0, 0, v).
      EXPECT_EQ(LevelParameter(GL_TEXTURE_LUMINANCE_SIZE) > 0, c.grey);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_ALPHA_SIZE) > 0, !c.grey);
    }
  }
}

// The formats an sRGB load is stored in, at every level, as the GL and
// GetTextureInfo report them.
struct FormatCase {
  const char* name;
  int channels;
  uint32_t flags;
  GLint format;  // 0: the one-channel format, which kTextureSrgb leaves alone
};

const FormatCase kFormats[] = {
    {"rgb", 3, kTextureSrgb, GL_SRGB8},
    {"rgba", 4, kTextureSrgb, GL_SRGB8_ALPHA8},
    {"rgb_mipmaps", 3, kTextureSrgb | kTextureMipmaps, GL_SRGB8},
    {"rgba_premultiplied_mipmaps", 4, kTextureSrgb | kTextureMipmaps | kTexturePremultiply,
     GL_SRGB8_ALPHA8},
    {"rgb_compressed_by_the_gl", 3, kTextureSrgb | kTextureCompress,
     GL_COMPRESSED_SRGB_S3TC_DXT1_EXT},
    {"rgba_compressed_by_the_gl_mipmaps", 4, kTextureSrgb | kTextureCompress | kTextureMipmaps,
     GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT},
    {"rgb_encoded_mipmaps", 3, kTextureSrgb | kTextureEncode | kTextureMipmaps,
     GL_COMPRESSED_SRGB_S3TC_DXT1_EXT},
    {"rgba_encoded", 4, kTextureSrgb | kTextureEncode, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT},
    {"one_channel", 1, kTextureSrgb | kTextureMipmaps | kTextureEncode, 0},
    {"rgba_premultiplied_only", 4, kTexturePremultiply | kTextureMipmaps, GL_RGBA},
};

struct SrgbFormatTest : SrgbTest, testing::WithParamInterface<FormatCase> {};

TEST_P(SrgbFormatTest, StoresTheSrgbFormatAtEveryLevel) {
  const FormatCase& c = GetParam();
  const int kWidth = 40, kHeight = 24;
  Bytes pixels(static_cast<size_t>(kWidth) * kHeight * c.channels);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  GLuint texture =
      LoadTextureFromPixels(c.name, pixels.data(), kWidth, kHeight, c.channels, c.flags);
  ASSERT_NE(texture, 0u) << GetTextureError();
  GLint oneChannel = InCoreProfile() ? GL_R8 : GL_ALPHA;
  GLint expected = c.format ? c.format : oneChannel;
  TextureInfo info = {};
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.internalFormat, static_cast<unsigned>(expected));
  EXPECT_EQ(info.levels, c.flags & kTextureMipmaps ? 6 : 1);
  for (int level = 0; level < info.levels; ++level) {
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT, level), expected) << "level " << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Loads, SrgbFormatTest, testing::ValuesIn(kFormats), CaseName<FormatCase>);

// Every colour with every alpha (x is the colour, y the alpha), from
// pixels the caller keeps and from a file the reader hands over: level 0
// holds each colour multiplied by its alpha exactly, as the header says,
// and the caller's pixels are left as they were.
TEST_F(SrgbTest, PremultipliesEveryColourByEveryAlphaExactly) {
  Bytes pixels;
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c)
      pixels.insert(pixels.end(), {uint8_t(c), uint8_t(255 - c), 7, uint8_t(a)});
  }
  const Bytes kept = pixels;
  Bytes file = Bmp32(256, 256, pixels);
  for (uint32_t srgb : {0u, kTextureSrgb}) {
    for (bool fromFile : {false, true}) {
      for (uint32_t mipmaps : {0u, kTextureMipmaps}) {
        uint32_t flags = kTexturePremultiply | srgb | mipmaps;
        std::string name = std::string(srgb ? "srgb" : "linear") +
                           (fromFile ? "-file" : "-pixels") + (mipmaps ? "-mipmaps.bmp" : ".bmp");
        SCOPED_TRACE(name);
        GLuint texture =
            fromFile ? LoadTextureFromMemory(name.c_str(), file.data(), file.size(), flags)
                     : LoadTextureFromPixels(name.c_str(), pixels.data(), 256, 256, 4, flags);
        ASSERT_NE(texture, 0u) << GetTextureError();
        Bytes level = ReadLevel(0, 4);
        int wrong = 0;
        for (size_t i = 0; i < level.size(); i += 4) {
          int a = pixels[i + 3];
          for (int ch = 0; ch < 3; ++ch) {
            int c = pixels[i + ch];
            int expected = srgb ? static_cast<int>(std::lround(
                                      255 * EncodeSrgb(DecodeSrgb(c / 255.0) * a / 255)))
                                : (c * a + 127) / 255;
            if (level[i + ch] != expected && wrong++ < 5) {
              ADD_FAILURE() << "colour " << c << " alpha " << a << ": " << int(level[i + ch])
                            << ", not " << expected;
            }
          }
          EXPECT_EQ(level[i + 3], a);
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(pixels == kept) << "the caller's pixels were written";
      }
    }
  }
}

// Opaque red beside a transparent green: weighted by alpha, level 1 keeps
// the red whole and shows none of the green; premultiplied, the
// transparent pixel is black and halves the red (in linear light, 188).
TEST_F(SrgbTest, PremultipliedLevelsAreNotWeightedByAlpha) {
  const uint8_t pixels[] = {255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0};
  const struct {
    const char* name;
    uint32_t flags;
    int red, green;
  } cases[] = {{"weighted", kTextureSrgb | kTextureMipmaps, 255, 0},
               {"premultiplied", kTextureSrgb | kTextureMipmaps | kTexturePremultiply, 188, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GLuint texture = LoadTextureFromPixels(c.name, pixels, 2, 2, 4, c.flags);
    ASSERT_NE(texture, 0u) << GetTextureError();
    Bytes level = ReadLevel(1, 4);
    EXPECT_NEAR(level[0], c.red, 1);
    EXPECT_EQ(level[1], c.green);
    EXPECT_NEAR(level[3], 128, 1);
  }
}

// Texture files that carry sRGB formats load as sRGB whatever the flags,
// and as stored: kTextureSrgb and kTexturePremultiply change nothing.
TEST_F(SrgbTest, TextureFilesLoadAsStoredWhateverTheFlags) {
  Bytes rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {200, 100, uint8_t(i * 16), uint8_t(i * 8)});
  DdsFile pixels;
  SetDdsDx10(&pixels, 29);  // R8G8B8A8_UNORM_SRGB
  pixels.data = rgba;
  DdsFile blocks;
  SetDdsDx10(&blocks, 72);  // BC1_UNORM_SRGB
  blocks.data = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0x1B, 0x1B};
  const struct {
    const char* name;
    Bytes file;
    GLint format;
    Bytes level;
  } files[] = {{"pixels", BuildDds(pixels), GL_SRGB8_ALPHA8, rgba},
               {"blocks", BuildDds(blocks), GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1_EXT, blocks.data}};
  for (const auto& f : files) {
    for (uint32_t flags : {0u, kTextureSrgb | kTexturePremultiply | kTextureEncode}) {
      std::string name = std::string(f.name) + "-" + std::to_string(flags) + ".dds";
      SCOPED_TRACE(name);
      GLuint texture = LoadTextureFromMemory(name.c_str(), f.file.data(), f.file.size(), flags);
      ASSERT_NE(texture, 0u) << GetTextureError();
      TextureInfo info = {};
      ASSERT_EQ(GetTextureInfo(texture, &info), 1);
      EXPECT_EQ(info.internalFormat, static_cast<unsigned>(f.format));
      EXPECT_EQ(info.levels, 1);
      EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), f.format);
      Bytes stored(f.level.size());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      if (LevelParameter(GL_TEXTURE_COMPRESSED)) {
        glGetCompressedTexImage(GL_TEXTURE_2D, 0, stored.data());
      } else {
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, stored.data());
      }
      EXPECT_TRUE(stored == f.level);
    }
  }
}

// Run by CTest alone with the sRGB extensions hidden
// (QUILLMERE_EXPECT_NO_SRGB=s3tc: hidden from the registry in a GL of 3.3
// or later, which has the uncompressed sRGB formats by its version but
// not the S3TC ones; =all: the GL 2.0 Mesa offers without
// GL_EXT_texture_sRGB, which has none). A load that needs a missing format
// makes no texture, names what it lacks and leaves no GL error; the others
// load.
TEST(SrgbWithoutTheExtension, RefusesWhatNeedsIt) {
  const char* missing = getenv("QUILLMERE_EXPECT_NO_SRGB");
  if (!missing) GTEST_SKIP() << "runs only with the sRGB extensions hidden";
  bool none = std::string(missing) == "all";
  EnsureGlContext();
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  ASSERT_EQ(none, strncmp(version, "2.0", 3) == 0) << version;
  ReleaseAllTextures();
  while (glGetError() != GL_NO_ERROR) {
  }
  Bytes pixels(16 * 16 * 4, 200);
  const struct {
    uint32_t flags;
    bool refused;
    const char* extension;
  } cases[] = {
      {kTextureSrgb, none, "GL_EXT_texture_sRGB"},
      {kTextureSrgb | kTextureMipmaps, none, "GL_EXT_texture_sRGB"},
      {kTextureSrgb | kTextureCompress, true, "GL_EXT_texture_compression_s3tc_srgb"},
      {kTextureSrgb | kTextureEncode | kTextureMipmaps, true,
       "GL_EXT_texture_compression_s3tc_srgb"},
      {kTextureEncode | kTextureMipmaps | kTexturePremultiply, false, ""},
  };
  for (int channels : {3, 4}) {
    for (const auto& c : cases) {
      std::string name = "hidden-" + std::to_string(channels) + "-" + std::to_string(c.flags);
      SCOPED_TRACE(name);
      GLint before = 0;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &before);
      GLuint texture =
          LoadTextureFromPixels(name.c_str(), pixels.data(), 16, 16, channels, c.flags);
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
      if (!c.refused) {
        EXPECT_NE(texture, 0u) << GetTextureError();
        continue;
      }
      EXPECT_EQ(texture, 0u);
      std::string reason = GetTextureError();
      EXPECT_NE(reason.find(name), std::string::npos) << reason;
      EXPECT_NE(reason.find(c.extension), std::string::npos) << reason;
      GLint after = 0;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &after);
      EXPECT_EQ(after, before) << "a texture was made";
    }
  }
  ReleaseAllTextures();
}

}  // namespace
