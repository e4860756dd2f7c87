// The format table: a name's ending and a file's first bytes find the
// format, and every format's readers refuse alike: nothing handed over, the
// out-parameters left as they were, one line, which goes to the message
// handler once one is set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format_files.h"
#include "png_files.h"
#include "test_support.h"

// A program's own functions that bear the names of the library's
// internals, as once declared at global scope: with the internals in their
// namespace this program links against the static library.
unsigned char* AllocatePixels(size_t bytes) {
  return static_cast<unsigned char*>(malloc(bytes + 1));
}
bool PixelBufferBytes(uint64_t, uint64_t, uint64_t, size_t* bytes) {
  *bytes = 0;
  return false;
}

namespace {

Bytes TextBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A small picture as cjpeg writes it with these options.
Bytes Cjpeg(const std::string& options) {
  std::string in = WritePpm("sample.ppm", 5, 3, MakePicture(5, 3));
  std::string out = TempPath("sample-cjpeg.jpg");
  EXPECT_EQ(RunCommand("cjpeg " + options + " " + in + " > " + out), 0);
  return ReadWholeFile(out);
}

// Real files of each format, made by the test builders (JPEG by cjpeg).
struct Sample {
  const char* format;
  const char* kind;
  Bytes file;
};

// A small picture as avifenc writes it; empty when it is missing.
Bytes Avifenc() {
  std::string in = WritePpm("sample.ppm", 5, 3, MakePicture(5, 3));
  std::string png = TempPath("sample.png"), out = TempPath("sample.avif");
  if (!HaveTool("avifenc") || RunCommand("convert-im6.q16 " + in + " " + png) != 0 ||
      RunCommand("avifenc -s 10 " + png + " " + out + " >/dev/null") != 0) {
    return {};
  }
  return ReadWholeFile(out);
}

// A small picture as cjxl writes it; empty when it is missing.
Bytes Cjxl(const std::string& options) {
  std::string in = WritePpm("sample.ppm", 5, 3, MakePicture(5, 3));
  std::string out = TempPath("sample.jxl");
  if (!HaveTool("cjxl") ||
      RunCommand("cjxl --quiet " + options + " " + in + " " + out + " 2>/dev/null") != 0) {
    return {};
  }
  return ReadWholeFile(out);
}

std::vector<Sample> Samples() {
  PcxFile threePlanes = PcxPicture(2, 1, 3, 2);
  threePlanes.scanlines = {{1, 2}, {3, 4}, {5, 6}};
  threePlanes.endPalette = false;
  return {
    {"BMP", "24 bits",
     BuildBmp(BmpTrueColour(2, 2, 24, BmpRows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}})))},
        {"BMP", "8 bits, grey table",
         BuildBmp(BmpIndexed(2, 1, BmpGreyTable(), BmpRows({{1, 2}})))},
        {"PCX", "one plane, end palette", BuildPcx(PcxFile{})},
        {"PCX", "three planes", BuildPcx(threePlanes)},
        {"TGA", "type 2, 24 bits", BuildTga(TgaTrueColour(2, 2, 1, 24, {1, 2, 3, 4, 5, 6}))},
        {"TGA", "type 10, 32 bits",
         BuildTga(TgaTrueColour(10, 2, 1, 32, {1, 2, 3, 4, 1, 2, 3, 4}))},
        {"TGA", "type 1, 16-bit map",
         BuildTga(TgaMapped(1, 2, 1, 16, {0x1F, 0x00, 0xE0, 0x03}, {0, 1}))},
        {"TGA", "type 9, 24-bit map", BuildTga(TgaMapped(9, 3, 1, 24, {1, 2, 3}, {0, 0, 0}))},
        {"JPEG", "baseline 4:2:0", Cjpeg("")},
        {"JPEG", "progressive grey", Cjpeg("-progressive -grayscale")},
        {"PNG", "RGB, Paeth",
         BuildPng({PngHeader(2, 2, 8, 2),
                   PngData(FilterPngRows(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, 3, 4)),
                   kPngEnd})},
        {"PNG", "palette 2-bit with tRNS",
         BuildPng({PngHeader(3, 1, 2, 3),
                   {"PLTE", {9, 8, 7, 6, 5, 4}, false},
                   {"tRNS", {0}, false},
                   PngData({0, 0x10}),
                   kPngEnd})},
        {"QOI", "RGBA", EncodeQoi({1, 2, 3, 4, 1, 2, 3, 4, 9, 8, 7, 6}, 3, 1, 4)},
        // Longer than 17 bytes, as every sample is: RefusedInputs cuts them.
        {"PNM", "raw PPM", Join({TextBytes("P6\n3 2\n255\n"), Bytes(18, 7)})},
        {"PNM", "plain PBM with a comment", TextBytes("P1#\n5 2 1 0 1 0 1\n0 1 0 1 0\n")},
        {"GIF", "interlaced, transparent index",
         GifFile(3, 2, {1, 2, 3, 4, 5, 6},
                 Join({GifControl(1), GifImage(0, 0, 3, 2, true, {}, 2, {0, 1, 1, 0, 0, 1})}))},
        {"WebP", "lossless of one colour",
         WebpFile(WebpChunk("VP8L", WebpOneColourLossless(3, 2, false, 9, 8, 7, 255)))},
        {"PSD", "grey, run-length", PsdOf({Bytes(6, 40)}, 3, 2, 8, 1, true)},
#if defined(QUILLMERE_HAVE_AVIF)
        {"AVIF", "by avifenc", Avifenc()},
#endif
#if defined(QUILLMERE_HAVE_JXL)
        {"JPEG XL", "by cjxl, in a container", Cjxl("--container=1")},
        {"JPEG XL", "by cjxl, a bare codestream", Cjxl("")},
#endif
  };
}

TEST(FindImageFormat, PicksTheFormatByTheNamesEnding) {
  struct Case {
    const char* name;
    const char* format;  // null: none
  } const cases[] = {
      {"a.bmp", "BMP"},      {"A.BMP", "BMP"},       {"x.bMp", "BMP"},   {"dir.tga/pic.pcx", "PCX"},
      {"x.PcX", "PCX"},      {"texture.tga", "TGA"}, {"T.TGA", "TGA"},   {"bmp", "BMP"},
      {"noDotTga", "TGA"},   {"x.bmp.txt", nullptr}, {"x.bmq", nullptr}, {"x.bmp ", nullptr},
      {"x.", nullptr},       {"mp", nullptr},        {"", nullptr},      {"no ending", nullptr},
      {"x.b\xCDp", nullptr}, {"p.jpg", "JPEG"},      {"P.JPEG", "JPEG"}, {"p.JpEg", "JPEG"},
      {"x.jpe", nullptr},    {"p.png", "PNG"},       {"P.PnG", "PNG"},   {"x.pngs", nullptr},
  };
  for (const Case& c : cases) {
    const ImageFormat* found = FindImageFormat(c.name);
    if (!c.format) {
      EXPECT_EQ(found, nullptr) << c.name << " found " << found->name;
    } else {
      EXPECT_EQ(found, &FormatNamed(c.format)) << c.name;
    }
  }
  EXPECT_EQ(FindImageFormat(nullptr), nullptr);
}

TEST(FormatTable, ReadersDoNotCallAProgramsFunctionsOfTheirInternalsNames) {
  size_t bytes = 1;
  EXPECT_FALSE(PixelBufferBytes(1, 1, 1, &bytes));  // ours, not the library's
  Bytes file = BuildTga(TgaTrueColour(2, 1, 1, 24, {1, 2, 3}));
  Decoded d = CaptureRead([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
    return ReadTgaFromMemory("ours.tga", file.data(), file.size(), p, w, h, c);
  });
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.pixels, (Bytes{3, 2, 1}));
}

// The rows come one at a time, in the order signatures are tried (TGA's
// guess after the formats it could take for its own), each a row of its
// own, and nothing past the last: a program asks for rows by number and
// never steps over them itself.
TEST(FormatTable, HandsOutEachRowByNumberAndNothingPastTheLast) {
  const char* const kOrder[] = {
    "BMP",
    "PCX",
    "JPEG",
    "PNG",
    "DDS",
    "KTX",
    "KTX2",
    "TGA",
    "QOI",
    "PNM",
    "GIF",
    "WebP",
    "PSD",
#if defined(QUILLMERE_HAVE_AVIF)
    "AVIF",
#endif
#if defined(QUILLMERE_HAVE_JXL)
    "JPEG XL",
#endif
  };
  const uint32_t count = GetImageFormatCount();
  ASSERT_EQ(count, sizeof kOrder / sizeof kOrder[0]);
  for (uint32_t i = 0; i < count; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    ASSERT_NE(format, nullptr) << i;
    EXPECT_STREQ(format->name, kOrder[i]);
    EXPECT_EQ(FindImageFormat((std::string("pic.") + format->endings[0]).c_str()), format);
    for (uint32_t j = 0; j < i; ++j) EXPECT_NE(GetImageFormat(j), format) << i << " " << j;
  }
  for (uint32_t past : {count, count + 1, UINT32_MAX}) {
    EXPECT_EQ(GetImageFormat(past), nullptr) << past;
  }
}

// Every ending a row lists finds that row, in both cases.
TEST(FindImageFormat, FindsEveryEndingOfTheTable) {
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    ASSERT_NE(format->endings[0], nullptr) << format->name << " has no ending";
    for (const char* const* ending = format->endings; *ending; ++ending) {
      std::string upper = *ending;
      for (char& c : upper) c = static_cast<char>(toupper(c));
      EXPECT_EQ(FindImageFormat((std::string("pic.") + *ending).c_str()), format) << *ending;
      EXPECT_EQ(FindImageFormat(("PIC." + upper).c_str()), format) << upper;
    }
  }
}

TEST(SniffImageFormat, KnowsEachFormatsFiles) {
  for (const Sample& s : Samples()) {
    const ImageFormat* found = SniffImageFormat(s.file.data(), s.file.size());
    EXPECT_EQ(found, &FormatNamed(s.format)) << s.format << " " << s.kind;
  }
}

TEST(SniffImageFormat, KnowsNoJunk) {
  const std::string texts[] = {"", "B", "BN not a bitmap", "GIF90a and then some more bytes",
                               "plain text that is no picture at all"};
  for (const std::string& text : texts) {
    EXPECT_EQ(SniffImageFormat(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              nullptr)
        << text;
  }
  const Bytes blocks[] = {Bytes(64, 0), Bytes(64, 0xFF), Bytes{10, 6, 1, 8}};
  for (const Bytes& block : blocks) {
    EXPECT_EQ(SniffImageFormat(block.data(), block.size()), nullptr);
  }
  EXPECT_EQ(SniffImageFormat(nullptr, 10), nullptr);
}

// Each format of the table has samples here, and its readers take them.
TEST(FormatTable, EveryFormatReadsItsSamples) {
  std::vector<Sample> samples = Samples();
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    if (!format->readFile) continue;  // a texture file: texture_file_test.cpp
    int count = 0;
    for (const Sample& s : samples) {
      if (std::string(s.format) != format->name) continue;
      ++count;
      SCOPED_TRACE(std::string(s.format) + " " + s.kind);
      std::string path = WriteTempFile(std::string("sample.") + format->endings[0], s.file);
      Decoded fromFile = Decode(format->readFile, path);
      EXPECT_EQ(fromFile.result, 1) << fromFile.printed;
      EXPECT_EQ(GetImageError(), kImageOk);
      Decoded fromMemory = CaptureRead([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
        return format->readMemory(path.c_str(), s.file.data(), s.file.size(), p, w, h, c);
      });
      EXPECT_EQ(fromMemory.result, 1) << fromMemory.printed;
      EXPECT_EQ(fromMemory.pixels, fromFile.pixels);
    }
    EXPECT_GT(count, 0) << format->name << " has no sample in this test";
  }
}

const int32_t kSentinel = -77;
unsigned char g_sentinelByte;  // its address is the sentinel buffer

// What a refused read left: the result and whether the out-parameters are
// as they were before it.
struct Refusal {
  int result;
  bool untouched;
  std::string printed;
};

template <typename Read>
Refusal ReadRefused(Read read) {
  unsigned char* sentinelPixels = &g_sentinelByte;
  unsigned char* pixels = sentinelPixels;
  int32_t width = kSentinel, height = kSentinel, channels = kSentinel;
  testing::internal::CaptureStdout();
  int result = read(&pixels, &width, &height, &channels);
  Refusal r = {result,
               pixels == sentinelPixels && width == kSentinel && height == kSentinel &&
                   channels == kSentinel,
               testing::internal::GetCapturedStdout()};
  if (result == 1) free(pixels);
  return r;
}

// Inputs every reader refuses: nothing, junk, and each sample cut short.
std::vector<std::pair<std::string, Bytes>> RefusedInputs(const char* format) {
  std::string junk = "plain text that is no picture at all, and long enough to be read";
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"junk", Bytes(junk.begin(), junk.end())},
      {"zeros", Bytes(200, 0)},
  };
  for (const Sample& s : Samples()) {
    if (std::string(s.format) != format) continue;
    for (size_t size : {size_t{1}, size_t{10}, size_t{17}}) {
      inputs.push_back({std::string(s.kind) + " cut to " + std::to_string(size),
                        Bytes(s.file.begin(), s.file.begin() + size)});
    }
  }
  return inputs;
}

// A refusal hands over nothing and writes no out-parameter, from a file, a
// name that is missing, and memory; and it prints at most one line.
TEST(FormatTable, ARefusalLeavesTheOutParametersAlone) {
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    if (!format->readFile) continue;  // a texture file: texture_file_test.cpp
    for (const auto& input : RefusedInputs(format->name)) {
      SCOPED_TRACE(std::string(format->name) + ", " + input.first);
      std::string path = WriteTempFile(std::string("refused.") + format->endings[0], input.second);
      Refusal fromFile = ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
        return format->readFile(path.c_str(), p, w, h, c);
      });
      ImageError fileCause = GetImageError();
      Refusal fromMemory = ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
        return format->readMemory(path.c_str(), input.second.data(), input.second.size(), p, w, h,
                                  c);
      });
      EXPECT_EQ(fromFile.result, 0);
      EXPECT_NE(fileCause, kImageOk);
      EXPECT_TRUE(fromFile.untouched) << "from a file";
      EXPECT_EQ(fromMemory.result, 0);
      EXPECT_TRUE(fromMemory.untouched) << "from memory";
      EXPECT_EQ(fromMemory.printed, fromFile.printed);
      size_t lines = 0;
      for (char c : fromFile.printed) lines += c == '\n';
      EXPECT_LE(lines, 1u) << fromFile.printed;
    }
    std::string missing = TempPath(std::string("missing.") + format->endings[0]);
    Refusal gone = ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
      return format->readFile(missing.c_str(), p, w, h, c);
    });
    EXPECT_EQ(gone.result, 0);
    EXPECT_TRUE(gone.untouched) << format->name << ", a missing file";
    EXPECT_EQ(gone.printed, "");
    EXPECT_EQ(GetImageError(), kImageCannotOpen);
  }
}

std::vector<std::string> g_lines;
void Collect(const char* line, void* user) {
  g_lines.push_back(line);
  ++*static_cast<int*>(user);
}
void PrintAsBefore(const char* line, void*) {
  printf("%s\n", line);
}

// One test, so that the handler's changes come in this order in any run:
// printed as always, then to the handler, then nowhere.
TEST(ImageMessages, GoToTheHandlerOnceSetAndNowhereWhenSilenced) {
  struct Line {
    std::string path;
    const ImageFormat* format;
    Bytes file;
    std::string printed;  // before any handler
  };
  std::vector<Line> refusals;
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    for (const Sample& s : Samples()) {
      if (std::string(s.format) != format->name) continue;
      Bytes cut(s.file.begin(), s.file.begin() + 10);
      std::string path = WriteTempFile(std::string("said.") + format->endings[0], cut);
      Decoded d = Decode(format->readFile, path);
      ASSERT_EQ(d.result, 0);
      ASSERT_FALSE(d.printed.empty()) << format->name;
      ASSERT_EQ(d.printed.back(), '\n');
      refusals.push_back({path, format, cut, d.printed});
      break;
    }
  }
  // A name too long for any small buffer still comes whole.
  std::string longName(1500, 'n');
  longName += ".tga";
  Bytes cutTga = refusals.back().file;
  refusals.push_back({longName, refusals.back().format, cutTga,
                      "[ERROR] The file " + longName + " ends too soon\n"});

  int calls = 0;
  SetImageMessageHandler(Collect, &calls);
  for (const Line& r : refusals) {
    std::string expected = r.printed.substr(0, r.printed.size() - 1);
    g_lines.clear();
    calls = 0;
    Refusal fromMemory = ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
      return r.format->readMemory(r.path.c_str(), r.file.data(), r.file.size(), p, w, h, c);
    });
    EXPECT_EQ(fromMemory.printed, "");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(g_lines, std::vector<std::string>{expected});
    if (r.path != longName) {
      g_lines.clear();
      Refusal fromFile = ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
        return r.format->readFile(r.path.c_str(), p, w, h, c);
      });
      EXPECT_EQ(fromFile.printed, "");
      EXPECT_EQ(g_lines, std::vector<std::string>{expected});
    }
  }
  // A silent refusal (a BMP without its signature) calls nothing.
  g_lines.clear();
  Bytes notBmp = {'X', 'M', 0, 0};
  ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
    return ReadBmpFromMemory("x.bmp", notBmp.data(), notBmp.size(), p, w, h, c);
  });
  EXPECT_TRUE(g_lines.empty());

  SetImageMessageHandler(nullptr, nullptr);
  for (const Line& r : refusals) {
    Refusal silenced = ReadRefused([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* c) {
      return r.format->readMemory(r.path.c_str(), r.file.data(), r.file.size(), p, w, h, c);
    });
    EXPECT_EQ(silenced.result, 0);
    EXPECT_EQ(silenced.printed, "");
    EXPECT_EQ(GetImageError(), kImageTruncated);  // the cause is kept all the same
  }
  SetImageMessageHandler(PrintAsBefore, nullptr);  // for the tests after this one
}

}  // namespace
