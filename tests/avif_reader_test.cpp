// The AVIF reader: files that avifenc writes here (4:4:4, 4:2:2, 4:2:0 and
// monochrome, 8, 10 and 12 bits, limited range, lossless, alpha), each read
// from a file and from memory and compared at every pixel with what avifdec
// decodes of them (as Pillow reads its PNG); and the ways a file is
// refused. Skipped, with a note, in a build without libavif, where the
// reader refuses every file as unsupported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "read_both.h"
#include "test_support.h"

namespace {

ImageFormat AvifReaders() {
  ImageFormat format = {};
  format.name = "AVIF";
  format.readFile = ReadAvif;
  format.readMemory = ReadAvifFromMemory;
  return format;
}

#if defined(QUILLMERE_HAVE_AVIF)
#define REQUIRE_AVIF() \
  do {                 \
  } while (0)
#else
#define REQUIRE_AVIF() GTEST_SKIP() << "built without libavif: the reader refuses every file"
#endif

// A picture file as Pillow reads it, in R, G, B, A: "width height\n" and
// the bytes, rows bottom first.
bool PillowRgba(const std::string& path, int* width, int* height, Bytes* rgba) {
  std::string out = TempPath("pillow-rgba");
  if (RunCommand(std::string(kPillowPython) +
                 " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("
                 "'RGBA'); f = open(sys.argv[2], 'wb'); f.write(b'%d %d\\n' % im.size); "
                 "f.write(im.tobytes())\" " +
                 path + " " + out) != 0) {
    return false;
  }
  Bytes raw = ReadWholeFile(out);
  const void* newline = memchr(raw.data(), '\n', raw.size());
  if (!newline || sscanf(reinterpret_cast<const char*>(raw.data()), "%d %d", width, height) != 2) {
    return false;
  }
  size_t start = static_cast<size_t>(static_cast<const uint8_t*>(newline) - raw.data()) + 1;
  *rgba = FlipRows(Bytes(raw.begin() + start, raw.end()), *width, *height, 4);
  return true;
}

// Ours in R, G, B, A.
Bytes AsRgba(const Decoded& d) {
  Bytes rgba;
  for (size_t i = 0; i < size_t(d.width) * d.height; ++i) {
    const uint8_t* p = &d.pixels[i * d.channels];
    if (d.channels <= 2) {
      PutBytes(&rgba, {p[0], p[0], p[0], uint8_t(d.channels == 2 ? p[1] : 255)});
    } else {
      PutBytes(&rgba, {p[0], p[1], p[2], uint8_t(d.channels == 4 ? p[3] : 255)});
    }
  }
  return rgba;
}

struct EncoderCase {
  const char* name;
  const char* options;  // avifenc's
  bool alpha;           // the input carries alpha
  int channels;
};

const EncoderCase kEncoderCases[] = {
    {"4:4:4", "-y 444", false, 3},
    {"4:2:2", "-y 422", false, 3},
    {"4:2:0", "-y 420 --min 20 --max 40", false, 3},
    {"monochrome", "-y 400", false, 1},
    {"monochrome with alpha", "-y 400", true, 2},
    {"10 bits", "-d 10 -y 420", false, 3},
    {"12 bits, limited range", "-d 12 -r limited", false, 3},
    {"lossless", "-l", false, 3},
    {"with alpha", "-y 420", true, 4},
    {"with alpha, premultiplied", "--premultiply -y 444", true, 4},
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
  const int sizes[][2] = {{37, 23}, {1, 1}, {1, 20}, {20, 1}, {130, 67}};
  for (const EncoderCase& e : kEncoderCases) {
    for (const auto& s : sizes) {
      cases.push_back(
          {e, s[0], s[1],
           std::string(e.name) + " " + std::to_string(s[0]) + "x" + std::to_string(s[1])});
    }
  }
  return cases;
}

// A PNG of the test picture, with alpha from its grey (0 where dark) when
// asked for.
std::string SourcePng(int width, int height, bool alpha) {
  Bytes rgb = MakePicture(width, height);
  Bytes noise = Noise(rgb.size(), 7);
  for (size_t i = 0; i < rgb.size(); ++i) {
    if ((i / 3 / 25) % 3 == 0) rgb[i] = noise[i];
  }
  std::string ppm = WritePpm("avif-in.ppm", width, height, rgb);
  std::string png = TempPath("avif-in.png");
  std::string convert = alpha ? "a = im.convert('RGBA'); "
                                "a.putalpha(im.convert('L').point(lambda v: 0 if v < 50 else v)); "
                                "a.save(sys.argv[2])"
                              : "im.save(sys.argv[2])";
  if (RunCommand(std::string(kPillowPython) +
                 " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); " +
                 convert + "\" " + ppm + " " + png) != 0) {
    return "";
  }
  return png;
}

struct AvifFromEncoder : testing::TestWithParam<SizedCase> {};

TEST_P(AvifFromEncoder, DecodesAsAvifdecDecodes) {
  REQUIRE_AVIF();
  const SizedCase& c = GetParam();
  REQUIRE_TOOL("avifenc");
  REQUIRE_TOOL(kPillowPython);
  std::string png = SourcePng(c.width, c.height, c.encoder.alpha);
  ASSERT_FALSE(png.empty());
  std::string out = TempPath("encoded.avif"), back = TempPath("avifdec.png");
  ASSERT_EQ(RunCommand("avifenc -s 10 -j 1 " + std::string(c.encoder.options) + " " + png + " " +
                       out + " >/dev/null"),
            0);
  ASSERT_EQ(RunCommand("avifdec -d 8 " + out + " " + back + " >/dev/null"), 0);
  int width, height;
  Bytes want;
  ASSERT_TRUE(PillowRgba(back, &width, &height, &want));
  const ImageFormat format = AvifReaders();
  Decoded got = DecodeBoth(format, out);
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, width);
  EXPECT_EQ(got.height, height);
  EXPECT_EQ(got.channels, c.encoder.channels);
  EXPECT_TRUE(AsRgba(got) == want);
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, AvifFromEncoder, testing::ValuesIn(SizedCases()),
                         CaseName<SizedCase>);

// A file avifenc writes, for the refusals; empty when it is missing.
Bytes Encoded() {
  if (!HaveTool("avifenc") || !HaveTool(kPillowPython)) return {};
  std::string png = SourcePng(40, 30, false), out = TempPath("refused-source.avif");
  if (png.empty() || RunCommand("avifenc -s 10 " + png + " " + out + " >/dev/null") != 0) return {};
  return ReadWholeFile(out);
}

// The offset of a box's type within the file; 0 when there is none.
size_t FindBox(const Bytes& file, const char* type) {
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (memcmp(&file[i], type, 4) == 0) return i;
  }
  return 0;
}

TEST(AvifReader, RefusesWhatIsNoPicture) {
  REQUIRE_AVIF();
  Bytes good = Encoded();
  if (good.empty()) GTEST_SKIP() << "avifenc is not installed";
  size_t mdat = FindBox(good, "mdat");
  ASSERT_GT(mdat, 0u);
  Bytes heic = good;
  memcpy(&heic[8], "heic", 4);  // the major brand
  for (size_t at = 16; at + 4 <= size_t(good[3]); at += 4) {
    if (memcmp(&heic[at], "avif", 4) == 0) memcpy(&heic[at], "heic", 4);
  }
  // The AV1 data's first OBUs (the sequence and frame headers) made
  // noise: an AV1 decoder takes noise in tile data for pictures, not in
  // its headers.
  Bytes damaged = good;
  for (size_t i = mdat + 4; i < mdat + 12; ++i) damaged[i] = 0xFF;
  struct Case {
    const char* name;
    Bytes file;
    ImageError cause;
  };
  const Case cases[] = {
      {"empty", {}, kImageNotThisFormat},
      {"no ftyp box", Bytes(40, 'x'), kImageNotThisFormat},
      {"cut inside the ftyp box's type", Bytes(good.begin(), good.begin() + 6), kImageTruncated},
      {"brands of another format", heic, kImageNotThisFormat},
      {"cut inside the boxes", Bytes(good.begin(), good.begin() + mdat / 2), kImageTruncated},
      {"cut inside the AV1 data", Bytes(good.begin(), good.end() - 20), kImageTruncated},
      {"damaged AV1 data", damaged, kImageCorrupt},
  };
  const ImageFormat format = AvifReaders();
  for (const Case& c : cases) {
    std::string path = WriteTempFile("refused.avif", c.file);
    ImageError cause = kImageOk;
    Decoded d = DecodeBoth(format, path, &cause);
    EXPECT_EQ(d.result, 0) << c.name;
    EXPECT_EQ(cause, c.cause) << c.name << ": " << GetImageErrorText(cause);
    EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n")
        << c.name;
  }
}

}  // namespace
