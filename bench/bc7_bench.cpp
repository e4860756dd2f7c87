// The BC7 encoder on one CPU: each picture (PNG files, RGB or RGBA) encoded
// block by block at the default and the high level, timed (the best of a
// few runs, the thread pinned to one CPU), decoded by the library's own
// decoder and compared with the source; and Mesa's BPTC encoder (RGBA8
// uploaded to GL_COMPRESSED_RGBA_BPTC_UNORM, the blocks read back) as the
// yardstick. Prints one table: ns a pixel (elapsed, and the thread's own
// CPU time) and PSNR over RGB (and alpha).
//
//   quillmere_bc7_bench [--rounds=N] [--level=default|high] [--table=FILE] FILE.png...
// (--level: that level alone; BC7_BENCH_NO_MESA=1 leaves Mesa out)
#include <GL/glut.h>
// glext.h after gl.h, which glut.h brings
#include <GL/glext.h>

#include <quillmere/image_readers.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bc7.h"
#include "bench.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Source {
  std::string name;
  int width, height, channels;
  Bytes rgba;  // 4 bytes a pixel, alpha 255 for RGB pictures
};

// The picture's 4x4 blocks, 64 bytes each, block rows first; past the
// edges the last row or column repeats.
Bytes Blocks(const Source& s) {
  int across = (s.width + 3) / 4, down = (s.height + 3) / 4;
  Bytes out(static_cast<size_t>(across) * down * 64);
  for (int by = 0; by < down; ++by) {
    for (int bx = 0; bx < across; ++bx) {
      unsigned char* d = &out[(static_cast<size_t>(by) * across + bx) * 64];
      for (int i = 0; i < 16; ++i) {
        int x = std::min(bx * 4 + i % 4, s.width - 1), y = std::min(by * 4 + i / 4, s.height - 1);
        memcpy(d + 4 * i, &s.rgba[(static_cast<size_t>(y) * s.width + x) * 4], 4);
      }
    }
  }
  return out;
}

struct Quality {
  double rgb, alpha;
};

double Psnr(double squared, double count) {
  return squared == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * count / squared);
}

Quality Compare(const Bytes& texels, const Bytes& encoded) {
  double rgb = 0, alpha = 0;
  unsigned char decoded[64];
  for (size_t b = 0; b < encoded.size() / 16; ++b) {
    quillmere::DecodeBc7Block(&encoded[b * 16], decoded);
    for (int i = 0; i < 64; ++i) {
      double d = static_cast<double>(decoded[i]) - texels[b * 64 + i];
      (i % 4 == 3 ? alpha : rgb) += d * d;
    }
  }
  double count = static_cast<double>(texels.size()) / 4;
  return {Psnr(rgb, count * 3), Psnr(alpha, count)};
}

// The thread's own CPU time: on a machine whose CPUs other programs share,
// the time the encoder ran, whatever waited between.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

struct Timing {
  double wall, cpu;  // the best of the runs, seconds
};

// The best of `rounds` encodes on one CPU.
Timing TimeOurs(const Bytes& texels, bool high, int rounds, Bytes* encoded) {
  size_t count = texels.size() / 64;
  encoded->assign(count * 16, 0);
  Timing best = {1e30, 1e30};
  for (int r = 0; r < rounds; ++r) {
    double start = NowSeconds(), cpu = ThreadSeconds();
    for (size_t b = 0; b < count; ++b) {
      quillmere::EncodeBc7Block(&texels[b * 64], high, &(*encoded)[b * 16]);
    }
    best.cpu = std::min(best.cpu, ThreadSeconds() - cpu);
    best.wall = std::min(best.wall, NowSeconds() - start);
  }
  return best;
}

// Mesa's encoder: RGBA8 in, BPTC blocks out; the blocks come back in the
// order the level stores them, which for a picture of whole blocks is the
// order of Blocks().
Timing TimeMesa(const Source& s, int rounds, Bytes* encoded) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // llvmpipe encodes on the calling thread (one CPU, pinned).
  Timing best = {1e30, 1e30};
  for (int r = 0; r < rounds; ++r) {
    double start = NowSeconds(), cpu = ThreadSeconds();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_BPTC_UNORM, s.width, s.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, s.rgba.data());
    glFinish();
    best.cpu = std::min(best.cpu, ThreadSeconds() - cpu);
    best.wall = std::min(best.wall, NowSeconds() - start);
  }
  GLint size = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
  encoded->assign(static_cast<size_t>(size), 0);
  glGetCompressedTexImage(GL_TEXTURE_2D, 0, encoded->data());
  glDeleteTextures(1, &id);
  return best;
}

bool Load(const char* path, Source* s) {
  unsigned char* pixels = nullptr;
  int32_t w = 0, h = 0, c = 0;
  if (!ReadPng(path, &pixels, &w, &h, &c) || c < 3) return false;
  s->name = path;
  size_t slash = s->name.rfind('/');
  if (slash != std::string::npos) s->name = s->name.substr(slash + 1);
  s->width = w;
  s->height = h;
  s->channels = c;
  s->rgba.resize(static_cast<size_t>(w) * h * 4);
  // The reader's rows come bottom first; the blocks do not care which way.
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    memcpy(&s->rgba[i * 4], &pixels[i * c], 3);
    s->rgba[i * 4 + 3] = c == 4 ? pixels[i * 4 + 3] : 255;
  }
  free(pixels);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  const char* tablePath = nullptr;
  std::string level;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
    } else if (strncmp(argv[i], "--table=", 8) == 0) {
      tablePath = argv[i] + 8;
    } else if (strncmp(argv[i], "--level=", 8) == 0) {
      level = argv[i] + 8;
    } else if (argv[i][0] != '-') {
      files.push_back(argv[i]);
    }
  }
  bool mesa = getenv("BC7_BENCH_NO_MESA") == nullptr;
  if (mesa) {
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB);
    glutInitWindowSize(64, 64);
    glutCreateWindow("quillmere-bc7-bench");
    glutHideWindow();
  }
  cpu_set_t saved;
  int cpu = PinToOneCore(&saved);
  std::string table;
  char line[256];
  snprintf(line, sizeof line,
           "| picture | encoder | ns a pixel | CPU ns a pixel | PSNR RGB (dB) | PSNR alpha (dB) |\n"
           "|---|---|---|---|---|---|\n");
  table += line;
  printf("One CPU (%d), the best of %d runs\n", cpu, rounds);
  for (const char* path : files) {
    Source s;
    if (!Load(path, &s)) {
      fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    Bytes texels = Blocks(s);
    double pixels = static_cast<double>(s.width) * s.height;
    struct Row {
      const char* label;
      Timing seconds;
      Bytes encoded;
    } rows[3] = {
        {"ours, default", {}, {}}, {"ours, high", {}, {}}, {"Mesa (glTexImage2D)", {}, {}}};
    bool done[3] = {level != "high", level != "default",
                    mesa && s.width % 4 == 0 && s.height % 4 == 0};
    if (done[0]) rows[0].seconds = TimeOurs(texels, false, rounds, &rows[0].encoded);
    if (done[1])
      rows[1].seconds = TimeOurs(texels, true, std::max(1, rounds / 2), &rows[1].encoded);
    if (done[2]) rows[2].seconds = TimeMesa(s, rounds, &rows[2].encoded);
    for (int r = 0; r < 3; ++r) {
      if (!done[r]) continue;
      Quality q = Compare(texels, rows[r].encoded);
      char alpha[32] = "-";
      if (s.channels == 4) snprintf(alpha, sizeof alpha, "%.2f", q.alpha);
      snprintf(line, sizeof line, "| %s (%s) | %s | %.1f | %.1f | %.2f | %s |\n", s.name.c_str(),
               s.channels == 4 ? "RGBA" : "RGB", rows[r].label, rows[r].seconds.wall * 1e9 / pixels,
               rows[r].seconds.cpu * 1e9 / pixels, q.rgb, alpha);
      table += line;
      fputs(line, stdout);
      fflush(stdout);
    }
  }
  RestoreAffinity(saved);
  if (tablePath) {
    FILE* f = fopen(tablePath, "w");
    if (f) {
      fputs(table.c_str(), f);
      fclose(f);
    }
  }
  return 0;
}
