// Reader benchmark: our three readers against stb_image, DevIL and the
// limit of one fread plus one memcpy, on files made here and kept in the
// page cache. Before timing, every decoder's output is checked against the
// picture that was written, and the memory each decode uses beyond its
// output is counted. Ends with markdown tables of the figures.
//
//   quillmere_bench [--sizes=1024,4096] [--table=FILE] [--first-frame-runs=N]
//                   [Google Benchmark options]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench.h"

// What the checks and measurements found for one decoder on one file.
struct DecoderResult {
  bool reads;           // the decoder takes this format and did not refuse the file
  const char* problem;  // nullptr when the output is the picture written
  int64_t heapExtra;    // peak heap beyond the output block during the decode
  size_t stackBytes;    // deepest stack use of the decode
  int64_t iterations;   // of the timed calls kept
  std::vector<double> secondsPerDecode;  // one per kept call (repetitions)
};

struct BenchCase {
  const FileKind* kind;
  int size;
  std::string path;
  size_t fileBytes;
  size_t outputBytes;  // the picture as our reader hands it out
  int channels;        // of that picture
  size_t rowBytes;     // one row or scanline as the file stores it
  DecoderResult results[kDecoderCount];
};

static std::vector<BenchCase> g_cases;

static const char* Extension(FileFormat format) {
  return format == kBmp ? "bmp" : format == kTga ? "tga" : "pcx";
}

static size_t StoredRowBytes(const FileKind& kind, int width) {
  switch (kind.format) {
    case kBmp:
      return (static_cast<size_t>(width) * kind.depth / 8 + 3) & ~size_t{3};
    case kTga:
      return static_cast<size_t>(width) * kind.depth / 8;
    case kPcx:
      return static_cast<size_t>(width + (width & 1)) * kind.depth;
  }
  return 0;
}

static void PixelRgba(const Picture& picture, size_t row, size_t x, unsigned char rgba[4]) {
  const unsigned char* p =
      &picture.pixels[(row * picture.width + x) * static_cast<size_t>(picture.channels)];
  if (picture.channels == 1) {
    rgba[0] = rgba[1] = rgba[2] = p[0];
    rgba[3] = 255;
  } else {
    rgba[0] = p[0];
    rgba[1] = p[1];
    rgba[2] = p[2];
    rgba[3] = picture.channels == 4 ? p[3] : 255;
  }
}

// nullptr when got shows the picture truth, rows in the order given.
static const char* ComparePictures(const Picture& truth, const Picture& got, bool bottomFirst) {
  if (got.width != truth.width || got.height != truth.height) return "wrong size";
  if (got.channels != 1 && got.channels != 3 && got.channels != 4) return "odd channel count";
  bool alphaLost = false;
  for (size_t y = 0; y < static_cast<size_t>(truth.height); ++y) {
    size_t gotRow = bottomFirst ? truth.height - 1 - y : y;
    for (size_t x = 0; x < static_cast<size_t>(truth.width); ++x) {
      unsigned char want[4], have[4];
      PixelRgba(truth, y, x, want);
      PixelRgba(got, gotRow, x, have);
      if (memcmp(want, have, 3) != 0) return "wrong pixels";
      if (want[3] != have[3]) alphaLost = true;
    }
  }
  return alphaLost ? "alpha lost" : nullptr;
}

static void CheckDecoder(BenchCase* benchCase, Decoder decoder, const Picture& truth) {
  DecoderResult* result = &benchCase->results[decoder];
  result->reads = false;
  result->problem = "not read";
  if (!DecoderReads(decoder, benchCase->kind->format)) return;
  DecodeJob job{benchCase->outputBytes, benchCase->channels};
  Decoded decoded;
  // Ours print their refusals; a stub reader refuses everything.
  if (!DecodeFile(decoder, benchCase->kind->format, benchCase->path.c_str(), job, &decoded)) return;
  result->reads = true;
  result->problem = nullptr;
  if (decoder != kLimit) {
    Picture got;
    bool bottomFirst = false;
    if (!DecodedPicture(decoder, benchCase->kind->format, decoded, &got, &bottomFirst)) {
      result->problem = "unexpected layout";
    } else if (decoder == kOurs) {
      result->problem = got.channels != truth.channels ? "wrong channel count"
                                                       : ComparePictures(truth, got, bottomFirst);
    } else {
      // A peer's rows may come either way up: its users are told which.
      result->problem = ComparePictures(truth, got, bottomFirst);
      if (result->problem && !ComparePictures(truth, got, !bottomFirst)) result->problem = nullptr;
    }
  }
  ReleaseDecoded(decoder, &decoded);
}

struct MemoryRun {
  const BenchCase* benchCase;
  Decoder decoder;
  int64_t heapExtra;
};

static void CountedDecode(void* context) {
  MemoryRun* run = static_cast<MemoryRun*>(context);
  DecodeJob job{run->benchCase->outputBytes, run->benchCase->channels};
  Decoded decoded;
  StartCountingHeap();
  bool ok = DecodeFile(run->decoder, run->benchCase->kind->format, run->benchCase->path.c_str(),
                       job, &decoded);
  int64_t peak = StopCountingHeap();
  run->heapExtra = ok ? peak - static_cast<int64_t>(HeapBlockSize(decoded.pixels)) : -1;
  if (ok) ReleaseDecoded(run->decoder, &decoded);
}

static void MeasureMemory(BenchCase* benchCase, Decoder decoder) {
  DecoderResult* result = &benchCase->results[decoder];
  if (!result->reads) return;
  // The second call is counted: the first may still bind library symbols
  // or fill one-time caches.
  MemoryRun run{benchCase, decoder, 0};
  MeasureStack(CountedDecode, &run);
  result->stackBytes = MeasureStack(CountedDecode, &run);
  result->heapExtra = run.heapExtra;
}

static void TimeDecoder(benchmark::State& state, BenchCase* benchCase, Decoder decoder) {
  DecodeJob job{benchCase->outputBytes, benchCase->channels};
  FileFormat format = benchCase->kind->format;
  const char* path = benchCase->path.c_str();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Decoded decoded;
    DecodeFile(decoder, format, path, job, &decoded);
    benchmark::DoNotOptimize(decoded.pixels);
    ReleaseDecoded(decoder, &decoded);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(benchCase->outputBytes));
  // Google Benchmark calls this with growing iteration counts and reports
  // the last; keep the calls with the most iterations (one per repetition).
  DecoderResult* result = &benchCase->results[decoder];
  int64_t iterations = state.iterations();
  if (iterations > result->iterations) {
    result->iterations = iterations;
    result->secondsPerDecode.clear();
  }
  if (iterations == result->iterations)
    result->secondsPerDecode.push_back(elapsed.count() / iterations);
}

static double MegabytesPerSecond(const BenchCase& benchCase, Decoder decoder) {
  const DecoderResult& result = benchCase.results[decoder];
  if (!result.reads || result.secondsPerDecode.empty()) return 0;
  std::vector<double> times = result.secondsPerDecode;
  std::sort(times.begin(), times.end());
  return benchCase.outputBytes / times[times.size() / 2] / 1e6;
}

enum Target { kPeerTarget, kLimitTarget, kRunLengthFlat, kRunLengthPhoto };

static Target TargetOf(const FileKind& kind) {
  if (kind.runLength) return kind.content == kFlat ? kRunLengthFlat : kRunLengthPhoto;
  bool trueColour = kind.depth == 24 || kind.depth == 32;
  if (trueColour && (kind.format == kBmp || kind.format == kTga)) return kLimitTarget;
  return kPeerTarget;
}

static double BestPeer(const BenchCase& benchCase, Decoder* best) {
  double speed = 0;
  for (Decoder peer : {kStb, kDevil}) {
    const DecoderResult& result = benchCase.results[peer];
    double peerSpeed = MegabytesPerSecond(benchCase, peer);
    if (result.reads && !result.problem && peerSpeed > speed) {
      speed = peerSpeed;
      *best = peer;
    }
  }
  return speed;
}

static std::string Cell(const BenchCase& benchCase, Decoder decoder) {
  const DecoderResult& result = benchCase.results[decoder];
  if (!result.reads) return "—";
  char text[64];
  snprintf(text, sizeof text, "%.0f", MegabytesPerSecond(benchCase, decoder));
  std::string cell = text;
  if (result.problem) cell += std::string(" (") + result.problem + ")";
  return cell;
}

static std::string SpeedTable() {
  std::string out =
      "| File | Size | File KiB | Ours MB/s | stb_image | DevIL | Limit | Ours/best peer | "
      "Ours/limit | Target | Met | DevIL load alone |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|---:|\n";
  for (const BenchCase& c : g_cases) {
    // Cases a --benchmark_filter left out have no timing.
    if (c.results[kOurs].reads && c.results[kOurs].secondsPerDecode.empty()) continue;
    Decoder best = kStb;
    double peer = BestPeer(c, &best);
    double ours = MegabytesPerSecond(c, kOurs);
    double limit = MegabytesPerSecond(c, kLimit);
    double peerRatio = peer > 0 ? ours / peer : 0;
    double limitRatio = limit > 0 ? ours / limit : 0;
    Target target = TargetOf(*c.kind);
    const char* targetText = "≥1.0× best peer";
    bool met = peer == 0 || peerRatio >= 1.0;
    if (target == kRunLengthFlat) {
      targetText = "≥2× best peer";
      met = peer == 0 || peerRatio >= 2.0;
    } else if (target == kRunLengthPhoto) {
      targetText = "≥1.2× best peer";
      met = peer == 0 || peerRatio >= 1.2;
    } else if (target == kLimitTarget) {
      targetText = "≥1.0× peer, ≥0.6 limit";
      met = met && limitRatio >= 0.6;
    }
    if (!c.results[kOurs].reads || c.results[kOurs].problem) met = false;
    char row[512];
    char peerText[32] = "—";
    if (peer > 0) snprintf(peerText, sizeof peerText, "%.2f (%s)", peerRatio, kDecoderNames[best]);
    snprintf(row, sizeof row,
             "| %s | %dx%d | %zu | %s | %s | %s | %s | %s | %.2f | %s | %s | %s |\n", c.kind->label,
             c.kind->rowFiller ? c.size - 1 : c.size, c.size, c.fileBytes / 1024,
             Cell(c, kOurs).c_str(), Cell(c, kStb).c_str(), Cell(c, kDevil).c_str(),
             Cell(c, kLimit).c_str(), peerText, limitRatio, targetText, met ? "yes" : "**no**",
             Cell(c, kDevilNative).c_str());
    out += row;
  }
  return out;
}

static std::string Bytes(int64_t bytes) {
  char text[32];
  if (bytes < 0) return "—";
  if (bytes < 10 * 1024)
    snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  else
    snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  return text;
}

// Beyond one row and the 64 KiB read buffer, a reader may keep small state
// of fixed size: headers, a colour table of at most 1 KiB, stdio's FILE
// record and its own call frames.
const int64_t kFixedStateBytes = 4 * 1024;

static std::string MemoryTable() {
  std::string out =
      "| File | Size | Row | Ours heap | Ours stack | Ours total | Allowed | Met | stb_image heap "
      "| DevIL heap |\n"
      "|---|---|---:|---:|---:|---:|---:|---|---:|---:|\n";
  for (const BenchCase& c : g_cases) {
    const DecoderResult& ours = c.results[kOurs];
    int64_t total = ours.reads ? ours.heapExtra + static_cast<int64_t>(ours.stackBytes) : -1;
    int64_t allowed = static_cast<int64_t>(c.rowBytes) + 64 * 1024 + kFixedStateBytes;
    if (c.kind->format == kPcx && c.kind->depth == 1)
      allowed += static_cast<int64_t>(c.size) * c.size;  // the one-plane expansion
    auto peerHeap = [&](Decoder peer) {
      return c.results[peer].reads ? Bytes(c.results[peer].heapExtra) : std::string("—");
    };
    char row[512];
    snprintf(row, sizeof row, "| %s | %dx%d | %s | %s | %s | %s | %s | %s | %s | %s |\n",
             c.kind->label, c.kind->rowFiller ? c.size - 1 : c.size, c.size,
             Bytes(static_cast<int64_t>(c.rowBytes)).c_str(),
             ours.reads ? Bytes(ours.heapExtra).c_str() : "—",
             ours.reads ? Bytes(static_cast<int64_t>(ours.stackBytes)).c_str() : "—",
             Bytes(total).c_str(), Bytes(allowed).c_str(),
             total >= 0 && total <= allowed ? "yes" : "**no**", peerHeap(kStb).c_str(),
             peerHeap(kDevil).c_str());
    out += row;
  }
  return out;
}

// The reader's share of the first frame: ReadBmp alone on the shipped
// texture, fastest of 200 reads.
static double ReadTextureMicroseconds() {
  std::string path = std::string(QUILLMERE_ASSETS_DIR) + "/texture.bmp";
  double best = 1e9;
  for (int i = 0; i < 200; ++i) {
    DecodeJob job{0, 3};
    Decoded decoded;
    auto start = std::chrono::steady_clock::now();
    bool ok = DecodeFile(kOurs, kBmp, path.c_str(), job, &decoded);
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) return 0;
    ReleaseDecoded(kOurs, &decoded);
    best = std::min(best, elapsed.count());
  }
  return best;
}

static std::string FirstFrameTable(const char* self, int runs) {
  char readLine[128];
  snprintf(readLine, sizeof readLine, "ReadBmp alone on texture.bmp: %.0f µs.\n\n",
           ReadTextureMicroseconds());
  if (!getenv("DISPLAY"))
    return std::string(readLine) + "No X display: first frame not measured.\n";
  std::string out = readLine;
  out +=
      "| Texture | Start to window | InitScene (load, upload, report) | First frame | "
      "Start to first frame |\n|---|---:|---:|---:|---:|\n";
  for (bool compress : {true, false}) {
    FirstFrame median;
    char row[256];
    if (!MeasureFirstFrame(self, compress, runs, &median)) {
      snprintf(row, sizeof row, "| %s | failed | | | |\n", compress ? "DXT1" : "RGB");
    } else {
      snprintf(row, sizeof row, "| %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms |\n",
               compress ? "texture.bmp, compression requested (DXT1)"
                        : "texture.bmp, uncompressed (RGB)",
               median.windowMs, median.initSceneMs, median.frameMs, median.totalMs);
    }
    out += row;
  }
  return out;
}

static bool HasSize(const std::vector<int>& sizes, int size) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

int main(int argc, char** argv) {
  std::vector<int> sizes = {1024, 4096};
  const char* tablePath = nullptr;
  int firstFrameRuns = 5;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--first-frame=compress") == 0) return RunFirstFrameChild(true);
    if (strcmp(argv[i], "--first-frame=plain") == 0) return RunFirstFrameChild(false);
    if (strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = argv[i] + 8; *p; ++p) {
        sizes.push_back(atoi(p));
        while (p[1] && *p != ',') ++p;
      }
    } else if (strncmp(argv[i], "--table=", 8) == 0) {
      tablePath = argv[i] + 8;
    } else if (strncmp(argv[i], "--first-frame-runs=", 19) == 0) {
      firstFrameRuns = atoi(argv[i] + 19);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  char directory[] = "/tmp/quillmere-bench-XXXXXX";
  if (!mkdtemp(directory)) return 1;
  InitDecoders();

  // Files, checks and memory first, before any timing.
  for (int size : {1024, 4096}) {
    if (!HasSize(sizes, size)) continue;
    for (int k = 0; k < kFileKindCount; ++k) {
      const FileKind& kind = kFileKinds[k];
      BenchCase c{};
      c.kind = &kind;
      c.size = size;
      c.path = std::string(directory) + "/" + kind.name + "_" + std::to_string(size) + "." +
               Extension(kind.format);
      Picture truth;
      WriteBenchFile(kind, size, c.path.c_str(), &truth);
      FILE* file = fopen(c.path.c_str(), "rb");
      fseek(file, 0, SEEK_END);
      c.fileBytes = static_cast<size_t>(ftell(file));
      fclose(file);
      c.outputBytes = truth.pixels.size();
      c.channels = truth.channels;
      c.rowBytes = StoredRowBytes(kind, truth.width);
      for (int d = 0; d < kDecoderCount; ++d) {
        CheckDecoder(&c, static_cast<Decoder>(d), truth);
        MeasureMemory(&c, static_cast<Decoder>(d));
      }
      g_cases.push_back(c);
    }
  }
  fflush(stdout);

  for (BenchCase& c : g_cases) {
    for (int d = 0; d < kDecoderCount; ++d) {
      if (!c.results[d].reads) continue;
      std::string name =
          std::string(c.kind->name) + "/" + std::to_string(c.size) + "/" + kDecoderNames[d];
      benchmark::RegisterBenchmark(name.c_str(), TimeDecoder, &c, static_cast<Decoder>(d))
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::string tables =
      "### Decoding speed\n\nOutput MB/s (10^6 bytes of the picture as our "
      "reader hands it out, per second), median of the repetitions.\n\n";
  tables += SpeedTable();
  tables += "\n### Memory beyond the output, per decode\n\n";
  tables += MemoryTable();
  tables += "\n### Start to first frame of the demo (median of " + std::to_string(firstFrameRuns) +
            " runs)\n\n";
  char self[4096];
  ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  self[selfLength > 0 ? selfLength : 0] = '\0';
  tables += FirstFrameTable(self, firstFrameRuns);
  printf("\n%s", tables.c_str());
  if (tablePath) {
    FILE* table = fopen(tablePath, "w");
    if (table) {
      fputs(tables.c_str(), table);
      fclose(table);
    }
  }

  for (const BenchCase& c : g_cases) remove(c.path.c_str());
  rmdir(directory);
  return 0;
}
