// The JPEG benchmark: our reader against TurboJPEG's plain decode (the file
// read whole, tjDecompressHeader3 and tjDecompress2 into a buffer, top row
// first, its default accurate DCT) and stb_image, on photo-like files made
// here by TurboJPEG at quality 90: 4:2:0, 4:4:4 and progressive 4:2:0, at
// each size asked. Before timing, our output is checked against TurboJPEG's
// byte for byte (turned the other way up) and stb_image's distance from it
// is shown. The three decode one file in rounds, each once a round in an
// order that changes from round to round, ours and TurboJPEG's back to back,
// on one processor; every two rounds give the ratio of the two, and the
// table shows their medians. Ends with a markdown table. (Its own program: the
// other benchmark's stb_image reads no JPEG, and its rounds' order is not
// the one this needs; see MeasureFile.)
//
//   quillmere_jpeg_bench [--sizes=1024,4096] [--seconds=S] [--min-rounds=N] [--table=FILE]
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>
#include "bench.h"

unsigned char* StbLoadJpeg(const char* path, int* width, int* height, int* channels,
                           int wantChannels);

namespace {

struct JpegKind {
  const char* name;
  const char* label;
  int subsampling;  // TJSAMP_*
  bool progressive;
};

const JpegKind kKinds[] = {
    {"jpeg420", "JPEG 4:2:0, q90", TJSAMP_420, false},
    {"jpeg444", "JPEG 4:4:4, q90", TJSAMP_444, false},
    {"jpeg420p", "JPEG 4:2:0, q90, progressive", TJSAMP_420, true},
};

enum Contender { kJpegOurs, kJpegTurbo, kJpegStb, kContenders };
const char* const kContenderNames[kContenders] = {"ours", "TurboJPEG", "stb_image"};

// A photo-like picture: smooth light and colour, edges, and a little noise.
std::vector<unsigned char> MakePhoto(int size) {
  std::vector<unsigned char> rgb(static_cast<size_t>(size) * size * 3);
  uint32_t noise = 2463534242u;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      double u = static_cast<double>(x) / size, v = static_cast<double>(y) / size;
      double light = 0.5 + 0.35 * std::sin(6.0 * u + 2.0 * std::sin(5.0 * v)) * std::cos(4.0 * v);
      bool edge = (static_cast<int>(u * 9) + static_cast<int>(v * 7)) % 3 == 0;
      double r = light * (edge ? 0.7 : 1.0) + 0.15 * u;
      double g = light * 0.9 + 0.1 * std::sin(20.0 * u * v);
      double b = (1.0 - light) * (edge ? 1.0 : 0.6) + 0.1 * v;
      double channels[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) {
        int value = static_cast<int>(channels[c] * 235) + static_cast<int>((noise >> (8 * c)) & 7);
        rgb[(static_cast<size_t>(y) * size + x) * 3 + c] =
            static_cast<unsigned char>(value < 0     ? 0
                                       : value > 255 ? 255
                                                     : value);
      }
    }
  }
  return rgb;
}

bool WriteJpeg(const JpegKind& kind, int size, const char* path) {
  std::vector<unsigned char> rgb = MakePhoto(size);
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  int flags = TJFLAG_ACCURATEDCT | (kind.progressive ? TJFLAG_PROGRESSIVE : 0);
  int failed = tjCompress2(handle, rgb.data(), size, 0, size, TJPF_RGB, &jpeg, &jpegSize,
                           kind.subsampling, 90, flags);
  tjDestroy(handle);
  FILE* file = failed ? nullptr : fopen(path, "wb");
  bool written = file && fwrite(jpeg, 1, jpegSize, file) == jpegSize;
  if (file) written = fclose(file) == 0 && written;
  tjFree(jpeg);
  return written;
}

// TurboJPEG as a program would call it without us: the file read whole,
// the header, a buffer of the picture's size, the decode.
unsigned char* TurboLoad(const char* path, int* width, int* height) {
  FILE* file = fopen(path, "rb");
  if (!file) return nullptr;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  unsigned char* bytes = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
  bool read = bytes && fread(bytes, 1, size, file) == static_cast<size_t>(size);
  fclose(file);
  unsigned char* pixels = nullptr;
  tjhandle handle = read ? tjInitDecompress() : nullptr;
  int subsampling, colourspace;
  if (handle &&
      tjDecompressHeader3(handle, bytes, size, width, height, &subsampling, &colourspace) == 0) {
    pixels = static_cast<unsigned char*>(malloc(static_cast<size_t>(*width) * *height * 3));
    if (pixels && tjDecompress2(handle, bytes, size, pixels, *width, 0, *height, TJPF_RGB, 0)) {
      free(pixels);
      pixels = nullptr;
    }
  }
  if (handle) tjDestroy(handle);
  free(bytes);
  return pixels;
}

// One decode by one contender; the picture, freed by the caller.
unsigned char* Load(Contender contender, const char* path, int* width, int* height) {
  int channels = 0;
  switch (contender) {
    case kJpegOurs: {
      unsigned char* pixels = nullptr;
      int32_t w = 0, h = 0, c = 0;
      if (!ReadJpeg(path, &pixels, &w, &h, &c)) return nullptr;
      *width = w;
      *height = h;
      return pixels;
    }
    case kJpegTurbo:
      return TurboLoad(path, width, height);
    case kJpegStb:
      return StbLoadJpeg(path, width, height, &channels, 3);
    case kContenders:
      break;
  }
  return nullptr;
}

struct Row {
  std::string label;
  int size;
  size_t fileBytes;
  int rounds;
  Spread ms[kContenders];
  Spread oursOverTurbo, stbOverOurs;
  bool identical;      // ours is TurboJPEG's decode, the other way up
  double stbDistance;  // stb_image's mean difference from TurboJPEG's, a byte
};

bool MeasureFile(const JpegKind& kind, int size, const char* path, double seconds, int minRounds,
                 Row* row) {
  row->label = kind.label;
  row->size = size;
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  fseek(file, 0, SEEK_END);
  row->fileBytes = static_cast<size_t>(ftell(file));
  fclose(file);

  // The outputs first: ours must be TurboJPEG's, turned over.
  unsigned char* out[kContenders];
  int widths[kContenders], heights[kContenders];
  for (int c = 0; c < kContenders; ++c) {
    out[c] = Load(static_cast<Contender>(c), path, &widths[c], &heights[c]);
    if (!out[c] || widths[c] != size || heights[c] != size) {
      fprintf(stderr, "%s did not read %s\n", kContenderNames[c], path);
      return false;
    }
  }
  size_t rowBytes = static_cast<size_t>(size) * 3;
  row->identical = true;
  double difference = 0;
  for (int y = 0; y < size; ++y) {
    const unsigned char* turbo = out[kJpegTurbo] + y * rowBytes;
    row->identical =
        row->identical && memcmp(out[kJpegOurs] + (size - 1 - y) * rowBytes, turbo, rowBytes) == 0;
    for (size_t i = 0; i < rowBytes; ++i)
      difference += std::abs(out[kJpegStb][y * rowBytes + i] - turbo[i]);
  }
  row->stbDistance = difference / (rowBytes * size);
  free(out[kJpegOurs]);
  free(out[kJpegTurbo]);
  free(out[kJpegStb]);

  std::vector<double> times[kContenders], oursOverTurbo, stbOverOurs;
  double start = NowSeconds();
  // Whichever of the pair runs first, after stb_image, finds the heap and
  // the caches as stb_image left them, so each ratio is taken over two
  // rounds, one of each order.
  double pairSums[kContenders] = {0, 0, 0};
  int round = 0;
  for (; round < minRounds || round % 2 == 1 || NowSeconds() - start < seconds; ++round) {
    double took[kContenders];
    // Ours and TurboJPEG's back to back, taking turns at running first,
    // and stb_image last: each of the two follows the other as often as it
    // follows stb_image, and no decoder ever runs twice in a row, which
    // would find its own freed blocks warm. (The other benchmark's
    // RoundOrder lets the second of the pair run twice in a row once in
    // four rounds, worth 8% to a progressive decode here.)
    const int kOrders[2][kContenders] = {{kJpegOurs, kJpegTurbo, kJpegStb},
                                         {kJpegTurbo, kJpegOurs, kJpegStb}};
    for (int c : kOrders[round % 2]) {
      int w, h;
      double t0 = NowSeconds();
      unsigned char* pixels = Load(static_cast<Contender>(c), path, &w, &h);
      took[c] = NowSeconds() - t0;
      free(pixels);
    }
    for (int c = 0; c < kContenders; ++c) {
      times[c].push_back(took[c] * 1e3);
      pairSums[c] += took[c];
    }
    if (round % 2 == 1) {
      oursOverTurbo.push_back(pairSums[kJpegOurs] / pairSums[kJpegTurbo]);
      stbOverOurs.push_back(pairSums[kJpegStb] / pairSums[kJpegOurs]);
      for (double& sum : pairSums) sum = 0;
    }
  }
  row->rounds = round;
  for (int c = 0; c < kContenders; ++c) row->ms[c] = Summarise(times[c]);
  row->oursOverTurbo = Summarise(oursOverTurbo);
  row->stbOverOurs = Summarise(stbOverOurs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1024, 4096};
  double seconds = 10;
  int minRounds = 15;
  const char* tablePath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = arg + 8; *p;) {
        sizes.push_back(atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (strncmp(arg, "--seconds=", 10) == 0) {
      seconds = atof(arg + 10);
    } else if (strncmp(arg, "--min-rounds=", 13) == 0) {
      minRounds = atoi(arg + 13);
    } else if (strncmp(arg, "--table=", 8) == 0) {
      tablePath = arg + 8;
    } else {
      fprintf(stderr, "unknown argument %s\n", arg);
      return 2;
    }
  }
  char folder[] = "/tmp/quillmere-jpeg-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  cpu_set_t saved;
  int cpu = PinToOneCore(&saved);
  std::vector<Row> rows;
  for (int size : sizes) {
    for (const JpegKind& kind : kKinds) {
      std::string path =
          std::string(folder) + "/" + kind.name + "-" + std::to_string(size) + ".jpg";
      Row row;
      if (!WriteJpeg(kind, size, path.c_str()) ||
          !MeasureFile(kind, size, path.c_str(), seconds, minRounds, &row)) {
        fprintf(stderr, "no figures for %s\n", path.c_str());
        continue;
      }
      remove(path.c_str());
      printf(
          "%s %d: ours %.2f ms, TurboJPEG %.2f, stb_image %.2f; ours/TurboJPEG %.3f, "
          "stb/ours %.3f, %d rounds%s\n",
          kind.label, size, row.ms[kJpegOurs].median, row.ms[kJpegTurbo].median,
          row.ms[kJpegStb].median, row.oursOverTurbo.median, row.stbOverOurs.median, row.rounds,
          row.identical ? "" : " (OUTPUT DIFFERS FROM TURBOJPEG)");
      fflush(stdout);
      rows.push_back(row);
    }
  }
  RestoreAffinity(saved);
  remove(folder);

  std::string table =
      "JPEG readers, one processor" + std::string(cpu >= 0 ? " (pinned)" : "") +
      ": median ms per decode (first and third quartile), file read included; ratios are the "
      "medians of the ratios over each two rounds (one with ours first, one with TurboJPEG "
      "first).\n\n"
      "| file | size | bytes | ours | TurboJPEG | stb_image | ours / TurboJPEG | stb_image / ours "
      "| ours = TurboJPEG | stb_image off by | rounds |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Row& row : rows) {
    char line[512];
    snprintf(line, sizeof line,
             "| %s | %d | %zu | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.2f (%.2f-%.2f) | %.3f | "
             "%.2f | %s | %.2f | %d |\n",
             row.label.c_str(), row.size, row.fileBytes, row.ms[kJpegOurs].median,
             row.ms[kJpegOurs].low, row.ms[kJpegOurs].high, row.ms[kJpegTurbo].median,
             row.ms[kJpegTurbo].low, row.ms[kJpegTurbo].high, row.ms[kJpegStb].median,
             row.ms[kJpegStb].low, row.ms[kJpegStb].high, row.oursOverTurbo.median,
             row.stbOverOurs.median, row.identical ? "yes" : "NO", row.stbDistance, row.rounds);
    table += line;
  }
  printf("\n%s", table.c_str());
  if (tablePath) {
    FILE* out = fopen(tablePath, "w");
    if (out) {
      fputs(table.c_str(), out);
      fclose(out);
    }
  }
  return 0;
}
