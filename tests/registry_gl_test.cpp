// The registry as a GL library among others: the program's unpack state,
// compressed chains, levels on any number of CPUs, empty pictures, the
// lifetimes of what it hands out, its messages, and loads that run out of
// memory. Every case runs in a compatibility and in a core-profile context.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <squish.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <quillmere/texture_registry.h>
#include "gl_call_count.h"
#include "gl_context.h"
#include "test_support.h"
#include "texture_records.h"

namespace {

const GLenum kNoError = GL_NO_ERROR;

// Every byte of a picture from a fixed generator: noise, the hardest case
// for a filter or an encoder to keep honest.
Bytes NoisePicture(int width, int height, int channels, uint32_t seed) {
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  for (uint8_t& byte : pixels) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  return pixels;
}

// Colours that change smoothly and differ in every channel, as a photo's
// do: R runs along x, G along y, B along both.
Bytes SmoothPicture(int width, int height) {
  Bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(static_cast<uint8_t>(255 * x / (width - 1)));
      pixels.push_back(static_cast<uint8_t>(255 * y / (height - 1)));
      pixels.push_back(static_cast<uint8_t>(255 * (x + y) / (width + height - 2)));
    }
  }
  return pixels;
}

GLint LevelParameter(GLenum name, GLint level) {
  GLint value = -1;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
  return value;
}

GLenum OneChannelReadFormat() {
  return InCoreProfile() ? GL_RED : GL_ALPHA;
}

// A level of the bound texture as the GL holds it: its S3TC blocks, or its
// pixels in the picture's channels.
Bytes ReadLevelBytes(int level, int channels) {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  if (LevelParameter(GL_TEXTURE_COMPRESSED, level)) {
    Bytes blocks(LevelParameter(GL_TEXTURE_COMPRESSED_IMAGE_SIZE, level));
    glGetCompressedTexImage(GL_TEXTURE_2D, level, blocks.data());
    return blocks;
  }
  int width = LevelParameter(GL_TEXTURE_WIDTH, level);
  int height = LevelParameter(GL_TEXTURE_HEIGHT, level);
  GLenum format = channels == 3 ? GL_RGB : channels == 4 ? GL_RGBA : OneChannelReadFormat();
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  glGetTexImage(GL_TEXTURE_2D, level, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

// A level as pixels of the picture's channels, its blocks decoded by
// libsquish where it is compressed.
Bytes ReadLevelPixels(int level, int channels) {
  Bytes bytes = ReadLevelBytes(level, channels);
  if (!LevelParameter(GL_TEXTURE_COMPRESSED, level)) return bytes;
  int width = LevelParameter(GL_TEXTURE_WIDTH, level);
  int height = LevelParameter(GL_TEXTURE_HEIGHT, level);
  Bytes rgba(static_cast<size_t>(width) * height * 4);
  squish::DecompressImage(rgba.data(), width, height, bytes.data(),
                          channels == 4 ? squish::kDxt5 : squish::kDxt1);
  Bytes out;
  for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), &rgba[i], &rgba[i] + channels);
  return out;
}

// Every level of a texture the registry holds, one after another.
std::vector<Bytes> ReadAllLevels(GLuint texture, int channels) {
  TextureInfo info = {};
  EXPECT_EQ(GetTextureInfo(texture, &info), 1);
  glBindTexture(GL_TEXTURE_2D, texture);
  std::vector<Bytes> levels;
  for (int level = 0; level < info.levels; ++level) {
    levels.push_back(ReadLevelBytes(level, channels));
  }
  return levels;
}

std::string FlagsLabel(uint32_t flags) {
  std::string label;
  if (flags & kTextureCompress) label += "C";
  if (flags & kTextureEncode) label += "E";
  if (flags & kTextureMipmaps) label += "M";
  if (flags & kTextureSrgb) label += "S";
  if (flags & kTexturePremultiply) label += "P";
  return label.empty() ? "0" : label;
}

const uint32_t kEveryFlagSet[] = {0,
                                  kTextureCompress,
                                  kTextureEncode,
                                  kTextureMipmaps,
                                  kTextureCompress | kTextureMipmaps,
                                  kTextureEncode | kTextureMipmaps};

struct GlRegistryTest : testing::Test {
  void SetUp() override {
    EnsureGlContext();
    ReleaseAllTextures();
    while (glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override { ReleaseAllTextures(); }
};

// --- The program's unpack state ----------------------------------------------

struct UnpackSetting {
  GLenum name;
  GLint value;
};

// Every setting a 2D upload from client memory reads, and the ones a 3D
// upload adds, at values no tightly packed picture has.
const UnpackSetting kHostileUnpack[] = {{GL_UNPACK_ROW_LENGTH, 45}, {GL_UNPACK_SKIP_ROWS, 3},
                                        {GL_UNPACK_SKIP_PIXELS, 2}, {GL_UNPACK_IMAGE_HEIGHT, 50},
                                        {GL_UNPACK_SKIP_IMAGES, 1}, {GL_UNPACK_ALIGNMENT, 8}};

void SetDefaultUnpack() {
  for (const UnpackSetting& s : kHostileUnpack) {
    glPixelStorei(s.name, s.name == GL_UNPACK_ALIGNMENT ? 4 : 0);
  }
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

GLint Integer(GLenum name) {
  GLint value = -1;
  glGetIntegerv(name, &value);
  return value;
}

// With the program's unpack settings at hostile values and a buffer bound
// for unpacking, every kind of load uploads exactly what it uploads with
// the GL's defaults, and gives every setting back but the alignment, which
// it leaves at 1.
TEST_F(GlRegistryTest, LoadsUnderAHostileUnpackStateUploadTheirPictureAndGiveTheStateBack) {
  const int kWidth = 37, kHeight = 29;  // rows of no aligned length
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, 4096, nullptr, GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  for (int channels : {1, 3, 4}) {
    for (uint32_t flags : kEveryFlagSet) {
      std::string label = std::to_string(channels) + "-" + FlagsLabel(flags);
      SCOPED_TRACE(label);
      Bytes pixels = NoisePicture(kWidth, kHeight, channels, 7);
      SetDefaultUnpack();
      GLuint plain = LoadTextureFromPixels(("plain-" + label).c_str(), pixels.data(), kWidth,
                                           kHeight, channels, flags);
      ASSERT_NE(plain, 0u) << GetTextureError();
      std::vector<Bytes> expected = ReadAllLevels(plain, channels);

      for (const UnpackSetting& s : kHostileUnpack) glPixelStorei(s.name, s.value);
      glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
      GLuint texture = LoadTextureFromPixels(("hostile-" + label).c_str(), pixels.data(), kWidth,
                                             kHeight, channels, flags);

      ASSERT_NE(texture, 0u) << GetTextureError();
      EXPECT_EQ(glGetError(), kNoError);
      EXPECT_EQ(Integer(GL_TEXTURE_BINDING_2D), static_cast<GLint>(texture));
      for (const UnpackSetting& s : kHostileUnpack) {
        EXPECT_EQ(Integer(s.name), s.name == GL_UNPACK_ALIGNMENT ? 1 : s.value)
            << "unpack setting 0x" << std::hex << s.name;
      }
      EXPECT_EQ(Integer(GL_PIXEL_UNPACK_BUFFER_BINDING), static_cast<GLint>(buffer));
      SetDefaultUnpack();
      EXPECT_EQ(ReadAllLevels(texture, channels), expected);
      if (!(flags & (kTextureCompress | kTextureEncode))) {
        EXPECT_EQ(ReadAllLevels(texture, channels)[0], pixels);
      }
    }
  }
  glDeleteBuffers(1, &buffer);
}

// Only what differs from what the upload needs is set, and given back: a
// program at the GL's defaults (the demo) sees the one alignment call it
// always has.
TEST_F(GlRegistryTest, SetsOnlyTheUnpackValuesThatDiffer) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, 64, nullptr, GL_STATIC_DRAW);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  const struct {
    const char* label;
    GLint alignment, rowLength;
    bool bufferBound;
    int pixelStores, bufferBinds;
  } cases[] = {
      {"defaults", 4, 0, false, 1, 0},      {"alignment already 1", 1, 0, false, 0, 0},
      {"a row length", 1, 45, false, 2, 0}, {"a buffer bound", 1, 0, true, 0, 2},
      {"everything", 2, 45, true, 3, 2},
  };
  Bytes pixels = NoisePicture(5, 3, 3, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetDefaultUnpack();
    glPixelStorei(GL_UNPACK_ALIGNMENT, c.alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, c.rowLength);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, c.bufferBound ? buffer : 0);
    ResetGlCallCount();
    GLuint texture = LoadTextureFromPixels(c.label, pixels.data(), 5, 3, 3, kTextureCompress);
    ASSERT_NE(texture, 0u) << GetTextureError();
    EXPECT_EQ(g_glCalls.pixelStore, c.pixelStores);
    EXPECT_EQ(g_glCalls.bindBuffer, c.bufferBinds);
    EXPECT_EQ(glGetError(), kNoError);
  }
  SetDefaultUnpack();
  glDeleteBuffers(1, &buffer);
}

// --- Mipmap chains -------------------------------------------------------------

std::vector<double> ChannelMeans(const Bytes& pixels, int channels) {
  std::vector<double> sums(channels, 0);
  for (size_t i = 0; i < pixels.size(); ++i) sums[i % channels] += pixels[i];
  for (double& sum : sums) sum /= static_cast<double>(pixels.size() / channels);
  return sums;
}

// Every level of every chain keeps the picture's mean colour within a few
// values, however the chain is made and whoever encodes it: DXT1's steps of
// 8 and 4 values cost up to 4 alone. Levels smaller than a block are left
// out but for the last, the picture's mean itself. (A chain the GL makes
// from the blocks of a compressed level 0 drifts by 70 there.)
TEST_F(GlRegistryTest, EveryLevelOfAChainKeepsThePicturesMean) {
  const int kWidth = 61, kHeight = 45;
  Bytes pixels = SmoothPicture(kWidth, kHeight);
  std::vector<double> mean = ChannelMeans(pixels, 3);
  for (uint32_t flags :
       {kTextureMipmaps, kTextureCompress | kTextureMipmaps, kTextureEncode | kTextureMipmaps}) {
    SCOPED_TRACE(FlagsLabel(flags));
    GLuint texture = LoadTextureFromPixels(("chain-" + FlagsLabel(flags)).c_str(), pixels.data(),
                                           kWidth, kHeight, 3, flags);
    ASSERT_NE(texture, 0u) << GetTextureError();
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    ASSERT_EQ(info.levels, 6);  // 61x45 down to 1x1
    glBindTexture(GL_TEXTURE_2D, texture);
    for (int level = 0; level < info.levels; ++level) {
      bool wholeBlocks = LevelParameter(GL_TEXTURE_WIDTH, level) >= 4 &&
                         LevelParameter(GL_TEXTURE_HEIGHT, level) >= 4;
      if (!wholeBlocks && level + 1 < info.levels) continue;
      std::vector<double> levelMean = ChannelMeans(ReadLevelPixels(level, 3), 3);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(levelMean[ch], mean[ch], 6.0) << "level " << level << " channel " << ch;
      }
    }
  }
}

// The bands a level is filtered in do not follow the number of CPUs: the
// same picture and flags give the same bytes on one CPU as on many.
TEST_F(GlRegistryTest, LevelsAreTheSameBytesOnAnyNumberOfCpus) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int usable = CPU_COUNT(&all);
  if (usable < 2) GTEST_SKIP() << "one CPU only";
  const int kWidth = 999, kHeight = 1001;
  const struct {
    int channels;
    uint32_t flags;
  } cases[] = {{3, kTextureEncode | kTextureMipmaps},
               {4, kTextureEncode | kTextureMipmaps},
               {3, kTextureCompress | kTextureMipmaps},
               {1, kTextureEncode | kTextureMipmaps},
               {3, kTextureSrgb | kTextureMipmaps},
               {4, kTextureSrgb | kTextureEncode | kTextureMipmaps | kTexturePremultiply}};
  for (const auto& c : cases) {
    std::string label = std::to_string(c.channels) + "-" + FlagsLabel(c.flags);
    SCOPED_TRACE(label);
    Bytes pixels = NoisePicture(kWidth, kHeight, c.channels, 5);
    std::map<int, std::vector<Bytes>> levelsOn;
    for (int cpus : {1, std::min(10, usable)}) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      std::string name = label + "-on-" + std::to_string(cpus);
      GLuint texture =
          LoadTextureFromPixels(name.c_str(), pixels.data(), kWidth, kHeight, c.channels, c.flags);
      ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
      ASSERT_NE(texture, 0u) << GetTextureError();
      levelsOn[cpus] = ReadAllLevels(texture, c.channels);
    }
    const std::vector<Bytes>& one = levelsOn.begin()->second;
    const std::vector<Bytes>& many = levelsOn.rbegin()->second;
    ASSERT_EQ(one.size(), many.size());
    for (size_t level = 0; level < one.size(); ++level) {
      EXPECT_TRUE(one[level] == many[level]) << "level " << level << " differs";
    }
  }
}

// --- Empty pictures --------------------------------------------------------------

// A picture of no pixels is a texture of no bytes, whatever the flags: no
// levels are made of it, and nothing is counted.
TEST_F(GlRegistryTest, EmptyPicturesHoldNothingWhateverTheFlags) {
  const struct { int width, height; } sizes[] = {{0, 256}, {256, 0}, {0, 0}};
  for (const auto& size : sizes) {
    for (int channels : {1, 3, 4}) {
      for (uint32_t flags : kEveryFlagSet) {
        std::string name = std::to_string(size.width) + "x" + std::to_string(size.height) + "-" +
                           std::to_string(channels) + "-" + FlagsLabel(flags);
        SCOPED_TRACE(name);
        GLuint texture =
            LoadTextureFromPixels(name.c_str(), nullptr, size.width, size.height, channels, flags);
        ASSERT_NE(texture, 0u) << GetTextureError();
        EXPECT_EQ(glGetError(), kNoError);
        EXPECT_EQ(GetTextureSize(texture), 0u);
        TextureInfo info = {};
        ASSERT_EQ(GetTextureInfo(texture, &info), 1);
        EXPECT_EQ(info.levels, 1);
        EXPECT_EQ(info.sizeBytes, 0u);
        GLint minFilter = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
        EXPECT_EQ(minFilter, GL_LINEAR);
      }
    }
  }
  EXPECT_EQ(GetTotalTextureSize(), 0u);
  // The same from a file of no pixels.
  Bytes tga = BuildTga(TgaTrueColour(2, 0, 256, 24, {}));
  GLuint texture = LoadTextureFromMemory("empty.tga", tga.data(), tga.size(), kTextureMipmaps);
  ASSERT_NE(texture, 0u) << GetTextureError();
  EXPECT_EQ(GetTextureSize(texture), 0u);
}

// --- Lifetimes ----------------------------------------------------------------------

// The reason's text stays where it is: a pointer kept from one failed load
// still reads (the latest reason) after the next ones, longer or empty.
TEST_F(GlRegistryTest, AKeptReasonStaysReadable) {
  ASSERT_EQ(LoadTexture(nullptr, false), 0u);
  const char* kept = GetTextureError();
  ASSERT_STRNE(kept, "");
  std::string longName(600, 'n');
  longName += ".png";
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadTextureFromMemory(longName.c_str(), "x", 1, 0), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(GetTextureError(), kept);
  EXPECT_NE(std::string(kept).find(longName), std::string::npos);
  Bytes pixels(3, 9);
  ASSERT_NE(LoadTextureFromPixels("kept-reason", pixels.data(), 1, 1, 3, 0), 0u);
  EXPECT_EQ(GetTextureError(), kept);
  EXPECT_STREQ(kept, "");
}

TEST_F(GlRegistryTest, TheCountStopsAtItsLargestValue) {
  Bytes pixels(3, 9);
  GLuint texture = LoadTextureFromPixels("counted", pixels.data(), 1, 1, 3, 0);
  ASSERT_NE(texture, 0u);
  ASSERT_TRUE(quillmere::SetTextureRefCount("counted", INT32_MAX - 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LoadTextureFromPixels("counted", pixels.data(), 1, 1, 3, 0), texture);
  }
  TextureInfo info = {};
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.refCount, INT32_MAX);
  EXPECT_EQ(ReleaseTexture(texture), INT32_MAX - 1);
  EXPECT_TRUE(glIsTexture(texture));
}

TEST_F(GlRegistryTest, InfoOfATextureNotHeldLeavesTheStructAlone) {
  Bytes pixels(3, 9);
  GLuint texture = LoadTextureFromPixels("described", pixels.data(), 1, 1, 3, 0);
  ASSERT_NE(texture, 0u);
  ASSERT_EQ(ReleaseTexture(texture), 0);
  TextureInfo info;
  memset(&info, 0xAB, sizeof info);
  for (unsigned int name : {0u, texture, texture + 1000}) {
    EXPECT_EQ(GetTextureInfo(name, &info), 0);
    EXPECT_EQ(info.width, static_cast<int32_t>(0xABABABAB));
    EXPECT_EQ(info.sizeBytes, 0xABABABABABABABABull);
  }
}

// --- Messages (a process of their own: the handler is the whole process's) ---------

void CollectLine(const char* line, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// Loads that the registry and a reader refuse, each with a line.
void LoadRefusedPictures() {
  Bytes pixels(20, 1);
  LoadTextureFromPixels("five-channels", pixels.data(), 2, 2, 5, 0);
  LoadTextureFromMemory("picture.svg", pixels.data(), pixels.size(), 0);
  TgaFile noData;
  noData.imageType = 0;
  Bytes tga = BuildTga(noData);
  LoadTextureFromMemory("nothing.tga", tga.data(), tga.size(), 0);
}

TEST(RegistryMessages, AHandlerGetsEveryLineAndASilencedLibraryPrintsNothing) {
  if (!getenv("QUILLMERE_RUN_APART")) GTEST_SKIP() << "runs in a process of its own";
  EnsureGlContext();
  // Before any handler, the lines are printed where they always were.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LoadRefusedPictures();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unsupported channel count 5 in five-channels\nUnsupported image format\n");
  EXPECT_NE(out.find("[ERROR] "), std::string::npos) << out;

  std::vector<std::string> lines;
  SetMessageHandler(CollectLine, &lines);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LoadRefusedPictures();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Unsupported channel count 5 in five-channels");
  EXPECT_EQ(lines[1], "Unsupported image format");
  EXPECT_EQ(lines[2] + "\n", out);  // the reader's line, without its newline

  SetMessageHandler(nullptr, nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LoadRefusedPictures();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_STRNE(GetTextureError(), "");  // the reason is still kept
}

// A named handler is given each line's file: the registry's lines, the
// readers' (said at once or kept by a batch's worker), a warning; NULL for
// a line about no name. The lines are those the plain handler gets.
struct NamedLine {
  std::string name, line;
};

void CollectNamedLine(const char* name, const char* line, void* user) {
  static_cast<std::vector<NamedLine>*>(user)->push_back(NamedLine{name ? name : "(none)", line});
}

TEST(RegistryMessages, ANamedHandlerIsGivenEachLinesFile) {
  if (!getenv("QUILLMERE_RUN_APART")) GTEST_SKIP() << "runs in a process of its own";
  EnsureGlContext();
  ReleaseAllTextures();
  std::vector<std::string> plain;
  SetMessageHandler(CollectLine, &plain);
  LoadRefusedPictures();
  std::vector<NamedLine> named;
  SetNamedMessageHandler(CollectNamedLine, &named);
  ReleaseAllTextures();
  LoadRefusedPictures();
  ASSERT_EQ(named.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(named[i].line, plain[i]);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].name, "five-channels");
  EXPECT_EQ(named[1].name, "picture.svg");
  EXPECT_EQ(named[2].name, "nothing.tga");  // the reader's own line

  named.clear();
  TgaFile noData;
  noData.imageType = 0;
  std::string broken = WriteTempFile("broken-in-a-batch.tga", BuildTga(noData));
  Bytes pixels(12, 3);
  ASSERT_NE(LoadTextureFromPixels("loaded-twice", pixels.data(), 2, 2, 3, 0), 0u);
  const char* names[] = {broken.c_str(), "loaded-twice", nullptr};
  for (bool background : {false, true}) {
    if (background) {
      ReleaseAllTextures();
      ASSERT_NE(LoadTextureFromPixels("loaded-twice", pixels.data(), 2, 2, 3, 0), 0u);
      uint32_t batch = BeginLoadTextures(names, 3, kTextureMipmaps);
      while (PollLoadTextures(batch, 5.0, nullptr) == 0) {
      }
    } else {
      LoadTextures(names, 3, kTextureMipmaps, nullptr);
    }
  }
  LoadTextureWithFlags(nullptr, 0);
  std::vector<std::string> got;
  for (const NamedLine& l : named) got.push_back(l.name + ": " + l.line.substr(0, 8));
  // Each round: the reader's line for the broken file, the warning for the
  // name loaded with other flags, and the null name's line.
  std::vector<std::string> want;
  for (int round = 0; round < 2; ++round) {
    want.push_back(broken + ": [ERROR] ");
    want.push_back("loaded-twice: [WARNING");
    want.push_back("(none): No file ");
  }
  want.push_back("(none): No file ");
  EXPECT_EQ(got, want);
  SetMessageHandler(nullptr, nullptr);
}

// --- Out of memory (a process of its own: the limit is the whole process's) --------

size_t AddressSpaceInUse() {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (!statm || fscanf(statm, "%lu", &pages) != 1) pages = 0;
  if (statm) fclose(statm);
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Under an address-space limit that grows from nothing to enough, every
// load either makes its texture or gives 0 with a reason: no exception,
// no GL error, no texture name left behind, nothing stored.
TEST(RegistryOutOfMemory, LoadsUnderAnAddressSpaceLimitFailCleanly) {
  if (!getenv("QUILLMERE_RUN_APART")) GTEST_SKIP() << "runs in a process of its own";
#if defined(QUILLMERE_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  EnsureGlContext();
  ReleaseAllTextures();
  SetMessageHandler(nullptr, nullptr);
  const int kSide = 512;
  Bytes pixels = NoisePicture(kSide, kSide, 4, 3);
  Bytes tga = BuildTga(TgaTrueColour(2, kSide, kSide, 32, pixels));
  struct Load {
    const char* label;
    bool fromFile;
    uint32_t flags;
  };
  const Load loads[] = {
      {"pixels-EM", false, kTextureEncode | kTextureMipmaps},
      {"pixels-CM", false, kTextureCompress | kTextureMipmaps},
      {"pixels-E", false, kTextureEncode},
      {"pixels-M", false, kTextureMipmaps},
      {"memory-EM.tga", true, kTextureEncode | kTextureMipmaps},
      {"memory-0.tga", true, 0},
  };
  auto loadOne = [&](const Load& load) {
    return load.fromFile
               ? LoadTextureFromMemory(load.label, tga.data(), tga.size(), load.flags)
               : LoadTextureFromPixels(load.label, pixels.data(), kSide, kSide, 4, load.flags);
  };
  // Once with no limit, so that llvmpipe compiles what these loads need (its
  // compiler ends the process when it runs out of memory) before any limit.
  for (const Load& load : loads) {
    GLuint texture = loadOne(load);
    ASSERT_NE(texture, 0u) << GetTextureError();
    ReleaseTexture(texture);
  }
  rlimit unlimited;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &unlimited), 0);
  int refusals = 0;
  // Each load from no room at all up, in small steps, until it makes its
  // texture: the allocations on its way fail one after another.
  for (const Load& load : loads) {
    bool loaded = false;
    for (size_t extra = 0; !loaded && extra <= (32u << 20); extra += (64u << 10)) {
      SCOPED_TRACE(std::string(load.label) + " with " + std::to_string(extra >> 10) + " KiB");
      ResetGlCallCount();
      rlimit limit = unlimited;
      limit.rlim_cur = AddressSpaceInUse() + extra;
      ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
      GLuint texture = loadOne(load);
      ASSERT_EQ(setrlimit(RLIMIT_AS, &unlimited), 0);
      EXPECT_EQ(glGetError(), kNoError);
      EXPECT_EQ(g_glCalls.genTextures - g_glCalls.deleteTextures, texture ? 1 : 0);
      if (texture) {
        loaded = true;
        EXPECT_STREQ(GetTextureError(), "");
        EXPECT_EQ(ReleaseTexture(texture), 0);
      } else {
        std::string reason = GetTextureError();
        EXPECT_NE(reason.find(load.label), std::string::npos) << reason;
        EXPECT_TRUE(quillmere::CopyTextureRecords().empty());
        ++refusals;
      }
    }
    EXPECT_TRUE(loaded) << load.label << " never loaded";
  }
  EXPECT_GT(refusals, 0) << "no limit was tight enough to refuse a load";
}

}  // namespace
