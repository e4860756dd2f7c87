// The JPEG reader on files written by real encoders (cjpeg, Pillow,
// ImageMagick), compared exactly with TurboJPEG's own accurate decode
// (djpeg, or tjDecompress2 for CMYK, whose conversion to RGB the test
// computes), and on those files cut short or changed where a decoder must
// refuse them.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "read_both.h"
#include "test_support.h"

namespace {

// Odd sizes: the last blocks of every row and column are partial.
const int kWidth = 61, kHeight = 45;

// Colours that change smoothly and differ in every channel, so that JPEG
// keeps them close; rows top first.
Bytes SmoothPicture() {
  Bytes rgb;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      rgb.push_back(static_cast<uint8_t>(255 * x / (kWidth - 1)));
      rgb.push_back(static_cast<uint8_t>(255 * y / (kHeight - 1)));
      rgb.push_back(static_cast<uint8_t>(40 + 180 * (x + y) / (kWidth + kHeight - 2)));
    }
  }
  return rgb;
}

std::string Fill(std::string command, const std::string& in, const std::string& out) {
  for (size_t at; (at = command.find("{in}")) != std::string::npos;) command.replace(at, 4, in);
  for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, out);
  return command;
}

// The picture written by an encoder command ({in} a PPM, {out} the JPEG).
Bytes Encode(const std::string& name, const std::string& command) {
  std::string in = WritePpm(name + ".ppm", kWidth, kHeight, SmoothPicture());
  std::string out = TempPath(name + ".jpg");
  EXPECT_EQ(RunCommand(Fill(command, in, out)), 0) << command;
  return ReadWholeFile(out);
}

// TurboJPEG's accurate decode of a file to one pixel format, rows top
// first; empty when it refuses the file.
Bytes TurboDecode(const Bytes& file, int pixelFormat) {
  tjhandle handle = tjInitDecompress();
  Bytes pixels(static_cast<size_t>(kWidth) * kHeight * tjPixelSize[pixelFormat]);
  int failed = tjDecompress2(handle, file.data(), file.size(), pixels.data(), kWidth, 0, kHeight,
                             pixelFormat, TJFLAG_ACCURATEDCT);
  tjDestroy(handle);
  return failed ? Bytes() : pixels;
}

// What the reader must make of C, M, Y, K: each ink taken away from white,
// the whole darkened by K, in floating point and rounded. The Adobe form
// stores 255 - ink.
Bytes CmykToRgb(const Bytes& cmyk, bool inverted) {
  Bytes rgb;
  for (size_t i = 0; i < cmyk.size(); i += 4) {
    double white = inverted ? cmyk[i + 3] : 255 - cmyk[i + 3];
    for (int c = 0; c < 3; ++c) {
      double left = inverted ? cmyk[i + c] : 255 - cmyk[i + c];
      rgb.push_back(static_cast<uint8_t>(left * white / 255 + 0.5));
    }
  }
  return rgb;
}

double MeanDifference(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(a[i] - b[i]);
  return a.empty() ? 0 : sum / a.size();
}

const char* const kCjpeg = "cjpeg";
const char* const kPillow =
    "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); ";

struct EncoderCase {
  const char* name;
  const char* tool;
  std::string command;  // {in}: the PPM, {out}: the JPEG
  int32_t channels;
  bool cmyk;  // four components; compared with TurboJPEG's CMYK, converted
};

std::string PillowSaves(const std::string& statement) {
  return std::string(kPillow) + statement + "\" {in} {out}";
}

const EncoderCase kEncoderCases[] = {
    {"CjpegGrey", kCjpeg, "cjpeg -grayscale -quality 90 {in} > {out}", 1, false},
    {"Cjpeg444", kCjpeg, "cjpeg -quality 90 -sample 1x1 {in} > {out}", 3, false},
    {"Cjpeg422", kCjpeg, "cjpeg -quality 90 -sample 2x1 {in} > {out}", 3, false},
    {"Cjpeg420", kCjpeg, "cjpeg -quality 90 {in} > {out}", 3, false},
    {"Cjpeg440", kCjpeg, "cjpeg -sample 1x2 {in} > {out}", 3, false},
    {"Cjpeg411", kCjpeg, "cjpeg -sample 4x1 {in} > {out}", 3, false},
    // Sampling for which TurboJPEG has no name (its header call refuses it).
    {"CjpegMixedSampling", kCjpeg, "cjpeg -sample 1x2,2x1,1x1 {in} > {out}", 3, false},
    {"CjpegProgressive", kCjpeg, "cjpeg -quality 90 -progressive {in} > {out}", 3, false},
    {"CjpegProgressiveGrey", kCjpeg, "cjpeg -grayscale -progressive {in} > {out}", 1, false},
    {"CjpegRestartEveryRow", kCjpeg, "cjpeg -restart 1 {in} > {out}", 3, false},
    {"CjpegRestartEveryThreeBlocks", kCjpeg, "cjpeg -sample 1x1 -restart 3B {in} > {out}", 3,
     false},
    {"CjpegProgressiveRestart", kCjpeg, "cjpeg -progressive -restart 2B {in} > {out}", 3, false},
    {"CjpegOptimisedTables", kCjpeg, "cjpeg -optimize -quality 100 {in} > {out}", 3, false},
    // RGB stored as it is, no colour transform (Adobe transform 0).
    {"CjpegRgb", kCjpeg, "cjpeg -rgb {in} > {out}", 3, false},
    {"Pillow420", kPillowPython, PillowSaves("im.save(sys.argv[2], quality=90)"), 3, false},
    {"Pillow444", kPillowPython, PillowSaves("im.save(sys.argv[2], quality=90, subsampling=0)"), 3,
     false},
    {"PillowProgressive", kPillowPython,
     PillowSaves("im.save(sys.argv[2], quality=90, progressive=True)"), 3, false},
    {"PillowGrey", kPillowPython, PillowSaves("im.convert('L').save(sys.argv[2])"), 1, false},
    // An EXIF orientation of 6 (turn right to view) is not applied.
    {"PillowExifOrientation", kPillowPython,
     PillowSaves("exif = Image.Exif(); exif[0x0112] = 6; im.save(sys.argv[2], exif=exif)"), 3,
     false},
    // Pillow's CMYK is Adobe's inverted form with transform 0;
    // ImageMagick's is YCCK (transform 2).
    {"PillowCmyk", kPillowPython, PillowSaves("im.convert('CMYK').save(sys.argv[2], quality=95)"),
     3, true},
    {"ImageMagickYcck", kImageMagick, "convert-im6.q16 {in} -colorspace CMYK -quality 95 jpg:{out}",
     3, true},
};

void PrintTo(const EncoderCase& c, std::ostream* os) {
  *os << c.name;
}

struct JpegFromEncoder : testing::TestWithParam<EncoderCase> {};

TEST_P(JpegFromEncoder, DecodesAsTurboJpegDoes) {
  const EncoderCase& c = GetParam();
  REQUIRE_TOOL(c.tool);
  REQUIRE_TOOL("djpeg");
  std::string name = c.name;
  Bytes file = Encode(name, c.command);
  ASSERT_FALSE(file.empty());
  std::string path = WriteTempFile(name + ".jpg", file);

  Bytes expected;  // rows top first
  if (c.cmyk) {
    Bytes cmyk = TurboDecode(file, TJPF_CMYK);
    ASSERT_FALSE(cmyk.empty());
    expected = CmykToRgb(cmyk, true);
  } else {
    std::string ref = TempPath(name + (c.channels == 1 ? "-ref.pgm" : "-ref.ppm"));
    ASSERT_EQ(RunCommand("djpeg -dct int -pnm " + path + " > " + ref), 0);
    int w = 0, h = 0, channels = 0;
    expected = ReadNetpbm(ref, &w, &h, &channels);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    ASSERT_EQ(channels, c.channels);
  }

  Decoded d = DecodeBoth(FormatNamed("JPEG"), path);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(d.width, kWidth);
  EXPECT_EQ(d.height, kHeight);
  ASSERT_EQ(d.channels, c.channels);
  EXPECT_TRUE(d.pixels == FlipRows(expected, kWidth, kHeight, c.channels))
      << "differs from TurboJPEG's decode by "
      << MeanDifference(d.pixels, FlipRows(expected, kWidth, kHeight, c.channels)) << " a byte";
  // And near the picture encoded: no channel, ink or row turned round.
  if (c.channels == 3) {
    EXPECT_LT(MeanDifference(FlipRows(d.pixels, kWidth, kHeight, 3), SmoothPicture()), 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, JpegFromEncoder, testing::ValuesIn(kEncoderCases),
                         [](const testing::TestParamInfo<EncoderCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Changed files ----

// Where the first marker of a code lies in the segments before the first
// scan, and the offset of the first scan's marker; npos when absent.
size_t FindMarker(const Bytes& file, uint8_t code) {
  size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    if (file[at + 1] == code) return at;
    if (file[at + 1] == 0xDA) return std::string::npos;
    at += 2 + (file[at + 2] << 8 | file[at + 3]);
  }
  return std::string::npos;
}

size_t SegmentEnd(const Bytes& file, size_t marker) {
  return marker + 2 + (file[marker + 2] << 8 | file[marker + 3]);
}

Bytes Cut(Bytes file, size_t size) {
  file.resize(size);
  return file;
}

Bytes Set(Bytes file, size_t at, std::initializer_list<uint8_t> values) {
  for (uint8_t v : values) file[at++] = v;
  return file;
}

Bytes Without(Bytes file, size_t from, size_t to) {
  file.erase(file.begin() + from, file.begin() + to);
  return file;
}

Bytes Inserted(Bytes file, size_t at, const Bytes& bytes) {
  file.insert(file.begin() + at, bytes.begin(), bytes.end());
  return file;
}

// The frame header's fields: precision, height, width, components.
Bytes WithFrame(const Bytes& file, int precision, int height, int width) {
  size_t sof = FindMarker(file, 0xC0);
  return Set(file, sof + 4,
             {static_cast<uint8_t>(precision), static_cast<uint8_t>(height >> 8),
              static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
              static_cast<uint8_t>(width)});
}

// Where the n-th scan's marker lies (0 first), past the header.
size_t ScanMarker(const Bytes& file, int n) {
  size_t at = FindMarker(file, 0xC4);
  for (; at + 1 < file.size(); ++at) {
    if (file[at] == 0xFF && file[at + 1] == 0xDA && n-- == 0) return at;
  }
  return std::string::npos;
}

struct RefusalCase {
  std::string name;
  Bytes file;
  ImageError cause;
};

std::vector<RefusalCase> RefusalCases(const Bytes& base, const Bytes& progressive) {
  size_t sof = FindMarker(base, 0xC0), dht = FindMarker(base, 0xC4);
  size_t scan = ScanMarker(base, 0), scanData = SegmentEnd(base, scan);
  size_t middle = (scanData + base.size()) / 2;
  Bytes cmyk = Encode("refused-cmyk", PillowSaves("im.convert('CMYK').save(sys.argv[2])"));
  Bytes odd = Encode("refused-odd", "cjpeg -sample 1x2,2x1,1x1 {in} > {out}");
  return {
      // Cut short, anywhere: the EOI marker is missing.
      {"Empty", {}, kImageNotThisFormat},
      {"SignatureOnly", Cut(base, 2), kImageTruncated},
      {"CutInsideTheHeader", Cut(base, sof + 5), kImageTruncated},
      {"CutAfterTheScanHeader", Cut(base, scanData), kImageTruncated},
      {"CutInTheScan", Cut(base, middle), kImageTruncated},
      {"CutBeforeTheEndMarker", Cut(base, base.size() - 2), kImageTruncated},
      {"ProgressiveCutBetweenScans", Cut(progressive, ScanMarker(progressive, 3)), kImageTruncated},
      {"ProgressiveCutInAScan", Cut(progressive, ScanMarker(progressive, 2) + 40), kImageTruncated},
      // Not a JPEG file at all.
      {"NoMarkerAfterSoi", Set(base, 2, {0x00}), kImageNotThisFormat},
      {"BmpSignature", Set(base, 0, {'B', 'M'}), kImageNotThisFormat},
      // Kinds that are not read.
      {"TwelveBitSamples", WithFrame(base, 12, kHeight, kWidth), kImageUnsupported},
      {"LosslessFrame", Set(base, sof + 1, {0xC3}), kImageUnsupported},
      {"HierarchicalFrame", Set(base, sof + 1, {0xC5}), kImageUnsupported},
      {"TwoComponents", Set(base, sof + 9, {2}), kImageUnsupported},
      {"HeightFromALaterMarker", WithFrame(base, 8, 0, kWidth), kImageUnsupported},
      {"WiderThanLibjpegReads", WithFrame(base, 8, 1, 65501), kImageUnsupported},
      // Headers that cannot be right.
      {"ZeroWidth", WithFrame(base, 8, kHeight, 0), kImageBadHeader},
      {"MarkerLengthBelowTwo", Set(base, dht + 2, {0, 1}), kImageBadHeader},
      {"BytesBetweenSegments", Inserted(base, dht, {0x00}), kImageBadHeader},
      {"NoFrameBeforeTheScan", Without(base, sof, SegmentEnd(base, sof)), kImageBadHeader},
      {"SecondFrame",
       Inserted(base, dht, Bytes(base.begin() + sof, base.begin() + SegmentEnd(base, sof))),
       kImageBadHeader},
      {"EndBeforeAnyScan", Set(base, dht, {0xFF, 0xD9}), kImageBadHeader},
      {"SamplingFactorZero", Set(base, sof + 11, {0x00}), kImageBadHeader},
      // Sixteen counts of more codes than fit.
      {"HuffmanCountsPastTheTable", Set(base, dht + 5, {0xFF, 0xFF, 0xFF, 0xFF}), kImageBadHeader},
      // A header libjpeg only warns of (a JFIF revision it does not know):
      // the warning is the headers', not the data's.
      {"UnknownJfifRevision", Set(base, FindMarker(base, 0xE0) + 9, {3}), kImageBadHeader},
      // Damaged scan data with its end marker in place: TurboJPEG would
      // fill in what it could not decode.
      {"RestartMarkerInTheScan", Set(base, middle, {0xFF, 0xD3}), kImageCorrupt},
      {"CmykWithBrokenScan",
       Set(cmyk, (SegmentEnd(cmyk, ScanMarker(cmyk, 0)) + cmyk.size()) / 2, {0xFF, 0xD5}),
       kImageCorrupt},
      {"ProgressiveWithALaterScanBroken",
       Set(progressive, SegmentEnd(progressive, ScanMarker(progressive, 2)) + 4, {0xFF, 0xD6}),
       kImageCorrupt},
      // A subsampling TurboJPEG has no name for, whose headers it will not
      // read alone.
      {"OddSubsamplingWithBrokenScan",
       Set(odd, (SegmentEnd(odd, ScanMarker(odd, 0)) + odd.size()) / 2, {0xFF, 0xD3}),
       kImageCorrupt},
  };
}

TEST(JpegReader, RefusesBrokenFilesWithTheirCause) {
  REQUIRE_TOOL(kCjpeg);
  REQUIRE_TOOL(kPillowPython);
  Bytes base = Encode("refused-base", "cjpeg -quality 90 {in} > {out}");
  Bytes progressive = Encode("refused-progressive", "cjpeg -progressive {in} > {out}");
  ASSERT_NE(FindMarker(base, 0xC0), std::string::npos);
  for (const RefusalCase& c : RefusalCases(base, progressive)) {
    SCOPED_TRACE(c.name);
    std::string path = WriteTempFile(c.name + ".jpg", c.file);
    ImageError cause = kImageOk;
    Decoded d = DecodeBoth(FormatNamed("JPEG"), path, &cause);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
    EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
  }
}

// Pictures larger than any reader hands out, or than the file's data can
// make, and arithmetic-coded files (whose data can make any size) are
// refused from their headers, before the pixel buffer is allocated.
TEST(JpegReader, RefusesFromTheHeaderBeforeAllocating) {
  REQUIRE_TOOL(kCjpeg);
  Bytes base = Encode("large-base", "cjpeg {in} > {out}");
  Bytes grey = Encode("large-grey", "cjpeg -grayscale {in} > {out}");
  Bytes arithmetic = Encode("large-arithmetic", "cjpeg -arithmetic {in} > {out}");
  const struct {
    const char* name;
    Bytes file;
    ImageError cause;
  } cases[] = {
      {"colour", WithFrame(base, 8, 65500, 65500), kImageTooLarge},
      {"grey", WithFrame(grey, 8, 65000, 40000), kImageTooLarge},
      // 4:2:0: at least two bits for each of the 375000 blocks of its three
      // components, far more than the file's 1.5 kB.
      {"more than the data can make", WithFrame(base, 8, 4000, 4000), kImageTooLarge},
      {"arithmetic coding", arithmetic, kImageUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char* pixels = nullptr;
    int32_t width = 0, height = 0, channels = 0;
    testing::internal::CaptureStdout();
    StartAllocWatch();
    int result = ReadJpegFromMemory("large.jpg", c.file.data(), c.file.size(), &pixels, &width,
                                    &height, &channels);
    AllocWatch watch = StopAllocWatch();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GetImageError(), c.cause);
    EXPECT_EQ(printed,
              std::string("[ERROR] The file large.jpg ") + GetImageErrorText(c.cause) + "\n");
    EXPECT_LT(watch.largestBlock, 4096u);
  }
}

// ---- Files built here ----

// A JPEG file of the least data a picture can have: a table of quantisers,
// a frame of 8-bit components (identifiers 1, 2, ...), a DC table and an AC
// table of one code each, a bit long (DC difference 0, end of block), then
// each scan's header and data as given, and EOI.
struct JpegScan {
  Bytes components;  // identifiers
  int spectralStart, spectralEnd, approximation;
  Bytes data;
};

Bytes BuildJpeg(uint8_t frameMarker, int width, int height, const Bytes& sampling,
                const std::vector<JpegScan>& scans) {
  Bytes f = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  f.insert(f.end(), 64, 1);
  const size_t components = sampling.size();
  PutBytes(&f, {0xFF, frameMarker, 0, static_cast<uint8_t>(8 + 3 * components), 8,
                static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                static_cast<uint8_t>(components)});
  for (size_t i = 0; i < components; ++i) {
    PutBytes(&f, {static_cast<uint8_t>(i + 1), sampling[i], 0});
  }
  for (uint8_t table : {0x00, 0x10}) {
    PutBytes(&f, {0xFF, 0xC4, 0, 20, table, 1});
    f.insert(f.end(), 15, 0);
    f.push_back(0);  // the one symbol: DC category 0, or end of block
  }
  for (const JpegScan& scan : scans) {
    size_t n = scan.components.size();
    PutBytes(&f, {0xFF, 0xDA, 0, static_cast<uint8_t>(6 + 2 * n), static_cast<uint8_t>(n)});
    for (uint8_t id : scan.components) PutBytes(&f, {id, 0x00});
    PutBytes(&f, {static_cast<uint8_t>(scan.spectralStart), static_cast<uint8_t>(scan.spectralEnd),
                  static_cast<uint8_t>(scan.approximation)});
    PutBytes(&f, scan.data);
  }
  PutBytes(&f, {0xFF, 0xD9});
  return f;
}

// What a file's data can carry bounds the picture the reader allocates for
// it: every block of every component takes a bit at least in each scan that
// codes its DC value (two in a sequential scan, which ends the block with a
// code too). A file of exactly that much data reads; one byte less is
// refused before anything is allocated, as are pictures whose data code
// only their smallest component: 87 kB asking for 26700 x 26700 pixels,
// and 4 GB of heap for TurboJPEG to fill in.
TEST(JpegReader, BoundsThePictureByWhatItsDataCarry) {
  const Bytes k420 = {0x22, 0x11, 0x11};
  const Bytes kSmallChroma = {0x44, 0x11, 0x11};
  // 64 x 64 at 4:2:0: 64 blocks of luma and 16 of each chroma.
  const Bytes oneBit(96 / 8, 0), twoBits(2 * 96 / 8, 0);
  auto shorter = [](const Bytes& data) { return Bytes(data.begin() + 1, data.end()); };
  // 26700 x 26700 with chroma a quarter across and down: 835 x 835 blocks.
  const Bytes chromaBlocks(835 * 835 / 8 + 1, 0);
  const struct {
    const char* name;
    Bytes file;
    ImageError cause;  // kImageOk: reads
  } cases[] = {
      {"progressive, each component's DC in one scan, a bit a block",
       BuildJpeg(0xC2, 64, 64, k420, {{{1, 2, 3}, 0, 0, 0x00, oneBit}}), kImageOk},
      {"the same a byte short",
       BuildJpeg(0xC2, 64, 64, k420, {{{1, 2, 3}, 0, 0, 0x00, shorter(oneBit)}}), kImageTooLarge},
      {"progressive, DC in a scan a component, then an AC scan",
       BuildJpeg(0xC2, 64, 64, k420,
                 {{{1}, 0, 0, 0x00, Bytes(8, 0)},
                  {{2}, 0, 0, 0x00, Bytes(2, 0)},
                  {{3}, 0, 0, 0x00, Bytes(2, 0)},
                  {{1}, 1, 63, 0x00, Bytes(8, 0)}}),
       kImageOk},
      {"progressive, DC refined, the data for one scan",
       BuildJpeg(0xC2, 64, 64, k420,
                 {{{1, 2, 3}, 0, 0, 0x01, oneBit}, {{1, 2, 3}, 0, 0, 0x10, {}}}),
       kImageTooLarge},
      {"sequential, two bits a block",
       BuildJpeg(0xC0, 64, 64, k420, {{{1, 2, 3}, 0, 63, 0, twoBits}}), kImageOk},
      {"sequential, a byte short",
       BuildJpeg(0xC0, 64, 64, k420, {{{1, 2, 3}, 0, 63, 0, shorter(twoBits)}}), kImageTooLarge},
      {"progressive 26700 x 26700, the DC of one small component",
       BuildJpeg(0xC2, 26700, 26700, kSmallChroma, {{{2}, 0, 0, 0x00, chromaBlocks}}),
       kImageTooLarge},
      {"sequential 26700 x 26700, a scan of one small component",
       BuildJpeg(0xC0, 26700, 26700, kSmallChroma, {{{3}, 0, 63, 0, chromaBlocks}}),
       kImageTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteTempFile("least-data.jpg", c.file);
    ImageError cause = kImageOk;
    Decoded d = DecodeBoth(FormatNamed("JPEG"), path, &cause);
    EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
    if (c.cause == kImageOk) {
      ASSERT_EQ(d.result, 1) << d.printed;
      ASSERT_EQ(d.width, 64);
      ASSERT_EQ(d.channels, 3);
      // Every coefficient 0: mid grey.
      EXPECT_TRUE(
          std::all_of(d.pixels.begin(), d.pixels.end(), [](uint8_t v) { return v == 128; }));
      continue;
    }
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
    unsigned char* pixels = nullptr;
    int32_t width = 0, height = 0, channels = 0;
    testing::internal::CaptureStdout();
    StartAllocWatch();
    ReadJpegFromMemory("least-data.jpg", c.file.data(), c.file.size(), &pixels, &width, &height,
                       &channels);
    AllocWatch watch = StopAllocWatch();
    testing::internal::GetCapturedStdout();
    EXPECT_LT(watch.largestBlock, 4096u);
  }
}

// A flat picture with Huffman tables fitted to it takes two bits a block,
// close to the least data the reader asks of a file before allocating:
// such files are read, not refused as too short.
TEST(JpegReader, ReadsFlatPicturesNearTheLeastData) {
  REQUIRE_TOOL(kCjpeg);
  const int kSide = 2048;
  Bytes flat(static_cast<size_t>(kSide) * kSide * 3, 77);
  std::string in = WritePpm("flat.ppm", kSide, kSide, flat);
  for (const char* options : {"-grayscale -optimize", "-grayscale -optimize -progressive",
                              "-optimize -sample 2x2,1x1,1x1"}) {
    SCOPED_TRACE(options);
    std::string out = TempPath("flat.jpg");
    ASSERT_EQ(RunCommand(std::string("cjpeg ") + options + " " + in + " > " + out), 0);
    Decoded d = DecodeBoth(FormatNamed("JPEG"), out);
    ASSERT_EQ(d.result, 1) << d.printed;
    ASSERT_EQ(d.width, kSide);
    EXPECT_NEAR(d.pixels[0], 77, 2);
    EXPECT_TRUE(
        std::all_of(d.pixels.begin(), d.pixels.end(), [&](uint8_t v) { return v == d.pixels[0]; }));
  }
}

// Four components without an Adobe marker are plain CMYK: the inks as
// stored, not inverted.
TEST(JpegReader, CmykWithoutAdobeMarkerIsNotInverted) {
  REQUIRE_TOOL(kPillowPython);
  Bytes adobe = Encode("plain-cmyk", PillowSaves("im.convert('CMYK').save(sys.argv[2])"));
  size_t marker = FindMarker(adobe, 0xEE);
  ASSERT_NE(marker, std::string::npos) << "Pillow wrote no Adobe marker";
  Bytes plain = Without(adobe, marker, SegmentEnd(adobe, marker));
  Bytes cmyk = TurboDecode(plain, TJPF_CMYK);
  ASSERT_FALSE(cmyk.empty());
  ASSERT_EQ(cmyk, TurboDecode(adobe, TJPF_CMYK)) << "the marker changed the stored inks";

  Decoded d = DecodeBoth(FormatNamed("JPEG"), WriteTempFile("plain-cmyk.jpg", plain));
  ASSERT_EQ(d.result, 1) << d.printed;
  ASSERT_EQ(d.channels, 3);
  EXPECT_TRUE(d.pixels == FlipRows(CmykToRgb(cmyk, false), kWidth, kHeight, 3));
}

}  // namespace
