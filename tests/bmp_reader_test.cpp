#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "read_both.h"
#include "test_support.h"

namespace {

const char* const kCompressedMessage =
    "[ERROR] This bitmap loader does not support compressed files (yet)\n";
const char* const kBitDepthMessage = "[ERROR] bitmap loader does not support this bit depth\n";
const uint8_t kFillerByte = 0xEE;  // never a pixel value in these cases

// One stored row: its pixel bytes and the filler up to a multiple of 4.
Bytes Row(Bytes bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(kFillerByte);
  return bytes;
}
Bytes Rows(const std::vector<Bytes>& rows) {
  return BmpRows(rows, kFillerByte);
}

// Colour tables: entry i as blue, green, red, unused.
template <typename EntryOf>
Bytes Table(int entries, EntryOf entryOf) {
  Bytes table;
  for (int i = 0; i < entries; ++i) PutBytes(&table, entryOf(i));
  return table;
}

// The file of a layout, after an optional change to it.
Bytes Bmp(BmpFile f, void (*change)(BmpFile*) = nullptr) {
  if (change) change(&f);
  return BuildBmp(f);
}

Bytes Masks(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
  Bytes masks;
  for (uint32_t mask : {red, green, blue, alpha}) PutU32(&masks, mask);
  return masks;
}
// The masks of plain B, G, R, A bytes, as ImageMagick writes them.
Bytes PlainBgraMasks() {
  return Masks(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
}

// Files the reader reads: what it must hand out, bottom row first.
struct ReadCase {
  const char* name;
  Bytes file;
  int32_t width, height, channels;
  Bytes pixels;
};

std::vector<ReadCase> ReadCases() {
  Bytes oneOffGrey = BmpGreyTable();
  oneOffGrey[4 * 200 + 1] = 201;  // green of entry 200
  Bytes twoComponents = Table(256, [](int i) {
    return Bytes{uint8_t(i), uint8_t(i), uint8_t(255 - i), 0};
  });
  Bytes oneComponent = Table(256, [](int i) {
    return Bytes{uint8_t(i), uint8_t(255 - i), uint8_t(255 - i), 0};
  });
  Bytes threeColours = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};

  return {
      {"24 bits, 2x2, two filler bytes per row",
       Bmp(BmpTrueColour(2, 2, 24, Rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}))),
       2,
       2,
       3,
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
      {"24 bits, width 4, rows without filler",
       Bmp(BmpTrueColour(4, 2, 24,
                         Rows({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                               {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}))),
       4,
       2,
       3,
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, 18, 17, 16, 21, 20, 19, 24, 23, 22}},
      {"32 bits, the fourth byte kept as alpha",
       Bmp(BmpTrueColour(2, 2, 32,
                         Rows({{1, 2, 3, 0, 4, 5, 6, 127}, {7, 8, 9, 255, 10, 11, 12, 1}}))),
       2,
       2,
       4,
       {3, 2, 1, 0, 6, 5, 4, 127, 9, 8, 7, 255, 12, 11, 10, 1}},
      // Without masks the fourth byte is padding, which writers leave 0.
      {"32 bits without masks, every fourth byte 0: opaque",
       Bmp(BmpTrueColour(3, 1, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}}))),
       3,
       1,
       4,
       {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}},
      {"32 bits without masks, only the last pixel's fourth byte set: all kept",
       Bmp(BmpTrueColour(3, 1, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 1}}))),
       3,
       1,
       4,
       {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 1}},
      {"32 bits without masks, only the second pixel's fourth byte set: all kept",
       Bmp(BmpTrueColour(1, 2, 32, Rows({{1, 2, 3, 0}, {4, 5, 6, 128}}))),
       1,
       2,
       4,
       {3, 2, 1, 0, 6, 5, 4, 128}},
      {"32 bits top-down without masks, every fourth byte 0: opaque",
       Bmp(BmpTrueColour(2, -2, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 1, 1, 1, 0}}))),
       2,
       2,
       4,
       {9, 8, 7, 255, 1, 1, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
      {"32 bits with plain masks, alpha 0 throughout stays 0",
       Bmp(BmpTrueColour(2, 1, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0}})),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             f->masks = PlainBgraMasks();
           }),
       2,
       1,
       4,
       {3, 2, 1, 0, 6, 5, 4, 0}},
      {"32 bits as bit fields with plain B, G, R, A masks",
       Bmp(BmpTrueColour(2, 1, 32, Rows({{1, 2, 3, 4, 5, 6, 7, 8}})),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             f->masks = PlainBgraMasks();
           }),
       2,
       1,
       4,
       {3, 2, 1, 4, 7, 6, 5, 8}},
      {"grey ramp, width 5: one channel, 8-byte file rows",
       Bmp(BmpIndexed(5, 2, BmpGreyTable(), Rows({{0, 1, 128, 254, 255}, {9, 8, 7, 6, 5}}))),
       5,
       2,
       1,
       {0, 1, 128, 254, 255, 9, 8, 7, 6, 5}},
      {"grey ramp but for one component: every pixel expanded",
       Bmp(BmpIndexed(2, 2, oneOffGrey, Rows({{5, 200}, {0, 255}}))),
       2,
       2,
       3,
       {5, 5, 5, 200, 201, 200, 0, 0, 0, 255, 255, 255}},
      {"table matching its index in two components, width 3",
       Bmp(BmpIndexed(3, 2, twoComponents, Rows({{0, 1, 2}, {255, 128, 3}}))),
       3,
       2,
       3,
       {255, 0, 0, 254, 1, 1, 253, 2, 2, 0, 255, 255, 127, 128, 128, 252, 3, 3}},
      {"table matching its index in one component",
       Bmp(BmpIndexed(2, 1, oneComponent, Rows({{0, 100}}))),
       2,
       1,
       3,
       {255, 255, 0, 155, 155, 100}},
      {"width 0", Bmp(BmpTrueColour(0, 3, 24, {})), 0, 3, 3, {}},
      {"height 0", Bmp(BmpIndexed(4, 0, BmpGreyTable(), {})), 4, 0, 1, {}},

      // Real encoders write longer headers, short tables and gaps.
      {"108-byte header",
       Bmp(BmpTrueColour(2, 1, 24, Rows({{1, 2, 3, 4, 5, 6}})),
           [](BmpFile* f) { f->headerSize = 108; }),
       2,
       1,
       3,
       {3, 2, 1, 6, 5, 4}},
      {"124-byte header, 3-entry colour table",
       Bmp(BmpIndexed(2, 2, threeColours, Rows({{0, 1}, {2, 1}})),
           [](BmpFile* f) {
             f->headerSize = 124;
             f->coloursUsed = 3;
           }),
       2,
       2,
       3,
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 60, 50, 40}},
      {"indices beyond a short table are black",
       Bmp(BmpIndexed(4, 1, threeColours, Rows({{0, 3, 2, 255}})),
           [](BmpFile* f) {
             f->coloursUsed = 3;
             f->gap = 1024;  // what a reader running past the table would find
           }),
       4,
       1,
       3,
       {30, 20, 10, 0, 0, 0, 90, 80, 70, 0, 0, 0}},
      {"pixel rows from the file's pixel-data offset",
       Bmp(BmpTrueColour(1, 2, 24, Rows({{1, 2, 3}, {4, 5, 6}})), [](BmpFile* f) { f->gap = 10; }),
       1,
       2,
       3,
       {3, 2, 1, 6, 5, 4}},
      {"colours-used 0 means 256 entries",
       Bmp(BmpIndexed(1, 1, oneOffGrey, Rows({{200}})), [](BmpFile* f) { f->gap = 4; }),
       1,
       1,
       3,
       {200, 201, 200}},
      {"colours-used above 256 reads 256 entries",
       Bmp(BmpIndexed(1, 1, oneOffGrey, Rows({{200}})),
           [](BmpFile* f) {
             f->coloursUsed = 300;
             f->gap = 44 * 4;
           }),
       1,
       1,
       3,
       {200, 201, 200}},
      {"top-down 24 bits: rows reversed",
       Bmp(BmpTrueColour(1, -3, 24, Rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}))),
       1,
       3,
       3,
       {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"top-down grey",
       Bmp(BmpIndexed(5, -2, BmpGreyTable(), Rows({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}))),
       5,
       2,
       1,
       {6, 7, 8, 9, 10, 1, 2, 3, 4, 5}},
      {"top-down colour-mapped",
       Bmp(BmpIndexed(1, -2, threeColours, Rows({{0}, {2}}))),
       1,
       2,
       3,
       {90, 80, 70, 30, 20, 10}},
      {"no filler after the last row",
       Bmp(BmpTrueColour(1, 2, 24, Bytes{1, 2, 3, kFillerByte, 4, 5, 6})),
       1,
       2,
       3,
       {3, 2, 1, 6, 5, 4}},
      {"no filler after the last colour-mapped row",
       Bmp(BmpIndexed(2, 2, threeColours, Bytes{0, 1, kFillerByte, kFillerByte, 2, 0})),
       2,
       2,
       3,
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 30, 20, 10}},
  };
}

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpReads : testing::TestWithParam<ReadCase> {};

TEST_P(BmpReads, EachKindOfFile) {
  const ReadCase& c = GetParam();
  std::string path = WriteTempFile(TestNameOf(c.name) + ".bmp", c.file);
  Decoded d = DecodeBoth(FormatNamed("BMP"), path);
  ASSERT_EQ(d.result, 1) << "refused: " << d.printed;
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpReads, testing::ValuesIn(ReadCases()), CaseName<ReadCase>);

// Files the reader refuses, with exactly what it prints. "FILE" in a
// message stands for the file's path.
struct RefuseCase {
  const char* name;
  Bytes file;
  std::string printed;
  ImageError cause;
};

std::string Named(const std::string& reason) {
  return "[ERROR] The file FILE " + reason + "\n";
}

Bytes Truncated(const BmpFile& layout, size_t lose) {
  Bytes file = BuildBmp(layout);
  return Cut(file, file.size() - lose);
}

std::vector<RefuseCase> RefuseCases() {
  BmpFile truecolour = BmpTrueColour(
      2, 3, 24, Rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18}}));
  BmpFile paletted = BmpIndexed(3, 2, BmpGreyTable(), Rows({{1, 2, 3}, {4, 5, 6}}));
  std::string pastRows = Named("ends too soon");
  return {
      {"run-length encoded", Bmp(paletted, [](BmpFile* f) { f->compression = 1; }),
       kCompressedMessage, kImageUnsupported},
      {"bit fields at 24 bits",
       Bmp(truecolour,
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             f->masks = PlainBgraMasks();
           }),
       kCompressedMessage, kImageUnsupported},
      {"bit fields with other masks",
       Bmp(BmpTrueColour(1, 1, 32, Bytes{1, 2, 3, 4}),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             f->masks = Masks(0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000);  // R, G, B, A
           }),
       kCompressedMessage, kImageUnsupported},
      {"bit fields in a 40-byte header",
       Bmp(BmpTrueColour(1, 1, 32, Bytes{1, 2, 3, 4}),
           [](BmpFile* f) {
             f->compression = 3;
             f->masks = PlainBgraMasks();  // stored after the header, 40 bytes in
           }),
       kCompressedMessage, kImageUnsupported},
      {"16 bits", Bmp(BmpTrueColour(2, 1, 16, Bytes{1, 2, 3, 4})), kBitDepthMessage,
       kImageUnsupported},
      {"4 bits", Bmp(paletted, [](BmpFile* f) { f->bitsPerPixel = 4; }), kBitDepthMessage,
       kImageUnsupported},
      {"not BM", {'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}, "", kImageNotThisFormat},
      {"empty file", {}, "", kImageNotThisFormat},
      {"one byte", {'B'}, "", kImageNotThisFormat},
      {"12-byte header",
       Bmp(BmpTrueColour(4, 4, 24, Bytes(48, 1)), [](BmpFile* f) { f->headerSize = 12; }),
       Named("is of a kind this reader does not support"), kImageUnsupported},
      {"header size beyond the file",
       Bmp(truecolour,
           [](BmpFile* f) {
             f->headerSize = 0xFFFFFF00u;
             f->pixelOffset = 54;
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"pixel rows inside the colour table",
       Bmp(paletted, [](BmpFile* f) { f->pixelOffset = 54 + 1020; }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"negative width", Bmp(truecolour, [](BmpFile* f) { f->width = -2; }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"100000 x 100000 in 60 bytes",
       Bmp(BmpTrueColour(100000, 100000, 24, Bytes{1, 2, 3, 4, 5, 6})), Named("is too large"),
       kImageTooLarge},
      {"no width, 2^31 rows", Bmp(BmpTrueColour(0, INT32_MIN, 24, {})), Named("is too large"),
       kImageTooLarge},
      {"ends in the file header", Truncated(truecolour, truecolour.pixels.size() + 40 + 4),
       Named("ends too soon"), kImageTruncated},
      {"ends in the information header", Truncated(truecolour, truecolour.pixels.size() + 1),
       Named("ends too soon"), kImageTruncated},
      {"ends in the colour table", Truncated(paletted, paletted.pixels.size() + 1),
       Named("ends too soon"), kImageTruncated},
      {"ends in the first row", Truncated(truecolour, 2 * 8 + 3), pastRows, kImageTruncated},
      {"ends a row short", Truncated(truecolour, 8), pastRows, kImageTruncated},
      {"ends one pixel byte short", Truncated(truecolour, 3), pastRows, kImageTruncated},
      {"colour-mapped, ends a byte short", Truncated(paletted, 2), pastRows, kImageTruncated},
      {"pixel offset past the end", Bmp(truecolour, [](BmpFile* f) { f->pixelOffset = 1000; }),
       pastRows, kImageTruncated},
      {"empty picture, pixel offset past the end",
       Bmp(BmpTrueColour(0, 5, 24, {}), [](BmpFile* f) { f->pixelOffset = 1000; }), pastRows,
       kImageTruncated},
  };
}

void PrintTo(const RefuseCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpRefuses : testing::TestWithParam<RefuseCase> {};

TEST_P(BmpRefuses, WithItsMessage) {
  const RefuseCase& c = GetParam();
  std::string path = WriteTempFile(TestNameOf(c.name) + ".bmp", c.file);
  std::string expected = c.printed;
  size_t at = expected.find("FILE");
  if (at != std::string::npos) expected.replace(at, 4, path);
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("BMP"), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, expected);
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpRefuses, testing::ValuesIn(RefuseCases()), CaseName<RefuseCase>);

TEST(BmpReader, MissingFileIsSilent) {
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("BMP"), TempPath("no-such-file.bmp"), &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(cause, kImageCannotOpen);
}

// Width, height, channel count and buffer are set on success only.
struct OutParameterCase {
  const char* name;
  Bytes file;
  int result;
  int32_t width, height, channels;
};

const int32_t kUnset = -7;  // what an out-parameter holds before the read

std::vector<OutParameterCase> OutParameterCases() {
  BmpFile truecolour = BmpTrueColour(2, -1, 24, Rows({{1, 2, 3, 4, 5, 6}}));
  return {
      {"compressed", Bmp(truecolour, [](BmpFile* f) { f->compression = 1; }), 0, kUnset, kUnset,
       kUnset},
      {"16 bits", Bmp(truecolour, [](BmpFile* f) { f->bitsPerPixel = 16; }), 0, kUnset, kUnset,
       kUnset},
      {"truncated", Truncated(truecolour, 3), 0, kUnset, kUnset, kUnset},
      {"top-down, read", Bmp(truecolour), 1, 2, 1, 3},
  };
}

void PrintTo(const OutParameterCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpOutParameters : testing::TestWithParam<OutParameterCase> {};

TEST_P(BmpOutParameters, SetOnlyOnSuccess) {
  const OutParameterCase& c = GetParam();
  std::string path = WriteTempFile(TestNameOf(c.name) + ".bmp", c.file);
  unsigned char* pixels = nullptr;
  int32_t width = kUnset, height = kUnset, channels = kUnset;
  testing::internal::CaptureStdout();
  int result = ReadBmp(path.c_str(), &pixels, &width, &height, &channels);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(channels, c.channels);
  EXPECT_EQ(pixels != nullptr, c.result == 1);
  free(pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpOutParameters, testing::ValuesIn(OutParameterCases()),
                         CaseName<OutParameterCase>);

#if !defined(QUILLMERE_TEST_ASAN)
// Runs in a child allowed 256 MiB of address space beyond what it already
// holds; exits 0 when the file was refused without a buffer.
[[noreturn]] void ReadUnderAddressLimit(const char* path) {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm || fscanf(statm, "%lu", &pages) != 1) _exit(2);
  fclose(statm);
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (256ul << 20);
  setrlimit(RLIMIT_AS, &limit);
  dup2(2, 1);  // the death test watches standard error
  unsigned char* pixels = nullptr;
  int32_t width, height, channels;
  int result = ReadBmp(path, &pixels, &width, &height, &channels);
  fflush(stdout);
  _exit(result == 0 && pixels == nullptr ? 0 : 1);
}
#endif

// A tiny file announcing a big picture is refused before the picture's
// buffer is asked for: with too little address space for that buffer, the
// refusal still names the missing rows, not the memory.
TEST(BmpReader, ChecksTheFileLengthBeforeAllocating) {
#if defined(QUILLMERE_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer needs more address space than this test allows";
#else
  std::string path =
      WriteTempFile("announces-800m.bmp", Bmp(BmpTrueColour(16384, 16384, 24, Bytes{1, 2, 3, 4})));
  EXPECT_EXIT(ReadUnderAddressLimit(path.c_str()), testing::ExitedWithCode(0), "ends too soon");
#endif
}

// A header alone must not make the reader allocate: an 8-bit picture of no
// rows may announce rows of 2^31 - 1 pixels, for which a row of indices
// would take 2 GiB.
TEST(BmpReader, PictureWithoutRowsTakesNoRowBuffer) {
  Bytes colours = Table(256, [](int i) { return Bytes{uint8_t(i), 0, 0, 0}; });
  std::string path =
      WriteTempFile("no-rows-widest.bmp", Bmp(BmpIndexed(INT32_MAX, 0, colours, {})));
  StartAllocWatch();
  Decoded d = DecodeBoth(FormatNamed("BMP"), path);
  AllocWatch heap = StopAllocWatch();
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.width, INT32_MAX);
  EXPECT_EQ(d.height, 0);
  EXPECT_LT(heap.largestBlock, 4096u);
}

// Round trips through ImageMagick: the picture that went in must come out,
// pixel for pixel, bottom row first.
struct EncoderCase {
  const char* name;
  const char* options;
  bool alpha;          // the input carries an alpha channel
  uint32_t infoBytes;  // the header ImageMagick is known to write
  unsigned bits;
  uint32_t compression;
};

uint32_t FileU32(const Bytes& file, size_t at) {
  return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (uint32_t(file[at + 3]) << 24);
}

const EncoderCase kEncoderCases[] = {
    {"bmp3 24 bits", "-type TrueColor -define bmp:format=bmp3", false, 40, 24, 0},
    {"bmp4 24 bits", "-type TrueColor -define bmp:format=bmp4", false, 124, 24, 0},
    {"bmp5 24 bits", "-type TrueColor", false, 124, 24, 0},
    {"bmp3 8 bits", "-type Palette -compress none -define bmp:format=bmp3", false, 40, 8, 0},
    {"bmp4 8 bits", "-type Palette -compress none -define bmp:format=bmp4", false, 124, 8, 0},
    {"bmp5 8 bits", "-type Palette -compress none", false, 124, 8, 0},
    {"bmp3 32 bits", "-define bmp:format=bmp3 -define bmp3:alpha=true", true, 40, 32, 0},
    {"bmp4 32 bits", "-define bmp:format=bmp4", true, 124, 32, 3},
    {"bmp5 32 bits", "", true, 124, 32, 3},
};

void PrintTo(const EncoderCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpFromImageMagick : testing::TestWithParam<EncoderCase> {};

TEST_P(BmpFromImageMagick, DecodesPixelForPixel) {
  const EncoderCase& c = GetParam();
  REQUIRE_TOOL(kImageMagick);
  // 13 x 7: odd rows need filler at 8 and 24 bits; 91 colours make an 8-bit
  // table (16 or fewer would give 4 bits).
  const int width = 13, height = 7;
  Bytes rgb = MakePicture(width, height);
  Bytes alpha;
  for (int i = 0; i < width * height; ++i) alpha.push_back(uint8_t(i * 37 % 256));
  std::string ppm = WritePpm("im-in.ppm", width, height, rgb);
  std::string pgm = WritePgm("im-alpha.pgm", width, height, alpha);

  std::string bmp = TempPath(TestNameOf(c.name) + ".bmp");
  std::string input =
      c.alpha ? ppm + " " + pgm + " -alpha off -compose CopyOpacity -composite" : ppm;
  ASSERT_EQ(RunCommand(std::string(kImageMagick) + " " + input + " " + c.options + " " + bmp), 0);
  Bytes file = ReadWholeFile(bmp);
  ASSERT_GE(file.size(), 54u);
  EXPECT_EQ(FileU32(file, 14), c.infoBytes);
  EXPECT_EQ(file[28], c.bits);
  EXPECT_EQ(FileU32(file, 30), c.compression);

  int channels = c.alpha ? 4 : 3;
  Bytes expected;
  for (int p = 0; p < width * height; ++p) {
    expected.insert(expected.end(), rgb.begin() + 3 * p, rgb.begin() + 3 * p + 3);
    if (c.alpha) expected.push_back(alpha[p]);
  }
  Decoded d = DecodeBoth(FormatNamed("BMP"), bmp);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  EXPECT_EQ(d.channels, channels);
  EXPECT_EQ(d.pixels, FlipRows(expected, width, height, channels));
}

INSTANTIATE_TEST_SUITE_P(Table, BmpFromImageMagick, testing::ValuesIn(kEncoderCases),
                         CaseName<EncoderCase>);

// Pictures large enough to be read in several blocks of rows, each row then
// moved down over the filler before it, with the last rows (whose block
// would pass the end of the output) read one by one.
struct BlockCase {
  const char* name;
  int32_t width, height;
  unsigned bits;
  bool greyTable;  // 8 bits: the grey ramp, else a table of colours
  bool lastFillerMissing;
  bool topDown = false;  // rows one by one, pixels straddling the stream's buffer
};

const BlockCase kBlockCases[] = {
    {"24-bit, 1 filler byte a row", 1001, 200, 24, false, false},
    {"24-bit, 3 filler bytes a row", 999, 150, 24, false, false},
    {"24-bit, no filler", 1000, 150, 24, false, false},
    {"32-bit", 700, 200, 32, false, false},
    {"24-bit, the last row's filler missing", 1001, 200, 24, false, true},
    {"8-bit grey, 3 filler bytes a row", 1001, 300, 8, true, false},
    {"8-bit colour table, 2 filler bytes a row", 1002, 300, 8, false, false},
    {"24-bit top-down, 1 filler byte a row", 1001, 70, 24, false, false, true},
    {"32-bit top-down", 700, 50, 32, false, false, true},
};

void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpBlocks : testing::TestWithParam<BlockCase> {};

TEST_P(BmpBlocks, ReadAndCutShort) {
  const BlockCase& c = GetParam();
  auto colourOf = [](int i) { return Bytes{uint8_t(255 - i), uint8_t(i * 5), uint8_t(i), 0}; };
  int channels = c.bits == 8 ? (c.greyTable ? 1 : 3) : c.bits / 8;
  Bytes rows, expected;
  for (int32_t y = 0; y < c.height; ++y) {
    Bytes row;
    for (int32_t x = 0; x < c.width; ++x) {
      uint8_t rgba[4] = {uint8_t(x * 3 + y), uint8_t(x + y * 7), uint8_t(x ^ y), uint8_t(y)};
      if (c.bits == 8) {
        row.push_back(rgba[0]);
        Bytes entry = colourOf(rgba[0]);
        if (c.greyTable) {
          expected.push_back(rgba[0]);
        } else {
          expected.insert(expected.end(), {entry[2], entry[1], entry[0]});
        }
        continue;
      }
      row.push_back(rgba[2]);
      row.push_back(rgba[1]);
      row.push_back(rgba[0]);
      if (channels == 4) row.push_back(rgba[3]);
      expected.insert(expected.end(), rgba, rgba + channels);
    }
    PutBytes(&rows, Row(row));
  }
  BmpFile layout = c.bits != 8
                       ? BmpTrueColour(c.width, c.height, c.bits, rows)
                       : BmpIndexed(c.width, c.height,
                                    c.greyTable ? BmpGreyTable() : Table(256, colourOf), rows);
  if (c.topDown) {
    layout.height = -c.height;
    expected = FlipRows(expected, c.width, c.height, channels);
  }
  Bytes file = BuildBmp(layout);
  if (c.lastFillerMissing) file.resize(file.size() - (4 - c.width * 3 % 4));
  Decoded d = DecodeBoth(FormatNamed("BMP"), WriteTempFile("blocks.bmp", file));
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.channels, channels);
  EXPECT_EQ(d.pixels, expected);

  // Cut short: refused, nothing handed over.
  file.resize(file.size() - rows.size() / 2);
  Decoded cut = DecodeBoth(FormatNamed("BMP"), WriteTempFile("blocks_cut.bmp", file));
  EXPECT_EQ(cut.result, 0);
  EXPECT_NE(cut.printed.find("ends too soon"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpBlocks, testing::ValuesIn(kBlockCases), CaseName<BlockCase>);

}  // namespace
