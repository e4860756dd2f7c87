// Pictures of grey and alpha (two channels): the levels made of them on
// the CPU are the grey and alpha of the levels of the same picture as
// R, G, B, A; and the registry's loads on the real GL, in a compatibility
// and a core-profile context: the format each is stored in, what it samples
// as, and what the GL holds, read back.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <quillmere/texture_flags.h>
#include <quillmere/texture_registry.h>
#include "gl_context.h"
#include "test_support.h"
#include "texture_levels.h"

namespace {

// w x h grey and alpha, alpha 0 and 255 among the rest.
Bytes GreyAlpha(int width, int height) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<uint8_t>(x * 29 + y * 7));
      int alpha = (x * 53 + y * 31) % 300;
      pixels.push_back(static_cast<uint8_t>(alpha > 255 ? (alpha > 280 ? 0 : 255) : alpha));
    }
  }
  return pixels;
}

// The same as grey, grey, grey, alpha.
Bytes AsRgba(const Bytes& greyAlpha) {
  Bytes rgba;
  for (size_t i = 0; i < greyAlpha.size(); i += 2) {
    rgba.insert(rgba.end(), 3, greyAlpha[i]);
    rgba.push_back(greyAlpha[i + 1]);
  }
  return rgba;
}

struct LevelFlags {
  const char* name;
  uint32_t flags;
};

const LevelFlags kLevelFlags[] = {
    {"weighted_by_alpha", 0},
    {"in_linear_light", kTextureSrgb},
    {"premultiplied", kTexturePremultiply},
    {"premultiplied_in_linear_light", kTextureSrgb | kTexturePremultiply},
};

void PrintTo(const LevelFlags& c, std::ostream* os) {
  *os << c.name;
}

struct GreyAlphaLevels : testing::TestWithParam<LevelFlags> {};

// Premultiplied, then the next level (kTextureGrey: the second channel is
// alpha): grey as red, green and blue are, alpha as alpha, by either filter.
TEST_P(GreyAlphaLevels, AreThoseOfTheSamePictureInRgba) {
  const uint32_t flags = GetParam().flags;
  const int width = 37, height = 23;
  Bytes two = GreyAlpha(width, height), four = AsRgba(two);
  if (flags & kTexturePremultiply) {
    quillmere::PremultiplyAlpha(two.data(), width, height, 2, flags, two.data());
    quillmere::PremultiplyAlpha(four.data(), width, height, 4, flags, four.data());
    ASSERT_EQ(AsRgba(two), four);
    ASSERT_NE(two, GreyAlpha(width, height)) << "nothing was multiplied";
  }
  for (quillmere::LevelFilter filter : {quillmere::kLevelBox, quillmere::kLevelMitchell}) {
    SCOPED_TRACE(filter == quillmere::kLevelBox ? "box" : "Mitchell");
    int w2, h2, w4, h4;
    unsigned char* next2 = quillmere::MakeNextLevelBy(filter, two.data(), width, height, 2,
                                                      flags | kTextureGrey, &w2, &h2);
    unsigned char* next4 =
        quillmere::MakeNextLevelBy(filter, four.data(), width, height, 4, flags, &w4, &h4);
    ASSERT_TRUE(next2 && next4);
    ASSERT_EQ(w2, w4);
    ASSERT_EQ(h2, h4);
    Bytes level2(next2, next2 + static_cast<size_t>(w2) * h2 * 2);
    Bytes level4(next4, next4 + static_cast<size_t>(w4) * h4 * 4);
    free(next2);
    free(next4);
    EXPECT_EQ(AsRgba(level2), level4);
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, GreyAlphaLevels, testing::ValuesIn(kLevelFlags),
                         CaseName<LevelFlags>);

// Alpha weighs the grey it filters: stripes of opaque 200 and transparent
// 0 make a level 1 of grey 200 at half alpha, not 100.
TEST(GreyAlphaLevelsAlone, TransparentGreyDoesNotBleed) {
  Bytes stripes;
  for (int i = 0; i < 16 * 16; ++i) PutBytes(&stripes, i % 2 ? Bytes{0, 0} : Bytes{200, 255});
  for (uint32_t flags : {0u, kTextureSrgb}) {
    for (quillmere::LevelFilter filter : {quillmere::kLevelBox, quillmere::kLevelMitchell}) {
      int w, h;
      unsigned char* next = quillmere::MakeNextLevelBy(filter, stripes.data(), 16, 16, 2,
                                                       flags | kTextureGrey, &w, &h);
      ASSERT_NE(next, nullptr);
      for (int x = 2; x < w - 2; ++x) {  // clear of the edges, where the stripes stop
        SCOPED_TRACE("flags " + std::to_string(flags) + ", filter " + std::to_string(filter) +
                     ", x " + std::to_string(x));
        EXPECT_NEAR(next[2 * (4 * w + x)], 200, 1);
        EXPECT_NEAR(next[2 * (4 * w + x) + 1], 128, 1);
      }
      free(next);
    }
  }
}

struct GreyAlphaLoad : testing::Test {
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

GLint LevelParameter(GLenum name, GLint level = 0) {
  GLint value = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

Bytes ReadLevel(GLenum format, int channels, int width, int height) {
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

// Every value within tolerance of the expected one.
::testing::AssertionResult Near(const Bytes& got, const Bytes& expected, int tolerance) {
  if (got.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::abs(got[i] - expected[i]) > tolerance) {
      return ::testing::AssertionFailure()
             << "byte " << i << ": " << int(got[i]) << ", not " << int(expected[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Each load's stored format in either profile. Two channels are
// GL_LUMINANCE_ALPHA, or in a core profile GL_RG8 sampled as (R, R, R, G);
// where the GL has no two-channel form of what is asked (S3TC, sRGB in a
// core profile) the grey goes to R, G and B of a four-channel texture.
struct LoadCase {
  const char* name;
  uint32_t flags;
  GLint compatFormat, coreFormat;
  int tolerance;  // of what the GL decodes from S3TC blocks
};

const LoadCase kLoads[] = {
    {"plain", 0, GL_LUMINANCE_ALPHA, GL_RG8, 0},
    {"premultiplied", kTexturePremultiply, GL_LUMINANCE_ALPHA, GL_RG8, 0},
    {"mipmaps_by_the_gl", kTextureMipmaps, GL_LUMINANCE_ALPHA, GL_RG8, 0},
    {"srgb", kTextureSrgb, GL_SLUMINANCE8_ALPHA8, GL_SRGB8_ALPHA8, 0},
    {"srgb_mipmaps", kTextureSrgb | kTextureMipmaps, GL_SLUMINANCE8_ALPHA8, GL_SRGB8_ALPHA8, 0},
    {"encoded", kTextureEncode, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT,
     10},
    {"compressed_by_the_gl_premultiplied", kTextureCompress | kTexturePremultiply,
     GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 10},
    {"encoded_srgb_mipmaps", kTextureEncode | kTextureSrgb | kTextureMipmaps,
     GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, 10},
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

struct GreyAlphaLoads : GreyAlphaLoad, testing::WithParamInterface<LoadCase> {};

TEST_P(GreyAlphaLoads, StoreAndSampleAsGreyAndAlpha) {
  const LoadCase& c = GetParam();
  const bool core = InCoreProfile();
  // Two 4x4 blocks, each of one alpha, the grey a smooth ramp: S3TC keeps
  // them close.
  const int width = 8, height = 4;
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<uint8_t>(60 + 8 * x + 4 * y));
      pixels.push_back(x < 4 ? 255 : 90);
    }
  }
  GLuint texture = LoadTextureFromPixels(c.name, pixels.data(), width, height, 2, c.flags);
  ASSERT_NE(texture, 0u) << GetTextureError();
  TextureInfo info;
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  GLint format = core ? c.coreFormat : c.compatFormat;
  EXPECT_EQ(static_cast<GLint>(info.internalFormat), format);
  EXPECT_EQ(info.grey, 1);
  EXPECT_EQ(info.premultiplied, (c.flags & kTexturePremultiply) ? 1 : 0);
  EXPECT_EQ(info.levels, (c.flags & kTextureMipmaps) ? 4 : 1);
  glBindTexture(GL_TEXTURE_2D, texture);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT), format);
  if (c.flags & kTextureMipmaps) {
    EXPECT_EQ(LevelParameter(GL_TEXTURE_WIDTH, 3), 1);
  }

  Bytes expected = pixels;  // grey (premultiplied where asked) and alpha
  if (c.flags & kTexturePremultiply) {
    for (size_t i = 0; i < expected.size(); i += 2) {
      expected[i] = static_cast<uint8_t>((expected[i] * expected[i + 1] + 127) / 255);
    }
  }
  bool sizeIsLevelZero = !(c.flags & kTextureMipmaps) && c.tolerance == 0;
  if (format == GL_RG8) {
    // Stored as R, G; sampled through the swizzle.
    EXPECT_EQ(ReadLevel(GL_RG, 2, width, height), expected);
    GLint swizzle[4] = {}, greyAlpha[4] = {GL_RED, GL_RED, GL_RED, GL_GREEN};
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    EXPECT_EQ(0, memcmp(swizzle, greyAlpha, sizeof swizzle));
    if (sizeIsLevelZero) {
      EXPECT_EQ(info.sizeBytes, 2u * width * height);
    }
  } else if (format == GL_LUMINANCE_ALPHA || format == GL_SLUMINANCE8_ALPHA8) {
    // The legacy base format samples as (L, L, L, A); an sRGB level reads
    // back undecoded.
    EXPECT_EQ(ReadLevel(GL_LUMINANCE_ALPHA, 2, width, height), expected);
    EXPECT_GT(LevelParameter(GL_TEXTURE_LUMINANCE_SIZE), 0);
    EXPECT_GT(LevelParameter(GL_TEXTURE_ALPHA_SIZE), 0);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_RED_SIZE), 0);
    if (sizeIsLevelZero) {
      EXPECT_EQ(info.sizeBytes, 2u * width * height);
    }
  } else {
    // Grey in R, G and B: an sRGB level undecoded, an S3TC one as the GL
    // decodes it.
    EXPECT_TRUE(Near(ReadLevel(GL_RGBA, 4, width, height), AsRgba(expected), c.tolerance));
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, GreyAlphaLoads, testing::ValuesIn(kLoads), CaseName<LoadCase>);

// Levels made here weight the grey by its alpha: stripes of opaque 200 and
// transparent 0 make a level 1 of 200 at half alpha, as stored in either
// profile.
TEST_F(GreyAlphaLoad, LevelsMadeHereWeighTheGreyByItsAlpha) {
  Bytes stripes;
  for (int i = 0; i < 16 * 16; ++i) PutBytes(&stripes, i % 2 ? Bytes{0, 0} : Bytes{200, 255});
  GLuint texture =
      LoadTextureFromPixels("stripes", stripes.data(), 16, 16, 2, kTextureMipmaps | kTextureSrgb);
  ASSERT_NE(texture, 0u) << GetTextureError();
  glBindTexture(GL_TEXTURE_2D, texture);
  ASSERT_EQ(LevelParameter(GL_TEXTURE_WIDTH, 1), 8);
  bool rgba = InCoreProfile();  // sRGB grey and alpha go as R, G, B, A there
  int channels = rgba ? 4 : 2;
  Bytes level(8 * 8 * channels);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 1, rgba ? GL_RGBA : GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                level.data());
  for (int x = 2; x < 6; ++x) {
    const uint8_t* texel = &level[(4 * 8 + x) * channels];
    EXPECT_NEAR(texel[0], 200, 1) << "x " << x;
    EXPECT_NEAR(texel[channels - 1], 128, 1) << "x " << x;
  }
}

// A grey TGA with alpha, read by the reader as two channels, loads as such;
// so does one of grey alone, as one channel does.
TEST_F(GreyAlphaLoad, TgaGreyWithAlphaFromAFile) {
  TgaFile file = TgaTrueColour(3, 2, 1, 16, {10, 255, 20, 128});
  std::string path = WriteTempFile("grey-alpha.tga", BuildTga(file));
  GLuint texture = LoadTextureWithFlags(path.c_str(), 0);
  ASSERT_NE(texture, 0u) << GetTextureError();
  TextureInfo info;
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.grey, 1);
  EXPECT_EQ(static_cast<GLint>(info.internalFormat), InCoreProfile() ? GL_RG8 : GL_LUMINANCE_ALPHA);
  glBindTexture(GL_TEXTURE_2D, texture);
  EXPECT_EQ(ReadLevel(InCoreProfile() ? GL_RG : GL_LUMINANCE_ALPHA, 2, 2, 1),
            Bytes({10, 255, 20, 128}));
}

}  // namespace
