// The texture-file readers (DDS, KTX, KTX2): files written by real encoders
// and crafted files of every header form are handed out byte for byte as
// stored, with the format, the levels and the faces they say; hostile and
// cut files are refused with one line and a cause, allocating nothing.
// Every case is read from its file and from memory, and both must agree.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <quillmere/texture_file.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "gl_context.h"
#include "test_support.h"
#include "texture_files.h"

namespace {

// Our plain numbers are the GL's.
static_assert(QUILLMERE_GL_TEXTURE_CUBE_MAP == GL_TEXTURE_CUBE_MAP, "");
// GlDecode passes the reader's format numbers to the GL unconverted, and the encoder tests below
// compare them with GL_ constants, so a number that differs has to stop the build.
static_assert(QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1 == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, "");
static_assert(QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5 ==
                  GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT,
              "");
static_assert(QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2 == GL_COMPRESSED_SIGNED_RG_RGTC2, "");
static_assert(QUILLMERE_GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT ==
                  GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT,
              "");
static_assert(QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM == GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM,
              "");
static_assert(QUILLMERE_GL_SRGB8_ALPHA8 == GL_SRGB8_ALPHA8 && QUILLMERE_GL_RG8 == GL_RG8 &&
                  QUILLMERE_GL_LUMINANCE8 == GL_LUMINANCE8 && QUILLMERE_GL_ALPHA8 == GL_ALPHA8 &&
                  QUILLMERE_GL_BGRA == GL_BGRA && QUILLMERE_GL_BGR == GL_BGR,
              "");

// What one read handed over, copied out of the block.
struct TextureRead {
  // A value of 1 is success; anything else makes CaptureTextureRead return early, with texture and
  // images left at their defaults.
  int result = 0;
  std::string printed;
  ImageError cause = kImageOk;
  TextureData texture = {};   // block and image pointers cleared
  // Copies rather than pointers, because the block they came from is freed before the read is
  // returned.
  std::vector<Bytes> images;  // level by level, each level's faces in turn
  AllocWatch heap = {};       // of the read alone
};

// inPlace: the bytes a read in place was given, where its images may lie.
TextureRead CaptureTextureRead(const std::function<int(TextureData*)>& read,
                               const Bytes* inPlace = nullptr) {
  // Runs one reader under watch and turns its output into something comparable. The callback must
  // make exactly the read to be measured, as whatever it allocates is counted.
  TextureRead r;
  TextureData texture;
  // A fill that is not zero lets the refusal check below notice a reader that clears the output or
  // writes a single field before it fails.
  memset(&texture, 0xEE, sizeof texture);
  TextureData untouched = texture;
  // The capture starts before the heap watch and is collected after it ends, so what the capture
  // itself allocates is not charged to the read.
  testing::internal::CaptureStdout();
  StartAllocWatch();
  r.result = read(&texture);
  r.heap = StopAllocWatch();
  fflush(stdout);
  r.printed = testing::internal::GetCapturedStdout();
  // Fetched after success as well: CheckForm expects kImageOk there, so a good read has to leave
  // no earlier cause standing.
  r.cause = GetImageError();
  if (r.result != 1) {
    EXPECT_EQ(memcmp(&texture, &untouched, sizeof texture), 0) << "a refusal changed the output";
    EXPECT_EQ(r.heap.liveBlocks, 0) << "a refusal left a block held";
    return r;
  }
  // Images in place hold no block; a block is the only one held.
  bool placed = inPlace && !texture.block;
  // A read in place that had to unpack its images does own a block, and then it is held to the
  // same rules as the other two routes: one live block, with the images inside it.
  EXPECT_EQ(r.heap.liveBlocks, placed ? 0 : 1) << "a read holds its block and nothing else";
  const unsigned char* first = placed ? inPlace->data() : texture.block;
  const unsigned char* end =
      placed ? inPlace->data() + inPlace->size() : texture.block + texture.size;
  // The images' sizes must add up to texture.size. That holds in place too, where size counts the
  // images alone and not the header or padding of the bytes given.
  size_t sum = 0;
  for (int32_t level = 0; level < texture.levels; ++level) {
    for (int32_t face = 0; face < texture.faces; ++face) {
      const TextureImage& image = texture.images[level][face];
      EXPECT_GE(image.bytes, first);
      EXPECT_LE(image.bytes + image.size, end);
      r.images.emplace_back(image.bytes, image.bytes + image.size);
      sum += image.size;
    }
  }
  EXPECT_EQ(sum, texture.size);
  // Addresses differ from read to read, and ReadBoth compares these structs byte by byte, so block
  // and images are cleared in the copy. That also drops the widths and heights of the levels,
  // which is why LevelSizesComeFromTheBlockSize reads its file a second time.
  r.texture = texture;
  r.texture.block = nullptr;
  memset(r.texture.images, 0, sizeof r.texture.images);
  // Freed from the reader's own struct, not the copy, whose block pointer is already null. By now
  // the images have been copied out.
  FreeTextureData(&texture);
  EXPECT_EQ(texture.block, nullptr);
  EXPECT_EQ(texture.levels, 0);
  return r;
}

// Reads the file at path and its bytes from memory under the same name;
// the two must agree in everything. The file's read is returned.
TextureRead ReadBoth(const std::string& path) {
  TextureRead file = CaptureTextureRead(
      [&](TextureData* texture) { return ReadTextureFile(path.c_str(), texture); });
  // The path is passed as the name again for the in-memory reads because error lines contain the
  // name; with another name the printed text could not match.
  Bytes bytes = ReadWholeFile(path);
  TextureRead memory = CaptureTextureRead([&](TextureData* texture) {
    return ReadTextureFromMemory(path.c_str(), bytes.data(), bytes.size(), texture);
  });
  EXPECT_EQ(memory.result, file.result) << "memory and file disagree";
  EXPECT_EQ(memory.printed, file.printed) << "memory and file disagree";
  EXPECT_EQ(memory.cause, file.cause) << "memory and file disagree";
  // Comparing raw bytes also covers a field added to TextureData later, but a new field that holds
  // an address differing between reads would have to be cleared in CaptureTextureRead first. After
  // a refusal both sides are still the empty default.
  EXPECT_EQ(memcmp(&memory.texture, &file.texture, sizeof file.texture), 0)
      << "memory and file disagree on the texture's fields";
  EXPECT_TRUE(memory.images == file.images) << "memory and file disagree on the images";
  // In place: the same, with the images left where they lie unless they
  // must be unpacked.
  TextureRead inPlace = CaptureTextureRead(
      [&](TextureData* texture) {
        return ReadTextureInPlace(path.c_str(), bytes.data(), bytes.size(), texture);
      },
      &bytes);
  EXPECT_EQ(inPlace.result, file.result) << "in place and file disagree";
  EXPECT_EQ(inPlace.printed, file.printed) << "in place and file disagree";
  EXPECT_EQ(inPlace.cause, file.cause) << "in place and file disagree";
  EXPECT_EQ(memcmp(&inPlace.texture, &file.texture, sizeof file.texture), 0)
      << "in place and file disagree on the texture's fields";
  EXPECT_TRUE(inPlace.images == file.images) << "in place and file disagree on the images";
  // The heap figures in the result are therefore those of ReadTextureFile; the limits that the
  // refusal tests put on peakLive apply to that route.
  return file;
}

// Puts crafted bytes on disk first, so they go through the same three routes as a file from a real
// encoder.
TextureRead ReadBytes(const std::string& name, const Bytes& bytes) {
  return ReadBoth(WriteTempFile(name, bytes));
}

// Bytes that tell every position apart.
Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  // The i / 251 term breaks the 256-byte period of i * 7: with seed 0, byte 0 is 0 and byte 256 is
  // 1792 + 1, which wraps to 1. The seed shifts the whole pattern by 31, so images with
  // neighbouring seeds differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed * 31 + i / 251);
  return bytes;
}

// Slices of data, one after another.
std::vector<Bytes> Slices(const Bytes& data, const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  // The sizes may not add up to more than data holds, since the iterators are not checked; bytes
  // after the last slice are ignored. Sizes {16, 8} give bytes 0 to 15 and 16 to 23.
  size_t at = 0;
  for (size_t size : sizes) {
    out.emplace_back(data.begin() + at, data.begin() + at + size);
    at += size;
  }
  return out;
}

// The images of a face-by-face file (DDS) in the readers' level-by-level
// order.
std::vector<Bytes> LevelByLevel(const std::vector<Bytes>& faceByFace, int levels, int faces) {
  std::vector<Bytes> out;
  for (int level = 0; level < levels; ++level) {
    // With 3 levels and 6 faces, level 1 of face 2 lies at 2 * 3 + 1 = 7 in the file's order and
    // comes out at 1 * 6 + 2 = 8.
    for (int face = 0; face < faces; ++face) out.push_back(faceByFace[face * levels + level]);
  }
  return out;
}

// ---- Crafted files of every header form ----

struct FormCase {
  // Borrowed, not copied: a generated name needs storage that outlives the case. CheckForm also
  // names the temporary file after it.
  const char* name;
  Bytes file;
  const char* formatName;
  // A format of 0 marks a block-compressed case; CheckForm derives the expected type and
  // compressed flag from it.
  uint32_t internalFormat, format;
  int32_t width, height, levels, faces, topRowFirst;
  std::vector<Bytes> images;  // level by level
};

// A DDS of the given fields whose data is a pattern, and the images it
// must give: sizes per level (one face), faces.
FormCase DdsCase(const char* name, DdsFile file, const char* formatName, uint32_t internalFormat,
                 uint32_t format, std::vector<size_t> levelSizes, int faces = 1) {
  // Sizes are listed face by face, the whole chain of one face before the next, because that is
  // how a DDS stores them.
  std::vector<size_t> sizes;
  size_t total = 0;
  for (int face = 0; face < faces; ++face) {
    for (size_t size : levelSizes) {
      sizes.push_back(size);
      total += size;
    }
  }
  // The seed is the name's length, so the data can be rebuilt from the case alone. Data set by the
  // caller is replaced; the header fields are not touched, so file must already state the levels
  // and faces that levelSizes and faces describe.
  file.data = Pattern(total, static_cast<unsigned>(strlen(name)));
  int levels = static_cast<int>(levelSizes.size());
  // The expected level count comes from levelSizes and not from the header, which lets a case
  // state a count that the reader has to ignore.
  return {name,
          BuildDds(file),
          formatName,
          internalFormat,
          format,
          static_cast<int32_t>(file.width),
          static_cast<int32_t>(file.height),
          levels,
          faces,
          1,
          LevelByLevel(Slices(file.data, sizes), levels, faces)};
}

// Leaves the pixel format at DdsFile's default, which the plain cases below expect to be read as
// BC1 without alpha. For one level the mipmap fields are left alone, so the header makes no claim
// about a chain.
DdsFile DdsOf(uint32_t width, uint32_t height, uint32_t levels) {
  DdsFile file;
  file.width = width;
  file.height = height;
  if (levels > 1) SetDdsLevels(&file, levels);
  return file;
}

// The array reference accepts a four-letter literal with its terminator and nothing of another
// length. The 8x4 picture is 2x1 blocks: 16 bytes at 8 bytes a block, 32 at 16.
DdsFile DdsFourCc(const char (&code)[5], uint32_t pixelFlags = 0x4) {
  DdsFile file = DdsOf(8, 4, 1);
  file.fourCc = FourCcOf(code);
  file.pixelFlags = pixelFlags;
  return file;
}

// The odd width shows that rows are stored tight: at three bytes a pixel the levels take 18 and 3
// bytes, with rows of 9 that no padding rounds up, and at four bytes they take 24 and 4.
DdsFile DdsMasks(uint32_t flags, uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  DdsFile file = DdsOf(3, 2, 2);  // 3x2 and 1x1
  SetDdsMasks(&file, flags, bits, r, g, b, a);
  return file;
}

// Sides that are not multiples of four make the block count round up: 5x3 needs two blocks, and
// the two smaller levels still need a whole block. As plain pixels the levels are 15, 2 and 1.
DdsFile DdsDx10(uint32_t dxgi) {
  DdsFile file = DdsOf(5, 3, 3);  // 5x3 (2x1 blocks), 2x1, 1x1
  SetDdsDx10(&file, dxgi);
  return file;
}

// BGRX pixels are uploaded in BGRA order into an RGB internal format, so the GL drops the fourth
// byte. The cases below therefore pair this with QUILLMERE_GL_RGB8.
const uint32_t kBgrx = QUILLMERE_GL_BGRA;

std::vector<FormCase> DdsCases() {
  using S = std::vector<size_t>;
  // The expected sizes are written out by hand instead of being computed, so they do not repeat a
  // mistake in the reader's arithmetic.
  std::vector<FormCase> cases = {
      DdsCase("dxt1", DdsFourCc("DXT1"), "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, S{16}),
      DdsCase("dxt1-alpha", DdsFourCc("DXT1", 0x5), "BC1", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1,
              0, S{16}),
      DdsCase("dxt2", DdsFourCc("DXT2"), "BC2", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0, S{32}),
      DdsCase("dxt3", DdsFourCc("DXT3"), "BC2", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0, S{32}),
      DdsCase("dxt4", DdsFourCc("DXT4"), "BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0, S{32}),
      DdsCase("dxt5", DdsFourCc("DXT5"), "BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0, S{32}),
      DdsCase("ati1", DdsFourCc("ATI1"), "BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0, S{16}),
      DdsCase("bc4u", DdsFourCc("BC4U"), "BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0, S{16}),
      DdsCase("bc4s", DdsFourCc("BC4S"), "BC4 signed", QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1, 0,
              S{16}),
      DdsCase("ati2", DdsFourCc("ATI2"), "BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, S{32}),
      DdsCase("bc5u", DdsFourCc("BC5U"), "BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, S{32}),
      DdsCase("bc5s", DdsFourCc("BC5S"), "BC5 signed", QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2, 0,
              S{32}),
      // A chain of 8x4, 4x2, 2x1, 1x1: one block from 4x2 down.
      DdsCase("dxt1-chain", DdsOf(8, 4, 4), "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0,
              S{16, 8, 8, 8}),
      // A chain that stops short of 1x1.
      DdsCase("dxt1-short-chain", DdsOf(16, 16, 2), "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0,
              S{128, 32}),
      // A count the flags do not vouch for is one level.
      [] {
        DdsFile file = DdsOf(8, 8, 1);
        // Set directly and not through SetDdsLevels, so no flag backs the count. One 8x8 level is
        // 2x2 blocks of 8 bytes, the 32 bytes expected.
        file.mipmapCount = 4;
        return DdsCase("dxt1-unflagged-count", file, "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1,
                       0, S{32});
      }(),
      DdsCase("rgba8", DdsMasks(0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), "RGBA8",
              QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGBA, S{24, 4}),
      DdsCase("bgra8", DdsMasks(0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), "BGRA8",
              QUILLMERE_GL_RGBA8, QUILLMERE_GL_BGRA, S{24, 4}),
      DdsCase("bgrx8", DdsMasks(0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0), "BGRX8", QUILLMERE_GL_RGB8,
              kBgrx, S{24, 4}),
      // An alpha mask without the flag that vouches for it: no alpha.
      DdsCase("bgrx8-stray-alpha-mask", DdsMasks(0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
              "BGRX8", QUILLMERE_GL_RGB8, kBgrx, S{24, 4}),
      DdsCase("rgbx8", DdsMasks(0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0), "RGBX8", QUILLMERE_GL_RGB8,
              QUILLMERE_GL_RGBA, S{24, 4}),
      DdsCase("rgb8", DdsMasks(0x40, 24, 0xFF, 0xFF00, 0xFF0000, 0), "RGB8", QUILLMERE_GL_RGB8,
              QUILLMERE_GL_RGB, S{18, 3}),
      DdsCase("bgr8", DdsMasks(0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0), "BGR8", QUILLMERE_GL_RGB8,
              QUILLMERE_GL_BGR, S{18, 3}),
      DdsCase("l8", DdsMasks(0x20000, 8, 0xFF, 0, 0, 0), "L8", QUILLMERE_GL_LUMINANCE8,
              QUILLMERE_GL_LUMINANCE, S{6, 1}),
      DdsCase("a8", DdsMasks(0x2, 8, 0, 0, 0, 0xFF), "A8", QUILLMERE_GL_ALPHA8, QUILLMERE_GL_ALPHA,
              S{6, 1}),
      DdsCase("r8-by-rgb-mask", DdsMasks(0x40, 8, 0xFF, 0, 0, 0), "R8", QUILLMERE_GL_R8,
              QUILLMERE_GL_RED, S{6, 1}),
      [] {
        // 4x4, 2x2 and 1x1 each take one 8-byte block, so the six faces hold 144 bytes in equal
        // pieces. Mixed-up faces and levels would not show in the sizes, only in the pattern.
        DdsFile file = DdsOf(4, 4, 3);
        SetDdsCube(&file);
        return DdsCase("dxt1-cube", file, "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0,
                       S{8, 8, 8}, 6);
      }(),
      [] {
        // With blocks of 16 bytes, a face is 64 bytes for 8x8 and 16 for 4x4.
        DdsFile file = DdsOf(8, 8, 2);
        SetDdsDx10(&file, 98);
        file.miscFlag = 0x4;
        SetDdsCube(&file);
        return DdsCase("dx10-bc7-cube", file, "BC7", QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 0,
                       S{64, 16}, 6);
      }(),
  };
  struct Dxgi {
    uint32_t dxgi;
    const char* name;
    uint32_t internalFormat, format;
  };
  // BC1 named by a DXGI number is expected with the RGBA internal format. The FourCC form above
  // gets RGB or RGBA depending on its pixel flags.
  const Dxgi dxgis[] = {
      {71, "BC1", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 0},
      {72, "BC1 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1, 0},
      {74, "BC2", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0},
      {75, "BC2 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3, 0},
      {77, "BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0},
      {78, "BC3 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5, 0},
      {80, "BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0},
      {81, "BC4 signed", QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1, 0},
      {83, "BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0},
      {84, "BC5 signed", QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2, 0},
      {95, "BC6H", QUILLMERE_GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 0},
      {96, "BC6H signed", QUILLMERE_GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT, 0},
      {98, "BC7", QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 0},
      {99, "BC7 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 0},
      {28, "RGBA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGBA},
      {29, "RGBA8 sRGB", QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_RGBA},
      {87, "BGRA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_BGRA},
      {88, "BGRX8", QUILLMERE_GL_RGB8, QUILLMERE_GL_BGRA},
      {91, "BGRA8 sRGB", QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_BGRA},
      {93, "BGRX8 sRGB", QUILLMERE_GL_SRGB8, QUILLMERE_GL_BGRA},
      {49, "RG8", QUILLMERE_GL_RG8, QUILLMERE_GL_RG},
      {61, "R8", QUILLMERE_GL_R8, QUILLMERE_GL_RED},
      {65, "A8", QUILLMERE_GL_ALPHA8, QUILLMERE_GL_ALPHA},
  };
  static std::vector<std::string> names;  // the cases keep pointers to them
  // The cases hold c_str() pointers, and a growing vector would move its strings and leave those
  // pointers dangling. The capacity has to cover the names of all calls together, since the static
  // list is not cleared: 23 are added per call.
  names.reserve(64);
  for (const Dxgi& d : dxgis) {
    names.push_back("dx10-" + std::to_string(d.dxgi));
    // Exactly one of the two becomes nonzero. BC1 and BC4 (the numbers 80 and 81) have 8-byte
    // blocks and the other block formats here 16; among the pixel formats RG takes 2 bytes, red or
    // alpha 1, and the rest 4.
    size_t block = 0, pixel = 0;
    if (d.format == 0) {
      block = d.internalFormat == QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1 ||
                      d.internalFormat == QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1 ||
                      d.dxgi == 80 || d.dxgi == 81
                  ? 8
                  : 16;
    } else {
      pixel = d.format == QUILLMERE_GL_RG                                      ? 2
              : d.format == QUILLMERE_GL_RED || d.format == QUILLMERE_GL_ALPHA ? 1
                                                                               : 4;
    }
    // For the 5x3, 2x1, 1x1 chain of DdsDx10, BC7 gives 32, 16 and 16 bytes, and RG8 gives 30, 4
    // and 2.
    S sizes = block ? S{2 * block, block, block} : S{15 * pixel, 2 * pixel, pixel};
    cases.push_back(
        DdsCase(names.back().c_str(), DdsDx10(d.dxgi), d.name, d.internalFormat, d.format, sizes));
  }
  return cases;
}

// A KTX file of the given fields with pattern images.
FormCase KtxCase(const char* name, KtxFile file, const char* formatName, uint32_t pixelBytes,
                 uint32_t blockBytes, int32_t topRowFirst = 1) {
  // Images set by the caller are dropped: a case supplies header fields, and the data is made here
  // from levels and faces. Exactly one of pixelBytes and blockBytes should be nonzero, as
  // pixelBytes wins if both are.
  file.images.clear();
  std::vector<Bytes> expected;
  unsigned seed = 1;
  for (uint32_t level = 0; level < file.levels; ++level) {
    // Each side halves on its own, rounds down and stops at 1, so 5x2 becomes 2x1 and then 1x1.
    uint32_t w = std::max(1u, file.width >> level), h = std::max(1u, file.height >> level);
    // Partial blocks count as whole ones: a side of 2 gives (2 + 3) / 4 = 1 block and a side of 5
    // gives 2. Widening to size_t first keeps the product out of 32-bit arithmetic.
    size_t size =
        pixelBytes ? size_t{w} * h * pixelBytes : size_t{(w + 3) / 4} * ((h + 3) / 4) * blockBytes;
    std::vector<Bytes> faces;
    for (uint32_t face = 0; face < file.faces; ++face) {
      // The seed goes up with every image, so two faces of equal size still differ and a swap is
      // caught.
      faces.push_back(Pattern(size, seed++));
      // KTX keeps the faces of a level together, which is already the readers' order, so no
      // reordering as in DdsCase is needed.
      expected.push_back(faces.back());
    }
    file.images.push_back(faces);
  }
  // KTX pads pixel rows to four bytes, so the builder has to know where a row ends. The expected
  // images stay tight, which makes the reader responsible for removing the padding. Block formats
  // have no such rows and leave the field alone.
  if (pixelBytes) file.rowBytes = file.width * pixelBytes;
  return {name,
          BuildKtx(file),
          formatName,
          file.glInternalFormat,
          file.glFormat,
          static_cast<int32_t>(file.width),
          static_cast<int32_t>(file.height),
          static_cast<int32_t>(file.levels),
          static_cast<int32_t>(file.faces),
          topRowFirst,
          expected};
}

KtxFile KtxOf(uint32_t internalFormat, uint32_t format, uint32_t width, uint32_t height,
              uint32_t levels) {
  KtxFile file;
  file.glInternalFormat = internalFormat;
  file.glFormat = format;
  // KTX gives compressed data a type of 0 together with a format of 0. Faces are left at their
  // default; the cube case sets them itself.
  file.glType = format ? QUILLMERE_GL_UNSIGNED_BYTE : 0;
  file.width = width;
  file.height = height;
  file.levels = levels;
  return file;
}

std::vector<FormCase> KtxCases() {
  return {
      KtxCase("ktx-bc1-chain", KtxOf(QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 8, 8, 4), "BC1", 0,
              8),
      // Rows of 9 bytes, stored in 12; the 1x1 level's 3 in 4.
      KtxCase("ktx-rgb8-padded-rows", KtxOf(QUILLMERE_GL_RGB8, QUILLMERE_GL_RGB, 3, 3, 2), "RGB8",
              3, 0),
      KtxCase("ktx-r8", KtxOf(QUILLMERE_GL_R8, QUILLMERE_GL_RED, 5, 2, 3), "R8", 1, 0),
      KtxCase("ktx-bc7", KtxOf(QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 12, 4, 1), "BC7", 0, 16),
      [] {
        KtxFile file = KtxOf(QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_RGBA, 2, 2, 2);
        // Rows of 8 and 4 bytes need no padding here, so the case is about the order of the twelve
        // images alone.
        file.faces = 6;
        return KtxCase("ktx-srgba8-cube", file, "RGBA8 sRGB", 4, 0);
      }(),
      [] {
        KtxFile file = KtxOf(QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0, 4, 8, 2);
        // The T=u in this value is what turns the expected topRowFirst to 0; the cases without an
        // orientation pair expect 1.
        file.keyValues = {KtxOrientation("S=r,T=u")};
        return KtxCase("ktx-bottom-first", file, "BC3", 0, 16, 0);
      }(),
      [] {
        KtxFile file = KtxOf(QUILLMERE_GL_RGB8, QUILLMERE_GL_BGR, 5, 3, 1);
        // The header fields and the lengths are stored in the other byte order, while the pixels
        // are single bytes and stay the same.
        file.bigEndian = true;
        // An unrelated pair comes first, so the reader has to step over it by its length to find
        // the orientation. Getting topRowFirst 0 shows that the pair lengths were byte-swapped
        // too.
        file.keyValues = {Bytes{'a', 0, 'b', 0}, KtxOrientation("S=r,T=u")};
        return KtxCase("ktx-big-endian", file, "BGR8", 3, 0, 0);
      }(),
  };
}

// A KTX2 file with pattern levels.
FormCase Ktx2Case(const char* name, Ktx2File file, const char* formatName, uint32_t internalFormat,
                  uint32_t format, uint32_t pixelBytes, uint32_t blockBytes,
                  int32_t topRowFirst = 1) {
  file.levels.clear();
  std::vector<Bytes> expected;
  // A count of 0 still means one stored level, and faces of 0 is likewise taken as one. The
  // expected values use these adjusted counts, not the header's.
  uint32_t levels = file.levelCount ? file.levelCount : 1;
  uint32_t faces = file.faces ? file.faces : 1;
  for (uint32_t level = 0; level < levels; ++level) {
    uint32_t w = std::max(1u, file.width >> level), h = std::max(1u, file.height >> level);
    size_t size =
        pixelBytes ? size_t{w} * h * pixelBytes : size_t{(w + 3) / 4} * ((h + 3) / 4) * blockBytes;
    Bytes all;
    for (uint32_t face = 0; face < faces; ++face) {
      // With at most six faces, level * 6 + face gives each image its own seed.
      expected.push_back(Pattern(size, level * 6 + face));
      // The faces of a level are joined into one run, because KTX2 indexes, and under
      // supercompression also compresses, a level as a whole. There is no row padding to remove,
      // unlike in KtxCase.
      PutBytes(&all, expected.back());
    }
    file.levels.push_back(all);
  }
  return {name,
          BuildKtx2(file),
          formatName,
          internalFormat,
          format,
          static_cast<int32_t>(file.width),
          static_cast<int32_t>(file.height),
          static_cast<int32_t>(levels),
          static_cast<int32_t>(faces),
          topRowFirst,
          expected};
}

// With scheme 2 the levels given are still the plain bytes: BuildKtx2 compresses them, and the
// reader is expected to hand the plain bytes back.
Ktx2File Ktx2Of(uint32_t vkFormat, uint32_t width, uint32_t height, uint32_t levels,
                uint32_t scheme = 0) {
  Ktx2File file;
  file.vkFormat = vkFormat;
  file.width = width;
  file.height = height;
  file.levelCount = levels;
  file.scheme = scheme;
  return file;
}

std::vector<FormCase> Ktx2Cases() {
  struct Vk {
    uint32_t vk;
    const char* name;
    uint32_t internalFormat, format, pixelBytes, blockBytes;
  };
  // Vulkan has separate numbers for BC1 without and with alpha, so 131 and 133 share the name BC1
  // and differ in the internal format. The byte sizes are spelled out per row; one of the two is
  // 0, as Ktx2Case requires.
  const Vk vks[] = {
      {131, "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 0, 8},
      {132, "BC1 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, 0, 0, 8},
      {133, "BC1", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 0, 0, 8},
      {134, "BC1 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1, 0, 0, 8},
      {135, "BC2", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0, 0, 16},
      {136, "BC2 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3, 0, 0, 16},
      {137, "BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0, 0, 16},
      {138, "BC3 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5, 0, 0, 16},
      {139, "BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0, 0, 8},
      {140, "BC4 signed", QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1, 0, 0, 8},
      {141, "BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, 0, 16},
      {142, "BC5 signed", QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2, 0, 0, 16},
      {143, "BC6H", QUILLMERE_GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 0, 0, 16},
      {144, "BC6H signed", QUILLMERE_GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT, 0, 0, 16},
      {145, "BC7", QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 0, 16},
      {146, "BC7 sRGB", QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 0, 0, 16},
      {37, "RGBA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGBA, 4, 0},
      {43, "RGBA8 sRGB", QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_RGBA, 4, 0},
      {44, "BGRA8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_BGRA, 4, 0},
      {50, "BGRA8 sRGB", QUILLMERE_GL_SRGB8_ALPHA8, QUILLMERE_GL_BGRA, 4, 0},
      {23, "RGB8", QUILLMERE_GL_RGB8, QUILLMERE_GL_RGB, 3, 0},
      {29, "RGB8 sRGB", QUILLMERE_GL_SRGB8, QUILLMERE_GL_RGB, 3, 0},
      {30, "BGR8", QUILLMERE_GL_RGB8, QUILLMERE_GL_BGR, 3, 0},
      {36, "BGR8 sRGB", QUILLMERE_GL_SRGB8, QUILLMERE_GL_BGR, 3, 0},
      {16, "RG8", QUILLMERE_GL_RG8, QUILLMERE_GL_RG, 2, 0},
      {9, "R8", QUILLMERE_GL_R8, QUILLMERE_GL_RED, 1, 0},
  };
  static std::vector<std::string> names;
  // The same rule as in DdsCases: the capacity must hold the names from all calls, 26 per call
  // here, or the pointers in the cases would dangle.
  names.reserve(64);
  std::vector<FormCase> cases;
  for (const Vk& v : vks) {
    // At three bytes a pixel these levels take 108, 27 and 3 bytes. The last two are not multiples
    // of four, so a reader that expected KTX's padded rows would fail.
    names.push_back("ktx2-" + std::to_string(v.vk));
    // 6x6 (2x2 blocks), 3x3, 1x1.
    cases.push_back(Ktx2Case(names.back().c_str(), Ktx2Of(v.vk, 6, 6, 3), v.name, v.internalFormat,
                             v.format, v.pixelBytes, v.blockBytes));
  }
  cases.push_back(Ktx2Case("ktx2-zstd-bc7", Ktx2Of(145, 16, 8, 5, 2), "BC7",
                           QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, 0, 0, 16));
  cases.push_back(Ktx2Case("ktx2-zstd-rgba8", Ktx2Of(37, 5, 3, 2, 2), "RGBA8", QUILLMERE_GL_RGBA8,
                           QUILLMERE_GL_RGBA, 4, 0));
  cases.push_back([] {
    Ktx2File file = Ktx2Of(137, 8, 8, 4);
    file.faces = 6;
    return Ktx2Case("ktx2-bc3-cube", file, "BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0, 0, 16);
  }());
  cases.push_back([] {
    // Six 8-byte faces lie in each compressed level, so the reader has to unpack 48 bytes and then
    // split them into faces.
    Ktx2File file = Ktx2Of(133, 4, 4, 2, 2);
    file.faces = 6;
    return Ktx2Case("ktx2-zstd-cube", file, "BC1", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1, 0, 0, 8);
  }());
  cases.push_back([] {
    Ktx2File file = Ktx2Of(131, 8, 4, 1);
    // A writer pair stands ahead of the orientation, so the reader cannot stop at the first key it
    // meets.
    file.keyValues = {Bytes{'K', 'T', 'X', 'w', 'r', 'i', 't', 'e', 'r', 0, 'x', 0},
                      KtxOrientation("ru")};
    return Ktx2Case("ktx2-bottom-first", file, "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 0,
                    8, 0);
  }());
  // A level count of 0 asks for mipmaps to be made: one level is stored.
  cases.push_back(Ktx2Case("ktx2-no-level-count", Ktx2Of(131, 8, 8, 0), "BC1",
                           QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 0, 8));
  return cases;
}

// Runs one case through the three routes and compares what came back with the case. A fatal
// failure returns from this function alone, so the loops in the tests go on to the next case.
void CheckForm(const FormCase& c) {
  SCOPED_TRACE(c.name);
  // The .tex ending belongs to none of the containers, so the reader has to tell them apart by
  // their content.
  TextureRead r = ReadBytes(std::string(c.name) + ".tex", c.file);
  ASSERT_EQ(r.result, 1) << r.printed;
  // A good read is expected to be silent.
  EXPECT_EQ(r.printed, "");
  EXPECT_EQ(r.cause, kImageOk);
  EXPECT_STREQ(r.texture.formatName, c.formatName);
  EXPECT_EQ(r.texture.internalFormat, c.internalFormat);
  EXPECT_EQ(r.texture.format, c.format);
  EXPECT_EQ(r.texture.type, c.format ? QUILLMERE_GL_UNSIGNED_BYTE : 0u);
  EXPECT_EQ(r.texture.compressed, c.format ? 0 : 1);
  EXPECT_EQ(r.texture.target,
            c.faces == 6 ? QUILLMERE_GL_TEXTURE_CUBE_MAP : QUILLMERE_GL_TEXTURE_2D);
  EXPECT_EQ(r.texture.width, c.width);
  EXPECT_EQ(r.texture.height, c.height);
  EXPECT_EQ(r.texture.levels, c.levels);
  EXPECT_EQ(r.texture.faces, c.faces);
  EXPECT_EQ(r.texture.topRowFirst, c.topRowFirst);
  // Fatal, because the loop below indexes both lists by the expected count.
  ASSERT_EQ(r.images.size(), c.images.size());
  for (size_t i = 0; i < c.images.size(); ++i) {
    // Compared as a bool so that a mismatch prints the image's index and not two long byte dumps.
    EXPECT_TRUE(r.images[i] == c.images[i]) << "image " << i << " (level by level, face by face)";
  }
}

TEST(TextureFile, DdsHeaderForms) {
  for (const FormCase& c : DdsCases()) CheckForm(c);
}

TEST(TextureFile, KtxHeaderForms) {
  for (const FormCase& c : KtxCases()) CheckForm(c);
}

TEST(TextureFile, Ktx2HeaderForms) {
  for (const FormCase& c : Ktx2Cases()) CheckForm(c);
}

// The dimensions of every level come from halving, and the sizes from the
// block size, whatever the header's pitch says.
TEST(TextureFile, LevelSizesComeFromTheBlockSize) {
  DdsFile file = DdsOf(10, 6, 4);  // 10x6, 5x3, 2x1, 1x1
  // A pitch that fits no level of this file: a reader that trusted it would get other sizes than
  // the table below.
  file.pitch = 12345;
  // Exactly 80 bytes: 10x6 is 3x2 blocks (48), 5x3 is 2x1 blocks (16), and the last two levels
  // take one 8-byte block each.
  file.data = Pattern(3 * 2 * 8 + 2 * 8 + 8 + 8, 3);
  TextureRead r = ReadBytes("pitch.dds", BuildDds(file));
  ASSERT_EQ(r.result, 1) << r.printed;
  const int expected[4][3] = {{10, 6, 48}, {5, 3, 16}, {2, 1, 8}, {1, 1, 8}};
  std::vector<size_t> sizes;
  for (const auto& level : expected) sizes.push_back(static_cast<size_t>(level[2]));
  EXPECT_TRUE(r.images == Slices(file.data, sizes));
  // The widths and heights as the reader handed them out.
  TextureData texture;
  // Calls the reader directly, since a TextureRead no longer has the image table. The block then
  // belongs to this test, which frees it below.
  ASSERT_EQ(ReadTextureFile(WriteTempFile("pitch2.dds", BuildDds(file)).c_str(), &texture), 1);
  for (int level = 0; level < 4; ++level) {
    EXPECT_EQ(texture.images[level][0].width, expected[level][0]);
    EXPECT_EQ(texture.images[level][0].height, expected[level][1]);
  }
  FreeTextureData(&texture);
}

// ---- Refusals ----

struct Refusal {
  const char* name;
  Bytes file;
  // What GetImageError must give after the refusal. It is checked apart from the text, because
  // several reasons share one cause.
  ImageError cause;
  const char* reason;  // the line's text after the file's name; null: the cause's text
};

Bytes ValidDds() {
  DdsFile file = DdsOf(8, 8, 4);
  SetDdsDx10(&file, 98);
  // BC7 levels of 8x8, 4x4, 2x2 and 1x1 in 16-byte blocks, with no byte to spare.
  // CutFilesAreRefused relies on that: losing the last byte has to matter.
  file.data = Pattern(64 + 16 + 16 + 16, 9);
  return BuildDds(file);
}

Bytes ValidKtx() {
  KtxFile file = KtxOf(QUILLMERE_GL_RGB8, QUILLMERE_GL_RGB, 3, 2, 2);
  file.keyValues = {KtxOrientation("S=r,T=d")};
  // Given tight, 18 and 3 bytes, and stored with rows padded to 12 and 4. The file therefore ends
  // in a padding byte, and CutFilesAreRefused expects a refusal even when just that byte is gone.
  file.images = {{Pattern(18, 1)}, {Pattern(3, 2)}};
  file.rowBytes = 9;
  return BuildKtx(file);
}

// Scheme 0 stores the levels as they are and 2 compresses them with Zstandard. The chain is
// complete, and its plain sizes are 32, 8, 8 and 8 bytes.
Bytes ValidKtx2(uint32_t scheme) {
  Ktx2File file = Ktx2Of(131, 8, 8, 4, scheme);
  file.keyValues = {KtxOrientation("rd")};
  file.levels = {Pattern(32, 1), Pattern(8, 2), Pattern(8, 3), Pattern(8, 4)};
  return BuildKtx2(file);
}

void PutU32Into(Bytes* file, size_t at, uint32_t value) {
  // Writes little-endian, lowest byte first: 1000 becomes E8 03 00 00. It overwrites existing
  // bytes, so at + 4 must not pass the end of the file.
  for (int i = 0; i < 4; ++i) (*file)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<Refusal> Refusals() {
  std::vector<Refusal> cases;
  // The three helpers start from a file that would be read and let change spoil it before it is
  // built, so the refusal is due to the change. Damage that the builder's fields cannot express is
  // patched into cases.back().file after the call.
  auto dds = [&](const char* name, ImageError cause, const char* reason, auto change) {
    DdsFile file = DdsOf(8, 8, 1);
    file.data = Pattern(32, 1);
    change(&file);
    cases.push_back({name, BuildDds(file), cause, reason});
  };
  auto ktx = [&](const char* name, ImageError cause, const char* reason, auto change) {
    KtxFile file = KtxOf(QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 8, 8, 1);
    file.images = {{Pattern(32, 1)}};
    change(&file);
    cases.push_back({name, BuildKtx(file), cause, reason});
  };
  auto ktx2 = [&](const char* name, ImageError cause, const char* reason, auto change) {
    Ktx2File file = Ktx2Of(131, 8, 8, 1);
    file.levels = {Pattern(32, 1)};
    change(&file);
    cases.push_back({name, BuildKtx2(file), cause, reason});
  };
  const char* kNotTexture = "is not a DDS, KTX or KTX2 file";
  cases.push_back({"empty", Bytes(), kImageNotThisFormat, kNotTexture});
  cases.push_back({"bmp", BuildBmp(BmpFile()), kImageNotThisFormat, kNotTexture});
  // The magic alone already says DDS, so this counts as a cut file and not as an unknown one.
  cases.push_back({"dds-magic-only", Bytes{'D', 'D', 'S', ' '}, kImageTruncated, nullptr});

  dds("dds-header-size", kImageBadHeader, nullptr, [](DdsFile* f) { f->headerSize = 100; });
  dds("dds-width-0", kImageBadHeader, nullptr, [](DdsFile* f) { f->width = 0; });
  // As a signed 32-bit number this width would be negative and slip under an upper limit, so it
  // has to be compared unsigned.
  dds("dds-huge", kImageTooLarge, "is wider or higher than 65536 pixels",
      [](DdsFile* f) { f->width = 0x80000000u; });
  // Each side is exactly at the limit and passes the check on dimensions. The 65536 * 65536 * 4
  // bytes are 2^34, which would wrap to 0 in 32 bits, so it is the total size that must be
  // refused.
  dds("dds-most-bytes", kImageTooLarge, nullptr, [](DdsFile* f) {
    f->width = f->height = 65536;
    SetDdsMasks(f, 0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  });
  // The full chain of 8x8 is 8, 4, 2, 1, so four levels are the most and five are one too many.
  dds("dds-too-many-levels", kImageBadHeader, "has more levels than its full mipmap chain",
      [](DdsFile* f) { SetDdsLevels(f, 5); });
  dds("dds-absurd-levels", kImageBadHeader, "has more levels than its full mipmap chain",
      [](DdsFile* f) { SetDdsLevels(f, 0xFFFFFFFF); });
  // Four levels are a legal count for 8x8, but they need 32 + 8 + 8 + 8 = 56 bytes and the file
  // holds 32.
  dds("dds-levels-overrun", kImageTruncated, nullptr, [](DdsFile* f) { SetDdsLevels(f, 4); });
  dds("dds-data-short", kImageTruncated, nullptr, [](DdsFile* f) { f->data.resize(31); });
  dds("dds-fourcc", kImageUnsupported, "has a FourCC this reader does not support",
      [](DdsFile* f) { f->fourCc = FourCcOf("RXGB"); });
  dds("dds-float-fourcc", kImageUnsupported, "has a FourCC this reader does not support",
      [](DdsFile* f) { f->fourCc = 113; });
  dds("dds-565", kImageUnsupported, "has a pixel layout this reader does not support",
      [](DdsFile* f) { SetDdsMasks(f, 0x40, 16, 0xF800, 0x7E0, 0x1F, 0); });
  dds("dds-l8a8", kImageUnsupported, "has a pixel layout this reader does not support",
      [](DdsFile* f) { SetDdsMasks(f, 0x20001, 16, 0xFF, 0, 0, 0xFF00); });
  dds("dds-volume", kImageUnsupported, "is a volume texture, which is unsupported", [](DdsFile* f) {
    f->flags |= 0x800000;
    f->depth = 4;
    f->caps2 = 0x200000;
  });
  dds("dds-cube-five-faces", kImageUnsupported,
      "is a cube map without all six faces, which is unsupported",
      [](DdsFile* f) { f->caps2 = 0x200 | 0x7C00; });
  dds("dds-cube-not-square", kImageBadHeader, "is a cube map whose faces are not square",
      [](DdsFile* f) {
        // The data is sized for six faces of 4x2 blocks, 64 bytes each, so the shape is the only
        // thing left to refuse.
        f->width = 16;
        f->data.resize(64 * 6);
        SetDdsCube(f);
      });
  dds("dx10-volume", kImageUnsupported, "is a volume texture, which is unsupported",
      [](DdsFile* f) {
        SetDdsDx10(f, 71);
        f->dimension = 4;
      });
  dds("dx10-1d", kImageUnsupported, "is a 1D texture, which is unsupported", [](DdsFile* f) {
    SetDdsDx10(f, 71);
    f->dimension = 2;
  });
  dds("dx10-array", kImageUnsupported, "is a texture array, which is unsupported", [](DdsFile* f) {
    SetDdsDx10(f, 71);
    f->arraySize = 2;
  });
  dds("dx10-float", kImageUnsupported, "has a DXGI format this reader does not support",
      [](DdsFile* f) { SetDdsDx10(f, 2); });
  dds("dx10-typeless", kImageUnsupported, "has a DXGI format this reader does not support",
      [](DdsFile* f) { SetDdsDx10(f, 70); });
  dds("dx10-cut", kImageTruncated, nullptr, [](DdsFile* f) {
    SetDdsDx10(f, 71);
    // Both headers are complete and the file ends right after them.
    f->data.clear();
  });

  // This change leaves a readable file; the defect is written into the built bytes on the next
  // line.
  ktx("ktx-endianness", kImageBadHeader, nullptr, [](KtxFile* f) { f->keyValues.clear(); });
  cases.back().file[12] = 0x05;  // the endianness field
  ktx("ktx-array", kImageUnsupported, "is a texture array, which is unsupported",
      [](KtxFile* f) { f->arrayElements = 2; });
  ktx("ktx-volume", kImageUnsupported, "is a volume texture, which is unsupported",
      [](KtxFile* f) { f->depth = 4; });
  ktx("ktx-1d", kImageUnsupported, "is a 1D texture, which is unsupported",
      [](KtxFile* f) { f->height = 0; });
  ktx("ktx-format", kImageUnsupported, "has a GL format this reader does not support",
      [](KtxFile* f) { f->glInternalFormat = 0x9274; });  // ETC2 RGB8
  ktx("ktx-unsized", kImageUnsupported, "has a GL format this reader does not support",
      [](KtxFile* f) {
        f->glInternalFormat = QUILLMERE_GL_RGBA;
        f->glFormat = QUILLMERE_GL_RGBA;
        f->glType = QUILLMERE_GL_UNSIGNED_BYTE;
      });
  ktx("ktx-three-faces", kImageBadHeader, nullptr, [](KtxFile* f) { f->faces = 3; });
  // Overrides the size field that the builder would write: 16 is stated where 8x8 BC1 needs 32.
  // The data itself is complete.
  ktx("ktx-image-size", kImageBadHeader, "has a level whose size is not its format's",
      [](KtxFile* f) { f->imageSizes = {16}; });
  ktx("ktx-levels-overrun", kImageTruncated, nullptr, [](KtxFile* f) { f->levels = 4; });
  // The stated length of the key and value data, nearly 4 GiB, is patched in below and runs far
  // past the end of the file, hence the truncated cause.
  ktx("ktx-key-value-overrun", kImageTruncated, nullptr, [](KtxFile*) {});
  PutU32Into(&cases.back().file, 60, 0xFFFFFF00);  // bytesOfKeyValueData
  // Here the total length of the pairs is true, and it is the pair's own length, patched in below,
  // that runs past it. The header contradicts itself, so the cause is a bad header and not a
  // truncated file.
  ktx("ktx-pair-overrun", kImageBadHeader, nullptr,
      [](KtxFile* f) { f->keyValues = {KtxOrientation("S=r,T=u")}; });
  PutU32Into(&cases.back().file, 64, 1000);  // the pair's length
  ktx("ktx-huge", kImageTooLarge, "is wider or higher than 65536 pixels",
      [](KtxFile* f) { f->width = 0xFFFFFFFF; });

  ktx2("ktx2-basislz", kImageUnsupported, "is BasisLZ-supercompressed, which is unsupported",
       [](Ktx2File* f) {
         // A vkFormat of 0 by itself is refused as undefined further down. To give the more
         // helpful reason, the reader has to look at the scheme and the colour model before it
         // judges the format.
         f->vkFormat = 0;
         f->scheme = 1;
         f->colourModel = 163;
       });
  ktx2("ktx2-uastc", kImageUnsupported, "holds UASTC blocks, which are unsupported",
       [](Ktx2File* f) {
         f->vkFormat = 0;
         f->colourModel = 166;
       });
  ktx2("ktx2-uastc-zstd", kImageUnsupported, "holds UASTC blocks, which are unsupported",
       [](Ktx2File* f) {
         f->vkFormat = 0;
         // Even under Zstandard the reason must name the UASTC blocks, since scheme 2 itself is
         // supported.
         f->scheme = 2;
         f->colourModel = 166;
       });
  ktx2("ktx2-zlib", kImageUnsupported, "is ZLIB-supercompressed, which is unsupported",
       [](Ktx2File* f) { f->scheme = 3; });
  ktx2("ktx2-scheme", kImageUnsupported,
       "has a supercompression scheme this reader does not support",
       [](Ktx2File* f) { f->scheme = 9; });
  ktx2("ktx2-undefined", kImageUnsupported, "has an undefined vkFormat, which is unsupported",
       [](Ktx2File* f) { f->vkFormat = 0; });
  ktx2("ktx2-format", kImageUnsupported, "has a vkFormat this reader does not support",
       [](Ktx2File* f) { f->vkFormat = 109; });  // R32G32B32A32_SFLOAT
  ktx2("ktx2-volume", kImageUnsupported, "is a volume texture, which is unsupported",
       [](Ktx2File* f) { f->depth = 2; });
  ktx2("ktx2-array", kImageUnsupported, "is a texture array, which is unsupported",
       [](Ktx2File* f) { f->layers = 3; });
  ktx2("ktx2-absurd-levels", kImageBadHeader, "has more levels than its full mipmap chain",
       [](Ktx2File* f) { f->levelCount = 0x10000; });
  ktx2("ktx2-offset-past-end", kImageTruncated, nullptr,
       [](Ktx2File* f) { f->offsets = {1u << 20}; });
  ktx2("ktx2-offset-wraps", kImageTruncated, nullptr, [](Ktx2File* f) {
    // The sum wraps: 200 + (2^64 - 101) is 99 in 64 bits, which lies inside the file. A check that
    // adds offset and length would accept it, so the length has to be compared with what is left
    // after the offset.
    f->offsets = {200};
    f->lengths = {~uint64_t{0} - 100};
  });
  ktx2("ktx2-length", kImageBadHeader, "has a level whose size is not its format's",
       [](Ktx2File* f) { f->lengths = {16}; });
  ktx2("ktx2-zstd-length", kImageBadHeader, "has a level whose size is not its format's",
       [](Ktx2File* f) {
         f->scheme = 2;
         // Twice the 32 bytes that 8x8 BC1 needs, so the header can be refused by arithmetic
         // alone.
         f->uncompressedLengths = {64};
       });
  // A level of 64 MiB claimed for a few compressed bytes: more than any
  // Zstandard data can expand to, refused before anything is allocated.
  ktx2("ktx2-zstd-ratio", kImageBadHeader, "has a level whose size is not its format's",
       [](Ktx2File* f) {
         f->scheme = 2;
         // 8192x8192 BC1 is 2048 * 2048 blocks of 8 bytes, which equals the 32u << 20 stated
         // below. The size agrees with the format, so the tiny amount of compressed data is what
         // gives the claim away.
         f->width = f->height = 8192;
         f->uncompressedLengths = {32u << 20};
       });
  // Zstandard data that decompress to fewer or more bytes than the level
  // disagree with the header; data that do not decompress are damaged.
  ktx2("ktx2-zstd-fewer", kImageBadHeader, "has a level whose size is not its format's",
       [](Ktx2File* f) {
         f->scheme = 2;
         // The frame unpacks to 16 bytes while the header states the correct 32, so the mismatch
         // shows up only once the level is decompressed.
         f->levels = {Pattern(16, 1)};
         f->uncompressedLengths = {32};
       });
  ktx2("ktx2-zstd-more", kImageBadHeader, "has a level whose size is not its format's",
       [](Ktx2File* f) {
         f->scheme = 2;
         f->levels = {Pattern(64, 1)};
         f->uncompressedLengths = {32};
       });
  ktx2("ktx2-zstd-cut", kImageCorrupt, "has a Zstandard level that does not decompress",
       [](Ktx2File* f) {
         f->scheme = 2;
         f->lengths = {8};  // of a frame of some 40 bytes
       });
  ktx2("ktx2-zstd-garbage", kImageCorrupt, "has a Zstandard level that does not decompress",
       [](Ktx2File* f) {
         f->levels = {Pattern(32, 1)};
         f->uncompressedLengths = {32};
         f->scheme = 0;  // stored as is, then called compressed below
       });
  // The field follows the 12-byte identifier and eight 32-bit fields: 12 + 8 * 4 = 44. Its upper
  // bytes are already 0 because the file was built with scheme 0.
  cases.back().file[44] = 2;  // the scheme field
  return cases;
}

// The complete expected output for one refusal, line end included, so a second line or a stray
// message fails the comparison.
std::string Line(const std::string& path, ImageError cause, const char* reason) {
  return "[ERROR] The file " + path + " " + (reason ? reason : GetImageErrorText(cause)) + "\n";
}

TEST(TextureFile, RefusalsNameTheFileAndTheCause) {
  for (const Refusal& c : Refusals()) {
    SCOPED_TRACE(c.name);
    // The path is kept because the expected line contains it; that is why this calls ReadBoth and
    // not ReadBytes.
    std::string path = WriteTempFile(std::string(c.name) + ".tex", c.file);
    TextureRead r = ReadBoth(path);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.cause, c.cause);
    EXPECT_EQ(r.printed, Line(path, c.cause, c.reason));
    // Every claim is checked against the file before the block is taken:
    // whatever a refused file cost, it was no more than its own size.
    EXPECT_LE(r.heap.peakLive, static_cast<int64_t>(c.file.size()));
  }
}

// Every prefix of a valid file is refused: nothing allocated, one line.
TEST(TextureFile, CutFilesAreRefused) {
  const struct {
    const char* name;
    Bytes file;
  } files[] = {{"cut.dds", ValidDds()},
               {"cut.ktx", ValidKtx()},
               {"cut.ktx2", ValidKtx2(0)},
               {"cut-zstd.ktx2", ValidKtx2(2)}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // The whole file must be readable first, or the refusals below would prove nothing about the
    // cut.
    ASSERT_EQ(ReadBytes(f.name, f.file).result, 1);
    // Starts at 0 and stops one byte short of the whole file. The cause is not compared, because
    // it depends on where the cut falls: an empty file is of no known format, a bare DDS magic is
    // truncated.
    for (size_t length = 0; length < f.file.size(); ++length) {
      SCOPED_TRACE(length);
      Bytes cut(f.file.begin(), f.file.begin() + length);
      TextureRead r = ReadBytes(f.name, cut);
      ASSERT_EQ(r.result, 0);
      // Stricter than the limit in the test above: the cut has to be found by holding the header's
      // claims against the file's length, before a buffer is taken, for the Zstandard file too.
      EXPECT_EQ(r.heap.peakLive, 0);
      // rfind with position 0 can match at the very start only, so this is a test for the prefix.
      EXPECT_EQ(r.printed.rfind("[ERROR] The file ", 0), 0u) << r.printed;
    }
  }
}

// Read in place, images stored as they are uploaded point into the bytes
// given, and nothing is allocated; only padded rows and Zstandard levels
// are unpacked into a block.
TEST(TextureFile, InPlaceReadsCopyOnlyWhatMustBeUnpacked) {
  KtxFile bc1 = KtxOf(QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 8, 8, 2);
  bc1.images = {{Pattern(32, 1)}, {Pattern(8, 2)}};
  const struct {
    const char* name;
    Bytes file;
    bool copied;
  } cases[] = {{"dds", ValidDds(), false},
               {"ktx-blocks", BuildKtx(bc1), false},
               {"ktx-padded-rows", ValidKtx(), true},
               {"ktx2", ValidKtx2(0), false},
               {"ktx2-zstd", ValidKtx2(2), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextureData texture;
    StartAllocWatch();
    ASSERT_EQ(ReadTextureInPlace(c.name, c.file.data(), c.file.size(), &texture), 1);
    AllocWatch heap = StopAllocWatch();
    // A block is present exactly when something had to be unpacked; its absence tells a caller
    // that the images lie in the bytes passed in.
    EXPECT_EQ(texture.block != nullptr, c.copied);
    if (!c.copied) {
      EXPECT_EQ(heap.peakLive, 0);
      // Looking at face 0 is enough, as none of these files is a cube map. The pointers are good
      // only as long as c.file lives.
      for (int32_t level = 0; level < texture.levels; ++level) {
        const TextureImage& image = texture.images[level][0];
        EXPECT_GE(image.bytes, c.file.data());
        EXPECT_LE(image.bytes + image.size, c.file.data() + c.file.size());
      }
    }
    // Called in both situations: without a block, the bytes stay the property of whoever passed
    // them.
    FreeTextureData(&texture);
  }
}

TEST(TextureFile, MissingFilesAndNullArgumentsFailSilently) {
  // Zeroed, so that it counts as an empty texture for the last call if the failed reads leave it
  // alone.
  TextureData texture = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadTextureFile(TempPath("no-such.dds").c_str(), &texture), 0);
  // Read straight after the failed open, before another call can replace the cause. A missing file
  // prints nothing, unlike a refused one, so the cause is how a caller learns of it.
  EXPECT_EQ(GetImageError(), kImageCannotOpen);
  EXPECT_EQ(ReadTextureFile(nullptr, &texture), 0);
  EXPECT_EQ(ReadTextureFile(TempPath("no-such.dds").c_str(), nullptr), 0);
  // A null pointer with a nonzero length has to fail without being read.
  EXPECT_EQ(ReadTextureFromMemory("x", nullptr, 4, &texture), 0);
  Bytes dds = ValidDds();
  EXPECT_EQ(ReadTextureFromMemory("x", dds.data(), dds.size(), nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  FreeTextureData(nullptr);
  FreeTextureData(&texture);  // an empty texture
}

// The format table has a row for each container, whose texture readers
// take that container's files only.
TEST(TextureFile, FormatTableRows) {
  const struct {
    const char* name;
    const char* fileName;
    Bytes file;
  } rows[] = {
      {"DDS", "a.DDS", ValidDds()}, {"KTX", "a.ktx", ValidKtx()}, {"KTX2", "a.Ktx2", ValidKtx2(2)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The names mix upper and lower case on purpose: the lookup by ending has to ignore it.
    const ImageFormat* format = FindImageFormat(row.fileName);
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, row.name);
    // Compares addresses: the lookup by name and the one by content must arrive at the same row of
    // the table.
    EXPECT_EQ(SniffImageFormat(row.file.data(), row.file.size()), format);
    // These rows offer texture readers only; the pixel readers are null, so callers have to check
    // before calling.
    EXPECT_EQ(format->readFile, nullptr);
    EXPECT_EQ(format->readMemory, nullptr);
    std::string path = WriteTempFile(row.fileName, row.file);
    TextureData texture;
    ASSERT_EQ(format->readTextureFile(path.c_str(), &texture), 1);
    FreeTextureData(&texture);
    ASSERT_EQ(format->readTextureMemory("m", row.file.data(), row.file.size(), &texture), 1);
    FreeTextureData(&texture);
    // Another container's file is not this one's.
    const Bytes& other = row.file == rows[0].file ? rows[1].file : rows[0].file;
    testing::internal::CaptureStdout();
    EXPECT_EQ(format->readTextureMemory("m", other.data(), other.size(), &texture), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ERROR] The file m " + std::string(GetImageErrorText(kImageNotThisFormat)) + "\n");
  }
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    // A pair counts only when both its functions are present. The inequality below then asks for
    // exactly one complete pair, so a row with neither and a row with both fail.
    bool pixels = format->readFile && format->readMemory;
    bool texture = format->readTextureFile && format->readTextureMemory;
    EXPECT_TRUE(pixels != texture) << format->name << " has one pair of readers";
  }
}

// ---- Files from real writers ----

// The GL's decode of level 0 as RGBA bytes.
Bytes GlDecode(const TextureData& texture) {
  // Needs a current GL context, which the caller gets from EnsureGlContext, and a texture not yet
  // freed, as it uploads straight from the image's bytes.
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // The readers hand out tight rows, while the GL's default alignment of 4 would expect padding
  // after some widths.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  const TextureImage& image = texture.images[0][0];
  if (texture.compressed) {
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, texture.internalFormat, image.width, image.height, 0,
                           static_cast<GLsizei>(image.size), image.bytes);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(texture.internalFormat), image.width,
                 image.height, 0, texture.format, texture.type, image.bytes);
  }
  // Catches a format the driver rejects, and a compressed size that does not fit the width, height
  // and format.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  Bytes rgba(static_cast<size_t>(image.width) * image.height * 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glDeleteTextures(1, &id);
  return rgba;
}

// Pillow's decode of a DDS as RGBA bytes (of its channels, with grey
// spread to R, G, B as Pillow converts it).
Bytes PillowDecode(const std::string& path, int* width, int* height) {
  std::string out = path + ".rgba";
  // The script is passed to the shell inside double quotes, so it uses single quotes alone. It
  // writes one text line with width, height and mode, then the raw RGBA bytes.
  std::string script =
      "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
      "open(sys.argv[2], 'wb').write(b'%d %d %s\\n' % (im.size[0], im.size[1], "
      "im.mode.encode()) + im.convert('RGBA').tobytes())";
  // A failure of any kind, such as a file Pillow cannot open, gives empty bytes; the caller
  // reports it.
  if (RunCommand(std::string(kPillowPython) + " -c \"" + script + "\" " + path + " " + out +
                 " 2>/dev/null") != 0) {
    return Bytes();
  }
  Bytes file = ReadWholeFile(out);
  // The first newline ends the text line. Later bytes of value 10 are pixels, so the search must
  // not go on past it.
  auto newline = std::find(file.begin(), file.end(), '\n');
  std::string head(file.begin(), newline);
  sscanf(head.c_str(), "%d %d", width, height);
  return Bytes(newline + 1, file.end());
}

struct WriterCase {
  const char* name;
  // The commands may also contain OPAQUE, which the test itself replaces with the picture without
  // alpha.
  std::string command;  // IN and OUT stand for the picture and the DDS
  const char* formatName;
  uint32_t internalFormat;
  int levels, faces;
  // Counted from red, so that channels a format does not store are left out of the comparison.
  int channels;  // compared with Pillow's decode: 1 (R), 2 (R, G), 3, 4
};

std::string Substitute(std::string command, const std::string& in, const std::string& out) {
  // A replaced text is searched again, so the paths must not contain IN or OUT themselves, or the
  // loop would not end. OPAQUE contains neither and passes through untouched.
  for (size_t at; (at = command.find("IN")) != std::string::npos;) command.replace(at, 2, in);
  for (size_t at; (at = command.find("OUT")) != std::string::npos;) command.replace(at, 3, out);
  return command;
}

TEST(TextureFileWriters, DdsFilesOfRealEncoders) {
  REQUIRE_TOOL("nvcompress");
  REQUIRE_TOOL(kImageMagick);
  EnsureGlContext();
  // 64x32 with colour and an alpha ramp, so that every format has
  // something to keep.
  const int w = 64, h = 32;
  // The size in this command must stay equal to w and h. The level counts below follow from it as
  // well: 64, 32, 16, 8, 4, 2, 1 makes seven.
  std::string picture = TempPath("writers.png");
  ASSERT_EQ(RunCommand(std::string(kImageMagick) + " -seed 7 -size 64x32 plasma:red-blue " +
                       "\\( -size 64x32 gradient: \\) -alpha off -compose copy_opacity " +
                       "-composite " + picture),
            0);
  std::string opaque = TempPath("writers-opaque.png");
  // Used by the cases that compare fewer than four channels; those that compare alpha take the
  // picture with the ramp.
  ASSERT_EQ(RunCommand(std::string(kImageMagick) + " " + picture + " -alpha off " + opaque), 0);
  const std::string im = kImageMagick;
  // ImageMagick's mipmaps setting counts the levels below the first, so 3 gives four levels and 0
  // gives one.
  const WriterCase cases[] = {
      {"nv-bc1", "nvcompress -fast -bc1 OPAQUE OUT", "BC1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1,
       7, 1, 3},
      {"nv-bc1-nomips", "nvcompress -fast -nomips -bc1 OPAQUE OUT", "BC1",
       QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 1, 1, 3},
      {"nv-bc2", "nvcompress -fast -bc2 IN OUT", "BC2", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 7,
       1, 4},
      {"nv-bc3", "nvcompress -fast -bc3 IN OUT", "BC3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 7,
       1, 4},
      {"nv-bc4", "nvcompress -fast -bc4 OPAQUE OUT", "BC4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 7, 1,
       1},
      {"nv-bc5", "nvcompress -fast -bc5 OPAQUE OUT", "BC5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 7, 1,
       2},
      {"im-dxt1", im + " OPAQUE -define dds:compression=dxt1 -define dds:mipmaps=3 OUT", "BC1",
       QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 4, 1, 3},
      {"im-dxt5", im + " IN -define dds:compression=dxt5 OUT", "BC3",
       QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 7, 1, 4},
      {"im-none", im + " OPAQUE -define dds:compression=none -define dds:mipmaps=0 OUT", "BGR8",
       QUILLMERE_GL_RGB8, 1, 1, 3},
      {"im-none-alpha", im + " IN -define dds:compression=none OUT", "BGRA8", QUILLMERE_GL_RGBA8, 7,
       1, 4},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = TempPath(std::string(c.name) + ".dds");
    std::string command = Substitute(c.command, picture, out);
    for (size_t at; (at = command.find("OPAQUE")) != std::string::npos;) {
      command.replace(at, 6, opaque);
    }
    ASSERT_EQ(RunCommand(command + " >/dev/null 2>&1"), 0) << command;
    TextureRead r = ReadBoth(out);
    ASSERT_EQ(r.result, 1) << r.printed;
    EXPECT_STREQ(r.texture.formatName, c.formatName);
    EXPECT_EQ(r.texture.internalFormat, c.internalFormat);
    EXPECT_EQ(r.texture.width, w);
    EXPECT_EQ(r.texture.height, h);
    EXPECT_EQ(r.texture.levels, c.levels);
    EXPECT_EQ(r.texture.faces, c.faces);
    // The images are the file's bytes past the 128-byte header, in order.
    Bytes file = ReadWholeFile(out);
    Bytes images;
    for (const Bytes& image : r.images) PutBytes(&images, image);
    // This works because a single face is already stored in level order and these files have no
    // DX10 header behind the 128 bytes. Comparing up to the end also shows that no bytes were left
    // over.
    EXPECT_TRUE(images == Bytes(file.begin() + 128, file.end()));
    // And the format they are said to be in decodes as Pillow decodes it.
    int pw = 0, ph = 0;
    Bytes pillow = PillowDecode(out, &pw, &ph);
    ASSERT_FALSE(pillow.empty()) << "Pillow did not read " << out;
    ASSERT_EQ(pw, w);
    ASSERT_EQ(ph, h);
    TextureData texture;
    // Read once more, because GlDecode needs live image pointers and the TextureRead has had them
    // cleared. The texture is freed as soon as the GL has decoded it.
    ASSERT_EQ(ReadTextureFile(out.c_str(), &texture), 1);
    Bytes gl = GlDecode(texture);
    FreeTextureData(&texture);
    int worst = 0;
    for (size_t i = 0; i < gl.size(); ++i) {
      int channel = static_cast<int>(i % 4);
      // For BC4 this leaves red alone: the GL returns 0 for green and blue, where Pillow repeats
      // the grey value.
      if (channel >= c.channels) continue;
      // Pillow spreads BC4 to grey; the GL keeps it in red.
      worst = std::max(worst, std::abs(gl[i] - pillow[i]));
    }
    // Decoders round the interpolated colours their own way.
    EXPECT_LE(worst, 3) << "the GL and Pillow decode the blocks differently";
  }
}

TEST(TextureFileWriters, CubeMapOfNvassemble) {
  REQUIRE_TOOL("nvassemble");
  REQUIRE_TOOL(kImageMagick);
  std::string faces;
  // Each face starts with its own red, 0 to 200 in steps of 40, so the check at the end can tell
  // which picture landed where.
  for (int i = 0; i < 6; ++i) {
    std::string face = TempPath("face" + std::to_string(i) + ".png");
    ASSERT_EQ(RunCommand(std::string(kImageMagick) + " -size 16x16 gradient:'rgb(" +
                         std::to_string(i * 40) + ",0,0)-rgb(0,0," + std::to_string(255 - i * 30) +
                         ")' " + face),
              0);
    faces += " " + face;
  }
  std::string cube = TempPath("cube.dds"), cubeBc1 = TempPath("cube-bc1.dds");
  ASSERT_EQ(RunCommand("nvassemble -cube" + faces + " -o " + cube + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(RunCommand("nvcompress -fast -bc1 " + cube + " " + cubeBc1 + " >/dev/null 2>&1"), 0);
  const struct {
    std::string path;
    const char* formatName;
    int levels;
  } files[] = {{cube, "BGRX8", 1}, {cubeBc1, "BC1", 5}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    TextureRead r = ReadBoth(f.path);
    ASSERT_EQ(r.result, 1) << r.printed;
    EXPECT_STREQ(r.texture.formatName, f.formatName);
    EXPECT_EQ(r.texture.target, QUILLMERE_GL_TEXTURE_CUBE_MAP);
    EXPECT_EQ(r.texture.faces, 6);
    EXPECT_EQ(r.texture.levels, f.levels);
    // Stored face by face; handed out level by level.
    Bytes file = ReadWholeFile(f.path);
    std::vector<size_t> sizes;
    for (int face = 0; face < 6; ++face) {
      // images[level * 6] is face 0 of that level, and the six faces have equal sizes. Repeating
      // the chain once per face gives the slices in the order of the file.
      for (int level = 0; level < f.levels; ++level) sizes.push_back(r.images[level * 6].size());
    }
    EXPECT_TRUE(r.images ==
                LevelByLevel(Slices(Bytes(file.begin() + 128, file.end()), sizes), f.levels, 6));
  }
  // The faces keep their order: the first face's top-left pixel is the
  // first picture's (BGRX: blue first).
  TextureData texture;
  ASSERT_EQ(ReadTextureFile(cube.c_str(), &texture), 1);
  for (int face = 0; face < 6; ++face) {
    // Byte 2 is red, and the first pixel is where the gradient begins, so face 3 should show about
    // 120. The 2 allows for rounding by the tools.
    EXPECT_NEAR(texture.images[0][face].bytes[2], face * 40, 2) << "face " << face;
  }
  FreeTextureData(&texture);
}

// BC6H and BC7 blocks from the GL's own encoder, in a DX10 DDS and a KTX2
// file (plain and Zstandard-compressed): handed out as the GL made them.
TEST(TextureFileWriters, BptcBlocksOfTheGlsEncoder) {
  // Nothing is decoded here: the blocks are read back from the GL, wrapped in each container, and
  // must come out of the readers unchanged.
  EnsureGlContext();
  const int w = 32, h = 16;
  Bytes rgb = MakePicture(w, h);
  const struct {
    uint32_t internalFormat, dxgi, vulkan;
    const char* name;
  } formats[] = {{GL_COMPRESSED_RGBA_BPTC_UNORM, 98, 145, "BC7"},
                 {GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 99, 146, "BC7 sRGB"},
                 {GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 95, 143, "BC6H"}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Plain RGB bytes with a compressed internal format make the driver do the encoding.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f.internalFormat), w, h, 0, GL_RGB,
                 GL_UNSIGNED_BYTE, rgb.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    std::vector<Bytes> levels;
    Bytes all;
    // 32x16 halves down to 1x1 in six levels, the same count the headers below are given.
    for (int level = 0; level < 6; ++level) {
      GLint size = 0;
      // The size is asked of the GL and not computed, so the containers are filled with what the
      // encoder really made.
      glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
      ASSERT_GT(size, 0);
      Bytes blocks(static_cast<size_t>(size));
      glGetCompressedTexImage(GL_TEXTURE_2D, level, blocks.data());
      levels.push_back(blocks);
      // The DDS takes the chain as one run of bytes, while KTX2 wants the levels apart to index
      // and compress them one by one; hence the two collections.
      PutBytes(&all, blocks);
    }
    glDeleteTextures(1, &id);
    DdsFile dds = DdsOf(w, h, 6);
    SetDdsDx10(&dds, f.dxgi);
    dds.data = all;
    Ktx2File ktx2 = Ktx2Of(f.vulkan, w, h, 6);
    ktx2.levels = levels;
    // Copied after the levels are set, so both KTX2 files hold the same blocks and differ in the
    // scheme alone.
    Ktx2File zstd = ktx2;
    zstd.scheme = 2;
    for (const Bytes& file : {BuildDds(dds), BuildKtx2(ktx2), BuildKtx2(zstd)}) {
      TextureRead r = ReadBytes("bptc.tex", file);
      ASSERT_EQ(r.result, 1) << r.printed;
      EXPECT_EQ(r.texture.internalFormat, f.internalFormat);
      EXPECT_STREQ(r.texture.formatName, f.name);
      EXPECT_TRUE(r.images == levels);
    }
  }
}

}  // namespace
