// The texture library's CPU work without a GL: the sRGB tables, and the
// Mitchell filter's levels made in linear light against stb_image_resize's
// own sRGB filter over the whole picture at once (the box filter's levels
// are level_filter_test's).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <quillmere/texture_flags.h>
#include "texture_levels.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace {

using quillmere::LinearToSrgb;
using quillmere::MakeNextLevelBy;
using quillmere::SrgbToLinear;

double EncodeSrgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

TEST(SrgbTables, EveryValueComesBackAsItWent) {
  for (int v = 0; v < 256; ++v) {
    unsigned char value = static_cast<unsigned char>(v);
    EXPECT_EQ(LinearToSrgb(SrgbToLinear(value)), v);
    if (v > 0) {
      EXPECT_GT(SrgbToLinear(value), SrgbToLinear(value - 1));
    }
  }
  EXPECT_EQ(SrgbToLinear(0), 0.0f);
  EXPECT_EQ(SrgbToLinear(255), 1.0f);
  EXPECT_NEAR(SrgbToLinear(188), 0.5029, 1e-4);
}

// The nearest sRGB value, but for a linear value within the 1/65535 the
// table resolves of the point where the nearest value changes.
TEST(SrgbTables, LinearValuesGoToTheNearestSrgbValue) {
  const double kStep = 1 / 65535.0;
  for (int i = 0; i <= 400000; ++i) {
    double linear = i / 400000.0;
    int got = LinearToSrgb(static_cast<float>(linear));
    int nearest = static_cast<int>(std::lround(255 * EncodeSrgb(linear)));
    if (got == nearest) continue;
    int below = static_cast<int>(std::lround(255 * EncodeSrgb(std::max(0.0, linear - kStep))));
    int above = static_cast<int>(std::lround(255 * EncodeSrgb(std::min(1.0, linear + kStep))));
    ASSERT_TRUE(got == below || got == above)
        << "linear " << linear << ": " << got << ", not " << nearest;
  }
  EXPECT_EQ(LinearToSrgb(-0.5f), 0);
  EXPECT_EQ(LinearToSrgb(2.0f), 255);
  EXPECT_EQ(LinearToSrgb(std::nanf("")), 0);
}

// Levels filtered in linear light, band by band, are the levels the same
// filter makes of the whole picture in one go, within the rounding of the
// two ways of carrying linear light.
struct LevelCase {
  const char* name;
  int width, height, channels;
  uint32_t flags;
};

const LevelCase kLevels[] = {
    {"rgb_in_bands", 1100, 700, 3, kTextureSrgb},
    {"rgba_weighted_in_bands", 1100, 700, 4, kTextureSrgb},
    {"rgba_premultiplied_in_bands", 1030, 600, 4, kTextureSrgb | kTexturePremultiply},
    {"odd_sides", 37, 5, 4, kTextureSrgb},
    {"one_column", 1, 9, 3, kTextureSrgb},
    {"one_row", 9, 1, 4, kTextureSrgb | kTexturePremultiply},
};

struct LinearLightLevelTest : testing::TestWithParam<LevelCase> {};

TEST_P(LinearLightLevelTest, MatchesTheWholePictureFilteredAtOnce) {
  const LevelCase& c = GetParam();
  std::vector<unsigned char> pixels(static_cast<size_t>(c.width) * c.height * c.channels);
  uint32_t seed = 11;
  for (size_t i = 0; i < pixels.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Smooth colour with noise on it, and alpha that spans its range.
    size_t pixel = i / c.channels;
    int x = static_cast<int>(pixel % c.width), y = static_cast<int>(pixel / c.width);
    pixels[i] = static_cast<unsigned char>((x * 3 + y * 5 + (seed >> 28)) & 0xff);
  }
  int width = 0, height = 0;
  unsigned char* level = MakeNextLevelBy(quillmere::kLevelMitchell, pixels.data(), c.width,
                                         c.height, c.channels, c.flags, &width, &height);
  ASSERT_NE(level, nullptr);
  ASSERT_EQ(width, std::max(1, c.width / 2));
  ASSERT_EQ(height, std::max(1, c.height / 2));
  std::vector<unsigned char> whole(static_cast<size_t>(width) * height * c.channels);
  int alpha = c.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  int premultiplied = c.flags & kTexturePremultiply ? STBIR_FLAG_ALPHA_PREMULTIPLIED : 0;
  ASSERT_TRUE(stbir_resize_uint8_generic(
      pixels.data(), c.width, c.height, 0, whole.data(), width, height, 0, c.channels, alpha,
      premultiplied, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_SRGB, nullptr));
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    int difference = std::abs(level[i] - whole[i]);
    if (difference > worst) worst = difference, worstAt = i;
  }
  free(level);
  EXPECT_LE(worst, 1) << "at row " << worstAt / c.channels / width << ", column "
                      << worstAt / c.channels % width << ", channel " << worstAt % c.channels;
}

INSTANTIATE_TEST_SUITE_P(Pictures, LinearLightLevelTest, testing::ValuesIn(kLevels),
                         [](const testing::TestParamInfo<LevelCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
