// Each fast pixel operation against its plain twin, over widths around the
// fast paths' block sizes, every pixel width, and source and destination
// placed at many offsets (the copy-placement workaround and unaligned
// vector loads). The fast forms are those of the level in use: the suite
// runs once per level the machine has, with QUILLMERE_PIXELS set
// (scripts/test). A few fixed cases check what the twins themselves do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_memory.h"
#include "pcx_codes.h"
#include "pixel_dispatch.h"
#include "pixel_ops.h"
#include "tga_packets.h"

using namespace quillmere;  // the pixel operations are the library's internals

namespace {

// The level the fast forms below are run at, for every failure's message.
std::string LevelInUse() {
  return std::string("pixel level ") + PixelLevelName(PixelLevelInUse());
}

// QUILLMERE_PIXELS picks the level, capped at the best the machine has, and
// the table of fast forms follows it: a level that is read but not used
// would run every pass of the suite at the best one.
TEST(PixelLevel, FollowsTheEnvironmentUpToTheBest) {
  PixelLevel expected = BestPixelLevel();
  if (const char* asked = getenv("QUILLMERE_PIXELS")) {
    const struct {
      const char* name;
      PixelLevel level;
    } kNames[] = {{"plain", kPixelsPlain},
                  {"ssse3", kPixelsSsse3},
                  {"sse41", kPixelsSse41},
                  {"avx2", kPixelsAvx2}};
    bool known = false;
    for (const auto& n : kNames) {
      if (strcmp(asked, n.name) != 0) continue;
      known = true;
      expected = std::min(n.level, expected);
    }
    ASSERT_TRUE(known) << "QUILLMERE_PIXELS=" << asked << " names no level";
  }
  PixelLevel level = PixelLevelInUse();
  ASSERT_EQ(level, expected) << LevelInUse();

  const FastForms& forms = FastFormsInUse();
  EXPECT_EQ(forms.swapRedBlue != nullptr, level >= kPixelsSsse3);
  EXPECT_EQ(forms.expandPalette != nullptr, level >= kPixelsAvx2);
  EXPECT_EQ(forms.interleavePlanes != nullptr, level >= kPixelsAvx2);
  EXPECT_EQ(forms.decodeTgaPackets != nullptr, level >= kPixelsAvx2);
#if defined(__x86_64__)
  // The PCX form also needs BMI1 and POPCNT.
  bool pcxExtras = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
#else
  bool pcxExtras = false;
#endif
  EXPECT_EQ(forms.decodePcxCodes != nullptr, level >= kPixelsAvx2 && pcxExtras);
}

typedef std::vector<unsigned char> Buffer;

Buffer Numbered(size_t count, unsigned seed) {
  Buffer bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed + i / 251);
  return bytes;
}

// One operation, called on a destination and a source of count pixels of
// bytesPerPixel bytes; plain picks the twin. Returns what else it wrote.
typedef std::function<Buffer(unsigned char* dest, const unsigned char* source, size_t count,
                             size_t bytesPerPixel, bool plain)>
    Operation;

Palette& TestPalette() {
  static Palette palette;
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 4; ++k) palette[i][k] = static_cast<unsigned char>(i * 3 + k * 101);
  }
  return palette;
}

struct PairCase {
  std::string name;
  std::vector<size_t> bytesPerPixel;
  size_t sourceBytesPerPixel;  // 0: as many as the destination's
  Operation run;
};

std::ostream& operator<<(std::ostream& out, const PairCase& c) {
  return out << c.name;
}

const size_t kPlanes = 4;  // planes the interleave case draws on, at most
const size_t kMaxCount = 3000;

std::vector<PairCase> PairCases() {
  return {
      {"SwapRedBlue",
       {1, 2, 3, 4, 5},
       0,
       [](unsigned char* d, const unsigned char* s, size_t n, size_t b, bool plain) {
         (plain ? SwapRedBluePlain : SwapRedBlue)(d, s, n, b);
         return Buffer();
       }},
      // The rows are the destination and a copy of the source placed there.
      {"SwapRowsRedBlue",
       {1, 3, 4, 5},
       0,
       [](unsigned char* d, const unsigned char* s, size_t n, size_t b, bool plain) {
         Buffer other(s, s + n * b);
         (plain ? SwapRowsRedBluePlain : SwapRowsRedBlue)(d, other.data(), n, b);
         return other;
       }},
      {"ExpandPalette",
       {3, 4},
       1,
       [](unsigned char* d, const unsigned char* s, size_t n, size_t b, bool plain) {
         (plain ? ExpandPalettePlain : ExpandPalette)(d, s, n, TestPalette(), b);
         return Buffer();
       }},
      {"FillRun",
       {1, 2, 3, 4, 5},
       0,
       [](unsigned char* d, const unsigned char* s, size_t n, size_t b, bool plain) {
         (plain ? FillRunPlain : FillRun)(d, s, n, b);
         return Buffer();
       }},
      {"InterleavePlanes",
       {1, 2, 3, 4},
       kPlanes,
       [](unsigned char* d, const unsigned char* s, size_t n, size_t b, bool plain) {
         (plain ? InterleavePlanesPlain : InterleavePlanes)(d, s, n, n, b);
         return Buffer();
       }},
      {"MoveBytes",
       {1},
       0,
       [](unsigned char* d, const unsigned char* s, size_t n, size_t, bool plain) {
         (plain ? MoveBytesPlain : MoveBytes)(d, s, n);
         return Buffer();
       }},
  };
}

struct PixelPairs : testing::TestWithParam<PairCase> {};

// Bytes before and after the destination must stay as they were.
TEST_P(PixelPairs, FastMatchesPlain) {
  const PairCase& c = GetParam();
  SCOPED_TRACE(LevelInUse());
  const size_t kGuard = 64;
  const size_t counts[] = {0,  1,  2,  3,  4,  5,  7,  15,  16,  17,
                           31, 32, 33, 47, 48, 49, 64, 100, 257, kMaxCount};
  const size_t placements[] = {0, 1, 3, 15, 16, 63};
  for (size_t bytesPerPixel : c.bytesPerPixel) {
    size_t sourceBytes = c.sourceBytesPerPixel ? c.sourceBytesPerPixel : bytesPerPixel;
    for (size_t count : counts) {
      for (size_t sourceAt : placements) {
        for (size_t destAt : placements) {
          SCOPED_TRACE(testing::Message()
                       << count << " pixels of " << bytesPerPixel << " bytes, source at +"
                       << sourceAt << ", dest at +" << destAt);
          Buffer source = Numbered(sourceAt + count * sourceBytes + kGuard, 5);
          Buffer fast = Numbered(destAt + count * bytesPerPixel + 2 * kGuard, 200);
          Buffer plain = fast;
          Buffer fastMore = c.run(fast.data() + kGuard + destAt, source.data() + sourceAt, count,
                                  bytesPerPixel, false);
          Buffer plainMore = c.run(plain.data() + kGuard + destAt, source.data() + sourceAt, count,
                                   bytesPerPixel, true);
          ASSERT_TRUE(fast == plain);
          ASSERT_TRUE(fastMore == plainMore);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PixelPairs, testing::ValuesIn(PairCases()),
                         [](const testing::TestParamInfo<PairCase>& info) {
                           return info.param.name;
                         });

// The run-length decoders against their twins: streams of several shapes,
// cut at lengths around the read-ahead each needs, with limits that end
// inside a packet, at one, and past everything, placed at several offsets.
// The input is a block of exactly its length (so that the sanitizer build
// sees any read past it); the output has guards before it and past the
// slack it may use.
struct DecoderCase {
  std::string name;
  size_t bytesPerPixel;  // 0: PCX codes
  std::function<Buffer(unsigned seed)> stream;
};

std::ostream& operator<<(std::ostream& out, const DecoderCase& c) {
  return out << c.name;
}

unsigned NextRandom(unsigned* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  return *state;
}

// TGA packets of bytesPerPixel values: packets of at most maxCount pixels,
// runs with the given chance in 8.
Buffer TgaStream(size_t bytesPerPixel, unsigned maxCount, unsigned runsIn8, unsigned seed) {
  Buffer bytes;
  while (bytes.size() < 6000) {
    unsigned count = 1 + NextRandom(&seed) % maxCount;
    bool isRun = NextRandom(&seed) % 8 < runsIn8;
    bytes.push_back(static_cast<unsigned char>((isRun ? 0x80 : 0) | (count - 1)));
    for (size_t i = 0; i < (isRun ? 1 : count) * bytesPerPixel; ++i) {
      bytes.push_back(static_cast<unsigned char>(NextRandom(&seed)));
    }
  }
  return bytes;
}

// PCX codes: literals below 0xC0, and runs of at most maxRun (0 counts
// too), each byte a run code with the given chance in 8.
Buffer PcxStream(unsigned maxRun, unsigned runsIn8, unsigned seed) {
  Buffer bytes;
  while (bytes.size() < 6000) {
    if (NextRandom(&seed) % 8 < runsIn8) {
      bytes.push_back(static_cast<unsigned char>(0xC0 | NextRandom(&seed) % (maxRun + 1)));
      bytes.push_back(static_cast<unsigned char>(NextRandom(&seed)));  // any value, codes too
    } else {
      bytes.push_back(static_cast<unsigned char>(NextRandom(&seed) % 0xC0));
    }
  }
  return bytes;
}

std::vector<DecoderCase> DecoderCases() {
  std::vector<DecoderCase> cases;
  for (size_t b : {1, 3, 4}) {
    std::string width = std::to_string(b);
    cases.push_back(
        {"TgaShortPackets" + width, b, [b](unsigned seed) { return TgaStream(b, 5, 5, seed); }});
    cases.push_back(
        {"TgaLongRuns" + width, b, [b](unsigned seed) { return TgaStream(b, 128, 8, seed); }});
    cases.push_back(
        {"TgaLongRaw" + width, b, [b](unsigned seed) { return TgaStream(b, 128, 0, seed); }});
    cases.push_back(
        {"TgaMixed" + width, b, [b](unsigned seed) { return TgaStream(b, 40, 4, seed); }});
  }
  cases.push_back({"PcxLiterals", 0, [](unsigned seed) { return PcxStream(63, 0, seed); }});
  cases.push_back({"PcxOneByteRuns", 0, [](unsigned seed) { return PcxStream(1, 3, seed); }});
  // Runs of none, one and two only, as most of a photo's codes are.
  cases.push_back({"PcxPhotoRuns", 0, [](unsigned seed) { return PcxStream(2, 3, seed); }});
  cases.push_back({"PcxShortRuns", 0, [](unsigned seed) { return PcxStream(5, 4, seed); }});
  cases.push_back({"PcxLongRuns", 0, [](unsigned seed) { return PcxStream(63, 8, seed); }});
  cases.push_back({"PcxAnyRuns", 0, [](unsigned seed) { return PcxStream(63, 3, seed); }});
  return cases;
}

struct DecoderPairs : testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderPairs, FastMatchesPlain) {
  const DecoderCase& c = GetParam();
  SCOPED_TRACE(LevelInUse());
  const size_t b = c.bytesPerPixel;
  const size_t pixelBytes = b ? b : 1;
  const size_t readAhead = b ? TgaPacketReadAhead(b) : kPcxCodeReadAhead;
  const size_t slack = b ? kTgaPacketSlack : kPcxCodeSlack;
  const size_t kGuard = 64;
  for (unsigned seed : {1u, 2u, 3u}) {
    Buffer stream = c.stream(seed);
    const size_t lengths[] = {0,    readAhead - 1, readAhead, readAhead + 1, 2 * readAhead + 7,
                              1000, stream.size()};
    for (size_t length : lengths) {
      for (size_t limit : {size_t{0}, size_t{1}, size_t{17}, size_t{200}, size_t{100000}}) {
        for (size_t at : {0, 1, 15}) {
          SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << length
                                          << " bytes in, limit " << limit << ", output at +" << at);
          Buffer in(stream.begin(), stream.begin() + length);
          // Room for limit, or for everything when the limit is past it.
          size_t room = (limit < 100000 ? limit : 128 * length) * pixelBytes + slack;
          Buffer fast(kGuard + at + room + kGuard, 0xA5), plain = fast;
          size_t fastDone = 0, plainDone = 0, fastTaken, plainTaken;
          unsigned char* fastOut = fast.data() + kGuard + at;
          unsigned char* plainOut = plain.data() + kGuard + at;
          if (b) {
            fastTaken = DecodeTgaPackets(fastOut, limit, in.data(), length, b, &fastDone);
            plainTaken = DecodeTgaPacketsPlain(plainOut, limit, in.data(), length, b, &plainDone);
          } else {
            fastTaken = DecodePcxCodes(fastOut, limit, in.data(), length, &fastDone);
            plainTaken = DecodePcxCodesPlain(plainOut, limit, in.data(), length, &plainDone);
          }
          ASSERT_EQ(fastTaken, plainTaken);
          ASSERT_EQ(fastDone, plainDone);
          // Within the input, and on until the limit, the end of what may be
          // read, or (TGA) a packet that would pass the limit.
          ASSERT_LE(fastTaken, length);
          bool nextPassesLimit =
              b && fastTaken < length && (in[fastTaken] & 0x7fu) + 1u > limit - fastDone;
          ASSERT_TRUE(fastDone >= limit || fastTaken + readAhead > length || nextPassesLimit);
          ASSERT_EQ(memcmp(fastOut, plainOut, fastDone * pixelBytes), 0);
          ASSERT_TRUE(std::all_of(fast.begin(), fast.begin() + kGuard + at,
                                  [](unsigned char x) { return x == 0xA5; }));
          ASSERT_TRUE(std::all_of(fast.end() - kGuard, fast.end(),
                                  [](unsigned char x) { return x == 0xA5; }));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecoderPairs, testing::ValuesIn(DecoderCases()),
                         [](const testing::TestParamInfo<DecoderCase>& info) {
                           return info.param.name;
                         });

// The exchange in place and towards the start of its own buffer, as the BMP
// reader moves rows down over their filler.
TEST(SwapRedBlue, InPlaceAndOverlappingMatchPlain) {
  for (size_t bytesPerPixel : {3, 4}) {
    for (size_t count : {1, 15, 16, 17, 100, 1001}) {
      for (size_t shift : {0, 1, 2, 3, 4, 64}) {
        SCOPED_TRACE(testing::Message()
                     << count << " x " << bytesPerPixel << " moved down " << shift);
        Buffer fast = Numbered(count * bytesPerPixel + shift + 16, 9), plain = fast;
        SwapRedBlue(fast.data(), fast.data() + shift, count, bytesPerPixel);
        SwapRedBluePlain(plain.data(), plain.data() + shift, count, bytesPerPixel);
        ASSERT_TRUE(fast == plain);
      }
    }
  }
}

// What the twins do, on a few pixels worked out by hand.
TEST(PlainTwins, DoWhatTheySay) {
  const unsigned char bgra[] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[8] = {};
  SwapRedBluePlain(out, bgra, 2, 4);
  EXPECT_EQ(Buffer(out, out + 8), (Buffer{3, 2, 1, 4, 7, 6, 5, 8}));
  SwapRedBluePlain(out, bgra, 2, 3);
  EXPECT_EQ(Buffer(out, out + 6), (Buffer{3, 2, 1, 6, 5, 4}));

  Palette palette = {};
  palette[9][0] = 10, palette[9][1] = 20, palette[9][2] = 30, palette[9][3] = 40;
  const unsigned char indices[] = {9, 0};
  memset(out, 0xEE, sizeof out);
  ExpandPalettePlain(out, indices, 2, palette, 3);
  EXPECT_EQ(Buffer(out, out + 8), (Buffer{10, 20, 30, 0, 0, 0, 0xEE, 0xEE}));

  const unsigned char pixel[] = {7, 8, 9};
  FillRunPlain(out, pixel, 2, 3);
  EXPECT_EQ(Buffer(out, out + 6), (Buffer{7, 8, 9, 7, 8, 9}));

  const unsigned char planes[] = {1, 2, 9, 3, 4, 9, 5, 6, 9};  // three planes of 2, stride 3
  InterleavePlanesPlain(out, planes, 3, 2, 3);
  EXPECT_EQ(Buffer(out, out + 6), (Buffer{1, 3, 5, 2, 4, 6}));

  // A run of 2 and a raw packet of 1, stored B, G, R; the padding is what
  // lets the packets be read.
  Buffer tga = {0x81, 1, 2, 3, 0x00, 4, 5, 6};
  tga.resize(tga.size() + TgaPacketReadAhead(3));
  unsigned char pixels[9 + kTgaPacketSlack];
  size_t done = 0;
  EXPECT_EQ(DecodeTgaPacketsPlain(pixels, 3, tga.data(), tga.size(), 3, &done), size_t{8});
  EXPECT_EQ(done, size_t{3});
  EXPECT_EQ(Buffer(pixels, pixels + 9), (Buffer{3, 2, 1, 3, 2, 1, 6, 5, 4}));

  // A literal, a run of none, a run of 3, an escaped code byte.
  Buffer pcx = {0x05, 0xC0, 0x11, 0xC3, 0x07, 0xC1, 0xC9};
  pcx.resize(pcx.size() + kPcxCodeReadAhead);
  unsigned char line[5 + kPcxCodeSlack];
  EXPECT_EQ(DecodePcxCodesPlain(line, 5, pcx.data(), pcx.size(), &done), size_t{7});
  EXPECT_EQ(done, size_t{5});
  EXPECT_EQ(Buffer(line, line + 5), (Buffer{0x05, 0x07, 0x07, 0x07, 0xC9}));

  unsigned char a[] = {1, 2, 3}, b[] = {4, 5, 6};
  SwapRowsRedBluePlain(a, b, 1, 3);
  EXPECT_EQ(Buffer(a, a + 3), (Buffer{6, 5, 4}));
  EXPECT_EQ(Buffer(b, b + 3), (Buffer{3, 2, 1}));
}

// Long copies at the placements the workaround splits, which a piece
// miscounted would get wrong.
TEST(MoveBytes, LongCopiesAtEveryPlacement) {
  const size_t kBytes = 3 * 4096 + 777;
  Buffer source = Numbered(kBytes + 4096, 3);
  std::vector<unsigned char> dest(kBytes + 2 * 4096);
  for (size_t shift : {0, 1, 2, 31, 63, 64, 65, 4095}) {
    SCOPED_TRACE(shift);
    std::fill(dest.begin(), dest.end(), 0);
    // The destination lies shift bytes past the source's place in its page.
    uintptr_t place = reinterpret_cast<uintptr_t>(source.data()) % 4096;
    size_t at = (place + shift + 4096 - reinterpret_cast<uintptr_t>(dest.data()) % 4096) % 4096;
    MoveBytes(dest.data() + at, source.data(), kBytes);
    ASSERT_EQ(memcmp(dest.data() + at, source.data(), kBytes), 0);
    EXPECT_EQ(dest[at + kBytes], 0);
    if (at > 0) {
      EXPECT_EQ(dest[at - 1], 0);
    }
  }
}

TEST(IsSlowCopyPlacement, OneTo63BytesPastTheSourcesPlace) {
  alignas(4096) static unsigned char page[2 * 4096];
  const uint64_t source = reinterpret_cast<uintptr_t>(page);
  EXPECT_FALSE(IsSlowCopyPlacement(page, source));
  EXPECT_TRUE(IsSlowCopyPlacement(page + 1, source));
  EXPECT_TRUE(IsSlowCopyPlacement(page + 63, source));
  EXPECT_FALSE(IsSlowCopyPlacement(page + 64, source));
  EXPECT_TRUE(IsSlowCopyPlacement(page + 4096 + 5, source));
  EXPECT_FALSE(IsSlowCopyPlacement(page, source + 1));
}

// Every buffer a reader hands out can be freed, an empty picture's too.
TEST(AllocatePixels, AtLeastOneByteAndLargeBuffersWhole) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{5} << 20}) {
    for (bool plain : {false, true}) {
      unsigned char* block = (plain ? AllocatePixelsPlain : AllocatePixels)(bytes);
      ASSERT_NE(block, nullptr);
      memset(block, 0x5A, bytes > 0 ? bytes : 1);
      free(block);
    }
  }
}

}  // namespace
