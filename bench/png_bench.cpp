// The PNG benchmark: our reader against stb_image, libspng and libpng's
// simplified API on the files bench/png_files.py writes, every decoder from
// the file's bytes in memory into the channels ours hands out, in the same
// interleaved rounds as the other readers (RoundOrder: each runs first as
// often as the others) on one pinned processor. Each file's ratio is the
// median over rounds of (fastest peer in the round) / ours. Also: our file
// reader, and the heap ours holds beyond its output.
//
//   quillmere_png_bench DIR [--seconds=S] [--table=PATH]
#include <png.h>
#include <spng.h>

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>

#include "alloc_watch.h"
#include "bench.h"

unsigned char* StbLoadPngFromMemory(const unsigned char* data, size_t size, int* width, int* height,
                                    int wantChannels);
// Pixels that came from StbLoadPngFromMemory go back through here and the other decoders' through
// free; Release makes the choice.
void StbFreePng(void* pixels);

namespace {

// The pixels belong to whoever called the decoder until Release. Rows are packed with no padding,
// one byte a channel, which the comparisons below count on.
struct Output {
  unsigned char* pixels;
  int32_t width, height, channels;
};

// One signature lets RunFile loop over every contender: each gets both the bytes and the path and
// ignores what it has no use for. The channel count is a request the peers convert to; our two
// decoders ignore it and report their own.
typedef bool (*PngDecoder)(const std::vector<unsigned char>& file, const char* path, int channels,
                           Output* out);

bool DecodeOurs(const std::vector<unsigned char>& file, const char*, int, Output* out) {
  return ReadPngFromMemory("bench", file.data(), file.size(), &out->pixels, &out->width,
                           &out->height, &out->channels) == 1;
}

bool DecodeOursFromFile(const std::vector<unsigned char>&, const char* path, int, Output* out) {
  return ReadPng(path, &out->pixels, &out->width, &out->height, &out->channels) == 1;
}

bool DecodeStb(const std::vector<unsigned char>& file, const char*, int channels, Output* out) {
  out->pixels = StbLoadPngFromMemory(file.data(), file.size(), &out->width, &out->height, channels);
  out->channels = channels;
  return out->pixels != nullptr;
}

bool DecodeSpng(const std::vector<unsigned char>& file, const char*, int channels, Output* out) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return false;
  // Any count other than 4 or 3 is decoded as one grey channel.
  int format = channels == 4 ? SPNG_FMT_RGBA8 : channels == 3 ? SPNG_FMT_RGB8 : SPNG_FMT_G8;
  size_t bytes = 0;
  spng_ihdr ihdr;
  // The order matters: the buffer is set before the header is read, and the output size is asked
  // last. The first failure stops the chain, and then nothing is allocated or decoded.
  bool ok = spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
            spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, format, &bytes) == 0;
  out->pixels = ok ? static_cast<unsigned char*>(malloc(bytes)) : nullptr;
  ok = out->pixels && spng_decode_image(ctx, out->pixels, bytes, format, 0) == 0;
  spng_ctx_free(ctx);
  out->width = static_cast<int32_t>(ihdr.width);
  out->height = static_cast<int32_t>(ihdr.height);
  out->channels = channels;
  return ok;
}

bool DecodeLibpng(const std::vector<unsigned char>& file, const char*, int channels, Output* out) {
  png_image image;
  // libpng wants the struct zeroed and its version set before the read begins.
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return false;
  // Beginning the read filled in the file's own format; replacing it asks for a conversion. It has
  // to come before the allocation, since PNG_IMAGE_SIZE is worked out from the format.
  image.format = channels == 4 ? PNG_FORMAT_RGBA : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  out->pixels = static_cast<unsigned char*>(malloc(PNG_IMAGE_SIZE(image)));
  // A row stride of 0 means packed rows, as the comparison needs.
  bool ok = out->pixels && png_image_finish_read(&image, nullptr, out->pixels, 0, nullptr);
  // Needed when the allocation failed, as finishing the read, which also frees libpng's state,
  // never ran.
  png_image_free(&image);
  out->width = static_cast<int32_t>(image.width);
  out->height = static_cast<int32_t>(image.height);
  out->channels = channels;
  return ok;
}

// The least ratio every file is to reach.
const double kGoal = 1.7;

struct Contender {
  const char* name;
  PngDecoder decode;
  bool peer;  // one of the three the goal is set against
};

// The order is relied on: RunFile divides by the time at index 0, and main prints the medians by
// index under fixed column headings.
const Contender kContenders[] = {
    {"ours", DecodeOurs, false},
    {"stb_image", DecodeStb, true},
    {"libspng", DecodeSpng, true},
    {"libpng", DecodeLibpng, true},
    {"ours, from the file", DecodeOursFromFile, false},
};
const int kContenderCount = sizeof kContenders / sizeof kContenders[0];

void Release(const Contender& c, Output* out) {
  if (c.decode == DecodeStb) {
    StbFreePng(out->pixels);
  } else {
    free(out->pixels);
  }
  out->pixels = nullptr;
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  unsigned char block[1 << 16];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  fclose(f);
  return bytes;
}

// The peers' rows run top first, ours bottom first: they agree when each of
// ours is the peer's row from the other end.
bool SamePicture(const Output& ours, const Output& peer) {
  // Equal sizes are settled first, so that the row comparisons stay inside both buffers.
  if (ours.width != peer.width || ours.height != peer.height || ours.channels != peer.channels) {
    return false;
  }
  size_t row = static_cast<size_t>(ours.width) * ours.channels;
  for (int32_t y = 0; y < ours.height; ++y) {
    // With a height of 3, our rows 0, 1 and 2 are held against the peer's 2, 1 and 0.
    if (memcmp(ours.pixels + row * y, peer.pixels + row * (ours.height - 1 - y), row) != 0) {
      return false;
    }
  }
  return true;
}

struct FileResult {
  std::string name;
  size_t fileBytes;
  int width, channels;
  double medianMs[kContenderCount];
  double ratio, ratioLow, ratioHigh;  // fastest peer / ours: median and quartiles
  int64_t heapBeyondOutput;
  int rounds;
};

// Checks every contender's picture before timing any, so the timed loop can ignore the decoders'
// results. False means no figures for this file.
bool RunFile(const std::string& path, const std::string& name, double seconds, FileResult* r) {
  std::vector<unsigned char> file = ReadFile(path);
  Output ours = {};
  // The watch covers our decode alone; the file's bytes were read before it started.
  StartAllocWatch();
  bool read = DecodeOurs(file, path.c_str(), 0, &ours);
  int64_t peak = StopAllocWatch().peakLive;
  if (!read) {
    fprintf(stderr, "%s: our reader refused it\n", name.c_str());
    return false;
  }
  r->name = name;
  r->fileBytes = file.size();
  r->width = ours.width;
  r->channels = ours.channels;
  // The peak includes the output block itself, so that is taken off to leave the working memory.
  r->heapBeyondOutput = peak - static_cast<int64_t>(HeapBlockBytes(ours.pixels));
  for (const Contender& c : kContenders) {
    Output other = {};
    // Peers are compared upside down, but our file reader has our row order and is compared
    // directly. Ours is in the list too, so its second decode must match its first.
    if (!c.decode(file, path.c_str(), ours.channels, &other) ||
        (c.peer ? !SamePicture(ours, other)
                : other.width != ours.width ||
                      memcmp(other.pixels, ours.pixels,
                             static_cast<size_t>(ours.width) * ours.height * ours.channels) != 0)) {
      fprintf(stderr, "%s: %s gives another picture\n", name.c_str(), c.name);
      Release(c, &other);
      free(ours.pixels);
      return false;
    }
    Release(c, &other);
  }
  free(ours.pixels);

  std::vector<double> samples[kContenderCount];
  std::vector<double> ratios;
  double start = NowSeconds();
  int round = 0;
  // Three rounds run even with a time of 0, and 400 is the ceiling. Time is looked at only between
  // rounds, so every contender ends with the same number of samples.
  for (; round < 3 || (NowSeconds() - start < seconds && round < 400); ++round) {
    double took[kContenderCount];
    for (int i : RoundOrder(kContenderCount, round)) {
      Output out = {};
      double t0 = NowSeconds();
      kContenders[i].decode(file, path.c_str(), r->channels, &out);
      // Indexed by contender, not by place in the round, and taken before Release so that freeing
      // isn't timed.
      took[i] = NowSeconds() - t0;
      Release(kContenders[i], &out);
      samples[i].push_back(took[i] * 1e3);
    }
    double fastestPeer = 1e30;
    for (int i = 0; i < kContenderCount; ++i) {
      if (kContenders[i].peer) fastestPeer = std::min(fastestPeer, took[i]);
    }
    // If ours takes 10 ms and the peers 18, 16 and 25, the round gives 1.6. Which peer is fastest
    // may change from round to round.
    ratios.push_back(fastestPeer / took[0]);
  }
  for (int i = 0; i < kContenderCount; ++i) r->medianMs[i] = Summarise(samples[i]).median;
  Spread spread = Summarise(ratios);
  r->ratio = spread.median;
  r->ratioLow = spread.low;
  r->ratioHigh = spread.high;
  r->rounds = round;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR [--seconds=S] [--table=PATH]\n", argv[0]);
    return 2;
  }
  // glibc moves its mmap threshold up to the largest block freed, so that
  // which contender ran before would decide whether the next one's output
  // comes from fresh pages. Fixed at its starting value, every decode's
  // large blocks are fresh, as in a program's first load of a picture.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::string dir = argv[1], tablePath;
  double seconds = 6;
  for (int i = 2; i < argc; ++i) {
    if (strncmp(argv[i], "--seconds=", 10) == 0) seconds = atof(argv[i] + 10);
    if (strncmp(argv[i], "--table=", 8) == 0) tablePath = argv[i] + 8;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // Smaller pictures first, then by name.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    size_t sa = atoi(a.c_str() + a.rfind('_') + 1), sb = atoi(b.c_str() + b.rfind('_') + 1);
    return sa != sb ? sa < sb : a < b;
  });
  cpu_set_t saved;
  int cpu = PinToOneCore(&saved);
  std::string table =
      "| PNG file | size | ours ms | stb_image ms | libspng ms | libpng ms | ours from the file ms "
      "| fastest peer / ours (quartiles) | heap beyond the output |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  bool allMet = !names.empty();
  for (const std::string& n : names) {
    FileResult r;
    if (!RunFile(dir + "/" + n, n, seconds, &r)) return 1;
    char line[512];
    snprintf(
        line, sizeof line,
        "| %s | %d x %d x %d, %.1f MB | %.2f | %.2f | %.2f | %.2f | %.2f | **%.2f** (%.2f-%.2f) "
        "| %.2f MB (%.2f of the output) |\n",
        n.c_str(), r.width, r.width, r.channels, r.fileBytes / 1e6, r.medianMs[0], r.medianMs[1],
        r.medianMs[2], r.medianMs[3], r.medianMs[4], r.ratio, r.ratioLow, r.ratioHigh,
        r.heapBeyondOutput / 1e6,
        static_cast<double>(r.heapBeyondOutput) / (double(r.width) * r.width * r.channels));
    table += line;
    fputs(line, stdout);
    fflush(stdout);
    if (r.ratio < kGoal) allMet = false;
  }
  RestoreAffinity(saved);
  char note[160];
  snprintf(note, sizeof note,
           "\nPinned to processor %d; goal (fastest peer / ours at least %.1f on every file): %s\n",
           cpu, kGoal, allMet ? "met" : "NOT met");
  table += note;
  fputs(note, stdout);
  if (!tablePath.empty()) {
    FILE* f = fopen(tablePath.c_str(), "w");
    if (f) {
      fputs(table.c_str(), f);
      fclose(f);
    }
  }
  return 0;
}
