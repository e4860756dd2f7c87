// The block encoders compared on one core (scripts/bench): ours at both
// levels (EncodeBlocks at the best SIMD level the processor has, and its
// plain twin), stb_dxt (normal and high quality), libsquish (range fit,
// cluster fit, and iterative cluster fit on the 256x256 top left corner of
// each picture), nvcompress (-fast and its default; a process a picture,
// timed whole: it reads a PNG and writes a DDS) and Mesa's encoder, which
// kTextureCompress loads use (glTexImage2D of the pixels to a compressed
// format, timed with its glFinish, the blocks read back with
// glGetCompressedTexImage). The slowest (libsquish's cluster fits, ours'
// plain twin at the high level, nvcompress's default) take the first
// three pictures only.
//
// The pictures are 1024x1024 and photo-like, made once by ImageMagick as
// the batch and bake benchmarks make theirs: its fractal plasma softened
// by a 0.8-pixel blur, alpha from a second, blurrier plasma. BC1 takes
// R, G, B; BC3 R, G, B, A; BC4 R; BC5 R and G; "BC3's alpha" is BC3's
// alpha block alone (ours and stb_dxt's are their BC4 fit of the alpha
// channel, so it is timed as that). Every encoding is decoded as Mesa
// decodes it (encode/block_decode.h) and held against the source: PSNR
// over R, G, B together for BC1 and BC3, over each channel for the rest.
//
//   quillmere_block_encode_bench DIR [--table=FILE] [--pictures=N] [--ours-only]
//
// --ours-only keeps to ours at the SIMD level in use (QUILLMERE_PIXELS).
#define GL_GLEXT_PROTOTYPES
#include <GL/glut.h>

#include <GL/glext.h>
#include <sched.h>
#include <squish.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>
#include <quillmere/texture_file.h>

#include "bench.h"
#include "block_decode.h"
#include "block_encode.h"
#include "png_files.h"

void BenchStbDxtBlock(unsigned char* dest, const unsigned char* rgba, bool alpha, bool high);
void BenchStbBc4Block(unsigned char* dest, const unsigned char* values);
void BenchStbBc5Block(unsigned char* dest, const unsigned char* pairs);

namespace {

const int kSize = 1024, kCorner = 256;

struct Plasma {
  std::string name;
  std::vector<unsigned char> rgba;  // kSize x kSize
};

enum FormatId { kFormatBc1, kFormatBc3, kFormatBc3Alpha, kFormatBc4, kFormatBc5 };

struct Format {
  FormatId id;
  const char* name;
  quillmere::BlockKind kind;
  uint32_t internalFormat;
  int channels;                // of the pixels ours and Mesa take
  int takenFrom;               // their first channel in the picture
  GLenum glFormat;             // of those pixels for glTexImage2D
  int squish;                  // libsquish's flag
  const char* nv;              // nvcompress's option
  int pngColour, pngChannels;  // the PNG nvcompress reads
  const char* measured[2];     // the channels held against the source
};

// clang-format off
const Format kFormats[] = {
    {kFormatBc1, "BC1", quillmere::kBc1, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 3, 0, GL_RGB,
     squish::kDxt1, "-bc1", 2, 3, {"RGB", nullptr}},
    {kFormatBc3, "BC3", quillmere::kBc3, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 4, 0, GL_RGBA,
     squish::kDxt5, "-bc3", 6, 4, {"RGB", "A"}},
    {kFormatBc3Alpha, "BC3's alpha", quillmere::kBc4, QUILLMERE_GL_COMPRESSED_RED_RGTC1, 1, 3,
     GL_RED, 0, nullptr, 0, 0, {"A", nullptr}},
    {kFormatBc4, "BC4", quillmere::kBc4, QUILLMERE_GL_COMPRESSED_RED_RGTC1, 1, 0, GL_RED,
     squish::kBc4, "-bc4", 6, 4, {"R", nullptr}},
    {kFormatBc5, "BC5", quillmere::kBc5, QUILLMERE_GL_COMPRESSED_RG_RGTC2, 2, 0, GL_RG,
     squish::kBc5, "-bc5", 2, 3, {"R", "G"}},
};
// clang-format on

enum Contender {
  kOursDefault,
  kOursHigh,
  kPlainDefault,
  kPlainHigh,
  kStbNormal,
  kStbHigh,
  kSquishRange,
  kSquishCluster,
  kSquishIterative,  // on the corner
  kOursHighCorner,   // the same corners, to set beside it
  kNvFast,
  kNv,
  kMesa,
  kContenders
};

const char* ContenderName(Contender c, const char* forms, FormatId f) {
  static char name[96];
  bool values = f == kFormatBc4 || f == kFormatBc5;
  switch (c) {
    case kOursDefault:
      snprintf(name, sizeof name, "ours, default (%s)", forms);
      return name;
    case kOursHigh:
      snprintf(name, sizeof name, "ours, high (%s)", forms);
      return name;
    case kPlainDefault:
      return "ours, default (plain twin)";
    case kPlainHigh:
      return "ours, high (plain twin)";
    case kStbNormal:
      return "stb_dxt";
    case kStbHigh:
      return "stb_dxt `STB_DXT_HIGHQUAL`";
    case kSquishRange:
      return values ? "libsquish" : "libsquish range fit";
    case kSquishCluster:
      return "libsquish cluster fit";
    case kSquishIterative:
      return "libsquish iterative cluster fit (256x256 corners)";
    case kOursHighCorner:
      return "ours, high, the same corners";
    case kNvFast:
      return "nvcompress -fast (whole process)";
    case kNv:
      return "nvcompress (whole process)";
    default:
      return "Mesa (`glTexImage2D`, kTextureCompress)";
  }
}

// Whether a contender encodes the format: stb_dxt and libsquish have one
// BC4/BC5 fit each (their rows named for the normal mode), nvcompress and
// Mesa no alpha block alone.
bool Takes(Contender c, FormatId f) {
  bool colour = f == kFormatBc1 || f == kFormatBc3;
  switch (c) {
    case kStbHigh:
    case kSquishCluster:
    case kSquishIterative:
    case kOursHighCorner:
      return colour;
    case kSquishRange:
    case kNvFast:
    case kNv:
    case kMesa:
      return f != kFormatBc3Alpha;
    default:
      return true;
  }
}

// The slow ones (a microsecond a pixel or more) run once a picture, on the
// first kSlowPictures only, so that the whole takes a minute or two.
const int kSlowPictures = 3;

bool Slow(Contender c) {
  return c == kPlainHigh || c == kSquishCluster || c == kSquishIterative || c == kNv;
}

int RoundsOf(Contender c) {
  switch (c) {
    case kOursDefault:
      return 7;
    case kPlainHigh:
    case kSquishCluster:
    case kSquishIterative:
    case kNv:
      return 1;
    default:
      return 3;
  }
}

[[noreturn]] void Die(const std::string& why) {
  fprintf(stderr, "[ERROR] %s\n", why.c_str());
  exit(1);
}

bool Exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && s.st_size > 0;
}

int Run(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pictures, made where they are missing.
std::vector<Plasma> LoadPictures(const std::string& dir, int count) {
  std::vector<Plasma> pictures;
  for (int i = 1; i <= count; ++i) {
    std::string path = dir + "/plasma" + std::to_string(i) + ".png";
    if (!Exists(path)) {
      std::string seed = std::to_string(i), alphaSeed = std::to_string(i + 1000);
      std::string command = "convert-im6.q16 -seed " + seed +
                            " -size 1024x1024 plasma:fractal -blur 0x0.8 \\( -seed " + alphaSeed +
                            " -size 1024x1024 plasma:fractal -colorspace Gray -blur 0x4 \\)"
                            " -alpha off -compose CopyOpacity -composite -depth 8 PNG32:" +
                            path + ".part && mv " + path + ".part " + path;
      if (Run(command) != 0) Die("could not make " + path + " with ImageMagick");
    }
    unsigned char* pixels = nullptr;
    int32_t w = 0, h = 0, c = 0;
    if (!ReadPng(path.c_str(), &pixels, &w, &h, &c) || w != kSize || h != kSize || c != 4) {
      Die("cannot read " + path + " as a 1024x1024 RGBA PNG");
    }
    pictures.push_back({"plasma" + std::to_string(i), {pixels, pixels + size_t{4} * w * h}});
    free(pixels);
  }
  return pictures;
}

// The channels a format's encoders take, rows packed, of the picture or
// its corner.
std::vector<unsigned char> Input(const Format& f, const Plasma& p, int size) {
  std::vector<unsigned char> out(static_cast<size_t>(size) * size * f.channels);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const unsigned char* s = &p.rgba[(static_cast<size_t>(y) * kSize + x) * 4 + f.takenFrom];
      memcpy(&out[(static_cast<size_t>(y) * size + x) * f.channels], s, f.channels);
    }
  }
  return out;
}

// The 4x4 block at (bx, by) as R, G, B, A for the block-wise peers: BC1
// opaque; BC4 the value in R and A; BC5 R and G.
void PeerBlock(const Format& f, const Plasma& p, int bx, int by, unsigned char* rgba) {
  for (int i = 0; i < 16; ++i) {
    const unsigned char* s =
        &p.rgba[(static_cast<size_t>(by * 4 + i / 4) * kSize + bx * 4 + i % 4) * 4];
    unsigned char* d = rgba + i * 4;
    memcpy(d, s, 4);
    if (f.id == kFormatBc1) d[3] = 255;
    if (f.id == kFormatBc4) d[3] = d[0];
    if (f.id == kFormatBc3Alpha) d[0] = d[3];
    if (f.id == kFormatBc5) d[2] = 0, d[3] = 255;
  }
}

struct Encoded {
  double seconds;  // < 0: the contender could not
  std::vector<unsigned char> blocks;
  int size;  // of the picture encoded (the corner for some)
};

void BlockWise(Contender c, const Format& f, const Plasma& p, int size, unsigned char* out) {
  int blocksWide = size / 4, bytes = quillmere::BlockBytes(f.kind);
  unsigned char rgba[64], values[32];
  for (int by = 0; by < size / 4; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      unsigned char* block = out + (static_cast<size_t>(by) * blocksWide + bx) * bytes;
      PeerBlock(f, p, bx, by, rgba);
      if (c == kStbNormal || c == kStbHigh) {
        if (f.id == kFormatBc1 || f.id == kFormatBc3) {
          BenchStbDxtBlock(block, rgba, f.id == kFormatBc3, c == kStbHigh);
        } else if (f.id == kFormatBc5) {
          for (int i = 0; i < 16; ++i)
            values[2 * i] = rgba[4 * i], values[2 * i + 1] = rgba[4 * i + 1];
          BenchStbBc5Block(block, values);
        } else {
          for (int i = 0; i < 16; ++i) values[i] = rgba[4 * i];
          BenchStbBc4Block(block, values);
        }
      } else {
        int fit = c == kSquishRange     ? squish::kColourRangeFit
                  : c == kSquishCluster ? squish::kColourClusterFit
                                        : squish::kColourIterativeClusterFit;
        squish::Compress(rgba, block, f.squish | fit);
      }
    }
  }
}

std::string g_work;  // nvcompress's files

// nvcompress on a PNG of the format's channels, its DDS read back.
double Nvcompress(bool fast, const Format& f, const Plasma& p, std::vector<unsigned char>* blocks) {
  std::string png = g_work + "/" + p.name + f.nv + "-" + std::to_string(f.pngChannels) + ".png";
  std::string dds = g_work + "/" + p.name + "-" + f.nv + (fast ? "-fast" : "") + ".dds";
  if (!Exists(png)) {
    std::vector<unsigned char> rows(static_cast<size_t>(kSize) * kSize * f.pngChannels);
    for (size_t i = 0; i < static_cast<size_t>(kSize) * kSize; ++i) {
      for (int c = 0; c < f.pngChannels; ++c) {
        // BC5 from R, G and 0; BC4 from R in every channel (nvcompress
        // takes its alpha).
        int v = f.id == kFormatBc4 ? p.rgba[i * 4] : p.rgba[i * 4 + c];
        rows[i * f.pngChannels + c] =
            static_cast<unsigned char>(f.id == kFormatBc5 && c == 2 ? 0 : v);
      }
    }
    size_t rowBytes = static_cast<size_t>(kSize) * f.pngChannels;
    Bytes file = BuildPng({PngHeader(kSize, kSize, 8, f.pngColour),
                           PngData(FilterPngRows(rows, rowBytes, f.pngChannels, 4)), kPngEnd});
    FILE* out = fopen(png.c_str(), "wb");
    if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) {
      Die("cannot write " + png);
    }
  }
  std::string command = std::string("nvcompress -nomips ") + (fast ? "-fast " : "") + f.nv + " " +
                        png + " " + dds + " >/dev/null 2>&1";
  remove(dds.c_str());
  double start = NowSeconds();
  int status = Run(command);
  double seconds = NowSeconds() - start;
  TextureData texture;
  if (status != 0 || !ReadTextureFile(dds.c_str(), &texture)) return -1;
  const TextureImage& level = texture.images[0][0];
  bool right =
      texture.internalFormat == f.internalFormat && level.width == kSize && level.height == kSize;
  if (right) blocks->assign(level.bytes, level.bytes + level.size);
  FreeTextureData(&texture);
  return right ? seconds : -1;
}

// Mesa's encoder: the upload that encodes, then the blocks read back.
double Mesa(const Format& f, const std::vector<unsigned char>& pixels,
            std::vector<unsigned char>* blocks) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  double start = NowSeconds();
  glTexImage2D(GL_TEXTURE_2D, 0, f.internalFormat, kSize, kSize, 0, f.glFormat, GL_UNSIGNED_BYTE,
               pixels.data());
  glFinish();
  double seconds = NowSeconds() - start;
  GLint size = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
  bool right = glGetError() == GL_NO_ERROR && static_cast<size_t>(size) == blocks->size();
  if (right) glGetCompressedTexImage(GL_TEXTURE_2D, 0, blocks->data());
  glDeleteTextures(1, &texture);
  return right ? seconds : -1;
}

Encoded Encode(Contender c, const Format& f, const Plasma& p) {
  bool corner = c == kSquishIterative || c == kOursHighCorner;
  int size = corner ? kCorner : kSize;
  Encoded e = {-1, std::vector<unsigned char>(quillmere::LevelBytes(f.kind, 4, size, size)), size};
  std::vector<unsigned char> in = Input(f, p, size);
  double start = NowSeconds();
  switch (c) {
    case kOursDefault:
    case kOursHigh:
    case kOursHighCorner:
      quillmere::EncodeBlocks(
          in.data(), size, size, f.channels, f.kind, e.blocks.data(),
          c == kOursDefault ? quillmere::kBlocksDefault : quillmere::kBlocksHigh);
      break;
    case kPlainDefault:
    case kPlainHigh:
      quillmere::EncodeBlocksPlain(
          in.data(), size, size, f.channels, f.kind, e.blocks.data(),
          c == kPlainHigh ? quillmere::kBlocksHigh : quillmere::kBlocksDefault);
      break;
    case kNvFast:
    case kNv:
      e.seconds = Nvcompress(c == kNvFast, f, p, &e.blocks);
      return e;
    case kMesa:
      e.seconds = Mesa(f, in, &e.blocks);
      return e;
    default:
      BlockWise(c, f, p, size, e.blocks.data());
      break;
  }
  e.seconds = NowSeconds() - start;
  return e;
}

double Psnr(double squares, size_t count) {
  return squares == 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 * count / squares);
}

// PSNR of the decoded blocks over each measured group of channels.
void Measure(const Format& f, const Plasma& p, const Encoded& e, double* psnr) {
  std::vector<unsigned char> rgba(static_cast<size_t>(e.size) * e.size * 4);
  quillmere::DecodeBlocks(e.blocks.data(), e.size, e.size, f.internalFormat, rgba.data());
  double squares[2] = {0, 0};
  size_t counts[2] = {0, 0};
  for (int y = 0; y < e.size; ++y) {
    for (int x = 0; x < e.size; ++x) {
      const unsigned char* s = &p.rgba[(static_cast<size_t>(y) * kSize + x) * 4];
      const unsigned char* d = &rgba[(static_cast<size_t>(y) * e.size + x) * 4];
      for (int g = 0; g < 2 && f.measured[g]; ++g) {
        for (const char* ch = f.measured[g]; *ch; ++ch) {
          int from = *ch == 'R' ? 0 : *ch == 'G' ? 1 : *ch == 'B' ? 2 : 3;
          // The alpha block alone decodes as BC4: its value in R.
          int to = f.id == kFormatBc3Alpha ? 0 : from;
          double diff = s[from] - d[to];
          squares[g] += diff * diff;
          ++counts[g];
        }
      }
    }
  }
  for (int g = 0; g < 2; ++g) psnr[g] = counts[g] ? Psnr(squares[g], counts[g]) : 0;
}

struct Result {
  bool taken;
  std::vector<double> nsPerPixel;
  std::vector<double> psnr[2];  // by picture
};

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / v.size();
}

// Picture by picture, the default against stb_dxt's best and the high
// level against libsquish's cluster fit.
std::string PictureTable(const Format& f, const std::vector<Plasma>& pictures,
                         const Result* results, const char* forms) {
  bool two = f.measured[1] != nullptr;
  char line[512];
  std::string table;
  Contender yardstick = results[kStbHigh].taken ? kStbHigh : kStbNormal;
  bool colour = results[kSquishCluster].taken;
  snprintf(line, sizeof line,
           "\n| %s picture | ours, default | %s | ours, high |%s\n|---|---:|---:|---:|%s\n", f.name,
           ContenderName(yardstick, forms, f.id), colour ? " libsquish cluster fit |" : "",
           colour ? "---:|" : "");
  table += line;
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (int g = 0; g < (two ? 2 : 1); ++g) {
      if (colour && g == 1) continue;  // BC3's alpha has its own table
      snprintf(line, sizeof line, "| %s%s | %.3f | %.3f | %.3f |", pictures[i].name.c_str(),
               two ? (std::string(" ") + f.measured[g]).c_str() : "",
               results[kOursDefault].psnr[g][i], results[yardstick].psnr[g][i],
               results[kOursHigh].psnr[g][i]);
      table += line;
      if (colour) {
        const std::vector<double>& cluster = results[kSquishCluster].psnr[g];
        if (i < cluster.size()) {
          snprintf(line, sizeof line, " %.3f |", cluster[i]);
        } else {
          snprintf(line, sizeof line, " — |");
        }
        table += line;
      }
      table += "\n";
    }
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, tablePath;
  int pictureCount = 6;
  bool oursOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--table=", 8) == 0) {
      tablePath = argv[i] + 8;
    } else if (strncmp(argv[i], "--pictures=", 11) == 0) {
      pictureCount = std::max(1, atoi(argv[i] + 11));
    } else if (strcmp(argv[i], "--ours-only") == 0) {
      oursOnly = true;
    } else if (argv[i][0] != '-') {
      dir = argv[i];
    }
  }
  if (dir.empty()) {
    Die("usage: quillmere_block_encode_bench DIR [--table=FILE] [--pictures=N]");
  }
  mkdir(dir.c_str(), 0755);
  g_work = dir;
  // One core from here on: the pool's threads, started below, and
  // nvcompress's processes take it too.
  cpu_set_t saved;
  int cpu = PinToOneCore(&saved);
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB);
  glutInitWindowSize(64, 64);
  glutCreateWindow("quillmere-block-encode-bench");
  glutHideWindow();
  std::vector<Plasma> pictures = LoadPictures(dir, pictureCount);
  const char* forms = quillmere::BlockFormsInUse();

  std::string table;
  size_t printed = 0;
  char line[512];
  snprintf(line, sizeof line,
           "Block encoders, one core (CPU %d), %d pictures of %dx%d; ns a pixel: the median "
           "over the pictures of each one's median round; PSNR in dB.\n",
           cpu, pictureCount, kSize, kSize);
  table += line;
  for (const Format& f : kFormats) {
    Result results[kContenders];
    for (int c = 0; c < kContenders; ++c) {
      Contender contender = static_cast<Contender>(c);
      results[c].taken = Takes(contender, f.id) &&
                         (!oursOnly || contender == kOursDefault || contender == kOursHigh);
      if (!results[c].taken) continue;
      for (size_t i = 0; i < pictures.size() && (!Slow(contender) || i < kSlowPictures); ++i) {
        const Plasma& p = pictures[i];
        std::vector<double> rounds;
        Encoded e;
        for (int r = 0; r < RoundsOf(contender); ++r) {
          e = Encode(contender, f, p);
          if (e.seconds < 0) break;
          rounds.push_back(e.seconds);
        }
        if (rounds.empty()) {
          fprintf(stderr, "%s could not encode %s as %s\n", ContenderName(contender, forms, f.id),
                  p.name.c_str(), f.name);
          results[c].taken = false;
          break;
        }
        results[c].nsPerPixel.push_back(Summarise(rounds).median * 1e9 / (double(e.size) * e.size));
        double psnr[2];
        Measure(f, p, e, psnr);
        results[c].psnr[0].push_back(psnr[0]);
        results[c].psnr[1].push_back(psnr[1]);
      }
    }
    bool two = f.measured[1] != nullptr;
    snprintf(line, sizeof line,
             "\n### %s\n\n| encoder | ns a pixel | PSNR %s, mean | worst picture |%s\n", f.name,
             f.measured[0],
             two ? (std::string(" PSNR ") + f.measured[1] + ", mean |").c_str() : "");
    table += line;
    table += two ? "|---|---:|---:|---:|---:|\n" : "|---|---:|---:|---:|\n";
    for (int c = 0; c < kContenders; ++c) {
      const Result& r = results[c];
      if (!r.taken) continue;
      std::vector<double> ns = r.nsPerPixel;
      Contender contender = static_cast<Contender>(c);
      bool fewer = Slow(contender) && pictures.size() > static_cast<size_t>(kSlowPictures);
      snprintf(line, sizeof line, "| %s%s | %.1f | %.3f | %.3f |",
               ContenderName(contender, forms, f.id), fewer ? ", first 3 pictures" : "",
               Summarise(ns).median, Mean(r.psnr[0]),
               *std::min_element(r.psnr[0].begin(), r.psnr[0].end()));
      table += line;
      if (two) {
        snprintf(line, sizeof line, " %.3f |", Mean(r.psnr[1]));
        table += line;
      }
      table += "\n";
    }
    if (!oursOnly) table += PictureTable(f, pictures, results, forms);
    fputs(table.c_str() + printed, stdout);
    fflush(stdout);
    printed = table.size();
  }
  if (!tablePath.empty()) {
    FILE* out = fopen(tablePath.c_str(), "w");
    if (!out || fputs(table.c_str(), out) < 0 || fclose(out) != 0) Die("cannot write " + tablePath);
  }
  RestoreAffinity(saved);
  return 0;
}
