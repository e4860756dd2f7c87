// Batches against single loads: LoadTextures, and BeginLoadTextures polled
// to the end, give what a loop of LoadTextureWithFlags gives, name for name
// (records, every level read back from the GL, reasons, printed lines),
// with worker threads and where none can be started; only the GL thread
// calls the GL (gl_thread_watch.h); a repeated name is read once, on a
// worker; cancelled batches leave no thread but the work pool's and no
// record of a name not in, and stop the levels a worker is making; a worker that runs out of
// memory fails its name alone. Runs in a compatibility and in a 3.3
// core-profile context.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quillmere/texture_registry.h>
#include "alloc_watch.h"
#include "gl_context.h"
#include "gl_thread_watch.h"
#include "png_files.h"
#include "test_support.h"
#include "texture_batch.h"
#include "texture_files.h"
#include "texture_levels.h"
#include "texture_loads.h"
#include "texture_records.h"
#include "work_pool.h"

using quillmere::TextureRecord;

// Thread starts asked for by our objects (linked with
// --wrap=pthread_create) fail while g_noThreads is set, as where the
// process may start no more.
static std::atomic<bool> g_noThreads{false};
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
  if (g_noThreads.load()) return EAGAIN;
  return __real_pthread_create(thread, attributes, run, argument);
}

// While g_releaseAtJoin is set, the next thread join asked for by our
// objects (--wrap=pthread_join) first lets a thread held by the block log
// go on (alloc_watch.h): a batch's cancel joins its workers only once it
// has told them to stop, so what the held worker does from there on, it
// does after the cancel.
// A cancel stops the batch's job set once its stop flag is set: the worker
// held in a level is let go there (StopWorkPool, or ReleaseWorkPool for a
// background batch, wrapped at link time by their mangled names).
static std::atomic<bool> g_releaseAtStop{false}, g_releasedAtStop{false};
extern "C" void __real__ZN9quillmere12StopWorkPoolEPNS_8WorkPoolE(quillmere::WorkPool* pool);
extern "C" void __wrap__ZN9quillmere12StopWorkPoolEPNS_8WorkPoolE(quillmere::WorkPool* pool) {
  if (g_releaseAtStop.exchange(false)) g_releasedAtStop = ReleaseHeldThread();
  __real__ZN9quillmere12StopWorkPoolEPNS_8WorkPoolE(pool);
}
// A background batch given up this way is freed by its last worker:
// g_batchFreed says when, so that what that worker logged can be read.
static void (*g_batchRelease)(void*) = nullptr;
static std::atomic<bool> g_batchFreed{false};
static void NoteBatchFreed(void* work) {
  g_batchRelease(work);
  g_batchFreed = true;
}
extern "C" void __real__ZN9quillmere15ReleaseWorkPoolEPNS_8WorkPoolEPFvPvES2_(
    quillmere::WorkPool* pool, void (*release)(void*), void* work);
extern "C" void __wrap__ZN9quillmere15ReleaseWorkPoolEPNS_8WorkPoolEPFvPvES2_(
    quillmere::WorkPool* pool, void (*release)(void*), void* work) {
  if (g_releaseAtStop.exchange(false)) {
    g_releasedAtStop = ReleaseHeldThread();
    g_batchRelease = release;
    g_batchFreed = false;
    release = NoteBatchFreed;
  }
  __real__ZN9quillmere15ReleaseWorkPoolEPNS_8WorkPoolEPFvPvES2_(pool, release, work);
}

namespace {

const GLenum kNoError = GL_NO_ERROR;

// A bottom-up BMP of 24 bits, its values made up from x, y and seed.
Bytes MakeBmp(int width, int height, int seed) {
  std::vector<Bytes> rows(height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 3; ++x) rows[y].push_back((x * 5 + y * 11 + seed) & 0xff);
  }
  return BuildBmp(BmpTrueColour(width, height, 24, BmpRows(rows)));
}

// A TGA of 32 bits with 8 alpha bits, bottom row first unless topFirst.
Bytes MakeTga(int width, int height, uint32_t seed, bool topFirst = false) {
  TgaFile file = TgaTrueColour(2, width, height, 32, Noise(size_t{4} * width * height, seed));
  file.descriptor = topFirst ? 0x28 : 0x08;
  return BuildTga(file);
}

Bytes MakePng(int width, int height, int channels, uint32_t seed, bool badCrc = false) {
  PngChunk header = PngHeader(width, height, 8, channels == 4 ? 6 : channels == 3 ? 2 : 0);
  header.badCrc = badCrc;
  size_t row = static_cast<size_t>(width) * channels;
  Bytes rows = Noise(row * height, seed);
  return BuildPng({header, PngData(FilterPngRows(rows, row, channels, 4)), kPngEnd});
}

// A JPEG as cjpeg writes it (options such as "-grayscale").
Bytes MakeJpeg(int width, int height, const std::string& options) {
  std::string in = WritePpm("for-cjpeg.ppm", width, height, MakePicture(width, height));
  std::string out = TempPath("from-cjpeg.jpg");
  EXPECT_EQ(RunCommand("cjpeg " + options + " " + in + " > " + out), 0);
  return ReadWholeFile(out);
}

Bytes MakeDdsBc1(int side, int levels, uint32_t seed) {
  DdsFile file;
  file.width = file.height = side;
  SetDdsLevels(&file, levels);
  size_t bytes = 0;
  for (int level = 0; level < levels; ++level) {
    int s = std::max(1, side >> level);
    bytes += size_t{8} * ((s + 3) / 4) * ((s + 3) / 4);
  }
  file.data = Noise(bytes, seed);
  return BuildDds(file);
}

// Uncompressed RGBA, one level; six faces when cube.
Bytes MakeDdsRgba(int side, bool cube, uint32_t seed) {
  DdsFile file;
  file.width = file.height = side;
  SetDdsMasks(&file, 0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  if (cube) SetDdsCube(&file);
  file.data = Noise(size_t{4} * side * side * (cube ? 6 : 1), seed);
  return BuildDds(file);
}

// RGB8 with rows padded to 4 bytes, two levels, bottom row first.
Bytes MakeKtxRgb() {
  KtxFile file;
  file.glInternalFormat = 0x8051;  // GL_RGB8
  file.glFormat = GL_RGB;
  file.glType = GL_UNSIGNED_BYTE;
  file.width = 5;
  file.height = 3;
  file.levels = 2;
  file.keyValues = {KtxOrientation("S=r,T=u")};
  file.images = {{Noise(45, 1)}, {Noise(6, 2)}};
  file.rowBytes = 15;
  return BuildKtx(file);
}

// vkFormat 37 (RGBA8) or 131 (BC1); scheme 2 compresses the levels with
// Zstandard.
Bytes MakeKtx2(uint32_t vkFormat, int side, int levels, uint32_t scheme, uint32_t seed) {
  Ktx2File file;
  file.vkFormat = vkFormat;
  file.width = file.height = side;
  file.levelCount = levels;
  file.scheme = scheme;
  file.levels.clear();
  for (int level = 0; level < levels; ++level) {
    int s = std::max(1, side >> level);
    size_t bytes = vkFormat == 37 ? size_t{4} * s * s : size_t{8} * ((s + 3) / 4) * ((s + 3) / 4);
    file.levels.push_back(Noise(bytes, seed + level));
  }
  return BuildKtx2(file);
}

// Every format, a cube map, a chain that stops short, files that fail in
// the reader, for their ending, in the GL's limit and for being missing,
// a null name, and repeats of names that load and of names that fail.
// Written once per process.
const std::vector<const char*>& MixedNames() {
  static std::vector<std::string> paths;
  static std::vector<const char*> names;
  if (!names.empty()) return names;
  PcxFile pcx = PcxPicture(20, 12, 1, 20);
  pcx.scanlines.clear();
  for (int y = 0; y < 12; ++y) pcx.scanlines.push_back(Noise(20, 40 + y));
  PcxFile rgbPcx = PcxPicture(7, 5, 3, 8);
  rgbPcx.scanlines.clear();
  for (int line = 0; line < 15; ++line) rgbPcx.scanlines.push_back(Noise(8, 60 + line));
  rgbPcx.endPalette = false;
  std::vector<Bytes> wideRow = {Bytes(16385 * 3, 7)};
  const std::pair<const char*, Bytes> files[] = {
      {"picture.bmp", MakeBmp(40, 24, 1)},
      {"palette.pcx", BuildPcx(pcx)},
      {"planes.pcx", BuildPcx(rgbPcx)},
      {"alpha.tga", MakeTga(24, 20, 3)},
      {"top-first.tga", MakeTga(9, 6, 4, true)},
      {"large.tga", MakeTga(512, 256, 5)},
      {"rgba.png", MakePng(33, 17, 4, 6)},
      {"grey.png", MakePng(12, 10, 1, 7)},
      {"photo.jpg", MakeJpeg(30, 18, "-quality 90")},
      {"grey.jpg", MakeJpeg(16, 16, "-grayscale")},
      {"bc1-chain.dds", MakeDdsBc1(8, 4, 8)},
      {"rgba-cube.dds", MakeDdsRgba(4, true, 9)},
      {"rows.ktx", MakeKtxRgb()},
      {"short-chain.ktx2", MakeKtx2(37, 8, 2, 2, 10)},
      {"bc1.ktx2", MakeKtx2(131, 8, 4, 0, 11)},
      // Refused.
      {"broken.png", MakePng(4, 4, 3, 12, true)},
      {"cut.bmp", Cut(MakeBmp(8, 8, 2), 60)},
      {"picture.svg", MakeBmp(2, 2, 3)},
      {"wide.bmp", BuildBmp(BmpTrueColour(16385, 1, 24, BmpRows(wideRow)))},
      {"broken.dds", Cut(MakeDdsBc1(8, 1, 13), 100)},
  };
  for (const auto& file : files) paths.push_back(WriteTempFile(file.first, file.second));
  paths.push_back(TempPath("missing.pcx"));
  for (const std::string& path : paths) names.push_back(path.c_str());
  names.push_back(nullptr);
  names.push_back(paths[0].c_str());   // picture.bmp again
  names.push_back(paths[15].c_str());  // broken.png again
  names.push_back(nullptr);
  names.push_back(paths[11].c_str());  // the cube again
  return names;
}
const size_t kMixedLoadable = 15;  // the files above that make a texture

// Distinct files of the same kind, for batches that take a while.
std::vector<std::string> ManyFiles(const std::string& stem, int count, int side) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(
        WriteTempFile(stem + "-" + std::to_string(i) + ".tga", MakeTga(side, side, 100 + i)));
  }
  return paths;
}

std::vector<const char*> NamesOf(const std::vector<std::string>& paths) {
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  return names;
}

// The ways in that are compared with a loop of single loads.
enum Way { kLoop, kBatch, kBackground, kBatchWithoutThreads, kBackgroundWithoutThreads };
const Way kBatchWays[] = {kBatch, kBackground, kBatchWithoutThreads, kBackgroundWithoutThreads};

const char* WayName(Way way) {
  switch (way) {
    case kLoop:
      return "a loop of LoadTextureWithFlags";
    case kBatch:
      return "LoadTextures";
    case kBackground:
      return "BeginLoadTextures, polled";
    case kBatchWithoutThreads:
      return "LoadTextures where no thread can be started";
    case kBackgroundWithoutThreads:
      return "BeginLoadTextures where no thread can be started";
  }
  return "?";
}

// The tasks (threads) of this process.
int CountThreads() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int count = 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Polls batch at a budget of half a millisecond until it is in: every poll
// but the last returns 0, the last 1, and one more -1.
void PollToTheEnd(uint32_t batch, unsigned int* textures) {
  auto start = std::chrono::steady_clock::now();
  int polls = 0;
  for (;;) {
    int result = PollLoadTextures(batch, 0.5, textures);
    ++polls;
    if (result == 1) break;
    EXPECT_EQ(result, 0) << "poll " << polls;
    if (result != 0) return;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
      ADD_FAILURE() << "the batch was not in after " << polls << " polls";
      CancelLoadTextures(batch);
      return;
    }
  }
  EXPECT_EQ(PollLoadTextures(batch, 0.5, textures), -1) << "a batch that is over";
}

// Loads names one way; textures[i] gets names[i]'s texture. Returns what
// the way says it made (the loop: the textures it got).
uint32_t LoadWay(Way way, const std::vector<const char*>& names, uint32_t flags,
                 unsigned int* textures) {
  uint32_t count = static_cast<uint32_t>(names.size());
  uint32_t made = 0;
  g_noThreads = way == kBatchWithoutThreads || way == kBackgroundWithoutThreads;
  switch (way) {
    case kLoop:
      for (uint32_t i = 0; i < count; ++i) {
        textures[i] = LoadTextureWithFlags(names[i], flags);
        made += textures[i] != 0;
      }
      break;
    case kBatch:
    case kBatchWithoutThreads:
      made = LoadTextures(names.data(), count, flags, textures);
      break;
    case kBackground:
    case kBackgroundWithoutThreads: {
      int threads = CountThreads();
      uint32_t batch = BeginLoadTextures(names.data(), count, flags);
      EXPECT_NE(batch, 0u);
      if (g_noThreads) {
        EXPECT_EQ(CountThreads(), threads) << "a thread started";
      }
      PollToTheEnd(batch, textures);
      for (uint32_t i = 0; i < count; ++i) made += textures[i] != 0;
      break;
    }
  }
  g_noThreads = false;
  return made;
}

// --- What a load left: records, the GL's texture, reasons ----------------------------

GLint LevelParameter(GLenum target, GLint level, GLenum name) {
  GLint value = 0;
  glGetTexLevelParameteriv(target, level, name, &value);
  return value;
}

struct LevelRead {
  GLint width, height, internalFormat;
  Bytes bytes;  // S3TC blocks as the GL holds them, or the pixels as RGBA
  bool operator==(const LevelRead& o) const {
    return width == o.width && height == o.height && internalFormat == o.internalFormat &&
           bytes == o.bytes;
  }
};

struct TextureRead {
  std::vector<GLint> parameters;
  std::vector<LevelRead> levels;  // face by face, each from level 0 to its last
};

// The texture's parameters and every level of every face, read back.
TextureRead ReadTexture(const TextureRecord& record) {
  TextureRead read;
  glBindTexture(record.target, record.id);
  for (GLenum name :
       {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T,
        GL_TEXTURE_BASE_LEVEL, GL_TEXTURE_MAX_LEVEL, GL_TEXTURE_SWIZZLE_R, GL_TEXTURE_SWIZZLE_G,
        GL_TEXTURE_SWIZZLE_B, GL_TEXTURE_SWIZZLE_A}) {
    GLint value = -1;
    glGetTexParameteriv(record.target, name, &value);
    read.parameters.push_back(value);
  }
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  bool cube = record.target == GL_TEXTURE_CUBE_MAP;
  for (int face = 0; face < (cube ? 6 : 1); ++face) {
    GLenum target = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
    for (GLint level = 0; level < 32; ++level) {
      LevelRead l = {LevelParameter(target, level, GL_TEXTURE_WIDTH),
                     LevelParameter(target, level, GL_TEXTURE_HEIGHT),
                     LevelParameter(target, level, GL_TEXTURE_INTERNAL_FORMAT),
                     {}};
      if (l.width == 0) break;
      if (LevelParameter(target, level, GL_TEXTURE_COMPRESSED)) {
        l.bytes.resize(LevelParameter(target, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE));
        glGetCompressedTexImage(target, level, l.bytes.data());
      } else {
        l.bytes.resize(size_t{4} * l.width * l.height);
        glGetTexImage(target, level, GL_RGBA, GL_UNSIGNED_BYTE, l.bytes.data());
      }
      read.levels.push_back(l);
    }
  }
  EXPECT_EQ(glGetError(), kNoError) << "reading texture " << record.id;
  return read;
}

// Everything a run of loads leaves that a caller can see.
struct Outcome {
  uint32_t made;
  std::vector<unsigned int> textures;
  std::string lastReason;            // GetTextureError() afterwards
  std::vector<std::string> reasons;  // GetTextureErrorFor(names[i]); "" for a null name
  std::map<std::string, TextureRecord> records;
  std::map<std::string, TextureRead> contents;
  std::string printedOut, printedErr;  // the lines, with no handler set
};

Outcome Capture(Way way, const std::vector<const char*>& names, uint32_t flags) {
  Outcome o = {};
  o.textures.assign(names.size(), 0xDEADu);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (way == kLoop) {
    // A batch's GetTextureError is its last failure's reason.
    for (size_t i = 0; i < names.size(); ++i) {
      o.textures[i] = LoadTextureWithFlags(names[i], flags);
      o.made += o.textures[i] != 0;
      if (!o.textures[i]) o.lastReason = GetTextureError();
    }
  } else {
    o.made = LoadWay(way, names, flags, o.textures.data());
    o.lastReason = GetTextureError();
  }
  fflush(stdout);
  o.printedOut = testing::internal::GetCapturedStdout();
  o.printedErr = testing::internal::GetCapturedStderr();
  for (const char* name : names) o.reasons.push_back(GetTextureErrorFor(name));
  o.records = quillmere::CopyTextureRecords();
  for (auto& entry : o.records) o.contents[entry.first] = ReadTexture(entry.second);
  // Each name's texture is its record's, or 0 where it has none.
  for (size_t i = 0; i < names.size(); ++i) {
    auto found = names[i] ? o.records.find(names[i]) : o.records.end();
    EXPECT_EQ(o.textures[i], found == o.records.end() ? 0u : found->second.id)
        << (names[i] ? names[i] : "(null)");
  }
  for (auto& entry : o.records) entry.second.id = 0;  // GL names may differ between runs
  return o;
}

void ExpectSameRecord(const TextureRecord& a, const TextureRecord& b) {
  EXPECT_EQ(a.refCount, b.refCount);
  EXPECT_EQ(a.sizeBytes, b.sizeBytes);
  EXPECT_EQ(a.internalFormat, b.internalFormat);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.levels, b.levels);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.topRowFirst, b.topRowFirst);
  EXPECT_EQ(a.premultiplied, b.premultiplied);
}

// Formats whose chain a single load leaves to the GL (without
// kTextureEncode), and a batch's workers make themselves.
bool GlMakesChainOfOne(GLint internalFormat, uint32_t flags) {
  if (!(flags & kTextureMipmaps) || (flags & kTextureEncode)) return false;
  for (GLint plain : {GL_RGB, GL_RGBA, GL_ALPHA, GL_LUMINANCE, GL_R8}) {
    if (internalFormat == plain) return true;
  }
  return false;
}

// flags: the loads'; where a single load's chain is the GL's, a batch's
// levels past the first need only be of the same size and format.
void ExpectSameOutcome(const Outcome& loop, const Outcome& got, uint32_t flags = 0) {
  EXPECT_EQ(got.made, loop.made);
  for (size_t i = 0; i < loop.textures.size(); ++i) {
    EXPECT_EQ(got.textures[i] != 0, loop.textures[i] != 0) << "name " << i;
    EXPECT_EQ(got.reasons[i], loop.reasons[i]) << "name " << i;
  }
  EXPECT_EQ(got.lastReason, loop.lastReason);
  EXPECT_EQ(got.printedOut, loop.printedOut);
  EXPECT_EQ(got.printedErr, loop.printedErr);
  ASSERT_EQ(got.records.size(), loop.records.size());
  for (const auto& entry : loop.records) {
    SCOPED_TRACE(entry.first);
    auto found = got.records.find(entry.first);
    ASSERT_NE(found, got.records.end());
    ExpectSameRecord(found->second, entry.second);
    const TextureRead& want = loop.contents.at(entry.first);
    const TextureRead& have = got.contents.at(entry.first);
    EXPECT_EQ(have.parameters, want.parameters);
    ASSERT_EQ(have.levels.size(), want.levels.size());
    bool chainMayDiffer = GlMakesChainOfOne(entry.second.internalFormat, flags);
    for (size_t level = 0; level < want.levels.size(); ++level) {
      const LevelRead& a = have.levels[level];
      const LevelRead& b = want.levels[level];
      if (level > 0 && chainMayDiffer) {
        EXPECT_TRUE(a.width == b.width && a.height == b.height &&
                    a.internalFormat == b.internalFormat)
            << "level " << level;
        continue;
      }
      EXPECT_TRUE(a == b) << "level " << level << " (of faces)";
    }
  }
}

struct BatchTest : testing::Test {
  void SetUp() override {
    EnsureGlContext();
    ReleaseAllTextures();
    while (glGetError() != GL_NO_ERROR) {
    }
    WatchGlThread();
  }
  void TearDown() override {
    GlThreadCalls seen = SeenGlCalls();
    EXPECT_EQ(seen.offThread, 0) << "GL calls off the GL thread, the first "
                                 << (seen.firstOff ? seen.firstOff : "?");
    EXPECT_EQ(glGetError(), kNoError);
    ReleaseAllTextures();
  }
};

// --- The watch itself -------------------------------------------------------------------

// The watch sees every GL entry point the libraries call: those their
// archives leave undefined.
TEST(GlThreadWatch, CoversEveryGlEntryPointTheLibrariesCall) {
  std::set<std::string> called, watched;
  for (const char* archive : {QUILLMERE_TEXTURE_ARCHIVE, QUILLMERE_IMAGE_ARCHIVE}) {
    FILE* symbols = popen((std::string("nm -u ") + archive).c_str(), "r");
    ASSERT_NE(symbols, nullptr);
    char line[512];
    while (fgets(line, sizeof line, symbols)) {
      char name[256];
      if (sscanf(line, " U %255s", name) == 1 && strncmp(name, "gl", 2) == 0 && name[2] >= 'A' &&
          name[2] <= 'Z') {
        called.insert(name);
      }
    }
    ASSERT_EQ(pclose(symbols), 0) << archive;
  }
  for (const char* const* name = kWatchedGlCalls; *name; ++name) watched.insert(*name);
  EXPECT_TRUE(called.count("glTexImage2D")) << "nm found no GL call";
  for (const std::string& name : called) EXPECT_TRUE(watched.count(name)) << name;
}

// --- The same as a loop ---------------------------------------------------------------

struct FlagCase {
  const char* name;
  uint32_t flags;
};

void PrintTo(const FlagCase& c, std::ostream* out) {
  *out << c.name;
}

struct BatchAgainstLoop : BatchTest, testing::WithParamInterface<FlagCase> {};

// Every format and the failures among them, with the flag set of the
// case: every way of batching gives the loop's records, levels, reasons and
// printed lines.
TEST_P(BatchAgainstLoop, GivesWhatALoopOfSingleLoadsGives) {
  const std::vector<const char*>& names = MixedNames();
  const uint32_t flags = GetParam().flags;
  Outcome loop = Capture(kLoop, names, flags);
  ASSERT_EQ(loop.records.size(), kMixedLoadable);
  ASSERT_NE(loop.lastReason, "");
  for (Way way : kBatchWays) {
    SCOPED_TRACE(WayName(way));
    ReleaseAllTextures();
    ExpectSameOutcome(loop, Capture(way, names, flags), flags);
  }
}

const uint32_t kEveryFlag = kTextureCompress | kTextureEncode | kTextureMipmaps | kTextureFlipRows |
                            kTextureSrgb | kTexturePremultiply;

INSTANTIATE_TEST_SUITE_P(
    Flags, BatchAgainstLoop,
    testing::Values(FlagCase{"none", 0}, FlagCase{"compress", kTextureCompress},
                    FlagCase{"encode", kTextureEncode}, FlagCase{"mipmaps", kTextureMipmaps},
                    FlagCase{"flip", kTextureFlipRows}, FlagCase{"srgb", kTextureSrgb},
                    FlagCase{"premultiply", kTexturePremultiply},
                    FlagCase{"encode mipmaps", kTextureEncode | kTextureMipmaps},
                    FlagCase{"compress mipmaps srgb",
                             kTextureCompress | kTextureMipmaps | kTextureSrgb},
                    FlagCase{"encode mipmaps srgb premultiply",
                             kTextureEncode | kTextureMipmaps | kTextureSrgb | kTexturePremultiply},
                    FlagCase{"flip mipmaps premultiply",
                             kTextureFlipRows | kTextureMipmaps | kTexturePremultiply},
                    FlagCase{"every flag", kEveryFlag}),
    CaseName<FlagCase>);

// A batch's workers make every mip chain, with or without threads: the GL
// thread makes none (no glGenerateMipmap), and each level is the CPU
// chain's of the picture as read. A single load still leaves it to the GL.
TEST_F(BatchTest, ABatchsWorkersMakeEveryMipChain) {
  std::string rgb = WriteTempFile("chain-rgb.bmp", MakeBmp(64, 32, 4));
  std::string rgba = WriteTempFile("chain-rgba.tga", MakeTga(40, 24, 5));
  std::vector<const char*> names = {rgb.c_str(), rgba.c_str()};
  for (uint32_t flags : {kTextureMipmaps, kTextureMipmaps | kTexturePremultiply}) {
    for (Way way : {kLoop, kBatch, kBackground, kBatchWithoutThreads}) {
      SCOPED_TRACE(WayName(way));
      SCOPED_TRACE(flags);
      ReleaseAllTextures();
      WatchGlThread();
      std::vector<unsigned int> textures(names.size());
      ASSERT_EQ(LoadWay(way, names, flags, textures.data()), names.size());
      EXPECT_EQ(SeenGlCalls().generateMipmaps, way == kLoop ? 2 : 0);
      if (way == kLoop) continue;
      std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
      for (const char* name : names) {
        SCOPED_TRACE(name);
        unsigned char* pixels = nullptr;
        int32_t width = 0, height = 0, channels = 0;
        const ImageFormat* format = FindImageFormat(name);
        ASSERT_NE(format, nullptr);
        ASSERT_EQ(format->readFile(name, &pixels, &width, &height, &channels), 1);
        if (flags & kTexturePremultiply) {
          quillmere::PremultiplyAlpha(pixels, width, height, channels, flags, pixels);
        }
        quillmere::LevelChain chain = {channels, quillmere::kPixels, flags & kTexturePremultiply,
                                       false, quillmere::CountLevels(width, height)};
        Bytes block(quillmere::ChainBytes(chain, width, height));
        TextureData made = {};
        ASSERT_TRUE(
            quillmere::MakeLevelChain(pixels, width, height, chain, nullptr, block.data(), &made));
        free(pixels);
        TextureRead read = ReadTexture(records.at(name));
        ASSERT_EQ(static_cast<int>(read.levels.size()), chain.levels);
        for (int level = 0; level < chain.levels; ++level) {
          const TextureImage& image = made.images[level][0];
          Bytes expected;
          for (size_t i = 0; i < image.size; i += channels) {
            expected.insert(expected.end(), image.bytes + i, image.bytes + i + channels);
            if (channels == 3) expected.push_back(255);
          }
          EXPECT_TRUE(read.levels[level].bytes == expected) << "level " << level;
        }
      }
    }
  }
}

// With one CPU to use, a batch has one worker, in the background too,
// and may be ahead of the GL thread by two pictures: the same again.
TEST_F(BatchTest, OnOneCpuGivesWhatALoopGives) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::vector<const char*>& names = MixedNames();
  const uint32_t flags = kTextureEncode | kTextureMipmaps | kTextureSrgb;
  Outcome loop = Capture(kLoop, names, flags);
  ReleaseAllTextures();
  Outcome batch = Capture(kBatch, names, flags);
  ReleaseAllTextures();
  Outcome background = Capture(kBackground, names, flags);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  {
    SCOPED_TRACE(WayName(kBatch));
    ExpectSameOutcome(loop, batch);
  }
  SCOPED_TRACE(WayName(kBackground));
  ExpectSameOutcome(loop, background);
}

// Names loaded before the batch (one from memory, under a name no file
// has) and names repeated in it are shared: counts rise, nothing is read
// or uploaded again, and the first load's flags stay.
TEST_F(BatchTest, RepeatsAndNamesLoadedAlreadyOnlyRaiseCounts) {
  std::string a = WriteTempFile("first.bmp", MakeBmp(16, 8, 1));
  std::string b = WriteTempFile("second.tga", MakeTga(16, 16, 2));
  std::string c = WriteTempFile("third.png", MakePng(8, 8, 3, 3));
  const char* inMemory = "only-in-memory.bmp";
  Bytes memoryBmp = MakeBmp(4, 4, 9);
  std::vector<const char*> names = {a.c_str(), b.c_str(), inMemory,  b.c_str(),
                                    c.c_str(), a.c_str(), b.c_str(), inMemory};
  for (Way way : {kLoop, kBatch, kBackground, kBatchWithoutThreads}) {
    SCOPED_TRACE(WayName(way));
    ReleaseAllTextures();
    unsigned int first = LoadTextureWithFlags(a.c_str(), 0);
    unsigned int memory = LoadTextureFromMemory(inMemory, memoryBmp.data(), memoryBmp.size(), 0);
    ASSERT_NE(first, 0u);
    ASSERT_NE(memory, 0u);
    WatchGlThread();
    std::vector<unsigned int> textures(names.size());
    uint32_t made = LoadWay(way, names, kTextureEncode | kTextureMipmaps, textures.data());
    GlThreadCalls seen = SeenGlCalls();
    EXPECT_EQ(made, names.size());
    EXPECT_EQ(seen.genTextures, 2) << "only the second and the third are new";
    EXPECT_EQ(seen.deleteTextures, 0);
    std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[a].refCount, 3);
    EXPECT_EQ(records[b].refCount, 3);
    EXPECT_EQ(records[c].refCount, 1);
    EXPECT_EQ(records[inMemory].refCount, 3);
    EXPECT_EQ(records[a].internalFormat, static_cast<unsigned>(GL_RGB));
    EXPECT_EQ(records[a].levels, 1);
    EXPECT_EQ(records[b].internalFormat, static_cast<unsigned>(GL_COMPRESSED_RGBA_S3TC_DXT5_EXT));
    EXPECT_EQ(textures[0], first);
    EXPECT_EQ(textures[5], first);
    EXPECT_EQ(textures[2], memory);
    EXPECT_EQ(textures[7], memory);
    EXPECT_EQ(textures[1], records[b].id);
    EXPECT_EQ(textures[3], records[b].id);
    EXPECT_EQ(textures[6], records[b].id);
    EXPECT_EQ(textures[4], records[c].id);
    EXPECT_STREQ(GetTextureError(), "");
  }
}

// Flags of each name's own: each texture as a single load with its flags
// makes it, in a batch and in the background.
TEST_F(BatchTest, EachNameLoadsWithItsOwnFlags) {
  std::string a = WriteTempFile("own-srgb.bmp", MakeBmp(16, 8, 1));
  std::string b = WriteTempFile("own-plain.tga", MakeTga(16, 16, 2));
  std::string c = WriteTempFile("own-mipmapped.png", MakePng(8, 8, 3, 3));
  std::vector<const char*> names = {a.c_str(), b.c_str(), c.c_str()};
  const uint32_t flags[] = {kTextureSrgb, 0, kTextureMipmaps | kTextureEncode};
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "batch");
    ReleaseAllTextures();
    std::vector<unsigned int> textures(names.size());
    if (background) {
      uint32_t batch = BeginLoadTexturesWithFlags(names.data(), flags, 3);
      ASSERT_NE(batch, 0u);
      while (PollLoadTextures(batch, 1.0, textures.data()) == 0) {
      }
    } else {
      EXPECT_EQ(LoadTexturesWithFlags(names.data(), flags, 3, textures.data()), 3u);
    }
    std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[a].internalFormat, static_cast<unsigned>(GL_SRGB8));
    EXPECT_EQ(records[b].internalFormat, static_cast<unsigned>(GL_RGBA));
    EXPECT_EQ(records[b].levels, 1);
    EXPECT_EQ(records[c].internalFormat, static_cast<unsigned>(GL_COMPRESSED_RGB_S3TC_DXT1_EXT));
    EXPECT_EQ(records[c].levels, 4);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(records[names[i]].flags, flags[i]);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadTexturesWithFlags(names.data(), nullptr, 3, nullptr), 0u);
  EXPECT_EQ(BeginLoadTexturesWithFlags(names.data(), nullptr, 3), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_STRNE(GetTextureError(), "");
}

// A name repeated in a batch is read once, on a worker, for its first
// appearance, and the GL thread only shares it at the others: each file's
// picture (its own size of reader's buffer) is taken once, off the calling
// thread.
TEST_F(BatchTest, ARepeatedNameIsReadOnceOnAWorker) {
  struct RepeatedFile {
    const char* file;
    int width, height;
  };
  // Sizes of no other block the batch takes.
  const RepeatedFile pictures[] = {
      {"repeated-a.bmp", 101, 61}, {"repeated-b.bmp", 83, 57}, {"repeated-c.bmp", 71, 49}};
  std::vector<std::string> paths;
  for (const RepeatedFile& p : pictures) {
    paths.push_back(WriteTempFile(p.file, MakeBmp(p.width, p.height, p.width)));
  }
  const char* a = paths[0].c_str();
  std::vector<const char*> names = {a, paths[1].c_str(), a, paths[2].c_str(), a};
  for (Way way : {kBatch, kBackground}) {
    SCOPED_TRACE(WayName(way));
    ReleaseAllTextures();
    std::vector<unsigned int> textures(names.size(), 0);
    StartBlockLog(size_t{3} * 71 * 49);
    uint32_t made = LoadWay(way, names, 0, textures.data());
    bool full = false;
    std::vector<LoggedBlock> log = StopBlockLog(&full);
    ASSERT_FALSE(full);
    EXPECT_EQ(made, names.size());
    EXPECT_EQ(textures[2], textures[0]);
    EXPECT_EQ(textures[4], textures[0]);
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      size_t bytes = size_t{3} * pictures[i].width * pictures[i].height;
      int onWorkers = 0, here = 0;
      for (const LoggedBlock& block : log) {
        if (block.size == bytes && block.onLoggingThread) ++here;
        if (block.size == bytes && !block.onLoggingThread) ++onWorkers;
      }
      EXPECT_EQ(onWorkers, 1) << "reads on workers";
      EXPECT_EQ(here, 0) << "reads on the GL thread";
    }
  }
}

// --- Background batches ----------------------------------------------------------------

// Textures come in the batch's order: at every poll the names in are a
// prefix that only grows, each with its record, the rest 0 and without
// one; every GL call, Begin's and the polls', is the GL thread's.
TEST_F(BatchTest, APolledBatchComesInInOrderOnTheGlThread) {
  std::vector<std::string> paths = ManyFiles("polled", 24, 64);
  std::vector<const char*> names = NamesOf(paths);
  uint32_t batch = BeginLoadTextures(names.data(), static_cast<uint32_t>(names.size()),
                                     kTextureEncode | kTextureMipmaps | kTexturePremultiply);
  ASSERT_NE(batch, 0u);
  std::vector<unsigned int> textures(names.size(), 0xDEADu), before;
  size_t in = 0;
  int result = 0, polls = 0;
  for (; result == 0 && polls < 10000000; ++polls) {
    before = textures;
    result = PollLoadTextures(batch, 0.5, textures.data());
    size_t nowIn = 0;
    while (nowIn < names.size() && textures[nowIn] != 0) ++nowIn;
    ASSERT_GE(nowIn, in);
    for (size_t i = 0; i < in; ++i) ASSERT_EQ(textures[i], before[i]) << "poll " << polls;
    for (size_t i = nowIn; i < names.size(); ++i) ASSERT_EQ(textures[i], 0u) << "poll " << polls;
    ASSERT_EQ(quillmere::CopyTextureRecords().size(), nowIn) << "poll " << polls;
    in = nowIn;
    ASSERT_TRUE(result == 0 || result == 1) << result;
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(in, names.size());
  GlThreadCalls seen = SeenGlCalls();
  EXPECT_GE(seen.uploads, static_cast<int>(names.size())) << "the watch saw no uploads";
  EXPECT_EQ(seen.offThread, 0) << seen.firstOff;
  EXPECT_EQ(PollLoadTextures(batch, 0.5, textures.data()), -1);
  for (size_t i = 0; i < names.size(); ++i) {
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(textures[i], &info), 1);
    EXPECT_EQ(info.refCount, 1);
    EXPECT_EQ(info.levels, 7);
  }
}

// A background worker that holds the pool's lane (a gate is asked under
// its lock) until let go, as one the scheduler keeps off its CPU would.
std::atomic<bool> g_laneHeld{false}, g_laneLetGo{false};

bool HoldLane(void*, int) {
  g_laneHeld = true;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_laneLetGo.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_laneHeld = false;
  return true;
}

void NoJob(void*, int, int) {}

// The GL thread never waits on a background worker: Begin, polls and a
// cancel all return while a worker holds the pool's lane, and the batch
// comes in once it lets go.
TEST_F(BatchTest, BackgroundCallsReturnWhileAWorkerHoldsThePool) {
  std::vector<std::string> paths = ManyFiles("held", 6, 16);
  std::vector<const char*> names = NamesOf(paths);
  ASSERT_GT(quillmere::CountPoolThreads(true), 0);
  g_laneLetGo = false;
  quillmere::WorkPool* holder = quillmere::StartWorkPool(1, 1, NoJob, HoldLane, nullptr, true);
  ASSERT_NE(holder, nullptr);
  for (int i = 0; i < 10000 && !g_laneHeld; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(g_laneHeld);
  uint32_t batch = BeginLoadTextures(names.data(), 4, 0);
  ASSERT_NE(batch, 0u);
  EXPECT_TRUE(g_laneHeld) << "BeginLoadTextures waited for the worker";
  std::vector<unsigned int> textures(4, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PollLoadTextures(batch, 2.0, textures.data()), 0);
  EXPECT_TRUE(g_laneHeld) << "PollLoadTextures waited for the worker";
  uint32_t cancelled = BeginLoadTextures(names.data() + 4, 2, 0);
  ASSERT_NE(cancelled, 0u);
  CancelLoadTextures(cancelled);
  EXPECT_TRUE(g_laneHeld) << "CancelLoadTextures waited for the worker";
  g_laneLetGo = true;
  int result = 0;
  for (int polls = 0; result == 0 && polls < 10000000; ++polls)
    result = PollLoadTextures(batch, 2.0, textures.data());
  EXPECT_EQ(result, 1);
  quillmere::StopWorkPool(holder);
  for (unsigned int texture : textures) EXPECT_NE(texture, 0u);
  EXPECT_EQ(PollLoadTextures(cancelled, 2.0, textures.data()), -1);
}

// Several batches at once, names shared between them and one missing:
// each comes in, and a name in two batches is loaded once and counted
// twice.
TEST_F(BatchTest, SeveralBatchesRunAtOnce) {
  std::vector<std::string> paths = ManyFiles("shared", 16, 32);
  std::string missing = TempPath("not-there.tga");
  std::vector<std::vector<const char*>> lists(3);
  for (int i = 0; i < 8; ++i) {
    lists[0].push_back(paths[i].c_str());
    lists[1].push_back(paths[i + 4].c_str());
    lists[2].push_back(paths[i + 8].c_str());
  }
  lists[2].push_back(missing.c_str());
  std::vector<uint32_t> batches;
  for (const auto& list : lists) {
    batches.push_back(BeginLoadTextures(list.data(), static_cast<uint32_t>(list.size()), 0));
    ASSERT_NE(batches.back(), 0u);
  }
  EXPECT_EQ(std::set<uint32_t>(batches.begin(), batches.end()).size(), 3u);
  std::vector<std::vector<unsigned int>> textures(3);
  std::vector<int> done(3, 0);
  for (int round = 0; done != std::vector<int>(3, 1) && round < 10000000; ++round) {
    for (int b = 0; b < 3; ++b) {
      if (done[b]) continue;
      textures[b].assign(lists[b].size(), 0);
      int result = PollLoadTextures(batches[b], 0.5, textures[b].data());
      ASSERT_TRUE(result == 0 || result == 1) << result;
      done[b] = result;
    }
  }
  ASSERT_EQ(done, std::vector<int>(3, 1));
  std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
  ASSERT_EQ(records.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(records[paths[i]].refCount, i >= 4 && i < 12 ? 2 : 1) << paths[i];
  }
  for (int b = 0; b < 3; ++b) {
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(textures[b][i], records[lists[b][i]].id);
  }
  EXPECT_EQ(textures[2][8], 0u);
  EXPECT_NE(std::string(GetTextureErrorFor(missing.c_str())).find(missing), std::string::npos);
  EXPECT_EQ(SeenGlCalls().genTextures, 16);
}

// A name loaded, or a loaded name released, between Begin and its turn is
// settled as a single load would settle it then.
TEST_F(BatchTest, ABackgroundBatchSettlesEachNameWhenItsTurnComes) {
  std::vector<std::string> paths = ManyFiles("turn", 4, 16);
  unsigned int released = LoadTextureWithFlags(paths[2].c_str(), 0);
  ASSERT_NE(released, 0u);
  std::vector<const char*> names = NamesOf(paths);
  uint32_t batch = BeginLoadTextures(names.data(), 4, 0);
  ASSERT_NE(batch, 0u);
  unsigned int loadedMeanwhile = LoadTextureWithFlags(paths[3].c_str(), 0);
  ASSERT_NE(loadedMeanwhile, 0u);
  ASSERT_EQ(ReleaseTexture(released), 0);
  WatchGlThread();
  std::vector<unsigned int> textures(4);
  PollToTheEnd(batch, textures.data());
  std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(textures[3], loadedMeanwhile);
  EXPECT_EQ(records[paths[3]].refCount, 2);
  EXPECT_EQ(records[paths[2]].refCount, 1);
  EXPECT_EQ(textures[2], records[paths[2]].id);
  EXPECT_EQ(SeenGlCalls().genTextures, 3) << "the released name loads again, the other is shared";
}

// Handles that name no running batch: -1 from a poll, nothing from a
// cancel, and a running batch goes on. An empty batch is in at once.
TEST_F(BatchTest, HandlesThatNameNoBatch) {
  std::vector<std::string> paths = ManyFiles("handles", 6, 32);
  std::vector<const char*> names = NamesOf(paths);
  uint32_t batch = BeginLoadTextures(names.data(), 6, kTextureMipmaps);
  ASSERT_NE(batch, 0u);
  unsigned int textures[6] = {};
  for (uint32_t other : {0u, batch + 1, batch + 1000, ~0u}) {
    EXPECT_EQ(PollLoadTextures(other, 1, textures), -1) << other;
    CancelLoadTextures(other);
  }
  PollToTheEnd(batch, textures);
  for (unsigned int texture : textures) EXPECT_NE(texture, 0u);
  CancelLoadTextures(batch);  // over: ignored
  EXPECT_EQ(quillmere::CopyTextureRecords().size(), 6u);

  uint32_t empty = BeginLoadTextures(nullptr, 0, 0);
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(PollLoadTextures(empty, 0, nullptr), 1);
  EXPECT_EQ(PollLoadTextures(empty, 0, nullptr), -1);
  EXPECT_EQ(LoadTextures(nullptr, 0, 0, nullptr), 0u);
  // No names for a count of them: refused, each with its line.
  testing::internal::CaptureStderr();
  EXPECT_EQ(BeginLoadTextures(nullptr, 3, 0), 0u);
  EXPECT_NE(std::string(GetTextureError()), "");
  EXPECT_EQ(LoadTextures(nullptr, 3, 0, textures), 0u);
  std::string line = std::string(GetTextureError()) + "\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

// A batch nobody polls stops making pictures once two per worker are made
// or being made, and goes on as the GL thread takes them in.
TEST_F(BatchTest, PicturesAheadOfTheGlThreadStayBounded) {
  int cpus = quillmere::CountUsableCpus();
  std::vector<std::string> paths = ManyFiles("ahead", 4 * cpus + 8, 8);
  std::vector<const char*> names = NamesOf(paths);
  ReleaseAllTextures();
  uint32_t batch = BeginLoadTextures(names.data(), static_cast<uint32_t>(names.size()), 0);
  ASSERT_NE(batch, 0u);
  int ahead = 0, limit = 0;
  // Tiny pictures: the workers reach the bound at once, then wait there.
  for (int waited = 0; waited < 5000 && (ahead < limit || limit == 0); waited += 5) {
    ASSERT_TRUE(quillmere::CountPicturesAhead(batch, &ahead, &limit));
    usleep(5000);
  }
  usleep(100000);
  ASSERT_TRUE(quillmere::CountPicturesAhead(batch, &ahead, &limit));
  EXPECT_EQ(limit, 2 * cpus);
  EXPECT_EQ(ahead, limit);
  std::vector<unsigned int> textures(names.size(), 0);
  ASSERT_EQ(PollLoadTextures(batch, 0, textures.data()), 0);  // takes one in
  int afterOne = 0;
  for (int waited = 0; waited < 2000 && afterOne != limit; waited += 5) {
    ASSERT_TRUE(quillmere::CountPicturesAhead(batch, &afterOne, &limit));
    usleep(5000);
  }
  EXPECT_EQ(afterOne, limit) << "one taken in lets one more start";
  int result = 0;
  while ((result = PollLoadTextures(batch, 1000, textures.data())) == 0) usleep(1000);
  EXPECT_EQ(result, 1);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_NE(textures[i], 0u) << names[i];
}

// --- Cancellation ----------------------------------------------------------------------

struct CancelCase {
  const char* name;
  int polls;           // before the cancel, at the least; -1: until the batch is in
  int untilInPercent;  // then more, until this share of the names is in
  int cancels;         // how many times
};

void PrintTo(const CancelCase& c, std::ostream* out) {
  *out << c.name;
}

struct BatchCancelled : BatchTest, testing::WithParamInterface<CancelCase> {};

// Cancelled anywhere, a batch leaves no thread behind but the work pool's
// (kept for the process) and no record of a name that was not in; the
// names in keep their textures and counts, a name not reached keeps no
// reason, and the same names load afterwards.
// (The sanitizer build's leak check sees what it left in memory.)
TEST_P(BatchCancelled, LeavesNoThreadAndNoRecordOfNamesNotIn) {
  const CancelCase& c = GetParam();
  // More pictures than workers may be ahead of the GL thread, so that
  // workers wait for it when the batch is cancelled.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  std::vector<std::string> paths = ManyFiles("cancelled", 4 * CPU_COUNT(&cpus) + 8, 128);
  std::string missing = TempPath("cancelled-missing.tga");
  std::vector<const char*> names = NamesOf(paths);
  names.push_back(missing.c_str());
  const uint32_t count = static_cast<uint32_t>(names.size());
  const uint32_t flags = kTextureEncode | kTextureMipmaps;
  // The GL's own threads start with its first texture.
  unsigned int warm = LoadTextureWithFlags(paths[0].c_str(), flags);
  ASSERT_NE(warm, 0u);
  ASSERT_EQ(ReleaseTexture(warm), 0);
  // The work pool's threads stay once started; no other may be left.
  const std::set<int> threads = ListThreads(kNotPoolThread);
  WatchGlThread();

  uint32_t batch = BeginLoadTextures(names.data(), count, flags);
  ASSERT_NE(batch, 0u);
  // The background workers are not waited for as they start.
  int backgroundWorkers = 0;
  for (int i = 0; i < 3000 && backgroundWorkers == 0; ++i) {
    for (int thread : ListThreads(kPoolThread)) backgroundWorkers += NiceOfThread(thread) == 19;
    if (backgroundWorkers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(backgroundWorkers, 0) << "the batch has no worker";
  std::vector<unsigned int> textures(count, 0);
  bool over = false;
  if (c.polls < 0) {
    PollToTheEnd(batch, textures.data());
    over = true;
  }
  auto countIn = [&] {
    int in = 0;
    while (in < static_cast<int>(count) && textures[in] != 0) ++in;
    return in;
  };
  const int untilIn = c.untilInPercent * static_cast<int>(count) / 100;
  for (int i = 0; !over && (i < c.polls || countIn() < untilIn); ++i) {
    over = PollLoadTextures(batch, 0.5, textures.data()) == 1;
  }
  if (untilIn > 0 && !over) {
    EXPECT_GE(countIn(), untilIn);
  }
  for (int i = 0; i < c.cancels; ++i) CancelLoadTextures(batch);
  EXPECT_EQ(PollLoadTextures(batch, 0.5, nullptr), -1);
  EXPECT_EQ(ListThreadsSettled(kNotPoolThread, threads), threads);
  EXPECT_LE(static_cast<int>(ListThreads(kPoolThread).size()), 2 * CPU_COUNT(&cpus))
      << "more threads than the pool's two lanes have";

  std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
  size_t in = 0;
  for (uint32_t i = 0; i + 1 < count; ++i) {
    SCOPED_TRACE(names[i]);
    auto found = records.find(names[i]);
    if (textures[i] == 0) {
      EXPECT_EQ(found, records.end());
      continue;
    }
    ++in;
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->second.id, textures[i]);
    EXPECT_EQ(found->second.refCount, 1);
    EXPECT_TRUE(glIsTexture(textures[i]));
  }
  EXPECT_EQ(records.size(), in);
  if (over) {
    EXPECT_EQ(in, count - 1u);
  }
  EXPECT_EQ(std::string(GetTextureErrorFor(missing.c_str())) != "", over);
  GlThreadCalls seen = SeenGlCalls();
  EXPECT_EQ(seen.genTextures - seen.deleteTextures, static_cast<int>(in));

  // The names again, as a whole batch: those in are shared.
  std::vector<unsigned int> again(count, 0);
  EXPECT_EQ(LoadTextures(names.data(), count, flags, again.data()), count - 1);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    TextureInfo info = {};
    ASSERT_EQ(GetTextureInfo(again[i], &info), 1);
    EXPECT_EQ(info.refCount, textures[i] ? 2 : 1);
    if (textures[i]) {
      EXPECT_EQ(again[i], textures[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, BatchCancelled,
    testing::Values(CancelCase{"right after Begin", 0, 0, 1}, CancelCase{"after one poll", 1, 0, 1},
                    CancelCase{"with a few in", 0, 5, 1}, CancelCase{"with most in", 0, 70, 1},
                    CancelCase{"twice", 0, 30, 2}, CancelCase{"after it finished", -1, 0, 1}),
    CaseName<CancelCase>);

// A batch cancelled while a worker makes a picture's levels stops that
// picture at the next level: the worker, held as it takes level 1's
// pixels and let go once the cancel stops its job set, takes no block of a smaller
// level's pixels after that, and frees the batch when it gives up.
TEST_F(BatchTest, CancellingStopsTheLevelsAWorkerIsMaking) {
  const int side = 1024;
  std::string big = WriteTempFile("levels.bmp", MakeBmp(side, side, 5));
  auto levelBytes = [](int level) { return size_t{3} * (side >> level) * (side >> level); };
  const uint32_t flags = kTextureMipmaps | kTextureEncode;
  const char* name = big.c_str();
  g_releasedAtStop = false;
  StartBlockLog(levelBytes(5), levelBytes(1));
  uint32_t batch = BeginLoadTextures(&name, 1, flags);
  ASSERT_NE(batch, 0u);
  bool held = WaitForHeldThread(30000);
  g_releaseAtStop = held;
  CancelLoadTextures(batch);
  g_releaseAtStop = false;
  // The cancel does not wait for the worker: it frees the batch once it
  // gives up, and only then is its part of the log complete.
  for (int i = 0; i < 30000 && held && !g_batchFreed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(g_batchFreed) << "the worker never freed the cancelled batch";
  bool full = false;
  std::vector<LoggedBlock> log = StopBlockLog(&full);
  ASSERT_TRUE(held) << "no worker took level 1's pixels (" << levelBytes(1) << " bytes)";
  ASSERT_TRUE(g_releasedAtStop) << "the cancel stopped no job set";
  ASSERT_FALSE(full);
  auto at = std::find_if(log.begin(), log.end(), [](const LoggedBlock& b) { return b.held; });
  ASSERT_NE(at, log.end());
  for (++at; at != log.end(); ++at) {
    for (int level = 2; level <= 5; ++level) {
      EXPECT_FALSE(!at->onLoggingThread && at->size == levelBytes(level))
          << "level " << level << " was made after the cancel";
    }
  }
  EXPECT_EQ(quillmere::CopyTextureRecords().count(big), 0u);
  // Not cancelled, the same load makes every level.
  unsigned int texture = LoadTextureWithFlags(name, flags);
  TextureInfo info = {};
  ASSERT_EQ(GetTextureInfo(texture, &info), 1);
  EXPECT_EQ(info.levels, 11);
}

// --- Out of memory on a worker ---------------------------------------------------------

struct BigCase {
  const char* name;
  Bytes (*file)();
  const char* ending;
  uint32_t flags;
};

// Blocks of 64 KiB or more: the big picture's alone, the small ones' and a
// job's own record being far smaller.
const size_t kBigBlock = size_t{64} << 10;
static_assert(sizeof(quillmere::PreparedLoad) < kBigBlock, "a job's record counts as small");

void PrintTo(const BigCase& c, std::ostream* out) {
  *out << c.name;
}

struct BatchOutOfMemory : BatchTest, testing::WithParamInterface<BigCase> {};

// Every heap call of the big picture's CPU half, one after another, fails
// on its worker: that name gets 0 and a reason naming it and the memory,
// and the small names around it load.
TEST_P(BatchOutOfMemory, ABigPictureAWorkerCannotMakeFailsAlone) {
  const BigCase& c = GetParam();
  std::string big = WriteTempFile(std::string("big") + c.ending, c.file());
  std::vector<std::string> paths = ManyFiles("small", 5, 8);
  std::vector<const char*> names = NamesOf(paths);
  names.insert(names.begin() + 2, big.c_str());
  for (Way way : {kBatch, kBackground}) {
    SCOPED_TRACE(WayName(way));
    int refused = 0;
    bool loaded = false;
    for (int spared = 0; spared < 64 && !loaded; ++spared) {
      SCOPED_TRACE("the heap call after " + std::to_string(spared) + " failed");
      ReleaseAllTextures();
      WatchGlThread();
      std::vector<unsigned int> textures(names.size(), 0);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      FailOneBlockOffThread(kBigBlock, SIZE_MAX, spared);
      uint32_t made = LoadWay(way, names, c.flags, textures.data());
      bool failed = StopFailingBlocks();
      fflush(stdout);
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(glGetError(), kNoError);
      std::map<std::string, TextureRecord> records = quillmere::CopyTextureRecords();
      GlThreadCalls seen = SeenGlCalls();
      EXPECT_EQ(seen.genTextures - seen.deleteTextures, static_cast<int>(records.size()));
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != big) {
          EXPECT_NE(textures[i], 0u) << names[i];
        }
      }
      if (!failed) {
        loaded = true;
        EXPECT_EQ(made, names.size());
        EXPECT_STREQ(GetTextureErrorFor(big.c_str()), "");
        continue;
      }
      ++refused;
      EXPECT_EQ(textures[2], 0u);
      EXPECT_EQ(made, names.size() - 1);
      EXPECT_EQ(records.count(big), 0u);
      std::string reason = GetTextureErrorFor(big.c_str());
      EXPECT_NE(reason.find(big), std::string::npos) << reason;
      EXPECT_NE(reason.find("memory"), std::string::npos) << reason;
      EXPECT_EQ(GetTextureError(), reason);
    }
    EXPECT_TRUE(loaded) << "still failing";
    EXPECT_GT(refused, 0) << "no heap call of the big picture was failed";
  }
}

Bytes BigTga() {
  return MakeTga(256, 256, 77);
}
Bytes BigPng() {
  return MakePng(256, 200, 4, 78);
}
Bytes BigJpeg() {
  return MakeJpeg(256, 256, "-quality 95");
}
Bytes BigDds() {
  return MakeDdsRgba(256, false, 79);
}
Bytes BigKtx2() {
  return MakeKtx2(37, 256, 9, 2, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, BatchOutOfMemory,
    testing::Values(BigCase{"TGA encoded with mipmaps, premultiplied", BigTga, ".tga",
                            kTextureEncode | kTextureMipmaps | kTexturePremultiply},
                    BigCase{"PNG sRGB with mipmaps", BigPng, ".png",
                            kTextureSrgb | kTextureMipmaps},
                    BigCase{"JPEG", BigJpeg, ".jpg", 0},
                    BigCase{"DDS flipped", BigDds, ".dds", kTextureFlipRows},
                    BigCase{"KTX2 with Zstandard", BigKtx2, ".ktx2", kTextureMipmaps}),
    CaseName<BigCase>);

// A job whose own record cannot be made on its worker: that one name gets
// 0 and says so, the rest load.
TEST_F(BatchTest, AJobWhoseRecordCannotBeMadeFailsAlone) {
  std::vector<std::string> paths = ManyFiles("record", 8, 8);
  std::vector<const char*> names = NamesOf(paths);
  for (Way way : {kBatch, kBackground}) {
    SCOPED_TRACE(WayName(way));
    ReleaseAllTextures();
    std::vector<unsigned int> textures(names.size(), 0);
    const size_t size = sizeof(quillmere::PreparedLoad);
    testing::internal::CaptureStderr();
    FailOneBlockOffThread(size, size, 3);
    uint32_t made = LoadWay(way, names, 0, textures.data());
    ASSERT_TRUE(StopFailingBlocks());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(made, names.size() - 1);
    int failed = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      if (textures[i]) continue;
      ++failed;
      std::string line = std::string(names[i]) + ": out of memory to load it";
      EXPECT_EQ(GetTextureErrorFor(names[i]), line);
      EXPECT_EQ(printed, line + "\n");
    }
    EXPECT_EQ(failed, 1);
  }
}

// Without memory for the batch itself (its record, jobs, names or order:
// the first four blocks the call asks for) the names are loaded one at a
// time, and the batch still ends with its last failure's reason.
TEST_F(BatchTest, WithoutMemoryForItsBatchLoadTexturesLoadsEachNameAlone) {
  std::vector<std::string> paths = ManyFiles("nobatch", 3, 8);
  std::string missing = TempPath("nobatch-missing.tga");
  std::vector<const char*> names = NamesOf(paths);
  names.insert(names.begin() + 1, missing.c_str());
  for (int spared = 0; spared < 4; ++spared) {
    SCOPED_TRACE("block " + std::to_string(spared + 1));
    ReleaseAllTextures();
    std::vector<unsigned int> textures(names.size(), 0);
    FailOneBlockOnThisThread(1, SIZE_MAX, spared);
    uint32_t made =
        LoadTextures(names.data(), static_cast<uint32_t>(names.size()), 0, textures.data());
    ASSERT_TRUE(StopFailingBlocks());
    EXPECT_EQ(made, 3u);
    EXPECT_EQ(textures[1], 0u);
    for (size_t i : {0, 2, 3}) EXPECT_NE(textures[i], 0u) << names[i];
    EXPECT_EQ(std::string(GetTextureError()), missing + " cannot be opened");
    EXPECT_EQ(std::string(GetTextureErrorFor(missing.c_str())), missing + " cannot be opened");
  }
}

// --- Messages (a process of their own: the handler is the whole process's) -------------

struct Said {
  std::string line;
  bool onGlThread;
};

pthread_t g_mainThread;

void Collect(const char* line, void* user) {
  static_cast<std::vector<Said>*>(user)->push_back(
      Said{line, pthread_equal(pthread_self(), g_mainThread) != 0});
}

// The lines a batch's failures say reach the handler on the calling thread,
// the same lines in the same order as a loop's, a repeated failure's
// again.
// A handler that polls the batch being polled and stops it at its first
// line: the inner poll returns 0 at once, the cancel takes effect when the
// outer poll returns (-1), and nothing in use is freed under it (the
// sanitizer build would see it).
struct Stopper {
  uint32_t batch;
  int lines, innerPoll;
};

void PollAndStop(const char*, void* user) {
  Stopper* s = static_cast<Stopper*>(user);
  ++s->lines;
  s->innerPoll = PollLoadTextures(s->batch, 1.0, nullptr);
  CancelLoadTextures(s->batch);
}

TEST(BatchMessages, AHandlerMayPollAndCancelTheBatchBeingPolled) {
  if (!getenv("QUILLMERE_RUN_APART")) GTEST_SKIP() << "runs in a process of its own";
  EnsureGlContext();
  ReleaseAllTextures();
  Bytes cut = MakeBmp(16, 8, 5);
  cut.resize(cut.size() / 2);
  std::string broken = WriteTempFile("stopped-here.bmp", cut);
  std::string after = WriteTempFile("never-loaded.bmp", MakeBmp(16, 8, 6));
  std::vector<const char*> names = {broken.c_str(), after.c_str(), after.c_str()};
  Stopper stopper = {0, 0, -2};
  SetMessageHandler(PollAndStop, &stopper);
  stopper.batch = BeginLoadTextures(names.data(), 3, kTextureMipmaps);
  ASSERT_NE(stopper.batch, 0u);
  unsigned int textures[3] = {1, 1, 1};
  int result;
  while ((result = PollLoadTextures(stopper.batch, 5.0, textures)) == 0) {
  }
  SetMessageHandler(nullptr, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(stopper.lines, 1);
  EXPECT_EQ(stopper.innerPoll, 0);
  EXPECT_EQ(textures[0], 0u);
  EXPECT_EQ(textures[1], 0u);
  EXPECT_EQ(PollLoadTextures(stopper.batch, 1.0, nullptr), -1);
  EXPECT_TRUE(quillmere::CopyTextureRecords().empty());
}

TEST(BatchMessages, LinesReachTheHandlerOnTheCallingThreadInTheBatchsOrder) {
  if (!getenv("QUILLMERE_RUN_APART")) GTEST_SKIP() << "runs in a process of its own";
  EnsureGlContext();
  g_mainThread = pthread_self();
  const std::vector<const char*>& names = MixedNames();
  std::vector<Said> said;
  SetMessageHandler(Collect, &said);
  for (uint32_t flags : {0u, kEveryFlag}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    ReleaseAllTextures();
    std::vector<unsigned int> textures(names.size());
    LoadWay(kLoop, names, flags, textures.data());
    std::vector<std::string> loopLines;
    for (const Said& s : said) loopLines.push_back(s.line);
    ASSERT_GE(loopLines.size(), 6u);
    std::string broken = MixedNames()[15];
    int brokenLines = 0;
    for (const std::string& line : loopLines) brokenLines += line.find(broken) != std::string::npos;
    EXPECT_EQ(brokenLines, 2) << "the repeated failure says its line again";
    for (Way way : kBatchWays) {
      SCOPED_TRACE(WayName(way));
      ReleaseAllTextures();
      said.clear();
      LoadWay(way, names, flags, textures.data());
      std::vector<std::string> lines;
      for (const Said& s : said) {
        lines.push_back(s.line);
        EXPECT_TRUE(s.onGlThread) << s.line;
      }
      EXPECT_EQ(lines, loopLines);
    }
    said.clear();
  }
  ReleaseAllTextures();
}

}  // namespace
