// The encode library as a program sees it, with no GL: what EncodeTexture
// makes of small pictures, field by field and (for pixels) byte by byte,
// and what it refuses; the same bytes on one CPU and on all of them; the
// bake tool's files against the library's own; DDS and KTX2 files written
// and read back; and WriteTextureFile's names, refusals and temporaries.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <squish.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/texture_encode.h>

#include "png_files.h"
#include "test_support.h"
#include "texture_files.h"
#include "texture_levels.h"
#include "texture_writers.h"

// The threads the library starts, counted: a child process that encodes on
// one CPU must start none, one on many must start some.
static std::atomic<int> g_threadsStarted{0};
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
  ++g_threadsStarted;
  return __real_pthread_create(thread, attributes, run, argument);
}

namespace {

// Smooth colour that differs in every channel and both directions, so that
// a swapped channel, a turned row or a misplaced block shows in a decode.
Bytes Smooth(int width, int height, int channels) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int values[4] = {255 * x / std::max(1, width - 1), 255 * y / std::max(1, height - 1),
                       255 - 200 * x / std::max(1, width - 1),
                       64 + 191 * (height - 1 - y) / std::max(1, height - 1)};
      for (int c = 0; c < channels; ++c) pixels.push_back(static_cast<uint8_t>(values[c]));
    }
  }
  return pixels;
}

int FullChain(int width, int height) {
  int levels = 1;
  for (; width > 1 || height > 1; ++levels) {
    width = std::max(1, width / 2);
    height = std::max(1, height / 2);
  }
  return levels;
}

double DecodeSrgb(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double EncodeSrgb(double v) {
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// c times a as kTexturePremultiply says: in integers, or the sRGB value
// nearest to the product in linear light.
uint8_t Premultiplied(uint8_t c, uint8_t a, bool srgb) {
  if (!srgb) return static_cast<uint8_t>((c * a + 127) / 255);
  return static_cast<uint8_t>(std::lround(255 * EncodeSrgb(DecodeSrgb(c / 255.0) * a / 255.0)));
}

Bytes PremultiplyAll(const Bytes& rgba, bool srgb) {
  Bytes out = rgba;
  for (size_t i = 0; i < out.size(); i += 4) {
    for (int c = 0; c < 3; ++c) out[i + c] = Premultiplied(rgba[i + c], rgba[i + 3], srgb);
  }
  return out;
}

// A picture as a pixel texture of `into` channels (3 or 4) holds it: rows
// turned over with flip, grey spread to R, G and B, alpha 255 where there
// is none, colour premultiplied when asked of a picture with alpha.
Bytes LaidOut(const Bytes& pixels, int width, int height, int channels, int into, bool flip,
              bool premultiply, bool srgb) {
  Bytes rows = flip ? FlipRows(pixels, width, height, channels) : pixels;
  Bytes out;
  for (size_t i = 0; i < rows.size(); i += channels) {
    uint8_t rgba[4] = {rows[i], rows[i], rows[i], 255};
    if (channels >= 3) std::copy(&rows[i], &rows[i] + channels, rgba);
    if (premultiply && channels == 4) {
      for (int c = 0; c < 3; ++c) rgba[c] = Premultiplied(rgba[c], rgba[3], srgb);
    }
    out.insert(out.end(), rgba, rgba + into);
  }
  return out;
}

// What one EncodeTexture call gave: its scalar fields, a copy of each level
// (the block freed), and the reason of a refusal.
struct Encoded {
  int result;
  TextureData texture;  // no block; images point nowhere
  std::vector<Bytes> levels;
  std::string error;
};

Encoded Encode(const Bytes& pixels, int width, int height, int channels, uint32_t format,
               uint32_t flags) {
  Encoded e = {};
  TextureData texture;
  e.result = EncodeTexture(pixels.data(), width, height, channels, format, flags, &texture);
  e.error = GetEncodeError();
  if (!e.result) return e;
  e.texture = texture;
  for (int32_t level = 0; level < texture.levels; ++level) {
    const TextureImage& image = texture.images[level][0];
    e.levels.emplace_back(image.bytes, image.bytes + image.size);
  }
  FreeTextureData(&texture);
  e.texture.block = nullptr;
  return e;
}

// --- EncodeTexture: every format, flags and shape ------------------------------

// A format EncodeTexture makes, in its two forms.
struct Made {
  const char* name;
  uint32_t linear, srgb;  // srgb 0: none
  const char* linearName;
  const char* srgbName;
  uint32_t pixelFormat;  // of pixels; 0 for blocks
  int blockBytes;        // of a pixel, or of a 4x4 block
  bool colour;           // R, G and B: kTexturePremultiply taken
  bool normals;          // two channels or more: kTextureNormalMap taken
};

const Made kMade[] = {
    {"RGBA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_SRGB8_ALPHA8, "RGBA8", "RGBA8 sRGB",
     QUILLMERE_GL_RGBA, 4, true, true},
    {"RGB8", QUILLMERE_GL_RGB8, QUILLMERE_GL_SRGB8, "RGB8", "RGB8 sRGB", QUILLMERE_GL_RGB, 3, true,
     true},
    {"BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, "BC1",
     "BC1 sRGB", 0, 8, true, true},
    {"BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
     "BC3", "BC3 sRGB", 0, 16, true, true},
    {"BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0, "BC4", nullptr, 0, 8, false, false},
    {"BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, "BC5", nullptr, 0, 16, false, true},
    {"BC7", QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM,
     "BC7", "BC7 sRGB", 0, 16, true, true},
};

// One format asked for: a row of kMade in one of its forms.
struct Asked {
  const char* name;
  int made;  // into kMade
  bool srgbForm;
};

const Asked kAsked[] = {
    {"RGBA8", 0, false}, {"SRGB8_ALPHA8", 0, true}, {"RGB8", 1, false}, {"SRGB8", 1, true},
    {"BC1", 2, false},   {"BC1_sRGB", 2, true},     {"BC3", 3, false},  {"BC3_sRGB", 3, true},
    {"BC4", 4, false},   {"BC5", 5, false},         {"BC7", 6, false},  {"BC7_sRGB", 6, true},
};

const uint32_t kFlagSets[] = {
    0,
    kTextureMipmaps,
    kTextureSrgb,
    kTexturePremultiply,
    kTextureFlipRows,
    kTextureNormalMap,
    kTextureMipmaps | kTextureSrgb | kTexturePremultiply | kTextureFlipRows,
    kTextureMipmaps | kTextureNormalMap | kTextureFlipRows,
};

struct Shape {
  int width, height, channels;
};

// Partial blocks at both edges, a single pixel, sides of 4 and under.
const Shape kShapes[] = {{5, 3, 1}, {5, 3, 4}, {1, 1, 3}, {13, 6, 3}, {4, 9, 4}};

std::string FlagsLabel(uint32_t flags) {
  std::string label;
  const struct {
    uint32_t flag;
    const char* name;
  } names[] = {{kTextureMipmaps, "mipmaps"},         {kTextureSrgb, "srgb"},
               {kTexturePremultiply, "premultiply"}, {kTextureFlipRows, "flip"},
               {kTextureNormalMap, "normal"},        {kTextureEncode, "encode"}};
  for (const auto& n : names) {
    if (flags & n.flag) label += (label.empty() ? "" : "+") + std::string(n.name);
  }
  return label.empty() ? "none" : label;
}

// Why the format refuses the flags, or nullptr when it takes them.
const char* Refusal(const Made& made, bool srgbForm, uint32_t flags) {
  bool srgb = srgbForm || (flags & kTextureSrgb);
  bool normal = (flags & kTextureNormalMap) != 0;
  if (srgb && !made.srgb) return "no sRGB form";
  if (srgb && normal) return "an sRGB normal map";
  if (normal && !made.normals) return "a normal map of one channel";
  if ((flags & kTexturePremultiply) && !made.colour) return "no colour to multiply";
  return nullptr;
}

struct EncodeTextureTest : testing::TestWithParam<Asked> {};

TEST_P(EncodeTextureTest, FieldsLevelsAndPixelsOfEveryFlagAndShape) {
  const Made& made = kMade[GetParam().made];
  bool srgbForm = GetParam().srgbForm;
  uint32_t asked = srgbForm ? made.srgb : made.linear;
  for (const Shape& shape : kShapes) {
    Bytes pixels = Noise(size_t{1} * shape.width * shape.height * shape.channels, 7);
    for (uint32_t flags : kFlagSets) {
      SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) + "x" +
                   std::to_string(shape.channels) + " " + FlagsLabel(flags));
      Encoded e = Encode(pixels, shape.width, shape.height, shape.channels, asked, flags);
      if (const char* why = Refusal(made, srgbForm, flags)) {
        EXPECT_EQ(e.result, 0) << "takes " << why;
        EXPECT_NE(e.error, "");
        continue;
      }
      ASSERT_EQ(e.result, 1) << e.error;
      EXPECT_EQ(e.error, "");
      const TextureData& t = e.texture;
      bool srgb = srgbForm || (flags & kTextureSrgb);
      bool premultiplied = (flags & kTexturePremultiply) && shape.channels == 4;
      EXPECT_EQ(t.internalFormat, srgb ? made.srgb : made.linear);
      EXPECT_STREQ(t.formatName, srgb ? made.srgbName : made.linearName);
      EXPECT_EQ(t.target, QUILLMERE_GL_TEXTURE_2D);
      EXPECT_EQ(t.format, made.pixelFormat);
      EXPECT_EQ(t.type, made.pixelFormat ? QUILLMERE_GL_UNSIGNED_BYTE : 0u);
      EXPECT_EQ(t.compressed, made.pixelFormat ? 0 : 1);
      EXPECT_EQ(t.blockBytes, made.blockBytes);
      EXPECT_EQ(t.width, shape.width);
      EXPECT_EQ(t.height, shape.height);
      EXPECT_EQ(t.faces, 1);
      EXPECT_EQ(t.topRowFirst, (flags & kTextureFlipRows) ? 0 : 1);
      EXPECT_EQ(t.premultiplied, premultiplied ? 1 : 0);
      int levels = (flags & kTextureMipmaps) ? FullChain(shape.width, shape.height) : 1;
      ASSERT_EQ(t.levels, levels);
      size_t total = 0;
      for (int level = 0; level < levels; ++level) {
        int w = std::max(1, shape.width >> level), h = std::max(1, shape.height >> level);
        size_t bytes = made.pixelFormat
                           ? size_t{1} * w * h * made.blockBytes
                           : size_t{1} * ((w + 3) / 4) * ((h + 3) / 4) * made.blockBytes;
        EXPECT_EQ(t.images[level][0].width, w) << "level " << level;
        EXPECT_EQ(t.images[level][0].height, h) << "level " << level;
        EXPECT_EQ(t.images[level][0].size, bytes) << "level " << level;
        total += bytes;
      }
      EXPECT_EQ(t.size, total);
      if (made.pixelFormat) {
        Bytes expected = LaidOut(pixels, shape.width, shape.height, shape.channels, made.blockBytes,
                                 flags & kTextureFlipRows, premultiplied, srgb);
        EXPECT_TRUE(e.levels[0] == expected) << "level 0 is not the picture laid out";
      }
      // Turned over by the flag, or before the call: the same texture.
      Bytes turned = FlipRows(pixels, shape.width, shape.height, shape.channels);
      Encoded other = Encode(turned, shape.width, shape.height, shape.channels, asked,
                             flags ^ kTextureFlipRows);
      ASSERT_EQ(other.result, 1) << other.error;
      EXPECT_TRUE(other.levels == e.levels) << "the flag is not a turn of the rows";
      // Premultiplied by the flag, or before the call: the same level 0.
      if (premultiplied) {
        Encoded before = Encode(PremultiplyAll(pixels, srgb), shape.width, shape.height, 4, asked,
                                flags & ~kTexturePremultiply);
        ASSERT_EQ(before.result, 1) << before.error;
        EXPECT_TRUE(before.levels[0] == e.levels[0]) << "premultiplied otherwise";
      }
      // Grey is R = G = B, at every level.
      if (shape.channels == 1) {
        Bytes spread = LaidOut(pixels, shape.width, shape.height, 1, 3, false, false, false);
        Encoded rgb = Encode(spread, shape.width, shape.height, 3, asked, flags);
        ASSERT_EQ(rgb.result, 1) << rgb.error;
        EXPECT_TRUE(rgb.levels == e.levels) << "grey is not spread to R, G and B";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncodeTextureTest, testing::ValuesIn(kAsked), CaseName<Asked>);

// One channel of a BC4 block (BC5 is two of them, red then green) into
// channel `channel` of 4x4 RGBA pixels. libsquish 1.15 decodes these as
// BC1, so the test has its own.
void DecodeBc4(const uint8_t* block, uint8_t* rgba, int channel) {
  int e0 = block[0], e1 = block[1];
  int ramp[8] = {e0, e1};
  for (int i = 1; i < 7; ++i) {
    ramp[i + 1] = e0 > e1 ? ((7 - i) * e0 + i * e1) / 7 : i < 5 ? ((5 - i) * e0 + i * e1) / 5 : 0;
  }
  if (e0 <= e1) ramp[6] = 0, ramp[7] = 255;
  uint64_t indices = 0;
  for (int i = 0; i < 6; ++i) indices |= uint64_t{block[2 + i]} << (8 * i);
  for (int p = 0; p < 16; ++p)
    rgba[p * 4 + channel] = static_cast<uint8_t>(ramp[(indices >> (3 * p)) & 7]);
}

// A level of blocks decoded to RGBA pixels: BC1 and BC3 by libsquish, BC4
// and BC5 here.
Bytes DecodeLevel(const Bytes& blocks, int width, int height, uint32_t format) {
  Bytes rgba(size_t{4} * width * height, 0);
  bool bc4 = format == QUILLMERE_GL_COMPRESSED_RED_RGTC1;
  bool bc5 = format == QUILLMERE_GL_COMPRESSED_RG_RGTC2;
  if (!bc4 && !bc5) {
    bool bc3 = format == QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5 ||
               format == QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5;
    squish::DecompressImage(rgba.data(), width, height, blocks.data(),
                            bc3 ? squish::kDxt5 : squish::kDxt1);
    return rgba;
  }
  int blocksWide = (width + 3) / 4, blockBytes = bc4 ? 8 : 16;
  for (int by = 0; by < (height + 3) / 4; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      const uint8_t* block = &blocks[(size_t{1} * by * blocksWide + bx) * blockBytes];
      uint8_t pixels[64] = {};
      DecodeBc4(block, pixels, 0);
      if (bc5) DecodeBc4(block + 8, pixels, 1);
      for (int y = 0; y < 4 && by * 4 + y < height; ++y) {
        for (int x = 0; x < 4 && bx * 4 + x < width; ++x) {
          std::copy(pixels + (y * 4 + x) * 4, pixels + (y * 4 + x) * 4 + 4,
                    &rgba[(size_t{1} * (by * 4 + y) * width + bx * 4 + x) * 4]);
        }
      }
    }
  }
  return rgba;
}

// Level 0 of each block format decodes to the picture in the channels the
// format keeps, partial blocks included.
TEST(EncodeTextureBlocks, DecodeToThePictureInTheChannelsKept) {
  const struct {
    uint32_t format;
    int kept;  // R; R, G; R, G, B; all four
  } kinds[] = {{QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 3},
               {QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, 3},
               {QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 4},
               {QUILLMERE_GL_COMPRESSED_RED_RGTC1, 1},
               {QUILLMERE_GL_COMPRESSED_RG_RGTC2, 2}};
  const int kWidth = 125, kHeight = 70;
  for (const auto& kind : kinds) {
    for (int channels : {1, 3, 4}) {
      for (uint32_t flags : {0u, kTextureFlipRows}) {
        SCOPED_TRACE("format " + std::to_string(kind.format) + ", " + std::to_string(channels) +
                     " channels, " + FlagsLabel(flags));
        Bytes pixels = Smooth(kWidth, kHeight, channels);
        Encoded e = Encode(pixels, kWidth, kHeight, channels, kind.format, flags);
        ASSERT_EQ(e.result, 1) << e.error;
        Bytes decoded = DecodeLevel(e.levels[0], kWidth, kHeight, kind.format);
        Bytes expected = LaidOut(pixels, kWidth, kHeight, channels, 4, flags, false, false);
        int worst = 0;
        for (size_t i = 0; i < decoded.size(); i += 4) {
          for (int c = 0; c < kind.kept; ++c) {
            worst = std::max(worst, std::abs(decoded[i + c] - expected[i + c]));
          }
        }
        EXPECT_LE(worst, 12);
      }
    }
  }
}

// Levels of colour are filtered in linear light with kTextureSrgb and with
// the sRGB forms alike: one-pixel black and white stripes make 188 (half
// the light), where the values themselves average to 128.
TEST(EncodeTextureLevels, SrgbLevelsAreFilteredInLinearLight) {
  const int kWidth = 64, kHeight = 8;
  Bytes stripes;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) stripes.insert(stripes.end(), 3, x % 2 ? 255 : 0);
  }
  const struct {
    uint32_t format, flags;
    int expected;  // the middle of level 1
  } cases[] = {{QUILLMERE_GL_RGB8, kTextureMipmaps | kTextureSrgb, 188},
               {QUILLMERE_GL_SRGB8, kTextureMipmaps, 188},
               {QUILLMERE_GL_SRGB8_ALPHA8, kTextureMipmaps, 188},
               {QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, kTextureMipmaps, 188},
               {QUILLMERE_GL_RGB8, kTextureMipmaps, 128},
               {QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, kTextureMipmaps, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " " + FlagsLabel(c.flags));
    Encoded e = Encode(stripes, kWidth, kHeight, 3, c.format, c.flags);
    ASSERT_EQ(e.result, 1) << e.error;
    int w = kWidth / 2, h = kHeight / 2;
    Bytes level(size_t{4} * w * h);
    int bytes = e.texture.compressed ? 4 : e.texture.blockBytes;
    level = e.texture.compressed ? DecodeLevel(e.levels[1], w, h, c.format) : e.levels[1];
    // Away from the edges, which the filter clamps, and the blocks there.
    for (int y = 0; y < h; ++y) {
      for (int x = 4; x < w - 4; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // BC1 keeps 5 or 6 bits of each endpoint.
          EXPECT_NEAR(level[(size_t{1} * y * w + x) * bytes + ch], c.expected,
                      e.texture.compressed ? 4 : 1)
              << x << "," << y;
        }
      }
    }
  }
}

double MeanLength(const Bytes& pixels, int channels, double* shortest, double* longest) {
  double sum = 0;
  *shortest = 2, *longest = 0;
  size_t count = pixels.size() / channels;
  for (size_t i = 0; i < pixels.size(); i += channels) {
    double squares = 0;
    for (int c = 0; c < 3; ++c) squares += std::pow(pixels[i + c] / 127.5 - 1, 2);
    double length = std::sqrt(squares);
    *shortest = std::min(*shortest, length);
    *longest = std::max(*longest, length);
    sum += length;
  }
  return sum / count;
}

// Every level made of a normal map is unit length again; filtered as they
// are, the noisy normals of the picture shrink. BC5 keeps x and y of the
// same renormalised levels (z was filtered with them, though not stored).
TEST(EncodeTextureLevels, NormalMapLevelsAreUnitLength) {
  const int kWidth = 37, kHeight = 21;
  Bytes normals;
  uint32_t seed = 3;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    double n[3];
    for (double& v : n) {
      seed = seed * 1664525u + 1013904223u;
      v = (seed >> 8) / double(1 << 24) * 2 - 1;
    }
    n[2] = std::fabs(n[2]) + 0.2;  // facing out, as a normal map's do
    double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double v : n)
      normals.push_back(static_cast<uint8_t>(std::lround((v / length + 1) * 127.5)));
    normals.push_back(255);
  }
  for (uint32_t format : {QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGB8}) {
    Encoded plain = Encode(normals, kWidth, kHeight, 4, format, kTextureMipmaps);
    Encoded normal =
        Encode(normals, kWidth, kHeight, 4, format, kTextureMipmaps | kTextureNormalMap);
    ASSERT_EQ(plain.result, 1) << plain.error;
    ASSERT_EQ(normal.result, 1) << normal.error;
    int channels = normal.texture.blockBytes;
    EXPECT_TRUE(normal.levels[0] == plain.levels[0]) << "level 0 is the picture's";
    double shortest, longest;
    EXPECT_LT(MeanLength(plain.levels[1], channels, &shortest, &longest), 0.9);
    for (size_t level = 1; level < normal.levels.size(); ++level) {
      MeanLength(normal.levels[level], channels, &shortest, &longest);
      EXPECT_GT(shortest, 0.98) << "level " << level;
      EXPECT_LT(longest, 1.02) << "level " << level;
    }
  }
  Encoded rgb =
      Encode(normals, kWidth, kHeight, 4, QUILLMERE_GL_RGB8, kTextureMipmaps | kTextureNormalMap);
  Encoded bc5 = Encode(normals, kWidth, kHeight, 4, QUILLMERE_GL_COMPRESSED_RG_RGTC2,
                       kTextureMipmaps | kTextureNormalMap);
  ASSERT_EQ(bc5.result, 1) << bc5.error;
  ASSERT_EQ(bc5.levels.size(), rgb.levels.size());
  for (size_t level = 1; level < bc5.levels.size(); ++level) {
    const TextureImage& image = bc5.texture.images[level][0];
    Encoded blocks = Encode(rgb.levels[level], image.width, image.height, 3,
                            QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0);
    ASSERT_EQ(blocks.result, 1) << blocks.error;
    EXPECT_TRUE(blocks.levels[0] == bc5.levels[level]) << "level " << level;
  }
}

// The largest side a texture file holds is taken, with its 17 levels.
TEST(EncodeTextureRefusals, TheLargestSideIsTaken) {
  Bytes row(65536 * 4, 0x80);
  Encoded e = Encode(row, 65536, 1, 4, QUILLMERE_GL_RGBA8, kTextureMipmaps);
  ASSERT_EQ(e.result, 1) << e.error;
  EXPECT_EQ(e.texture.levels, 17);
  EXPECT_EQ(e.texture.images[16][0].width, 1);
}

struct RefusalCase {
  const char* name;
  int width, height, channels;
  uint32_t format, flags;
  bool noPixels;
  const char* mentions;  // in the reason
};

const RefusalCase kRefusals[] = {
    {"zero_by_zero", 0, 0, 4, QUILLMERE_GL_RGBA8, 0, false, "0x0"},
    {"no_rows", 5, 0, 4, QUILLMERE_GL_RGBA8, 0, false, "5x0"},
    {"negative_width", -1, 4, 4, QUILLMERE_GL_RGBA8, 0, false, "-1x4"},
    {"65537_wide", 65537, 1, 4, QUILLMERE_GL_RGBA8, 0, false, "65537"},
    {"65537_high", 1, 65537, 1, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, false, "65537"},
    {"two_channels", 4, 4, 2, QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, false, "2 channels"},
    {"five_channels", 4, 4, 5, QUILLMERE_GL_RGBA8, 0, false, "5 channels"},
    {"unknown_format", 4, 4, 4, 0x1234, 0, false, "0x1234"},
    {"bc6h_is_not_made", 4, 4, 4, QUILLMERE_GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 0, false,
     "0x8E8F"},
    {"bc2_is_not_made", 4, 4, 4, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0, false, "0x83F2"},
    {"bc4_srgb", 4, 4, 1, QUILLMERE_GL_COMPRESSED_RED_RGTC1, kTextureSrgb, false, "sRGB"},
    {"bc5_srgb", 4, 4, 3, QUILLMERE_GL_COMPRESSED_RG_RGTC2, kTextureSrgb, false, "sRGB"},
    {"srgb_normal_map", 4, 4, 3, QUILLMERE_GL_SRGB8_ALPHA8, kTextureNormalMap, false, "normal"},
    {"normal_map_with_srgb", 4, 4, 3, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1,
     kTextureNormalMap | kTextureSrgb, false, "normal"},
    {"bc4_normal_map", 4, 4, 3, QUILLMERE_GL_COMPRESSED_RED_RGTC1, kTextureNormalMap, false,
     "normal"},
    {"premultiply_bc5", 4, 4, 4, QUILLMERE_GL_COMPRESSED_RG_RGTC2, kTexturePremultiply, false,
     "alpha"},
    {"premultiply_bc4", 4, 4, 4, QUILLMERE_GL_COMPRESSED_RED_RGTC1, kTexturePremultiply, false,
     "alpha"},
    {"null_pixels", 4, 4, 4, QUILLMERE_GL_RGBA8, 0, true, "null"},
};

struct EncodeRefusalTest : testing::TestWithParam<RefusalCase> {};

// Refused with a reason, *out as it was.
TEST_P(EncodeRefusalTest, LeavesTheTextureAsItWas) {
  const RefusalCase& c = GetParam();
  Bytes pixels(size_t{1} * std::max(1, c.width) * std::max(1, c.height) * 5, 0x40);
  TextureData out, before;
  memset(&out, 0xA5, sizeof out);
  memset(&before, 0xA5, sizeof before);
  EXPECT_EQ(EncodeTexture(c.noPixels ? nullptr : pixels.data(), c.width, c.height, c.channels,
                          c.format, c.flags, &out),
            0);
  EXPECT_EQ(memcmp(&out, &before, sizeof out), 0) << "*out was written";
  std::string reason = GetEncodeError();
  EXPECT_NE(reason.find(c.mentions), std::string::npos) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeRefusalTest, testing::ValuesIn(kRefusals),
                         CaseName<RefusalCase>);

TEST(EncodeTextureRefusals, NoTextureToFill) {
  Bytes pixels(16 * 4, 0x40);
  EXPECT_EQ(EncodeTexture(pixels.data(), 4, 4, 4, QUILLMERE_GL_RGBA8, 0, nullptr), 0);
  EXPECT_STRNE(GetEncodeError(), "");
  // A call that succeeds clears the reason.
  TextureData out;
  ASSERT_EQ(EncodeTexture(pixels.data(), 4, 4, 4, QUILLMERE_GL_RGBA8, 0, &out), 1);
  EXPECT_STREQ(GetEncodeError(), "");
  FreeTextureData(&out);
}

// --- The same bytes on any number of CPUs ------------------------------------

// Large enough that blocks, filter bands and premultiplying spread over
// many threads.
struct SpreadCase {
  const char* name;
  int width, height, channels;
  uint32_t format, flags;
};

const SpreadCase kSpread[] = {
    {"bc3_srgb_premultiplied", 1100, 900, 4, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
     kTextureMipmaps | kTexturePremultiply},
    {"bc1", 1030, 770, 3, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, kTextureMipmaps},
    {"rgba8_srgb", 1100, 900, 4, QUILLMERE_GL_SRGB8_ALPHA8, kTextureMipmaps},
    {"bc5_normal_map", 1030, 770, 3, QUILLMERE_GL_COMPRESSED_RG_RGTC2,
     kTextureMipmaps | kTextureNormalMap},
    {"bc7_srgb", 530, 390, 4, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, kTextureMipmaps},
    {"bc7_high", 390, 270, 3, QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, kEncodeHigh},
    // The high level's fits, with fewer blocks a thread.
    {"bc1_high", 700, 500, 3, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, kTextureMipmaps | kEncodeHigh},
    {"bc3_high", 700, 500, 4, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, kEncodeHigh},
    {"bc4_high", 700, 500, 1, QUILLMERE_GL_COMPRESSED_RED_RGTC1, kTextureMipmaps | kEncodeHigh},
};

const char kChildVariable[] = "QUILLMERE_ENCODE_CHILD";

// In a child process of EncodeOnCpus (QUILLMERE_ENCODE_CHILD="CASE PATH"):
// encodes the case on the CPUs the process was given and writes the CPUs
// it saw, the threads it started and the whole block to PATH.
TEST(EncodeChild, WritesItsTexture) {
  const char* asked = getenv(kChildVariable);
  if (!asked) GTEST_SKIP() << "run by EncodeOnCpus in a process of its own";
  int index = -1;
  char path[4096] = "";
  ASSERT_EQ(sscanf(asked, "%d %4095s", &index, path), 2);
  const SpreadCase& c = kSpread[index];
  Bytes pixels = Noise(size_t{1} * c.width * c.height * c.channels, 11);
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  g_threadsStarted = 0;
  TextureData texture;
  ASSERT_EQ(
      EncodeTexture(pixels.data(), c.width, c.height, c.channels, c.format, c.flags, &texture), 1)
      << GetEncodeError();
  int threads = g_threadsStarted;
  FILE* file = fopen(path, "wb");
  ASSERT_NE(file, nullptr);
  fprintf(file, "%d %d\n", CPU_COUNT(&cpus), threads);
  fwrite(texture.block, 1, texture.size, file);
  fclose(file);
  FreeTextureData(&texture);
}

struct ChildEncode {
  int cpus, threads;
  Bytes block;
};

// Runs this program again as a child bound to the first `count` CPUs of
// `all` from its very start, to encode case `index`.
ChildEncode EncodeInChild(int index, int count, const cpu_set_t& all) {
  std::string path = TempPath("child-" + std::to_string(index) + "-" + std::to_string(count));
  std::string variable = std::string(kChildVariable) + "=" + std::to_string(index) + " " + path;
  std::vector<std::string> environment = {variable};
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, kChildVariable, strlen(kChildVariable)) != 0) environment.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=EncodeChild.WritesItsTexture";
  char brief[] = "--gtest_brief=1";
  char* argv[] = {exe, filter, brief, nullptr};
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
  }
  ChildEncode result = {0, -1, {}};
  pid_t child = fork();
  if (child == 0) {
    if (sched_setaffinity(0, sizeof some, &some) != 0) _exit(126);
    execve(exe, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
  Bytes file = ReadWholeFile(path);
  auto newline = std::find(file.begin(), file.end(), '\n');
  if (newline == file.end()) {
    ADD_FAILURE() << "the child wrote nothing";
    return result;
  }
  std::string head(file.begin(), newline);
  sscanf(head.c_str(), "%d %d", &result.cpus, &result.threads);
  result.block.assign(newline + 1, file.end());
  return result;
}

struct EncodeOnCpusTest : testing::TestWithParam<SpreadCase> {};

TEST_P(EncodeOnCpusTest, OneCpuAndAllGiveTheSameBytes) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int usable = CPU_COUNT(&all);
  if (usable < 2) GTEST_SKIP() << "one CPU only";
  int index = 0;
  while (strcmp(kSpread[index].name, GetParam().name) != 0) ++index;
  ChildEncode one = EncodeInChild(index, 1, all);
  ChildEncode many = EncodeInChild(index, usable, all);
  EXPECT_EQ(one.cpus, 1);
  EXPECT_EQ(many.cpus, usable);
  // The pool has a thread a CPU, the calling thread working beside them.
  EXPECT_LE(one.threads, 1) << "threads started on one CPU";
  EXPECT_GT(many.threads, one.threads) << "no more threads started on " << usable << " CPUs";
  ASSERT_FALSE(one.block.empty());
  ASSERT_EQ(one.block.size(), many.block.size());
  EXPECT_TRUE(one.block == many.block) << "the bytes depend on the CPUs";
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeOnCpusTest, testing::ValuesIn(kSpread), CaseName<SpreadCase>);

// --- The bake tool's files ---------------------------------------------------

Bytes PngOf(const Bytes& pixels, int width, int height, int channels) {
  int colour = channels == 1 ? 0 : channels == 3 ? 2 : 6;
  size_t row = static_cast<size_t>(width) * channels;
  return BuildPng({PngHeader(width, height, 8, colour),
                   PngData(FilterPngRows(pixels, row, channels, 4)), kPngEnd});
}

Bytes WrittenToMemory(const TextureData& texture, const char* container) {
  unsigned char* bytes = nullptr;
  size_t size = 0;
  if (!WriteTextureToMemory(&texture, container, &bytes, &size)) {
    ADD_FAILURE() << GetEncodeError();
    return {};
  }
  Bytes file(bytes, bytes + size);
  free(bytes);
  return file;
}

// A KTX2 file's value of key, or "" where it has none.
std::string Ktx2Value(const Bytes& file, const std::string& key) {
  if (file.size() < 80) return "";
  auto get32 = [&](size_t at) {
    return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
           uint32_t{file[at + 3]} << 24;
  };
  size_t at = get32(56), end = at + get32(60);
  while (end <= file.size() && at + 4 <= end) {
    size_t length = get32(at);
    std::string entry(file.begin() + at + 4, file.begin() + std::min(end, at + 4 + length));
    size_t zero = entry.find('\0');
    if (zero != std::string::npos && entry.compare(0, zero, key) == 0 && zero == key.size()) {
      return entry.substr(zero + 1, entry.size() - zero - 2);
    }
    at += (4 + length + 3) / 4 * 4;
  }
  return "";
}

// The bake's options and the format and flags they stand for.
struct BakeCase {
  const char* name;
  const char* arguments;
  int channels;  // of the PNG; 5: 4 channels, all opaque
  uint32_t format, flags;
};

const BakeCase kBakes[] = {
    {"default_rgb", "", 3, QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, kTextureMipmaps | kTextureSrgb},
    {"default_translucent", "", 4, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
     kTextureMipmaps | kTextureSrgb},
    {"default_opaque_rgba", "", 5, QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1,
     kTextureMipmaps | kTextureSrgb},
    {"default_grey", "", 1, QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, kTextureMipmaps | kTextureSrgb},
    {"linear", "--linear", 3, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, kTextureMipmaps},
    {"bc3_premultiplied", "--format bc3 --premultiply", 4,
     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
     kTextureMipmaps | kTextureSrgb | kTexturePremultiply},
    {"bc4", "--format bc4", 3, QUILLMERE_GL_COMPRESSED_RED_RGTC1, kTextureMipmaps},
    {"normal", "--normal", 3, QUILLMERE_GL_COMPRESSED_RG_RGTC2,
     kTextureMipmaps | kTextureNormalMap},
    {"rgba8_flipped_one_level", "--format rgba8 --no-mipmaps --flip", 4, QUILLMERE_GL_SRGB8_ALPHA8,
     kTextureSrgb | kTextureFlipRows},
    // The levels of the filter named: box is the library's own, mitchell
    // the one EncodeTexture makes once SetLevelFilter chose it.
    {"box_levels", "--format rgba8 --mip-filter box", 4, QUILLMERE_GL_SRGB8_ALPHA8,
     kTextureMipmaps | kTextureSrgb},
    {"mitchell_levels", "--format rgba8 --mip-filter mitchell", 4, QUILLMERE_GL_SRGB8_ALPHA8,
     kTextureMipmaps | kTextureSrgb},
    {"bc7", "--format bc7", 4, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM,
     kTextureMipmaps | kTextureSrgb},
    {"bc7_high_linear", "--format bc7 --quality high --linear", 3,
     QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, kTextureMipmaps | kEncodeHigh},
    {"high", "--quality high", 3, QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1,
     kTextureMipmaps | kTextureSrgb | kEncodeHigh},
    {"bc3_high", "--format bc3 --linear --quality high", 4, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5,
     kTextureMipmaps | kEncodeHigh},
    {"normal_default_quality", "--normal --quality default", 3, QUILLMERE_GL_COMPRESSED_RG_RGTC2,
     kTextureMipmaps | kTextureNormalMap},
};

struct BakeFileTest : testing::TestWithParam<BakeCase> {};

// The bake reads a PNG (its top row first) and writes what EncodeTexture
// and WriteTextureToMemory make of the same picture, byte for byte.
TEST_P(BakeFileTest, IsTheLibrarysFile) {
#ifndef QUILLMERE_BAKE_BINARY
  GTEST_SKIP() << "quillmere-bake is not built";
#else
  const BakeCase& c = GetParam();
  const int kWidth = 45, kHeight = 30;
  int channels = c.channels == 5 ? 4 : c.channels;
  Bytes pixels = Smooth(kWidth, kHeight, channels);
  if (c.channels == 5) {
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  }
  // Some noise, so that the blocks are not all alike.
  Bytes noise = Noise(pixels.size(), 5);
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (channels != 4 || i % 4 != 3) pixels[i] = static_cast<uint8_t>(pixels[i] ^ (noise[i] & 7));
  }
  std::string png =
      WriteTempFile(std::string(c.name) + ".png", PngOf(pixels, kWidth, kHeight, channels));
  TextureData texture;
  bool mitchell = strstr(c.arguments, "mitchell") != nullptr;
  if (mitchell) quillmere::SetLevelFilter(quillmere::kLevelMitchell);
  int encoded =
      EncodeTexture(pixels.data(), kWidth, kHeight, channels, c.format, c.flags, &texture);
  quillmere::SetLevelFilter(quillmere::kLevelBox);
  ASSERT_EQ(encoded, 1) << GetEncodeError();
  for (const char* container : {"dds", "ktx2"}) {
    SCOPED_TRACE(container);
    std::string out = TempPath(std::string(c.name) + "." + container);
    std::string command =
        std::string(QUILLMERE_BAKE_BINARY) + " --quiet " + c.arguments + " " + png + " -o " + out;
    ASSERT_EQ(RunCommand(command), 0) << command;
    Bytes baked = ReadWholeFile(out);
    Bytes ours = WrittenToMemory(texture, container);
    if (strcmp(container, "ktx2") == 0) {
      // The tool names itself and its options where the library names
      // itself alone.
      std::string writer = Ktx2Value(baked, "KTXwriter"),
                  params = Ktx2Value(baked, "KTXwriterScParams");
      EXPECT_EQ(writer.rfind("quillmere-bake ", 0), 0u) << writer;
      EXPECT_NE(params.find("--format "), std::string::npos) << params;
      unsigned char* bytes = nullptr;
      size_t size = 0;
      ASSERT_TRUE(quillmere::WriteTextureBytes(
          texture, true, quillmere::WriterKeys{writer.c_str(), params.c_str()}, &bytes, &size));
      ours.assign(bytes, bytes + size);
      free(bytes);
    }
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(baked.size(), ours.size());
    EXPECT_TRUE(baked == ours) << "the baked file differs";
  }
  FreeTextureData(&texture);
#endif
}

INSTANTIATE_TEST_SUITE_P(Options, BakeFileTest, testing::ValuesIn(kBakes), CaseName<BakeCase>);

// --- Writers: DDS and KTX2 written and read back ----------------------------

// A format the writers take, the numbers each container names it by, and
// what a reader gives back.
struct WriteCase {
  const char* name;
  uint32_t internalFormat, format;  // format 0 for blocks
  int blockBytes;                   // of a 4x4 block, or of a pixel
  // DDS: the FourCC of the legacy header ("" for bit masks), or "DX10" and
  // its DXGI number; nullptr: no DDS file holds it. What a reader makes of
  // the file: DXGI has one BC1 (and one BC1 sRGB), the form with alpha
  // unless the DX10 header's alpha mode says it is opaque.
  const char* ddsCode;
  uint32_t dxgi, ddsBack;
  // Premultiplied colour is always said by a DX10 header: its DXGI number
  // and what a reader makes of it; 0: no DDS file holds it premultiplied.
  uint32_t premultipliedDxgi, premultipliedBack;
  uint32_t vulkan;  // 0: no KTX2 file holds it
};

const WriteCase kWrites[] = {
    {"BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 8, "DXT1", 0,
     QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 71, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 131},
    {"BC1_RGBA", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 0, 8, "DXT1", 0,
     QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 71, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 133},
    {"BC1_sRGB", QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, 0, 8, "DX10", 72,
     QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, 72, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1, 132},
    {"BC1_RGBA_sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1, 0, 8, "DX10", 72,
     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1, 72, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1,
     134},
    {"BC2", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0, 16, "DXT3", 0,
     QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 74, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 135},
    {"BC2_sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3, 0, 16, "DX10", 75,
     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3, 75, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3,
     136},
    {"BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0, 16, "DXT5", 0,
     QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 77, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 137},
    {"BC3_sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5, 0, 16, "DX10", 78,
     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5, 78, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
     138},
    {"BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0, 8, "ATI1", 0, QUILLMERE_GL_COMPRESSED_RED_RGTC1,
     80, QUILLMERE_GL_COMPRESSED_RED_RGTC1, 139},
    {"BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, 16, "ATI2", 0, QUILLMERE_GL_COMPRESSED_RG_RGTC2,
     83, QUILLMERE_GL_COMPRESSED_RG_RGTC2, 141},
    {"BC7", QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 16, "DX10", 98,
     QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 98, QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 145},
    {"BC7_sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 0, 16, "DX10", 99,
     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 99,
     QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 146},
    {"RGBA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGBA, 4, "", 0, QUILLMERE_GL_RGBA8, 28,
     QUILLMERE_GL_RGBA8, 37},
    {"RGBA8_sRGB", QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_RGBA, 4, "DX10", 29,
     QUILLMERE_GL_SRGB8_ALPHA8, 29, QUILLMERE_GL_SRGB8_ALPHA8, 43},
    {"BGRA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_BGRA, 4, "", 0, QUILLMERE_GL_RGBA8, 87,
     QUILLMERE_GL_RGBA8, 44},
    {"BGRA8_sRGB", QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_BGRA, 4, "DX10", 91,
     QUILLMERE_GL_SRGB8_ALPHA8, 91, QUILLMERE_GL_SRGB8_ALPHA8, 50},
    {"BGRX8", QUILLMERE_GL_RGB8, QUILLMERE_GL_BGRA, 4, "", 0, QUILLMERE_GL_RGB8, 88,
     QUILLMERE_GL_RGB8, 0},
    {"RGBX8", QUILLMERE_GL_RGB8, QUILLMERE_GL_RGBA, 4, "", 0, QUILLMERE_GL_RGB8, 0, 0, 0},
    {"RGB8", QUILLMERE_GL_RGB8, QUILLMERE_GL_RGB, 3, "", 0, QUILLMERE_GL_RGB8, 0, 0, 23},
    {"RGB8_sRGB", QUILLMERE_GL_SRGB8, QUILLMERE_GL_RGB, 3, nullptr, 0, 0, 0, 0, 29},
    {"BGR8", QUILLMERE_GL_RGB8, QUILLMERE_GL_BGR, 3, "", 0, QUILLMERE_GL_RGB8, 0, 0, 30},
    {"BGR8_sRGB", QUILLMERE_GL_SRGB8, QUILLMERE_GL_BGR, 3, nullptr, 0, 0, 0, 0, 36},
    {"RG8", QUILLMERE_GL_RG8, QUILLMERE_GL_RG, 2, "DX10", 49, QUILLMERE_GL_RG8, 49,
     QUILLMERE_GL_RG8, 16},
    {"R8", QUILLMERE_GL_R8, QUILLMERE_GL_RED, 1, "", 0, QUILLMERE_GL_R8, 61, QUILLMERE_GL_R8, 9},
    {"L8", QUILLMERE_GL_LUMINANCE8, QUILLMERE_GL_LUMINANCE, 1, "", 0, QUILLMERE_GL_LUMINANCE8, 0, 0,
     0},
    {"A8", QUILLMERE_GL_ALPHA8, QUILLMERE_GL_ALPHA, 1, "", 0, QUILLMERE_GL_ALPHA8, 65,
     QUILLMERE_GL_ALPHA8, 0},
};

// The shapes every format is written in.
struct WriteShape {
  const char* name;
  int width, height, levels, faces;
};

const WriteShape kWriteShapes[] = {{"one level", 13, 7, 1, 1},
                                   {"whole chain", 13, 7, 4, 1},
                                   {"part of the chain", 13, 7, 2, 1},
                                   {"cube map", 8, 8, 4, 6}};

// A texture of the case's format with bytes of its own in every image,
// which lie in storage.
TextureData MadeTexture(const WriteCase& c, const WriteShape& shape, int topRowFirst,
                        int premultiplied, Bytes* storage) {
  TextureData t = {};
  t.formatName = c.name;
  t.target = shape.faces == 6 ? QUILLMERE_GL_TEXTURE_CUBE_MAP : QUILLMERE_GL_TEXTURE_2D;
  t.internalFormat = c.internalFormat;
  t.format = c.format;
  t.type = c.format ? QUILLMERE_GL_UNSIGNED_BYTE : 0;
  t.compressed = c.format ? 0 : 1;
  t.blockBytes = c.blockBytes;
  t.width = shape.width;
  t.height = shape.height;
  t.levels = shape.levels;
  t.faces = shape.faces;
  t.topRowFirst = topRowFirst;
  t.premultiplied = premultiplied;
  std::vector<size_t> offsets;
  size_t total = 0;
  for (int level = 0; level < shape.levels; ++level) {
    int w = std::max(1, shape.width >> level), h = std::max(1, shape.height >> level);
    size_t bytes = t.compressed ? size_t{1} * ((w + 3) / 4) * ((h + 3) / 4) * c.blockBytes
                                : size_t{1} * w * h * c.blockBytes;
    for (int face = 0; face < shape.faces; ++face) {
      t.images[level][face] = TextureImage{nullptr, bytes, w, h};
      offsets.push_back(total);
      total += bytes;
    }
  }
  *storage = Noise(total, static_cast<uint32_t>(c.internalFormat + c.format + total));
  size_t i = 0;
  for (int level = 0; level < shape.levels; ++level) {
    for (int face = 0; face < shape.faces; ++face) {
      t.images[level][face].bytes = storage->data() + offsets[i++];
    }
  }
  t.size = total;
  return t;
}

uint32_t U32At(const Bytes& file, size_t at) {
  return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
         uint32_t{file[at + 3]} << 24;
}

// What the reader gives back: format, shape and every image's bytes.
void ExpectReadBack(const Bytes& file, const TextureData& written, uint32_t internalFormat,
                    int topRowFirst) {
  TextureData read;
  ASSERT_EQ(ReadTextureFromMemory("written", file.data(), file.size(), &read), 1)
      << GetImageErrorText(GetImageError());
  EXPECT_EQ(read.internalFormat, internalFormat);
  EXPECT_EQ(read.format, written.format);
  EXPECT_EQ(read.type, written.type);
  EXPECT_EQ(read.compressed, written.compressed);
  EXPECT_EQ(read.blockBytes, written.blockBytes);
  EXPECT_EQ(read.target, written.target);
  EXPECT_EQ(read.width, written.width);
  EXPECT_EQ(read.height, written.height);
  EXPECT_EQ(read.faces, written.faces);
  EXPECT_EQ(read.topRowFirst, topRowFirst);
  EXPECT_EQ(read.size, written.size);
  ASSERT_EQ(read.levels, written.levels);
  for (int level = 0; level < read.levels; ++level) {
    for (int face = 0; face < read.faces; ++face) {
      const TextureImage& a = read.images[level][face];
      const TextureImage& b = written.images[level][face];
      EXPECT_EQ(a.width, b.width);
      EXPECT_EQ(a.height, b.height);
      ASSERT_EQ(a.size, b.size) << "level " << level << " face " << face;
      EXPECT_EQ(memcmp(a.bytes, b.bytes, a.size), 0) << "level " << level << " face " << face;
    }
  }
  FreeTextureData(&read);
}

// Refused with a reason naming the container and the format, the caller's
// pointers left as they were.
void ExpectRefused(const TextureData& t, const char* container, const char* what) {
  unsigned char sentinel = 0;
  unsigned char* bytes = &sentinel;
  size_t size = 12345;
  EXPECT_EQ(WriteTextureToMemory(&t, container, &bytes, &size), 0) << "written";
  EXPECT_EQ(bytes, &sentinel);
  EXPECT_EQ(size, 12345u);
  std::string reason = GetEncodeError();
  EXPECT_NE(reason.find(what), std::string::npos) << reason;
  EXPECT_NE(reason.find(t.formatName), std::string::npos) << reason;
}

struct WriteRoundTripTest : testing::TestWithParam<WriteCase> {};

TEST_P(WriteRoundTripTest, DdsAndKtx2ReadBackAsWritten) {
  const WriteCase& c = GetParam();
  for (const WriteShape& shape : kWriteShapes) {
    for (int topRowFirst : {1, 0}) {
      for (int premultiplied : {0, 1}) {
        SCOPED_TRACE(std::string(shape.name) +
                     (topRowFirst ? ", top row first" : ", bottom row first") +
                     (premultiplied ? ", premultiplied" : ""));
        Bytes storage;
        TextureData t = MadeTexture(c, shape, topRowFirst, premultiplied, &storage);
        // DDS: the legacy header wherever it says what the file holds.
        uint32_t dxgi = premultiplied ? c.premultipliedDxgi : c.dxgi;
        bool ddsHolds = c.ddsCode && (!premultiplied || c.premultipliedDxgi);
        if (!ddsHolds) {
          ExpectRefused(t, "dds", "DDS");
        } else {
          Bytes file = WrittenToMemory(t, "dds");
          ASSERT_GE(file.size(), 128u);
          bool dx10 = premultiplied || std::string(c.ddsCode) == "DX10";
          uint32_t pixelFlags = U32At(file, 80), fourCc = U32At(file, 84);
          if (dx10) {
            EXPECT_EQ(fourCc, FourCcOf("DX10"));
            ASSERT_GE(file.size(), 148u);
            EXPECT_EQ(U32At(file, 128), dxgi);
            EXPECT_EQ(U32At(file, 136), shape.faces == 6 ? 4u : 0u);  // a cube
            EXPECT_EQ(U32At(file, 144) == 2, premultiplied == 1) << "alpha mode";
          } else if (c.ddsCode[0]) {
            EXPECT_TRUE(pixelFlags & 0x4);
            EXPECT_EQ(fourCc, U32At(Bytes(c.ddsCode, c.ddsCode + 4), 0)) << "not " << c.ddsCode;
          } else {
            EXPECT_FALSE(pixelFlags & 0x4) << "a FourCC for pixels";
            EXPECT_EQ(U32At(file, 88), 8u * c.blockBytes) << "bits a pixel";
          }
          EXPECT_EQ(U32At(file, 112) & 0xFE00, shape.faces == 6 ? 0xFE00u : 0u) << "caps 2";
          // A DDS file has no word for the rows' order: it is read top row first.
          ExpectReadBack(file, t, premultiplied ? c.premultipliedBack : c.ddsBack, 1);
        }
        if (!c.vulkan) {
          ExpectRefused(t, "ktx2", "KTX2");
        } else {
          Bytes file = WrittenToMemory(t, "ktx2");
          ASSERT_GE(file.size(), 80u);
          EXPECT_EQ(U32At(file, 12), c.vulkan);
          // The descriptor's flags say premultiplied; the readers do not
          // read them yet, so the file is looked at.
          uint32_t descriptor = U32At(file, 48);
          ASSERT_LT(descriptor + 16u, file.size());
          EXPECT_EQ(file[descriptor + 4 + 8 + 3], premultiplied);
          ExpectReadBack(file, t, c.internalFormat, topRowFirst);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteRoundTripTest, testing::ValuesIn(kWrites),
                         CaseName<WriteCase>);

// Textures no container holds, and containers that do not exist.
TEST(WriteTextureToMemory, RefusesWhatNoFileCanHold) {
  Bytes storage;
  TextureData good = MadeTexture(kWrites[0], kWriteShapes[1], 1, 0, &storage);
  struct {
    const char* name;
    void (*spoil)(TextureData*);
  } cases[] = {
      {"no levels", [](TextureData* t) { t->levels = 0; }},
      {"18 levels", [](TextureData* t) { t->levels = 18; }},
      {"three faces", [](TextureData* t) { t->faces = 3; }},
      {"no width", [](TextureData* t) { t->width = 0; }},
      {"a level without bytes", [](TextureData* t) { t->images[2][0].bytes = nullptr; }},
      // Sizes the format disagrees with would make a broken file.
      {"a level a byte short", [](TextureData* t) { t->images[1][0].size -= 1; }},
      {"a level of another width", [](TextureData* t) { t->images[1][0].width += 1; }},
      {"no bytes a block", [](TextureData* t) { t->blockBytes = 0; }},
  };
  for (const auto& c : cases) {
    for (const char* container : {"dds", "ktx2"}) {
      SCOPED_TRACE(std::string(c.name) + " in " + container);
      TextureData t = good;
      c.spoil(&t);
      unsigned char* bytes = nullptr;
      size_t size = 0;
      EXPECT_EQ(WriteTextureToMemory(&t, container, &bytes, &size), 0);
      EXPECT_EQ(bytes, nullptr);
      EXPECT_STRNE(GetEncodeError(), "");
    }
  }
  unsigned char* bytes = nullptr;
  size_t size = 0;
  for (const char* container : {"ktx", "DDS", "png", ""}) {
    EXPECT_EQ(WriteTextureToMemory(&good, container, &bytes, &size), 0) << container;
    EXPECT_NE(std::string(GetEncodeError()).find(container), std::string::npos);
  }
  EXPECT_EQ(WriteTextureToMemory(&good, nullptr, &bytes, &size), 0);
  EXPECT_EQ(WriteTextureToMemory(nullptr, "dds", &bytes, &size), 0);
  EXPECT_EQ(WriteTextureToMemory(&good, "dds", nullptr, &size), 0);
  EXPECT_EQ(WriteTextureToMemory(&good, "dds", &bytes, nullptr), 0);
  EXPECT_EQ(bytes, nullptr);
}

// --- WriteTextureFile ---------------------------------------------------------

// The names in folder that begin with prefix.
std::vector<std::string> NamesBeginning(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// The container by the name's ending, in any letter case: the file is
// the one WriteTextureToMemory makes.
TEST(WriteTextureFile, WritesTheContainerItsNameEndsIn) {
  Bytes pixels = Smooth(21, 11, 4);
  TextureData texture;
  ASSERT_EQ(EncodeTexture(pixels.data(), 21, 11, 4, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
                          kTextureMipmaps, &texture),
            1);
  std::string folder = TempPath("written");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  const struct {
    const char* name;
    const char* container;
  } cases[] = {{"a.dds", "dds"},   {"b.DDS", "dds"}, {"c.ktx2", "ktx2"},
               {"d.KTX2", "ktx2"}, {"e.Dds", "dds"}, {"f.tar.ktx2", "ktx2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = folder + "/" + c.name;
    ASSERT_EQ(WriteTextureFile(path.c_str(), &texture), 1) << GetEncodeError();
    EXPECT_STREQ(GetEncodeError(), "");
    EXPECT_TRUE(ReadWholeFile(path) == WrittenToMemory(texture, c.container));
    EXPECT_TRUE(NamesBeginning(folder, std::string(".") + c.name).empty()) << "a temporary left";
  }
  // Written again over a file already there.
  std::string again = folder + "/a.dds";
  ASSERT_EQ(WriteTextureFile(again.c_str(), &texture), 1) << GetEncodeError();
  EXPECT_TRUE(ReadWholeFile(again) == WrittenToMemory(texture, "dds"));
  FreeTextureData(&texture);
}

// Refused with one line naming the file and why, and nothing left in the
// folder: no file by the name, no temporary beside it.
TEST(WriteTextureFile, RefusalsNameTheFileAndLeaveNothing) {
  Bytes pixels = Smooth(8, 8, 3);
  TextureData texture;
  ASSERT_EQ(EncodeTexture(pixels.data(), 8, 8, 3, QUILLMERE_GL_RGB8, 0, &texture), 1);
  TextureData srgb;
  ASSERT_EQ(EncodeTexture(pixels.data(), 8, 8, 3, QUILLMERE_GL_SRGB8, 0, &srgb), 1);
  std::string folder = TempPath("refused");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // A folder where the file would go: the temporary is written, the rename fails.
  ASSERT_EQ(mkdir((folder + "/taken.dds").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((folder + "/taken.dds/inside").c_str(), 0777), 0);
  std::string aFile = WriteTempFile("not-a-folder", Bytes(3, 1));
  const struct {
    const char* name;
    std::string path, folder, base;
    const TextureData* data;
    const char* cause;
  } cases[] = {
      {"another ending", folder + "/picture.png", folder, "picture.png", &texture, "ends"},
      {"ktx", folder + "/picture.ktx", folder, "picture.ktx", &texture, "ends"},
      {"no ending", folder + "/picture", folder, "picture", &texture, "ends"},
      {"only the ending", folder + "/dds", folder, "dds", &texture, "ends"},
      {"a missing folder", folder + "/missing/picture.dds", folder + "/missing", "picture.dds",
       &texture, "No such file"},
      {"a file for a folder", aFile + "/picture.ktx2", folder, "picture.ktx2", &texture,
       "Not a directory"},
      {"a folder in its place", folder + "/taken.dds", folder, "taken.dds", &texture, "rename"},
      {"a format the container lacks", folder + "/srgb.dds", folder, "srgb.dds", &srgb,
       "RGB8 sRGB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteTextureFile(c.path.c_str(), c.data), 0);
    std::string reason = GetEncodeError();
    EXPECT_NE(reason.find(c.path), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.cause), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_TRUE(NamesBeginning(c.folder, "." + c.base).empty()) << "a temporary left";
  }
  struct stat info;
  EXPECT_TRUE(stat((folder + "/taken.dds").c_str(), &info) == 0 && S_ISDIR(info.st_mode));
  EXPECT_TRUE(NamesBeginning(folder, "picture").empty());
  EXPECT_TRUE(NamesBeginning(folder, "srgb").empty());
  EXPECT_EQ(WriteTextureFile(nullptr, &texture), 0);
  std::string noData = folder + "/none.dds";
  EXPECT_EQ(WriteTextureFile(noData.c_str(), nullptr), 0);
  EXPECT_NE(std::string(GetEncodeError()).find(noData), std::string::npos);
  EXPECT_TRUE(NamesBeginning(folder, "none").empty());
  EXPECT_TRUE(NamesBeginning(folder, ".none").empty());
  FreeTextureData(&texture);
  FreeTextureData(&srgb);
}

}  // namespace
