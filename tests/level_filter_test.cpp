// The box filter of the mipmap levels (level_filter.h): exact bytes of
// small pictures made here, and the SIMD forms of the level in use
// (QUILLMERE_PIXELS; scripts/test runs this at every level) against their
// plain twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <quillmere/texture_flags.h>
#include "level_filter.h"
#include "texture_levels.h"

namespace {

using quillmere::HalveKind;
using quillmere::MakeNextLevel;
using Bytes = std::vector<unsigned char>;

struct Level {
  int width, height;
  Bytes pixels;
};

// Every level after the given one, down to 1x1.
std::vector<Level> Chain(const Bytes& pixels, int width, int height, int channels, uint32_t flags) {
  std::vector<Level> levels;
  Bytes level = pixels;
  while (width > 1 || height > 1) {
    unsigned char* next =
        MakeNextLevel(level.data(), width, height, channels, flags, &width, &height);
    if (!next) break;
    level.assign(next, next + static_cast<size_t>(width) * height * channels);
    free(next);
    levels.push_back({width, height, level});
  }
  return levels;
}

// One level from a picture; the expected bytes are worked out by hand in
// the comments: a mean is (sum + divisor / 2) / divisor, truncated.
struct FixtureCase {
  const char* name;
  int width, height, channels;
  uint32_t flags;
  Bytes pixels;
  Bytes next;
};

const FixtureCase kFixtures[] = {
    // (0 + 0 + 1 + 1 + 2) / 4 = 1: a half rounds up; (10 + 11 + 12 + 14 + 2) / 4 = 12.
    {"grey_box_rounds_half_up", 4, 2, 1, 0, {0, 0, 10, 11, 1, 1, 12, 14}, {1, 12}},
    {"rgb_box", 2, 2, 3, 0, {10, 20, 30, 20, 30, 40, 30, 40, 50, 41, 50, 61}, {25, 35, 45}},
    // Black and white average to half the light: 0.5 linear is sRGB 188.
    {"srgb_checker",
     2,
     2,
     3,
     kTextureSrgb,
     {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0},
     {188, 188, 188}},
    {"srgb_checker_grey", 2, 2, 1, kTextureSrgb, {0, 255, 255, 0}, {188}},
    {"stored_checker",
     2,
     2,
     3,
     0,
     {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0},
     {128, 128, 128}},
    // Two channels are no colour and alpha: both averaged, both in linear light.
    {"srgb_two_channels", 2, 2, 2, kTextureSrgb, {0, 255, 255, 0, 255, 0, 0, 255}, {188, 188}},
    // Opaque red among transparent green: the green gives no colour, alpha
    // is (255 + 2) / 4 = 64.
    {"transparent_does_not_bleed",
     2,
     2,
     4,
     0,
     {255, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0},
     {255, 0, 0, 64}},
    // Premultiplied colour is weighted already: plain means.
    {"premultiplied_plain_means",
     2,
     2,
     4,
     kTexturePremultiply,
     {255, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0},
     {64, 191, 0, 64}},
    // All transparent: the plain means of the colours.
    {"all_transparent",
     2,
     2,
     4,
     0,
     {100, 0, 0, 0, 0, 100, 0, 0, 0, 0, 100, 0, 100, 100, 100, 0},
     {50, 50, 50, 0}},
    // Sum of alpha 400: red (200 x 100 + 100 x 250 + 200) / 400 = 113,
    // green (200 x 50 + 25000 + 200) / 400 = 88, blue 25200 / 400 = 63.
    {"weighted_by_alpha",
     2,
     2,
     4,
     0,
     {200, 0, 0, 100, 0, 200, 0, 50, 0, 0, 0, 0, 100, 100, 100, 250},
     {113, 88, 63, 100}},
    // In linear light and weighted: white and black opaque, red
    // transparent: (65535 x 255 + 255) / 510 = 32768, sRGB 188.
    {"srgb_weighted",
     2,
     2,
     4,
     kTextureSrgb,
     {255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255},
     {188, 188, 188, 128}},
    // Odd sides: 3 texels to 1 with weights 1, 1, 1: (455 + 4) / 9 = 51.
    {"odd_3x3", 3, 3, 1, 0, {10, 20, 30, 40, 50, 60, 70, 80, 95}, {51}},
    // 5 to 2: weights 2, 2, 1 and 1, 2, 2 over 5: (20 + 40 + 30 + 2) / 5
    // = 18, (30 + 80 + 100 + 2) / 5 = 42.
    {"odd_5x1", 5, 1, 1, 0, {10, 20, 30, 40, 50}, {18, 42}},
    // 7 to 3: weights 3, 3, 1; 2, 3, 2; 1, 3, 3 over 7: 353 / 7 = 50,
    // 927 / 7 = 132, 115 / 7 = 16.
    {"odd_1x7", 1, 7, 1, 0, {0, 70, 140, 210, 7, 14, 21}, {50, 132, 16}},
    // An odd side weights by alpha too: (255 x 255 + 255) / 510 = 128 for
    // red and blue, none of the transparent green; alpha (510 + 1) / 3.
    {"odd_weighted",
     3,
     1,
     4,
     0,
     {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255},
     {128, 0, 128, 170}},
    // Odd by even: 3 x 2 to 1 x 1, weights 1 each over 6: (0 + ... + 25 + 3) / 6.
    {"odd_by_even", 3, 2, 1, 0, {0, 5, 10, 15, 20, 25}, {13}},
    // In linear light across an odd side: white, black, white to (2 x
    // 65535 + 1) / 3 = 43690, two thirds of the light: sRGB 213.
    {"odd_srgb", 3, 1, 1, kTextureSrgb, {255, 0, 255}, {213}},
};

struct FixtureTest : testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, MakesTheExpectedLevel) {
  const FixtureCase& c = GetParam();
  int width = 0, height = 0;
  unsigned char* next =
      MakeNextLevel(c.pixels.data(), c.width, c.height, c.channels, c.flags, &width, &height);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(width, std::max(1, c.width / 2));
  EXPECT_EQ(height, std::max(1, c.height / 2));
  Bytes got(next, next + static_cast<size_t>(width) * height * c.channels);
  free(next);
  EXPECT_EQ(got, c.next);
}

INSTANTIATE_TEST_SUITE_P(Pictures, FixtureTest, testing::ValuesIn(kFixtures),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                           return std::string(info.param.name);
                         });

// A side that reaches 1 stays while the other halves, a row or a column
// alike: 8 x 2 to 4 x 1 (boxes), then 2 x 1 and 1 x 1 (pairs).
TEST(LevelChain, NonSquareChainsHalveTheLongSideAlone) {
  Bytes wide = {0, 10, 20, 30, 40, 50, 60, 70, 4, 14, 24, 34, 44, 54, 64, 74};
  Bytes tall(16);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 2; ++x) tall[y * 2 + x] = wide[x * 8 + y];
  }
  std::vector<Level> rows = Chain(wide, 8, 2, 1, 0), columns = Chain(tall, 2, 8, 1, 0);
  const Bytes expected[] = {{7, 27, 47, 67}, {17, 57}, {37}};
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(columns.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].width, 4 >> i);
    EXPECT_EQ(rows[i].height, 1);
    EXPECT_EQ(columns[i].width, 1);
    EXPECT_EQ(columns[i].height, 4 >> i);
    EXPECT_EQ(rows[i].pixels, expected[i]) << "row level " << i + 1;
    EXPECT_EQ(columns[i].pixels, expected[i]) << "column level " << i + 1;
  }
}

// A long row of RGBA, one texel high, takes the fast forms with its row
// twice: the same as the pairs of the odd-side filter.
TEST(LevelChain, OneRowIsTheMeanOfPairs) {
  const int kWidth = 64;
  Bytes row(kWidth * 4);
  for (int i = 0; i < kWidth * 4; ++i) row[i] = static_cast<unsigned char>(i * 37 % 251);
  int width = 0, height = 0;
  unsigned char* next = MakeNextLevel(row.data(), kWidth, 1, 4, 0, &width, &height);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(width, kWidth / 2);
  for (int x = 0; x < width; ++x) {
    const unsigned char *a = &row[8 * x], *b = a + 4;
    unsigned alpha = a[3] + b[3];
    for (int ch = 0; ch < 3; ++ch) {
      unsigned expected =
          alpha ? (a[ch] * a[3] + b[ch] * b[3] + alpha / 2) / alpha : (a[ch] + b[ch] + 1) / 2;
      EXPECT_EQ(next[4 * x + ch], expected) << "texel " << x << ", channel " << ch;
    }
    EXPECT_EQ(next[4 * x + 3], (alpha + 1) / 2) << "texel " << x;
  }
  free(next);
}

// ---- The fast forms against the plain twin ----

struct TwinCase {
  const char* name;
  int channels;
  HalveKind kind;
};

const TwinCase kTwins[] = {
    {"grey", 1, quillmere::kHalveStored},
    {"two_channels", 2, quillmere::kHalveStored},
    {"rgb", 3, quillmere::kHalveStored},
    {"rgba_premultiplied", 4, quillmere::kHalveStored},
    {"rgba_weighted", 4, quillmere::kHalveWeighted},
    {"grey_linear", 1, quillmere::kHalveLinear},
    {"two_channels_linear", 2, quillmere::kHalveLinear},
    {"rgb_linear", 3, quillmere::kHalveLinear},
    {"rgba_linear_premultiplied", 4, quillmere::kHalveLinear},
    {"rgba_linear_weighted", 4, quillmere::kHalveLinearWeighted},
};

struct TwinTest : testing::TestWithParam<TwinCase> {};

// The library's own tables, taken from a level made of each value.
struct TwinTables {
  std::vector<uint16_t> toLinear;
  std::vector<uint32_t> pairs, times;
  std::vector<uint64_t> reciprocals;
  Bytes fromLinear;
};

quillmere::HalveTables Tables(TwinTables* t) {
  t->toLinear.assign(256, 0);
  t->fromLinear.assign(65536, 0);
  for (int v = 0; v < 256; ++v) {
    t->toLinear[v] = static_cast<uint16_t>(quillmere::SrgbToLinear(v) * 65535.0f + 0.5f);
  }
  t->pairs.assign(65536, 0);
  t->times.assign(65536, 0);
  t->reciprocals.assign(1021, 0);
  for (uint64_t a = 1; a < 1021; ++a) t->reciprocals[a] = ((uint64_t{1} << 36) + a - 1) / a;
  for (int v = 0; v < 65536; ++v) {
    t->fromLinear[v] = quillmere::LinearToSrgb(v / 65535.0f);
    t->pairs[v] = t->toLinear[v & 255] + t->toLinear[v >> 8] + 1;
    t->times[v] = t->toLinear[v & 255] * static_cast<uint32_t>(v >> 8);
  }
  return {t->toLinear.data(), t->pairs.data(), t->fromLinear.data(), t->times.data(),
          t->reciprocals.data()};
}

// Values that reach the ends of every range: noise, and runs of 0, 1, 254
// and 255 (all-transparent boxes, the largest sums), alpha likewise.
Bytes TwinRow(size_t bytes, int channels, uint32_t seed) {
  Bytes row(bytes);
  uint32_t state = seed;
  const unsigned char kEnds[] = {0, 1, 254, 255};
  for (size_t i = 0; i < bytes; ++i) {
    state = state * 1664525u + 1013904223u;
    unsigned pick = state >> 29;
    bool ends = ((i / channels / 16) % 3) == 1;  // runs of texels at the ends
    row[i] = ends || pick < 2 ? kEnds[(state >> 24) & 3] : static_cast<unsigned char>(state >> 16);
  }
  return row;
}

// RGBA rows whose boxes (2 texels of each row) take every path of the
// weighted forms, mixed within each round: runs of opaque boxes, of boxes
// whose four alphas are one value of their own, and of boxes left as
// made (alphas that differ).
void ShareAlphas(Bytes* row0, Bytes* row1, uint32_t seed) {
  for (size_t box = 0; 8 * box < row0->size(); ++box) {
    seed = seed * 1664525u + 1013904223u;
    int kind = static_cast<int>(box / 5 % 3);
    if (kind == 2) continue;
    unsigned char alpha = kind == 0 ? 255 : static_cast<unsigned char>(seed >> 24);
    for (size_t at : {8 * box + 3, 8 * box + 7}) (*row0)[at] = (*row1)[at] = alpha;
  }
}

TEST_P(TwinTest, FastFormsMatchThePlainTwin) {
  const TwinCase& c = GetParam();
  TwinTables made;
  quillmere::HalveTables tables = Tables(&made);
  SCOPED_TRACE(std::string("level ") + quillmere::HalveLevelName());
  uint32_t seed = 1;
  // Every width up to a few rounds of the widest form, and longer rows.
  for (int outWidth = 1; outWidth <= 300; outWidth += outWidth < 80 ? 1 : 73) {
    for (int sameRow = 0; sameRow < 2; ++sameRow) {
      size_t inBytes = static_cast<size_t>(outWidth) * 2 * c.channels;
      Bytes row0 = TwinRow(inBytes, c.channels, seed++),
            row1 = TwinRow(inBytes, c.channels, seed++);
      if (c.channels == 4 && outWidth % 2) ShareAlphas(&row0, &row1, seed++);
      const unsigned char* second = sameRow ? row0.data() : row1.data();
      // Exactly as long as the rows: a form that reads or writes past them
      // fails under AddressSanitizer.
      std::vector<unsigned char> fast(static_cast<size_t>(outWidth) * c.channels);
      Bytes plain(fast.size());
      quillmere::HalveRows(row0.data(), second, outWidth, c.channels, c.kind, tables, fast.data());
      quillmere::HalveRowsPlain(row0.data(), second, outWidth, c.channels, c.kind, tables,
                                plain.data());
      ASSERT_EQ(fast, plain) << "out width " << outWidth << (sameRow ? ", one row" : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwinTest, testing::ValuesIn(kTwins),
                         [](const testing::TestParamInfo<TwinCase>& info) {
                           return std::string(info.param.name);
                         });

// Levels made by the library (its own tables, the fast forms of the level
// in use) wide enough for every form, against the plain twin with tables
// made here from the sRGB curve: a table of the library's that is wrong
// where no small fixture reaches shows here.
TEST(LevelChain, WideLevelsMatchThePlainTwin) {
  TwinTables made;
  quillmere::HalveTables tables = Tables(&made);
  SCOPED_TRACE(std::string("level ") + quillmere::HalveLevelName());
  const int kWidth = 150, kHeight = 6;
  struct Kind {
    int channels;
    uint32_t flags;
    HalveKind kind;
  };
  const Kind kinds[] = {{4, 0, quillmere::kHalveWeighted},
                        {4, kTexturePremultiply, quillmere::kHalveStored},
                        {4, kTextureSrgb, quillmere::kHalveLinearWeighted},
                        {4, kTextureSrgb | kTexturePremultiply, quillmere::kHalveLinear},
                        {3, kTextureSrgb, quillmere::kHalveLinear}};
  uint32_t seed = 5;
  for (const Kind& k : kinds) {
    size_t rowBytes = static_cast<size_t>(kWidth) * k.channels;
    Bytes picture;
    for (int y = 0; y < kHeight; y += 2) {
      Bytes row0 = TwinRow(rowBytes, k.channels, seed++),
            row1 = TwinRow(rowBytes, k.channels, seed++);
      if (k.channels == 4) ShareAlphas(&row0, &row1, seed++);
      picture.insert(picture.end(), row0.begin(), row0.end());
      picture.insert(picture.end(), row1.begin(), row1.end());
    }
    int width = 0, height = 0;
    unsigned char* next =
        MakeNextLevel(picture.data(), kWidth, kHeight, k.channels, k.flags, &width, &height);
    ASSERT_NE(next, nullptr);
    Bytes got(next, next + static_cast<size_t>(width) * height * k.channels);
    free(next);
    Bytes expected(got.size());
    for (int y = 0; y < height; ++y) {
      const unsigned char* row0 = picture.data() + 2 * y * rowBytes;
      quillmere::HalveRowsPlain(row0, row0 + rowBytes, width, k.channels, k.kind, tables,
                                expected.data() + y * width * k.channels);
    }
    EXPECT_EQ(got, expected) << "channels " << k.channels << ", flags " << k.flags;
  }
}

// ---- Premultiplying in linear light ----

// The sRGB value nearest c times a in linear light, in doubles.
unsigned char PremultipliedInLinearLight(int c, int a) {
  double v = c / 255.0;
  double linear = (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4)) * a / 255.0;
  double encoded = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<unsigned char>(std::lround(255 * encoded));
}

// Every colour under every alpha, in place and not: the library's table
// and the fast form of the level in use.
TEST(Premultiply, EveryColourUnderEveryAlphaInLinearLight) {
  SCOPED_TRACE(std::string("level ") + quillmere::HalveLevelName());
  // Neighbours differ in alpha and in colour, so that a value taken from
  // the wrong texel shows; each alpha meets every colour in each channel.
  Bytes picture(256 * 256 * 4);
  for (int i = 0; i < 65536; ++i) {
    int a = i & 255, c = ((i >> 8) + 77 * a) & 255;
    unsigned char* t = &picture[4 * i];
    t[0] = static_cast<unsigned char>(c), t[1] = static_cast<unsigned char>(255 - c);
    t[2] = static_cast<unsigned char>(c + 101), t[3] = static_cast<unsigned char>(a);
  }
  Bytes apart(picture.size()), inPlace = picture;
  quillmere::PremultiplyAlpha(picture.data(), 256, 256, 4, kTextureSrgb, apart.data());
  quillmere::PremultiplyAlpha(inPlace.data(), 256, 256, 4, kTextureSrgb, inPlace.data());
  EXPECT_EQ(inPlace, apart);
  for (size_t i = 0; i < picture.size(); i += 4) {
    for (int ch = 0; ch < 3; ++ch) {
      ASSERT_EQ(apart[i + ch], PremultipliedInLinearLight(picture[i + ch], picture[i + 3]))
          << "colour " << int{picture[i + ch]} << ", alpha " << int{picture[i + 3]};
    }
    ASSERT_EQ(apart[i + 3], picture[i + 3]);
  }
}

// The fast form against the plain twin for every length up to a few of its
// rounds, in place and not, with a table of no meaning but the one the
// library's has (under alpha 255 each colour is itself). Runs of opaque
// texels, long and short, among the others.
TEST(Premultiply, FastFormMatchesThePlainTwin) {
  SCOPED_TRACE(std::string("level ") + quillmere::HalveLevelName());
  Bytes table(65536);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = static_cast<unsigned char>(i >= 255 * 256 ? i & 255 : i * 2654435761u >> 24);
  }
  uint32_t seed = 3;
  for (size_t texels = 0; texels <= 300; ++texels) {
    Bytes in = TwinRow(4 * texels, 4, seed++);
    size_t opaqueRun = texels % 3 == 0 ? 64 + texels % 70 : 0;
    for (size_t i = texels / 4; i < std::min(texels, texels / 4 + opaqueRun); ++i)
      in[4 * i + 3] = 255;
    Bytes fast(in.size()), plain(in.size()), inPlace = in;
    quillmere::PremultiplyLinear(in.data(), texels, table.data(), fast.data());
    quillmere::PremultiplyLinear(inPlace.data(), texels, table.data(), inPlace.data());
    quillmere::PremultiplyLinearPlain(in.data(), texels, table.data(), plain.data());
    ASSERT_EQ(fast, plain) << texels << " texels";
    ASSERT_EQ(inPlace, plain) << texels << " texels, in place";
  }
}

}  // namespace
