// The PSD reader: files that ImageMagick writes here (RGB, grey and CMYK,
// with alpha and without, 8 and 16 bits, raw and run-length), each read
// from a file and from memory and compared at every pixel with the samples
// ImageMagick reads from them; files built here (format_files.h) for known
// pixels, what ImageMagick does not write (extra channels, sections to pass
// over, long rows) and every way a file can be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format_files.h"
#include "read_both.h"
#include "test_support.h"

namespace {

const ImageFormat& Psd() {
  return FormatNamed("PSD");
}

uint16_t Be16At(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// What ours must hand out, from ImageMagick's samples of the merged
// picture: 16 bits each, in the file's own colour model (CMYK as inks), the
// white matte left as stored. Rows bottom first. Empty when ImageMagick
// fails.
Bytes Expected(const std::string& path, const Bytes& file, int width, int height, int* channels) {
  unsigned fileChannels = Be16At(file, 12), mode = Be16At(file, 24);
  unsigned colours = mode == 1 ? 1 : mode == 3 ? 3 : 4;
  bool alpha = fileChannels > colours;
  const char* form = mode == 1   ? (alpha ? "graya" : "gray")
                     : mode == 3 ? (alpha ? "rgba" : "rgb")
                                 : (alpha ? "cmyka" : "cmyk");
  std::string out = TempPath("magick-samples");
  if (RunCommand(std::string(kImageMagick) + " -define psd:alpha-unblend=false '" + path +
                 "[0]' -depth 16 " + form + ":" + out) != 0) {
    return {};
  }
  Bytes raw = ReadWholeFile(out);
  unsigned perPixel = colours + (alpha ? 1 : 0);
  *channels = mode == 4 ? 3 + (alpha ? 1 : 0) : static_cast<int>(perPixel);
  Bytes want;
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    const uint8_t* p = &raw[i * perPixel * 2];  // the high byte comes first
    if (mode == 4) {
      // Ink i as PSD stores it: 255 - ink, by its high byte.
      unsigned c = 255 - p[0], m = 255 - p[2], y = 255 - p[4], k = 255 - p[6];
      PutBytes(&want, {uint8_t((c * k + 127) / 255), uint8_t((m * k + 127) / 255),
                       uint8_t((y * k + 127) / 255)});
      if (alpha) PutU8(&want, p[8]);
    } else {
      for (unsigned j = 0; j < perPixel; ++j) PutU8(&want, p[2 * j]);
    }
  }
  return FlipRows(want, width, height, *channels);
}

struct EncoderCase {
  const char* name;
  const char* options;  // ImageMagick's, between the input and the PSD
  bool alpha;           // the input carries alpha
  unsigned mode, depth, compression;
};

const EncoderCase kEncoderCases[] = {
    {"RGB raw", "-compress none", false, 3, 8, 0},
    {"RGB run-length", "-compress RLE", false, 3, 8, 1},
    {"RGBA", "-compress RLE", true, 3, 8, 1},
    {"RGBA raw", "-compress none", true, 3, 8, 0},
    {"grey", "-colorspace Gray -compress RLE", false, 1, 8, 1},
    {"grey and alpha", "-colorspace Gray", true, 1, 8, 0},
    {"CMYK", "-colorspace CMYK -compress RLE", false, 4, 8, 1},
    {"CMYK and alpha", "-colorspace CMYK -compress none", true, 4, 8, 0},
    {"RGB 16-bit", "-depth 16 -compress RLE", false, 3, 16, 1},
    {"RGBA 16-bit raw", "-depth 16 -compress none", true, 3, 16, 0},
    // ImageMagick 6.9 writes 16-bit grey and CMYK samples low byte first
    // (and reads them so): its files of those kinds are no yardstick, and
    // the files built here stand in for them.
};

struct SizedCase {
  EncoderCase encoder;
  int width, height;
  std::string name;
};

std::ostream& operator<<(std::ostream& out, const SizedCase& c) {
  return out << c.name;
}

std::vector<SizedCase> SizedCases() {
  std::vector<SizedCase> cases;
  const int sizes[][2] = {{37, 23}, {1, 1}, {1, 20}, {20, 1}, {300, 211}};
  for (const EncoderCase& e : kEncoderCases) {
    for (const auto& s : sizes) {
      cases.push_back(
          {e, s[0], s[1],
           std::string(e.name) + " " + std::to_string(s[0]) + "x" + std::to_string(s[1])});
    }
  }
  return cases;
}

// Flat areas (runs), noise (literals) and every value.
Bytes Content(int width, int height) {
  Bytes rgb = MakePicture(width, height);
  Bytes noise = Noise(rgb.size(), 9);
  for (size_t i = 0; i < rgb.size(); ++i) {
    if ((i / 3 / 30) % 3 == 0) rgb[i] = noise[i];
    if ((i / 3) % width < size_t(width) / 3) rgb[i] = 60;
  }
  return rgb;
}

struct PsdFromEncoder : testing::TestWithParam<SizedCase> {};

TEST_P(PsdFromEncoder, DecodesAsImageMagickReadsTheSamples) {
  const SizedCase& c = GetParam();
  REQUIRE_TOOL(kImageMagick);
  REQUIRE_TOOL(kPillowPython);
  std::string in = WritePpm("psd-in.ppm", c.width, c.height, Content(c.width, c.height));
  std::string out = TempPath("encoded.psd");
  std::string source = in;
  if (c.encoder.alpha) {
    // Alpha from the picture's own grey, 0 where dark.
    source = TempPath("psd-in.png");
    ASSERT_EQ(RunCommand(std::string(kPillowPython) +
                         " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                         "a = im.convert('RGBA'); "
                         "a.putalpha(im.convert('L').point(lambda v: 0 if v < 50 else v)); "
                         "a.save(sys.argv[2])\" " +
                         in + " " + source),
              0);
  }
  ASSERT_EQ(
      RunCommand(std::string(kImageMagick) + " " + source + " " + c.encoder.options + " " + out),
      0);
  Bytes file = ReadWholeFile(out);
  // The file is of the kind the case names.
  ASSERT_EQ(Be16At(file, 24), c.encoder.mode);
  ASSERT_EQ(Be16At(file, 22), c.encoder.depth);
  int channels = 0;
  Bytes want = Expected(out, file, c.width, c.height, &channels);
  ASSERT_FALSE(want.empty());
  Decoded got = DecodeBoth(Psd(), out);
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.height, c.height);
  EXPECT_EQ(got.channels, channels);
  EXPECT_TRUE(got.pixels == want);
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PsdFromEncoder, testing::ValuesIn(SizedCases()),
                         CaseName<SizedCase>);

// Built here: known pixels, and what ImageMagick does not write.
struct CraftedCase {
  const char* name;
  Bytes file;
  int32_t width, height, channels;
  Bytes pixels;  // bottom row first
};

std::ostream& operator<<(std::ostream& out, const CraftedCase& c) {
  return out << c.name;
}

// Planes of a 3 x 2 picture, rows top first.
const Bytes kRed = {10, 20, 30, 40, 50, 60}, kGreen = {1, 2, 3, 4, 5, 6},
            kBlue = {200, 201, 202, 203, 204, 205}, kAlpha = {0, 255, 128, 7, 8, 9};

// 16-bit samples from 8-bit ones: the high byte, and a low one that must
// not count.
Bytes Wide(const Bytes& plane) {
  Bytes wide;
  for (uint8_t v : plane) PutBytes(&wide, {v, uint8_t(255 - v)});
  return wide;
}

std::vector<CraftedCase> CraftedCases() {
  // R, G, B of the two rows, bottom first.
  const Bytes rgb = {40, 4, 203, 50, 5, 204, 60, 6, 205, 10, 1, 200, 20, 2, 201, 30, 3, 202};
  PsdFile sections;
  sections.width = 3;
  sections.height = 2;
  sections.modeData = Bytes(5, 9);
  sections.resources = Join({{'8', 'B', 'I', 'M'}, Bytes(30, 1)});
  sections.layers = Bytes(101, 0xEE);
  sections.data = PsdData({kRed, kGreen, kBlue}, 2, false);
  // One row of 300: a run past 128, literals past 128.
  Bytes longRow = Join({Bytes(140, 7), Noise(160, 4)});
  // C, M, Y, K as stored (255 - ink).
  const Bytes c = {255, 0, 128, 255, 255, 255}, m = {255, 0, 128, 0, 255, 255},
              y = {255, 0, 128, 255, 0, 255}, k = {255, 255, 200, 255, 255, 0};
  return {
      {"RGB raw", PsdOf({kRed, kGreen, kBlue}, 3, 2, 8, 3, false), 3, 2, 3, rgb},
      {"RGB run-length", PsdOf({kRed, kGreen, kBlue}, 3, 2, 8, 3, true), 3, 2, 3, rgb},
      {"RGB 16-bit run-length", PsdOf({Wide(kRed), Wide(kGreen), Wide(kBlue)}, 3, 2, 16, 3, true),
       3, 2, 3, rgb},
      {"RGB and alpha and a spot channel",
       PsdOf({kRed, kGreen, kBlue, kAlpha, Bytes(6, 99)}, 3, 2, 8, 3, false),
       3,
       2,
       4,
       {40, 4, 203, 7, 50, 5, 204, 8,   60, 6, 205, 9,
        10, 1, 200, 0, 20, 2, 201, 255, 30, 3, 202, 128}},
      {"grey and alpha, 16-bit",
       PsdOf({Wide(kBlue), Wide(kAlpha)}, 3, 2, 16, 1, false),
       3,
       2,
       2,
       {203, 7, 204, 8, 205, 9, 200, 0, 201, 255, 202, 128}},
      {"grey, one row of 300", PsdOf({longRow}, 300, 1, 8, 1, true), 300, 1, 1, longRow},
      // White, black (C = M = Y = 255 inks), a mid grey at part black,
      // pure magenta, pure yellow, no ink but full black.
      {"CMYK",
       PsdOf({c, m, y, k}, 3, 2, 8, 4, false),
       3,
       2,
       3,
       {255, 0, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 100, 100, 100}},
      {"sections to pass over", BuildPsd(sections), 3, 2, 3, rgb},
      {"CMYK and alpha, 16-bit run-length",
       PsdOf({Wide(c), Wide(m), Wide(y), Wide(k), Wide(kAlpha)}, 3, 2, 16, 4, true),
       3,
       2,
       4,
       {255, 0,   255, 7, 255, 255, 0, 8,   0,   0,   0,   9,
        255, 255, 255, 0, 0,   0,   0, 255, 100, 100, 100, 128}},
  };
}

struct PsdCrafted : testing::TestWithParam<CraftedCase> {};

TEST_P(PsdCrafted, Decodes) {
  const CraftedCase& c = GetParam();
  Decoded got = DecodeBoth(Psd(), WriteTempFile("crafted.psd", c.file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.height, c.height);
  EXPECT_EQ(got.channels, c.channels);
  EXPECT_EQ(got.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, PsdCrafted, testing::ValuesIn(CraftedCases()),
                         CaseName<CraftedCase>);

struct RefusalCase {
  const char* name;
  Bytes file;
  ImageError cause;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

PsdFile Good() {
  PsdFile f;
  f.width = 3;
  f.height = 2;
  f.data = PsdData({kRed, kGreen, kBlue}, 2, false);
  return f;
}

Bytes With(void (*change)(PsdFile*)) {
  PsdFile f = Good();
  change(&f);
  return BuildPsd(f);
}

std::vector<RefusalCase> RefusalCases() {
  Bytes raw = BuildPsd(Good());
  Bytes packed = PsdOf({kRed, kGreen, kBlue}, 3, 2, 8, 3, true);
  // The table's first count said short of the least a row codes to (2).
  Bytes shortCount = packed;
  shortCount[26 + 12 + 2 + 1] = 1;
  // A first row that codes 4 bytes where the row has 3, its count kept.
  Bytes overrun = packed;
  size_t codes = 26 + 12 + 2 + 12;
  overrun[codes] = 3;  // a literal of 4 where the coder wrote one of 3
  Bytes shortRow = packed;
  shortRow[codes] = 1;  // a literal of 2, then a code that is a byte of red
  return {
      {"empty", {}, kImageNotThisFormat},
      {"another signature", Join({{'8', 'B', 'P', 'X'}, Bytes(40, 0)}), kImageNotThisFormat},
      {"cut inside the signature", Cut(raw, 3), kImageTruncated},
      {"cut inside the header", Cut(raw, 20), kImageTruncated},
      {"cut inside the sections", Cut(raw, 33), kImageTruncated},
      {"cut inside the raw data", Cut(raw, raw.size() - 1), kImageTruncated},
      {"cut inside the table of counts", Cut(packed, 26 + 12 + 2 + 5), kImageTruncated},
      {"cut inside the run-length rows", Cut(packed, packed.size() - 2), kImageTruncated},
      {"version 2 (PSB)", With([](PsdFile* f) { f->version = 2; }), kImageUnsupported},
      {"version 3", With([](PsdFile* f) { f->version = 3; }), kImageBadHeader},
      {"no channels", With([](PsdFile* f) { f->channels = 0; }), kImageBadHeader},
      {"57 channels", With([](PsdFile* f) { f->channels = 57; }), kImageBadHeader},
      {"RGB of two channels", With([](PsdFile* f) { f->channels = 2; }), kImageBadHeader},
      {"width 0", With([](PsdFile* f) { f->width = 0; }), kImageBadHeader},
      {"height past 30000", With([](PsdFile* f) { f->height = 30001; }), kImageBadHeader},
      {"depth 1", With([](PsdFile* f) { f->depth = 1; }), kImageUnsupported},
      {"depth 32", With([](PsdFile* f) { f->depth = 32; }), kImageUnsupported},
      {"depth 7", With([](PsdFile* f) { f->depth = 7; }), kImageBadHeader},
      {"indexed colours", With([](PsdFile* f) { f->mode = 2; }), kImageUnsupported},
      {"Lab", With([](PsdFile* f) { f->mode = 9; }), kImageUnsupported},
      {"colour mode 12", With([](PsdFile* f) { f->mode = 12; }), kImageBadHeader},
      {"ZIP data", With([](PsdFile* f) { f->compression = 2; }), kImageUnsupported},
      {"compression 4", With([](PsdFile* f) { f->compression = 4; }), kImageBadHeader},
      {"a row count below the least", shortCount, kImageCorrupt},
      {"codes past the row", overrun, kImageCorrupt},
      {"codes short of the row", shortRow, kImageCorrupt},
      {"a large picture, little data", With([](PsdFile* f) {
         f->width = f->height = 20000;
         f->compression = 1;
       }),
       kImageTruncated},
  };
}

struct PsdRefused : testing::TestWithParam<RefusalCase> {};

TEST_P(PsdRefused, PrintsOneLineAndHandsOverNothing) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile("refused.psd", c.file);
  ImageError cause = kImageOk;
  Decoded d = DecodeBoth(Psd(), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, PsdRefused, testing::ValuesIn(RefusalCases()),
                         CaseName<RefusalCase>);

}  // namespace
