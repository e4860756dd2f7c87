#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <quillmere/image_readers.h>
#include "read_both.h"
#include "test_support.h"

namespace {

// Headers alone: what follows them is up to each case (Tga below).
TgaFile TrueColour(unsigned type, unsigned width, unsigned height, unsigned pixelBits) {
  return TgaTrueColour(type, width, height, pixelBits, {});
}

TgaFile Mapped(unsigned type, unsigned width, unsigned height, unsigned mapLength,
               unsigned mapEntryBits) {
  TgaFile f = TgaMapped(type, width, height, mapEntryBits, {}, {});
  f.mapType = 1;
  f.mapLength = mapLength;
  return f;
}

// The 18-byte header, then everything after it (image ID, map, pixels) as
// given.
Bytes Tga(TgaFile f, const Bytes& body) {
  f.pixels.clear();
  f.tail = body;
  return BuildTga(f);
}

Bytes Repeat(const Bytes& pixel, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) PutBytes(&out, pixel);
  return out;
}

Bytes Counting(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// 5-5-5 values as stored (little-endian, blue in the low bits).
Bytes Rgb555(unsigned red, unsigned green, unsigned blue, unsigned topBit = 0) {
  unsigned value = topBit << 15 | red << 10 | green << 5 | blue;
  return {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>(value >> 8)};
}
uint8_t Expand5(unsigned v) {
  return static_cast<uint8_t>(v * 255 / 31);
}

struct DecodeCase {
  std::string name;
  Bytes file;
  int32_t channels;
  Bytes pixels;  // the last stored row first
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) {
  return out << c.name;
}

TgaFile WithId(TgaFile f, unsigned idLength) {
  f.idLength = idLength;
  return f;
}
TgaFile WithDescriptor(TgaFile f, unsigned descriptor) {
  f.descriptor = descriptor;
  return f;
}
TgaFile WithMapFirst(TgaFile f, unsigned first) {
  f.mapFirst = first;
  return f;
}
TgaFile WithMap(TgaFile f, unsigned length, unsigned bits) {
  f.mapType = 1;
  f.mapLength = length;
  f.mapEntryBits = bits;
  return f;
}

std::vector<DecodeCase> DecodeCases() {
  const Bytes bgr300 = Join({Repeat({0, 0, 0}, 255), {1, 2, 3}, Repeat({9, 9, 9}, 44)});
  return {
      // Uncompressed true-colour: rows reversed, red and blue exchanged.
      {"TwoByTwo24Bit",
       Tga(TrueColour(2, 2, 2, 24), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       3,
       {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
      {"ImageIdSkipped",
       Tga(WithId(TrueColour(2, 1, 1, 24), 3), {0xAA, 0xBB, 0xCC, 1, 2, 3}),
       3,
       {3, 2, 1}},
      {"AlphaKeptFourth",
       Tga(TrueColour(2, 2, 1, 32), {1, 2, 3, 4, 5, 6, 7, 8}),
       4,
       {3, 2, 1, 4, 7, 6, 5, 8}},
      {"EightBitUnchangedOddHeight",
       Tga(TrueColour(2, 2, 3, 8), {1, 2, 3, 4, 5, 6}),
       1,
       {5, 6, 3, 4, 1, 2}},
      {"HeightOne", Tga(TrueColour(2, 3, 1, 8), {1, 2, 3}), 1, {1, 2, 3}},
      {"TopLeftOriginStillLastStoredRowFirst",
       Tga(WithDescriptor(TrueColour(2, 1, 2, 8), 0x20), {1, 2}),
       1,
       {2, 1}},
      // A right origin stores each row from its right end: every row is
      // turned round, the rows keep their order.
      {"BottomRightOriginRowsTurnedRound",
       Tga(WithDescriptor(TrueColour(2, 3, 2, 8), 0x10), {1, 2, 3, 4, 5, 6}),
       1,
       {6, 5, 4, 3, 2, 1}},
      {"TopRightOriginRowsTurnedRound",
       Tga(WithDescriptor(TrueColour(2, 3, 2, 24), 0x30),
           {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}),
       3,
       {18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"RightOriginRunAcrossRows",
       Tga(WithDescriptor(TrueColour(10, 2, 2, 8), 0x10), {0x02, 1, 2, 3, 0x00, 4}),
       1,
       {4, 3, 2, 1}},
      {"RightOriginWidthOne",
       Tga(WithDescriptor(TrueColour(2, 1, 3, 8), 0x10), {1, 2, 3}),
       1,
       {3, 2, 1}},
      // A true-colour file with a colour map it does not use: the map's
      // entries, each rounded up to whole bytes, are passed over.
      {"UnusedMap24BitSkipped",
       Tga(WithMap(TrueColour(2, 1, 2, 24), 2, 24), {9, 9, 9, 8, 8, 8, 1, 2, 3, 4, 5, 6}),
       3,
       {6, 5, 4, 3, 2, 1}},
      {"UnusedMap16BitSkipped",
       Tga(WithMap(TrueColour(2, 2, 1, 16), 1, 16),
           Join({{9, 9}, Rgb555(31, 0, 0), Rgb555(0, 0, 31)})),
       3,
       {255, 0, 0, 0, 0, 255}},
      {"UnusedMap15BitRoundedUp",
       Tga(WithMap(TrueColour(2, 1, 1, 32), 3, 15), {9, 9, 9, 9, 9, 9, 1, 2, 3, 4}),
       4,
       {3, 2, 1, 4}},
      // 16 entries of 15 bits take 32 bytes (not 240 bits, 30 bytes); 15
      // take 30 (not 29). The pixels after them are 16-bit.
      {"UnusedMap15BitEvenEntriesEachTwoBytes",
       Tga(WithMap(TrueColour(2, 2, 1, 16), 16, 15),
           Join({Bytes(32, 0x11), Rgb555(31, 0, 0), Rgb555(0, 0, 31)})),
       3,
       {255, 0, 0, 0, 0, 255}},
      {"UnusedMap15BitOddEntriesEachTwoBytes",
       Tga(WithMap(TrueColour(2, 2, 1, 16), 15, 15),
           Join({Bytes(30, 0x11), Rgb555(0, 31, 0), Rgb555(0, 0, 31)})),
       3,
       {0, 255, 0, 0, 0, 255}},
      {"UnusedMap15BitOddEntriesRunLength",
       Tga(WithMap(TrueColour(10, 2, 1, 16), 15, 15),
           Join({Bytes(30, 0x11), {0x81}, Rgb555(31, 31, 0)})),
       3,
       {255, 255, 0, 255, 255, 0}},
      {"UnusedMapSkippedRunLength",
       Tga(WithMap(TrueColour(10, 2, 1, 24), 1, 24), {9, 9, 9, 0x81, 1, 2, 3}),
       3,
       {3, 2, 1, 3, 2, 1}},
      {"UnusedMap16BitSkippedRunLength",
       Tga(WithMap(TrueColour(10, 3, 1, 16), 2, 16), Join({{9, 9, 9, 9, 0x82}, Rgb555(0, 31, 0)})),
       3,
       {0, 255, 0, 0, 255, 0, 0, 255, 0}},
      {"MapTypeZeroMapLengthNotSkipped",
       Tga(
           [] {
             TgaFile f = TrueColour(2, 1, 1, 24);
             f.mapType = 0;
             f.mapLength = 5;
             f.mapEntryBits = 24;
             return f;
           }(),
           {1, 2, 3}),
       3,
       {3, 2, 1}},
      // Grey: one byte, or grey then alpha, as stored; the last stored row
      // first, as for every type.
      {"Grey8Bit", Tga(TrueColour(3, 2, 2, 8), {1, 2, 3, 4}), 1, {3, 4, 1, 2}},
      {"Grey16BitGreyThenAlpha",
       Tga(TrueColour(3, 2, 2, 16), {1, 2, 3, 4, 5, 6, 7, 8}),
       2,
       {5, 6, 7, 8, 1, 2, 3, 4}},
      {"Grey8BitRunAcrossRows",
       Tga(TrueColour(11, 3, 2, 8), {0x83, 9, 0x01, 7, 8}),
       1,
       {9, 7, 8, 9, 9, 9}},
      {"Grey16BitRunAndRawAcrossRows",
       Tga(TrueColour(11, 3, 2, 16), {0x81, 9, 200, 0x03, 1, 2, 3, 4, 5, 6, 7, 8}),
       2,
       {3, 4, 5, 6, 7, 8, 9, 200, 9, 200, 1, 2}},
      {"Grey16BitRightOrigin",
       Tga(WithDescriptor(TrueColour(3, 2, 1, 16), 0x10), {1, 2, 3, 4}),
       2,
       {3, 4, 1, 2}},
      {"GreyUnusedMapSkipped",
       Tga(WithMap(TrueColour(3, 2, 1, 8), 2, 24), {9, 9, 9, 8, 8, 8, 1, 2}),
       1,
       {1, 2}},
      {"WidthZero", Tga(TrueColour(2, 0, 5, 24), {}), 3, {}},
      {"HeightZeroRunLength", Tga(TrueColour(10, 5, 0, 24), {}), 3, {}},
      // Below 8 bits a true-colour pixel has 0 bytes: an empty picture of 0
      // channels (the registry makes no texture of it).
      // Colour-mapped: index 0 is the first stored entry, whatever the
      // header's first-entry index says.
      {"Map24BitFirstEntryIndexIgnored",
       Tga(WithMapFirst(Mapped(1, 2, 1, 3, 24), 5), {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 2}),
       3,
       {3, 2, 1, 9, 8, 7}},
      {"Map32Bit",
       Tga(Mapped(1, 1, 2, 2, 32), {1, 2, 3, 4, 5, 6, 7, 8, 1, 0}),
       4,
       {3, 2, 1, 4, 7, 6, 5, 8}},
      {"MapLongerThanAnIndexReaches",
       Tga(Mapped(1, 1, 1, 300, 24), Join({bgr300, {255}})),
       3,
       {3, 2, 1}},
      {"MapRunLength", Tga(Mapped(9, 3, 1, 2, 24), {1, 2, 3, 4, 5, 6, 0x82, 1}), 3,
       Repeat({6, 5, 4}, 3)},
      // Packets.
      {"Run0x80IsOnePixel", Tga(TrueColour(10, 1, 1, 24), {0x80, 1, 2, 3}), 3, {3, 2, 1}},
      {"Run0xFFIs128Pixels", Tga(TrueColour(10, 128, 1, 24), {0xFF, 1, 2, 3}), 3,
       Repeat({3, 2, 1}, 128)},
      {"Run0xFFOf32BitPixels", Tga(TrueColour(10, 64, 2, 32), {0xFF, 1, 2, 3, 4}), 4,
       Repeat({3, 2, 1, 4}, 128)},
      {"Raw0x00IsOnePixel", Tga(TrueColour(10, 1, 1, 24), {0x00, 1, 2, 3}), 3, {3, 2, 1}},
      {"Raw0x7FIs128Pixels", Tga(TrueColour(10, 128, 1, 8), Join({{0x7F}, Counting(128)})), 1,
       Counting(128)},
      {"RunContinuesIntoNextRow",
       Tga(TrueColour(10, 3, 2, 24), {0x01, 1, 1, 1, 2, 2, 2, 0x83, 3, 3, 3}),
       3,
       {3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3}},
      {"RawContinuesIntoNextRow",
       Tga(TrueColour(10, 2, 2, 8), {0x02, 1, 2, 3, 0x00, 4}),
       1,
       {3, 4, 1, 2}},
      {"EightBitRunLengthOddHeight", Tga(TrueColour(10, 1, 3, 8), {0x02, 1, 2, 3}), 1, {3, 2, 1}},
      // 5-5-5 pixels and map entries become R, G, B, each 5-bit value v as
      // v * 255 / 31 rounded down; the top bit is ignored.
      {"Rgb555Uncompressed16",
       Tga(TrueColour(2, 3, 1, 16),
           Join({Rgb555(31, 0, 0), Rgb555(0, 31, 0, 1), Rgb555(3, 2, 1, 1)})),
       3,
       {255, 0, 0, 0, 255, 0, 24, 16, 8}},
      {"Rgb555RunLength15",
       Tga(TrueColour(10, 2, 1, 15), Join({{0x81}, Rgb555(0, 0, 31)})),
       3,
       {0, 0, 255, 0, 0, 255}},
      {"Map16Bit",
       Tga(Mapped(1, 2, 1, 2, 16), Join({Rgb555(0, 0, 31), Rgb555(17, 9, 30, 1), {1, 0}})),
       3,
       {139, 74, 246, 0, 0, 255}},
      {"Map15BitRunLength", Tga(Mapped(9, 2, 1, 1, 15), Join({Rgb555(31, 31, 31), {0x81, 0}})), 3,
       Repeat({255, 255, 255}, 2)},
      // An index past the map's end selects black (all channels 0).
      {"IndexPastMapIsBlack",
       Tga(Mapped(1, 3, 1, 1, 32), {1, 2, 3, 4, 0, 1, 255}),
       4,
       {3, 2, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"EmptyMapIsAllBlack", Tga(Mapped(9, 2, 1, 0, 24), {0x81, 0}), 3, Bytes(6, 0)},
      // A packet that runs past the image is clipped; bytes it would still
      // need past the last pixel are not asked for.
      {"RunPastTheEndClipped", Tga(TrueColour(10, 2, 1, 8), {0xFF, 5}), 1, {5, 5}},
      {"RawPastTheEndClipped", Tga(TrueColour(10, 1, 1, 24), {0x7F, 1, 2, 3}), 3, {3, 2, 1}},
      {"RawPastTheEndSurplusDropped", Tga(TrueColour(10, 1, 1, 8), {0x03, 1, 2, 3, 4}), 1, {1}},
  };
}

struct TgaCrafted : testing::TestWithParam<DecodeCase> {};

TEST_P(TgaCrafted, Decodes) {
  const DecodeCase& c = GetParam();
  Decoded d = DecodeBoth(FormatNamed("TGA"), WriteTempFile(c.name + ".tga", c.file));
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(d.width, c.file[12] | c.file[13] << 8);
  EXPECT_EQ(d.height, c.file[14] | c.file[15] << 8);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, TgaCrafted, testing::ValuesIn(DecodeCases()), CaseName<DecodeCase>);

struct RefusalCase {
  std::string name;
  Bytes file;
  std::string reason;  // what follows "[ERROR] The file NAME "
  ImageError cause;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

TgaFile OfType(unsigned type) {
  return TrueColour(type, 1, 1, 24);
}

std::vector<RefusalCase> RefusalCases() {
  return {
      // Image types without a decoder, with their messages as they stand.
      {"Type0", Tga(OfType(0), {}), "contains no image data", kImageUnsupported},
      // Grey of other depths.
      {"Grey24Bit", Tga(TrueColour(3, 1, 1, 24), {1, 2, 3}),
       "has grey pixels of 24 bits, which are unsupported", kImageUnsupported},
      {"Grey15BitRunLength", Tga(TrueColour(11, 1, 1, 15), {0x80, 1, 2}),
       "has grey pixels of 15 bits, which are unsupported", kImageUnsupported},
      {"Grey0Bit", Tga(TrueColour(3, 1, 1, 0), {}),
       "has grey pixels of 0 bits, which are unsupported", kImageUnsupported},
      {"Type32", Tga(OfType(32), {}), "contains compressed color map data which is un-supported",
       kImageUnsupported},
      {"Type33", Tga(OfType(33), {}),
       "contains compressed color map data which is un-supported (4pass quad tree process)",
       kImageUnsupported},
      {"Type4", Tga(OfType(4), {}), "does not appear to be valid", kImageNotThisFormat},
      {"Type255", Tga(OfType(255), {}), "does not appear to be valid", kImageNotThisFormat},
      // Values the reader cannot hold.
      {"MapEntries8Bit", Tga(Mapped(1, 1, 1, 1, 8), {7, 0}),
       "has colour-map entries of 8 bits, which are unsupported", kImageUnsupported},
      {"MapEntries0Bit", Tga(Mapped(1, 1, 1, 0, 0), {0}),
       "has colour-map entries of 0 bits, which are unsupported", kImageUnsupported},
      {"MapEntries20Bit", Tga(Mapped(9, 1, 1, 1, 20), {1, 2, 0x80, 0}),
       "has colour-map entries of 20 bits, which are unsupported", kImageUnsupported},
      {"MapEntries40Bit", Tga(Mapped(9, 1, 1, 1, 40), {1, 2, 3, 4, 5, 0x80, 0}),
       "has colour-map entries of 40 bits, which are unsupported", kImageUnsupported},
      {"MappedPixelsBelow8Bit", Tga(WithMap(TrueColour(1, 2, 2, 4), 1, 24), {1, 2, 3, 0}),
       "has colour-mapped pixels of 4 bits, which are unsupported", kImageUnsupported},
      {"MappedRunLengthPixels0Bit", Tga(WithMap(TrueColour(9, 1, 1, 0), 1, 24), {1, 2, 3}),
       "has colour-mapped pixels of 0 bits, which are unsupported", kImageUnsupported},
      // True-colour pixels of no whole byte would make a picture of no
      // channels.
      {"DepthBelow8Uncompressed", Tga(TrueColour(2, 2, 2, 4), {}),
       "has a header that cannot be right", kImageBadHeader},
      {"DepthBelow8RunLength", Tga(TrueColour(10, 2, 2, 0), {0x83}),
       "has a header that cannot be right", kImageBadHeader},
      {"Pixels20Bit", Tga(TrueColour(2, 1, 1, 20), {1, 2, 3}),
       "has pixels of 20 bits, which are unsupported", kImageUnsupported},
      {"Pixels40Bit", Tga(TrueColour(10, 1, 1, 40), {0x80, 1, 2, 3, 4, 5}),
       "has pixels of 40 bits, which are unsupported", kImageUnsupported},
      {"Pixels88Bit", Tga(TrueColour(10, 1, 1, 88), Join({{0x80}, Bytes(11, 1)})),
       "has pixels of 88 bits, which are unsupported", kImageUnsupported},
      // Files that end before what their header announces.
      {"ShortHeader", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, "ends too soon", kImageTruncated},
      {"ShortImageId", Tga(WithId(OfType(2), 5), {1, 2}), "ends too soon", kImageTruncated},
      {"ShortUnusedMap", Tga(WithMap(TrueColour(2, 1, 1, 24), 4, 24), {1, 2, 3, 4, 5}),
       "ends too soon", kImageTruncated},
      {"ShortColourMap", Tga(Mapped(1, 1, 1, 4, 24), {1, 2, 3, 4, 5}), "ends too soon",
       kImageTruncated},
      {"ShortLongColourMap", Tga(Mapped(1, 1, 1, 300, 24), Bytes(3 * 299, 0)), "ends too soon",
       kImageTruncated},
      {"ShortUncompressed", Tga(TrueColour(2, 2, 2, 24), Bytes(11, 0)),
       "is too short for its 2 x 2 pixels", kImageTruncated},
      {"ShortMappedIndices", Tga(Mapped(1, 2, 2, 1, 24), {1, 2, 3, 0, 0, 0}),
       "is too short for its 2 x 2 pixels", kImageTruncated},
      {"ShortRawPacket", Tga(TrueColour(10, 2, 1, 24), {0x01, 1, 2, 3}), "ends too soon",
       kImageTruncated},
      {"PacketsEndEarly", Tga(TrueColour(10, 256, 1, 8), {0x80, 1, 0x80, 2}), "ends too soon",
       kImageTruncated},
      {"MappedPacketsEndEarly", Tga(Mapped(9, 200, 1, 1, 24), {1, 2, 3, 0x80, 0, 0x80, 0}),
       "ends too soon", kImageTruncated},
      // A header alone does not make the reader allocate its picture.
      {"HugePictureHeaderOnly", Tga(TrueColour(2, 20000, 20000, 32), {}),
       "is too short for its 20000 x 20000 pixels", kImageTruncated},
      {"HugeRunLengthHeaderOnly", Tga(TrueColour(10, 30000, 20000, 24), {0xFF, 1, 2, 3}),
       "is too short for its 30000 x 20000 pixels", kImageTruncated},
      {"TooLargeForABuffer", Tga(TrueColour(2, 65535, 65535, 32), {}),
       "is too large: 65535 x 65535 pixels", kImageTooLarge},
      {"TooLargeFiveFiveFive", Tga(TrueColour(10, 65535, 40000, 16), {}),
       "is too large: 65535 x 40000 pixels", kImageTooLarge},
  };
}

struct TgaRefused : testing::TestWithParam<RefusalCase> {};

TEST_P(TgaRefused, PrintsOneLineAndHandsOverNothing) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile(c.name + ".tga", c.file);
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("TGA"), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + c.reason + "\n");
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
}

INSTANTIATE_TEST_SUITE_P(Table, TgaRefused, testing::ValuesIn(RefusalCases()),
                         CaseName<RefusalCase>);

TEST(TgaReader, MissingFileFailsSilentlyAndWritesNothing) {
  unsigned char* pixels = nullptr;
  int32_t width = -7, height = -7, channels = -7;
  testing::internal::CaptureStdout();
  int result = ReadTga(TempPath("no-such-file.tga").c_str(), &pixels, &width, &height, &channels);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetImageError(), kImageCannotOpen);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(width, -7);
  EXPECT_EQ(height, -7);
  EXPECT_EQ(channels, -7);
}

// Packets straddling the end of the reader's 64 KiB stream buffer: a raw
// packet of 128 pixels at every alignment, then runs.
TEST(TgaReader, PacketsAcrossTheStreamBuffer) {
  const unsigned width = 1000, height = 100;
  Bytes data, expected(width * height * 3);
  uint32_t seed = 1;
  unsigned done = 0;
  while (done < width * height) {
    seed = seed * 1103515245 + 12345;
    unsigned count = (seed >> 16) % 128 + 1;
    if (count > width * height - done) count = width * height - done;
    bool run = (seed >> 8) & 1;
    PutU8(&data, (run ? 0x80 : 0) | (count - 1));
    for (unsigned i = 0; i < count; ++i) {
      if (i == 0 || !run) {
        for (int k = 0; k < 3; ++k) PutU8(&data, (seed >> (k * 3)) + i * 7 + k);
      }
      unsigned pixel = done + i, row = height - 1 - pixel / width, column = pixel % width;
      const uint8_t* stored = &data[data.size() - 3];
      for (int k = 0; k < 3; ++k) expected[(row * width + column) * 3 + k] = stored[2 - k];
    }
    done += count;
  }
  ASSERT_GT(data.size(), 2u * 64 * 1024);
  Decoded d =
      DecodeBoth(FormatNamed("TGA"),
                 WriteTempFile("buffer-ends.tga", Tga(TrueColour(10, width, height, 24), data)));
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.pixels, expected);
}

// Uncompressed rows long enough for the exchange's 16-byte blocks, with a
// tail after the last block, at both widths that have them.
TEST(TgaReader, WideUncompressedRows) {
  const unsigned width = 37, height = 3;
  for (unsigned pixelBytes : {3u, 4u}) {
    Bytes stored = Counting(width * height * pixelBytes);
    Bytes expected;
    for (unsigned row = height; row-- > 0;) {
      for (unsigned x = 0; x < width; ++x) {
        const uint8_t* pixel = &stored[(row * width + x) * pixelBytes];
        expected.insert(expected.end(), {pixel[2], pixel[1], pixel[0]});
        if (pixelBytes == 4) expected.push_back(pixel[3]);
      }
    }
    Decoded d = DecodeBoth(
        FormatNamed("TGA"),
        WriteTempFile("wide.tga", Tga(TrueColour(2, width, height, 8 * pixelBytes), stored)));
    ASSERT_EQ(d.result, 1) << d.printed;
    EXPECT_EQ(d.pixels, expected) << pixelBytes << "-byte pixels";
  }
}

// Pictures large enough to be read in several blocks of rows, each block
// turned end for end in place: blocks of even and odd row counts, and a
// short last block, at every pixel width.
TEST(TgaReader, UncompressedPicturesReadInBlocksOfRows) {
  struct BlockCase {
    unsigned width, height, pixelBytes;
  };
  for (const BlockCase& c : {BlockCase{300, 700, 1}, BlockCase{1000, 200, 3},
                             BlockCase{1024, 130, 4}, BlockCase{999, 67, 3}}) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << ", " << c.pixelBytes << "-byte pixels");
    // No two rows alike, whatever their length.
    Bytes stored(c.width * c.height * c.pixelBytes);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Bytes expected;
    for (unsigned row = c.height; row-- > 0;) {
      for (unsigned x = 0; x < c.width; ++x) {
        const uint8_t* pixel = &stored[(row * c.width + x) * c.pixelBytes];
        if (c.pixelBytes == 1) {
          expected.push_back(pixel[0]);
          continue;
        }
        expected.insert(expected.end(), {pixel[2], pixel[1], pixel[0]});
        if (c.pixelBytes == 4) expected.push_back(pixel[3]);
      }
    }
    Decoded d =
        DecodeBoth(FormatNamed("TGA"),
                   WriteTempFile("blocks.tga",
                                 Tga(TrueColour(2, c.width, c.height, 8 * c.pixelBytes), stored)));
    ASSERT_EQ(d.result, 1) << d.printed;
    EXPECT_EQ(d.pixels, expected);
  }
}

// A right-origin file is its left-origin twin with every stored row turned
// round, and reads as the twin does: every kind of pixel, raw and
// run-length (packets running on from row to row), both vertical origins,
// at a width short of every wide form and at one long enough for them.
TEST(TgaReader, RightOriginFilesReadAsTheirLeftOriginTwins) {
  struct Kind {
    const char* name;
    unsigned type, pixelBits, mapEntryBits;
  };
  const Kind kinds[] = {
      {"true colour 8", 2, 8, 0},
      {"true colour 15", 2, 15, 0},
      {"true colour 16", 2, 16, 0},
      {"true colour 24", 2, 24, 0},
      {"true colour 32", 2, 32, 0},
      {"run-length 8", 10, 8, 0},
      {"run-length 15", 10, 15, 0},
      {"run-length 16", 10, 16, 0},
      {"run-length 24", 10, 24, 0},
      {"run-length 32", 10, 32, 0},
      {"mapped 15", 1, 8, 15},
      {"mapped 16", 1, 8, 16},
      {"mapped 24", 1, 8, 24},
      {"mapped 32", 1, 8, 32},
      {"mapped run-length 16", 9, 8, 16},
      {"mapped run-length 24", 9, 8, 24},
      {"mapped run-length 32", 9, 8, 32},
  };
  struct Size {
    unsigned width, height;
  };
  for (const Kind& k : kinds) {
    for (Size size : {Size{5, 3}, Size{67, 9}}) {
      for (unsigned vertical : {0x00u, 0x20u}) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << size.width << " x " << size.height
                                        << ", descriptor " << (vertical | 0x10));
        const bool mapped = k.mapEntryBits != 0;
        const unsigned valueBytes = mapped ? 1 : (k.pixelBits + 7) / 8;
        // Values that differ along every row, with stretches of equal ones
        // that the run-length kinds store as runs.
        Bytes left, right;
        for (unsigned y = 0; y < size.height; ++y) {
          Bytes row;
          for (unsigned x = 0; x < size.width; ++x) {
            unsigned i = y * size.width + x;
            unsigned key = i % 13 < 6 ? i / 6 : i * 3;
            for (unsigned b = 0; b < valueBytes; ++b) {
              row.push_back(static_cast<uint8_t>(mapped ? key : key * 37 + b * 101 + (key >> 3)));
            }
          }
          PutBytes(&left, row);
          for (unsigned x = size.width; x-- > 0;) {
            right.insert(right.end(), row.begin() + x * valueBytes,
                         row.begin() + (x + 1) * valueBytes);
          }
        }
        TgaFile f = TgaTrueColour(static_cast<uint8_t>(k.type), static_cast<uint16_t>(size.width),
                                  static_cast<uint16_t>(size.height),
                                  static_cast<uint8_t>(k.pixelBits), {});
        if (mapped) {
          f = TgaMapped(static_cast<uint8_t>(k.type), static_cast<uint16_t>(size.width),
                        static_cast<uint16_t>(size.height), static_cast<uint8_t>(k.mapEntryBits),
                        Counting(256 * ((k.mapEntryBits + 7) / 8)), {});
        }
        auto build = [&](const Bytes& values, unsigned descriptor) {
          TgaFile file = f;
          file.descriptor = static_cast<uint8_t>(descriptor);
          file.pixels = values;
          if (k.type == 9 || k.type == 10) {
            file.packets = TgaPackets(values, static_cast<int>(valueBytes), 0);
          }
          return BuildTga(file);
        };
        Decoded twin =
            DecodeBoth(FormatNamed("TGA"), WriteTempFile("left.tga", build(left, vertical)));
        Decoded got = DecodeBoth(FormatNamed("TGA"),
                                 WriteTempFile("right.tga", build(right, vertical | 0x10)));
        ASSERT_EQ(twin.result, 1) << twin.printed;
        ASSERT_EQ(got.result, 1) << got.printed;
        EXPECT_EQ(got.channels, twin.channels);
        EXPECT_EQ(GetImageTopRowFirst(), vertical ? 0 : 1);
        EXPECT_EQ(got.pixels, twin.pixels);
      }
    }
  }
}

// Files written by real encoders. The picture has a flat right half (runs
// for the run-length encoders) and fewer than 256 colours (exact palettes).
const int kPictureWidth = 15, kPictureHeight = 11;

// kRgb5: 5-bit values that a rounding encoder stores exactly. kRgbAsPillowReads:
// ImageMagick rounds 8-bit values down to 5 bits twice over, so what it
// stores is not quite the picture given; Pillow, which expands 5-bit values
// as this reader does and honours the bottom-left descriptor (so its
// top-first rows are our last-stored-row-first order), decodes the file as
// the reference.
enum PictureKind { kRgb, kRgba, kRgb5, kRgbAsPillowReads };

// Rows top first, as the encoders take them.
Bytes EncoderPicture(PictureKind kind) {
  Bytes rgb = MakePicture(kPictureWidth, kPictureHeight);
  Bytes out;
  for (int y = 0; y < kPictureHeight; ++y) {
    for (int x = 0; x < kPictureWidth; ++x) {
      int from = x < kPictureWidth / 2 ? x : kPictureWidth / 2;
      for (int k = 0; k < 3; ++k) {
        uint8_t v = rgb[(y * kPictureWidth + from) * 3 + k];
        // 5-bit values that any rounding encoder stores exactly and that
        // expand back to themselves.
        out.push_back(kind == kRgb5 ? Expand5(v >> 3) : v);
      }
      if (kind == kRgba) out.push_back(static_cast<uint8_t>(255 - (x * 17 + y * 9)));
    }
  }
  return out;
}

struct EncoderCase {
  const char* name;
  const char* tool;
  PictureKind kind;
  std::string encode;                      // {in}, {out}: the input (.ppm or .rgba) and the TGA
  unsigned type, pixelBits, mapEntryBits;  // what the encoder is known to write
  bool storedTopFirst;  // rows stored top first (the output then starts at the bottom)
};

std::ostream& operator<<(std::ostream& out, const EncoderCase& c) {
  return out << c.name;
}

const std::string kIm = std::string(kImageMagick) + " ";
const std::string kSize =
    "-size " + std::to_string(kPictureWidth) + "x" + std::to_string(kPictureHeight) + " ";
const std::string kPil = std::string(kPillowPython) +
                         " -c 'import sys; from PIL import Image; i = Image.open(sys.argv[1]) if "
                         "sys.argv[1].endswith(\".ppm\") else Image.frombytes(\"RGBA\", (" +
                         std::to_string(kPictureWidth) + ", " + std::to_string(kPictureHeight) +
                         "), open(sys.argv[1], \"rb\").read()); ";

const EncoderCase kEncoderCases[] = {
    // ImageMagick stores rows top first under a bottom-left descriptor.
    {"ImageMagickRaw24", kImageMagick, kRgb, kIm + "{in} -compress None {out}", 2, 24, 0, true},
    {"ImageMagickRle24", kImageMagick, kRgb, kIm + "{in} -compress RLE {out}", 10, 24, 0, true},
    {"ImageMagickRaw32", kImageMagick, kRgba, kIm + kSize + "-depth 8 rgba:{in} {out}", 2, 32, 0,
     true},
    {"ImageMagickRle32", kImageMagick, kRgba,
     kIm + kSize + "-depth 8 rgba:{in} -compress RLE {out}", 10, 32, 0, true},
    {"ImageMagickPalette", kImageMagick, kRgb, kIm + "{in} -type Palette {out}", 1, 8, 24, true},
    {"ImageMagickPaletteRle", kImageMagick, kRgb, kIm + "{in} -type Palette -compress RLE {out}", 9,
     8, 24, true},
    {"ImageMagick16Bit", kImageMagick, kRgbAsPillowReads, kIm + "{in} -depth 5 {out}", 2, 16, 0,
     true},
    {"ImageMagick16BitRle", kImageMagick, kRgbAsPillowReads,
     kIm + "{in} -depth 5 -compress RLE {out}", 10, 16, 0, true},
    {"ImageMagick16BitPalette", kImageMagick, kRgbAsPillowReads,
     kIm + "{in} -depth 5 -type Palette {out}", 1, 8, 16, true},
    // Pillow and netpbm store rows bottom first, as the descriptor says.
    {"PillowRgb", kPillowPython, kRgb, kPil + "i.save(sys.argv[2])' {in} {out}", 2, 24, 0, false},
    {"PillowRgbRle", kPillowPython, kRgb,
     kPil + "i.save(sys.argv[2], compression=\"tga_rle\")' {in} {out}", 10, 24, 0, false},
    {"PillowRgba", kPillowPython, kRgba, kPil + "i.save(sys.argv[2])' {in} {out}", 2, 32, 0, false},
    {"PillowRgbaRle", kPillowPython, kRgba,
     kPil + "i.save(sys.argv[2], compression=\"tga_rle\")' {in} {out}", 10, 32, 0, false},
    {"PillowPalette", kPillowPython, kRgb, kPil + "i.quantize(256).save(sys.argv[2])' {in} {out}",
     1, 8, 24, false},
    {"PillowPaletteRle", kPillowPython, kRgb,
     kPil + "i.quantize(256).save(sys.argv[2], compression=\"tga_rle\")' {in} {out}", 9, 8, 24,
     false},
    {"NetpbmRgb", "ppmtotga", kRgb, "ppmtotga -rgb -norle {in} > {out} 2>/dev/null", 2, 24, 0,
     false},
    {"NetpbmRgbRle", "ppmtotga", kRgb, "ppmtotga -rgb {in} > {out} 2>/dev/null", 10, 24, 0, false},
    {"NetpbmMap", "ppmtotga", kRgb, "ppmtotga -cmap -norle {in} > {out} 2>/dev/null", 1, 8, 24,
     false},
    {"NetpbmMapRle", "ppmtotga", kRgb, "ppmtotga -cmap {in} > {out} 2>/dev/null", 9, 8, 24, false},
    {"NetpbmMap15Bit", "ppmtotga", kRgb5, "ppmtotga -cmap16 {in} > {out} 2>/dev/null", 9, 8, 15,
     false},
};

struct TgaFromEncoder : testing::TestWithParam<EncoderCase> {};

TEST_P(TgaFromEncoder, DecodesPixelForPixel) {
  const EncoderCase& c = GetParam();
  REQUIRE_TOOL(c.tool);
  const int channels = c.kind == kRgba ? 4 : 3;
  Bytes picture = EncoderPicture(c.kind);
  std::string in = c.kind == kRgba ? WriteTempFile(std::string(c.name) + ".rgba", picture)
                                   : WritePpm(std::string(c.name) + ".ppm", kPictureWidth,
                                              kPictureHeight, picture);
  std::string out = TempPath(std::string(c.name) + ".tga");
  ASSERT_EQ(RunCommand(Fill(c.encode, in, out)), 0);

  // The encoder wrote the kind of file this case is about.
  Bytes file = ReadWholeFile(out);
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(file[2], c.type);
  EXPECT_EQ(file[16], c.pixelBits);
  if (c.mapEntryBits) {
    EXPECT_EQ(file[7], c.mapEntryBits);
  }

  Decoded d = DecodeBoth(FormatNamed("TGA"), out);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.width, kPictureWidth);
  EXPECT_EQ(d.height, kPictureHeight);
  EXPECT_EQ(d.channels, channels);
  // The last stored row comes first: the top row for a file stored bottom
  // first, the bottom row for one stored top first.
  Bytes expected =
      c.storedTopFirst ? FlipRows(picture, kPictureWidth, kPictureHeight, channels) : picture;
  if (c.kind == kRgbAsPillowReads) {
    REQUIRE_TOOL(kPillowPython);
    std::string rgb = TempPath(std::string(c.name) + ".rgb");
    ASSERT_EQ(RunCommand(std::string(kPillowPython) +
                         " -c 'import sys; from PIL import Image; open(sys.argv[2], \"wb\").write("
                         "Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " +
                         out + " " + rgb),
              0);
    expected = ReadWholeFile(rgb);
  }
  EXPECT_EQ(d.pixels, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TgaFromEncoder, testing::ValuesIn(kEncoderCases),
                         CaseName<EncoderCase>);

// ImageMagick's -orient writes the origin it is given into the descriptor
// and stores the rows as ever: files with a right origin, of every kind it
// writes. Pillow honours both origin bits and is the judge; its rows top
// first are the reader's for a bottom origin, turned upside down for a top
// one.
TEST(TgaReader, RightOriginFilesFromImageMagickReadAsPillowReadsThem) {
  REQUIRE_TOOL(kImageMagick);
  REQUIRE_TOOL(kPillowPython);
  std::string in = WritePpm("orient.ppm", kPictureWidth, kPictureHeight, EncoderPicture(kRgb));
  const struct {
    const char* options;
    unsigned type, pixelBits;
  } kinds[] = {
      {"-compress None", 2, 24},
      {"-compress RLE", 10, 24},
      {"-alpha set -channel A -fx 'i/w' +channel -compress None", 2, 32},
      {"-alpha set -channel A -fx 'i/w' +channel -compress RLE", 10, 32},
      {"-type Palette -compress None", 1, 8},
      {"-type Palette -compress RLE", 9, 8},
      {"-depth 5 -compress None", 2, 16},
      {"-depth 5 -compress RLE", 10, 16},
  };
  for (const auto& kind : kinds) {
    for (const char* orient : {"TopRight", "BottomRight"}) {
      SCOPED_TRACE(std::string(kind.options) + " -orient " + orient);
      std::string out = TempPath("orient.tga");
      ASSERT_EQ(RunCommand(kIm + in + " " + kind.options + " -orient " + orient + " " + out), 0);
      Bytes file = ReadWholeFile(out);
      ASSERT_GE(file.size(), 18u);
      ASSERT_EQ(file[2], kind.type);
      ASSERT_EQ(file[16], kind.pixelBits);
      const bool top = std::string(orient) == "TopRight";
      ASSERT_EQ(file[17] & 0x30, top ? 0x30 : 0x10);

      Decoded d = DecodeBoth(FormatNamed("TGA"), out);
      ASSERT_EQ(d.result, 1) << d.printed;
      std::string mode = d.channels == 4 ? "RGBA" : "RGB";
      std::string decoded = TempPath("orient.raw");
      ASSERT_EQ(RunCommand(std::string(kPillowPython) +
                           " -c 'import sys; from PIL import Image; open(sys.argv[2], \"wb\")"
                           ".write(Image.open(sys.argv[1]).convert(\"" +
                           mode + "\").tobytes())' " + out + " " + decoded),
                0);
      Bytes expected = ReadWholeFile(decoded);
      if (top) expected = FlipRows(expected, kPictureWidth, kPictureHeight, d.channels);
      EXPECT_EQ(d.pixels, expected);
    }
  }
}

// Grey files from real encoders: Pillow's L and LA, raw and run-length,
// and ImageMagick's grey.
struct GreyEncoderCase {
  const char* name;
  const char* tool;
  std::string encode;  // {in}: the picture as Pillow's L or LA bytes, or a PGM; {out}: the TGA
  unsigned type, pixelBits;
  int32_t channels;
  bool storedTopFirst;
};

std::ostream& operator<<(std::ostream& out, const GreyEncoderCase& c) {
  return out << c.name;
}

const std::string kPilGrey =
    std::string(kPillowPython) +
    " -c 'import sys; from PIL import Image; i = Image.frombytes(sys.argv[3], (" +
    std::to_string(kPictureWidth) + ", " + std::to_string(kPictureHeight) +
    "), open(sys.argv[1], \"rb\").read()); ";

const GreyEncoderCase kGreyEncoderCases[] = {
    {"PillowL", kPillowPython, kPilGrey + "i.save(sys.argv[2])' {in} {out} L", 3, 8, 1, false},
    {"PillowLRle", kPillowPython,
     kPilGrey + "i.save(sys.argv[2], compression=\"tga_rle\")' {in} {out} L", 11, 8, 1, false},
    {"PillowLA", kPillowPython, kPilGrey + "i.save(sys.argv[2])' {in} {out} LA", 3, 16, 2, false},
    {"PillowLARle", kPillowPython,
     kPilGrey + "i.save(sys.argv[2], compression=\"tga_rle\")' {in} {out} LA", 11, 16, 2, false},
    {"ImageMagickGrey", kImageMagick, kIm + "{in} {out}", 3, 8, 1, true},
    {"ImageMagickGreyRle", kImageMagick, kIm + "{in} -compress RLE {out}", 11, 8, 1, true},
};

struct TgaGreyFromEncoder : testing::TestWithParam<GreyEncoderCase> {};

TEST_P(TgaGreyFromEncoder, DecodesPixelForPixel) {
  const GreyEncoderCase& c = GetParam();
  REQUIRE_TOOL(c.tool);
  // Grey from the colour picture, flat on its right half; alpha its own.
  Bytes rgb = EncoderPicture(kRgb), picture, grey;
  for (int i = 0; i < kPictureWidth * kPictureHeight; ++i) {
    grey.push_back(rgb[3 * i + 1]);
    picture.push_back(rgb[3 * i + 1]);
    if (c.channels == 2)
      picture.push_back(static_cast<uint8_t>(i % kPictureWidth < 7 ? i * 23 : 99));
  }
  std::string in = c.tool == kImageMagick
                       ? WritePgm(std::string(c.name) + ".pgm", kPictureWidth, kPictureHeight, grey)
                       : WriteTempFile(std::string(c.name) + ".raw", picture);
  std::string out = TempPath(std::string(c.name) + ".tga");
  ASSERT_EQ(RunCommand(Fill(c.encode, in, out)), 0);
  Bytes file = ReadWholeFile(out);
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(file[2], c.type);
  EXPECT_EQ(file[16], c.pixelBits);

  Decoded d = DecodeBoth(FormatNamed("TGA"), out);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.width, kPictureWidth);
  EXPECT_EQ(d.height, kPictureHeight);
  ASSERT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, c.storedTopFirst
                          ? FlipRows(picture, kPictureWidth, kPictureHeight, c.channels)
                          : picture);
}

INSTANTIATE_TEST_SUITE_P(Table, TgaGreyFromEncoder, testing::ValuesIn(kGreyEncoderCases),
                         CaseName<GreyEncoderCase>);

}  // namespace
