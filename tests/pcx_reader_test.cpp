#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_watch.h"
#include "image_stream.h"
#include "read_both.h"
#include "test_support.h"

using namespace quillmere;  // the pixel operations are the library's internals

namespace {

// A width x height picture of the given planes at the origin; what follows
// the header is up to each case.
PcxFile Picture(int width, int height, int planes, unsigned bytesPerLine) {
  PcxFile fields = PcxPicture(width, height, planes, static_cast<int>(bytesPerLine));
  fields.endPalette = false;
  return fields;
}

PcxFile Bounds(unsigned xmin, unsigned ymin, unsigned xmax, unsigned ymax, unsigned bytesPerLine) {
  PcxFile fields = Picture(1, 1, 1, bytesPerLine);
  fields.xmin = xmin;
  fields.ymin = ymin;
  fields.xmax = xmax;
  fields.ymax = ymax;
  return fields;
}

template <typename Field>
PcxFile With(PcxFile fields, Field PcxFile::*field, int value) {
  fields.*field = static_cast<Field>(value);
  return fields;
}

// The header, then the coded data and whatever follows it, as given.
Bytes Pcx(PcxFile f, const Bytes& data, const Bytes& tail = Bytes()) {
  f.data = data;
  f.scanlines.clear();
  f.tail = tail;
  return BuildPcx(f);
}

// The 769 bytes that end a one-plane file: the marker, then the grey ramp
// with one component changed where asked.
Bytes EndPalette(int marker = 12, int entry = -1, int component = 0, int value = 0) {
  Bytes tail = {static_cast<uint8_t>(marker)};
  for (int i = 0; i < 256; ++i) tail.insert(tail.end(), 3, static_cast<uint8_t>(i));
  if (entry >= 0) tail[1 + 3 * entry + component] = static_cast<uint8_t>(value);
  return tail;
}

// Files the reader decodes, and what it hands out.
struct DecodeCase {
  const char* name;
  Bytes file;
  int32_t width, height, channels;
  Bytes pixels;  // bottom row first
};

const Bytes kPaletteIndices = {0x05, 0xC1, 0xFA};  // pixels 5 and 250

// The header's 16 colours: entry i is 16 i, 255 - i, 3 i.
Bytes HeaderPalette() {
  Bytes rgb;
  for (int i = 0; i < 16; ++i) PutBytes(&rgb, {uint8_t(16 * i), uint8_t(255 - i), uint8_t(3 * i)});
  return rgb;
}
Bytes Through16(const Bytes& indices) {
  Bytes rgb;
  for (uint8_t i : indices) PutBytes(&rgb, {uint8_t(16 * i), uint8_t(255 - i), uint8_t(3 * i)});
  return rgb;
}
// A picture below 8 bits, its header palette set.
PcxFile LowDepth(int width, int height, int bits, int planes, unsigned bytesPerLine) {
  PcxFile fields = Picture(width, height, planes, bytesPerLine);
  fields.bitsPerPixel = static_cast<uint8_t>(bits);
  fields.headerPalette = HeaderPalette();
  return fields;
}

// clang-format off
const DecodeCase kDecodeCases[] = {
    // The run-length code.
    {"RunOfThree", Pcx(Picture(3, 1, 1, 3), {0xC3, 0x7F}), 3, 1, 1, {0x7F, 0x7F, 0x7F}},
    {"BytesBelowC0AreLiterals", Pcx(Picture(2, 1, 1, 2), {0x7F, 0xBF}), 2, 1, 1, {0x7F, 0xBF}},
    {"RunOfNoneProducesNothing", Pcx(Picture(1, 1, 1, 1), {0xC0, 0x55, 0x11}), 1, 1, 1, {0x11}},
    {"LongestRun", Pcx(Picture(63, 1, 1, 63), {0xFF, 0x00}), 63, 1, 1, Bytes(63, 0)},
    {"HighValueAsRunOfOne", Pcx(Picture(1, 1, 1, 1), {0xC1, 0xC8}), 1, 1, 1, {0xC8}},
    // Geometry and layout.
    {"WidthFromBounds", Pcx(Bounds(10, 0, 19, 0, 10), {0xCA, 0x05}), 10, 1, 1, Bytes(10, 5)},
    {"PlanesInterleavedFillerDropped",
     Pcx(Picture(3, 1, 3, 4), {0x01, 0x02, 0x03, 0x5E, 0x11, 0x12, 0x13, 0x5E,
                                   0x21, 0x22, 0x23, 0x5E}),
     3, 1, 3, {0x01, 0x11, 0x21, 0x02, 0x12, 0x22, 0x03, 0x13, 0x23}},
    {"FirstScanlineIsLastRow", Pcx(Picture(2, 2, 1, 2), {0x01, 0x02, 0x03, 0x04}),
     2, 2, 1, {0x03, 0x04, 0x01, 0x02}},
    {"TwoPlanes", Pcx(Picture(2, 1, 2, 2), {0x01, 0x02, 0x11, 0x12}),
     2, 1, 2, {0x01, 0x11, 0x02, 0x12}},
    {"ZeroWidth", Pcx(Bounds(5, 0, 4, 0, 0), {}), 0, 1, 1, {}},
    {"ZeroWidthMostPlanesAndRows",
     Pcx(With(Bounds(7, 0, 6, 65534, 0), &PcxFile::planes, 255), {}), 0, 65535, 255, {}},
    // The end palette of one-plane pictures.
    {"GreyPaletteKeepsOneChannel", Pcx(Picture(2, 1, 1, 2), kPaletteIndices, EndPalette()),
     2, 1, 1, {0x05, 0xFA}},
    {"ColourPaletteExpands",
     Pcx(Picture(2, 1, 1, 2), kPaletteIndices, EndPalette(12, 5, 1, 0x09)),
     2, 1, 3, {0x05, 0x09, 0x05, 0xFA, 0xFA, 0xFA}},
    {"LastEntryNotGreyExpands",
     Pcx(Picture(2, 1, 1, 2), kPaletteIndices, EndPalette(12, 255, 0, 0)),
     2, 1, 3, {0x05, 0x05, 0x05, 0xFA, 0xFA, 0xFA}},
    {"NoMarkerKeepsOneChannel",
     Pcx(Picture(2, 1, 1, 2), kPaletteIndices, EndPalette(11, 5, 1, 0x09)),
     2, 1, 1, {0x05, 0xFA}},
    {"ThreePlanesIgnoreEndPalette",
     Pcx(Picture(1, 1, 3, 1), {0x05, 0x06, 0x07}, EndPalette(12, 5, 1, 0x09)),
     1, 1, 3, {0x05, 0x06, 0x07}},
    // Runs that pass the end of a scanline carry into the next one.
    {"RunCarriesIntoNextScanline", Pcx(Picture(2, 2, 1, 2), {0xC3, 0x07, 0x08}),
     2, 2, 1, {0x07, 0x08, 0x07, 0x07}},
    {"RunSpansScanlines", Pcx(Picture(2, 3, 1, 2), {0xC5, 0x07, 0x08}),
     2, 3, 1, {0x07, 0x08, 0x07, 0x07, 0x07, 0x07}},
    {"RunAcrossPlanesAndLines",
     Pcx(Picture(1, 2, 3, 2), {0xC4, 0x01, 0xC4, 0x02, 0xC4, 0x03}),
     1, 2, 3, {0x02, 0x03, 0x03, 0x01, 0x01, 0x02}},
    {"RunPastPictureEndDropped", Pcx(Picture(2, 1, 1, 2), {0xFF, 0x09}), 2, 1, 1, {0x09, 0x09}},
    // The shortest data that can make 127 bytes is not taken for too short.
    {"LeastPossibleData", Pcx(Picture(127, 1, 1, 127), {0xFF, 0x01, 0xFF, 0x02, 0x03}),
     127, 1, 1, [] {
       Bytes row(63, 1);
       row.insert(row.end(), 63, 2);
       row.push_back(3);
       return row;
     }()},
    // Below 8 bits: one plane of 1 bit is black and white whatever the
    // header's palette; the rest are indices into it, plane p giving bit p.
    {"OneBitBlackAndWhite", Pcx(LowDepth(9, 1, 1, 1, 2), {0xA5, 0x80}),
     9, 1, 1, {255, 0, 255, 0, 0, 255, 0, 255, 255}},
    {"OneBitVersion2", Pcx(With(LowDepth(3, 2, 1, 1, 1), &PcxFile::version, 2), {0x40, 0xA0}),
     3, 2, 1, {255, 0, 255, 0, 255, 0}},
    {"OneBitVersion0", Pcx(With(LowDepth(1, 1, 1, 1, 1), &PcxFile::version, 0), {0x80}),
     1, 1, 1, {255}},
    {"TwoBitsThroughHeaderPalette", Pcx(LowDepth(5, 1, 2, 1, 2), {0x1B, 0x80}),
     5, 1, 3, Through16({0, 1, 2, 3, 2})},
    {"FourBitsOnePlane", Pcx(LowDepth(3, 1, 4, 1, 2), {0x1F, 0x70}), 3, 1, 3, Through16({1, 15, 7})},
    {"FourPlanesOfOneBit", Pcx(LowDepth(4, 1, 1, 4, 1), {0x50, 0x30, 0x50, 0x30}),
     4, 1, 3, Through16({0, 5, 10, 15})},
    {"ThreePlanesOfOneBitVersion3",
     Pcx(With(LowDepth(2, 1, 1, 3, 1), &PcxFile::version, 3), {0x80, 0x80, 0x40}),
     2, 1, 3, Through16({3, 4})},
    {"TwoPlanesOfOneBitRowsAndFiller", Pcx(LowDepth(3, 2, 1, 2, 2), {0x40, 0x5E, 0x80, 0x5E,
                                                                      0x20, 0x5E, 0xA0, 0x5E}),
     3, 2, 3, Through16({2, 0, 3, 2, 1, 0})},
    {"RunAcrossBitPlanes", Pcx(LowDepth(8, 1, 1, 4, 1), {0xC4, 0xFF}), 8, 1, 3,
     Through16(Bytes(8, 15))},
    };
// clang-format on

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

struct PcxDecodes : testing::TestWithParam<DecodeCase> {};

TEST_P(PcxDecodes, Crafted) {
  const DecodeCase& c = GetParam();
  std::string path = WriteTempFile(std::string(c.name) + ".pcx", c.file);
  Decoded d = DecodeBoth(FormatNamed("PCX"), path);
  EXPECT_EQ(d.printed, "");
  ASSERT_EQ(d.result, 1);
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, PcxDecodes, testing::ValuesIn(kDecodeCases), CaseName<DecodeCase>);

// Files the reader refuses, and the line it prints; FILE stands for the
// name passed in.
struct RefusalCase {
  const char* name;
  Bytes file;
  std::string printed;
  ImageError cause;
};

std::string Expand(std::string text, const std::string& path) {
  size_t at = text.find("FILE");
  if (at != std::string::npos) text.replace(at, 4, path);
  return text;
}

const std::string kNotPcx = "[ERROR] FILE is not a pcx file!!\n";
const std::string kNotVersion5 = "[ERROR] Only version 5 of the pcx file format is supported....\n";
const std::string kRefusal = "[ERROR] The file FILE ";
const PcxFile kOnePixel = Picture(1, 1, 1, 1);

// clang-format off
const RefusalCase kRefusalCases[] = {
    // The two header tests, in this order.
    {"Version3", Pcx(With(kOnePixel, &PcxFile::version, 3), {0x01}), kNotVersion5, kImageUnsupported},
    {"NotPcx", Pcx(With(kOnePixel, &PcxFile::manufacturer, 11), {0x01}), kNotPcx, kImageNotThisFormat},
    {"NotPcxReportedBeforeVersion",
     Pcx(With(With(kOnePixel, &PcxFile::manufacturer, 0), &PcxFile::version, 3), {0x01}),
     kNotPcx, kImageNotThisFormat},
    {"EmptyFile", {}, kNotPcx, kImageNotThisFormat},
    {"EndsInsideHeader", Cut(Pcx(kOnePixel, {}), 60), kRefusal + "ends too soon\n", kImageTruncated},
    // Kinds of pixel data this reader does not decode.
    {"TwoBitsInTwoPlanes", Pcx(LowDepth(4, 1, 2, 2, 1), {0x5A, 0x5A}),
     kRefusal + "is of a kind this reader does not support\n", kImageUnsupported},
    {"FourBitsInFourPlanes", Pcx(LowDepth(2, 1, 4, 4, 1), {0x5A, 0x5A, 0x5A, 0x5A}),
     kRefusal + "is of a kind this reader does not support\n", kImageUnsupported},
    {"OneBitInFivePlanes", Pcx(LowDepth(8, 1, 1, 5, 1), {0x5A, 0x5A, 0x5A, 0x5A, 0x5A}),
     kRefusal + "is of a kind this reader does not support\n", kImageUnsupported},
    {"ThreeBitsPerPixel", Pcx(LowDepth(8, 1, 3, 1, 3), {0x5A, 0x5A, 0x5A}),
     kRefusal + "is of a kind this reader does not support\n", kImageUnsupported},
    // Below 8 bits any version that was: 0, 2, 3, 4 or 5; 8 bits only in 5.
    {"OneBitVersion1", Pcx(With(LowDepth(8, 1, 1, 1, 1), &PcxFile::version, 1), {0x5A}),
     kNotVersion5, kImageUnsupported},
    {"EightBitsVersion2", Pcx(With(kOnePixel, &PcxFile::version, 2), {0x01}), kNotVersion5,
     kImageUnsupported},
    {"OneBitBytesPerLineBelowWidth", Pcx(LowDepth(9, 1, 1, 1, 1), {0x5A, 0x5A}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    {"FourBitBytesPerLineBelowWidth", Pcx(LowDepth(5, 1, 4, 1, 2), {0x5A, 0x5A, 0x5A}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    {"BitPlanesEndInsidePixelData", Pcx(LowDepth(8, 2, 1, 4, 1), {0x01, 0x02, 0x03, 0x04, 0x05}),
     kRefusal + "ends too soon\n", kImageTruncated},
    {"NotRunLengthEncoded", Pcx(With(kOnePixel, &PcxFile::encoding, 0), {0x01}),
     kRefusal + "is of a kind this reader does not support\n", kImageUnsupported},
    // Impossible geometry.
    {"XBoundsReversed", Pcx(Bounds(5, 0, 3, 0, 4), {0xFF, 0x00}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    {"YBoundsReversed", Pcx(Bounds(0, 2, 0, 0, 1), {0xFF, 0x00}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    {"BytesPerLineBelowWidth", Pcx(Picture(4, 1, 1, 3), {0x01, 0x02, 0x03, 0x04}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    {"NegativeBytesPerLine", Pcx(Picture(4, 1, 1, 0x8000), {0x01, 0x02, 0x03, 0x04}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    // No planes: a picture of no channels.
    {"ZeroPlanes", Pcx(Picture(2, 2, 0, 2), {}),
     kRefusal + "has a header that cannot be right\n", kImageBadHeader},
    // 16385 x 65536 x 4 wraps to 262144 in 32 bits.
    {"SizeOverflows", Pcx(Picture(16385, 65536, 4, 16385), {0xFF, 0x00}),
     kRefusal + "is too large\n", kImageTooLarge},
    // Files that end too early.
    {"EndsInsidePixelData", Pcx(Picture(4, 2, 1, 4), {0x01, 0x02, 0x03, 0x04, 0x05}),
     kRefusal + "ends too soon\n", kImageTruncated},
    {"EndsInsideRunCode", Pcx(Picture(4, 1, 1, 4), {0x01, 0xC3}),
     kRefusal + "ends too soon\n", kImageTruncated},
    // With the end marker there, the pixel data ends before the palette:
    // pixels that would run on into it are missing.
    {"OnePlaneCutBeforeItsPalette",
     Pcx(Picture(4, 2, 1, 4), {0x01, 0x02, 0x03, 0x04}, EndPalette(12, 5, 1, 0x09)),
     kRefusal + "ends too soon\n", kImageTruncated},
    {"OnePlaneRunIntoItsGreyPalette",
     Pcx(Picture(2, 2, 1, 2), {0x01, 0x02, 0x03}, EndPalette()),
     kRefusal + "ends too soon\n", kImageTruncated},
    {"OnePlaneTooShortBeforeItsPalette",
     Pcx(Picture(1000, 1, 1, 1000), {0xFF, 0x01}, EndPalette(12, 5, 1, 0x09)),
     kRefusal + "ends too soon\n", kImageTruncated},
    {"TooShortForItsPicture", Pcx(Picture(1000, 1000, 3, 1000), {0xFF, 0x00, 0xFF, 0x00}),
     kRefusal + "ends too soon\n", kImageTruncated},
};
// clang-format on

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

struct PcxRefuses : testing::TestWithParam<RefusalCase> {};

TEST_P(PcxRefuses, Crafted) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile(std::string(c.name) + ".pcx", c.file);
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("PCX"), path, &cause);  // checks that no buffer is handed over
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, Expand(c.printed, path));
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
  // Nor is any out-parameter written (Decode starts them at zero).
  EXPECT_EQ(d.width, 0);
  EXPECT_EQ(d.height, 0);
  EXPECT_EQ(d.channels, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PcxRefuses, testing::ValuesIn(kRefusalCases),
                         CaseName<RefusalCase>);

// A header alone must not make the reader allocate: no rows of 255 planes
// of the longest lines would be an 8 MB scanline for a file of 128 bytes.
TEST(PcxReader, PictureWithoutRowsTakesNoScanlineBuffer) {
  std::string path = WriteTempFile("no-rows-long-lines.pcx",
                                   Pcx(With(Bounds(0, 1, 0, 0, 32767), &PcxFile::planes, 255), {}));
  StartAllocWatch();
  Decoded d = DecodeBoth(FormatNamed("PCX"), path);
  AllocWatch heap = StopAllocWatch();
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.height, 0);
  EXPECT_LT(heap.largestBlock, 4096u);
}

TEST(PcxReader, MissingFileFailsSilently) {
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("PCX"), TempPath("no-such-file.pcx"), &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(cause, kImageCannotOpen);
}

// The decoder reads the run-length codes straight from the stream's buffer;
// codes that straddle the buffer's end, or start right behind it, must
// decode as anywhere else.
TEST(PcxReader, CodesAtTheReadBufferEnd) {
  const int kWidth = 1000, kHeight = 24, kPlanes = 3;  // three planes: no end palette to seek
  const size_t kDataToBoundary = kImageStreamBufferBytes - 128;
  for (size_t before = kDataToBoundary - 2; before <= kDataToBoundary + 1; ++before) {
    SCOPED_TRACE(before);
    Bytes decoded, data;
    while (decoded.size() < before) {
      uint8_t literal = static_cast<uint8_t>(decoded.size() * 7 % 0xC0);
      decoded.push_back(literal);
      data.push_back(literal);
    }
    decoded.insert(decoded.end(), 3, 0xAB);  // a run of three
    data.push_back(0xC3);
    data.push_back(0xAB);
    while (decoded.size() < static_cast<size_t>(kWidth) * kPlanes * kHeight) {
      uint8_t literal = static_cast<uint8_t>(decoded.size() * 5 % 0xC0);
      decoded.push_back(literal);
      data.push_back(literal);
    }
    Bytes topFirst;
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* line = decoded.data() + static_cast<size_t>(y) * kWidth * kPlanes;
      for (int x = 0; x < kWidth; ++x) {
        for (int p = 0; p < kPlanes; ++p) topFirst.push_back(line[p * kWidth + x]);
      }
    }
    std::string path =
        WriteTempFile("boundary.pcx", Pcx(Picture(kWidth, kHeight, kPlanes, kWidth), data));
    Decoded d = DecodeBoth(FormatNamed("PCX"), path);
    ASSERT_EQ(d.result, 1) << d.printed;
    EXPECT_EQ(d.pixels, FlipRows(topFirst, kWidth, kHeight, kPlanes));
  }
}

// Files written by real encoders of a known picture, compared pixel by
// pixel with the picture, or, where the encoder chose a palette of its own,
// with what the same tool decodes its file to.
struct EncoderCase {
  const char* name;
  const char* tool;
  const char* encode;     // {in}: the PPM picture, {out}: the PCX file
  const char* reference;  // {out} decoded to {ref} (PPM or PGM); empty: the picture itself
  int colours;            // the picture posterised to at most 64, 8 or 2 colours; 0: all
  int32_t channels;
};

const EncoderCase kEncoderCases[] = {
    {"ImageMagickTruecolour", kImageMagick, "convert-im6.q16 {in} {out}", "", 0, 3},
    {"ImageMagickRgba", kImageMagick, "convert-im6.q16 {in} -alpha on {out}", "", 0, 4},
    {"ImageMagickPaletted", kImageMagick, "convert-im6.q16 {in} -colors 200 {out}",
     "convert-im6.q16 {out} {ref}", 0, 3},
    {"ImageMagickTypePalette", kImageMagick, "convert-im6.q16 {in} -type Palette {out}", "", 64, 3},
    {"NetpbmTruecolour", "ppmtopcx", "ppmtopcx -24bit {in} > {out} 2>/dev/null", "", 0, 3},
    {"NetpbmPaletted", "ppmtopcx", "ppmtopcx -8bit {in} > {out} 2>/dev/null", "", 64, 3},
    // netpbm's default for few colours: four planes of one bit; -packed
    // puts 4 bits in one plane; two colours take one plane of one bit.
    {"NetpbmBitPlanes", "ppmtopcx", "ppmtopcx {in} > {out} 2>/dev/null", "", 8, 3},
    {"NetpbmPacked", "ppmtopcx", "ppmtopcx -packed {in} > {out} 2>/dev/null", "", 8, 3},
    {"NetpbmBlackAndWhite", "ppmtopcx", "ppmtopcx {in} > {out} 2>/dev/null", "", 2, 1},
    {"PillowOneBit", kPillowPython,
     "/usr/bin/python3 -c \"from PIL import Image; "
     "Image.open('{in}').convert('1', dither=Image.NONE).save('{out}')\"",
     "", 2, 1},
    {"PillowTruecolour", kPillowPython,
     "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').save('{out}')\"", "", 0, 3},
    {"PillowPaletted", kPillowPython,
     "/usr/bin/python3 -c \"from PIL import Image; "
     "Image.open('{in}').quantize(200).save('{out}')\"",
     "/usr/bin/python3 -c \"from PIL import Image; "
     "Image.open('{out}').convert('RGB').save('{ref}')\"",
     0, 3},
    {"PillowGrey", kPillowPython,
     "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').convert('L').save('{out}')\"",
     "/usr/bin/python3 -c \"from PIL import Image; Image.open('{out}').save('{ref}', 'PPM')\"", 0,
     1},
};

void PrintTo(const EncoderCase& c, std::ostream* os) {
  *os << c.name;
}

struct PcxFromEncoder : testing::TestWithParam<EncoderCase> {};

TEST_P(PcxFromEncoder, DecodesPixelForPixel) {
  const EncoderCase& c = GetParam();
  REQUIRE_TOOL(c.tool);
  const int kWidth = 37, kHeight = 23;  // odd: encoders differ in their line padding
  Bytes picture = MakePicture(kWidth, kHeight);
  for (size_t i = 0; i < picture.size(); ++i) {
    uint8_t& v = picture[i];
    if (c.colours == 64) v = static_cast<uint8_t>((v & 0xC0) | 0x20);
    if (c.colours == 8) v = v & 0x80;
    if (c.colours == 2) v = picture[i - i % 3 + 1] < 128 ? 0 : 255;  // grey from green
  }
  std::string name = c.name;
  std::string in = WritePpm(name + ".ppm", kWidth, kHeight, picture);
  std::string out = TempPath(name + ".pcx");
  std::string ref = TempPath(name + (c.channels == 1 ? "-ref.pgm" : "-ref.ppm"));
  ASSERT_EQ(RunCommand(Fill(c.encode, in, out, ref)), 0);

  Bytes expected = picture;  // rows top first
  if (*c.reference) {
    ASSERT_EQ(RunCommand(Fill(c.reference, in, out, ref)), 0);
    int w = 0, h = 0, channels = 0;
    expected = ReadNetpbm(ref, &w, &h, &channels);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    ASSERT_EQ(channels, c.channels);
  } else if (c.channels == 1) {
    expected.clear();
    for (size_t i = 0; i < picture.size(); i += 3) expected.push_back(picture[i]);
  } else if (c.channels == 4) {
    expected.clear();
    for (size_t i = 0; i < picture.size(); i += 3) {
      expected.insert(expected.end(), picture.begin() + i, picture.begin() + i + 3);
      expected.push_back(0xFF);
    }
  }

  Decoded d = DecodeBoth(FormatNamed("PCX"), out);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(d.width, kWidth);
  EXPECT_EQ(d.height, kHeight);
  ASSERT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, FlipRows(expected, kWidth, kHeight, c.channels));
}

INSTANTIATE_TEST_SUITE_P(Table, PcxFromEncoder, testing::ValuesIn(kEncoderCases),
                         CaseName<EncoderCase>);

}  // namespace
