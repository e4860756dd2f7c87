// BC7 against Mesa: the encoder's blocks of pictures made here decode in
// the GL as the library's own decoder decodes them, close to the picture
// (floors that only a broken encoder falls under), opaque texels opaque;
// the decoder equals the GL's on random blocks of every mode; and the
// registry's kTextureEncodeBc7 loads give the blocks EncodeTexture makes,
// or, where the GL lacks BPTC (run apart, QUILLMERE_EXPECT_NO_BPTC), the
// load made without the flag and a warning saying why.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <quillmere/texture_encode.h>
#include <quillmere/texture_registry.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bc7.h"
#include "bc7_kernels.h"
#include "block_decode.h"
#include "block_encode.h"
#include "gl_context.h"
#include "test_files.h"
#include "test_support.h"

namespace {

// The GL's decode of a level of BC7 blocks, RGBA rows packed.
Bytes GlDecode(const Bytes& blocks, int width, int height) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_BPTC_UNORM, width, height, 0,
                         static_cast<GLsizei>(blocks.size()), blocks.data());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glDeleteTextures(1, &id);
  return rgba;
}

Bytes OurDecode(const Bytes& blocks, int width, int height) {
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  EXPECT_TRUE(quillmere::DecodeBlocks(blocks.data(), width, height, GL_COMPRESSED_RGBA_BPTC_UNORM,
                                      rgba.data()));
  return rgba;
}

Bytes Encoded(const Bytes& rgba, int width, int height,
              quillmere::BlockQuality quality = quillmere::kBlocksDefault) {
  Bytes blocks(quillmere::LevelBytes(quillmere::kBc7, 4, width, height));
  quillmere::EncodeBlocks(rgba.data(), width, height, 4, quillmere::kBc7, blocks.data(), quality);
  return blocks;
}

// PSNR over the channels from `first` to `end` - 1.
double Psnr(const Bytes& a, const Bytes& b, int first, int end) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size(); i += 4) {
    for (int c = first; c < end; ++c, ++count) {
      double d = static_cast<double>(a[i + c]) - b[i + c];
      sum += d * d;
    }
  }
  return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * count / sum);
}

// ---- Pictures made here ----

struct PictureCase {
  const char* name;
  int width, height;
  double floor;  // PSNR over RGBA, either level
};

uint8_t Clamp(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The picture of a case, RGBA.
Bytes PictureOf(const PictureCase& c) {
  Bytes p(static_cast<size_t>(c.width) * c.height * 4);
  Bytes noise = Noise(p.size(), 11);
  std::string name = c.name;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      uint8_t* t = &p[(static_cast<size_t>(y) * c.width + x) * 4];
      const uint8_t* n = &noise[(static_cast<size_t>(y) * c.width + x) * 4];
      int r = 255 * x / (c.width - 1), g = 255 * y / (c.height - 1), b = 255 - (r + g) / 3;
      uint8_t rgba[4] = {Clamp(r), Clamp(g), Clamp(b), 255};
      if (name == "noise") {
        memcpy(rgba, n, 3);
      } else if (name == "noise_alpha") {
        memcpy(rgba, n, 4);
      } else if (name == "one_colour") {
        uint8_t one[4] = {77, 140, 201, 255};
        memcpy(rgba, one, 4);
      } else if (name == "one_colour_alpha") {
        uint8_t one[4] = {3, 254, 128, 90};
        memcpy(rgba, one, 4);
      } else if (name == "two_colours") {
        // Cells of 3 texels, so that the edges cross blocks every way.
        bool first = (x / 3 + y / 3) % 2 == 0;
        uint8_t two[2][4] = {{230, 40, 30, 255}, {20, 90, 240, 255}};
        memcpy(rgba, two[first ? 0 : 1], 4);
      } else if (name == "grainy_gradient") {
        for (int ch = 0; ch < 3; ++ch) rgba[ch] = Clamp(rgba[ch] + (n[ch] & 15) - 8);
      } else if (name == "alpha_edges") {
        rgba[3] = x * 2 + y > c.width ? 255 : 0;
      } else if (name == "alpha_ramp") {
        rgba[3] = Clamp(255 * (x + y) / (c.width + c.height - 2));
      } else if (name == "transparent") {
        memcpy(rgba, n, 3);
        rgba[3] = 0;
      } else if (name == "alpha_0_255") {
        rgba[3] = (n[3] & 1) ? 255 : 0;
      }
      memcpy(t, rgba, 4);
    }
  }
  return p;
}

// The default keeps mode 6 for blocks it leaves within about two levels a
// value, which a plain gradient's blocks are: 44 dB where a search of every
// block gives 46.
const PictureCase kPictures[] = {
    {"gradient", 64, 48, 43},
    {"grainy_gradient", 64, 48, 37},
    {"noise", 32, 32, 16},
    {"noise_alpha", 32, 32, 14},
    {"one_colour", 16, 8, INFINITY},
    {"two_colours", 36, 24, INFINITY},
    {"one_colour_alpha", 8, 8, INFINITY},
    {"alpha_edges", 40, 40, 40},
    {"alpha_ramp", 40, 40, 38},
    {"transparent", 24, 24, 16},
    {"alpha_0_255", 32, 32, 32},
    {"partial_blocks", 13, 7, 26},
};

struct Bc7PictureTest : testing::TestWithParam<PictureCase> {};

// Both levels of the encoder: the GL's decode is the library's, close to
// the picture (one flat colour, and two whose channels are even, exact);
// opaque texels stay 255; alpha 0 stays 0 where a whole block is
// transparent.
TEST_P(Bc7PictureTest, GlDecodesAsOursCloseToThePicture) {
  EnsureGlContext();
  const PictureCase& c = GetParam();
  Bytes picture = PictureOf(c);
  bool opaque = true;
  for (size_t i = 3; i < picture.size(); i += 4) opaque = opaque && picture[i] == 255;
  for (quillmere::BlockQuality quality : {quillmere::kBlocksDefault, quillmere::kBlocksHigh}) {
    SCOPED_TRACE(quality == quillmere::kBlocksDefault ? "default" : "high");
    Bytes blocks = Encoded(picture, c.width, c.height, quality);
    Bytes gl = GlDecode(blocks, c.width, c.height);
    EXPECT_TRUE(OurDecode(blocks, c.width, c.height) == gl) << "the decoders differ";
    EXPECT_GE(Psnr(picture, gl, 0, 4), c.floor);
    size_t wrongAlpha = 0;
    for (size_t i = 3; i < gl.size(); i += 4) {
      if (opaque || std::string(c.name) == "transparent") wrongAlpha += gl[i] != picture[i];
    }
    EXPECT_EQ(wrongAlpha, 0u) << "alpha 255 or 0 not kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, Bc7PictureTest, testing::ValuesIn(kPictures),
                         CaseName<PictureCase>);

// The encoder's bytes are the same on every run and differ between the
// levels on a picture where searching further pays.
TEST(Bc7Encode, HighSearchesFurther) {
  PictureCase c = {"grainy_gradient", 64, 48, 0};
  Bytes picture = PictureOf(c);
  Bytes first = Encoded(picture, c.width, c.height);
  EXPECT_TRUE(Encoded(picture, c.width, c.height) == first);
  Bytes high = Encoded(picture, c.width, c.height, quillmere::kBlocksHigh);
  EXPECT_FALSE(high == first);
  EXPECT_GE(Psnr(picture, OurDecode(high, c.width, c.height), 0, 4),
            Psnr(picture, OurDecode(first, c.width, c.height), 0, 4));
}

// The plain forms of the encoder's 16-texel work give the bytes the AVX2
// ones do, at both levels, on blocks of every kind the pictures above have
// and on random ones (all four channels, and opaque).
TEST(Bc7Encode, PlainFormsGiveTheBytesOfTheFastOnes) {
  quillmere::Bc7Kernels plain, fast;
  quillmere::AddBc7Plain(&plain);
  quillmere::AddBc7Plain(&fast);
  if (!quillmere::AddBc7Avx2(&fast)) GTEST_SKIP() << "no AVX2 forms here";
  std::vector<Bytes> blocks;
  for (const PictureCase& c : kPictures) {
    Bytes p = PictureOf(c);
    for (int by = 0; by + 4 <= c.height; by += 4) {
      for (int bx = 0; bx + 4 <= c.width; bx += 4) {
        Bytes block(64);
        for (int y = 0; y < 4; ++y) {
          memcpy(&block[y * 16], &p[((by + y) * static_cast<size_t>(c.width) + bx) * 4], 16);
        }
        blocks.push_back(block);
      }
    }
  }
  Bytes noise = Noise(64 * 2000, 5);
  for (size_t i = 0; i < noise.size(); i += 64) {
    Bytes block(noise.begin() + i, noise.begin() + i + 64);
    // Every other block opaque; every fourth of few levels, so that
    // indices tie and end points meet.
    for (int t = 0; t < 16; ++t) {
      if ((i / 64) % 2) block[t * 4 + 3] = 255;
      if ((i / 64) % 4 == 1) {
        for (int ch = 0; ch < 3; ++ch)
          block[t * 4 + ch] = static_cast<uint8_t>(block[t * 4 + ch] & 0xC0);
      }
    }
    blocks.push_back(block);
  }
  size_t differ = 0;
  for (bool high : {false, true}) {
    for (const Bytes& block : blocks) {
      uint8_t a[16], b[16];
      quillmere::EncodeBc7BlockWith(plain, block.data(), high, a);
      quillmere::EncodeBc7BlockWith(fast, block.data(), high, b);
      differ += memcmp(a, b, 16) != 0;
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << 2 * blocks.size() << " blocks";
}

// Random blocks of every mode (the mode's bits set, the rest random), and
// blocks of no mode: the library's decoder equals the GL's.
TEST(Bc7Decode, EqualsTheGlsOnRandomBlocksOfEveryMode) {
  EnsureGlContext();
  const int kWidth = 64, kHeight = 64;  // 256 blocks a mode
  std::mt19937 random(7);
  for (int mode = 0; mode <= 8; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Bytes blocks(static_cast<size_t>(kWidth / 4) * (kHeight / 4) * 16);
    for (uint8_t& b : blocks) b = static_cast<uint8_t>(random());
    for (size_t i = 0; i < blocks.size(); i += 16) {
      // Mode m: m zero bits, then a one; no mode: the whole first byte 0.
      unsigned low = mode == 8 ? 0 : 1u << mode;
      unsigned keep = mode >= 7 ? 0 : 0xFFu << (mode + 1);
      blocks[i] = static_cast<uint8_t>((blocks[i] & keep) | low);
    }
    Bytes gl = GlDecode(blocks, kWidth, kHeight);
    Bytes ours = OurDecode(blocks, kWidth, kHeight);
    size_t wrong = 0;
    for (size_t i = 0; i < gl.size(); ++i) wrong += gl[i] != ours[i];
    EXPECT_EQ(wrong, 0u);
  }
}

// ---- The registry ----

Bytes Rgba(int width, int height) {
  PictureCase c = {"alpha_ramp", width, height, 0};
  return PictureOf(c);
}

Bytes Rgb(const Bytes& rgba) {
  Bytes rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i] + 3);
  return rgb;
}

GLint LevelParameter(GLenum name, int level) {
  GLint value = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

std::vector<std::string> g_lines;

void Collect(const char* line, void*) {
  g_lines.push_back(line);
}

struct LoadCase {
  const char* name;
  int channels;
  uint32_t flags;
  GLenum withBptc, without;  // the format stored
};

const LoadCase kLoads[] = {
    {"rgb", 3, kTextureEncodeBc7, GL_COMPRESSED_RGBA_BPTC_UNORM, GL_RGB},
    {"rgba_levels", 4, kTextureEncodeBc7 | kTextureMipmaps, GL_COMPRESSED_RGBA_BPTC_UNORM, GL_RGBA},
    {"rgba_srgb_premultiplied", 4, kTextureEncodeBc7 | kTextureSrgb | kTexturePremultiply,
     GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, GL_SRGB8_ALPHA8},
    {"before_s3tc", 3, kTextureEncodeBc7 | kTextureEncode | kTextureMipmaps,
     GL_COMPRESSED_RGBA_BPTC_UNORM, GL_COMPRESSED_RGB_S3TC_DXT1_EXT},
};

// A picture loaded with the flag holds the blocks EncodeTexture makes of
// it with the same flags, at every level; without BPTC, the load is made
// as without the flag, and one warning names what the GL lacks.
TEST(Bc7Load, BlocksOfEncodeTextureOrTheLoadWithoutTheFlag) {
  EnsureGlContext();
  bool noBptc = getenv("QUILLMERE_EXPECT_NO_BPTC") != nullptr;
  const int kWidth = 37, kHeight = 29;
  Bytes rgba = Rgba(kWidth, kHeight);
  Bytes rgb = Rgb(rgba);
  SetMessageHandler(Collect, nullptr);
  for (const LoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    const Bytes& pixels = c.channels == 4 ? rgba : rgb;
    g_lines.clear();
    GLuint id = LoadTextureFromPixels((std::string("bc7-") + c.name).c_str(), pixels.data(), kWidth,
                                      kHeight, c.channels, c.flags);
    ASSERT_NE(id, 0u) << GetTextureError();
    glBindTexture(GL_TEXTURE_2D, id);
    EXPECT_EQ(LevelParameter(GL_TEXTURE_INTERNAL_FORMAT, 0),
              static_cast<GLint>(noBptc ? c.without : c.withBptc));
    if (noBptc) {
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_NE(g_lines[0].find("[WARNING] "), std::string::npos) << g_lines[0];
      EXPECT_NE(g_lines[0].find("GL_ARB_texture_compression_bptc"), std::string::npos)
          << g_lines[0];
      EXPECT_NE(g_lines[0].find(c.name), std::string::npos) << g_lines[0];
    } else {
      EXPECT_TRUE(g_lines.empty()) << g_lines[0];
      uint32_t encodeFlags = c.flags & (kTextureMipmaps | kTextureSrgb | kTexturePremultiply);
      TextureData made;
      ASSERT_EQ(
          EncodeTexture(pixels.data(), kWidth, kHeight, c.channels, c.withBptc, encodeFlags, &made),
          1)
          << GetEncodeError();
      EXPECT_EQ(GetTextureSize(id), made.size);
      for (int32_t level = 0; level < made.levels; ++level) {
        const TextureImage& image = made.images[level][0];
        ASSERT_EQ(LevelParameter(GL_TEXTURE_COMPRESSED_IMAGE_SIZE, level),
                  static_cast<GLint>(image.size));
        Bytes held(image.size);
        glGetCompressedTexImage(GL_TEXTURE_2D, level, held.data());
        EXPECT_TRUE(held == Bytes(image.bytes, image.bytes + image.size)) << "level " << level;
      }
      FreeTextureData(&made);
    }
    EXPECT_EQ(ReleaseTexture(id), 0);
  }
  SetMessageHandler(nullptr, nullptr);
  // One channel is never compressed, and says nothing.
  g_lines.clear();
  Bytes grey(static_cast<size_t>(kWidth) * kHeight, 90);
  GLuint id = LoadTextureFromPixels("bc7-grey", grey.data(), kWidth, kHeight, 1, kTextureEncodeBc7);
  ASSERT_NE(id, 0u);
  glBindTexture(GL_TEXTURE_2D, id);
  EXPECT_EQ(LevelParameter(GL_TEXTURE_COMPRESSED, 0), 0);
  EXPECT_TRUE(g_lines.empty());
  ReleaseAllTextures();
}

}  // namespace
