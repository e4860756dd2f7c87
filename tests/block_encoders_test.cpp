// The block encoders (encode/block_encode.h) as the GL sees them: blocks of
// pictures made here are uploaded to Mesa with glCompressedTexImage2D and
// read back with glGetTexImage, then held against the pictures. Gradients,
// noise and cut-out alpha stay near their source, one-colour blocks come
// back as the nearest colour the format can hold, two colours exactly, and
// the high level is never further than the default. The forms of every
// SIMD level give the plain twin's bytes (scripts/test runs those cases at
// every QUILLMERE_PIXELS level).
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_encode.h"
#include "gl_context.h"
#include "test_support.h"

using quillmere::BlockKind;
using quillmere::BlockQuality;
using quillmere::kBlocksDefault;
using quillmere::kBlocksHigh;

namespace {

struct Kind {
  const char* name;
  BlockKind kind;
  GLenum format;
  int channels;  // of the pictures it is given
};

const Kind kKinds[] = {
    {"bc1", quillmere::kBc1, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 3},
    {"bc1_alpha", quillmere::kBc1Alpha, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 4},
    {"bc2", quillmere::kBc2, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 4},
    {"bc3", quillmere::kBc3, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 4},
    {"bc4", quillmere::kBc4, GL_COMPRESSED_RED_RGTC1, 1},
    {"bc5", quillmere::kBc5, GL_COMPRESSED_RG_RGTC2, 2},
};

bool IsColour(BlockKind kind) {
  return kind != quillmere::kBc4 && kind != quillmere::kBc5;
}

Bytes Encode(const Bytes& pixels, int width, int height, int channels, BlockKind kind,
             BlockQuality quality) {
  Bytes blocks(quillmere::LevelBytes(kind, channels, width, height));
  quillmere::EncodeBlocks(pixels.data(), width, height, channels, kind, blocks.data(), quality);
  return blocks;
}

// The blocks as the GL decodes them: RGBA, rows packed.
Bytes GlDecode(const Bytes& blocks, int width, int height, GLenum format) {
  EnsureGlContext();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0,
                         static_cast<GLsizei>(blocks.size()), blocks.data());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glDeleteTextures(1, &texture);
  return rgba;
}

// The RGBA a kind keeps of a source pixel of channels, at best: BC1 opaque,
// BC1 with alpha cut at 128 (transparent black), BC2's alpha in 4 bits,
// BC4 R and BC5 R and G alone.
void Kept(BlockKind kind, const unsigned char* s, int channels, int* rgba) {
  int r = s[0], g = channels >= 3 ? s[1] : s[0], b = channels >= 3 ? s[2] : s[0];
  int a = channels == 4 ? s[3] : 255;
  switch (kind) {
    case quillmere::kBc4:
      rgba[0] = s[0], rgba[1] = rgba[2] = 0, rgba[3] = 255;
      return;
    case quillmere::kBc5:
      rgba[0] = s[0], rgba[1] = s[channels >= 2 ? 1 : 0], rgba[2] = 0, rgba[3] = 255;
      return;
    case quillmere::kBc1:
      a = 255;
      break;
    case quillmere::kBc1Alpha:
      if (a < 128) r = g = b = 0;
      a = a < 128 ? 0 : 255;
      break;
    case quillmere::kBc2:
      a = (a * 15 + 127) / 255 * 17;
      break;
    default:
      break;
  }
  rgba[0] = r, rgba[1] = g, rgba[2] = b, rgba[3] = a;
}

// Squared errors of a decode against the picture: R, G, B summed, and A.
struct Errors {
  double colour, alpha;
  size_t pixels;
};

Errors Measure(BlockKind kind, const Bytes& pixels, int width, int height, int channels,
               const Bytes& decoded) {
  Errors e = {0, 0, static_cast<size_t>(width) * height};
  for (size_t i = 0; i < e.pixels; ++i) {
    int want[4];
    Kept(kind, &pixels[i * channels], channels, want);
    for (int c = 0; c < 4; ++c) {
      double d = want[c] - decoded[i * 4 + c];
      (c < 3 ? e.colour : e.alpha) += d * d;
    }
  }
  return e;
}

// ---- Pictures ----------------------------------------------------------------

int Clamp(double v) {
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v + 0.5);
}

// Ramps in every channel, alpha too.
Bytes Gradient(int width, int height, int channels) {
  Bytes p;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v[4] = {255 * x / (width - 1), 255 * y / (height - 1), 255 - 180 * x / (width - 1),
                  40 + 200 * (x + y) / (width + height - 2)};
      for (int c = 0; c < channels; ++c) p.push_back(static_cast<unsigned char>(v[c]));
    }
  }
  return p;
}

// Smooth waves under grain, as a photograph has.
Bytes Photo(int width, int height, int channels) {
  Bytes p, grain = Noise(static_cast<size_t>(width) * height * channels, 3);
  size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double u = x / static_cast<double>(width), v = y / static_cast<double>(height);
      double wave = std::sin(u * 19.0 + std::cos(v * 7.0) * 3.0) * std::sin(v * 13.0 + u * 5.0);
      double base[4] = {128 + 90 * wave + 30 * u, 110 + 70 * std::cos(v * 11.0 - u * 4.0),
                        90 + 60 * u + 50 * v * wave, 128 + 120 * std::sin(u * 6.0 + v * 9.0)};
      for (int c = 0; c < channels; ++c, ++at) {
        p.push_back(static_cast<unsigned char>(Clamp(base[c] + (grain[at] % 13) - 6)));
      }
    }
  }
  return p;
}

// A colour gradient with an alpha that cuts from 0 to 255 along a curve,
// a band of half-way alpha beside it.
Bytes AlphaEdges(int width, int height, int channels) {
  Bytes p = Gradient(width, height, channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double edge = width * 0.5 + 12 * std::sin(y * 0.3);
      int a = x < edge ? 0 : x < edge + 6 ? 140 : 255;
      p[(static_cast<size_t>(y) * width + x) * channels + channels - 1] =
          static_cast<unsigned char>(a);
    }
  }
  return p;
}

Bytes UniformNoise(int width, int height, int channels) {
  return Noise(static_cast<size_t>(width) * height * channels, 17);
}

// ---- Near the picture --------------------------------------------------------

struct PictureCase {
  const char* name;
  Bytes (*make)(int width, int height, int channels);
  // The root mean square error a channel may have: colour, then BC4 and
  // BC5 values and BC3's alpha. A broken fit is far above these.
  double colour, values;
};

const PictureCase kPictures[] = {
    {"gradient", Gradient, 5.0, 1.0},
    {"photo", Photo, 10.0, 4.0},
    {"alpha_edges", AlphaEdges, 5.0, 1.0},
    {"noise", UniformNoise, 65.0, 11.0},
};

struct NearCase {
  const PictureCase* picture;
  const Kind* kind;
  std::string name;
};

std::vector<NearCase> NearCases() {
  std::vector<NearCase> cases;
  for (const PictureCase& p : kPictures) {
    for (const Kind& k : kKinds) cases.push_back({&p, &k, std::string(p.name) + "_" + k.name});
  }
  return cases;
}

void PrintTo(const NearCase& c, std::ostream* out) {
  *out << c.name;
}

struct NearThePictureTest : testing::TestWithParam<NearCase> {};

// Both levels decode near the picture in the GL; the high level's error is
// at most the default's (it tries what the default tries, and more); and
// partial blocks at the right and bottom keep their pixels.
TEST_P(NearThePictureTest, InTheGl) {
  const NearCase& c = GetParam();
  const int kWidth = 70, kHeight = 45;  // partial blocks, and a short last group
  int channels = c.kind->channels;
  Bytes pixels = c.picture->make(kWidth, kHeight, channels);
  Errors errors[2];
  for (BlockQuality quality : {kBlocksDefault, kBlocksHigh}) {
    SCOPED_TRACE(quality == kBlocksHigh ? "high" : "default");
    Bytes blocks = Encode(pixels, kWidth, kHeight, channels, c.kind->kind, quality);
    Bytes decoded = GlDecode(blocks, kWidth, kHeight, c.kind->format);
    Errors e = Measure(c.kind->kind, pixels, kWidth, kHeight, channels, decoded);
    errors[quality] = e;
    bool colour = IsColour(c.kind->kind);
    double spread = colour ? 3 : c.kind->kind == quillmere::kBc5 ? 2 : 1;
    double rms = std::sqrt(e.colour / (e.pixels * spread));
    EXPECT_LE(rms, colour ? c.picture->colour : c.picture->values) << "colour";
    double alphaRms = std::sqrt(e.alpha / e.pixels);
    if (c.kind->kind == quillmere::kBc3) {
      EXPECT_LE(alphaRms, c.picture->values) << "BC3's alpha";
    } else {
      // BC1 opaque, BC1's cut, BC2's 4 bits, and 255 in BC4 and BC5: exact.
      EXPECT_EQ(e.alpha, 0) << "alpha";
    }
  }
  EXPECT_LE(errors[kBlocksHigh].colour, errors[kBlocksDefault].colour);
  EXPECT_LE(errors[kBlocksHigh].alpha, errors[kBlocksDefault].alpha);
}

INSTANTIATE_TEST_SUITE_P(Pictures, NearThePictureTest, testing::ValuesIn(NearCases()),
                         [](const testing::TestParamInfo<NearCase>& info) {
                           return info.param.name;
                         });

// ---- One colour, two colours -------------------------------------------------

// What entry k of a channel's end points e0, e1 decodes to in Mesa: four
// colours (thirds rounded down from e0) or three (the half rounded up).
int Widen(int e, int bits) {
  return bits == 6 ? (e << 2 | e >> 4) : (e << 3 | e >> 2);
}

int Entry(bool four, int x0, int x1, int k) {
  if (k == 0) return x0;
  if (k == 1) return x1;
  if (!four) return (x0 + x1 + 1) / 2;
  return x0 + (((x1 - x0) * (k == 2 ? 85 : 170)) >> 8);
}

enum Order { kBelow, kEqual, kAbove };  // e0 against e1

// For one channel's value: the least squared error of entry k, among the
// pairs of each order, by search over every pair.
struct ChannelBest {
  int error[2][4][3];  // [four][k][order]
};

ChannelBest SearchChannel(int value, int bits) {
  ChannelBest best;
  for (auto& form : best.error) {
    for (auto& entry : form) std::fill(entry, entry + 3, 1 << 20);
  }
  int top = (1 << bits) - 1;
  for (int e0 = 0; e0 <= top; ++e0) {
    for (int e1 = 0; e1 <= top; ++e1) {
      int order = e0 < e1 ? kBelow : e0 == e1 ? kEqual : kAbove;
      for (int four = 0; four < 2; ++four) {
        for (int k = 0; k < (four ? 4 : 3); ++k) {
          int d = value - Entry(four != 0, Widen(e0, bits), Widen(e1, bits), k);
          best.error[four][k][order] = std::min(best.error[four][k][order], d * d);
        }
      }
    }
  }
  return best;
}

int AnyOrder(const ChannelBest& b, int four, int k) {
  return std::min({b.error[four][k][0], b.error[four][k][1], b.error[four][k][2]});
}

// The least squared error a block of one colour can decode to. BC1 holds
// four colours where c0 > c1 as 16-bit numbers (the first channel that
// differs decides, R first) and three and black otherwise; with a
// transparent texel only the three; BC2 and BC3 four for any pair.
int NearestOneColour(const int* rgb, BlockKind kind, bool transparentToo) {
  ChannelBest channel[3];
  for (int c = 0; c < 3; ++c) channel[c] = SearchChannel(rgb[c], c == 1 ? 6 : 5);
  int best = 1 << 30;
  if (!IsColour(kind) || kind == quillmere::kBc2 || kind == quillmere::kBc3) {
    for (int k = 0; k < 4; ++k) {
      int sum = 0;
      for (int c = 0; c < 3; ++c) sum += AnyOrder(channel[c], 1, k);
      best = std::min(best, sum);
    }
    return best;
  }
  // The pair decided by channel d (kAbove for four colours, kBelow for
  // three), the channels before it equal, those after it free; or all
  // equal, which is three colours.
  for (int four = transparentToo ? 0 : 1; four >= 0; --four) {
    for (int k = 0; k < (four ? 4 : 3); ++k) {
      for (int d = 0; d <= 3; ++d) {
        if (d == 3 && four) continue;
        int sum = 0;
        for (int c = 0; c < 3; ++c) {
          const ChannelBest& b = channel[c];
          sum += c < d    ? b.error[four][k][kEqual]
                 : c == d ? b.error[four][k][four ? kAbove : kBelow]
                          : AnyOrder(b, four, k);
        }
        best = std::min(best, sum);
      }
    }
  }
  if (!transparentToo) best = std::min(best, rgb[0] * rgb[0] + rgb[1] * rgb[1] + rgb[2] * rgb[2]);
  return best;
}

// Colours that take each form: greys, primaries, the ends, values next to
// the 565 steps, and others spread over the cube.
std::vector<std::array<int, 3>> OneColours() {
  std::vector<std::array<int, 3>> colours = {
      {0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {255, 0, 0},   {0, 255, 0},
      {0, 0, 255},   {1, 2, 3},       {254, 253, 252}, {4, 2, 4},     {8, 4, 8},
      {132, 130, 0}, {3, 0, 255},     {0, 1, 0},       {255, 254, 0}, {127, 129, 131}};
  for (int v = 0; v < 256; v += 3) colours.push_back({v, (v * 7 + 3) & 255, (v * 13 + 5) & 255});
  return colours;
}

void PrintTo(const Kind& k, std::ostream* out) {
  *out << k.name;
}

struct OneColourTest : testing::TestWithParam<Kind> {};

// Every block one colour, each a different one: each decodes to the
// nearest colour its format holds (with a transparent texel or two for
// BC1's cut-out form, and those transparent black). BC4 and BC5 hold any
// value exactly.
TEST_P(OneColourTest, DecodesToTheNearestTheFormatHolds) {
  const Kind& k = GetParam();
  std::vector<std::array<int, 3>> colours = OneColours();
  int blocks = static_cast<int>(colours.size()), width = blocks * 4, height = 4;
  for (bool holes : {false, true}) {
    if (holes && k.kind != quillmere::kBc1Alpha) continue;
    SCOPED_TRACE(holes ? "with transparent texels" : "opaque");
    Bytes pixels(static_cast<size_t>(width) * height * k.channels);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * k.channels];
        const std::array<int, 3>& rgb = colours[x / 4];
        for (int c = 0; c < std::min(k.channels, 3); ++c) p[c] = static_cast<unsigned char>(rgb[c]);
        if (k.channels == 4) p[3] = holes && (x + y) % 5 == 0 ? 0 : 255;
      }
    }
    for (BlockQuality quality : {kBlocksDefault, kBlocksHigh}) {
      Bytes decoded = GlDecode(Encode(pixels, width, height, k.channels, k.kind, quality), width,
                               height, k.format);
      for (int b = 0; b < blocks; ++b) {
        const int* rgb = colours[b].data();
        int want = IsColour(k.kind) ? NearestOneColour(rgb, k.kind, holes) : 0;
        for (int i = 0; i < 16; ++i) {
          int x = b * 4 + i % 4, y = i / 4;
          const unsigned char* d = &decoded[(static_cast<size_t>(y) * width + x) * 4];
          const unsigned char* s = &pixels[(static_cast<size_t>(y) * width + x) * k.channels];
          if (holes && s[3] == 0) {
            EXPECT_EQ(d[0] | d[1] | d[2] | d[3], 0) << "a transparent texel of block " << b;
            continue;
          }
          int got = 0, kept = IsColour(k.kind) ? 3 : k.channels;
          for (int c = 0; c < kept; ++c) got += (d[c] - rgb[c]) * (d[c] - rgb[c]);
          ASSERT_EQ(got, want) << "block " << b << " of " << rgb[0] << ", " << rgb[1] << ", "
                               << rgb[2] << " decodes to " << int(d[0]) << ", " << int(d[1]) << ", "
                               << int(d[2]) << (quality == kBlocksHigh ? " (high)" : "");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OneColourTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

struct TwoColourTest : testing::TestWithParam<Kind> {};

// Blocks of two colours the format holds as end points (565 colours; any
// two values for BC4 and BC5, and for BC3's alpha), laid out at random,
// decode exactly.
TEST_P(TwoColourTest, DecodeExactly) {
  const Kind& k = GetParam();
  const int kBlocks = 64, width = kBlocks * 4, height = 4;
  Bytes random = Noise(kBlocks * 16 + 64, 29);
  Bytes pixels(static_cast<size_t>(width) * height * k.channels);
  for (int b = 0; b < kBlocks; ++b) {
    int colours[2][4];
    for (int e = 0; e < 2; ++e) {
      int code = random[b * 8 + e * 2] | random[b * 8 + e * 2 + 1] << 8;
      if (e == 1 && code == (random[b * 8] | random[b * 8 + 1] << 8)) code ^= 1;
      colours[e][0] = Widen(code >> 11, 5);
      colours[e][1] = Widen((code >> 5) & 63, 6);
      colours[e][2] = Widen(code & 31, 5);
      colours[e][3] = random[b * 8 + 4 + e];
      if (!IsColour(k.kind)) {
        // Two values of each channel kept.
        colours[e][0] = random[b * 8 + e];
        colours[e][1] = random[b * 8 + 2 + e];
      }
    }
    for (int i = 0; i < 16; ++i) {
      // Each colour at least once.
      int which = i == 0 ? 0 : i == 1 ? 1 : random[kBlocks * 4 + (b * 16 + i) % 512] & 1;
      int x = b * 4 + i % 4, y = i / 4;
      unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * k.channels];
      for (int c = 0; c < k.channels; ++c) p[c] = static_cast<unsigned char>(colours[which][c]);
      // Alpha that each kind keeps exactly: opaque, but for BC3's two values.
      if (k.channels == 4 && k.kind != quillmere::kBc3) p[3] = 255;
    }
  }
  for (BlockQuality quality : {kBlocksDefault, kBlocksHigh}) {
    Bytes decoded = GlDecode(Encode(pixels, width, height, k.channels, k.kind, quality), width,
                             height, k.format);
    Errors e = Measure(k.kind, pixels, width, height, k.channels, decoded);
    EXPECT_EQ(e.colour, 0) << (quality == kBlocksHigh ? "high" : "default");
    EXPECT_EQ(e.alpha, 0) << (quality == kBlocksHigh ? "high" : "default");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoColourTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.name);
                         });

// ---- The forms against their plain twin --------------------------------------

// Pictures of blocks that take every path: noise, a few colours a block,
// blocks of one colour (among them all transparent, for BC1's cut-out
// form), and smooth ramps, side by side, with alpha of every kind; so wide
// that groups of every level fill, with a short one at each row's end.
Bytes MixedBlocks(int width, int height, int channels, uint32_t seed) {
  Bytes noise = Noise(static_cast<size_t>(width) * height * channels + 4096, seed);
  Bytes p(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int block = (y / 4) * ((width + 3) / 4) + x / 4, pick = block % 5;
      const unsigned char* palette = &noise[(block * 16) % 4000];
      unsigned char* out = &p[(static_cast<size_t>(y) * width + x) * channels];
      const unsigned char* random = &noise[4096 + (static_cast<size_t>(y) * width + x) * channels];
      for (int c = 0; c < channels; ++c) {
        int v = random[c];
        if (pick == 1) v = palette[c + 4 * (random[0] % 3)];  // three colours
        if (pick == 2) v = palette[c];                        // one colour
        if (pick == 3) v = Clamp(palette[c] * 0.5 + (x % 4) * 9 + (y % 4) * 5 + (random[c] % 3));
        if (pick == 4) v = palette[c] > 128 ? 255 : palette[c] < 40 ? 0 : v;  // at the ends
        if (c == 3 && pick == 2 && block % 3 == 0) v = 0;                     // all transparent
        out[c] = static_cast<unsigned char>(v);
      }
    }
  }
  return p;
}

struct FormsCase {
  const Kind* kind;
  int channels;
  std::string name;
};

std::vector<FormsCase> FormsCases() {
  std::vector<FormsCase> cases;
  for (const Kind& k : kKinds) {
    for (int channels = 1; channels <= 4; ++channels) {
      cases.push_back({&k, channels, std::string(k.name) + "_" + std::to_string(channels)});
    }
  }
  return cases;
}

void PrintTo(const FormsCase& c, std::ostream* out) {
  *out << c.name;
}

struct BlockFormsTest : testing::TestWithParam<FormsCase> {};

// The level's forms (gathering, colour and value fits, at both levels)
// give the plain twin's bytes, for pictures of 1 to 4 channels.
TEST_P(BlockFormsTest, GiveThePlainTwinsBytes) {
  const FormsCase& c = GetParam();
  SCOPED_TRACE(std::string("forms ") + quillmere::BlockFormsInUse());
  const int kWidth = 4 * 16 * 3 + 13, kHeight = 4 * 9 + 2;
  for (uint32_t seed : {1u, 2u, 3u}) {
    Bytes pixels = MixedBlocks(kWidth, kHeight, c.channels, seed);
    for (BlockQuality quality : {kBlocksDefault, kBlocksHigh}) {
      Bytes plain(quillmere::LevelBytes(c.kind->kind, c.channels, kWidth, kHeight));
      quillmere::EncodeBlocksPlain(pixels.data(), kWidth, kHeight, c.channels, c.kind->kind,
                                   plain.data(), quality);
      Bytes fast = Encode(pixels, kWidth, kHeight, c.channels, c.kind->kind, quality);
      ASSERT_EQ(fast.size(), plain.size());
      size_t first = 0;
      while (first < fast.size() && fast[first] == plain[first]) ++first;
      EXPECT_EQ(first, fast.size())
          << "seed " << seed << (quality == kBlocksHigh ? ", high" : "") << ": block "
          << first / quillmere::BlockBytes(c.kind->kind) << " differs";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockFormsTest, testing::ValuesIn(FormsCases()),
                         [](const testing::TestParamInfo<FormsCase>& info) {
                           return info.param.name;
                         });

// QUILLMERE_PIXELS picks the forms as it picks the readers' level, capped
// at what the processor has: a level that is read but not used would run
// every pass of the twin test above with the same forms.
TEST(BlockFormsLevel, FollowsTheEnvironmentUpToTheBest) {
  const char* best = "plain";
#if defined(QUILLMERE_X86_BLOCKS)
  if (__builtin_cpu_supports("sse4.1")) best = "sse41";
  if (__builtin_cpu_supports("avx2")) best = "avx2";
#endif
  const char* const kLevels[] = {"plain", "ssse3", "sse41", "avx2"};
  const char* const kForms[] = {"plain", "plain", "sse41", "avx2"};
  int bestAt = strcmp(best, "avx2") == 0 ? 3 : strcmp(best, "sse41") == 0 ? 2 : 0;
  int asked = 3;
  if (const char* name = getenv("QUILLMERE_PIXELS")) {
    for (int i = 0; i < 4; ++i) {
      if (strcmp(name, kLevels[i]) == 0) asked = i;
    }
  }
  EXPECT_STREQ(quillmere::BlockFormsInUse(), kForms[std::min(asked, bestAt)]);
}

}  // namespace
