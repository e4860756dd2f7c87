// Measures S3TC encoders against the source picture: the GL driver's own
// (glTexImage2D with a compressed internal format), stb_dxt and libsquish,
// and the registry's kTextureEncode load. Every encoding is read back from
// the GL with glGetTexImage, so the figures are what a program would draw.
// Prints PSNR over R, G, B (and over A for DXT5) and time a pixel; asserts
// nothing. Run under an X display: encoder_measure [assets/texture.bmp]
#include <GL/glut.h>

#include <GL/glext.h>
#include <squish.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// stb_dxt, compiled here: a yardstick (the library has encoders of its own).
#define STB_DXT_IMPLEMENTATION
#define STB_DXT_STATIC
#include <stb/stb_dxt.h>

#include <quillmere/image_readers.h>
#include <quillmere/texture_registry.h>

#include "block_encode.h"
#include "work_pool.h"

namespace {

typedef std::vector<unsigned char> Pixels;

// Rows lie tightly packed in pixels, channels interleaved, so its size is width * height *
// channels. Channels is 3 or 4 here, and that one number picks the GL formats, the block size and
// whether alpha is scored.
struct Picture {
  const char* label;
  int width, height, channels;
  Pixels pixels;
};

// A fixed seed gives the same grain on every run. The sequence runs on from one picture to the
// next, so adding or reordering MakePhoto calls changes the grain of those that follow.
unsigned g_seed = 12345;
int Noise(int spread) {
  // Unsigned arithmetic wraps by definition, where a signed product could overflow. The low bits
  // of such a generator repeat after short periods, so the result comes from the upper half. A
  // spread of 6 takes the remainder by 13, 0 to 12, and shifts it to -6 to 6.
  g_seed = g_seed * 1103515245u + 12345u;
  return static_cast<int>((g_seed >> 16) % (2 * spread + 1)) - spread;
}

int Clamp(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Smooth shapes under light grain, as a photograph has.
Picture MakePhoto(int size, int channels) {
  Picture p{channels == 4 ? "photo RGBA" : "photo RGB", size, size, channels, {}};
  p.pixels.resize(static_cast<size_t>(size) * size * channels);
  unsigned char* out = p.pixels.data();
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double u = x / static_cast<double>(size), v = y / static_cast<double>(size);
      double wave = std::sin(u * 19.0 + std::cos(v * 7.0) * 3.0) * std::sin(v * 13.0 + u * 5.0);
      int base[4] = {static_cast<int>(128 + 90 * wave + 30 * u),
                     static_cast<int>(110 + 70 * std::cos(v * 11.0 - u * 4.0)),
                     static_cast<int>(90 + 60 * u + 50 * v * wave),
                     static_cast<int>(128 + 120 * std::sin(u * 6.0 + v * 9.0))};
      // Alpha gets a spread of 2 against 6 for colour, so its gradient stays smoother.
      for (int c = 0; c < channels; ++c) *out++ = Clamp(base[c] + Noise(c == 3 ? 2 : 6));
    }
  }
  return p;
}

Picture ReadChecker(const char* path, int channels) {
  Picture p{channels == 4 ? "checker RGBA" : "checker RGB", 0, 0, channels, {}};
  unsigned char* pixels = nullptr;
  int32_t w = 0, h = 0, c = 0;
  // The copy below steps three bytes a pixel through the source, so any other channel count ends
  // the program here.
  if (!ReadBmp(path, &pixels, &w, &h, &c) || c != 3) {
    fprintf(stderr, "cannot read %s as 24-bit BMP\n", path);
    exit(1);
  }
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<size_t>(w) * h * channels);
  for (int32_t i = 0; i < w * h; ++i) {
    memcpy(&p.pixels[i * channels], &pixels[i * 3], 3);
    // Flat alpha bands, as a cut-out decal has.
    if (channels == 4) p.pixels[i * 4 + 3] = ((i % w) / 32) % 2 ? 255 : 64;
  }
  free(pixels);
  return p;
}

double Seconds() {
  // The clock's starting point is arbitrary, so only the difference of two calls means anything. A
  // steady clock isn't moved by changes to the system time.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

GLenum CompressedFormat(int channels) {
  // This choice has to agree with the alpha flag and block size in MeasureEncoder: DXT5 takes 16
  // bytes a block, DXT1 takes 8.
  return channels == 4 ? GL_COMPRESSED_RGBA_S3TC_DXT5_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
}
GLenum PixelFormat(int channels) {
  return channels == 4 ? GL_RGBA : GL_RGB;
}

// The 4 x 4 RGBA block at bx, by, edge pixels repeated.
void GatherBlock(const Picture& p, int bx, int by, unsigned char* rgba) {
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Clamping keeps reads inside the picture when a side isn't a multiple of 4. At width 10,
      // block 2 covers columns 8 to 11, and columns 10 and 11 both take column 9.
      int sx = bx * 4 + x < p.width ? bx * 4 + x : p.width - 1;
      int sy = by * 4 + y < p.height ? by * 4 + y : p.height - 1;
      const unsigned char* s = &p.pixels[(static_cast<size_t>(sy) * p.width + sx) * p.channels];
      unsigned char* d = rgba + (y * 4 + x) * 4;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // Opaque alpha matters even for DXT1, since squish encodes pixels with alpha below 128 as
      // transparent in that format.
      d[3] = p.channels == 4 ? s[3] : 255;
    }
  }
}

struct Encoder {
  const char* label;
  // Reads 64 bytes, 16 RGBA pixels row by row, and writes 8 bytes, or 16 when alpha is set. The
  // wrappers below bring both libraries to this one signature; their own argument orders differ.
  void (*encode)(const unsigned char* rgba, unsigned char* block, bool alpha);
};

void StbNormal(const unsigned char* rgba, unsigned char* block, bool alpha) {
  stb_compress_dxt_block(block, rgba, alpha, STB_DXT_NORMAL);
}
void StbHigh(const unsigned char* rgba, unsigned char* block, bool alpha) {
  stb_compress_dxt_block(block, rgba, alpha, STB_DXT_HIGHQUAL);
}
void SquishRange(const unsigned char* rgba, unsigned char* block, bool alpha) {
  squish::Compress(rgba, block, (alpha ? squish::kDxt5 : squish::kDxt1) | squish::kColourRangeFit);
}
void SquishCluster(const unsigned char* rgba, unsigned char* block, bool alpha) {
  squish::Compress(rgba, block,
                   (alpha ? squish::kDxt5 : squish::kDxt1) | squish::kColourClusterFit);
}
void SquishIterative(const unsigned char* rgba, unsigned char* block, bool alpha) {
  squish::Compress(rgba, block,
                   (alpha ? squish::kDxt5 : squish::kDxt1) | squish::kColourIterativeClusterFit);
}

// Rows are printed in this order. A further encoder needs a wrapper and an entry here.
const Encoder kEncoders[] = {
    {"stb_dxt", StbNormal},
    {"stb_dxt HIGHQUAL", StbHigh},
    {"squish range fit", SquishRange},
    {"squish cluster fit", SquishCluster},
    {"squish iterative cluster fit", SquishIterative},
};

struct Quality {
  double rgb, alpha;
};

double Psnr(double squaredError, double count) {
  // An exact match would divide by zero, so it counts as infinite.
  if (squaredError == 0) return INFINITY;
  // The mean squared error is squaredError / count, set against the peak 255 squared. If every
  // sample is off by 1, the two are equal and the result is about 48.13 dB.
  return 10.0 * std::log10(255.0 * 255.0 * count / squaredError);
}

// Reads level 0 of the bound texture back and compares it with the source.
Quality ReadBackQuality(const Picture& p) {
  Pixels back(p.pixels.size());
  // With the default alignment of 4, GL would pad RGB rows whose byte length isn't a multiple of 4
  // and write past the end of back.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, PixelFormat(p.channels), GL_UNSIGNED_BYTE, back.data());
  double rgb = 0, alpha = 0;
  for (size_t i = 0; i < back.size(); ++i) {
    double d = static_cast<double>(back[i]) - p.pixels[i];
    (p.channels == 4 && i % 4 == 3 ? alpha : rgb) += d * d;
  }
  double pixelCount = static_cast<double>(p.width) * p.height;
  // Three colour samples a pixel go into the first count, one into the second. The 0 for RGB
  // pictures is never printed, as PrintRow shows a dash instead.
  return {Psnr(rgb, pixelCount * 3), p.channels == 4 ? Psnr(alpha, pixelCount) : 0};
}

void PrintRow(const char* label, Quality q, double nsPerPixel, bool alpha) {
  if (alpha) {
    printf("| %-34s | %6.2f | %6.2f | %7.1f |\n", label, q.rgb, q.alpha, nsPerPixel);
  } else {
    printf("| %-34s | %6.2f |    -   | %7.1f |\n", label, q.rgb, nsPerPixel);
  }
}

// The texture stays bound on return, which the uploads and ReadBackQuality rely on.
GLuint FreshTexture() {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  return texture;
}

void MeasureDriver(const Picture& p) {
  GLuint texture = FreshTexture();
  // The rows handed over have no padding, which the default alignment would assume for some RGB
  // widths.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  double start = Seconds();
  glTexImage2D(GL_TEXTURE_2D, 0, CompressedFormat(p.channels), p.width, p.height, 0,
               PixelFormat(p.channels), GL_UNSIGNED_BYTE, p.pixels.data());
  // GL may return before the work is done. Waiting here puts the driver's encoding inside the
  // measured time, while the read-back falls outside it.
  glFinish();
  double elapsed = Seconds() - start;
  PrintRow("GL driver (glTexImage2D)", ReadBackQuality(p),
           elapsed * 1e9 / (static_cast<double>(p.width) * p.height), p.channels == 4);
  glDeleteTextures(1, &texture);
}

// One thread, so the figures compare the encoders themselves.
void MeasureEncoder(const Picture& p, const Encoder& e) {
  bool alpha = p.channels == 4;
  // Rounding up gives partly filled edge blocks a place: width 10 needs 3 blocks. A 1024x1024 RGB
  // picture has 256 * 256 blocks of 8 bytes, 524288 in all, and GL rejects an upload whose size
  // doesn't match.
  int bw = (p.width + 3) / 4, bh = (p.height + 3) / 4, blockBytes = alpha ? 16 : 8;
  Pixels blocks(static_cast<size_t>(bw) * bh * blockBytes);
  unsigned char rgba[64];
  double start = Seconds();
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      GatherBlock(p, bx, by, rgba);
      // Blocks are stored row by row from the first, the order GL expects. The time includes
      // gathering the pixels but not the upload.
      e.encode(rgba, &blocks[(static_cast<size_t>(by) * bw + bx) * blockBytes], alpha);
    }
  }
  double elapsed = Seconds() - start;
  GLuint texture = FreshTexture();
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, CompressedFormat(p.channels), p.width, p.height, 0,
                         static_cast<GLsizei>(blocks.size()), blocks.data());
  PrintRow(e.label, ReadBackQuality(p), elapsed * 1e9 / (static_cast<double>(p.width) * p.height),
           alpha);
  glDeleteTextures(1, &texture);
}

void MeasurePicture(const Picture& p) {
  printf("\n%s, %dx%d\n\n", p.label, p.width, p.height);
  printf("| %-34s | RGB dB | A dB   | ns/px   |\n", "encoder (one thread)");
  // The 36 dashes match the 34 columns of the label plus a space on either side, as in PrintRow.
  printf("|%s|-------:|-------:|--------:|\n", std::string(36, '-').c_str());
  MeasureDriver(p);
  for (const Encoder& e : kEncoders) MeasureEncoder(p, e);
}

// Whole loads through the registry, picture in memory as a TGA, so the
// figures include reading, encoding on every core and the upload.
Pixels MakeTga(const Picture& p) {
  // An 18-byte TGA header, zero except for the fields set below: type 2 is uncompressed true
  // colour, and the sizes are 16-bit, low byte first. A width of 4096 is stored as 0, 16.
  Pixels out(18, 0);
  out[2] = 2;
  out[12] = p.width & 0xff;
  out[13] = p.width >> 8;
  out[14] = p.height & 0xff;
  out[15] = p.height >> 8;
  out[16] = p.channels * 8;
  for (size_t i = 0; i < p.pixels.size(); i += p.channels) {
    out.push_back(p.pixels[i + 2]);  // stored B, G, R(, A)
    out.push_back(p.pixels[i + 1]);
    out.push_back(p.pixels[i]);
    if (p.channels == 4) out.push_back(p.pixels[i + 3]);
  }
  return out;
}

// The library's encoder alone (no reading, no upload), on every CPU it may
// use, against stb_dxt on one thread.
void MeasureEncodeAlone(const Picture& p) {
  Pixels blocks(quillmere::LevelBytes(p.channels == 4 ? quillmere::kBc3 : quillmere::kBc1,
                                      p.channels, p.width, p.height));
  // Larger than any real run, so the first one always replaces it. Keeping the shortest of three
  // drops delays caused by other work on the machine.
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    double start = Seconds();
    quillmere::EncodeBlocks(p.pixels.data(), p.width, p.height, p.channels,
                            p.channels == 4 ? quillmere::kBc3 : quillmere::kBc1, blocks.data());
    best = std::min(best, Seconds() - start);
  }
  printf("\nEncoding %s %dx%d alone on %d CPUs: %.1f ms (%.2f ns a pixel)\n", p.label, p.width,
         p.height, quillmere::CountUsableCpus(), best * 1e3,
         best * 1e9 / (static_cast<double>(p.width) * p.height));
}

void MeasureLoads(const Picture& p) {
  Pixels file = MakeTga(p);
  printf("\nRegistry loads of %s %dx%d from memory (ms, best of 3)\n\n", p.label, p.width,
         p.height);
  printf("| flags                               | ms      | recorded bytes |\n");
  printf("|-------------------------------------|--------:|---------------:|\n");
  struct FlagCase {
    const char* label;
    uint32_t flags;
  } cases[] = {{"0 (uncompressed)", 0},
               {"kTextureCompress (driver)", kTextureCompress},
               {"kTextureEncode", kTextureEncode},
               {"kTextureCompress | kTextureMipmaps", kTextureCompress | kTextureMipmaps},
               {"kTextureEncode | kTextureMipmaps", kTextureEncode | kTextureMipmaps}};
  // Reading is timed by itself first, as a baseline for judging how much of each load below goes
  // on encoding and upload.
  double bestRead = 1e30;
  for (int run = 0; run < 3; ++run) {
    unsigned char* pixels = nullptr;
    int32_t w = 0, h = 0, channels = 0;
    double start = Seconds();
    ReadTgaFromMemory("measure.tga", file.data(), file.size(), &pixels, &w, &h, &channels);
    bestRead = std::min(bestRead, Seconds() - start);
    free(pixels);
  }
  printf("| %-35s | %7.1f | %14s |\n", "reading alone, no texture", bestRead * 1e3, "-");
  for (const FlagCase& c : cases) {
    double best = 1e30;
    uint32_t bytes = 0;
    for (int run = 0; run < 3; ++run) {
      double start = Seconds();
      GLuint texture = LoadTextureFromMemory("measure.tga", file.data(), file.size(), c.flags);
      // Waits for the upload, and for any encoding by the driver, so that both count towards the
      // load.
      glFinish();
      double elapsed = Seconds() - start;
      if (elapsed < best) best = elapsed;
      // The size has to be asked for before the texture is released. Each run releases its own, so
      // textures don't pile up between runs.
      bytes = GetTextureSize(texture);
      ReleaseTexture(texture);
    }
    printf("| %-35s | %7.1f | %14u |\n", c.label, best * 1e3, bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* checker = argc > 1 ? argv[1] : "assets/texture.bmp";
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowSize(64, 64);
  // Creating the window also makes its GL context current, so every Measure call that touches GL
  // has to come after it. Textures are read back directly, so the window can stay hidden and no
  // main loop is needed.
  glutCreateWindow("encoder-measure");
  glutHideWindow();

  MeasurePicture(MakePhoto(1024, 3));
  MeasurePicture(ReadChecker(checker, 3));
  MeasurePicture(MakePhoto(1024, 4));
  MeasurePicture(ReadChecker(checker, 4));
  // These have 16 times the pixels of the 1024 pictures, which makes the millisecond timings
  // steadier. Both are kept, as each is used twice.
  Picture large = MakePhoto(4096, 3), largeAlpha = MakePhoto(4096, 4);
  MeasureEncodeAlone(large);
  MeasureEncodeAlone(largeAlpha);
  MeasureLoads(large);
  MeasureLoads(largeAlpha);
  return 0;
}
