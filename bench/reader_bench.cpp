// The benchmark: our three readers against the same readers as they stood
// before (frozen: built from the history when the clone has it), stb_image, SOIL, DevIL and the
// limit of one fread plus one memcpy, on files made here and kept in the page cache. Before timing,
// every decoder's output is checked against the picture that was written, and the memory each
// decode uses beyond its output is counted. The decoders of one file are then timed in rounds, each
// once a round in an order that changes from round to round, on one processor; then whole loads
// into GL textures (whole_load.cpp). Ends with markdown tables.
//
//   quillmere_bench [--sizes=1024,4096] [--filter=TEXT] [--seconds=S]
//                   [--min-rounds=N] [--load-min-rounds=N] [--max-rounds=N] [--table=FILE]
//                   [--first-frame-runs=N] [--readers-only | --whole-load-only]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "bench.h"

// What the checks and measurements found for one decoder on one file.
struct DecoderResult {
  bool reads;                   // the decoder takes this format and did not refuse the file
  const char* problem;          // nullptr when the output is the picture written
  int64_t heapExtra;            // peak heap beyond the output block during the decode
  size_t stackBytes;            // deepest stack use of the decode
  std::vector<double> seconds;  // one decode a round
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
  int rounds;
  std::vector<double> oursOverFrozen;  // frozen's time over ours, each round
  TgaPackets packets;                  // run-length TGA files only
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
    } else if (decoder == kOurs || decoder == kFrozen) {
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
  StartAllocWatch();
  bool ok = DecodeFile(run->decoder, run->benchCase->kind->format, run->benchCase->path.c_str(),
                       job, &decoded);
  int64_t peak = StopAllocWatch().peakLive;
  run->heapExtra = ok ? peak - static_cast<int64_t>(HeapBlockBytes(decoded.pixels)) : -1;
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

// Keeps the compiler from dropping a decode whose output is not used.
static void Keep(void* pointer) {
  asm volatile("" : : "r"(pointer) : "memory");
}

// Every decoder that reads the file, once a round, until the budget is
// spent (but at least minRounds rounds), in whole pairs of rounds. Ours and
// frozen run back to back and take turns at running first; the rest
// rotate around them.
static void TimeCase(BenchCase* c, double budget, int minRounds, int maxRounds) {
  std::vector<Decoder> contenders;
  for (int d = 0; d < kDecoderCount; ++d)
    if (c->results[d].reads) contenders.push_back(static_cast<Decoder>(d));
  DecodeJob job{c->outputBytes, c->channels};
  FileFormat format = c->kind->format;
  const char* path = c->path.c_str();
  double start = NowSeconds();
  int round = 0;
  for (; round < maxRounds + maxRounds % 2; ++round) {
    if (round >= minRounds && round % 2 == 0 && NowSeconds() - start >= budget) break;
    for (int i : RoundOrder(static_cast<int>(contenders.size()), round)) {
      Decoder decoder = contenders[i];
      double before = NowSeconds();
      Decoded decoded;
      DecodeFile(decoder, format, path, job, &decoded);
      Keep(decoded.pixels);
      ReleaseDecoded(decoder, &decoded);
      c->results[decoder].seconds.push_back(NowSeconds() - before);
    }
  }
  c->rounds = round;
  // Whichever of the two runs first can pay for what the decoder before it
  // left behind (freed pages, evicted caches). A pair of rounds puts each
  // first once, so its ratio carries no such bias.
  const std::vector<double>& ours = c->results[kOurs].seconds;
  const std::vector<double>& frozen = c->results[kFrozen].seconds;
  for (size_t r = 0; r + 1 < ours.size() && r + 1 < frozen.size(); r += 2)
    c->oursOverFrozen.push_back((frozen[r] + frozen[r + 1]) / (ours[r] + ours[r + 1]));
}

// Median output MB/s; 0 when the decoder was not timed.
static double MegabytesPerSecond(const BenchCase& c, Decoder decoder) {
  const DecoderResult& result = c.results[decoder];
  if (!result.reads || result.seconds.empty()) return 0;
  return c.outputBytes / Summarise(result.seconds).median / 1e6;
}

// Half the interquartile range as a share of the median.
static double HalfSpread(const std::vector<double>& samples) {
  Spread spread = Summarise(samples);
  return spread.median > 0 ? (spread.high - spread.low) / 2 / spread.median : 0;
}

static double BestPeer(const BenchCase& c, Decoder* best) {
  double speed = 0;
  for (Decoder peer : {kStb, kSoil, kDevil}) {
    const DecoderResult& result = c.results[peer];
    double peerSpeed = MegabytesPerSecond(c, peer);
    if (result.reads && !result.problem && peerSpeed > speed) {
      speed = peerSpeed;
      *best = peer;
    }
  }
  return speed;
}

// Speed over the frozen readers that the work on run-length files aims for
// at 1024 x 1024; every other case keeps at least 0.9 of its speed.
static double GoalOverFrozen(const BenchCase& c) {
  static const struct {
    const char* name;
    double goal;
  } kGoals[] = {{"tga9q", 3.4},  {"pcx3p", 2.5},     {"pcx3f", 3.0},
                {"pcx1p", 1.75}, {"tga10_24f", 3.0}, {"bmp8", 1.3}};
  if (c.size == 1024)
    for (const auto& goal : kGoals)
      if (strcmp(c.kind->name, goal.name) == 0) return goal.goal;
  return 0.9;
}

static std::string Cell(const BenchCase& c, Decoder decoder, bool withSpread = false) {
  const DecoderResult& result = c.results[decoder];
  if (!result.reads) return "—";
  char text[64];
  if (withSpread)
    snprintf(text, sizeof text, "%.0f ±%.0f%%", MegabytesPerSecond(c, decoder),
             100 * HalfSpread(result.seconds));
  else
    snprintf(text, sizeof text, "%.0f", MegabytesPerSecond(c, decoder));
  std::string cell = text;
  if (result.problem) cell += std::string(" (") + result.problem + ")";
  return cell;
}

static std::string SpeedTable(int size) {
  std::string out =
      "| File | File KiB | Ours MB/s | Frozen | stb_image | SOIL | DevIL | DevIL load alone | "
      "Limit | Ours/frozen | Ours/best peer | Ours/limit | Goal | Met | Rounds |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---:|\n";
  for (const BenchCase& c : g_cases) {
    if (c.size != size || c.rounds == 0) continue;
    Decoder best = kStb;
    double peer = BestPeer(c, &best);
    double ours = MegabytesPerSecond(c, kOurs);
    double limit = MegabytesPerSecond(c, kLimit);
    double peerRatio = peer > 0 ? ours / peer : 0;
    double limitRatio = limit > 0 ? ours / limit : 0;
    Spread overFrozen = Summarise(c.oursOverFrozen);
    double goal = GoalOverFrozen(c);
    // Without the frozen readers the goal is the peer alone.
    bool met = c.results[kOurs].reads && !c.results[kOurs].problem &&
               (!HaveFrozenReaders() || overFrozen.median >= goal) &&
               (peer == 0 || peerRatio > 1.0);
    char peerText[32] = "—";
    if (peer > 0) snprintf(peerText, sizeof peerText, "%.2f (%s)", peerRatio, kDecoderNames[best]);
    char frozenText[48] = "—";
    char goalText[48] = ">1× peer";
    if (HaveFrozenReaders()) {
      snprintf(frozenText, sizeof frozenText, "%.2f ±%.1f%%", overFrozen.median,
               overFrozen.median > 0 ? 100 * HalfSpread(c.oursOverFrozen) : 0.0);
      snprintf(goalText, sizeof goalText, "≥%.2f× frozen, >1× peer", goal);
    }
    char row[768];
    snprintf(row, sizeof row,
             "| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %s | %s | %d |\n",
             c.kind->label, c.fileBytes / 1024, Cell(c, kOurs, true).c_str(),
             Cell(c, kFrozen, true).c_str(), Cell(c, kStb).c_str(), Cell(c, kSoil).c_str(),
             Cell(c, kDevil).c_str(), Cell(c, kDevilNative).c_str(), Cell(c, kLimit, true).c_str(),
             frozenText, peerText, limitRatio, goalText, met ? "yes" : "**no**", c.rounds);
    out += row;
  }
  return out;
}

static std::string PacketTable() {
  std::string out =
      "| File | Size | Packets | Pixels a packet | Runs among packets "
      "|\n|---|---|---:|---:|---:|\n";
  for (const BenchCase& c : g_cases) {
    if (c.packets.packets == 0) continue;
    char row[256];
    snprintf(row, sizeof row, "| %s | %dx%d | %lld | %.2f | %.0f%% |\n", c.kind->label, c.size,
             c.size, static_cast<long long>(c.packets.packets),
             static_cast<double>(c.packets.pixels) / c.packets.packets,
             100.0 * c.packets.runs / c.packets.packets);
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
      "| SOIL heap | DevIL heap |\n"
      "|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|\n";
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
    snprintf(row, sizeof row, "| %s | %dx%d | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
             c.kind->label, c.kind->rowFiller ? c.size - 1 : c.size, c.size,
             Bytes(static_cast<int64_t>(c.rowBytes)).c_str(),
             ours.reads ? Bytes(ours.heapExtra).c_str() : "—",
             ours.reads ? Bytes(static_cast<int64_t>(ours.stackBytes)).c_str() : "—",
             Bytes(total).c_str(), Bytes(allowed).c_str(),
             total >= 0 && total <= allowed ? "yes" : "**no**", peerHeap(kStb).c_str(),
             peerHeap(kSoil).c_str(), peerHeap(kDevil).c_str());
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

static void WriteTables(const char* tablePath, const std::string& tables) {
  printf("\n%s", tables.c_str());
  fflush(stdout);
  if (!tablePath) return;
  FILE* table = fopen(tablePath, "w");
  if (!table) return;
  fputs(tables.c_str(), table);
  fclose(table);
}

int main(int argc, char** argv) {
  std::vector<int> sizes = {1024, 4096};
  const char* tablePath = nullptr;
  int firstFrameRuns = 5;
  double secondsPerSize = 30;
  // At 4096 x 4096 the slow peers leave time for little more than the
  // least; ten rounds (five pairs) keep ours/frozen within a few percent.
  int minRounds = 10, maxRounds = 200;
  // Whole loads vary less from round to round.
  int loadMinRounds = 6;
  bool readers = true, wholeLoad = true;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--first-frame=compress") == 0) return RunFirstFrameChild(true);
    if (strcmp(arg, "--first-frame=plain") == 0) return RunFirstFrameChild(false);
    if (strncmp(arg, "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = arg + 8; *p; ++p) {
        sizes.push_back(atoi(p));
        while (p[1] && *p != ',') ++p;
      }
    } else if (strncmp(arg, "--table=", 8) == 0) {
      tablePath = arg + 8;
    } else if (strncmp(arg, "--first-frame-runs=", 19) == 0) {
      firstFrameRuns = atoi(arg + 19);
    } else if (strncmp(arg, "--seconds=", 10) == 0) {
      secondsPerSize = atof(arg + 10);
    } else if (strncmp(arg, "--min-rounds=", 13) == 0) {
      minRounds = std::max(1, atoi(arg + 13));
    } else if (strncmp(arg, "--load-min-rounds=", 18) == 0) {
      loadMinRounds = std::max(1, atoi(arg + 18));
    } else if (strncmp(arg, "--max-rounds=", 13) == 0) {
      maxRounds = std::max(1, atoi(arg + 13));
    } else if (strncmp(arg, "--filter=", 9) == 0) {
      filter = arg + 9;
    } else if (strcmp(arg, "--readers-only") == 0) {
      wholeLoad = false;
    } else if (strcmp(arg, "--whole-load-only") == 0) {
      readers = false;
    } else {
      fprintf(stderr, "unknown option %s\n", arg);
      return 2;
    }
  }

  char directory[] = "/tmp/quillmere-bench-XXXXXX";
  if (!mkdtemp(directory)) return 1;
  InitDecoders();
  std::string tables;

  if (readers) {
    // Files, checks and memory first, before any timing.
    for (int size : {1024, 4096}) {
      if (!HasSize(sizes, size)) continue;
      for (int k = 0; k < kFileKindCount; ++k) {
        const FileKind& kind = kFileKinds[k];
        if (!filter.empty() && std::string(kind.name).find(filter) == std::string::npos) continue;
        BenchCase c{};
        c.kind = &kind;
        c.size = size;
        c.path = std::string(directory) + "/" + kind.name + "_" + std::to_string(size) + "." +
                 Extension(kind.format);
        Picture truth;
        if (!WriteBenchFile(kind, size, c.path.c_str(), &truth)) {
          fprintf(stderr, "could not write %s\n", c.path.c_str());
          return 1;
        }
        FILE* file = fopen(c.path.c_str(), "rb");
        fseek(file, 0, SEEK_END);
        c.fileBytes = static_cast<size_t>(ftell(file));
        fclose(file);
        c.outputBytes = truth.pixels.size();
        c.channels = truth.channels;
        c.rowBytes = StoredRowBytes(kind, truth.width);
        if (kind.format == kTga && kind.runLength) CountTgaPackets(c.path.c_str(), &c.packets);
        for (int d = 0; d < kDecoderCount; ++d) {
          CheckDecoder(&c, static_cast<Decoder>(d), truth);
          MeasureMemory(&c, static_cast<Decoder>(d));
        }
        g_cases.push_back(c);
      }
    }
    fflush(stdout);

    cpu_set_t saved;
    int cpu = PinToOneCore(&saved);
    for (int size : sizes) {
      int files = 0;
      for (const BenchCase& c : g_cases) files += c.size == size;
      for (BenchCase& c : g_cases) {
        if (c.size != size) continue;
        TimeCase(&c, secondsPerSize / files, minRounds, maxRounds);
        fprintf(stderr, "%s %d: %d rounds\n", c.kind->name, c.size, c.rounds);
      }
    }
    RestoreAffinity(saved);

    char pinned[128];
    if (cpu >= 0)
      snprintf(pinned, sizeof pinned, "pinned to processor %d", cpu);
    else
      snprintf(pinned, sizeof pinned, "not pinned (the machine refused)");
    tables +=
        "### Decoding speed\n\nOutput MB/s (10^6 bytes of the picture as our reader hands it "
        "out, per second): the median of the rounds, ± half the interquartile range. "
        "Ours/frozen: frozen's time over ours, median over pairs of rounds (ours first in one, "
        "frozen first in the other). Timed ";
    tables += pinned;
    tables += ".\n";
    if (!HaveFrozenReaders())
      tables +=
          "\nNo frozen readers: this clone lacks the commit they are built from "
          "(bench/CMakeLists.txt), so their column and Ours/frozen are empty.\n";
    for (int size : sizes) {
      tables += "\n#### " + std::to_string(size) + "x" + std::to_string(size) + "\n\n";
      tables += SpeedTable(size);
    }
    tables += "\n### Run-length TGA packets\n\n";
    tables += PacketTable();
    tables += "\n### Memory beyond the output, per decode\n\n";
    tables += MemoryTable();
    for (const BenchCase& c : g_cases) remove(c.path.c_str());
  }

  if (wholeLoad) {
    WholeLoadOptions options{sizes, secondsPerSize / 3, loadMinRounds, maxRounds, filter};
    tables +=
        "\n### Whole load into a texture (" + std::to_string(AllowedCores()) + " processors)\n\n";
    tables += WholeLoadTable(directory, options);
  }

  if (readers && firstFrameRuns > 0) {
    tables += "\n### Start to first frame of the demo (median of " +
              std::to_string(firstFrameRuns) + " runs)\n\n";
    char self[4096];
    ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    self[selfLength > 0 ? selfLength : 0] = '\0';
    tables += FirstFrameTable(self, firstFrameRuns);
  }
  WriteTables(tablePath, tables);
  rmdir(directory);
  return 0;
}
