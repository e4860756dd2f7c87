// The JPEG XL reader: files that cjxl writes here (lossy at several
// distances and efforts, lossless, grey, alpha, 16-bit sources), each read
// from a file and from memory and compared at every pixel with what djxl
// decodes of them at 8 bits (as Pillow reads its PNG); and the ways a file
// is refused. Skipped, with a note, in a build without libjxl, where the
// reader refuses every file as unsupported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "read_both.h"
#include "test_support.h"

namespace {

ImageFormat JxlReaders() {
  ImageFormat format = {};
  format.name = "JPEG XL";
  format.readFile = ReadJxl;
  format.readMemory = ReadJxlFromMemory;
  return format;
}

#if defined(QUILLMERE_HAVE_JXL)
#define REQUIRE_JXL() \
  do {                \
  } while (0)
#else
#define REQUIRE_JXL() GTEST_SKIP() << "built without libjxl: the reader refuses every file"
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

// djxl's picture of a 16-bit source at full depth (a PPM of maxval 65535),
// each sample brought to 8 bits as libjxl's 8-bit output rounds it, in R,
// G, B, A, rows bottom first. (djxl's own 8-bit output of such a picture
// is not the picture: a PNG of other colours.)
bool DjxlWide(const std::string& path, int* width, int* height, Bytes* rgba) {
  std::string out = TempPath("djxl.ppm");
  if (RunCommand("djxl --quiet " + path + " " + out + " 2>/dev/null") != 0) return false;
  Bytes raw = ReadWholeFile(out);
  int maxval = 0, consumed = 0;
  if (sscanf(reinterpret_cast<const char*>(raw.data()), "P6 %d %d %d%n", width, height, &maxval,
             &consumed) != 3 ||
      maxval != 65535) {
    return false;
  }
  Bytes top;
  for (size_t i = size_t(consumed) + 1; i + 5 < raw.size() + 1; i += 6) {
    for (int c = 0; c < 3; ++c) {
      unsigned v = raw[i + 2 * c] << 8 | raw[i + 2 * c + 1];
      PutU8(&top, (v * 255 + 32767) / 65535);
    }
    PutU8(&top, 255);
  }
  *rgba = FlipRows(top, *width, *height, 4);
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
  const char* options;  // cjxl's
  bool alpha;           // the input carries alpha
  int channels;
};

const EncoderCase kEncoderCases[] = {
    {"lossy", "-d 1", false, 3},
    {"lossy, distance 4, fastest", "-d 4 -e 1", false, 3},
    {"lossy, slowest", "-d 0.5 -e 8", false, 3},
    {"lossless", "-d 0", false, 3},
    {"lossless with alpha", "-d 0 -e 7", true, 4},
    {"lossy with alpha", "-d 2", true, 4},
    {"grey", "-d 1", false, 1},
    {"grey and alpha, lossless", "-d 0", true, 2},
    {"from 16 bits, lossless", "-d 0", false, 3},
    {"from 16 bits, lossy", "-d 1.5", false, 3},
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

// A PNG of the test picture: grey (and alpha) for the grey cases, 16 bits
// for the 16-bit ones, with alpha from its grey (0 where dark) when asked.
std::string SourcePng(int width, int height, const EncoderCase& c) {
  Bytes rgb = MakePicture(width, height);
  Bytes noise = Noise(rgb.size(), 7);
  for (size_t i = 0; i < rgb.size(); ++i) {
    if ((i / 3 / 25) % 3 == 0) rgb[i] = noise[i];
  }
  std::string ppm = WritePpm("jxl-in.ppm", width, height, rgb);
  std::string png = TempPath("jxl-in.png");
  std::string name = c.name;
  if (name.find("16 bits") != std::string::npos) {
    return RunCommand(std::string(kImageMagick) + " " + ppm +
                      " -evaluate multiply 0.9 -depth 16 PNG48:" + png) == 0
               ? png
               : "";
  }
  std::string mode =
      name.find("grey") != std::string::npos ? (c.alpha ? "LA" : "L") : (c.alpha ? "RGBA" : "RGB");
  std::string convert = "a = im.convert('" + mode + "'); " +
                        (c.alpha ? "a.putalpha(im.convert('L').point(lambda v: 0 if v < 50 else "
                                   "v)); "
                                 : "") +
                        "a.save(sys.argv[2])";
  if (RunCommand(std::string(kPillowPython) +
                 " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); " +
                 convert + "\" " + ppm + " " + png) != 0) {
    return "";
  }
  return png;
}

struct JxlFromEncoder : testing::TestWithParam<SizedCase> {};

TEST_P(JxlFromEncoder, DecodesAsDjxlDecodes) {
  REQUIRE_JXL();
  const SizedCase& c = GetParam();
  REQUIRE_TOOL("cjxl");
  REQUIRE_TOOL(kPillowPython);
  std::string png = SourcePng(c.width, c.height, c.encoder);
  ASSERT_FALSE(png.empty());
  std::string out = TempPath("encoded.jxl"), back = TempPath("djxl.png");
  ASSERT_EQ(RunCommand("cjxl --quiet " + std::string(c.encoder.options) + " " + png + " " + out +
                       " 2>/dev/null"),
            0);
  int width, height;
  Bytes want;
  if (std::string(c.encoder.name).find("16 bits") != std::string::npos) {
    ASSERT_TRUE(DjxlWide(out, &width, &height, &want));
  } else {
    ASSERT_EQ(RunCommand("djxl --quiet --bits_per_sample=8 " + out + " " + back + " 2>/dev/null"),
              0);
    ASSERT_TRUE(PillowRgba(back, &width, &height, &want));
  }
  const ImageFormat format = JxlReaders();
  Decoded got = DecodeBoth(format, out);
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, width);
  EXPECT_EQ(got.height, height);
  EXPECT_EQ(got.channels, c.encoder.channels);
  EXPECT_TRUE(AsRgba(got) == want);
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, JxlFromEncoder, testing::ValuesIn(SizedCases()),
                         CaseName<SizedCase>);

// A file cjxl writes, for the refusals; empty when it is missing.
Bytes Encoded(const char* options) {
  if (!HaveTool("cjxl") || !HaveTool(kPillowPython)) return {};
  EncoderCase rgb = {"rgb", "", false, 3};
  std::string png = SourcePng(40, 30, rgb), out = TempPath("refused-source.jxl");
  if (png.empty() || RunCommand("cjxl --quiet " + std::string(options) + " " + png + " " + out +
                                " 2>/dev/null") != 0) {
    return {};
  }
  return ReadWholeFile(out);
}

TEST(JxlReader, RefusesWhatIsNoPicture) {
  REQUIRE_JXL();
  Bytes good = Encoded("-d 1"), container = Encoded("-d 1 --container=1");
  if (good.empty() || container.empty()) GTEST_SKIP() << "cjxl is not installed";
  Bytes damaged = good;
  for (size_t i = 8; i < 24 && i < damaged.size(); ++i) damaged[i] = 0xFF;
  struct Case {
    const char* name;
    Bytes file;
    ImageError cause;
  };
  const Case cases[] = {
      {"empty", {}, kImageNotThisFormat},
      {"no signature", Bytes(40, 'x'), kImageNotThisFormat},
      {"cut inside the container's signature", Cut(container, 7), kImageTruncated},
      {"cut inside the headers", Cut(good, 6), kImageTruncated},
      {"cut inside the data", Cut(good, good.size() - 10), kImageTruncated},
      {"a container cut inside the data", Cut(container, container.size() - 10), kImageTruncated},
      {"headers made noise", damaged, kImageCorrupt},
  };
  const ImageFormat format = JxlReaders();
  for (const Case& c : cases) {
    std::string path = WriteTempFile("refused.jxl", c.file);
    ImageError cause = kImageOk;
    Decoded d = DecodeBoth(format, path, &cause);
    EXPECT_EQ(d.result, 0) << c.name;
    EXPECT_EQ(cause, c.cause) << c.name << ": " << GetImageErrorText(cause);
    EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n")
        << c.name;
  }
}

}  // namespace
