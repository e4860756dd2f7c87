// What quillmere-bake writes loads through the registry as it is stored:
// the real binary bakes pictures made here, and every level the GL holds
// reads back equal to the file's own bytes for that level (found from the
// file's end, so the writer's layout is checked, not only its reader's).
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <quillmere/texture_file.h>
#include <quillmere/texture_registry.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl_context.h"
#include "test_files.h"
#include "test_support.h"

namespace {

// A 45x30 picture (partial blocks at both edges, levels down to 1x1) of
// smooth colour; alpha ramps across it where it has any.
Bytes TgaPixels(int width, int height, int channels) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<uint8_t>(40 + x * 4));  // blue
      pixels.push_back(static_cast<uint8_t>(200 - y * 5));
      pixels.push_back(static_cast<uint8_t>(x * 2 + y * 3));
      if (channels == 4) pixels.push_back(static_cast<uint8_t>(x * 255 / (width - 1)));
    }
  }
  return pixels;
}

std::string Fixture(const char* name, int channels, uint8_t descriptor) {
  TgaFile tga =
      TgaTrueColour(2, 45, 30, static_cast<uint8_t>(channels * 8), TgaPixels(45, 30, channels));
  tga.descriptor = descriptor;
  return WriteTempFile(name, BuildTga(tga));
}

int Bake(const std::string& arguments) {
  std::string command = std::string(QUILLMERE_BAKE_BINARY) + " " + arguments;
  return system(command.c_str());
}

// Each level's bytes as the file holds them: a DDS's levels lie one after
// another up to its end, from the largest down.
std::vector<Bytes> DdsLevels(const Bytes& file, const TextureData& texture) {
  std::vector<Bytes> levels(static_cast<size_t>(texture.levels));
  size_t end = file.size();
  for (int32_t level = texture.levels - 1; level >= 0; --level) {
    size_t size = texture.images[level][0].size;
    levels[static_cast<size_t>(level)].assign(file.begin() + static_cast<long>(end - size),
                                              file.begin() + static_cast<long>(end));
    end -= size;
  }
  // The levels begin right after the header (and the DX10 header, if any).
  bool dx10 = file[84] == 'D' && file[85] == 'X' && file[86] == '1' && file[87] == '0';
  EXPECT_EQ(end, dx10 ? 148u : 128u);
  return levels;
}

Bytes ReadBack(const TextureData& texture, int level) {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (texture.compressed) {
    GLint size = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
    Bytes blocks(static_cast<size_t>(size));
    if (size > 0) glGetCompressedTexImage(GL_TEXTURE_2D, level, blocks.data());
    return blocks;
  }
  const TextureImage& image = texture.images[level][0];
  Bytes pixels(static_cast<size_t>(image.width) * image.height * 4);
  glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

struct BakeCase {
  const char* arguments;
  const char* ending;
  int channels;           // of the source picture
  GLenum internalFormat;  // as the registry uploads the file
  int levels;
};

const BakeCase kCases[] = {
    // An opaque BC1 in a DX10 header is the form without alpha, as in KTX2.
    {"", "dds", 3, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 6},
    {"--linear", "dds", 3, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 6},
    {"", "dds", 4, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, 6},
    {"--linear --premultiply", "dds", 4, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 6},
    {"--format bc4", "dds", 3, GL_COMPRESSED_RED_RGTC1, 6},
    {"--normal", "dds", 3, GL_COMPRESSED_RG_RGTC2, 6},
    {"--format rgba8 --linear", "dds", 4, GL_RGBA8, 6},
    {"--format rgba8", "dds", 4, GL_SRGB8_ALPHA8, 6},
    {"--no-mipmaps", "dds", 3, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 1},
    {"", "ktx2", 3, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 6},
    {"--linear", "ktx2", 4, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 6},
    {"--linear --premultiply", "ktx2", 4, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 6},
    {"--format bc5", "ktx2", 3, GL_COMPRESSED_RG_RGTC2, 6},
    {"--format rgba8", "ktx2", 4, GL_SRGB8_ALPHA8, 6},
    {"--format bc7", "dds", 4, GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 6},
    {"--format bc7 --linear --quality high", "ktx2", 3, GL_COMPRESSED_RGBA_BPTC_UNORM, 6},
};

TEST(BakeLoad, EveryLevelReadsBackAsTheFileHoldsIt) {
  EnsureGlContext();
  std::string sources[5];
  sources[3] = Fixture("bake_rgb.tga", 3, 0);
  sources[4] = Fixture("bake_rgba.tga", 4, 8);
  int number = 0;
  for (const BakeCase& c : kCases) {
    std::string out = TempPath("baked" + std::to_string(number++) + "." + c.ending);
    SCOPED_TRACE(std::string(c.arguments) + " -> " + out);
    ASSERT_EQ(Bake(std::string(c.arguments) + " " + sources[c.channels] + " -o " + out), 0);
    TextureData texture;
    ASSERT_EQ(ReadTextureFile(out.c_str(), &texture), 1);
    Bytes file = ReadWholeFile(out);
    std::vector<Bytes> levels;
    if (std::string(c.ending) == "dds") {
      levels = DdsLevels(file, texture);
    } else {
      for (int32_t level = 0; level < texture.levels; ++level) {
        const TextureImage& image = texture.images[level][0];
        levels.emplace_back(image.bytes, image.bytes + image.size);
      }
    }
    GLuint name = LoadTextureWithFlags(out.c_str(), 0);
    ASSERT_NE(name, 0u) << GetTextureError();
    TextureInfo info;
    ASSERT_EQ(GetTextureInfo(name, &info), 1);
    EXPECT_EQ(info.internalFormat, c.internalFormat);
    EXPECT_EQ(info.levels, c.levels);
    EXPECT_EQ(info.width, 45);
    EXPECT_EQ(info.topRowFirst, 1);
    // What the baker says of premultiplied colour, the reader and the
    // registry read.
    int premultiplied = strstr(c.arguments, "--premultiply") ? 1 : 0;
    EXPECT_EQ(texture.premultiplied, premultiplied);
    EXPECT_EQ(info.premultiplied, premultiplied);
    ASSERT_EQ(static_cast<int>(levels.size()), c.levels);
    for (int level = 0; level < c.levels; ++level) {
      EXPECT_TRUE(ReadBack(texture, level) == levels[static_cast<size_t>(level)])
          << "level " << level;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    FreeTextureData(&texture);
    ReleaseTexture(name);
  }
}

// The picture's top row is stored first whichever way its file ran: a TGA
// stored bottom row first and one stored top row first give the same
// texture, and --flip turns both over.
TEST(BakeLoad, TopRowFirstFromEitherOrigin) {
  EnsureGlContext();
  Bytes pixels = TgaPixels(45, 30, 4);
  Bytes turned;  // the same picture with its rows the other way
  for (int y = 29; y >= 0; --y) {
    turned.insert(turned.end(), pixels.begin() + y * 45 * 4, pixels.begin() + (y + 1) * 45 * 4);
  }
  TgaFile bottomFirst = TgaTrueColour(2, 45, 30, 32, pixels);
  bottomFirst.descriptor = 8;
  TgaFile topFirst = TgaTrueColour(2, 45, 30, 32, turned);
  topFirst.descriptor = 8 | 0x20;
  std::string files[2] = {WriteTempFile("bottom_first.tga", BuildTga(bottomFirst)),
                          WriteTempFile("top_first.tga", BuildTga(topFirst))};
  Bytes firstRows[2][2];  // [file][flip]
  for (int f = 0; f < 2; ++f) {
    for (int flip = 0; flip < 2; ++flip) {
      std::string out = TempPath("origin" + std::to_string(f * 2 + flip) + ".dds");
      ASSERT_EQ(Bake("--format rgba8 --linear --no-mipmaps " + std::string(flip ? "--flip " : "") +
                     files[f] + " -o " + out),
                0);
      Bytes file = ReadWholeFile(out);
      firstRows[f][flip].assign(file.begin() + 128, file.begin() + 128 + 45 * 4);
    }
  }
  // The file's last row stored (bottom-left origin) is the picture's top row.
  Bytes top;
  for (int x = 0; x < 45; ++x) {
    const uint8_t* p = &pixels[(29 * 45 + x) * 4];
    top.insert(top.end(), {p[2], p[1], p[0], p[3]});
  }
  EXPECT_TRUE(firstRows[0][0] == top);
  EXPECT_TRUE(firstRows[1][0] == top);
  EXPECT_TRUE(firstRows[0][1] == firstRows[1][1]);
  EXPECT_FALSE(firstRows[0][1] == top);
}

// The mean difference of two levels' bytes.
double MeanDifference(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// Every level of a loaded 2D texture as the GL decodes it to RGBA.
std::vector<Bytes> DecodedLevels(GLuint name, int levels) {
  std::vector<Bytes> decoded;
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  for (int level = 0; level < levels; ++level) {
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
    decoded.emplace_back(static_cast<size_t>(width) * height * 4);
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, decoded.back().data());
  }
  return decoded;
}

// A BC7 bake, at either quality, of RGB and of RGBA, reads back from the
// GL close to its picture: the GL's own decode of level 0 against the
// source, over R, G, B and A.
TEST(BakeLoad, Bc7ReadsBackCloseToItsPicture) {
  EnsureGlContext();
  for (int channels : {3, 4}) {
    std::string source = Fixture(channels == 3 ? "bc7_rgb.tga" : "bc7_rgba.tga", channels, 8);
    Bytes bgra = TgaPixels(45, 30, channels);
    for (const char* quality : {"default", "high"}) {
      std::string out = TempPath("bc7-" + std::to_string(channels) + "-" + quality + ".dds");
      SCOPED_TRACE(out);
      ASSERT_EQ(Bake(std::string("--format bc7 --linear --no-mipmaps --quality ") + quality + " " +
                     source + " -o " + out),
                0);
      GLuint name = LoadTextureWithFlags(out.c_str(), 0);
      ASSERT_NE(name, 0u) << GetTextureError();
      Bytes decoded = DecodedLevels(name, 1)[0];
      // The TGA's rows run bottom first, its pixels B, G, R (and A); the
      // file's top row first.
      double sum = 0;
      for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 45; ++x) {
          const uint8_t* s = &bgra[((29 - y) * 45 + x) * channels];
          const uint8_t* d = &decoded[(y * 45 + x) * 4];
          int expected[4] = {s[2], s[1], s[0], channels == 4 ? s[3] : 255};
          for (int c = 0; c < 4; ++c) sum += (d[c] - expected[c]) * (d[c] - expected[c]);
        }
      }
      double psnr = sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * 45 * 30 * 4 / sum);
      EXPECT_GT(psnr, 40.0);
      ReleaseTexture(name);
    }
  }
}

// A picture baked with --flip is stored bottom row first, and a load with
// kTextureFlipRows says in topRowFirst what the texture then holds. A DDS
// cannot say how its rows run: it reads top row first, as every DDS does,
// and is turned over (128x128 exactly, every level the stored one's decode
// upside down; 160x120 through levels encoded again; BC7 through every
// level encoded again), topRowFirst 0. A KTX2 file says it
// (KTXorientation ru): left as stored, topRowFirst 0.
TEST(BakeLoad, FlippedBakesLoadedWithTheFlag) {
  EnsureGlContext();
  const struct {
    int width, height, levels;
    const char* ending;
    bool turned;  // by the load
    bool bc7;
  } cases[] = {{128, 128, 8, "dds", true, false},   {160, 120, 8, "dds", true, false},
               {128, 128, 8, "ktx2", false, false}, {160, 120, 8, "ktx2", false, false},
               {128, 128, 8, "dds", true, true},    {128, 128, 8, "ktx2", false, true}};
  for (const auto& c : cases) {
    std::string source = WriteTempFile(
        "flip-source-" + std::to_string(c.width) + ".tga",
        BuildTga(TgaTrueColour(2, static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height),
                               24, TgaPixels(c.width, c.height, 3))));
    std::string out =
        TempPath("flip-baked-" + std::to_string(c.width) + (c.bc7 ? "-bc7." : ".") + c.ending);
    SCOPED_TRACE(out);
    ASSERT_EQ(Bake(std::string("--linear --flip ") + (c.bc7 ? "--format bc7 " : "") + source +
                   " -o " + out),
              0);
    Bytes file = ReadWholeFile(out);
    GLuint stored =
        LoadTextureFromMemory((out + " as stored").c_str(), file.data(), file.size(), 0);
    GLuint flipped = LoadTextureWithFlags(out.c_str(), kTextureFlipRows);
    ASSERT_NE(stored, 0u) << GetTextureError();
    ASSERT_NE(flipped, 0u) << GetTextureError();
    TextureInfo storedInfo, flippedInfo;
    ASSERT_EQ(GetTextureInfo(stored, &storedInfo), 1);
    ASSERT_EQ(GetTextureInfo(flipped, &flippedInfo), 1);
    EXPECT_EQ(storedInfo.topRowFirst, c.turned ? 1 : 0) << "as the file says";
    EXPECT_EQ(flippedInfo.topRowFirst, 0);
    EXPECT_EQ(flippedInfo.levels, c.levels);
    std::vector<Bytes> before = DecodedLevels(stored, c.levels);
    std::vector<Bytes> after = DecodedLevels(flipped, c.levels);
    for (int level = 0; level < c.levels; ++level) {
      int width = std::max(c.width >> level, 1), height = std::max(c.height >> level, 1);
      Bytes expected = c.turned ? FlipRows(before[level], width, height, 4) : before[level];
      if (!c.turned || (!c.bc7 && (height % 4 == 0 || height <= 2))) {
        EXPECT_TRUE(after[level] == expected) << "level " << level;
      } else if (c.bc7 && height <= 2) {
        // A row or two: turned or not, much the same.
        EXPECT_LT(MeanDifference(after[level], expected), 2.0) << "level " << level;
      } else if (c.bc7) {
        // Every BC7 level encoded again: the small ones, whose texels are
        // far apart, less closely.
        EXPECT_LT(MeanDifference(after[level], expected),
                  MeanDifference(after[level], before[level]))
            << "level " << level;
      } else {
        // Encoded again: far nearer the stored level's flip than to it.
        EXPECT_LT(MeanDifference(after[level], expected) * 3,
                  MeanDifference(after[level], before[level]))
            << "level " << level;
      }
    }
    ReleaseTexture(stored);
    ReleaseTexture(flipped);
  }
}

}  // namespace
