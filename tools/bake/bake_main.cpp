// quillmere-bake: its arguments, the files baked on the encode library's
// work pool (one file a worker, and idle workers helping with the levels of
// the files still baking), the progress line and the signals that end it.
// Each file is read, made into a texture by EncodeTexture and written by
// WriteTextureFile (texture_encode.h).

#include <fcntl.h>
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
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quillmere/image_readers.h>
#include <quillmere/texture_encode.h>

#include "bake.h"
#include "texture_writers.h"
#include "work_pool.h"

namespace quillmere {
namespace {

// The first lines name the pictures the readers take (PictureKinds).
const char kUsageHead[] = "Usage: quillmere-bake [options] INPUT... -o OUTPUT\n";
const char kUsage[] =
    "into GPU-ready textures: DDS or KTX2 with every mipmap level, block-compressed.\n"
    "\n"
    "  -o OUTPUT       one input: the file to write, ending in .dds or .ktx2;\n"
    "                  many inputs (or OUTPUT a folder, or ending in /): the folder,\n"
    "                  made with any missing above it, each file named after its\n"
    "                  input with the ending .dds; 'FOLDER/*.ktx2' (quoted) for KTX2\n"
    "                  files there. A name ending in .dds or .ktx2 is a file (for\n"
    "                  one input) unless it is a folder already\n"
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
    "  --threads N     N threads in all (default: one a CPU the process may use)\n"
    "  --quiet         nothing but errors\n"
    "  --verbose       a line a file: its size, format and PSNR against its source\n"
    "  --help          this text\n"
    "\n"
    "DDS files have the legacy header (DXT1, DXT5, ATI1, ATI2, RGBA masks) where it\n"
    "says what they hold, the DX10 header for sRGB and premultiplied ones. Each file\n"
    "is written under a temporary name and renamed into place when whole.\n"
    "\n"
    "Only regular files are read, and no input is written over. Of several inputs,\n"
    "those that are not pictures are skipped with a note: texture files (DDS, KTX,\n"
    "KTX2), such as an earlier run wrote beside its pictures, and files whose\n"
    "ending and first bytes are no picture's. A single such input is an error.\n"
    "\n"
    "Exit status: 0 when every file was written, 1 when any was not (or standard\n"
    "output could not be written), 2 for bad arguments.\n";

enum BakeFormat { kBakeBc1, kBakeBc3, kBakeBc4, kBakeBc5, kBakeRgba8 };

struct BakeOptions {
  BakeFormat format;
  bool formatGiven;  // else bc1, or bc3 where any alpha is below 255
  bool srgb;
  bool normal;       // BC5 of a normal map: each made level renormalised
  bool premultiply;  // colour times alpha before any filtering
  bool mipmaps;
  bool bottomRowFirst;  // --flip
};

enum BakeContainer { kBakeDds, kBakeKtx2 };

// The format EncodeTexture makes, linear then sRGB.
unsigned int InternalFormat(BakeFormat format, bool srgb) {
  switch (format) {
    case kBakeBc1:
      return srgb ? QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1 : QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1;
    case kBakeBc3:
      return srgb ? QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5
                  : QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5;
    case kBakeBc4:
      return QUILLMERE_GL_COMPRESSED_RED_RGTC1;
    case kBakeBc5:
      return QUILLMERE_GL_COMPRESSED_RG_RGTC2;
    default:
      return srgb ? QUILLMERE_GL_SRGB8_ALPHA8 : QUILLMERE_GL_RGBA8;
  }
}

uint32_t EncodeFlags(const BakeOptions& o) {
  return (o.mipmaps ? kTextureMipmaps : 0) | (o.srgb ? kTextureSrgb : 0) |
         (o.premultiply ? kTexturePremultiply : 0) | (o.bottomRowFirst ? kTextureFlipRows : 0) |
         (o.normal ? kTextureNormalMap : 0);
}

// A reader's picture that begins with its bottom row, turned over in place
// to begin with its top row, as EncodeTexture takes it.
void TurnRowsOver(unsigned char* pixels, int width, int height, int channels) {
  size_t row = static_cast<size_t>(width) * channels;
  unsigned char* top = pixels;
  unsigned char* bottom = pixels + row * (height - 1);
  for (; top < bottom; top += row, bottom -= row) std::swap_ranges(top, top + row, bottom);
}

enum JobRefusal {
  kJobBakes,
  kJobNameTaken,        // its output name is another input's
  kJobOverwritesInput,  // its output is one of the inputs
};

struct Job {
  std::string input, output;
  JobRefusal refusal;
};

struct Run {
  BakeOptions options;
  bool srgbGiven, linearGiven, quiet, verbose, progress;
  int threads;  // 0: one a usable CPU
  BakeContainer container;
  std::vector<Job> jobs;
};

Run g_run;

// ---- Printing: error lines on standard error, the rest on standard output;
// the progress line is wiped before either. Standard output that cannot be
// written (a pipe closed by its reader, a full disk) is said once on
// standard error, written to no more, and makes the exit status 1.

std::mutex g_printLock;
bool g_progressShown = false;
bool g_outputFailed = false;  // under g_printLock

// Under g_printLock, after printing to standard output.
void CheckOutput() {
  if (g_outputFailed) return;
  int error = 0;
  if (fflush(stdout) != 0) error = errno;
  if (!error && !ferror(stdout)) return;
  g_outputFailed = true;
  fprintf(stderr, "[ERROR] Standard output cannot be written: %s\n", strerror(error ? error : EIO));
}

void WipeProgress() {
  if (g_progressShown && !g_outputFailed) fputs("\r\033[K", stdout), CheckOutput();
  g_progressShown = false;
}

void SayError(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_printLock);
  WipeProgress();
  fprintf(stderr, "[ERROR] %s\n", line.c_str());
}

// For a file that ran out of memory: allocates nothing.
void SayOutOfMemory(const Job& job) {
  std::lock_guard<std::mutex> hold(g_printLock);
  WipeProgress();
  fprintf(stderr, "[ERROR] The file %s cannot be baked: ran out of memory\n", job.input.c_str());
}

// A line on standard output: --verbose's, or a skipped input's note.
void SayVerbose(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_printLock);
  WipeProgress();
  if (g_outputFailed) return;
  fprintf(stdout, "%s\n", line.c_str());
  CheckOutput();
}

// The readers' own refusal line, kept for the thread that read.
thread_local std::string t_readerLine;

void KeepReaderLine(const char* line, void*) {
  // Called inside a reader: nothing may be thrown through it.
  try {
    t_readerLine = line;
  } catch (...) {
    t_readerLine.clear();
  }
}

// Whether a reader's line names the file: "The file NAME ..." or "NAME ...".
bool NamesFile(const std::string& line, const std::string& name) {
  for (const std::string& head : {"The file " + name, name}) {
    if (line.compare(0, head.size(), head) == 0 &&
        (line.size() == head.size() || line[head.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// ---- Counts: files done and failed, for the progress line and the exit
// status; the progress thread waits on g_countWake for the next file.

std::mutex g_countLock;
std::condition_variable g_countWake;
int g_jobsDone = 0;  // under g_countLock
int g_jobsFailed = 0;

// ---- One file ----

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// At most most bytes from the start of a regular file; false with the
// cause. Anything else (a FIFO, a device, a folder) is refused unread, as
// it may block or never end: told by stat before it is opened, and opened
// without blocking in case one took the file's place meanwhile.
bool ReadStart(const std::string& name, size_t most, std::vector<unsigned char>* bytes,
               std::string* cause) {
  struct stat info;
  if (stat(name.c_str(), &info) != 0) {
    *cause = strerror(errno);
    return false;
  }
  int fd = -1;
  if (S_ISREG(info.st_mode)) {
    fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &info) != 0) {
      int error = errno;
      if (fd >= 0) close(fd);
      *cause = strerror(error);
      return false;
    }
  }
  if (!S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    *cause = std::string(FileKind(info.st_mode)) + ", not a regular file";
    return false;
  }
  size_t size = std::min(static_cast<size_t>(info.st_size), most);
  try {
    bytes->resize(size);
  } catch (...) {
    close(fd);
    throw;
  }
  size_t got = 0;
  int error = 0;
  while (got < size) {
    ssize_t n = read(fd, bytes->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (error) {
    *cause = strerror(error);
    return false;
  }
  bytes->resize(got);  // a file that shrank meanwhile
  return true;
}

// "BMP, PCX, TGA, JPEG, PNG": the pictures the format table reads.
std::string PictureKinds() {
  std::string kinds;
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* f = GetImageFormat(i);
    if (f->readMemory) kinds += (kinds.empty() ? "" : ", ") + std::string(f->name);
  }
  return kinds;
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

// Of several inputs, one left out as no picture: a texture file (its first
// bytes are a format's that the table reads as a texture, not a picture),
// or a file whose ending and first bytes are no picture's. Its note, or ""
// for one to bake; one that cannot be read is baked, which says why.
std::string SkipNote(const std::string& input) {
  std::vector<unsigned char> head;
  std::string cause;
  if (!ReadStart(input, 4096, &head, &cause)) return std::string();
  const ImageFormat* sniffed = SniffImageFormat(head.data(), head.size());
  if (sniffed && !sniffed->readMemory && sniffed->readTextureMemory) {
    return "The file " + input + " is skipped: a " + sniffed->name + " file, not a picture";
  }
  if (PickReader(input, head)) return std::string();
  return "The file " + input + " is skipped: not a picture of a kind this program reads";
}

std::string Grouped(size_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Whether the file was written; a throw of std::bad_alloc leaves nothing
// held.
bool BakeOne(const Job& job) {
  if (job.refusal == kJobNameTaken) {
    SayError("The file " + job.input + " would be written to " + job.output +
             ", as another input is: left out");
    return false;
  }
  if (job.refusal == kJobOverwritesInput) {
    SayError("The file " + job.input + " would be written over the input " + job.output +
             ": left out");
    return false;
  }
  std::vector<unsigned char> bytes;
  std::string cause;
  if (!ReadStart(job.input, SIZE_MAX, &bytes, &cause)) {
    SayError("The file " + job.input + " cannot be read: " + cause);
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
    if (line.empty()) {
      line = "The file " + job.input + " " + GetImageErrorText(GetImageError());
    } else if (!NamesFile(line, job.input)) {
      line = job.input + ": " + line;
    }
    SayError(line);
    return false;
  }
  std::unique_ptr<unsigned char, void (*)(void*)> heldPixels(pixels, free);
  bool topRowFirst = GetImageTopRowFirst() != 0;
  std::vector<unsigned char>().swap(bytes);
  const int kMaxSide = 1 << (QUILLMERE_TEXTURE_MAX_LEVELS - 1);
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    SayError("The file " + job.input + " is " + std::to_string(width) + "x" +
             std::to_string(height) + ": a texture file holds 1 to 65536 pixels a side");
    return false;
  }
  if (!topRowFirst) TurnRowsOver(pixels, width, height, channels);
  BakeOptions options = g_run.options;
  if (!options.formatGiven) {
    options.format = HasTranslucency(pixels, width, height, channels) ? kBakeBc3 : kBakeBc1;
  }
  TextureData texture = {};
  if (!EncodeTexture(pixels, width, height, channels, InternalFormat(options.format, options.srgb),
                     EncodeFlags(options), &texture)) {
    SayError("The file " + job.input + " cannot be baked: " + GetEncodeError());
    return false;
  }
  std::unique_ptr<TextureData, void (*)(TextureData*)> heldTexture(&texture, FreeTextureData);
  double psnr = g_run.verbose ? LevelPsnr(pixels, width, height, channels, texture) : 0;
  heldPixels.reset();
  bool written = WriteTextureFile(job.output.c_str(), &texture) != 0;
  if (!written) {
    SayError(GetEncodeError());
  } else if (g_run.verbose) {
    char quality[32];
    if (std::isinf(psnr)) {
      snprintf(quality, sizeof quality, "exact");
    } else {
      snprintf(quality, sizeof quality, "PSNR %.2f dB", psnr);
    }
    const char* container = g_run.container == kBakeKtx2 ? "KTX2"
                            : NeedsDx10Header(texture)   ? "DDS (DX10)"
                                                         : "DDS";
    struct stat info = {};
    stat(job.output.c_str(), &info);
    SayVerbose(job.input + " -> " + job.output + ": " + std::to_string(width) + "x" +
               std::to_string(height) + " " + texture.formatName + " " + container + ", " +
               std::to_string(texture.levels) + " levels, " +
               Grouped(static_cast<size_t>(info.st_size)) + " bytes, " + quality);
  }
  return written;
}

// A file, on the work pool (work_pool.h). Memory that runs out fails the
// file, and the others go on.
void BakeJob(void* run, int job, int) {
  const Job& baked = static_cast<Run*>(run)->jobs[job];
  bool ok = false;
  try {
    ok = BakeOne(baked);
  } catch (const std::bad_alloc&) {
    SayOutOfMemory(baked);
  }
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
  RemoveTextureTemporaries();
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
      if (output->empty()) return BadArguments("-o '': the output needs a name");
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
    } else if (a == "--threads") {
      if (i + 1 >= argc) return BadArguments("--threads needs a count");
      std::string n = argv[++i];
      char* end = nullptr;
      long count = strtol(n.c_str(), &end, 10);
      if (n.empty() || *end || count < 1 || count > kMaxPoolWorkers) {
        return BadArguments("--threads " + n + ": not a count of 1 to " +
                            std::to_string(kMaxPoolWorkers));
      }
      g_run.threads = static_cast<int>(count);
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

// Makes the folder and every missing one above it; false with errno set.
bool MakeFolders(const std::string& folder) {
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end < folder.size() && folder[end] != '/') continue;
    if (mkdir(folder.substr(0, end).c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  if (IsFolder(folder)) return true;
  errno = ENOTDIR;
  return false;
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
  } else if (output.back() == '/' || IsFolder(output)) {
    toFolder = true;
    folder = output;
  } else if (EndsWith(output, ".dds") || EndsWith(output, ".ktx2")) {
    if (inputs.size() > 1) {
      return BadArguments(std::to_string(inputs.size()) +
                          " inputs cannot all be written to the one file " + output);
    }
  } else if (inputs.size() > 1) {
    toFolder = true;
    folder = output;
  } else {
    return BadArguments("the output " + output + " ends neither in .dds nor in .ktx2");
  }
  g_run.container =
      EndsWith(toFolder ? std::string(ending) : output, ".ktx2") ? kBakeKtx2 : kBakeDds;
  if (toFolder && !folder.empty() && !MakeFolders(folder)) {
    fprintf(stderr, "[ERROR] The folder %s cannot be made: %s\n", folder.c_str(), strerror(errno));
    return 1;
  }
  std::vector<std::string> baked;
  for (const std::string& input : inputs) {
    std::string note = inputs.size() > 1 ? SkipNote(input) : std::string();
    if (note.empty()) {
      baked.push_back(input);
    } else if (!g_run.quiet) {
      SayVerbose(note);
    }
  }
  // No output is written over an input, by whatever name either is given.
  std::set<std::pair<dev_t, ino_t>> files;
  struct stat info;
  for (const std::string& input : baked) {
    if (stat(input.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
  }
  std::set<std::string> taken;
  for (const std::string& input : baked) {
    Job job = {input, toFolder ? OutputName(folder, input, ending) : output, kJobBakes};
    bool nameFree = taken.insert(job.output).second;
    if (stat(job.output.c_str(), &info) == 0 && files.count({info.st_dev, info.st_ino})) {
      job.refusal = kJobOverwritesInput;
    } else if (!nameFree) {
      job.refusal = kJobNameTaken;
    }
    g_run.jobs.push_back(job);
  }
  return 0;
}

void PrintProgress(int done, int count, double seconds) {
  double rate = seconds > 0 ? done / seconds : 0;
  char left[48] = "";
  if (done > 0) {
    long s = std::lround(std::max(0.0, (count - done) / rate));
    snprintf(left, sizeof left, "%ld:%02ld left", s / 60, s % 60);
  }
  std::lock_guard<std::mutex> print(g_printLock);
  if (g_outputFailed) return;
  fprintf(stdout, "\r%d of %d files, %.1f files/s %s\033[K", done, count, rate, left);
  CheckOutput();
  g_progressShown = true;
}

int Bake(int argc, char** argv) {
  std::vector<std::string> inputs;
  std::string output;
  bool help = false;
  int status = ParseArguments(argc, argv, &inputs, &output, &help);
  if (status != 0) return status;
  if (help) {
    printf("%sBakes pictures (%s)\n%s", kUsageHead, PictureKinds().c_str(), kUsage);
    std::lock_guard<std::mutex> print(g_printLock);
    CheckOutput();
    return g_outputFailed ? 1 : 0;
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
  // --threads N: this thread and N - 1 of the pool's, which then has no
  // more to help with the levels.
  int workers = std::min(CountUsableCpus(), kMaxPoolWorkers);
  if (g_run.threads > 0) {
    workers = g_run.threads;
    LimitPoolThreads(g_run.threads - 1);
  }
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
        PrintProgress(
            done, count,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        hold.lock();
      }
    });
  }
  RunWorkPool(count, workers, BakeJob, &g_run);
  if (progress.joinable()) progress.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> print(g_printLock);
  if (g_run.progress) {
    WipeProgress();
    if (!g_outputFailed) {
      printf("%d of %d files written in %.2f s\n", count - g_jobsFailed, count, seconds);
    }
  }
  CheckOutput();
  return g_jobsFailed == 0 && !g_outputFailed ? 0 : 1;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  // A closed pipe or a limit on a file's size ends no write by a signal:
  // the write fails, is reported as an error, and leaves no temporary.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  try {
    return quillmere::Bake(argc, argv);
  } catch (const std::bad_alloc&) {
    fputs("[ERROR] The inputs cannot be baked: ran out of memory\n", stderr);
    return 1;
  }
}
