// Whole loads: from a file name to a texture the GL holds (read, decode,
// encode where asked, upload, glFinish), for our registry and for the
// peers doing the same job, timed in rounds as the readers are. Each
// texture is also read back once with glGetTexImage and compared with the
// picture in the file (PSNR over R, G, B, and over alpha where the picture
// has one).
#define GL_GLEXT_PROTOTYPES
#include <GL/glut.h>
// glext.h after gl.h, which glut.h brings
#include <GL/glext.h>

#include <IL/il.h>
#include <SOIL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>
#include <quillmere/texture_registry.h>
#include "bench.h"

// The first is the pair most compared with the second: our own encoder
// against the driver's.
enum Loader { kEncode, kDriver, kPlain, kSoilDxt, kStbDxt, kDevilDxt, kLoaderCount };

// Indexed by Loader, so the entries must stay in the enum's order. The backticks are Markdown,
// since the names go straight into the table's cells.
static const char* const kLoaderNames[kLoaderCount] = {
    "ours, `LoadTextureWithFlags(name, kTextureEncode)`",
    "ours, `LoadTexture(name, true)` (the driver encodes)",
    "ours, `LoadTexture(name, false)` (uncompressed)",
    "SOIL, `SOIL_FLAG_COMPRESS_TO_DXT`",
    "stb_image + stb_dxt + `glCompressedTexImage2D`",
    "DevIL + `ilGetDXTCData` + `glCompressedTexImage2D`",
};

// Decides which medians may count as the fastest peer in Table. The driver's encoding and the
// uncompressed load are left out: both go through our own registry.
static bool IsPeer(Loader loader) {
  return loader == kSoilDxt || loader == kStbDxt || loader == kDevilDxt;
}

// Works on whatever is bound to GL_TEXTURE_2D. The minifying filter matters most: GL's default one
// samples mipmaps, and a texture with level 0 alone would then be incomplete.
static void SetTextureParameters() {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
}

// Shared by the stb_dxt and DevIL paths. The blocks must be DXT5 when alpha is set and DXT1
// otherwise, and bytes must be exactly what that format takes for the size, or GL rejects the
// upload. GL copies the blocks during the call, so the caller keeps ownership and may free them on
// return.
static GLuint UploadCompressed(const unsigned char* blocks, size_t bytes, int width, int height,
                               bool alpha) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  SetTextureParameters();
  glCompressedTexImage2D(GL_TEXTURE_2D, 0,
                         alpha ? GL_COMPRESSED_RGBA_S3TC_DXT5_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT,
                         width, height, 0, static_cast<GLsizei>(bytes), blocks);
  return texture;
}

// stb_dxt encodes one 4x4 block of R, G, B, A at a time; the caller pads
// the picture's edges (here by repeating the last row and column).
static GLuint LoadStbDxt(const char* path) {
  int width, height, channels;
  // Asking for 0 channels keeps the file's own count, so channels is also the stride of a pixel in
  // the buffer.
  unsigned char* pixels = StbLoad(path, &width, &height, &channels, 0);
  if (!pixels) return 0;
  // Two channels are grey with alpha, four are R, G, B, A; one and three have no alpha and become
  // DXT1.
  bool alpha = channels == 2 || channels == 4;
  size_t blockBytes = alpha ? 16 : 8;
  // Rounded up, so a partial block at the edge still gets a whole one: a width of 5 gives (5 + 3)
  // / 4 = 2 blocks. A 256x256 picture makes 64 * 64 blocks, 32768 bytes as DXT1 and 65536 as DXT5.
  int blocksWide = (width + 3) / 4, blocksHigh = (height + 3) / 4;
  size_t bytes = static_cast<size_t>(blocksWide) * blocksHigh * blockBytes;
  unsigned char* blocks = static_cast<unsigned char*>(malloc(bytes));
  unsigned char* out = blocks;
  for (int by = 0; by < blocksHigh; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      unsigned char rgba[64];
      for (int i = 0; i < 16; ++i) {
        // i runs through the block row by row: i = 6 is column 2 of row 1. The clamp does the
        // padding: at width 5 the second block asks for columns 4 to 7 and gets column 4 each
        // time.
        int x = std::min(bx * 4 + i % 4, width - 1), y = std::min(by * 4 + i / 4, height - 1);
        const unsigned char* p = pixels + (static_cast<size_t>(y) * width + x) * channels;
        unsigned char* q = rgba + i * 4;
        if (channels >= 3) {
          q[0] = p[0];
          q[1] = p[1];
          q[2] = p[2];
        } else {
          // Grey is spread over R, G and B, since the encoder takes only four-channel blocks.
          q[0] = q[1] = q[2] = p[0];
        }
        // Alpha is the last channel in both layouts, index 1 of two or 3 of four.
        q[3] = alpha ? p[channels - 1] : 255;
      }
      StbCompressBlock(out, rgba, alpha);
      out += blockBytes;
    }
  }
  StbFree(pixels);
  GLuint texture = UploadCompressed(blocks, bytes, width, height, alpha);
  free(blocks);
  return texture;
}

static GLuint LoadDevilDxt(const char* path) {
  ILuint image;
  // DevIL works on the bound image, so the load, the queries and the DXT call below all refer to
  // this one.
  ilGenImages(1, &image);
  ilBindImage(image);
  GLuint texture = 0;
  if (ilLoadImage(path)) {
    int width = ilGetInteger(IL_IMAGE_WIDTH), height = ilGetInteger(IL_IMAGE_HEIGHT);
    int format = ilGetInteger(IL_IMAGE_FORMAT);
    bool alpha = format == IL_RGBA || format == IL_BGRA || format == IL_LUMINANCE_ALPHA;
    ILenum dxt = alpha ? IL_DXT5 : IL_DXT1;
    // With no buffer the call only reports the size needed; the second call below fills the
    // buffer. The upload goes ahead only if that call gives the same size, otherwise texture stays
    // 0 and the load counts as failed.
    ILuint bytes = ilGetDXTCData(nullptr, 0, dxt);
    unsigned char* blocks = static_cast<unsigned char*>(malloc(bytes));
    if (blocks && ilGetDXTCData(blocks, bytes, dxt) == bytes)
      texture = UploadCompressed(blocks, bytes, width, height, alpha);
    free(blocks);
  }
  // Reached on success and failure alike, so no image is left over from one round to the next.
  ilDeleteImages(1, &image);
  return texture;
}

// The one way in for both the check and the timing, so both measure the same work. A return of 0
// means failure, whichever loader ran.
static GLuint Load(Loader loader, const char* path) {
  switch (loader) {
    case kEncode:
      return LoadTextureWithFlags(path, kTextureEncode);
    case kDriver:
      return LoadTexture(path, true);
    case kPlain:
      return LoadTexture(path, false);
    case kSoilDxt:
      return SOIL_load_OGL_texture(path, SOIL_LOAD_AUTO, SOIL_CREATE_NEW_ID,
                                   SOIL_FLAG_COMPRESS_TO_DXT);
    case kStbDxt:
      return LoadStbDxt(path);
    case kDevilDxt:
      return LoadDevilDxt(path);
    default:
      return 0;
  }
}

// Must follow each successful load with the loader that made it. The registry's three loaders
// ignore the texture argument, because the registry owns those names; the peers' textures belong
// to this code and are deleted directly.
static void Unload(Loader loader, GLuint texture) {
  if (loader == kEncode || loader == kDriver || loader == kPlain)
    ReleaseAllTextures();  // the registry would otherwise hand back its texture
  else
    glDeleteTextures(1, &texture);
}

// CheckLoader fills all but seconds, which TimeLoads adds to. The other fields mean something only
// when loaded is true.
struct LoadResult {
  bool loaded;
  // Points at a string literal, so it is never freed and copies of the case may share it.
  const char* format;           // as the GL stores the texture
  double psnrRgb, psnrAlpha;    // dB; INFINITY when exact, NAN when not measured
  std::vector<double> seconds;  // one load a round
};

// One picture with the figures of each loader, results being indexed by Loader. The cases are
// value-initialised, so a loader that fails keeps an empty seconds list, which the tables skip.
struct LoadCase {
  std::string label;
  std::string path;
  Picture truth;  // top row first
  int rounds;
  LoadResult results[kLoaderCount];
};

// GL may report either the unsized or the sized name for an uncompressed texture, so both are
// accepted.
static const char* FormatName(GLint internalFormat) {
  switch (internalFormat) {
    case GL_COMPRESSED_RGB_S3TC_DXT1_EXT:
      return "DXT1";
    case GL_COMPRESSED_RGBA_S3TC_DXT1_EXT:
      return "DXT1 (alpha)";
    case GL_COMPRESSED_RGBA_S3TC_DXT3_EXT:
      return "DXT3";
    case GL_COMPRESSED_RGBA_S3TC_DXT5_EXT:
      return "DXT5";
    case GL_RGB:
    case GL_RGB8:
      return "RGB";
    case GL_RGBA:
    case GL_RGBA8:
      return "RGBA";
    default:
      return "other";
  }
}

// squaredError is a sum, not a mean; dividing it by samples happens inside the logarithm. A mean
// squared error of 1 gives 10 * log10(65025), about 48.13 dB. The zero case is taken first because
// it would divide by zero.
static double Psnr(double squaredError, size_t samples) {
  if (squaredError == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * samples / squaredError);
}

// The texture bound to GL_TEXTURE_2D against the picture, rows taken the
// way up that matches best (loaders differ in which row they upload first).
static void MeasureTexture(const Picture& truth, LoadResult* result) {
  GLint width = 0, height = 0, internalFormat = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
  result->format = FormatName(internalFormat);
  // Set before the size check, so a texture of the wrong size shows dashes instead of figures.
  result->psnrRgb = result->psnrAlpha = NAN;
  if (width != truth.width || height != truth.height) {
    result->format = "wrong size";
    return;
  }
  std::vector<unsigned char> back(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // GL decodes the blocks on this read, so the error covers everything lost on the way, by the
  // format as well as by the encoder.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
  double best = -1, bestAlpha = 0;
  for (bool flipped : {false, true}) {
    double colour = 0, alpha = 0;
    for (int y = 0; y < height; ++y) {
      const unsigned char* want =
          &truth.pixels[static_cast<size_t>(flipped ? height - 1 - y : y) * width * truth.channels];
      const unsigned char* have = &back[static_cast<size_t>(y) * width * 4];
      for (int x = 0; x < width; ++x, want += truth.channels, have += 4) {
        for (int i = 0; i < 3; ++i) {
          // A picture with one or two channels holds its grey in channel 0, and R, G and B are
          // each compared with it.
          double d = static_cast<double>(have[i]) - want[truth.channels >= 3 ? i : 0];
          colour += d * d;
        }
        // Alpha is measured for four channels only; for other pictures psnrAlpha stays NAN.
        if (truth.channels == 4) {
          double d = static_cast<double>(have[3]) - want[3];
          alpha += d * d;
        }
      }
    }
    // A negative best means no direction has been tried yet. Colour alone picks the direction and
    // alpha is taken from the same one, so both figures describe one reading of the texture. On a
    // tie the unflipped reading stays.
    if (best < 0 || colour < best) {
      best = colour;
      bestAlpha = alpha;
    }
  }
  size_t pixels = static_cast<size_t>(width) * height;
  result->psnrRgb = Psnr(best, pixels * 3);
  if (truth.channels == 4) result->psnrAlpha = Psnr(bestAlpha, pixels);
}

// Runs once per loader before any timing, and its loaded flag decides who takes part in TimeLoads.
// The binding before the measurement is needed because MeasureTexture reads the bound texture,
// which a loader need not leave bound.
static void CheckLoader(LoadCase* c, Loader loader) {
  LoadResult* result = &c->results[loader];
  result->loaded = false;
  GLuint texture = Load(loader, c->path.c_str());
  glFinish();
  if (texture == 0) return;
  result->loaded = true;
  glBindTexture(GL_TEXTURE_2D, texture);
  MeasureTexture(c->truth, result);
  Unload(loader, texture);
}

static void TimeLoads(LoadCase* c, const WholeLoadOptions& options) {
  std::vector<Loader> contenders;
  for (int l = 0; l < kLoaderCount; ++l)
    if (c->results[l].loaded) contenders.push_back(static_cast<Loader>(l));
  double start = NowSeconds();
  int round = 0;
  for (; round < options.maxRounds; ++round) {
    // The clock is looked at only between rounds, so every contender gets exactly one time per
    // round. At least minRounds are run, then more until secondsPerFile is used up, and never more
    // than maxRounds.
    if (round >= options.minRounds && NowSeconds() - start >= options.secondsPerFile) break;
    // The order holds positions in contenders, not Loader values: if kDriver failed its check,
    // position 1 is kPlain.
    for (int i : RoundOrder(static_cast<int>(contenders.size()), round)) {
      Loader loader = contenders[i];
      double before = NowSeconds();
      GLuint texture = Load(loader, c->path.c_str());
      // Inside the timed span, since GL may return from the upload before the work is done. Unload
      // comes after the time is taken and is not counted.
      glFinish();
      c->results[loader].seconds.push_back(NowSeconds() - before);
      Unload(loader, texture);
    }
  }
  c->rounds = round;
}

static std::string Decibels(double psnr) {
  // Covers what was not measured, such as the alpha of a picture without any.
  if (std::isnan(psnr)) return "—";
  if (std::isinf(psnr)) return "exact";
  char text[32];
  snprintf(text, sizeof text, "%.2f", psnr);
  return text;
}

static std::string Table(const std::vector<LoadCase>& cases) {
  std::string out =
      "| File | Loader | Stored as | Median ms | Fastest peer / this | Driver / this | "
      "PSNR R,G,B dB | PSNR A dB | Rounds |\n"
      "|---|---|---|---:|---:|---:|---:|---:|---:|\n";
  for (const LoadCase& c : cases) {
    // All medians are worked out before any row is written, because each row's ratios need the
    // fastest peer and the driver. A loader without times keeps 0, which counts as missing.
    double median[kLoaderCount] = {};
    double fastestPeer = 0;
    for (int l = 0; l < kLoaderCount; ++l) {
      if (!c.results[l].loaded || c.results[l].seconds.empty()) continue;
      median[l] = Summarise(c.results[l].seconds).median;
      if (IsPeer(static_cast<Loader>(l)) && (fastestPeer == 0 || median[l] < fastestPeer))
        fastestPeer = median[l];
    }
    for (int l = 0; l < kLoaderCount; ++l) {
      const LoadResult& r = c.results[l];
      if (!r.loaded || r.seconds.empty()) continue;
      Spread spread = Summarise(r.seconds);
      char row[768];
      // The ± figure is half the spread as a share of the median: low 9, high 11 and median 10 ms
      // give 10%. The ratios are the other's time over this one's, so above 1 this loader is
      // faster: 10 ms for the driver against 2 ms here prints 5.00. A missing figure prints as
      // 0.00.
      snprintf(row, sizeof row, "| %s | %s | %s | %.1f ±%.0f%% | %.2f | %.2f | %s | %s | %d |\n",
               c.label.c_str(), kLoaderNames[l], r.format, 1e3 * spread.median,
               100 * (spread.high - spread.low) / 2 / spread.median,
               fastestPeer > 0 ? fastestPeer / spread.median : 0,
               median[kDriver] > 0 ? median[kDriver] / spread.median : 0,
               Decibels(r.psnrRgb).c_str(), Decibels(r.psnrAlpha).c_str(), c.rounds);
      out += row;
    }
  }
  return out;
}

// How our own encoder stands against the goals for the compressed load: at
// least 3 times as fast as the fastest peer and 5 times as the driver's
// encoding, and at least as close to the source as stb_dxt.
static std::string EncodeGoals(const std::vector<LoadCase>& cases) {
  std::string out =
      "| File | `kTextureEncode` / fastest peer | / driver | PSNR R,G,B against stb_dxt | "
      "PSNR A against stb_dxt | Met |\n|---|---:|---:|---:|---:|---|\n";
  for (const LoadCase& c : cases) {
    const LoadResult& encode = c.results[kEncode];
    const LoadResult& stb = c.results[kStbDxt];
    if (!encode.loaded || encode.seconds.empty()) continue;
    double ours = Summarise(encode.seconds).median, fastestPeer = 0;
    for (Loader peer : {kSoilDxt, kStbDxt, kDevilDxt}) {
      const LoadResult& r = c.results[peer];
      if (!r.loaded || r.seconds.empty()) continue;
      double median = Summarise(r.seconds).median;
      if (fastestPeer == 0 || median < fastestPeer) fastestPeer = median;
    }
    const LoadResult& driver = c.results[kDriver];
    // A driver or peer without times gives a ratio of 0, which fails the goal.
    double overDriver = driver.seconds.empty() ? 0 : Summarise(driver.seconds).median / ours;
    double overPeer = fastestPeer > 0 ? fastestPeer / ours : 0;
    // NAN compares false: a missing figure fails the goal.
    bool rgbClose = stb.loaded && encode.psnrRgb >= stb.psnrRgb;
    // NAN on the stb_dxt side means no alpha was measured, and then there is nothing to match.
    bool alphaClose = std::isnan(stb.psnrAlpha) || encode.psnrAlpha >= stb.psnrAlpha;
    // With ours at 2 ms, the fastest peer at 7 and the driver at 12, the ratios are 3.5 and 6, and
    // both speed goals are met.
    bool met = overPeer >= 3 && overDriver >= 5 && rgbClose && alphaClose;
    char row[512];
    snprintf(row, sizeof row, "| %s | %.2f | %.2f | %s / %s | %s / %s | %s |\n", c.label.c_str(),
             overPeer, overDriver, Decibels(encode.psnrRgb).c_str(), Decibels(stb.psnrRgb).c_str(),
             Decibels(encode.psnrAlpha).c_str(), Decibels(stb.psnrAlpha).c_str(),
             met ? "yes" : "**no**");
    out += row;
  }
  return out;
}

// The shipped texture, top row first as the pictures written here are.
static bool ShippedTexture(LoadCase* c) {
  c->label = "texture.bmp (shipped checker) 256x256";
  c->path = std::string(QUILLMERE_ASSETS_DIR) + "/texture.bmp";
  unsigned char* pixels = nullptr;
  int32_t width, height, channels;
  if (!ReadBmp(c->path.c_str(), &pixels, &width, &height, &channels)) return false;
  c->truth = Picture{width, height, channels, {}};
  size_t rowBytes = static_cast<size_t>(width) * channels;
  c->truth.pixels.resize(rowBytes * height);
  // ReadBmp's rows come bottom first, so they are copied in reverse: at height 256, row 0 of truth
  // is row 255 of pixels.
  for (int32_t y = 0; y < height; ++y)
    memcpy(&c->truth.pixels[y * rowBytes], pixels + (height - 1 - y) * rowBytes, rowBytes);
  free(pixels);
  return true;
}

std::string WholeLoadTable(const char* directory, const WholeLoadOptions& options) {
  // GLUT ends the program when it cannot open a display, so this returns a note before glutInit is
  // reached.
  if (!getenv("DISPLAY")) return "No X display: whole loads not measured.\n";
  int argc = 1;
  char name[] = "quillmere_bench";
  char* argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB);
  glutInitWindowSize(64, 64);
  // Creating the window also makes its GL context current, which every load and query below
  // depends on.
  glutCreateWindow("quillmere_bench");

  std::vector<LoadCase> cases;
  for (int size : options.sizes) {
    for (const char* kindName : {"bmp24", "tga2_32"}) {
      // Both names must be in kFileKinds, as kind is used straight after the search.
      const FileKind* kind = nullptr;
      for (int k = 0; k < kFileKindCount; ++k)
        if (strcmp(kFileKinds[k].name, kindName) == 0) kind = &kFileKinds[k];
      LoadCase c{};
      c.label = std::string(kind->format == kBmp ? "BMP 24-bit photo " : "TGA 32-bit photo ") +
                std::to_string(size) + "x" + std::to_string(size);
      // Tested on the label, before the picture is written, so a size that is filtered out costs
      // no file.
      if (!options.filter.empty() && c.label.find(options.filter) == std::string::npos) continue;
      c.path = std::string(directory) + "/load_" + kindName + "_" + std::to_string(size) +
               (kind->format == kBmp ? ".bmp" : ".tga");
      if (!WriteBenchFile(*kind, size, c.path.c_str(), &c.truth)) continue;
      cases.push_back(c);
    }
  }
  LoadCase shipped{};
  if ((options.filter.empty() || std::string("texture.bmp").find(options.filter) == 0) &&
      ShippedTexture(&shipped))
    cases.push_back(shipped);

  for (LoadCase& c : cases) {
    // Every loader is checked before the rounds start, because TimeLoads picks its contenders from
    // the results.
    for (int l = 0; l < kLoaderCount; ++l) CheckLoader(&c, static_cast<Loader>(l));
    TimeLoads(&c, options);
    fprintf(stderr, "whole load %s: %d rounds\n", c.label.c_str(), c.rounds);
  }
  std::string out = Table(cases);
  out += "\nGoals of the compressed load:\n\n" + EncodeGoals(cases);
  // The written pictures stay on disk until now, since each check and each round opens its file by
  // name again.
  for (const LoadCase& c : cases)
    if (c.path.rfind(directory, 0) == 0) remove(c.path.c_str());
  return out;
}
