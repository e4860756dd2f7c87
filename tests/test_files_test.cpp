// The file builders against the readers: a builder that laid out a field or
// a run-length code wrongly would make every test built on it meaningless,
// so each path through a builder is read back and compared pixel by pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "test_support.h"

namespace {

struct BuiltCase {
  const char* name;
  ImageReader reader;
  Bytes file;
  int32_t width, height, channels;
  Bytes pixels;  // as the reader hands them out
};

void PrintTo(const BuiltCase& c, std::ostream* out) {
  *out << c.name;
}

// n values from start, stepping by step (mod 256).
Bytes Steps(size_t n, unsigned start, unsigned step) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(start + step * i));
  return out;
}

// Stored blue, green, red triples turned to red, green, blue.
Bytes Swapped(const Bytes& bgr) {
  Bytes rgb = bgr;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
  return rgb;
}

std::vector<BuiltCase> BuiltCases() {
  // 256 entries with no grey ramp among them: entry i is (i, 255 - i, 7i).
  Bytes rgbTable;
  for (unsigned i = 0; i < 256; ++i)
    PutBytes(&rgbTable, {uint8_t(i), uint8_t(255 - i), uint8_t(7 * i)});

  // Three planes of 70 pixels: a run longer than 63 of a value above 0xC0,
  // distinct values, and a run again.
  PcxFile pcx3 = PcxPicture(70, 1, 3, 70);
  pcx3.scanlines = {Bytes(70, 0xC5), Steps(70, 0, 1), Bytes(70, 7)};
  Bytes pcx3Pixels;
  for (unsigned x = 0; x < 70; ++x) PutBytes(&pcx3Pixels, {0xC5, uint8_t(x), 7});

  PcxFile pcx1 = PcxPicture(3, 2, 1, 4);
  pcx1.scanlines = {{1, 2, 3, 0}, {4, 4, 4, 0}};  // stored top row first
  pcx1.palette = rgbTable;

  // Two rows of 130 pixels: one colour throughout (a run of 128 and one of
  // 2), and all different (a raw packet of 128 and one of 2).
  Bytes tgaRows = Bytes();
  for (int i = 0; i < 130; ++i) PutBytes(&tgaRows, {9, 8, 7});
  PutBytes(&tgaRows, Steps(390, 1, 1));
  Bytes tgaExpected = Swapped(Bytes(tgaRows.begin() + 390, tgaRows.end()));
  PutBytes(&tgaExpected, Swapped(Bytes(tgaRows.begin(), tgaRows.begin() + 390)));

  TgaFile mapped = TgaMapped(9, 4, 1, 24, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 0});
  mapped.imageId = {'i', 'd'};

  return {
      {"BMP defaults", ReadBmp, BuildBmp(BmpFile()), 1, 1, 3, {0x30, 0x20, 0x10}},
      {"BMP rows with filler, colour table",
       ReadBmp,
       BuildBmp(BmpIndexed(3, 2, BmpColourTable(rgbTable), BmpRows({{0, 1, 2}, {255, 9, 3}}))),
       3,
       2,
       3,
       {0, 255, 0, 1, 254, 7, 2, 253, 14, 255, 0, 249, 9, 246, 63, 3, 252, 21}},
      {"BMP grey table",
       ReadBmp,
       BuildBmp(BmpIndexed(2, 1, BmpGreyTable(), BmpRows({{5, 200}}, 0xEE))),
       2,
       1,
       1,
       {5, 200}},
      {"BMP 32-bit, rows stored top first",
       ReadBmp,
       BuildBmp(BmpTrueColour(1, -2, 32, {1, 2, 3, 4, 5, 6, 7, 8})),
       1,
       2,
       4,
       {7, 6, 5, 8, 3, 2, 1, 4}},
      {"PCX defaults", ReadPcx, BuildPcx(PcxFile()), 1, 1, 1, {0}},
      {"PCX three planes, long runs of high values", ReadPcx, BuildPcx(pcx3), 70, 1, 3, pcx3Pixels},
      {"PCX one plane, end palette",
       ReadPcx,
       BuildPcx(pcx1),
       3,
       2,
       3,
       {4, 251, 28, 4, 251, 28, 4, 251, 28, 1, 254, 7, 2, 253, 14, 3, 252, 21}},
      {"TGA defaults", ReadTga, BuildTga(TgaFile()), 1, 1, 3, {0x30, 0x20, 0x10}},
      {"TGA type 10, runs and raw packets of 128", ReadTga,
       BuildTga(TgaTrueColour(10, 130, 2, 24, tgaRows)), 130, 2, 3, tgaExpected},
      {"TGA type 9 with an image ID",
       ReadTga,
       BuildTga(mapped),
       4,
       1,
       3,
       {6, 5, 4, 6, 5, 4, 6, 5, 4, 3, 2, 1}},
      {"TGA type 1, raw indices",
       ReadTga,
       BuildTga(TgaMapped(1, 2, 1, 24, {1, 2, 3, 4, 5, 6}, {1, 0})),
       2,
       1,
       3,
       {6, 5, 4, 3, 2, 1}},
  };
}

struct BuiltFile : testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltFile, ReadsBackAsBuilt) {
  const BuiltCase& c = GetParam();
  Decoded d = Decode(c.reader, WriteTempFile("built", c.file));
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Builders, BuiltFile, testing::ValuesIn(BuiltCases()), CaseName<BuiltCase>);

// The packet coder keeps packets within a row and within 128 values.
TEST(TgaPackets, KeepWithinRowsAndLengths) {
  EXPECT_EQ(TgaPackets({5, 5, 5, 5}, 1, 2), (Bytes{0x81, 5, 0x81, 5}));
  EXPECT_EQ(TgaPackets({1, 2, 3, 3}, 1, 4), (Bytes{0x01, 1, 2, 0x81, 3}));
  EXPECT_EQ(TgaPackets(Bytes(129, 4), 1, 200), (Bytes{0xFF, 4, 0x00, 4}));
  EXPECT_EQ(TgaPackets({1, 2, 1, 2, 3, 4}, 2, 3), (Bytes{0x81, 1, 2, 0x00, 3, 4}));
}

TEST(PcxRuns, CodeRunsAndHighValues) {
  EXPECT_EQ(PcxRuns({1, 2, 2, 0xC0}), (Bytes{1, 0xC2, 2, 0xC1, 0xC0}));
  EXPECT_EQ(PcxRuns(Bytes(64, 3)), (Bytes{0xFF, 3, 3}));
}

}  // namespace
