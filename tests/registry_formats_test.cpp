// The newer picture formats through the GL: LoadTexture on a file of each,
// and LoadTextureFromMemory on its bytes under a name with no ending (the
// signature picks the reader), give the texture the reader's own picture,
// read back from the GL.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quillmere/texture_registry.h>
#include "format_files.h"
#include "gl_context.h"
#include "test_support.h"

namespace {

// Each case carries a function that builds a small file in one format, by hand or with an outside
// encoder, and the test calls it only when that case runs. The test decodes the bytes directly
// with the format's reader, then loads them through the registry from a file and from memory, and
// compares both textures with the decoded picture. Because the reference is the reader's output
// and not the source picture, lossy encoders will do. An empty file skips its case.
struct FormatCase {
  const char* name;
  const char* format;  // the row of the format table that reads it
  const char* ending;
  Bytes (*make)();  // the file; empty when its encoder is missing
};

// GoogleTest prints a case through this; without it a failure would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const FormatCase& c) {
  return out << c.name;
}

Bytes QoiRgba() {
  Bytes rgba;
  // With i from 0 to 14, red ends at 238 and alpha falls from 200 to 186, so no value wraps and no
  // pixel is opaque.
  for (int i = 0; i < 5 * 3; ++i)
    PutBytes(&rgba, {uint8_t(i * 17), uint8_t(i), 9, uint8_t(200 - i)});
  return EncodeQoi(rgba, 5, 3, 4);
}
Bytes QoiRgb() {
  return EncodeQoi(MakePicture(7, 2), 7, 2, 3);
}

Bytes PnmGrey() {
  std::string header = "P5\n# grey\n6 3 1000\n";
  Bytes file(header.begin(), header.end());
  // A maxval above 255 takes two bytes a sample, high byte first. The last sample is 17 * 50 =
  // 850, within the maxval of 1000, and is written as 3 and 82.
  for (int i = 0; i < 18; ++i) PutBytes(&file, {uint8_t(i * 50 >> 8), uint8_t(i * 50)});
  return file;
}
Bytes PnmRgb() {
  std::string header = "P6 5 2 255\n";
  Bytes file(header.begin(), header.end());
  PutBytes(&file, MakePicture(5, 2));
  return file;
}

// Made by Pillow; empty when it is missing.
Bytes PillowGif(const char* save) {
  if (!HaveTool(kPillowPython)) return {};
  std::string in = WritePpm("registry-gif.ppm", 9, 5, MakePicture(9, 5));
  std::string out = TempPath("registry.gif");
  // The save expression sits inside shell double quotes, so its Python strings must use single
  // quotes. A failed run gives an empty file too, and so a skip.
  if (RunCommand(std::string(kPillowPython) +
                 " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); " + save +
                 "\" " + in + " " + out) != 0) {
    return {};
  }
  return ReadWholeFile(out);
}
Bytes GifRgb() {
  return PillowGif("im.convert('P').save(sys.argv[2], format='GIF')");
}
Bytes GifTransparent() {
  return PillowGif("im.convert('P').save(sys.argv[2], format='GIF', transparency=0)");
}

// Made by Pillow from the picture with alpha; empty when it is missing.
Bytes PillowWebp(const char* options) {
  if (!HaveTool(kPillowPython)) return {};
  std::string in = WritePpm("registry-webp.ppm", 9, 5, MakePicture(9, 5));
  std::string out = TempPath("registry.webp");
  // The options end the argument list of a.save, so they must be Python keyword arguments. The
  // picture's grey values become its alpha.
  if (RunCommand(std::string(kPillowPython) +
                 " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                 "a = im.convert('RGBA'); a.putalpha(im.convert('L')); a.save(sys.argv[2], "
                 "format='WEBP', " +
                 options + ")\" " + in + " " + out) != 0) {
    return {};
  }
  return ReadWholeFile(out);
}
Bytes WebpLossyAlpha() {
  return PillowWebp("quality=80");
}
Bytes WebpLosslessRgb() {
  // Built in memory, so this case needs no encoder.
  return WebpFile(WebpChunk("VP8L", WebpOneColourLossless(6, 3, false, 30, 60, 90, 255)));
}

// Made by ImageMagick; empty when it is missing.
Bytes PsdRgb() {
  if (!HaveTool(kImageMagick)) return {};
  std::string in = WritePpm("registry-psd.ppm", 7, 4, MakePicture(7, 4));
  std::string out = TempPath("registry.psd");
  if (RunCommand(std::string(kImageMagick) + " " + in + " -compress RLE " + out) != 0) return {};
  return ReadWholeFile(out);
}
Bytes PsdCmykAlpha() {
  // Five planes of 3 * 2 = 6 bytes: four of one value each for the inks, then a ramp.
  return PsdOf(
      {Bytes(6, 255), Bytes(6, 0), Bytes(6, 128), Bytes(6, 200), {0, 50, 100, 150, 200, 255}}, 3, 2,
      8, 4, false);
}

// Made by avifenc; empty when it is missing.
Bytes AvifRgb() {
  std::string in = WritePpm("registry-avif.ppm", 6, 5, MakePicture(6, 5));
  std::string png = TempPath("registry-avif.png"), out = TempPath("registry.avif");
  // The PPM is turned into a PNG first, and avifenc reads that; a failure of either step skips the
  // case.
  if (!HaveTool("avifenc") || RunCommand(std::string(kImageMagick) + " " + in + " " + png) != 0 ||
      RunCommand("avifenc -s 10 " + png + " " + out + " >/dev/null") != 0) {
    return {};
  }
  return ReadWholeFile(out);
}

// Made by cjxl; empty when it is missing.
Bytes JxlRgb() {
  std::string in = WritePpm("registry-jxl.ppm", 6, 5, MakePicture(6, 5));
  std::string out = TempPath("registry.jxl");
  if (!HaveTool("cjxl") || RunCommand("cjxl --quiet " + in + " " + out + " 2>/dev/null") != 0) {
    return {};
  }
  return ReadWholeFile(out);
}

const FormatCase kCases[] = {
    {"QOI RGBA", "QOI", "qoi", QoiRgba},
    {"QOI RGB", "QOI", "qoi", QoiRgb},
    {"PNM grey of maxval 1000", "PNM", "pgm", PnmGrey},
    {"PNM RGB", "PNM", "ppm", PnmRgb},
    {"GIF RGB", "GIF", "gif", GifRgb},
    {"GIF with a transparent index", "GIF", "gif", GifTransparent},
    {"WebP lossy with alpha", "WebP", "webp", WebpLossyAlpha},
    {"WebP lossless RGB", "WebP", "webp", WebpLosslessRgb},
    {"PSD RGB", "PSD", "psd", PsdRgb},
    {"PSD CMYK and alpha", "PSD", "psd", PsdCmykAlpha},
#if defined(QUILLMERE_HAVE_AVIF)
    {"AVIF RGB", "AVIF", "avif", AvifRgb},
#endif
#if defined(QUILLMERE_HAVE_JXL)
    {"JPEG XL RGB", "JPEG XL", "jxl", JxlRgb},
#endif
};

// The level as the GL holds it, in the picture's channels.
Bytes ReadLevel(int width, int height, int channels) {
  // The core profile has no GL_ALPHA format, so a one-channel picture is read back as red there.
  GLenum format = channels == 3     ? GL_RGB
                  : channels == 4   ? GL_RGBA
                  : InCoreProfile() ? GL_RED
                                    : GL_ALPHA;
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  // The default alignment of 4 would pad rows: the 7 pixel wide RGB picture has rows of 21 bytes,
  // which would be spaced 24 apart and overrun the 42 byte buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

struct RegistryFormats : testing::TestWithParam<FormatCase> {
  void SetUp() override {
    EnsureGlContext();
    // Loading a name already held gives back its texture, and cases share "no ending" and the path
    // for their ending, so a leftover would stand in for this case's picture.
    ReleaseAllTextures();
  }
  void TearDown() override { ReleaseAllTextures(); }
};

TEST_P(RegistryFormats, LoadTextureUploadsTheReadersPicture) {
  const FormatCase& c = GetParam();
  Bytes file = c.make();
  if (file.empty()) GTEST_SKIP() << "no encoder for " << c.name;
  const ImageFormat& format = FormatNamed(c.format);
  Decoded want = CaptureRead([&](unsigned char** p, int32_t* w, int32_t* h, int32_t* n) {
    return format.readMemory("want", file.data(), file.size(), p, w, h, n);
  });
  // Without a decoded picture there is nothing to compare with, so the case ends here.
  ASSERT_EQ(want.result, 1) << want.printed;
  std::string path = WriteTempFile(std::string("picture.") + c.ending, file);
  GLuint fromFile = LoadTexture(path.c_str(), false);
  GLuint fromMemory = LoadTextureFromMemory("no ending", file.data(), file.size(), 0);
  for (GLuint texture : {fromFile, fromMemory}) {
    ASSERT_NE(texture, 0u) << GetTextureError();
    TextureInfo info;
    ASSERT_EQ(GetTextureInfo(texture, &info), 1);
    EXPECT_EQ(info.width, want.width);
    EXPECT_EQ(info.height, want.height);
    EXPECT_EQ(info.topRowFirst, 0);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows are compared in the order the reader gave them. The bool keeps a mismatch from dumping
    // both pictures.
    EXPECT_TRUE(ReadLevel(want.width, want.height, want.channels) == want.pixels);
  }
  // Textures are held by name, so equal bytes under two names make two textures.
  EXPECT_NE(fromFile, fromMemory);
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryFormats, testing::ValuesIn(kCases), CaseName<FormatCase>);

}  // namespace
