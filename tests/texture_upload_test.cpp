// Texture files through the registry: every level and face uploaded as
// stored, read back from the GL byte for byte, in a compatibility and a
// 3.3 core-profile context; flipped uploads equal a flip of the GL's own
// decode, exactly or (blocks encoded again) within the encoder's error;
// the encode library's block decoder equals the GL's; formats the GL lacks
// are refused, leaving nothing behind.
#define GL_GLEXT_PROTOTYPES
#include <GL/freeglut.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <quillmere/texture_file.h>
#include <quillmere/texture_registry.h>

#include <squish.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "block_decode.h"
#include "gl_context.h"
#include "test_support.h"
#include "texture_files.h"

namespace {

// The two contexts every upload case runs in.
enum Profile { kCompatibility, kCore };

void UseContext(Profile profile) {
  EnsureGlContext();
  if (profile == kCompatibility) return;
  static int core = 0;
  if (!core) {
    glutInitContextVersion(3, 3);
    glutInitContextProfile(GLUT_CORE_PROFILE);
    core = glutCreateWindow("quillmere-test-core");
    glutHideWindow();
    glutInitContextVersion(1, 0);
    glutInitContextProfile(0);
  }
  glutSetWindow(core);
  GLint mask = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
  ASSERT_TRUE(mask & GL_CONTEXT_CORE_PROFILE_BIT);
}

const char* ProfileName(Profile profile) {
  return profile == kCore ? "core profile" : "compatibility profile";
}

Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed * 29 + i / 199);
  return bytes;
}

// The file as the reader hands it out.
struct Expected {
  TextureData texture;                     // block freed; images point nowhere
  std::vector<std::vector<Bytes>> images;  // [level][face]
};

Expected ReadExpected(const std::string& path) {
  Expected e = {};
  TextureData texture;
  EXPECT_EQ(ReadTextureFile(path.c_str(), &texture), 1);
  e.texture = texture;
  for (int32_t level = 0; level < texture.levels; ++level) {
    e.images.emplace_back();
    for (int32_t face = 0; face < texture.faces; ++face) {
      const TextureImage& image = texture.images[level][face];
      e.images.back().emplace_back(image.bytes, image.bytes + image.size);
    }
  }
  FreeTextureData(&texture);
  return e;
}

GLenum FaceTarget(const TextureData& texture, int face) {
  return texture.faces == 1 ? GL_TEXTURE_2D : GL_TEXTURE_CUBE_MAP_POSITIVE_X + face;
}

// One level of one face as the GL holds it: its blocks, or its pixels in the
// file's own layout (GL_RED for what a core profile keeps as GL_R8).
Bytes ReadBack(const TextureData& texture, int level, int face, Profile profile) {
  GLenum target = FaceTarget(texture, face);
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &height);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (texture.compressed) {
    GLint size = 0;
    glGetTexLevelParameteriv(target, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
    Bytes blocks(static_cast<size_t>(size));
    if (size > 0) glGetCompressedTexImage(target, level, blocks.data());
    return blocks;
  }
  GLenum format = texture.format;
  if (profile == kCore && (format == GL_LUMINANCE || format == GL_ALPHA)) format = GL_RED;
  Bytes pixels(static_cast<size_t>(width) * height * texture.blockBytes);
  glGetTexImage(target, level, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

// What a read-back of stored pixels gives: a padding byte (BGRX, RGBX)
// comes back as 255.
Bytes AsReadBack(const TextureData& texture, Bytes image) {
  bool padded = texture.blockBytes == 4 &&
                (texture.internalFormat == GL_RGB8 || texture.internalFormat == GL_SRGB8);
  if (padded) {
    for (size_t i = 3; i < image.size(); i += 4) image[i] = 0xFF;
  }
  return image;
}

// Loads the file through the registry, from the file and from memory, and
// checks every level of every face against the file.
void CheckUpload(const std::string& path, uint32_t flags, Profile profile) {
  SCOPED_TRACE(path + ", " + ProfileName(profile));
  Expected e = ReadExpected(path);
  Bytes bytes = ReadWholeFile(path);
  for (int fromMemory = 0; fromMemory < 2; ++fromMemory) {
    SCOPED_TRACE(fromMemory ? "from memory" : "from the file");
    GLuint id = fromMemory ? LoadTextureFromMemory(path.c_str(), bytes.data(), bytes.size(), flags)
                           : LoadTextureWithFlags(path.c_str(), flags);
    ASSERT_NE(id, 0u) << GetTextureError();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLenum binding = e.texture.faces == 6 ? GL_TEXTURE_BINDING_CUBE_MAP : GL_TEXTURE_BINDING_2D;
    GLint bound = 0;
    glGetIntegerv(binding, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), id) << "left bound to its target";
    GLint internalFormat = 0;
    glGetTexLevelParameteriv(FaceTarget(e.texture, 0), 0, GL_TEXTURE_INTERNAL_FORMAT,
                             &internalFormat);
    bool legacy =
        e.texture.internalFormat == GL_LUMINANCE8 || e.texture.internalFormat == GL_ALPHA8;
    EXPECT_EQ(static_cast<GLenum>(internalFormat),
              profile == kCore && legacy ? GL_R8 : e.texture.internalFormat);
    uint64_t total = 0;
    for (int level = 0; level < e.texture.levels; ++level) {
      for (int face = 0; face < e.texture.faces; ++face) {
        const Bytes& stored = e.images[level][face];
        EXPECT_TRUE(ReadBack(e.texture, level, face, profile) == AsReadBack(e.texture, stored))
            << "level " << level << " face " << face;
        total += stored.size();
      }
    }
    EXPECT_EQ(GetTextureSize(id), total);
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(id, &info), 1);
    EXPECT_EQ(info.target, e.texture.faces == 6 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D);
    EXPECT_EQ(info.internalFormat, static_cast<unsigned>(internalFormat));
    EXPECT_EQ(info.width, e.texture.width);
    EXPECT_EQ(info.height, e.texture.height);
    EXPECT_EQ(info.levels, e.texture.levels);
    EXPECT_EQ(info.sizeBytes, total);
    EXPECT_EQ(info.topRowFirst, e.texture.topRowFirst);
    GLint maxLevel = 0;
    glGetTexParameteriv(e.texture.faces == 6 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D,
                        GL_TEXTURE_MAX_LEVEL, &maxLevel);
    EXPECT_EQ(maxLevel, e.texture.levels - 1);
    EXPECT_EQ(ReleaseTexture(id), 0);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Files of every kind, crafted with pattern data (the GL keeps any block
// bytes as given) and, where a writer exists, written by it.
std::vector<std::string> UploadFiles() {
  std::vector<std::string> paths;
  auto add = [&](const std::string& name, const Bytes& file) {
    paths.push_back(WriteTempFile(name, file));
  };
  struct Dxgi {
    uint32_t dxgi;
    size_t blockBytes, pixelBytes;
  };
  // Every DXGI format of the set, 8x8 with its chain cut after 3 levels.
  const Dxgi dxgis[] = {{71, 8, 0},  {72, 8, 0},  {74, 16, 0}, {75, 16, 0}, {77, 16, 0},
                        {78, 16, 0}, {80, 8, 0},  {81, 8, 0},  {83, 16, 0}, {84, 16, 0},
                        {95, 16, 0}, {96, 16, 0}, {98, 16, 0}, {99, 16, 0}, {28, 0, 4},
                        {29, 0, 4},  {87, 0, 4},  {88, 0, 4},  {91, 0, 4},  {93, 0, 4},
                        {49, 0, 2},  {61, 0, 1},  {65, 0, 1}};
  for (const Dxgi& d : dxgis) {
    DdsFile file;
    file.width = file.height = 8;
    SetDdsLevels(&file, 3);
    SetDdsDx10(&file, d.dxgi);
    size_t size = d.blockBytes ? d.blockBytes * (4 + 1 + 1) : d.pixelBytes * (64 + 16 + 4);
    file.data = Pattern(size, d.dxgi);
    add("dxgi-" + std::to_string(d.dxgi) + ".dds", BuildDds(file));
  }
  // The legacy pixel layouts, odd-sized.
  const struct {
    const char* name;
    uint32_t flags, bits, r, g, b, a, pixelBytes;
  } layouts[] = {{"rgb8", 0x40, 24, 0xFF, 0xFF00, 0xFF0000, 0, 3},
                 {"bgr8", 0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0, 3},
                 {"rgbx8", 0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0, 4},
                 {"l8", 0x20000, 8, 0xFF, 0, 0, 0, 1},
                 {"a8", 0x2, 8, 0, 0, 0, 0xFF, 1}};
  for (const auto& l : layouts) {
    DdsFile file;
    file.width = 5;
    file.height = 3;
    SetDdsLevels(&file, 3);  // 5x3, 2x1, 1x1
    SetDdsMasks(&file, l.flags, l.bits, l.r, l.g, l.b, l.a);
    file.data = Pattern(l.pixelBytes * (15 + 2 + 1), l.bits);
    add(std::string("layout-") + l.name + ".dds", BuildDds(file));
  }
  // A cube map, a KTX file with padded rows, KTX2 files plain and
  // compressed.
  DdsFile cube;
  SetDdsLevels(&cube, 3);
  SetDdsCube(&cube);
  cube.data = Pattern(6 * 3 * 8, 5);
  add("cube.dds", BuildDds(cube));
  KtxFile ktx;
  ktx.glInternalFormat = GL_RGB8;
  ktx.glFormat = GL_RGB;
  ktx.glType = GL_UNSIGNED_BYTE;
  ktx.width = 3;
  ktx.height = 3;
  ktx.levels = 2;
  ktx.rowBytes = 9;
  ktx.images = {{Pattern(27, 1)}, {Pattern(3, 2)}};
  add("padded.ktx", BuildKtx(ktx));
  Ktx2File ktx2;
  ktx2.vkFormat = 146;  // BC7 sRGB
  ktx2.width = ktx2.height = 8;
  ktx2.levelCount = 4;
  ktx2.levels = {Pattern(64, 1), Pattern(16, 2), Pattern(16, 3), Pattern(16, 4)};
  add("bc7.ktx2", BuildKtx2(ktx2));
  ktx2.scheme = 2;
  ktx2.faces = 6;
  for (Bytes& level : ktx2.levels)
    level = Pattern(level.size() * 6, static_cast<unsigned>(level.size()));
  add("bc7-cube-zstd.ktx2", BuildKtx2(ktx2));
  // Writers' files.
  if (HaveTool("nvcompress") && HaveTool(kImageMagick)) {
    std::string png = TempPath("upload-in.png");
    RunCommand(std::string(kImageMagick) + " -size 40x24 plasma:green-yellow -seed 3 " + png);
    for (const char* bc : {"bc1", "bc3", "bc4", "bc5"}) {
      std::string out = TempPath(std::string("nv-") + bc + ".dds");
      if (RunCommand(std::string("nvcompress -fast -") + bc + " " + png + " " + out +
                     " >/dev/null 2>&1") == 0) {
        paths.push_back(out);
      }
    }
    std::string none = TempPath("im-none.dds");
    if (RunCommand(std::string(kImageMagick) + " " + png + " -define dds:compression=none " +
                   none) == 0) {
      paths.push_back(none);
    }
  }
  return paths;
}

class TextureUpload : public testing::TestWithParam<Profile> {};

TEST_P(TextureUpload, EveryLevelAndFaceAsStored) {
  UseContext(GetParam());
  for (const std::string& path : UploadFiles()) CheckUpload(path, 0, GetParam());
}

// The flags that encode pictures change nothing for files already encoded.
TEST_P(TextureUpload, CompressionFlagsChangeNothing) {
  UseContext(GetParam());
  std::vector<std::string> paths = UploadFiles();
  for (const std::string& path : {paths[0], paths[16], paths.back()}) {
    CheckUpload(path, kTextureCompress, GetParam());
    CheckUpload(path, kTextureEncode | kTextureCompress, GetParam());
  }
}

// A chain that stops short of 1x1, with kTextureMipmaps: pixels get the rest
// from the GL; blocks keep what the file has.
TEST_P(TextureUpload, MipmapsOnAShortChain) {
  UseContext(GetParam());
  const struct {
    const char* name;
    uint32_t dxgi;
    size_t levelBytes[2];
    int levelsAfter;
    uint32_t sizeAfter;
  } cases[] = {{"short-rgba.dds", 28, {256, 64}, 4, 256 + 64 + 16 + 4},
               {"short-bc1.dds", 71, {32, 8}, 2, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DdsFile file;
    file.width = file.height = 8;
    SetDdsLevels(&file, 2);
    SetDdsDx10(&file, c.dxgi);
    file.data = Pattern(c.levelBytes[0] + c.levelBytes[1], 4);
    std::string path = WriteTempFile(c.name, BuildDds(file));
    GLuint id = LoadTextureWithFlags(path.c_str(), kTextureMipmaps);
    ASSERT_NE(id, 0u) << GetTextureError();
    EXPECT_EQ(GetTextureSize(id), c.sizeAfter);
    GLint width = 0, maxLevel = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, c.levelsAfter - 1, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 8 >> (c.levelsAfter - 1));
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    if (c.levelsAfter == 2) {
      EXPECT_EQ(maxLevel, 1) << "the compressed chain ends where the file's does";
    } else {
      EXPECT_GE(maxLevel, c.levelsAfter - 1);
    }
    // The file's own levels are untouched.
    Bytes level1(c.levelBytes[1]);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (c.dxgi == 71) {
      glGetCompressedTexImage(GL_TEXTURE_2D, 1, level1.data());
    } else {
      glGetTexImage(GL_TEXTURE_2D, 1, GL_RGBA, GL_UNSIGNED_BYTE, level1.data());
    }
    EXPECT_TRUE(level1 == Bytes(file.data.begin() + c.levelBytes[0], file.data.end()));
    EXPECT_EQ(ReleaseTexture(id), 0);
  }
}

// ---- Right way up ----

// The GL's decode of one level as RGBA, as stored (a read-back decodes no
// sRGB); GL_BYTE for signed values.
Bytes Decode(GLenum target, int level, GLenum type = GL_UNSIGNED_BYTE) {
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &height);
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(target, level, GL_RGBA, type, rgba.data());
  return rgba;
}

struct DecodedLevels {
  std::vector<Bytes> levels;
  std::vector<int> widths, heights;
};

// Every level of a loaded 2D texture decoded, then the texture released.
DecodedLevels DecodeAndRelease(GLuint id, GLenum type, int32_t* topRowFirst) {
  DecodedLevels d;
  EXPECT_NE(id, 0u) << GetTextureError();
  glBindTexture(GL_TEXTURE_2D, id);
  for (int level = 0;; ++level) {
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
    if (width == 0) break;
    d.levels.push_back(Decode(GL_TEXTURE_2D, level, type));
    d.widths.push_back(width);
    d.heights.push_back(height);
  }
  TextureInfo info = {};
  if (topRowFirst && GetTextureInfo(id, &info)) *topRowFirst = info.topRowFirst;
  ReleaseTexture(id);
  return d;
}

// From the file, or (memory given) from those bytes under the file's name.
DecodedLevels LoadAndDecode(const std::string& path, uint32_t flags, const Bytes* memory = nullptr,
                            int32_t* topRowFirst = nullptr, GLenum type = GL_UNSIGNED_BYTE) {
  GLuint id = memory ? LoadTextureFromMemory(path.c_str(), memory->data(), memory->size(), flags)
                     : LoadTextureWithFlags(path.c_str(), flags);
  return DecodeAndRelease(id, type, topRowFirst);
}

// A flipped upload decodes to the stored one's decode upside down, level by
// level: block rows and the rows inside each block both turned, also in
// levels of 2 and 1 rows.
TEST_P(TextureUpload, FlippedBlocksDecodeUpsideDown) {
  UseContext(GetParam());
  const struct {
    uint32_t dxgi;
    size_t blockBytes;
  } formats[] = {{71, 8}, {74, 16}, {77, 16}, {80, 8}, {81, 8}, {83, 16}, {84, 16}, {28, 0}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.dxgi);
    // 8x16 down to 1x2... as 8x16, 4x8, 2x4, 1x2, 1x1.
    DdsFile file;
    file.width = 8;
    file.height = 16;
    SetDdsLevels(&file, 5);
    SetDdsDx10(&file, f.dxgi);
    size_t size = f.blockBytes ? f.blockBytes * (8 + 2 + 1 + 1 + 1) : 4 * (128 + 32 + 8 + 2 + 1);
    file.data = Pattern(size, static_cast<unsigned>(f.dxgi));
    std::string path = WriteTempFile("flip-" + std::to_string(f.dxgi) + ".dds", BuildDds(file));
    DecodedLevels stored = LoadAndDecode(path, 0);
    int32_t storedTop = -1, flippedTop = -1;
    LoadAndDecode(path, 0, nullptr, &storedTop);
    DecodedLevels flipped = LoadAndDecode(path, kTextureFlipRows, nullptr, &flippedTop);
    EXPECT_EQ(storedTop, 1) << "a DDS begins with its top row";
    EXPECT_EQ(flippedTop, 0) << "turned over, it begins with its bottom row";
    // From memory the images are read in place: turned in a copy, the
    // caller's bytes left as they were.
    Bytes bytes = ReadWholeFile(path);
    DecodedLevels fromMemory = LoadAndDecode(path, kTextureFlipRows, &bytes);
    EXPECT_TRUE(bytes == ReadWholeFile(path)) << "a flipped load changed the caller's bytes";
    ASSERT_EQ(stored.levels.size(), 5u);
    ASSERT_EQ(flipped.levels.size(), 5u);
    ASSERT_EQ(fromMemory.levels.size(), 5u);
    for (size_t level = 0; level < stored.levels.size(); ++level) {
      Bytes expected =
          FlipRows(stored.levels[level], stored.widths[level], stored.heights[level], 4);
      EXPECT_TRUE(flipped.levels[level] == expected) << "level " << level;
      EXPECT_TRUE(fromMemory.levels[level] == expected) << "level " << level << " from memory";
    }
  }
}

// ---- Blocks decoded, and turned over where they cannot be turned ----

// The BC1 to BC5 formats: how many channels carry values (alpha among
// them for S3TC), whether they are signed, and how many parts of 8 bytes
// of 6 or 8 values (BC3's alpha, BC4, BC5) each block begins with.
struct BlockFormat {
  const char* name;
  GLenum internalFormat;
  size_t blockBytes;
  int valueChannels;
  bool isSigned;
  int valueParts;
};

const BlockFormat kBlockFormats[] = {
    {"BC1", GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 8, 4, false, 0},
    {"BC1 with alpha", GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 8, 4, false, 0},
    {"BC1 sRGB", GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 8, 4, false, 0},
    {"BC1 sRGB with alpha", GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1_EXT, 8, 4, false, 0},
    {"BC2", GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 16, 4, false, 0},
    {"BC2 sRGB", GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3_EXT, 16, 4, false, 0},
    {"BC3", GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 16, 4, false, 1},
    {"BC3 sRGB", GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, 16, 4, false, 1},
    {"BC4", GL_COMPRESSED_RED_RGTC1, 8, 1, false, 1},
    {"BC4 signed", GL_COMPRESSED_SIGNED_RED_RGTC1, 8, 1, true, 1},
    {"BC5", GL_COMPRESSED_RG_RGTC2, 16, 2, false, 2},
    {"BC5 signed", GL_COMPRESSED_SIGNED_RG_RGTC2, 16, 2, true, 2},
};

// The library's decoder against the GL's on blocks of random bytes, which
// reach both forms of every block (three and four colours, six and eight
// values), with the end points made equal in a third and -128 in some
// signed ones; a size of partial blocks at both edges.
TEST_P(TextureUpload, BlockDecodeEqualsTheGls) {
  UseContext(GetParam());
  const int kWidth = 61, kHeight = 46;
  std::mt19937 random(5);
  for (const BlockFormat& f : kBlockFormats) {
    SCOPED_TRACE(f.name);
    size_t count = static_cast<size_t>((kWidth + 3) / 4) * ((kHeight + 3) / 4);
    Bytes blocks(count * f.blockBytes);
    for (uint8_t& b : blocks) b = static_cast<uint8_t>(random());
    for (size_t i = 0; i < count; i += 3) {
      uint8_t* b = &blocks[i * f.blockBytes];
      if (f.valueChannels == 4 && i % 2 == 0) memcpy(b + f.blockBytes - 6, b + f.blockBytes - 8, 2);
      for (int part = 0; part < f.valueParts; ++part) {
        uint8_t* ends = b + 8 * part;
        if (i % 2 == 0) ends[1] = ends[0];
        if (f.isSigned && i % 9 == 3) ends[(i / 9) % 2] = 0x80;
      }
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, f.internalFormat, kWidth, kHeight, 0,
                           static_cast<GLsizei>(blocks.size()), blocks.data());
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Bytes gl = Decode(GL_TEXTURE_2D, 0, f.isSigned ? GL_BYTE : GL_UNSIGNED_BYTE);
    glDeleteTextures(1, &id);
    Bytes ours(gl.size());
    ASSERT_TRUE(
        quillmere::DecodeBlocks(blocks.data(), kWidth, kHeight, f.internalFormat, ours.data()));
    if (f.isSigned) {
      // The GL's values as signed bytes; ours 128 higher.
      size_t wrong = 0;
      for (size_t i = 0; i < gl.size(); ++i) {
        if (static_cast<int>(i % 4) >= f.valueChannels) continue;
        wrong += static_cast<int8_t>(gl[i]) != ours[i] - 128;
      }
      EXPECT_EQ(wrong, 0u);
    } else {
      EXPECT_TRUE(ours == gl);
    }
  }
  unsigned char untouched = 7;
  EXPECT_FALSE(quillmere::DecodeBlocks(Bytes(16, 1).data(), 4, 4,
                                       GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, &untouched));
  EXPECT_EQ(untouched, 7);
}

// Pictures for each level. Bands: each texel one of two colours (and
// alphas), by rows in an order that reads otherwise upside down and by
// columns in runs of 3, so that every block holds at most two values a
// channel, which every encoder here keeps exactly: a level turned any way
// but right differs. Smooth: colour running from top to bottom along one
// line through RGB, a little green across, alpha across; for what the
// encoder makes of a picture.
Bytes LevelPicture(int width, int height, bool smooth, bool alpha) {
  // Colours BC1 holds exactly (5, 6 and 5 bits widened), alpha BC2 does.
  static const uint8_t kBand[2][4] = {{222, 48, 41, 255}, {49, 211, 206, 68}};
  const uint32_t kRows = 0x2C6F1A93;
  Bytes rgba;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!smooth) {
        const uint8_t* texel = kBand[((kRows >> (y % 32)) ^ (x / 3)) & 1];
        rgba.insert(rgba.end(), texel, texel + 3);
        rgba.push_back(alpha ? texel[3] : 255);
        continue;
      }
      int down = height > 1 ? y * 255 / (height - 1) : 0;
      int across = width > 1 ? x * 255 / (width - 1) : 0;
      rgba.push_back(static_cast<uint8_t>(down));
      rgba.push_back(static_cast<uint8_t>(40 + down * 5 / 8 + across / 16));
      rgba.push_back(static_cast<uint8_t>(220 - down * 3 / 4));
      rgba.push_back(static_cast<uint8_t>(alpha ? across : 255));
    }
  }
  return rgba;
}

// The formats the flips are checked on, each a DDS whose levels libsquish
// encodes (signed ones: the unsigned blocks with their end points moved
// down by 128).
struct FlipFormat {
  const char* name;
  uint32_t dxgi;  // 0: the legacy DXT1 header (BC1 without alpha)
  int squish;
  bool alpha, isSigned;
};

const FlipFormat kFlipFormats[] = {
    {"BC1", 0, squish::kDxt1, false, false},
    {"BC1 with alpha", 71, squish::kDxt1, true, false},
    {"BC1 sRGB", 72, squish::kDxt1, true, false},
    {"BC2", 74, squish::kDxt3, true, false},
    {"BC3", 77, squish::kDxt5, true, false},
    {"BC3 sRGB", 78, squish::kDxt5, true, false},
    {"BC4", 80, squish::kBc4, false, false},
    {"BC4 signed", 81, squish::kBc4, false, true},
    {"BC5", 83, squish::kBc5, false, false},
    {"BC5 signed", 84, squish::kBc5, false, true},
};

// Chains through levels whose height is no multiple of 4 (160x120: 30,
// 15, 7 and 3 rows), single levels of 6, 5 and 3 rows, and sizes that turn
// exactly.
struct FlipSize {
  int width, height, levels;
};

const FlipSize kFlipSizes[] = {{160, 120, 8}, {200, 150, 8}, {640, 480, 10}, {4, 12, 4}, {8, 6, 1},
                               {9, 5, 1},     {7, 3, 1},     {128, 128, 8},  {4, 4, 1}};

// A level's blocks from libsquish, a block at a time (its CompressImage
// spreads over OpenMP threads, which spin for a long while on a busy
// machine); the texels past the edge masked out.
Bytes SquishBlocks(const Bytes& rgba, int width, int height, int flags) {
  Bytes blocks(static_cast<size_t>(squish::GetStorageRequirements(width, height, flags)));
  size_t blockBytes = (flags & (squish::kDxt1 | squish::kBc4)) ? 8 : 16;
  uint8_t* out = blocks.data();
  for (int by = 0; by < height; by += 4) {
    for (int bx = 0; bx < width; bx += 4, out += blockBytes) {
      uint8_t texels[64] = {};
      int mask = 0;
      for (int i = 0; i < 16; ++i) {
        int x = bx + i % 4, y = by + i / 4;
        if (x >= width || y >= height) continue;
        memcpy(texels + i * 4, &rgba[(static_cast<size_t>(y) * width + x) * 4], 4);
        mask |= 1 << i;
      }
      squish::CompressMasked(texels, mask, out, flags);
    }
  }
  return blocks;
}

std::string FlipFile(const FlipFormat& f, const FlipSize& size, bool smooth) {
  DdsFile file;
  file.width = static_cast<uint32_t>(size.width);
  file.height = static_cast<uint32_t>(size.height);
  SetDdsLevels(&file, static_cast<uint32_t>(size.levels));
  if (f.dxgi) SetDdsDx10(&file, f.dxgi);
  file.data.clear();
  for (int level = 0; level < size.levels; ++level) {
    int width = std::max(size.width >> level, 1), height = std::max(size.height >> level, 1);
    Bytes blocks = SquishBlocks(LevelPicture(width, height, smooth, f.alpha), width, height,
                                f.squish | squish::kColourRangeFit);
    if (f.isSigned) {
      for (size_t part = 0; part < blocks.size(); part += 8) {
        blocks[part] ^= 0x80;
        blocks[part + 1] ^= 0x80;
      }
    }
    file.data.insert(file.data.end(), blocks.begin(), blocks.end());
  }
  return WriteTempFile(std::string(smooth ? "smooth-" : "bands-") + TestNameOf(f.name) + "-" +
                           std::to_string(size.width) + "x" + std::to_string(size.height) + ".dds",
                       BuildDds(file));
}

// The channels a format's values are in: R, G, B and A for S3TC (alpha
// 255 where there is none), R for BC4, R and G for BC5.
int ValueChannels(const FlipFormat& f) {
  return f.squish == squish::kBc4 ? 1 : f.squish == squish::kBc5 ? 2 : 4;
}

// The stored texture's decode and the flipped one's, from the file.
struct Turned {
  DecodedLevels stored, flipped;
  int32_t topRowFirst;
};

Turned LoadTurned(const std::string& path, const FlipFormat& f) {
  GLenum type = f.isSigned ? GL_BYTE : GL_UNSIGNED_BYTE;
  Turned t = {LoadAndDecode(path, 0, nullptr, nullptr, type), {}, -1};
  t.flipped = LoadAndDecode(path, kTextureFlipRows, nullptr, &t.topRowFirst, type);
  return t;
}

// A level's channels as compared: the format's values only, signed ones
// moved up by 128 so that bytes compare as numbers.
Bytes Values(const Bytes& rgba, const FlipFormat& f) {
  Bytes values;
  for (size_t i = 0; i < rgba.size(); ++i) {
    if (static_cast<int>(i % 4) >= ValueChannels(f)) continue;
    values.push_back(static_cast<uint8_t>(f.isSigned ? rgba[i] ^ 0x80 : rgba[i]));
  }
  return values;
}

// Every level of every BC1 to BC5 texture comes out turned over, and
// topRowFirst says 0, from a file, from memory (the caller's bytes left as
// they were) and from a TextureData (its images too): levels whose blocks
// turn (4n rows, 1, 2) by moving bits, the others decoded, turned and
// encoded again; on pictures the encoder keeps exactly, each equals a flip
// of the stored level's decode.
TEST_P(TextureUpload, FlippedBlocksTurnedEveryLevel) {
  UseContext(GetParam());
  for (const FlipSize& size : kFlipSizes) {
    for (const FlipFormat& f : kFlipFormats) {
      std::string path = FlipFile(f, size, false);
      SCOPED_TRACE(path);
      GLenum type = f.isSigned ? GL_BYTE : GL_UNSIGNED_BYTE;
      Turned t = LoadTurned(path, f);
      EXPECT_EQ(t.topRowFirst, 0);
      Bytes bytes = ReadWholeFile(path);
      int32_t top = -1;
      DecodedLevels fromMemory = LoadAndDecode(path, kTextureFlipRows, &bytes, &top, type);
      EXPECT_EQ(top, 0);
      EXPECT_TRUE(bytes == ReadWholeFile(path)) << "a flipped load changed the caller's bytes";
      TextureData data;
      ASSERT_EQ(ReadTextureFile(path.c_str(), &data), 1);
      Bytes before(data.block, data.block + data.size);
      top = -1;
      DecodedLevels fromData = DecodeAndRelease(
          LoadTextureFromData((path + " data").c_str(), &data, kTextureFlipRows), type, &top);
      EXPECT_EQ(top, 0);
      EXPECT_TRUE(Bytes(data.block, data.block + data.size) == before);
      FreeTextureData(&data);
      ASSERT_EQ(t.stored.levels.size(), static_cast<size_t>(size.levels));
      ASSERT_EQ(t.flipped.levels.size(), t.stored.levels.size());
      ASSERT_EQ(fromMemory.levels.size(), t.stored.levels.size());
      ASSERT_EQ(fromData.levels.size(), t.stored.levels.size());
      for (size_t level = 0; level < t.stored.levels.size(); ++level) {
        int width = t.stored.widths[level], height = t.stored.heights[level];
        Bytes expected = FlipRows(t.stored.levels[level], width, height, 4);
        EXPECT_TRUE(Values(t.flipped.levels[level], f) == Values(expected, f))
            << "level " << level << ", " << width << "x" << height;
        EXPECT_TRUE(fromMemory.levels[level] == t.flipped.levels[level]) << "level " << level;
        EXPECT_TRUE(fromData.levels[level] == t.flipped.levels[level]) << "level " << level;
      }
    }
  }
}

// PSNR of a over b (bytes from Values).
double Psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

// What encoding again costs on a smooth picture: the levels made again of
// 16 rows or more stay close to a flip of the stored ones (alpha exactly
// for BC1 and BC2, whose 1 and 4 bits the encoder keeps).
TEST_P(TextureUpload, FlippedBlocksEncodedAgainStayClose) {
  UseContext(GetParam());
  for (const FlipFormat& f : kFlipFormats) {
    std::string path = FlipFile(f, {200, 150, 5}, true);
    SCOPED_TRACE(path);
    Turned t = LoadTurned(path, f);
    ASSERT_EQ(t.flipped.levels.size(), 5u);
    for (size_t level = 0; level < 5; ++level) {
      int width = t.stored.widths[level], height = t.stored.heights[level];
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      Bytes expected = FlipRows(t.stored.levels[level], width, height, 4);
      const Bytes& got = t.flipped.levels[level];
      EXPECT_GT(Psnr(Values(got, f), Values(expected, f)), 36.0);
      bool exactAlpha = f.alpha && f.squish != squish::kDxt5;
      for (size_t i = 3; exactAlpha && i < got.size(); i += 4) {
        ASSERT_EQ(got[i], expected[i]) << "alpha of texel " << i / 4;
      }
    }
  }
}

// Without memory for the pixels of a level to be encoded again (9x5: 180
// bytes, the one block of that size a load asks for) the load is refused
// with its cause, from a file, from memory and from a TextureData alike,
// and leaves no texture behind and the caller's bytes as they were.
TEST_P(TextureUpload, FlipWithoutMemoryRefused) {
  UseContext(GetParam());
  const FlipFormat& bc1 = kFlipFormats[0];
  std::string path = FlipFile(bc1, {9, 5, 1}, false);
  Bytes bytes = ReadWholeFile(path);
  TextureData data;
  ASSERT_EQ(ReadTextureFile(path.c_str(), &data), 1);
  Bytes images(data.block, data.block + data.size);
  std::string dataName = path + " data";
  for (int from = 0; from < 3; ++from) {
    SCOPED_TRACE(from == 0 ? "from the file" : from == 1 ? "from memory" : "from a TextureData");
    const std::string& name = from == 2 ? dataName : path;
    testing::internal::CaptureStderr();
    FailOneBlockOnThisThread(9 * 5 * 4, 9 * 5 * 4, 0);
    GLuint id = from == 0   ? LoadTextureWithFlags(path.c_str(), kTextureFlipRows)
                : from == 1 ? LoadTextureFromMemory(path.c_str(), bytes.data(), bytes.size(),
                                                    kTextureFlipRows)
                            : LoadTextureFromData(dataName.c_str(), &data, kTextureFlipRows);
    EXPECT_TRUE(StopFailingBlocks());
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(std::string(GetTextureError()), name + ": out of memory to turn its rows");
    EXPECT_EQ(said, std::string(GetTextureError()) + "\n");
    EXPECT_EQ(GetTotalTextureSize(), 0u);
  }
  EXPECT_TRUE(bytes == ReadWholeFile(path));
  EXPECT_TRUE(Bytes(data.block, data.block + data.size) == images);
  FreeTextureData(&data);
  // With memory, the same loads are made.
  GLuint id = LoadTextureWithFlags(path.c_str(), kTextureFlipRows);
  EXPECT_NE(id, 0u) << GetTextureError();
  ReleaseTexture(id);
}

// What the flag leaves as stored, and says so: BC6H, whose blocks neither
// turn nor are made again here, and cube maps, whose faces are sampled by
// direction (turned, each would show another part of the scene): BC1 faces
// of 8 rows (which would turn exactly) and of 12 down to 1 (which would be
// encoded again), pixels, and a KTX cube stored bottom row first. Every
// face of every level reads back as the file holds it, and topRowFirst is
// what the file says.
TEST_P(TextureUpload, Bc6hAndCubeMapsAsStored) {
  UseContext(GetParam());
  std::vector<std::string> paths;
  DdsFile bc6h;
  bc6h.width = bc6h.height = 8;
  SetDdsDx10(&bc6h, 95);
  bc6h.data = Pattern(64, 7);
  paths.push_back(WriteTempFile("as-stored-bc6h.dds", BuildDds(bc6h)));
  const struct {
    const char* name;
    uint32_t dxgi, side, levels;
    size_t faceBytes;
  } cubes[] = {{"as-stored-cube-bc1-8.dds", 71, 8, 4, 8 * (4 + 1 + 1 + 1)},
               {"as-stored-cube-bc1-12.dds", 71, 12, 4, 8 * (9 + 4 + 1 + 1)},
               {"as-stored-cube-rgba8.dds", 28, 5, 3, 4 * (25 + 4 + 1)}};
  for (const auto& c : cubes) {
    DdsFile file;
    file.width = file.height = c.side;
    SetDdsLevels(&file, c.levels);
    SetDdsDx10(&file, c.dxgi);
    file.miscFlag = 0x4;
    SetDdsCube(&file);
    file.data = Pattern(6 * c.faceBytes, c.side);
    paths.push_back(WriteTempFile(c.name, BuildDds(file)));
  }
  KtxFile ktx;
  ktx.glInternalFormat = GL_RGBA8;
  ktx.glBaseInternalFormat = GL_RGBA;
  ktx.glFormat = GL_RGBA;
  ktx.glType = GL_UNSIGNED_BYTE;
  ktx.width = ktx.height = 3;
  ktx.faces = 6;
  ktx.images = {{}};
  for (unsigned face = 0; face < 6; ++face) ktx.images[0].push_back(Pattern(36, face));
  ktx.keyValues = {KtxOrientation("S=r,T=u")};
  paths.push_back(WriteTempFile("as-stored-cube-bottom-first.ktx", BuildKtx(ktx)));
  for (const std::string& path : paths) CheckUpload(path, kTextureFlipRows, GetParam());
}

// Pixels are flipped row for row, and a file that says its first row is
// the bottom one is not flipped again.
TEST_P(TextureUpload, FlippedPixelsAndBottomFirstFiles) {
  UseContext(GetParam());
  KtxFile file;
  file.glInternalFormat = GL_RGB8;
  file.glFormat = GL_RGB;
  file.glType = GL_UNSIGNED_BYTE;
  file.width = 3;
  file.height = 5;
  file.rowBytes = 9;
  file.images = {{Pattern(45, 3)}};
  for (bool bottomFirst : {false, true}) {
    SCOPED_TRACE(bottomFirst ? "bottom row first" : "top row first");
    file.keyValues = {KtxOrientation(bottomFirst ? "S=r,T=u" : "S=r,T=d")};
    std::string path = WriteTempFile(bottomFirst ? "bottom.ktx" : "top.ktx", BuildKtx(file));
    GLuint id = LoadTextureWithFlags(path.c_str(), kTextureFlipRows);
    ASSERT_NE(id, 0u) << GetTextureError();
    Bytes rgb(45);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    Bytes expected = bottomFirst ? file.images[0][0] : FlipRows(file.images[0][0], 3, 5, 3);
    EXPECT_TRUE(rgb == expected);
    ReleaseTexture(id);
  }
}

// Pictures: kTextureFlipRows turns over what comes top row first (TGA as
// its origin bit says) and leaves what comes bottom row first as it is.
TEST_P(TextureUpload, PicturesTurnedOverByTheirOrigin) {
  UseContext(GetParam());
  // 2x3, B, G, R as stored; each row its own colour.
  const Bytes stored = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26};
  TgaFile bottomOrigin;
  bottomOrigin.width = 2;
  bottomOrigin.height = 3;
  bottomOrigin.pixels = stored;
  TgaFile topOrigin = bottomOrigin;
  topOrigin.descriptor = 0x20;
  const struct {
    const char* name;
    Bytes file;
    int topRowFirst;  // what the reader says of its buffer
  } cases[] = {
      {"bottom-origin.tga", BuildTga(bottomOrigin), 1},
      {"top-origin.tga", BuildTga(topOrigin), 0},
      {"rows.bmp",
       BuildBmp(BmpTrueColour(
           2, 3, 24,
           BmpRows({{1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16}, {21, 22, 23, 24, 25, 26}}))),
       0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteTempFile(c.name, c.file);
    ::Decoded plain = CaptureRead([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* ch) {
      return FindImageFormat(c.name)->readFile(path.c_str(), p, w, h, ch);
    });
    ASSERT_EQ(plain.result, 1);
    EXPECT_EQ(GetImageTopRowFirst(), c.topRowFirst);
    Bytes rows[2];
    for (int flip = 0; flip < 2; ++flip) {
      GLuint id = LoadTextureWithFlags(path.c_str(), flip ? kTextureFlipRows : 0);
      ASSERT_NE(id, 0u) << GetTextureError();
      TextureInfo info = {};
      ASSERT_EQ(GetTextureInfo(id, &info), 1);
      EXPECT_EQ(info.topRowFirst, flip ? 0 : c.topRowFirst);
      rows[flip].resize(18);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rows[flip].data());
      ReleaseTexture(id);
    }
    EXPECT_TRUE(rows[0] == plain.pixels) << "without the flag, as the reader hands it out";
    EXPECT_TRUE(rows[1] == (c.topRowFirst ? FlipRows(plain.pixels, 2, 3, 3) : plain.pixels));
  }
  // A failed read says nothing of rows.
  Bytes cut = BuildTga(bottomOrigin);
  cut.resize(20);
  CaptureRead([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* ch) {
    return ReadTgaFromMemory("cut.tga", cut.data(), cut.size(), p, w, h, ch);
  });
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

// Whether colour is premultiplied by alpha: a texture file says so itself
// (DDS: the DX10 alpha mode in the low bits of its second flags, or the
// FourCCs DXT2 and DXT4; KTX2: its descriptor's flag), whatever the load's
// flags, and the reader and the registry tell it alike; a picture is
// premultiplied by a load of 4 channels with kTexturePremultiply.
TEST_P(TextureUpload, PremultipliedColourIsKnown) {
  UseContext(GetParam());
  auto dx10 = [](uint32_t miscFlags2) {
    DdsFile file;
    SetDdsDx10(&file, 77);  // BC3
    file.miscFlags2 = miscFlags2;
    file.data = Pattern(16, 1);
    return BuildDds(file);
  };
  auto fourCc = [](const char(&code)[5]) {
    DdsFile file;
    file.fourCc = FourCcOf(code);
    file.data = Pattern(16, 2);
    return BuildDds(file);
  };
  auto ktx2 = [](uint8_t dfdFlags, uint32_t scheme) {
    Ktx2File file;
    file.vkFormat = 137;  // BC3
    file.colourModel = 130;
    file.dfdFlags = dfdFlags;
    file.scheme = scheme;
    file.levels = {Pattern(16, 3)};
    return BuildKtx2(file);
  };
  KtxFile ktx;
  ktx.images = {{Pattern(8, 4)}};
  const struct {
    const char* name;
    Bytes file;
    uint32_t flags;
    int premultiplied;
  } files[] = {
      {"alpha-mode-2.dds", dx10(2), 0, 1},
      {"alpha-mode-2-among-other-bits.dds", dx10(0xF0 | 2), 0, 1},
      {"alpha-mode-1.dds", dx10(1), kTexturePremultiply, 0},
      {"alpha-mode-3.dds", dx10(3), 0, 0},
      {"dxt2.dds", fourCc("DXT2"), 0, 1},
      {"dxt4.dds", fourCc("DXT4"), 0, 1},
      {"dxt5.dds", fourCc("DXT5"), kTexturePremultiply, 0},
      {"premultiplied.ktx2", ktx2(1, 0), 0, 1},
      {"premultiplied-zstd.ktx2", ktx2(1, 2), 0, 1},
      {"straight.ktx2", ktx2(0, 0), kTexturePremultiply, 0},
      {"other-flags.ktx2", ktx2(0xFE, 0), 0, 0},
      {"any.ktx", BuildKtx(ktx), kTexturePremultiply, 0},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
      TextureData texture;
      memset(&texture, 0xEE, sizeof texture);
      int read = inPlace ? ReadTextureInPlace(f.name, f.file.data(), f.file.size(), &texture)
                         : ReadTextureFromMemory(f.name, f.file.data(), f.file.size(), &texture);
      ASSERT_EQ(read, 1);
      EXPECT_EQ(texture.premultiplied, f.premultiplied) << (inPlace ? "in place" : "from memory");
      FreeTextureData(&texture);
    }
    GLuint id = LoadTextureFromMemory(f.name, f.file.data(), f.file.size(), f.flags);
    ASSERT_NE(id, 0u) << GetTextureError();
    TextureInfo info;
    memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(GetTextureInfo(id, &info), 1);
    EXPECT_EQ(info.premultiplied, f.premultiplied);
    ReleaseTexture(id);
  }

  Bytes rgba = Pattern(4 * 4 * 4, 5);
  TgaFile tga;
  tga.width = tga.height = 4;
  tga.pixelBits = 32;
  tga.descriptor = 8;  // 8 alpha bits
  tga.pixels = rgba;
  const Bytes tgaFile = BuildTga(tga);
  const struct {
    const char* name;
    int channels;  // 0: the TGA file
    uint32_t flags;
    int premultiplied;
  } pictures[] = {
      {"rgba", 4, kTexturePremultiply, 1},
      {"rgba-encoded-mipmaps", 4, kTexturePremultiply | kTextureEncode | kTextureMipmaps, 1},
      {"rgba-straight", 4, kTextureMipmaps, 0},
      {"rgb", 3, kTexturePremultiply, 0},
      {"grey", 1, kTexturePremultiply, 0},
      {"rgba.tga", 0, kTexturePremultiply, 1},
      {"rgba-straight.tga", 0, 0, 0},
  };
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.name);
    GLuint id = p.channels ? LoadTextureFromPixels(p.name, rgba.data(), 4, 4, p.channels, p.flags)
                           : LoadTextureFromMemory(p.name, tgaFile.data(), tgaFile.size(), p.flags);
    ASSERT_NE(id, 0u) << GetTextureError();
    TextureInfo info;
    memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(GetTextureInfo(id, &info), 1);
    EXPECT_EQ(info.premultiplied, p.premultiplied);
    ReleaseTexture(id);
  }
}

// Unpack settings the program left (row length, skips, a bound unpack
// buffer) do not reach the upload, and are there again after it.
TEST_P(TextureUpload, TheProgramsUnpackStateIsKept) {
  UseContext(GetParam());
  std::vector<std::string> paths = UploadFiles();
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, 1 << 16, nullptr, GL_STATIC_DRAW);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 1);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 2);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  // A BC1 file, a BGRA8 one and one of 3-byte pixels in rows of 15 bytes.
  for (const std::string& path : {paths[0], paths[16], paths[23]}) {
    CheckUpload(path, 0, GetParam());
  }
  GLint rowLength = 0, skipRows = 0, skipPixels = 0, bound = 0, alignment = 0;
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
  glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skipRows);
  glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skipPixels);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  EXPECT_EQ(rowLength, 7);
  EXPECT_EQ(skipRows, 1);
  EXPECT_EQ(skipPixels, 2);
  EXPECT_EQ(static_cast<GLuint>(bound), buffer);
  EXPECT_EQ(alignment, 1) << "a load leaves the alignment at 1";
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glDeleteBuffers(1, &buffer);
}

// A file the GL cannot hold is refused before a texture is made.
TEST_P(TextureUpload, PastTheGlsLimitRefused) {
  UseContext(GetParam());
  DdsFile file;
  file.width = 32768;
  file.height = 1;
  SetDdsMasks(&file, 0x20000, 8, 0xFF, 0, 0, 0);
  file.data = Bytes(32768, 1);
  std::string path = WriteTempFile("wide.dds", BuildDds(file));
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadTextureWithFlags(path.c_str(), 0), 0u);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string(GetTextureError()).find("larger than the GL's limit"), std::string::npos)
      << GetTextureError();
  EXPECT_EQ(said, std::string(GetTextureError()) + "\n");
  EXPECT_EQ(GetTotalTextureSize(), 0u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A refused file makes no texture and names the reader's cause.
TEST_P(TextureUpload, RefusedFilesMakeNoTexture) {
  UseContext(GetParam());
  DdsFile file;
  file.data.resize(4);  // a block of 8 bytes cut short
  std::string path = WriteTempFile("cut.dds", BuildDds(file));
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadTextureWithFlags(path.c_str(), 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] The file " + path + " " + GetImageErrorText(kImageTruncated) + "\n");
  EXPECT_EQ(std::string(GetTextureError()), path + " " + GetImageErrorText(kImageTruncated));
  EXPECT_EQ(GetTotalTextureSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, TextureUpload, testing::Values(kCompatibility, kCore),
                         [](const testing::TestParamInfo<Profile>& info) {
                           return std::string(info.param == kCore ? "Core" : "Compatibility");
                         });

// Run with the extensions hidden (MESA_EXTENSION_OVERRIDE, see
// CMakeLists.txt): each format is refused with its name and the missing
// extension, and nothing is left behind.
TEST(TextureUploadWithoutExtensions, FormatsNameTheMissingExtension) {
  if (!getenv("QUILLMERE_EXPECT_NO_BLOCKS")) GTEST_SKIP() << "run with the extensions hidden";
  EnsureGlContext();
  const struct {
    uint32_t dxgi;
    size_t bytes;
    const char* reason;
  } cases[] = {
      {71, 8, "is BC1, which needs GL_EXT_texture_compression_s3tc; the GL lacks it"},
      {78, 16,
       "is BC3 sRGB, which needs GL_EXT_texture_compression_s3tc_srgb (or GL_EXT_texture_sRGB "
       "with S3TC); the GL lacks it"},
      {83, 16, "is BC5, which needs GL_ARB_texture_compression_rgtc; the GL lacks it"},
      {98, 16, "is BC7, which needs GL_ARB_texture_compression_bptc; the GL lacks it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dxgi);
    DdsFile file;
    SetDdsDx10(&file, c.dxgi);
    file.data = Pattern(c.bytes, 1);
    std::string path = WriteTempFile("hidden-" + std::to_string(c.dxgi) + ".dds", BuildDds(file));
    GLuint before = 0;
    glGenTextures(1, &before);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadTextureWithFlags(path.c_str(), 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path + " " + c.reason + "\n");
    EXPECT_EQ(std::string(GetTextureError()), path + " " + c.reason);
    for (GLuint name = before + 1; name < before + 4; ++name) {
      EXPECT_FALSE(glIsTexture(name)) << "a texture was left for a refused format";
    }
    glDeleteTextures(1, &before);
    EXPECT_EQ(GetTotalTextureSize(), 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
}

}  // namespace
