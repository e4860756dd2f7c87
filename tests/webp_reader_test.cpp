// The WebP reader: files that Pillow, cwebp and webpmux write here (lossy,
// lossless, near-lossless, alpha, animations, a first frame smaller than
// the canvas), each read from a file and from memory and compared at every
// pixel with the first frame Pillow decodes, and for still pictures with
// dwebp's; files built here (format_files.h) for pictures of one colour at
// no bits a pixel, and every way a file can be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "format_files.h"
#include "read_both.h"
#include "test_support.h"

namespace {

const ImageFormat& Webp() {
  return FormatNamed("WebP");
}

// The first frame as Pillow decodes it, in R, G, B, A: "width height
// keeps-alpha\n" and the bytes.
const char* const kPillowFirstFrame = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
rgba = im.convert('RGBA')
with open(sys.argv[2], 'wb') as f:
    f.write(b'%d %d %d\n' % (rgba.size + (im.mode == 'RGBA',)))
    f.write(rgba.tobytes())
)";

// Pillow's first frame, rows bottom first.
bool PillowFirstFrame(const std::string& path, int* width, int* height, Bytes* rgba, bool* alpha) {
  static const std::string script = [] {
    std::string p = TempPath("pillow_webp.py");
    FILE* f = fopen(p.c_str(), "w");
    fputs(kPillowFirstFrame, f);
    fclose(f);
    return p;
  }();
  std::string out = TempPath("pillow-webp");
  if (RunCommand(std::string(kPillowPython) + " " + script + " " + path + " " + out) != 0) {
    return false;
  }
  Bytes raw = ReadWholeFile(out);
  // The bytes begin after the first newline (a "\n" in sscanf's format
  // would pass over pixel bytes that look like white space too).
  const void* newline = memchr(raw.data(), '\n', raw.size());
  int keeps = 0;
  if (!newline ||
      sscanf(reinterpret_cast<const char*>(raw.data()), "%d %d %d", width, height, &keeps) != 3) {
    return false;
  }
  size_t consumed = static_cast<const uint8_t*>(newline) - raw.data() + 1;
  *alpha = keeps != 0;
  *rgba = FlipRows(Bytes(raw.begin() + consumed, raw.end()), *width, *height, 4);
  return true;
}

// dwebp's picture as PAM (R, G, B, A), rows bottom first.
bool DwebpPicture(const std::string& path, int* width, int* height, Bytes* rgba) {
  std::string out = TempPath("dwebp.pam");
  if (RunCommand("dwebp -quiet " + path + " -pam -o " + out) != 0) return false;
  Bytes raw = ReadWholeFile(out);
  const char* text = reinterpret_cast<const char*>(raw.data());
  const char* end = strstr(text, "ENDHDR\n");
  if (!end || sscanf(text, "P7\nWIDTH %d\nHEIGHT %d\n", width, height) != 2) return false;
  size_t start = static_cast<size_t>(end - text) + 7;
  *rgba = FlipRows(Bytes(raw.begin() + start, raw.end()), *width, *height, 4);
  return true;
}

// Ours in R, G, B, A.
Bytes AsRgba(const Decoded& d) {
  Bytes rgba;
  for (size_t i = 0; i < size_t(d.width) * d.height; ++i) {
    const uint8_t* p = &d.pixels[i * d.channels];
    PutBytes(&rgba, {p[0], p[1], p[2], uint8_t(d.channels == 4 ? p[3] : 255)});
  }
  return rgba;
}

// R, G, B alone, of pixels of four bytes.
Bytes ColoursOf(const Bytes& rgba) {
  Bytes rgb;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    PutBytes(&rgb, {rgba[i], rgba[i + 1], rgba[i + 2]});
  return rgb;
}

struct EncoderCase {
  const char* name;
  const char* tool;
  const char* command;  // {in} a PPM, {out} the WebP to write
  bool still;           // dwebp decodes it too
  // Where the first frame lies on the canvas (webpmux): its left and top;
  // -1 when it covers the canvas.
  int left, top;
};

// The picture with alpha from the PPM: its grey, with zeros where dark.
#define PILLOW(code)                                                                          \
  "/usr/bin/python3 -c \"import sys; from PIL import Image; "                                 \
  "im = Image.open(sys.argv[1]); out = sys.argv[2]; a = im.convert('RGBA'); "                 \
  "a.putalpha(im.convert('L').point(lambda v: 0 if v < 60 else v)); b = im.rotate(90); " code \
  "\" {in} {out}"

const EncoderCase kEncoderCases[] = {
    {"Pillow lossy", "/usr/bin/python3", PILLOW("im.save(out, format='WEBP', quality=80)"), true,
     -1, 0},
    {"Pillow lossy, quality 5, fastest", "/usr/bin/python3",
     PILLOW("im.save(out, format='WEBP', quality=5, method=0)"), true, -1, 0},
    {"Pillow lossy with alpha", "/usr/bin/python3",
     PILLOW("a.save(out, format='WEBP', quality=70)"), true, -1, 0},
    {"Pillow lossless", "/usr/bin/python3", PILLOW("im.save(out, format='WEBP', lossless=True)"),
     true, -1, 0},
    {"Pillow lossless with alpha, exact", "/usr/bin/python3",
     PILLOW("a.save(out, format='WEBP', lossless=True, exact=True, method=6)"), true, -1, 0},
    {"Pillow animation, lossy", "/usr/bin/python3",
     PILLOW("im.save(out, format='WEBP', save_all=True, append_images=[b], duration=50)"), false,
     -1, 0},
    {"Pillow animation, lossless with alpha", "/usr/bin/python3",
     PILLOW("a.save(out, format='WEBP', save_all=True, append_images=[b], lossless=True)"), false,
     -1, 0},
    {"cwebp", "cwebp", "cwebp -quiet -q 75 {in} -o {out}", true, -1, 0},
    {"cwebp lossless, slowest", "cwebp", "cwebp -quiet -lossless -z 9 {in} -o {out}", true, -1, 0},
    {"cwebp near-lossless", "cwebp", "cwebp -quiet -near_lossless 40 {in} -o {out}", true, -1, 0},
    {"cwebp sharp YUV, segments and filters", "cwebp",
     "cwebp -quiet -sharp_yuv -q 90 -segments 4 -f 100 -sns 100 {in} -o {out}", true, -1, 0},
    {"webpmux, a first frame at 4, 6 on the canvas", "webpmux",
     "cwebp -quiet -q 80 {in} -o {out}.frame && webpmux -frame {out}.frame +100+4+6 "
     "-frame {out}.frame +100+0+0 -o {out} >/dev/null",
     false, 4, 6},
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

// Flat areas, edges and noise.
Bytes Content(int width, int height) {
  Bytes rgb = MakePicture(width, height);
  Bytes noise = Noise(rgb.size(), 5);
  for (size_t i = 0; i < rgb.size(); ++i) {
    if ((i / 3 / 40) % 3 == 0) rgb[i] = noise[i];
    if ((i / 3) % width < size_t(width) / 4) rgb[i] = 30;
  }
  return rgb;
}

struct WebpFromEncoder : testing::TestWithParam<SizedCase> {};

TEST_P(WebpFromEncoder, DecodesAsPillowAndDwebpDecode) {
  const SizedCase& c = GetParam();
  REQUIRE_TOOL(c.encoder.tool);
  REQUIRE_TOOL(kPillowPython);
  std::string in = WritePpm("webp-in.ppm", c.width, c.height, Content(c.width, c.height));
  std::string out = TempPath("encoded.webp");
  ASSERT_EQ(RunCommand(Fill(c.encoder.command, in, out)), 0);
  int width, height;
  Bytes want;
  bool alpha = false;
  ASSERT_TRUE(PillowFirstFrame(out, &width, &height, &want, &alpha));
  Decoded got = DecodeBoth(Webp(), out);
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, width);
  EXPECT_EQ(got.height, height);
  EXPECT_EQ(GetImageTopRowFirst(), 0);
  if (c.encoder.left < 0) {
    EXPECT_EQ(got.channels, alpha ? 4 : 3);
    EXPECT_TRUE(AsRgba(got) == want);
  } else {
    // Pillow drops the alpha of a file that says it has none; the canvas
    // outside the frame is ours to make transparent.
    ASSERT_EQ(got.channels, 4);
    EXPECT_TRUE(ColoursOf(AsRgba(got)) == ColoursOf(want));
    // The canvas is the frame's place and size: our row y is picture row
    // height - 1 - y.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        bool inside = x >= c.encoder.left && height - 1 - y >= c.encoder.top;
        ASSERT_EQ(got.pixels[(size_t(y) * width + x) * 4 + 3], inside ? 255 : 0) << x << ", " << y;
      }
    }
  }
  if (c.encoder.still && HaveTool("dwebp")) {
    int dw, dh;
    Bytes dwebp;
    ASSERT_TRUE(DwebpPicture(out, &dw, &dh, &dwebp));
    EXPECT_TRUE(AsRgba(got) == dwebp);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WebpFromEncoder, testing::ValuesIn(SizedCases()),
                         CaseName<SizedCase>);

// Pictures of one colour, coded at no bits a pixel: any size is 34 bytes.
struct OneColourCase {
  const char* name;
  uint32_t width, height;
  bool alpha;
  int channels;
};

std::ostream& operator<<(std::ostream& out, const OneColourCase& c) {
  return out << c.name;
}

const OneColourCase kOneColourCases[] = {
    {"1x1", 1, 1, false, 3},
    {"odd sizes", 7, 5, false, 3},
    {"with alpha", 3, 9, true, 4},
    {"a wide row", 16383, 1, false, 3},
};

struct WebpOneColour : testing::TestWithParam<OneColourCase> {};

TEST_P(WebpOneColour, FillsThePicture) {
  const OneColourCase& c = GetParam();
  Bytes file = WebpFile(
      WebpChunk("VP8L", WebpOneColourLossless(c.width, c.height, c.alpha, 10, 200, 30, 99)));
  Decoded got = DecodeBoth(Webp(), WriteTempFile("one-colour.webp", file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, int32_t(c.width));
  EXPECT_EQ(got.height, int32_t(c.height));
  ASSERT_EQ(got.channels, c.channels);
  Bytes pixel = {10, 200, 30, 99};
  pixel.resize(c.channels);
  Bytes want;
  for (uint32_t i = 0; i < c.width * c.height; ++i) PutBytes(&want, pixel);
  EXPECT_TRUE(got.pixels == want);
}

INSTANTIATE_TEST_SUITE_P(Table, WebpOneColour, testing::ValuesIn(kOneColourCases),
                         CaseName<OneColourCase>);

struct RefusalCase {
  const char* name;
  Bytes file;
  ImageError cause;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

Bytes OneColour(uint32_t width = 7, uint32_t height = 5) {
  return WebpFile(WebpChunk("VP8L", WebpOneColourLossless(width, height, false, 1, 2, 3, 4)));
}

// A lossy file that cwebp writes; empty when it is missing.
Bytes Cwebp() {
  if (!HaveTool("cwebp")) return {};
  std::string in = WritePpm("webp-refused.ppm", 40, 30, Content(40, 30));
  std::string out = TempPath("refused-source.webp");
  if (RunCommand("cwebp -quiet -q 80 " + in + " -o " + out) != 0) return {};
  return ReadWholeFile(out);
}

// The file with its RIFF size and its first chunk's size said again for
// the bytes it keeps: a file cut short that its sizes do not give away.
Bytes CutWithSizes(Bytes file, size_t keep) {
  file.resize(keep);
  uint32_t riff = uint32_t(keep - 8), chunk = uint32_t(keep - 20);
  for (int i = 0; i < 4; ++i) {
    file[4 + i] = uint8_t(riff >> (8 * i));
    file[16 + i] = uint8_t(chunk >> (8 * i));
  }
  return file;
}

std::vector<RefusalCase> RefusalCases() {
  Bytes good = OneColour();
  Bytes version1 = good;
  version1[24] |= 0x20;  // the version's lowest bit: bit 37 of the bitstream
  // A colour cache of 15 bits, where VP8L allows 11: bit 41 says there is
  // one, bits 42 to 45 its size.
  Bytes cache = good;
  cache[25] |= 0x3E;
  Bytes lossy = Cwebp();
  std::vector<RefusalCase> cases = {
      {"empty", {}, kImageNotThisFormat},
      {"RIFX", Join({{'R', 'I', 'F', 'X'}, Bytes(30, 0)}), kImageNotThisFormat},
      {"a RIFF file of another form",
       Join({{'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'A', 'V', 'E'}, Bytes(30, 0)}),
       kImageNotThisFormat},
      {"cut inside the signature", Cut(good, 10), kImageTruncated},
      {"cut inside the lossless header", Cut(good, 23), kImageTruncated},
      {"cut inside the codes", Cut(good, good.size() - 4), kImageTruncated},
      {"a chunk of no picture", WebpFile(WebpChunk("ABCD", Bytes(12, 1))), kImageBadHeader},
      {"lossless of version 1", version1, kImageBadHeader},
      {"a colour cache too large", cache, kImageCorrupt},
      {"a large picture of one colour, its codes damaged",
       [&] {
         Bytes large = OneColour(4000, 3000);
         large[25] |= 0x3E;
         return large;
       }(),
       kImageCorrupt},
      {"a large lossy picture, a few bytes of data",
       WebpFile(WebpChunk("VP8 ", WebpLossyFrame(16383, 16383, Bytes(40, 0x55)))), kImageTooLarge},
      {"a lossy picture, its frame header damaged",
       WebpFile(WebpChunk("VP8 ", WebpLossyFrame(5, 5, Bytes(40, 0xFF)))), kImageCorrupt},
  };
  if (!lossy.empty()) {
    cases.push_back({"lossy, cut in half", Cut(lossy, lossy.size() / 2), kImageTruncated});
    cases.push_back({"lossy, cut in half, its sizes made to fit",
                     CutWithSizes(lossy, lossy.size() / 2), kImageTruncated});
  }
  return cases;
}

struct WebpRefused : testing::TestWithParam<RefusalCase> {};

TEST_P(WebpRefused, PrintsOneLineAndHandsOverNothing) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile("refused.webp", c.file);
  ImageError cause = kImageOk;
  Decoded d = DecodeBoth(Webp(), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, WebpRefused, testing::ValuesIn(RefusalCases()),
                         CaseName<RefusalCase>);

// What the file itself gives away is refused before the picture is
// allocated: a lossless picture shorter than its RIFF size, a lossy one
// larger than its data could code.
TEST(WebpReader, RefusesBeforeAllocatingThePicture) {
  const Bytes files[] = {
      Cut(WebpFile(WebpChunk("VP8L", WebpOneColourLossless(16383, 16383, true, 1, 2, 3, 4))), 33),
      WebpFile(WebpChunk("VP8 ", WebpLossyFrame(16383, 16383, Bytes(500, 0x55)))),
  };
  for (const Bytes& file : files) {
    unsigned char* pixels = nullptr;
    int32_t width, height, channels;
    testing::internal::CaptureStdout();
    StartAllocWatch();
    int read =
        Webp().readMemory("large", file.data(), file.size(), &pixels, &width, &height, &channels);
    AllocWatch heap = StopAllocWatch();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, 0);
    EXPECT_LT(heap.largestBlock, 1u << 20);
  }
}

// An animation is refused wherever it is cut, also past its first frame:
// a file that ends early is refused as every reader refuses one.
TEST(WebpReader, RefusesAnAnimationCutAnywhere) {
  REQUIRE_TOOL("webpmux");
  std::string in = WritePpm("webp-anim.ppm", 30, 20, Content(30, 20));
  std::string out = TempPath("anim.webp");
  ASSERT_EQ(RunCommand(Fill("cwebp -quiet -q 80 {in} -o {out}.frame && webpmux -frame "
                            "{out}.frame +100 -frame {out}.frame +100 -o {out} >/dev/null",
                            in, out)),
            0);
  Bytes file = ReadWholeFile(out);
  Decoded whole = DecodeBoth(Webp(), WriteTempFile("anim-whole.webp", file));
  ASSERT_EQ(whole.result, 1) << whole.printed;
  for (size_t keep : {file.size() / 3, file.size() - 10}) {
    ImageError cause = kImageOk;
    Decoded cut = DecodeBoth(Webp(), WriteTempFile("anim-cut.webp", Cut(file, keep)), &cause);
    EXPECT_EQ(cut.result, 0) << keep;
    EXPECT_EQ(cause, kImageTruncated) << keep;
  }
}

}  // namespace
