// The program's own limits (SetImageLimits): every reader, the texture
// files' among them, reads a picture at each limit, refuses it one past
// with kImageTooLarge and its usual line before it allocates, and reads it
// again once the limits are set back to 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quillmere/image_readers.h>
#include <quillmere/texture_file.h>
#include "alloc_watch.h"
#include "format_files.h"
#include "png_files.h"
#include "read_both.h"
#include "test_support.h"
#include "texture_files.h"

namespace {

struct LimitCase {
  const char* name;
  const char* format;  // a row of the format table
  Bytes file;
  uint32_t width, height;
  uint64_t bytes;        // what maxBytes is held to: the pixel buffer, or the texture's block
  uint64_t handedOut;    // the buffer handed out, where that is less (0: bytes)
  const char* tooLarge;  // what the refusal says after the file's name
};

// 5 x 3 pictures (8 x 4 for the block formats), each of distinct pixels.
std::vector<LimitCase> LimitCases() {
  const int w = 5, h = 3;
  Bytes rgb = MakePicture(w, h);
  std::vector<Bytes> bmpRows, greyRows;
  for (int y = 0; y < h; ++y) {
    bmpRows.push_back(Bytes(rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3));
    greyRows.push_back(Bytes(rgb.begin() + y * w, rgb.begin() + (y + 1) * w));
  }
  PcxFile pcx = PcxPicture(w, h, 3, w);
  pcx.endPalette = false;
  pcx.scanlines.clear();
  for (int i = 0; i < 3 * h; ++i)
    pcx.scanlines.push_back(Bytes(rgb.begin() + i * w, rgb.begin() + (i + 1) * w));
  PcxFile pcxGrey = PcxPicture(w, h, 1, w);
  pcxGrey.scanlines = greyRows;
  Bytes pngRows;
  for (int y = 0; y < h; ++y) {
    pngRows.push_back(0);
    pngRows.insert(pngRows.end(), rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3);
  }
  DdsFile dds;
  dds.width = 8;
  SetDdsLevels(&dds, 2);  // 8 x 4 and 4 x 2: two blocks and one
  dds.data = Bytes(24, 0x5A);
  KtxFile ktx;
  ktx.width = 8;
  ktx.images = {{Bytes(16, 0x5A)}};
  Ktx2File ktx2;
  ktx2.width = 8;
  ktx2.levels = {Bytes(16, 0x5A)};
  std::string in = WritePpm("limits.ppm", w, h, rgb);
  std::string jpeg = TempPath("limits.jpg"), cmyk = TempPath("limits-cmyk.jpg");
  EXPECT_EQ(RunCommand("cjpeg -sample 1x1 " + in + " > " + jpeg), 0);
  EXPECT_EQ(RunCommand(std::string(kPillowPython) +
                       " -c \"import sys; from PIL import Image; "
                       "Image.open(sys.argv[1]).convert('CMYK').save(sys.argv[2])\" " +
                       in + " " + cmyk),
            0);
  const char* kLine = "is too large";
  std::vector<LimitCase> cases = {
      {"BMP 24-bit", "BMP", BuildBmp(BmpTrueColour(w, h, 24, BmpRows(bmpRows))), 5, 3, 45, 0,
       kLine},
      // Grey comes out one byte a pixel, and is held to that.
      {"BMP 8-bit grey", "BMP", BuildBmp(BmpIndexed(w, h, BmpGreyTable(), BmpRows(greyRows))), 5, 3,
       15, 0, kLine},
      {"PCX 3 planes", "PCX", BuildPcx(pcx), 5, 3, 45, 0, kLine},
      {"PCX grey", "PCX", BuildPcx(pcxGrey), 5, 3, 15, 0, kLine},
      {"TGA 24-bit", "TGA",
       BuildTga(TgaTrueColour(2, w, h, 24, Bytes(rgb.begin(), rgb.begin() + w * h * 3))), 5, 3, 45,
       0, "is too large: 5 x 3 pixels"},
      {"TGA run-length 32-bit", "TGA", BuildTga(TgaTrueColour(10, w, h, 32, Bytes(w * h * 4, 7))),
       5, 3, 60, 0, "is too large: 5 x 3 pixels"},
      {"PNG RGB", "PNG", BuildPng({PngHeader(w, h, 8, 2), PngData(pngRows), kPngEnd}), 5, 3, 45, 0,
       kLine},
      {"JPEG", "JPEG", ReadWholeFile(jpeg), 5, 3, 45, 0, kLine},
      // Decoded four bytes a pixel, then narrowed to three.
      {"JPEG CMYK", "JPEG", ReadWholeFile(cmyk), 5, 3, 60, 45, kLine},
      {"DDS BC1, two levels", "DDS", BuildDds(dds), 8, 4, 24, 0, kLine},
      {"KTX BC1", "KTX", BuildKtx(ktx), 8, 4, 16, 0, kLine},
      {"KTX2 BC1", "KTX2", BuildKtx2(ktx2), 8, 4, 16, 0, kLine},
      {"QOI RGB", "QOI", EncodeQoi(rgb, w, h, 3), 5, 3, 45, 0, kLine},
      {"GIF", "GIF",
       GifFile(w, h, {1, 2, 3, 4, 5, 6}, GifImage(0, 0, w, h, false, {}, 2, Bytes(15, 1))), 5, 3,
       45, 0, kLine},
      // libwebp holds a lossless frame four bytes a pixel beside ours.
      {"WebP lossless", "WebP",
       WebpFile(WebpChunk("VP8L", WebpOneColourLossless(w, h, false, 1, 2, 3, 4))), 5, 3, 60, 45,
       kLine},
      {"PSD RGB run-length", "PSD",
       PsdOf({Bytes(15, 1), Bytes(15, 2), Bytes(15, 3)}, w, h, 8, 3, true), 5, 3, 45, 0, kLine},
      {"PNM raw PPM", "PNM", Join({{'P', '6', ' ', '5', ' ', '3', ' ', '2', '5', '5', ' '}, rgb}),
       5, 3, 45, 0, kLine},
  };
#if defined(QUILLMERE_HAVE_AVIF)
  std::string png = TempPath("limits.png"), avif = TempPath("limits.avif");
  if (HaveTool("avifenc") && RunCommand("convert-im6.q16 " + in + " " + png) == 0 &&
      RunCommand("avifenc -s 10 " + png + " " + avif + " >/dev/null") == 0) {
    cases.push_back({"AVIF", "AVIF", ReadWholeFile(avif), 5, 3, 45, 0, kLine});
  }
#endif
#if defined(QUILLMERE_HAVE_JXL)
  std::string jxl = TempPath("limits.jxl");
  if (HaveTool("cjxl") && RunCommand("cjxl --quiet " + in + " " + jxl + " 2>/dev/null") == 0) {
    cases.push_back({"JPEG XL", "JPEG XL", ReadWholeFile(jxl), 5, 3, 45, 0, kLine});
  }
#endif
  return cases;
}

// One read of the file, from a file and from memory: its result, the line
// it printed and its cause, and the largest block the memory read took.
struct Outcome {
  int result;
  std::string printed;
  ImageError cause;
  uint64_t largestBlock;
};

Outcome ReadCase(const LimitCase& c, const std::string& path) {
  const ImageFormat& format = FormatNamed(c.format);
  Outcome out = {};
  if (format.readFile) {
    Decoded d = DecodeBoth(format, path, &out.cause);
    out.result = d.result;
    out.printed = d.printed;
    if (d.result == 1) {
      EXPECT_EQ(static_cast<uint64_t>(d.width) * d.height * d.channels,
                c.handedOut ? c.handedOut : c.bytes);
    }
    unsigned char* pixels = nullptr;
    int32_t width, height, channels;
    testing::internal::CaptureStdout();
    StartAllocWatch();
    int again = format.readMemory("limits", c.file.data(), c.file.size(), &pixels, &width, &height,
                                  &channels);
    out.largestBlock = StopAllocWatch().largestBlock;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(again, out.result);
    free(pixels);
    return out;
  }
  TextureData texture = {};
  testing::internal::CaptureStdout();
  out.result = ReadTextureFile(path.c_str(), &texture);
  out.printed = testing::internal::GetCapturedStdout();
  out.cause = GetImageError();
  if (out.result == 1) {
    EXPECT_EQ(texture.size, c.bytes);
  }
  FreeTextureData(&texture);
  testing::internal::CaptureStdout();
  StartAllocWatch();
  int again = ReadTextureFromMemory("limits", c.file.data(), c.file.size(), &texture);
  out.largestBlock = StopAllocWatch().largestBlock;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(again, out.result);
  FreeTextureData(&texture);
  // In place: no block to allocate, and refused all the same.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReadTextureInPlace("limits", c.file.data(), c.file.size(), &texture), out.result);
  testing::internal::GetCapturedStdout();
  FreeTextureData(&texture);
  return out;
}

struct ImageLimits : testing::Test {
  void TearDown() override { SetImageLimits(0, 0, 0); }
};

TEST_F(ImageLimits, EachReaderReadsAtEachLimitAndRefusesOnePast) {
  REQUIRE_TOOL("cjpeg");
  REQUIRE_TOOL(kPillowPython);
  for (const LimitCase& c : LimitCases()) {
    std::string path = WriteTempFile("limits", c.file);
    SetImageLimits(0, 0, 0);
    Outcome unlimited = ReadCase(c, path);
    ASSERT_EQ(unlimited.result, 1) << c.name << ": " << unlimited.printed;
    const struct {
      const char* limit;
      uint32_t width, height;
      uint64_t bytes;
    } limits[] = {
        {"width", c.width, 0, 0},
        {"height", 0, c.height, 0},
        {"bytes", 0, 0, c.bytes},
    };
    for (const auto& at : limits) {
      SCOPED_TRACE(std::string(c.name) + ", " + at.limit);
      SetImageLimits(at.width, at.height, at.bytes);
      Outcome read = ReadCase(c, path);
      EXPECT_EQ(read.result, 1) << read.printed;
      EXPECT_EQ(read.printed, "");
      SetImageLimits(at.width ? at.width - 1 : 0, at.height ? at.height - 1 : 0,
                     at.bytes ? at.bytes - 1 : 0);
      Outcome refused = ReadCase(c, path);
      EXPECT_EQ(refused.result, 0);
      EXPECT_EQ(refused.cause, kImageTooLarge) << GetImageErrorText(refused.cause);
      EXPECT_EQ(refused.printed, "[ERROR] The file " + path + " " + c.tooLarge + "\n");
      // Nothing as large as the picture was asked for.
      EXPECT_LT(refused.largestBlock, c.bytes);
    }
    SetImageLimits(0, 0, 0);
    EXPECT_EQ(ReadCase(c, path).result, 1) << c.name << ": the limits were not set back";
  }
}

// Limits above the readers' own change nothing: a maxBytes past 2^31 - 1
// is that, and a wide picture past a side is still refused by its reader.
TEST_F(ImageLimits, AboveTheReadersOwnChangeNothing) {
  Bytes huge = BuildTga(TgaTrueColour(2, 65535, 65535, 32, {}));
  std::string path = WriteTempFile("huge.tga", huge);
  SetImageLimits(UINT32_MAX, UINT32_MAX, UINT64_MAX);
  ImageError cause = kImageOk;
  Decoded d = DecodeBoth(FormatNamed("TGA"), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, kImageTooLarge);
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " is too large: 65535 x 65535 pixels\n");
}

}  // namespace
