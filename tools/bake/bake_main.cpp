// quillmere-bake: its arguments, the files baked on the texture library's
// work pool (one file a worker, and idle workers helping with the levels of
// the files still baking), the progress line and the signals that end it.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <quillmere/image_readers.h>
#include "bake.h"
#include "work_pool.h"

namespace quillmere {
namespace {

const char kUsage[] =
    "Usage: quillmere-bake [options] INPUT... -o OUTPUT\n"
    "Bakes pictures (BMP, PCX, TGA, PNG, JPEG) into GPU-ready textures: DDS or KTX2\n"
    "with every mipmap level, block-compressed.\n"
    "\n"
    "  -o OUTPUT       one input: the file to write, ending in .dds or .ktx2;\n"
    "                  many inputs (or OUTPUT a folder): the folder, each file named\n"
    "                  after its input with the ending .dds; 'FOLDER/*.ktx2' (quoted)\n"
    "                  for KTX2 files there\n"
    "  --format F      bc1, bc3, bc4, bc5 or rgba8; default bc1, or bc3 for a picture\n"
    "                  with any alpha below 255 (bc1 keeps no alpha, bc4 keeps red,\n"
    "                  bc5 red and green)\n"
    "  --srgb          colour values are sRGB: sRGB formats, levels filtered in linear\n"
    "                  light (the default for bc1, bc3 and rgba8)\n"
    "  --linear        colour values are linear: no sRGB anywhere\n"
    "  --normal        a normal map: BC5 of red and green, each smaller level\n"
    "                  renormalised (implies --format bc5)\n"
    "  --premultiply   colour multiplied by alpha before any filtering (in linear\n"
    "                  light with --srgb)\n"
    "  --no-mipmaps    level 0 only (default: the full chain down to 1x1)\n"
    "  --flip          store the bottom row first (default: the top row, as DDS and\n"
    "                  KTX2 readers expect)\n"
    "  --quiet         nothing but errors\n"
    "  --verbose       a line a file: its size, format and PSNR against its source\n"
    "  --help          this text\n"
    "\n"
    "DDS files have the legacy header (DXT1, DXT5, ATI1, ATI2, RGBA masks) where it\n"
    "says what they hold, the DX10 header for sRGB and premultiplied ones. Each file\n"
    "is written under a temporary name and renamed into place when whole. Exit\n"
    "status: 0 when every file was written, 1 when any was not, 2 for bad arguments.\n";

struct Job {
  std::string input, output;
  bool refused;  // its output name is another input's
};

struct Run {
  BakeOptions options;
  bool srgbGiven, linearGiven, quiet, verbose, progress;
  BakeContainer container;
  std::vector<Job> jobs;
};

Run g_run;

// ---- Printing: error lines on standard error, the rest on standard output;
// the progress line is wiped before either.

std::mutex g_printLock;
bool g_progressShown = false;

void WipeProgress() {
  if (g_progressShown) fputs("\r\033[K", stdout), fflush(stdout);
  g_progressShown = false;
}

void SayError(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_printLock);
  WipeProgress();
  fprintf(stderr, "[ERROR] %s\n", line.c_str());
}

void SayVerbose(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_printLock);
  WipeProgress();
  fprintf(stdout, "%s\n", line.c_str());
}

// The readers' own refusal line, kept for the thread that read.
thread_local std::string t_readerLine;

void KeepReaderLine(const char* line, void*) {
  t_readerLine = line;
}

// ---- Counts: files done and failed, for the progress line and the exit
// status; the progress thread waits on g_countWake for the next file.

std::mutex g_countLock;
std::condition_variable g_countWake;
int g_jobsDone = 0;  // under g_countLock
int g_jobsFailed = 0;

// ---- One file ----

bool ReadWhole(const std::string& name, std::vector<unsigned char>* bytes, int* error) {
  FILE* file = fopen(name.c_str(), "rb");
  if (!file) {
    *error = errno;
    return false;
  }
  unsigned char buffer[1 << 16];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  bool ok = !ferror(file);
  *error = ok ? 0 : errno;
  fclose(file);
  return ok;
}

std::string PictureEndings() {
  std::string endings;
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* f = GetImageFormat(i);
    if (!f->readMemory) continue;
    for (const char* const* e = f->endings; *e; ++e)
      endings += (endings.empty() ? "" : ", ") + std::string(*e);
  }
  return endings;
}

// The reader: the one the name's ending names where the bytes begin as its
// files do, else the first whose signature they have, else the ending's
// (whose refusal then says what is wrong).
const ImageFormat* PickReader(const std::string& name, const std::vector<unsigned char>& bytes) {
  const ImageFormat* byName = FindImageFormat(name.c_str());
  if (byName && !byName->readMemory) byName = nullptr;
  if (byName && byName->hasSignature(bytes.data(), bytes.size())) return byName;
  const ImageFormat* sniffed = SniffImageFormat(bytes.data(), bytes.size());
  if (sniffed && sniffed->readMemory) return sniffed;
  return byName;
}

std::string Grouped(size_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool BakeOne(const Job& job, int slot) {
  if (job.refused) {
    SayError("The file " + job.input + " would be written to " + job.output +
             ", as another input is: left out");
    return false;
  }
  std::vector<unsigned char> bytes;
  int error = 0;
  if (!ReadWhole(job.input, &bytes, &error)) {
    SayError("The file " + job.input + " cannot be read: " + strerror(error));
    return false;
  }
  const ImageFormat* reader = PickReader(job.input, bytes);
  if (!reader) {
    SayError("The file " + job.input + " is not a picture of a kind this program reads (" +
             PictureEndings() + ")");
    return false;
  }
  unsigned char* pixels = nullptr;
  int32_t width = 0, height = 0, channels = 0;
  t_readerLine.clear();
  if (!reader->readMemory(job.input.c_str(), bytes.data(), bytes.size(), &pixels, &width, &height,
                          &channels)) {
    std::string line = t_readerLine;
    if (line.rfind("[ERROR] ", 0) == 0) line.erase(0, 8);
    if (line.empty()) line = "The file " + job.input + " " + GetImageErrorText(GetImageError());
    SayError(line);
    return false;
  }
  bool topRowFirst = GetImageTopRowFirst() != 0;
  std::vector<unsigned char>().swap(bytes);
  const int kMaxSide = 1 << (kBakeMaxLevels - 1);
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    free(pixels);
    SayError("The file " + job.input + " is " + std::to_string(width) + "x" +
             std::to_string(height) + ": a texture file holds 1 to 65536 pixels a side");
    return false;
  }
  BakeOptions options = g_run.options;
  if (!options.formatGiven) {
    options.format = HasTranslucency(pixels, width, height, channels) ? kBakeBc3 : kBakeBc1;
  }
  BakedTexture* texture = new BakedTexture;
  std::string cause;
  bool baked = BakeTexture(pixels, width, height, channels, topRowFirst, options, g_run.verbose,
                           texture, &cause);
  free(pixels);
  if (!baked) {
    delete texture;
    SayError("The file " + job.input + " cannot be baked: " + cause);
    return false;
  }
  std::vector<unsigned char> file =
      g_run.container == kBakeDds ? WriteDds(*texture) : WriteKtx2(*texture);
  bool written = WriteFileSafely(job.output, file, slot, &cause);
  if (!written) {
    SayError("The file " + job.output + " cannot be written: " + cause);
  } else if (g_run.verbose) {
    char psnr[32];
    if (std::isinf(texture->psnr)) {
      snprintf(psnr, sizeof psnr, "exact");
    } else {
      snprintf(psnr, sizeof psnr, "PSNR %.2f dB", texture->psnr);
    }
    const char* container = g_run.container == kBakeKtx2 ? "KTX2"
                            : NeedsDx10(*texture)        ? "DDS (DX10)"
                                                         : "DDS";
    SayVerbose(job.input + " -> " + job.output + ": " + std::to_string(width) + "x" +
               std::to_string(height) + " " + BakeFormatName(texture->format, texture->srgb) + " " +
               container + ", " + std::to_string(texture->levels) + " levels, " +
               Grouped(file.size()) + " bytes, " + psnr);
  }
  delete texture;
  return written;
}

// A file, on the work pool (texture/work_pool.h): worker is the slot its
// temporary is written under.
void BakeJob(void* run, int job, int worker) {
  bool ok = BakeOne(static_cast<Run*>(run)->jobs[job], worker);
  std::lock_guard<std::mutex> hold(g_countLock);
  ++g_jobsDone;
  if (!ok) ++g_jobsFailed;
  g_countWake.notify_all();
}

// ---- Signals: one thread waits for them with every other thread blocking
// them, removes the temporaries, and ends the program by the signal.

sigset_t g_endSignals;

void* WaitForSignals(void*) {
  int signal = 0;
  while (sigwait(&g_endSignals, &signal) != 0) {
  }
  RemoveTemporaries();
  {
    std::lock_guard<std::mutex> hold(g_printLock);
    WipeProgress();
  }
  struct sigaction plain = {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &g_endSignals, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// ---- Arguments ----

bool EndsWith(const std::string& s, const char* ending) {
  size_t n = strlen(ending);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != ending[i]) return false;
  }
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string OutputName(const std::string& folder, const std::string& input, const char* ending) {
  size_t slash = input.rfind('/');
  std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return prefix + base + ending;
}

int BadArguments(const std::string& why) {
  fprintf(stderr, "[ERROR] %s\nquillmere-bake --help lists the options.\n", why.c_str());
  return 2;
}

// 0 to go on; else the exit status.
int ParseArguments(int argc, char** argv, std::vector<std::string>* inputs, std::string* output,
                   bool* help) {
  BakeOptions& o = g_run.options;
  o = BakeOptions{kBakeBc1, false, true, false, false, true, false};
  bool outputGiven = false, optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
      inputs->push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if (a == "--help" || a == "-h") {
      *help = true;
    } else if (a == "-o") {
      if (i + 1 >= argc) return BadArguments("-o needs the output's name");
      if (outputGiven) return BadArguments("-o is given twice");
      *output = argv[++i];
      outputGiven = true;
    } else if (a == "--format") {
      if (i + 1 >= argc) return BadArguments("--format needs one of bc1, bc3, bc4, bc5, rgba8");
      std::string f = argv[++i];
      static const char* const kNames[] = {"bc1", "bc3", "bc4", "bc5", "rgba8"};
      int found = -1;
      for (int n = 0; n < 5; ++n) {
        if (f == kNames[n]) found = n;
      }
      if (found < 0)
        return BadArguments("--format " + f + ": not one of bc1, bc3, bc4, bc5, rgba8");
      o.format = static_cast<BakeFormat>(found);
      o.formatGiven = true;
    } else if (a == "--srgb") {
      g_run.srgbGiven = true;
    } else if (a == "--linear") {
      g_run.linearGiven = true;
    } else if (a == "--normal") {
      o.normal = true;
    } else if (a == "--premultiply") {
      o.premultiply = true;
    } else if (a == "--no-mipmaps") {
      o.mipmaps = false;
    } else if (a == "--flip") {
      o.bottomRowFirst = true;
    } else if (a == "--quiet") {
      g_run.quiet = true;
    } else if (a == "--verbose") {
      g_run.verbose = true;
    } else {
      return BadArguments("unknown option " + a);
    }
  }
  if (*help) return 0;
  if (inputs->empty()) return BadArguments("no input pictures");
  if (!outputGiven) return BadArguments("no output: -o OUTPUT names it");
  if (g_run.srgbGiven && g_run.linearGiven) return BadArguments("--srgb and --linear together");
  if (g_run.quiet && g_run.verbose) return BadArguments("--quiet and --verbose together");
  if (o.normal) {
    if (o.formatGiven && o.format != kBakeBc5) {
      return BadArguments("--normal stores BC5; --format says otherwise");
    }
    o.format = kBakeBc5;
    o.formatGiven = true;
  }
  bool colour =
      !o.formatGiven || o.format == kBakeBc1 || o.format == kBakeBc3 || o.format == kBakeRgba8;
  if (!colour && g_run.srgbGiven) {
    return BadArguments("--srgb: BC4 and BC5 have no sRGB form");
  }
  if (!colour && o.premultiply) {
    return BadArguments("--premultiply: BC4 and BC5 keep no alpha to multiply by");
  }
  o.srgb = colour && !g_run.linearGiven;
  return 0;
}

// Names each input's output; 0 to go on, else the exit status.
int PlanOutputs(const std::vector<std::string>& inputs, const std::string& output) {
  std::string folder;
  bool toFolder = false;
  const char* ending = ".dds";
  size_t star = output.rfind("*.");
  if (star != std::string::npos && (star == 0 || output[star - 1] == '/') &&
      (EndsWith(output, "*.dds") || EndsWith(output, "*.ktx2"))) {
    toFolder = true;
    folder = output.substr(0, star);
    ending = EndsWith(output, ".ktx2") ? ".ktx2" : ".dds";
  } else if (inputs.size() > 1 || output.back() == '/' || IsFolder(output)) {
    toFolder = true;
    folder = output;
  } else if (!EndsWith(output, ".dds") && !EndsWith(output, ".ktx2")) {
    return BadArguments("the output " + output + " ends neither in .dds nor in .ktx2");
  }
  g_run.container =
      EndsWith(toFolder ? std::string(ending) : output, ".ktx2") ? kBakeKtx2 : kBakeDds;
  if (toFolder && !folder.empty() && !IsFolder(folder) && mkdir(folder.c_str(), 0777) != 0) {
    fprintf(stderr, "[ERROR] The folder %s cannot be made: %s\n", folder.c_str(), strerror(errno));
    return 1;
  }
  std::set<std::string> taken;
  for (const std::string& input : inputs) {
    Job job = {input, toFolder ? OutputName(folder, input, ending) : output, false};
    job.refused = !taken.insert(job.output).second;
    g_run.jobs.push_back(job);
  }
  return 0;
}

std::string Clock(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  char text[32];
  snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace
}  // namespace quillmere

using namespace quillmere;

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  std::string output;
  bool help = false;
  int status = ParseArguments(argc, argv, &inputs, &output, &help);
  if (status != 0) return status;
  if (help) {
    fputs(kUsage, stdout);
    return 0;
  }
  status = PlanOutputs(inputs, output);
  if (status != 0) return status;
  SetImageMessageHandler(KeepReaderLine, nullptr);
  // Every picture and level is a block of megabytes: kept in the heap for
  // the next file rather than mapped afresh and faulted in page by page
  // (the largest threshold glibc takes).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  g_run.progress = !g_run.quiet && isatty(STDOUT_FILENO);

  sigemptyset(&g_endSignals);
  sigaddset(&g_endSignals, SIGINT);
  sigaddset(&g_endSignals, SIGTERM);
  sigaddset(&g_endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &g_endSignals, nullptr);
  pthread_t signalThread;
  if (pthread_create(&signalThread, nullptr, WaitForSignals, nullptr) != 0) {
    fprintf(stderr, "[ERROR] cannot start a thread: %s\n", strerror(errno));
    return 1;
  }
  pthread_detach(signalThread);

  int count = static_cast<int>(g_run.jobs.size());
  int workers = std::min(CountUsableCpus(), kMaxPoolWorkers);
  auto start = std::chrono::steady_clock::now();
  // The progress line has a thread of its own, woken as each file is done
  // and every 100 ms in between; the main thread is one of the workers.
  std::thread progress;
  if (g_run.progress) {
    progress = std::thread([count, start] {
      std::unique_lock<std::mutex> hold(g_countLock);
      while (g_jobsDone < count) {
        g_countWake.wait_for(hold, std::chrono::milliseconds(100));
        int done = g_jobsDone;
        hold.unlock();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = seconds > 0 ? done / seconds : 0;
        std::string left = done > 0 ? Clock((count - done) / rate) + " left" : "";
        {
          std::lock_guard<std::mutex> print(g_printLock);
          fprintf(stdout, "\r%d of %d files, %.1f files/s %s\033[K", done, count, rate,
                  left.c_str());
          fflush(stdout);
          g_progressShown = true;
        }
        hold.lock();
      }
    });
  }
  RunWorkPool(count, workers, BakeJob, &g_run);
  if (progress.joinable()) progress.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (g_run.progress) {
    std::lock_guard<std::mutex> print(g_printLock);
    WipeProgress();
    printf("%d of %d files written in %.2f s\n", count - g_jobsFailed, count, seconds);
  }
  fflush(stdout);
  return g_jobsFailed == 0 ? 0 : 1;
}
