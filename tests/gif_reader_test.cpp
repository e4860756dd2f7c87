// The GIF reader: files that Pillow and ImageMagick write here (palettes of
// 2 to 256 colours, grey, transparency, interlaced or not, animations),
// each read from a file and from memory and compared at every pixel with
// the first frame Pillow decodes; files built here (format_files.h) for
// frames that do not fill the screen, reach past it or have no table, and
// hand-packed codes for every way the data can be wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format_files.h"
#include "read_both.h"
#include "test_support.h"

namespace {

const ImageFormat& Gif() {
  return FormatNamed("GIF");
}

// The first frame as Pillow decodes it, in R, G, B, A: "width height\n"
// and the bytes.
const char* const kPillowFirstFrame = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
keyed = 'transparency' in im.info
rgba = im.convert('RGBA')
with open(sys.argv[2], 'wb') as f:
    f.write(b'%d %d %d\n' % (rgba.size + (keyed,)))
    f.write(rgba.tobytes())
)";

// Pillow's first frame, rows bottom first.
bool PillowFirstFrame(const std::string& path, int* width, int* height, Bytes* rgba,
                      bool* transparent = nullptr) {
  // A static, so the script is written at the first call and its path reused by later ones.
  static const std::string script = [] {
    std::string p = TempPath("pillow_gif.py");
    FILE* f = fopen(p.c_str(), "w");
    fputs(kPillowFirstFrame, f);
    fclose(f);
    return p;
  }();
  std::string out = TempPath("pillow-gif");
  if (RunCommand(std::string(kPillowPython) + " " + script + " " + path + " " + out) != 0) {
    return false;
  }
  Bytes raw = ReadWholeFile(out);
  int consumed = 0, keyed = 0;
  if (sscanf(reinterpret_cast<const char*>(raw.data()), "%d %d %d\n%n", width, height, &keyed,
             &consumed) != 3) {
    return false;
  }
  // The third number is Python's True or False printed by %d, so 1 or 0; it tells whether Pillow
  // found a transparent index in the file.
  if (transparent) *transparent = keyed != 0;
  *rgba = FlipRows(Bytes(raw.begin() + consumed, raw.end()), *width, *height, 4);
  return true;
}

// Ours in R, G, B, A, whatever its channels.
Bytes AsRgba(const Decoded& d) {
  // Grey is spread over the three colours and a missing alpha is 255, so one comparison with
  // Pillow's RGBA serves 1, 3 and 4 channels.
  Bytes rgba;
  for (size_t i = 0; i < size_t(d.width) * d.height; ++i) {
    const uint8_t* p = &d.pixels[i * d.channels];
    if (d.channels == 1) {
      PutBytes(&rgba, {p[0], p[0], p[0], 255});
    } else {
      PutBytes(&rgba, {p[0], p[1], p[2], uint8_t(d.channels == 4 ? p[3] : 255)});
    }
  }
  return rgba;
}

struct EncoderCase {
  const char* name;
  const char* tool;
  const char* command;  // {in} a PPM, {out} the GIF to write
  int channels;         // what ours hands out when the file keeps no index transparent
};

// The code sits inside a double-quoted shell argument, so its own strings take single quotes. {in}
// and {out} stand outside it and reach Python as argv[1] and argv[2].
#define PILLOW(code)                                          \
  "/usr/bin/python3 -c \"import sys; from PIL import Image; " \
  "im = Image.open(sys.argv[1]); out = sys.argv[2]; " code "\" {in} {out}"
// The gif: prefix sets the format whatever the output's name. Options reach the shell as written,
// so one with brackets, such as rgb(40,40,40), needs single quotes of its own.
#define MAGICK(options) "convert-im6.q16 {in} " options " gif:{out}"

// The rows with transparency say 3 channels too, since the test expects 4 whenever Pillow reports
// a transparent index. The grey 40 that ImageMagick makes transparent is the one Content paints
// down the left.
const EncoderCase kEncoderCases[] = {
    {"Pillow 256 colours", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=256).save(out, format='GIF')"), 3},
    {"Pillow 256 colours, not interlaced", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE).save(out, format='GIF', interlace=False)"), 3},
    {"Pillow 16 colours", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=16).save(out, format='GIF')"), 3},
    {"Pillow 2 colours", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=2).save(out, format='GIF')"), 3},
    {"Pillow grey", "/usr/bin/python3", PILLOW("im.convert('L').save(out, format='GIF')"), 1},
    {"Pillow black and white", "/usr/bin/python3",
     PILLOW("im.convert('1').save(out, format='GIF')"), 1},
    {"Pillow with a transparent index", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=40).save(out, format='GIF', "
            "transparency=5)"),
     3},
    {"Pillow animation, its first frame", "/usr/bin/python3",
     PILLOW("a = im.convert('P', palette=Image.ADAPTIVE); b = im.rotate(90).convert('P'); "
            "a.save(out, format='GIF', save_all=True, append_images=[b], duration=100)"),
     3},
    {"ImageMagick", kImageMagick, MAGICK(""), 3},
    {"ImageMagick interlaced", kImageMagick, MAGICK("-interlace GIF"), 3},
    {"ImageMagick 5 colours", kImageMagick, MAGICK("-colors 5"), 3},
    {"ImageMagick transparent grey", kImageMagick, MAGICK("-transparent 'rgb(40,40,40)'"), 3},
};

struct SizedCase {
  EncoderCase encoder;
  int width, height;
  std::string name;
};

// GoogleTest prints a failing case with this instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const SizedCase& c) {
  return out << c.name;
}

// 12 encoders by 5 sizes make 60 cases. A picture of one row is an edge for interlacing: the later
// passes start at rows 4, 2 and 1 and so are empty.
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

// A picture with flat areas and noise: runs, and enough strings to fill
// the table of 4096 more than once at the largest size.
Bytes Content(int width, int height) {
  Bytes rgb = MakePicture(width, height);
  Bytes noise = Noise(rgb.size(), 3);
  for (size_t i = 0; i < rgb.size(); ++i) {
    // i / 3 is the pixel: noise covers pixels 0 to 49, 150 to 199 and so on, and the others keep
    // the picture.
    if ((i / 3 / 50) % 3 == 0) rgb[i] = noise[i];
    // Painted last, so it covers the noise too. The quarter is rounded down: 9 columns of 37, 75
    // of 300, none when the width is 1.
    if ((i / 3) % width < size_t(width) / 4) rgb[i] = 40;
  }
  return rgb;
}

struct GifFromEncoder : testing::TestWithParam<SizedCase> {};

TEST_P(GifFromEncoder, DecodesAsPillowDecodesTheFirstFrame) {
  const SizedCase& c = GetParam();
  REQUIRE_TOOL(c.encoder.tool);
  REQUIRE_TOOL(kPillowPython);
  std::string in = WritePpm("gif-in.ppm", c.width, c.height, Content(c.width, c.height));
  std::string out = TempPath("encoded.gif");
  ASSERT_EQ(RunCommand(Fill(c.encoder.command, in, out)), 0);
  int width, height;
  Bytes want;
  bool transparent = false;
  // The size and the pixels may be unset if this fails, so it has to stop the test.
  ASSERT_TRUE(PillowFirstFrame(out, &width, &height, &want, &transparent));
  Decoded got = DecodeBoth(Gif(), out);
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, width);
  EXPECT_EQ(got.height, height);
  // An encoder keeps no index transparent when no pixel asks for it.
  EXPECT_EQ(got.channels, transparent ? 4 : c.encoder.channels);
  // A plain true or false keeps a mismatch from printing both buffers, which at 300 x 211 hold
  // 253,200 bytes each.
  EXPECT_TRUE(AsRgba(got) == want);
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, GifFromEncoder, testing::ValuesIn(SizedCases()),
                         CaseName<SizedCase>);

// Built here: what Pillow and ImageMagick do not write.
struct CraftedCase {
  const char* name;
  Bytes file;
  int32_t width, height, channels;
  Bytes pixels;  // bottom row first
};

std::ostream& operator<<(std::ostream& out, const CraftedCase& c) {
  return out << c.name;
}

// Indices 0 to 3 in R, G, B. Four colours fill a table without padding and need 2-bit roots, so
// clear is 4 and end is 5 in the hand-written codes below.
const Bytes kTable = {10, 20, 30, 200, 100, 50, 7, 7, 7, 0, 255, 0};

std::vector<CraftedCase> CraftedCases() {
  // Interlaced rows of a 1 x 10 frame, stored in pass order: rows 0, 8;
  // 4; 2, 6; 1, 3, 5, 7, 9.
  Bytes interlaced = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  // Index i is grey 9 - i, so handing out the index in place of its colour would fail. The padding
  // to 16 entries is black, itself a grey, so 1 channel is still expected.
  Bytes ramp;
  for (int i = 0; i < 10; ++i) PutBytes(&ramp, {uint8_t(9 - i), uint8_t(9 - i), uint8_t(9 - i)});
  // Picture row y holds index y, grey 9 - y: bottom first, 0 to 9.
  Bytes rampDown;
  for (int i = 0; i < 10; ++i) rampDown.push_back(uint8_t(i));
  // In the first case a 2 x 1 frame at column 1 of a 3 x 2 screen leaves 16 bytes of zeros, the
  // bottom row's 12 and the top left pixel's 4, before its two opaque colours. A 2 x 2 frame on a
  // 1 x 1 screen comes out whole. Where indices pass the table, 3-bit roots let 6 be coded though
  // there are only 2 colours. The codes 4, 4, 4, 1, 4, 3, 5 also put a clear between the two
  // pixels.
  return {
      {"a frame smaller than the screen",
       GifFile(3, 2, kTable, GifImage(1, 0, 2, 1, false, {}, 2, {1, 3})),
       3,
       2,
       4,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 100, 50, 255, 0, 255, 0, 255}},
      {"a frame past the screen",
       GifFile(1, 1, kTable, GifImage(0, 0, 2, 2, false, {}, 2, {0, 1, 2, 3})),
       2,
       2,
       3,
       {7, 7, 7, 0, 255, 0, 10, 20, 30, 200, 100, 50}},
      {"a local table over the global one",
       GifFile(2, 1, kTable, GifImage(0, 0, 2, 1, false, {1, 2, 3, 4, 5, 6}, 1, {1, 0})),
       2,
       1,
       3,
       {4, 5, 6, 1, 2, 3}},
      {"no table: the indices are grey",
       GifFile(3, 1, {}, GifImage(0, 0, 3, 1, false, {}, 8, {0, 128, 255})),
       3,
       1,
       1,
       {0, 128, 255}},
      {"indices past the table are black",
       GifFile(2, 1, {9, 9, 9, 1, 2, 3}, GifImage(0, 0, 2, 1, false, {}, 3, {1, 6})),
       2,
       1,
       3,
       {1, 2, 3, 0, 0, 0}},
      {"the transparent index keeps its colour",
       GifFile(2, 1, kTable, Join({GifControl(2), GifImage(0, 0, 2, 1, false, {}, 2, {2, 3})})),
       2,
       1,
       4,
       {7, 7, 7, 0, 0, 255, 0, 255}},
      {"a grey table, interlaced",
       GifFile(1, 10, ramp, GifImage(0, 0, 1, 10, true, {}, 4, interlaced)), 1, 10, 1, rampDown},
      {"extensions before the image",
       GifFile(1, 1, kTable,
               Join({{0x21, 0xFF, 3, 'a', 'b', 'c', 2, 1, 1, 0},
                     {0x21, 0xFE, 1, 'x', 0},
                     GifImage(0, 0, 1, 1, false, {}, 2, {3})})),
       1,
       1,
       3,
       {0, 255, 0}},
      // Five clear codes first, then the data: what some encoders do.
      {"clear codes in a row",
       GifFile(2, 1, kTable,
               Join({{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2},
                     GifSubBlocks(PackGifCodes(2, {4, 4, 4, 1, 4, 3, 5}))})),
       2,
       1,
       3,
       {200, 100, 50, 0, 255, 0}},
      // Data sub-blocks of one byte each.
      {"sub-blocks of one byte",
       GifFile(
           2, 1, kTable,
           Join({{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2}, GifSubBlocks(EncodeGifLzw(2, {3, 3}), 1)})),
       2,
       1,
       3,
       {0, 255, 0, 0, 255, 0}},
  };
}

struct GifCrafted : testing::TestWithParam<CraftedCase> {};

// The pixels are compared as handed out, not through AsRgba, so the colour under a transparent
// pixel is checked as well.
TEST_P(GifCrafted, Decodes) {
  const CraftedCase& c = GetParam();
  Decoded got = DecodeBoth(Gif(), WriteTempFile("crafted.gif", c.file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.height, c.height);
  EXPECT_EQ(got.channels, c.channels);
  EXPECT_EQ(got.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, GifCrafted, testing::ValuesIn(CraftedCases()),
                         CaseName<CraftedCase>);

// A picture of 300 x 200 of noise in 256 colours: the table fills again
// and again, codes of every width, strings of every length.
TEST(GifReader, NoiseFillsTheTableOverAndOver) {
  const int w = 300, h = 200;
  Bytes indices = Noise(size_t(w) * h, 11);
  for (size_t i = 0; i < indices.size(); i += 97) indices[i] = 0;  // some runs too
  // In a run each code stands for a string one longer: 1 + 2 + ... + 89 = 4005, so these 4000
  // equal indices take about 89 codes.
  for (size_t i = 5000; i < 9000; ++i) indices[i] = 1;
  Bytes table;
  // The 256 colours all differ, so a wrong index shows as a wrong pixel. Blue is i * 3 cut to 8
  // bits: index 100 gives 300, stored as 44.
  for (int i = 0; i < 256; ++i) PutBytes(&table, {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
  Bytes file = GifFile(w, h, table, GifImage(0, 0, w, h, false, {}, 8, indices));
  Decoded got = DecodeBoth(Gif(), WriteTempFile("noise.gif", file));
  ASSERT_EQ(got.result, 1) << got.printed;
  Bytes want;
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      uint8_t i = indices[size_t(y) * w + x];
      PutBytes(&want, {i, uint8_t(255 - i), uint8_t(i * 3)});
    }
  }
  EXPECT_TRUE(got.pixels == want);
  // Pillow agrees on the file itself.
  int pw, ph;
  Bytes pillow;
  // Where Python is missing or the script fails, this second comparison is passed over and the one
  // above still counts.
  if (HaveTool(kPillowPython) &&
      PillowFirstFrame(WriteTempFile("noise.gif", file), &pw, &ph, &pillow)) {
    EXPECT_TRUE(AsRgba(got) == pillow);
  }
}

struct RefusalCase {
  const char* name;
  Bytes file;
  ImageError cause;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

// A 2 x 1 frame of 2-bit roots, its codes packed as given.
Bytes Coded(const std::vector<unsigned>& codes, unsigned minCodeBits = 2) {
  // Only the size byte follows minCodeBits; the codes are still packed for 2-bit roots, so the
  // cases of size 0 and 9 differ in that one byte from a file with size 2.
  Bytes image = {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, uint8_t(minCodeBits)};
  return GifFile(2, 1, kTable, Join({image, GifSubBlocks(PackGifCodes(2, codes))}));
}

std::vector<RefusalCase> RefusalCases() {
  // 41 bytes: 13 of signature and screen, 12 of table, 11 of descriptor and code size, 4 of
  // sub-blocks, and the trailer. The cuts at 2, 10, 20 and 38 fall in the parts they name.
  Bytes good = GifFile(2, 1, kTable, GifImage(0, 0, 2, 1, false, {}, 2, {1, 2}));
  // Right after a clear only codes 0 to 5 have a meaning, so 6 is refused there. After one root 6
  // is the entry about to be made, and 7 is beyond it. 0x4E20 is 20000, so the large frame has 400
  // million pixels for 100 bytes of data; a 2 x 1 frame with no data expects the same cause, as
  // does one pixel on a screen of 40000 x 40000.
  return {
      {"empty", {}, kImageNotThisFormat},
      {"GIF88a", Join({{'G', 'I', 'F', '8', '8', 'a'}, Bytes(20, 0)}), kImageNotThisFormat},
      {"cut inside the signature", Cut(good, 2), kImageTruncated},
      {"cut inside the screen", Cut(good, 10), kImageTruncated},
      {"cut inside the table", Cut(good, 20), kImageTruncated},
      {"cut inside the data", Cut(good, good.size() - 3), kImageTruncated},
      {"no image, only the trailer", GifFile(2, 1, kTable, {}), kImageBadHeader},
      {"a block of no known kind", GifFile(2, 1, kTable, {0x99}), kImageCorrupt},
      {"code size 0", Coded({4, 1, 2, 5}, 0), kImageBadHeader},
      {"code size 9", Coded({4, 1, 2, 5}, 9), kImageBadHeader},
      {"a first code past the roots", Coded({4, 6, 5}), kImageCorrupt},
      {"a code past the table", Coded({4, 1, 7, 5}), kImageCorrupt},
      {"the end code before the frame is whole", Coded({4, 1, 5}), kImageCorrupt},
      {"data that end before the frame is whole", Coded({4}), kImageCorrupt},
      {"no data at all", GifFile(2, 1, kTable, {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 0}),
       kImageTooLarge},
      {"a large frame of little data",
       GifFile(
           20000, 20000, kTable,
           Join({{0x2C, 0, 0, 0, 0, 0x20, 0x4E, 0x20, 0x4E, 0, 2}, GifSubBlocks(Bytes(100, 0))})),
       kImageTooLarge},
      {"a large screen, a small frame",
       GifFile(40000, 40000, kTable, GifImage(0, 0, 1, 1, false, {}, 2, {1})), kImageTooLarge},
  };
}

struct GifRefused : testing::TestWithParam<RefusalCase> {};

TEST_P(GifRefused, PrintsOneLineAndHandsOverNothing) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile("refused.gif", c.file);
  // No case expects kImageOk, so a reader that refuses without setting the cause fails the test.
  ImageError cause = kImageOk;
  Decoded d = DecodeBoth(Gif(), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
  // The whole output is compared, so a second line or a missing path would fail.
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, GifRefused, testing::ValuesIn(RefusalCases()),
                         CaseName<RefusalCase>);

TEST(GifReader, ReadsGif87aAsGif89a) {
  Bytes file = GifFile(2, 1, kTable, GifImage(0, 0, 2, 1, false, {}, 2, {1, 2}));
  Decoded a = DecodeBoth(Gif(), WriteTempFile("89a.gif", file));
  // Byte 4 is the 9 of GIF89a; the rest is unchanged, so the two files differ only in their
  // version.
  file[4] = '7';
  Decoded b = DecodeBoth(Gif(), WriteTempFile("87a.gif", file));
  ASSERT_EQ(a.result, 1);
  ASSERT_EQ(b.result, 1);
  EXPECT_EQ(a.pixels, (Bytes{200, 100, 50, 7, 7, 7}));
  EXPECT_EQ(b.pixels, a.pixels);
}

}  // namespace
