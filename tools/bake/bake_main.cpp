// quillmere-bake: its arguments, its inputs (files, folders, lists), the
// files baked on the encode library's work pool (one file a worker, and
// idle workers helping with the levels of the files still baking), the
// cache, the report, the progress line and the signals that end it. Each
// file is read, made into a texture by EncodeTexture and written as
// WriteTextureFile writes (texture_encode.h).

#include <dirent.h>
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
#include "texture_levels.h"
#include "texture_writers.h"
#include "work_pool.h"

namespace quillmere {
namespace {

const char kToolVersion[] = QUILLMERE_VERSION;

// ---- Formats: what --format takes, and what the report compares each
// against. The usage text and the parser read this table alone.

struct BakeFormat {
  const char* name;
  unsigned int linearForm, srgbForm;  // srgbForm 0: none (and no colour)
  // What the blocks are made from, as 8-bit pixels of the same flags (0:
  // the format is pixels itself), and the report's groups of channels.
  unsigned int referenceForm;
  int referenceChannels;
  const char* groups;
  const char* about;
};

const BakeFormat kFormats[] = {
    {"bc1", QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1,
     QUILLMERE_GL_RGB8, 3, "rgb", "colour, no alpha (the default for an opaque picture)"},
    {"bc3", QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5,
     QUILLMERE_GL_RGBA8, 4, "rgb,a",
     "colour and alpha (the default for a picture with any alpha below 255)"},
    {"bc4", QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0, QUILLMERE_GL_RGB8, 3, "r",
     "red alone (a grey picture's value)"},
    {"bc5", QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0, QUILLMERE_GL_RGB8, 3, "rg",
     "red and green (normal maps)"},
    {"bc7", QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM, QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM,
     QUILLMERE_GL_RGBA8, 4, "rgb,a", "colour and alpha, closer than bc3 at the same size"},
    {"rgba8", QUILLMERE_GL_RGBA8, QUILLMERE_GL_SRGB8_ALPHA8, 0, 4, "rgb,a",
     "8-bit pixels, as they are"},
};
const int kFormatCount = sizeof kFormats / sizeof kFormats[0];

int FindFormat(const std::string& name) {
  for (int i = 0; i < kFormatCount; ++i) {
    if (name == kFormats[i].name) return i;
  }
  return -1;
}

std::string FormatNames() {
  std::string names;
  for (int i = 0; i < kFormatCount; ++i) {
    names += std::string(i == 0 ? "" : i + 1 == kFormatCount ? " or " : ", ") + kFormats[i].name;
  }
  return names;
}

struct BakeOptions {
  int format;  // in kFormats; -1: bc1, or bc3 where any alpha is below 255
  bool srgb;
  bool normal;       // BC5 of a normal map: each made level renormalised
  bool premultiply;  // colour times alpha before any filtering
  bool mipmaps;
  bool bottomRowFirst;  // --flip
  int mipLevels;        // 0: the whole chain
  int mipMinSize;       // 0: down to 1x1
  int maxSize;          // 0: as large as the picture
  double keepCoverage;  // 0: alpha as filtered
  bool cube;            // the inputs the six faces of one cube map
  LevelFilter mipFilter;
  bool high;  // --quality high
};

enum BakeContainer { kBakeDds, kBakeKtx2 };

uint32_t EncodeFlags(const BakeOptions& o) {
  return (o.srgb ? kTextureSrgb : 0) | (o.premultiply ? kTexturePremultiply : 0) |
         (o.bottomRowFirst ? kTextureFlipRows : 0) | (o.normal ? kTextureNormalMap : 0) |
         (o.high ? kEncodeHigh : 0);
}

// The options that shape an output, in one order, each once: the cache's
// key and a KTX2 file's KTXwriterScParams. format is the one stored, or
// -1 for the default (each picture's own then).
std::string ShapingOptions(const BakeOptions& o, int format) {
  std::string s = "--format " + std::string(format < 0 ? "default" : kFormats[format].name);
  s += o.srgb ? " --srgb" : " --linear";
  if (o.normal) s += " --normal";
  if (o.premultiply) s += " --premultiply";
  if (!o.mipmaps) s += " --no-mipmaps";
  if (o.bottomRowFirst) s += " --flip";
  if (o.mipLevels) s += " --mip-levels " + std::to_string(o.mipLevels);
  if (o.mipMinSize) s += " --mip-min-size " + std::to_string(o.mipMinSize);
  if (o.maxSize) s += " --max-size " + std::to_string(o.maxSize);
  if (o.cube) s += " --cube";
  if (o.mipFilter == kLevelMitchell) s += " --mip-filter mitchell";
  if (o.high) s += " --quality high";
  if (o.keepCoverage > 0) {
    char reference[32];
    snprintf(reference, sizeof reference, " --keep-coverage %.6g", o.keepCoverage);
    s += reference;
  }
  return s;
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
  kJobOverwritesInput,  // its output is one of the inputs
};

struct Job {
  std::string input, output;
  JobRefusal refusal;
  // What it is made of: the input alone, or with --cube the six faces'
  // pictures (or the one picture that holds them all).
  std::vector<std::string> sources;
  bool cube;
};

// What the report and --verbose say of a file.
struct JobResult {
  bool done, written, cacheHit;
  std::string error;  // the [ERROR] line's text, where it was not written
  int width, height, levels;
  std::string format, container, groups;
  size_t bytes;
  std::vector<double> psnr;  // levels x groups; empty when not measured
  double seconds;
};

struct Run {
  BakeOptions options;
  bool formatGiven, srgbGiven, linearGiven, quiet, verbose, progress, recursive, keepEnding;
  bool help, version;
  int threads;  // 0: one a usable CPU
  std::string output, cache, report;
  bool outputGiven;
  std::vector<std::string> arguments;  // inputs as given: files, folders, @lists
  BakeContainer container;
  std::vector<Job> jobs;
  std::vector<JobResult> results;
};

// Static storage starts out zeroed, so the flags ParseArguments sets only when their option
// appears are false otherwise.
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
// Notified by BakeJob after each file, failed or not.
std::condition_variable g_countWake;
int g_jobsDone = 0;  // under g_countLock
// Changed under g_countLock; main reads it once RunWorkPool has returned.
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
  // A PNG named photo.jpg shows the order: the ending suggests JPEG, the signature disagrees, and
  // sniffing the bytes then finds PNG.
  const ImageFormat* byName = FindImageFormat(name.c_str());
  if (byName && !byName->readMemory) byName = nullptr;
  if (byName && byName->hasSignature(bytes.data(), bytes.size())) return byName;
  const ImageFormat* sniffed = SniffImageFormat(bytes.data(), bytes.size());
  if (sniffed && sniffed->readMemory) return sniffed;
  // May be nullptr, when neither the ending nor the bytes point to a reader; BakeOne reports that
  // as an unknown kind of picture.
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

// Puts a comma wherever the digits still to come are a multiple of three: 1234567 has 6 left at
// index 1 and 3 left at index 4, giving 1,234,567. The test on i keeps 123456 from starting with a
// comma.
std::string Grouped(size_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Whether the file was written; a throw of std::bad_alloc leaves nothing
// Levels of a width x height texture as the options say: the whole chain,
// cut to --mip-levels, and ending before a level whose smaller side is
// below --mip-min-size.
int PlannedLevels(int width, int height, const BakeOptions& o) {
  if (!o.mipmaps) return 1;
  int levels = CountLevels(width, height);
  if (o.mipLevels > 0) levels = std::min(levels, o.mipLevels);
  if (o.mipMinSize > 0) {
    int kept = 1;
    while (kept < levels && std::max(1, width >> kept) >= o.mipMinSize &&
           std::max(1, height >> kept) >= o.mipMinSize) {
      ++kept;
    }
    levels = kept;
  }
  return levels;
}

// Each level made on its own from the one before, its alpha scaled to
// cover as much as level 0 does, and encoded as one level; the levels are
// then gathered into one block as EncodeTexture hands out. For pictures of
// 4 channels.
bool EncodeCoverageKept(const unsigned char* pixels, int width, int height,
                        unsigned int internalFormat, uint32_t flags, int levels, double reference,
                        TextureData* out) {
  size_t count = static_cast<size_t>(width) * height;
  double coverage = AlphaCoverage(pixels, count, reference);
  std::vector<TextureData> made(levels);
  unsigned char* current = static_cast<unsigned char*>(malloc(count * 4));
  unsigned char* scaled = static_cast<unsigned char*>(malloc(count * 4));
  bool ok = current && scaled;
  if (ok) memcpy(current, pixels, count * 4);
  int w = width, h = height, madeLevels = 0;
  uint32_t filter = flags & kTextureSrgb;
  for (int level = 0; ok && level < levels; ++level) {
    if (level > 0) {
      int nw = 0, nh = 0;
      unsigned char* next = MakeNextLevel(current, w, h, 4, filter, &nw, &nh);
      if (!next) {
        ok = false;
        break;
      }
      free(current);
      current = next;
      w = nw, h = nh;
    }
    size_t n = static_cast<size_t>(w) * h;
    memcpy(scaled, current, n * 4);
    if (level > 0) KeepCoverage(scaled, n, reference, coverage);
    ok = EncodeTexture(scaled, w, h, 4, internalFormat, flags, &made[level]) != 0;
    if (ok) ++madeLevels;
  }
  free(current);
  free(scaled);
  size_t total = 0;
  for (int level = 0; level < madeLevels; ++level) total += made[level].size;
  unsigned char* block = ok ? static_cast<unsigned char*>(malloc(total ? total : 1)) : nullptr;
  if (block) {
    TextureData t = made[0];
    size_t at = 0;
    for (int level = 0; level < levels; ++level) {
      TextureImage image = made[level].images[0][0];
      memcpy(block + at, image.bytes, image.size);
      image.bytes = block + at;
      t.images[level][0] = image;
      at += image.size;
    }
    t.levels = levels;
    t.block = block;
    t.size = total;
    *out = t;
  }
  for (int level = 0; level < madeLevels; ++level) FreeTextureData(&made[level]);
  return block != nullptr;
}

// The texture of a picture (rows top first) in the format asked for, with
// the planned levels; false with GetEncodeError's reason.
bool MakeTexture(const unsigned char* pixels, int width, int height, int channels,
                 unsigned int internalFormat, const BakeOptions& o, TextureData* out) {
  int levels = PlannedLevels(width, height, o);
  uint32_t flags = EncodeFlags(o);
  if (o.keepCoverage > 0 && channels == 4 && levels > 1) {
    if (EncodeCoverageKept(pixels, width, height, internalFormat, flags, levels, o.keepCoverage,
                           out)) {
      return true;
    }
    if (!GetEncodeError()[0]) throw std::bad_alloc();  // no refusal: memory ran out
    return false;
  }
  if (!EncodeTexture(pixels, width, height, channels, internalFormat,
                     flags | (levels > 1 ? kTextureMipmaps : 0), out)) {
    return false;
  }
  out->levels = levels;  // the rest of the chain stays in the block, unwritten
  return true;
}

std::string ToolWriter() {
  return std::string("quillmere-bake ") + kToolVersion + " (encode library " +
         EncodeLibraryVersion() + ")";
}

// The figures kept with a cache entry, one "name=value" a line.
std::string NotesOf(const JobResult& r) {
  std::string notes = "width=" + std::to_string(r.width) + "\nheight=" + std::to_string(r.height) +
                      "\nlevels=" + std::to_string(r.levels) + "\nformat=" + r.format +
                      "\ncontainer=" + r.container + "\ngroups=" + r.groups + "\n";
  if (!r.psnr.empty()) {
    notes += "psnr=";
    for (double v : r.psnr) {
      char value[32];
      snprintf(value, sizeof value, "%.17g ", v);
      notes += std::isinf(v) ? std::string("inf ") : std::string(value);
    }
    notes += "\n";
  }
  return notes;
}

bool ReadNotes(const std::string& notes, JobResult* r) {
  size_t at = 0;
  int found = 0;
  while (at < notes.size()) {
    size_t end = notes.find('\n', at);
    if (end == std::string::npos) return false;
    std::string line = notes.substr(at, end - at);
    at = end + 1;
    size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    if (name == "width") r->width = atoi(value.c_str()), ++found;
    if (name == "height") r->height = atoi(value.c_str()), ++found;
    if (name == "levels") r->levels = atoi(value.c_str()), ++found;
    if (name == "format") r->format = value, ++found;
    if (name == "container") r->container = value, ++found;
    if (name == "groups") r->groups = value, ++found;
    if (name == "psnr") {
      const char* p = value.c_str();
      char* next = nullptr;
      for (double v = strtod(p, &next); next != p; v = strtod(p, &next)) {
        r->psnr.push_back(v);
        p = next;
      }
    }
  }
  return found == 6;
}

std::vector<std::string> Groups(const std::string& groups) {
  std::vector<std::string> list;
  size_t at = 0;
  while (at <= groups.size()) {
    size_t comma = groups.find(',', at);
    if (comma == std::string::npos) comma = groups.size();
    list.push_back(groups.substr(at, comma - at));
    at = comma + 1;
  }
  return list;
}

// The cache's key of a job: its inputs' bytes, the options that shape it,
// the container and both versions.
CacheKey KeyOf(const std::vector<std::vector<unsigned char>>& inputs) {
  std::string head = ToolWriter() + '\0' + ShapingOptions(g_run.options, g_run.options.format) +
                     '\0' + (g_run.container == kBakeKtx2 ? "ktx2" : "dds") + '\0';
  Sha256 state;
  Sha256Start(&state);
  Sha256Add(&state, head.data(), head.size());
  for (const std::vector<unsigned char>& bytes : inputs) {
    uint64_t size = bytes.size();  // so that no two lists of inputs run together
    Sha256Add(&state, &size, sizeof size);
    Sha256Add(&state, bytes.data(), bytes.size());
  }
  CacheKey key;
  Sha256End(&state, key.bytes);
  return key;
}

// A picture of a job, rows top first; its pixels malloc'ed.
struct Picture {
  unsigned char* pixels;
  int width, height, channels;
};

typedef std::unique_ptr<unsigned char, void (*)(void*)> HeldPixels;

// The picture in a file's bytes; false with the error line.
bool DecodePicture(const std::string& input, const std::vector<unsigned char>& bytes,
                   Picture* picture, std::string* error) {
  const ImageFormat* reader = PickReader(input, bytes);
  if (!reader) {
    *error = "The file " + input + " is not a picture of a kind this program reads (" +
             PictureEndings() + ")";
    return false;
  }
  unsigned char* pixels = nullptr;
  int32_t width = 0, height = 0, channels = 0;
  t_readerLine.clear();
  if (!reader->readMemory(input.c_str(), bytes.data(), bytes.size(), &pixels, &width, &height,
                          &channels)) {
    std::string line = t_readerLine;
    if (line.rfind("[ERROR] ", 0) == 0) line.erase(0, 8);
    if (line.empty()) {
      line = "The file " + input + " " + GetImageErrorText(GetImageError());
    } else if (!NamesFile(line, input)) {
      line = input + ": " + line;
    }
    *error = line;
    return false;
  }
  const int kMaxSide = 1 << (QUILLMERE_TEXTURE_MAX_LEVELS - 1);
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    free(pixels);
    *error = "The file " + input + " is " + std::to_string(width) + "x" + std::to_string(height) +
             ": a texture file holds 1 to 65536 pixels a side";
    return false;
  }
  if (!GetImageTopRowFirst()) TurnRowsOver(pixels, width, height, channels);
  *picture = {pixels, width, height, channels};
  return true;
}

// A picture given more channels (grey spread to R, G, B; alpha 255), in
// place of its own: the faces of a cube map share one layout.
void Widen(Picture* p, int channels, HeldPixels* held) {
  if (p->channels >= channels) return;
  size_t count = static_cast<size_t>(p->width) * p->height;
  unsigned char* wide = static_cast<unsigned char*>(malloc(count * channels));
  if (!wide) throw std::bad_alloc();
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* s = p->pixels + i * p->channels;
    unsigned char rgba[4] = {s[0], s[0], s[0], 255};
    if (p->channels >= 3) memcpy(rgba, s, p->channels);
    memcpy(wide + i * channels, rgba, channels);
  }
  held->reset(wide);
  p->pixels = wide;
  p->channels = channels;
}

// Six faces' textures of one format and shape gathered into one cube map
// texture, every image in one block; the faces' textures stay theirs.
void GatherCube(const TextureData* faces, TextureData* cube) {
  size_t total = 0;
  for (int f = 0; f < 6; ++f) total += faces[f].size;
  unsigned char* block = static_cast<unsigned char*>(malloc(total ? total : 1));
  if (!block) throw std::bad_alloc();
  TextureData t = faces[0];
  size_t at = 0;
  for (int f = 0; f < 6; ++f) {
    for (int32_t level = 0; level < t.levels; ++level) {
      TextureImage image = faces[f].images[level][0];
      memcpy(block + at, image.bytes, image.size);
      image.bytes = block + at;
      t.images[level][f] = image;
      at += image.size;
    }
  }
  t.target = QUILLMERE_GL_TEXTURE_CUBE_MAP;
  t.faces = 6;
  t.block = block;
  t.size = total;
  *cube = t;
}

// Whether the file was written; a throw of std::bad_alloc leaves nothing
// held. Fills in the job's result.
bool BakeOne(const Job& job, JobResult* result) {
  if (job.refusal == kJobOverwritesInput) {
    result->error =
        "The file " + job.input + " would be written over the input " + job.output + ": left out";
    return false;
  }
  std::vector<std::vector<unsigned char>> bytes(job.sources.size());
  std::string cause;
  for (size_t i = 0; i < job.sources.size(); ++i) {
    if (!ReadStart(job.sources[i], SIZE_MAX, &bytes[i], &cause)) {
      result->error = "The file " + job.sources[i] + " cannot be read: " + cause;
      return false;
    }
  }
  CacheKey key = {};
  bool cached = !g_run.cache.empty();
  if (cached) {
    key = KeyOf(bytes);
    std::string notes;
    size_t size = 0;
    JobResult kept = {};
    if (TakeCached(g_run.cache, key, job.output, &notes, &size) && ReadNotes(notes, &kept)) {
      kept.cacheHit = true;
      kept.bytes = size;
      *result = kept;
      return true;
    }
  }
  // The pictures: one, or a cube map's six faces (six files, or one cross).
  std::vector<Picture> pictures;
  std::vector<HeldPixels> held;
  for (size_t i = 0; i < job.sources.size(); ++i) {
    Picture p;
    if (!DecodePicture(job.sources[i], bytes[i], &p, &result->error)) return false;
    held.emplace_back(p.pixels, free);
    pictures.push_back(p);
    std::vector<unsigned char>().swap(bytes[i]);
  }
  if (job.cube && pictures.size() == 1) {
    Picture cross = pictures[0];
    unsigned char* faces[6];
    int side = 0;
    if (!SplitCubeCross(cross.pixels, cross.width, cross.height, cross.channels, faces, &side,
                        &cause)) {
      if (cause == "ran out of memory") throw std::bad_alloc();
      result->error = "The file " + job.input + " " + cause;
      return false;
    }
    pictures.clear();
    held.clear();
    for (unsigned char* face : faces) {
      held.emplace_back(face, free);
      pictures.push_back({face, side, side, cross.channels});
    }
  }
  if (job.cube) {
    int channels = 1;
    for (size_t f = 0; f < pictures.size(); ++f) {
      const Picture& p = pictures[f];
      if (p.width != p.height || p.width != pictures[0].width || p.height != pictures[0].height) {
        result->error = "The file " + job.sources[f] + " is " + std::to_string(p.width) + "x" +
                        std::to_string(p.height) + ": the faces of a cube map are squares of one " +
                        "size, as the first (" + std::to_string(pictures[0].width) + "x" +
                        std::to_string(pictures[0].height) + ")";
        return false;
      }
      channels = std::max(channels, p.channels);
    }
    for (size_t f = 0; f < pictures.size(); ++f) Widen(&pictures[f], channels, &held[f]);
  }
  BakeOptions options = g_run.options;
  bool translucent = false;
  for (size_t f = 0; f < pictures.size(); ++f) {
    Picture& p = pictures[f];
    if (options.maxSize > 0) {
      unsigned char* shrunk = held[f].release();
      bool ok =
          ShrinkToFit(&shrunk, &p.width, &p.height, p.channels, options.srgb, options.maxSize);
      held[f].reset(shrunk);
      if (!ok) throw std::bad_alloc();
      p.pixels = shrunk;
    }
    translucent = translucent || HasTranslucency(p.pixels, p.width, p.height, p.channels);
  }
  if (options.format < 0) {
    options.format = FindFormat(translucent || options.keepCoverage > 0 ? "bc3" : "bc1");
  }
  const BakeFormat& format = kFormats[options.format];
  unsigned int internalFormat = options.srgb ? format.srgbForm : format.linearForm;
  bool measure = g_run.verbose || !g_run.report.empty();
  size_t groups = Groups(format.groups).size();
  // Each picture's texture, and what the report measures of it: the mean
  // squared error over the faces, level by level.
  std::vector<TextureData> made(pictures.size(), TextureData{});
  std::vector<double> error;
  auto freeMade = [&made] {
    for (TextureData& t : made) FreeTextureData(&t);
  };
  for (size_t f = 0; f < pictures.size(); ++f) {
    const Picture& p = pictures[f];
    if (!MakeTexture(p.pixels, p.width, p.height, p.channels, internalFormat, options, &made[f])) {
      freeMade();
      result->error = "The file " + job.input + " cannot be baked: " + GetEncodeError();
      return false;
    }
    if (!measure) continue;
    std::vector<double> psnr;
    if (made[f].compressed) {
      TextureData reference = {};
      bool measured =
          MakeTexture(p.pixels, p.width, p.height, p.channels, format.referenceForm, options,
                      &reference) &&
          LevelPsnrs(made[f], reference, format.referenceChannels, Groups(format.groups), &psnr);
      FreeTextureData(&reference);
      if (!measured) {
        freeMade();
        throw std::bad_alloc();
      }
    } else {
      psnr.assign(static_cast<size_t>(made[f].levels) * groups, INFINITY);
    }
    error.resize(psnr.size());
    for (size_t i = 0; i < psnr.size(); ++i) {
      error[i] +=
          (std::isinf(psnr[i]) ? 0 : 255.0 * 255.0 / std::pow(10, psnr[i] / 10)) / pictures.size();
    }
  }
  held.clear();
  TextureData texture = made[0];
  if (job.cube) {
    try {
      GatherCube(made.data(), &texture);
    } catch (const std::bad_alloc&) {
      freeMade();
      throw;
    }
    freeMade();
  }
  std::unique_ptr<TextureData, void (*)(TextureData*)> heldTexture(&texture, FreeTextureData);
  for (double e : error)
    result->psnr.push_back(e == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / e));
  result->width = texture.width;
  result->height = texture.height;
  result->levels = texture.levels;
  result->format = texture.formatName;
  result->groups = format.groups;
  result->container = g_run.container == kBakeKtx2 ? "KTX2"
                      : NeedsDx10Header(texture)   ? "DDS (DX10)"
                                                   : "DDS";
  if (job.cube) result->container += ", cube map";
  std::string params = ShapingOptions(options, options.format), writer = ToolWriter();
  unsigned char* file = nullptr;
  size_t size = 0;
  if (!WriteTextureBytes(texture, g_run.container == kBakeKtx2,
                         WriterKeys{writer.c_str(), params.c_str()}, &file, &size)) {
    result->error = "The file " + job.output + " cannot be written: " + GetEncodeError();
    return false;
  }
  std::unique_ptr<unsigned char, void (*)(void*)> heldFile(file, free);
  heldTexture.reset();
  result->bytes = size;
  // A cache that cannot be written to makes no file fail: it is said, and
  // the file is written all the same.
  if (cached && !StoreCached(g_run.cache, key, file, size, NotesOf(*result), &cause)) {
    SayError("The cache " + g_run.cache + " keeps no entry for " + job.input + ": " + cause);
  }
  if (!WriteFileWhole(job.output.c_str(), file, size)) {
    result->error = GetEncodeError();
    return false;
  }
  return true;
}

std::string PsnrText(const JobResult& r, int level) {
  std::vector<std::string> groups = Groups(r.groups);
  std::string text;
  for (size_t g = 0; g < groups.size(); ++g) {
    double v = r.psnr[static_cast<size_t>(level) * groups.size() + g];
    char value[48];
    if (std::isinf(v)) {
      snprintf(value, sizeof value, "%s exact", groups[g].c_str());
    } else {
      snprintf(value, sizeof value, "%s %.2f dB", groups[g].c_str(), v);
    }
    text += (g ? ", " : "") + std::string(value);
  }
  return text;
}

// --verbose's line of a file written.
std::string VerboseLine(const Job& job, const JobResult& r) {
  std::string line = job.input + " -> " + job.output + ": " + std::to_string(r.width) + "x" +
                     std::to_string(r.height) + " " + r.format + " " + r.container + ", " +
                     std::to_string(r.levels) + " levels, " + Grouped(r.bytes) + " bytes";
  size_t groups = Groups(r.groups).size();
  if (r.psnr.size() == static_cast<size_t>(r.levels) * groups) {
    line += ", PSNR " + PsnrText(r, 0);
    for (int level = 1; level < r.levels; ++level) {
      line += std::string(level == 1 ? " (" : "; ") + "level " + std::to_string(level) + " " +
              PsnrText(r, level);
    }
    if (r.levels > 1) line += ")";
  }
  char tail[64];
  snprintf(tail, sizeof tail, ", %.3f s%s", r.seconds, r.cacheHit ? ", from the cache" : "");
  return line + tail;
}

// A file, on the work pool (work_pool.h). Memory that runs out fails the
// file, and the others go on.
void BakeJob(void* run, int job, int) {
  const Job& baked = static_cast<Run*>(run)->jobs[job];
  JobResult& result = static_cast<Run*>(run)->results[job];
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  try {
    ok = BakeOne(baked, &result);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      SayError(result.error);
    } else if (g_run.verbose) {
      SayVerbose(VerboseLine(baked, result));
    }
  } catch (const std::bad_alloc&) {
    SayOutOfMemory(baked);
    try {
      result.error = "The file " + baked.input + " cannot be baked: ran out of memory";
    } catch (const std::bad_alloc&) {
      result.error.clear();
    }
  }
  result.done = true;
  result.written = ok;
  std::lock_guard<std::mutex> hold(g_countLock);
  ++g_jobsDone;
  if (!ok) ++g_jobsFailed;
  g_countWake.notify_all();
}

// ---- The report (--report FILE.json) ----

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\', out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Number(double v) {
  if (std::isinf(v) || std::isnan(v)) return "null";
  char text[32];
  snprintf(text, sizeof text, "%.4f", v);
  return text;
}

std::string ReportText() {
  std::string json = "{\n  \"tool\": " + Quoted(ToolWriter()) + ",\n  \"outputs\": [";
  for (size_t i = 0; i < g_run.jobs.size(); ++i) {
    const Job& job = g_run.jobs[i];
    const JobResult& r = g_run.results[i];
    json += std::string(i ? "," : "") + "\n    {\"input\": " + Quoted(job.input) +
            ", \"output\": " + Quoted(job.output);
    if (!r.written) {
      json += ", \"error\": " + Quoted(r.error) + "}";
      continue;
    }
    json +=
        ", \"format\": " + Quoted(r.format) + ", \"container\": " + Quoted(r.container) +
        ", \"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) +
        ", \"bytes\": " + std::to_string(r.bytes) + ", \"levels\": " + std::to_string(r.levels) +
        ", \"seconds\": " + Number(r.seconds) + ", \"cache\": " +
        (g_run.cache.empty() ? "\"off\""
         : r.cacheHit        ? "\"hit\""
                             : "\"miss\"");
    std::vector<std::string> groups = Groups(r.groups);
    if (r.psnr.size() == static_cast<size_t>(r.levels) * groups.size()) {
      json += ",\n     \"psnr\": [";
      for (int level = 0; level < r.levels; ++level) {
        json += level ? ", {" : "{";
        for (size_t g = 0; g < groups.size(); ++g) {
          json += (g ? ", " : "") + Quoted(groups[g]) + ": " +
                  Number(r.psnr[static_cast<size_t>(level) * groups.size() + g]);
        }
        json += "}";
      }
      json += "]";
    }
    json += "}";
  }
  return json + "\n  ]\n}\n";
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
  // Only s is lowered, so ending must be given in lower case: "A.DDS" matches ".dds".
  size_t n = strlen(ending);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can be; hence the
    // cast.
    if (tolower(static_cast<unsigned char>(s[s.size() - n + i])) != ending[i]) return false;
  }
  return true;
}

// False also when nothing exists at path, which PlanOutputs takes as a cue to make the folder. A
// link to a folder counts as one.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns the exit status for bad arguments, so callers can print and leave in one statement.
int BadArguments(const std::string& why) {
  fprintf(stderr, "[ERROR] %s\nquillmere-bake --help lists the options.\n", why.c_str());
  return 2;
}

// Edits (insertions, deletions, changes) from a to b.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  size_t distance = SIZE_MAX;
  for (const std::string& name : names) {
    size_t d = Distance(word, name);
    if (d < distance) best = name, distance = d;
  }
  return best;
}

// A whole number of min to max; false for anything else.
bool ReadCount(const std::string& text, long min, long max, int* value) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < min || v > max) return false;
  *value = static_cast<int>(v);
  return true;
}

int BadCount(const std::string& option, const std::string& value, long min, long max) {
  return BadArguments(option + " " + value + ": not a whole number of " + std::to_string(min) +
                      " to " + std::to_string(max));
}

// Each option: its name, what it takes (null for none), its help, and what
// it does with its value (0 to go on, else the exit status). The parser and
// the usage text read this table alone.
struct OptionRow {
  const char* name;
  const char* value;
  const char* help;
  int (*apply)(const std::string& value);
};

const OptionRow kOptions[] = {
    {"-o", "OUTPUT",
     "one input: the file to write, ending in .dds or .ktx2, its folder made if missing; many "
     "inputs (or OUTPUT a folder, or ending in /): the folder, made with any missing above it, "
     "each file named after its input with the ending .dds; 'FOLDER/*.ktx2' (quoted) for KTX2 "
     "files there. A name ending in .dds or .ktx2 is a file unless it is a folder already",
     [](const std::string& v) {
       if (g_run.outputGiven) return BadArguments("-o is given twice");
       if (v.empty()) return BadArguments("-o '': the output needs a name");
       g_run.output = v;
       g_run.outputGiven = true;
       return 0;
     }},
    {"-r", nullptr,
     "a folder among the inputs gives every picture under it, each written to the same path "
     "under the output folder (without -r: the pictures in the folder itself)",
     [](const std::string&) { return g_run.recursive = true, 0; }},
    {"--keep-ending", nullptr,
     "outputs keep their inputs' endings: a.png and a.jpg become a.png.dds and a.jpg.dds "
     "(without it two such inputs are refused)",
     [](const std::string&) { return g_run.keepEnding = true, 0; }},
    {"--format", "F", "the stored format (below)",
     [](const std::string& v) {
       int found = FindFormat(v);
       if (found < 0) {
         std::vector<std::string> names;
         for (const BakeFormat& f : kFormats) names.push_back(f.name);
         return BadArguments("--format " + v + ": no such format (" + Nearest(v, names) +
                             "?); one of " + FormatNames());
       }
       g_run.options.format = found;
       g_run.formatGiven = true;
       return 0;
     }},
    {"--srgb", nullptr,
     "colour values are sRGB: sRGB formats, levels filtered in linear light (the default for "
     "formats of colour)",
     [](const std::string&) { return g_run.srgbGiven = true, 0; }},
    {"--linear", nullptr, "colour values are linear: no sRGB anywhere",
     [](const std::string&) { return g_run.linearGiven = true, 0; }},
    {"--normal", nullptr,
     "a normal map: BC5 of red and green, each smaller level renormalised (implies --format bc5)",
     [](const std::string&) { return g_run.options.normal = true, 0; }},
    {"--premultiply", nullptr,
     "colour multiplied by alpha before any filtering (in linear light with --srgb)",
     [](const std::string&) { return g_run.options.premultiply = true, 0; }},
    {"--no-mipmaps", nullptr, "level 0 only (default: the full chain down to 1x1)",
     [](const std::string&) { return g_run.options.mipmaps = false, 0; }},
    {"--mip-filter", "F",
     "how each level is made from the one before: box (the mean of 2x2 texels, of 3 across an "
     "odd side; the default) or mitchell (a smoother filter, 10 to 90 times as slow)",
     [](const std::string& v) {
       if (v != "box" && v != "mitchell") {
         return BadArguments("--mip-filter " + v + ": no such filter (" +
                             Nearest(v, {"box", "mitchell"}) + "?); box or mitchell");
       }
       g_run.options.mipFilter = v == "box" ? kLevelBox : kLevelMitchell;
       return 0;
     }},
    {"--mip-levels", "N", "at most N levels",
     [](const std::string& v) {
       return ReadCount(v, 1, QUILLMERE_TEXTURE_MAX_LEVELS, &g_run.options.mipLevels)
                  ? 0
                  : BadCount("--mip-levels", v, 1, QUILLMERE_TEXTURE_MAX_LEVELS);
     }},
    {"--mip-min-size", "S", "no level whose smaller side is below S pixels (level 0 is kept)",
     [](const std::string& v) {
       return ReadCount(v, 1, 65536, &g_run.options.mipMinSize)
                  ? 0
                  : BadCount("--mip-min-size", v, 1, 65536);
     }},
    {"--max-size", "S",
     "a picture with a side above S pixels is halved (filtered as the levels are) until "
     "neither is, before it is baked: a power of two stays one",
     [](const std::string& v) {
       return ReadCount(v, 1, 65536, &g_run.options.maxSize) ? 0
                                                             : BadCount("--max-size", v, 1, 65536);
     }},
    {"--keep-coverage", "REF",
     "alpha-tested pictures: every level's alpha scaled so that as many of its texels have "
     "alpha of at least REF (0 to 1) as level 0 has (implies bc3 where no format is given)",
     [](const std::string& v) {
       char* end = nullptr;
       double reference = strtod(v.c_str(), &end);
       if (v.empty() || *end || !(reference > 0 && reference <= 1)) {
         return BadArguments("--keep-coverage " + v + ": not an alpha above 0 and at most 1");
       }
       g_run.options.keepCoverage = reference;
       return 0;
     }},
    {"--flip", nullptr,
     "store the bottom row first (default: the top row, as DDS and KTX2 readers expect)",
     [](const std::string&) { return g_run.options.bottomRowFirst = true, 0; }},
    {"--cube", nullptr,
     "a cube map of six pictures, +X, -X, +Y, -Y, +Z, -Z, squares of one size; or of one "
     "picture that holds them all, told by its shape: a horizontal cross (4:3), a vertical "
     "cross (3:4, -Z at the bottom, turned half a turn) or a strip of six (6:1 or 1:6)",
     [](const std::string&) { return g_run.options.cube = true, 0; }},
    {"--array", nullptr,
     "a texture array of the inputs (not made yet: the library has no texture arrays)",
     [](const std::string&) {
       return BadArguments(
           "--array: texture arrays are not made: the texture library loads none yet");
     }},
    {"--quality", "Q",
     "default or high: high searches further for each block, for blocks closer to the picture "
     "at several times the time",
     [](const std::string& v) {
       if (v != "default" && v != "high") {
         return BadArguments("--quality " + v + ": no such quality (" +
                             Nearest(v, {"default", "high"}) + "?); default or high");
       }
       g_run.options.high = v == "high";
       return 0;
     }},
    {"--threads", "N", "N threads in all (default: one a CPU the process may use)",
     [](const std::string& v) {
       return ReadCount(v, 1, kMaxPoolWorkers, &g_run.threads)
                  ? 0
                  : BadCount("--threads", v, 1, kMaxPoolWorkers);
     }},
    {"--cache", "DIR",
     "keep each output in the folder DIR, under a hash of its input's bytes, the options and "
     "the version, and copy it from there when asked for again (default: $QUILLMERE_BAKE_CACHE, "
     "else none)",
     [](const std::string& v) {
       if (v.empty()) return BadArguments("--cache '': the cache needs a folder");
       g_run.cache = v;
       return 0;
     }},
    {"--report", "FILE",
     "write FILE as JSON: per output its input, format, container, size, levels, PSNR per "
     "level and channel group, time and whether it came from the cache",
     [](const std::string& v) {
       if (v.empty()) return BadArguments("--report '': the report needs a name");
       g_run.report = v;
       return 0;
     }},
    {"--quiet", nullptr, "nothing but errors",
     [](const std::string&) { return g_run.quiet = true, 0; }},
    {"--verbose", nullptr, "a line a file, with what --report says of it",
     [](const std::string&) { return g_run.verbose = true, 0; }},
    {"--version", nullptr, "this program's version and the encode library's",
     [](const std::string&) { return g_run.version = true, 0; }},
    {"--help", nullptr, "this text", [](const std::string&) { return g_run.help = true, 0; }},
    {"-h", nullptr, nullptr, [](const std::string&) { return g_run.help = true, 0; }},
};

const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& row : kOptions) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// 0 to go on; else the exit status.
int ParseArguments(int argc, char** argv) {
  BakeOptions& o = g_run.options;
  o = BakeOptions{-1, true, false, false, true, false, 0, 0, 0, 0, false, kLevelBox, false};
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
      g_run.arguments.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // --name=value, or --name value.
    size_t equals = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    std::string name = equals == std::string::npos ? a : a.substr(0, equals);
    const OptionRow* row = FindOption(name);
    if (!row) {
      std::vector<std::string> names;
      for (const OptionRow& r : kOptions) names.push_back(r.name);
      return BadArguments("unknown option " + name + " (" + Nearest(name, names) + "?)");
    }
    std::string value;
    if (!row->value && equals != std::string::npos) {
      return BadArguments(name + " takes no value");
    } else if (row->value && equals != std::string::npos) {
      value = a.substr(equals + 1);
    } else if (row->value) {
      if (i + 1 >= argc) return BadArguments(name + " needs " + row->value);
      value = argv[++i];
    }
    int status = row->apply(value);
    if (status != 0) return status;
  }
  if (g_run.help || g_run.version) return 0;
  if (g_run.arguments.empty()) return BadArguments("no input pictures");
  if (!g_run.outputGiven) return BadArguments("no output: -o OUTPUT names it");
  if (g_run.srgbGiven && g_run.linearGiven) return BadArguments("--srgb and --linear together");
  if (g_run.quiet && g_run.verbose) return BadArguments("--quiet and --verbose together");
  int bc5 = FindFormat("bc5");
  if (o.normal) {
    if (g_run.formatGiven && o.format != bc5) {
      return BadArguments("--normal stores BC5; --format says otherwise");
    }
    o.format = bc5;
    g_run.formatGiven = true;
  }
  bool colour = !g_run.formatGiven || kFormats[o.format].srgbForm != 0;
  if (!colour && g_run.srgbGiven) {
    return BadArguments("--srgb: " + std::string(kFormats[o.format].name) + " has no sRGB form");
  }
  if (!colour && o.premultiply) {
    return BadArguments("--premultiply: " + std::string(kFormats[o.format].name) +
                        " keeps no alpha to multiply by");
  }
  if (o.keepCoverage > 0 && g_run.formatGiven && !strstr(kFormats[o.format].groups, "a")) {
    return BadArguments("--keep-coverage: " + std::string(kFormats[o.format].name) +
                        " keeps no alpha");
  }
  if (o.keepCoverage > 0 && !o.mipmaps) {
    return BadArguments("--keep-coverage: --no-mipmaps makes no level to keep it in");
  }
  o.srgb = colour && !g_run.linearGiven;
  // Every level EncodeTexture makes in this process takes it.
  SetLevelFilter(o.mipFilter);
  if (g_run.cache.empty()) {
    const char* cache = getenv("QUILLMERE_BAKE_CACHE");
    if (cache) g_run.cache = cache;
  }
  return 0;
}

// A usage entry: head, then help wrapped to the width at the indent.
std::string Wrapped(const std::string& head, const char* help) {
  const size_t kIndent = 20, kWidth = 79;
  std::string line = head + std::string(head.size() < kIndent ? kIndent - head.size() : 1, ' ');
  if (head.size() >= kIndent) line = head + "\n" + std::string(kIndent, ' ');
  size_t column = kIndent;
  for (const char* p = help; *p;) {
    const char* end = strchr(p, ' ');
    std::string word = end ? std::string(p, end) : std::string(p);
    if (column > kIndent && column + 1 + word.size() > kWidth) {
      line += "\n" + std::string(kIndent, ' ');
      column = kIndent;
    } else if (column > kIndent) {
      line += ' ';
      ++column;
    }
    line += word;
    column += word.size();
    p = end ? end + 1 : p + strlen(p);
  }
  return line + "\n";
}

void PrintUsage() {
  std::string text = "Usage: quillmere-bake [options] INPUT... -o OUTPUT\n";
  text += "Bakes pictures (" + PictureKinds() +
          ")\ninto GPU-ready textures: DDS or KTX2 with every mipmap level, block-compressed.\n"
          "An INPUT is a picture, a folder of pictures, or @LIST: a file of inputs.\n\n";
  for (const OptionRow& row : kOptions) {
    if (!row.help) continue;
    text += Wrapped("  " + std::string(row.name) + (row.value ? " " + std::string(row.value) : ""),
                    row.help);
  }
  text += "\nFormats (--format):\n";
  for (const BakeFormat& f : kFormats) {
    std::string about = std::string(f.about) + (f.srgbForm ? "; sRGB or linear" : "; linear");
    text += Wrapped("  " + std::string(f.name), about.c_str());
  }
  text +=
      "\nOptions that take a value take it as --name VALUE or --name=VALUE.\n"
      "DDS files have the legacy header (DXT1, DXT5, ATI1, ATI2, RGBA masks) where it\n"
      "says what they hold, the DX10 header for BC7, sRGB and premultiplied ones.\n"
      "KTX2 files name the writer and the options they were made with (KTXwriter,\n"
      "KTXwriterScParams). The same input and options give the same bytes on any\n"
      "number of threads. Each file is written under a temporary name and renamed\n"
      "into place when whole.\n"
      "\n"
      "Only regular files are read, and no input is written over. Of several inputs,\n"
      "those that are not pictures are skipped with a note: texture files (DDS, KTX,\n"
      "KTX2), such as an earlier run wrote beside its pictures, and files whose\n"
      "ending and first bytes are no picture's. A single such input is an error. In\n"
      "a folder only files with a picture's ending are taken.\n"
      "\n"
      "Exit status: 0 when every file was written, 1 when any was not (or standard\n"
      "output could not be written), 2 for bad arguments.\n";
  fputs(text.c_str(), stdout);
}

// ---- Inputs: files, folders and lists ----

// An input and where its output goes under an output folder: its name
// alone, or with -r its path under the folder it was found in.
struct Input {
  std::string path, place;
};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name a folder walk takes: a picture's ending, and not hidden (as the
// writers' temporaries are), so that no texture written there, by this
// run or an earlier one, is taken as an input.
bool TakenFromFolder(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  const ImageFormat* format = FindImageFormat(name.c_str());
  return format && format->readMemory;
}

// The pictures in folder (and under it, with -r), in name order, each with
// its place under prefix. False with errno set where a folder cannot be
// read.
bool WalkFolder(const std::string& folder, const std::string& prefix, std::vector<Input>* found,
                std::string* failed) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    *failed = folder;
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::string base = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    std::string path = base + name;
    if (IsFolder(path)) {
      if (g_run.recursive && name[0] != '.' &&
          !WalkFolder(path, prefix + name + "/", found, failed)) {
        return false;
      }
    } else if (TakenFromFolder(name)) {
      found->push_back({path, prefix + name});
    }
  }
  return true;
}

// The inputs the arguments name; 0 to go on, else the exit status.
int GatherInputs(std::vector<Input>* inputs) {
  for (const std::string& argument : g_run.arguments) {
    std::vector<std::string> names;
    if (argument.size() > 1 && argument[0] == '@') {
      std::string list = argument.substr(1), cause;
      std::vector<unsigned char> bytes;
      if (!ReadStart(list, SIZE_MAX, &bytes, &cause)) {
        return BadArguments("The list " + list + " cannot be read: " + cause);
      }
      std::string text(bytes.begin(), bytes.end());
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
        at = end + 1;
      }
    } else {
      names.push_back(argument);
    }
    for (const std::string& name : names) {
      if (IsFolder(name)) {
        std::string failed;
        if (!WalkFolder(name, "", inputs, &failed)) {
          return BadArguments("The folder " + failed + " cannot be read: " + strerror(errno));
        }
      } else {
        inputs->push_back({name, BaseName(name)});
      }
    }
  }
  if (inputs->empty()) return BadArguments("no input pictures (the folders and lists hold none)");
  return 0;
}

// An output's name in folder: the input's place with its ending replaced
// (or kept, with --keep-ending) by ending.
std::string OutputName(const std::string& folder, const std::string& place, const char* ending) {
  std::string name = place;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  bool hasEnding = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  if (hasEnding && !g_run.keepEnding) name.erase(dot);
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return prefix + name + ending;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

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

// Names each input's output; 0 to go on, else the exit status.
int PlanOutputs() {
  std::vector<Input> inputs;
  int status = GatherInputs(&inputs);
  if (status != 0) return status;
  const std::string& output = g_run.output;
  std::string folder;
  bool toFolder = false;
  const char* ending = ".dds";
  size_t star = output.rfind("*.");
  bool several = inputs.size() > 1 || g_run.arguments.size() > 1 || IsFolder(g_run.arguments[0]) ||
                 g_run.arguments[0][0] == '@';
  if (star != std::string::npos && (star == 0 || output[star - 1] == '/') &&
      (EndsWith(output, "*.dds") || EndsWith(output, "*.ktx2"))) {
    toFolder = true;
    folder = output.substr(0, star);
    ending = EndsWith(output, ".ktx2") ? ".ktx2" : ".dds";
  } else if (output.back() == '/' || IsFolder(output)) {
    toFolder = true;
    folder = output;
  } else if (EndsWith(output, ".dds") || EndsWith(output, ".ktx2")) {
    if (inputs.size() > 1 && !g_run.options.cube) {
      return BadArguments(std::to_string(inputs.size()) +
                          " inputs cannot all be written to the one file " + output);
    }
  } else if (several && !g_run.options.cube) {
    toFolder = true;
    folder = output;
  } else {
    return BadArguments("the output " + output + " ends neither in .dds nor in .ktx2");
  }
  g_run.container =
      EndsWith(toFolder ? std::string(ending) : output, ".ktx2") ? kBakeKtx2 : kBakeDds;
  if (g_run.options.cube && inputs.size() != 1 && inputs.size() != 6) {
    return BadArguments(
        "--cube takes six pictures (+X, -X, +Y, -Y, +Z, -Z) or one that holds "
        "all six (a cross or a strip), not " +
        std::to_string(inputs.size()));
  }
  std::vector<Input> baked;
  for (const Input& input : inputs) {
    std::string note =
        inputs.size() > 1 && !g_run.options.cube ? SkipNote(input.path) : std::string();
    if (note.empty()) {
      baked.push_back(input);
    } else if (!g_run.quiet) {
      SayVerbose(note);
    }
  }
  // Two inputs that would give one output are refused, before anything is
  // written: which one to keep is the caller's to say.
  std::vector<Job> jobs;
  std::vector<std::pair<std::string, size_t>> names;
  for (const Input& input : baked) {
    Job job = {input.path,
               toFolder ? OutputName(folder, input.place, ending) : output,
               kJobBakes,
               {input.path},
               false};
    if (g_run.options.cube) {
      // One cube map of them all, named after the first.
      job.cube = true;
      job.sources.clear();
      for (const Input& face : baked) job.sources.push_back(face.path);
    }
    names.push_back({job.output, jobs.size()});
    jobs.push_back(job);
    if (g_run.options.cube) break;
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i].first != names[i - 1].first) continue;
    const Job& first = jobs[std::min(names[i].second, names[i - 1].second)];
    const Job& second = jobs[std::max(names[i].second, names[i - 1].second)];
    std::string a = BaseName(first.input), b = BaseName(second.input);
    bool endings = a.substr(0, a.rfind('.')) == b.substr(0, b.rfind('.')) && a != b;
    return BadArguments(first.input + " and " + second.input + " would both be written to " +
                        first.output +
                        (endings ? ": --keep-ending keeps their endings in the names"
                                 : ": -r with their folder keeps them apart"));
  }
  // No output is written over an input, by whatever name either is given.
  std::set<std::pair<dev_t, ino_t>> files;
  struct stat info;
  for (const Job& job : jobs) {
    for (const std::string& source : job.sources) {
      if (stat(source.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
    }
  }
  for (Job& job : jobs) {
    if (stat(job.output.c_str(), &info) == 0 && files.count({info.st_dev, info.st_ino})) {
      job.refusal = kJobOverwritesInput;
    }
  }
  // The folders the outputs go in, made with any missing above them.
  std::set<std::string> folders;
  if (toFolder && !folder.empty()) folders.insert(folder);
  for (const Job& job : jobs) {
    std::string above = FolderOf(job.output);
    if (!above.empty() && job.refusal == kJobBakes) folders.insert(above);
  }
  for (const std::string& f : folders) {
    if (!MakeFolders(f)) {
      fprintf(stderr, "[ERROR] The folder %s cannot be made: %s\n", f.c_str(), strerror(errno));
      return 1;
    }
  }
  g_run.jobs = jobs;
  g_run.results.assign(jobs.size(), JobResult{});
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
  int status = ParseArguments(argc, argv);
  if (status != 0) return status;
  if (g_run.help || g_run.version) {
    if (g_run.help) {
      PrintUsage();
    } else {
      printf("quillmere-bake %s\nencode library %s\n", kToolVersion, EncodeLibraryVersion());
    }
    std::lock_guard<std::mutex> print(g_printLock);
    CheckOutput();
    return g_outputFailed ? 1 : 0;
  }
  status = PlanOutputs();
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
  bool reported = true;
  if (!g_run.report.empty()) {
    std::string json = ReportText();
    reported = WriteFileWhole(g_run.report.c_str(),
                              reinterpret_cast<const unsigned char*>(json.data()), json.size());
    if (!reported) SayError(GetEncodeError());
  }
  std::lock_guard<std::mutex> print(g_printLock);
  if (g_run.progress) {
    WipeProgress();
    if (!g_outputFailed) {
      printf("%d of %d files written in %.2f s\n", count - g_jobsFailed, count, seconds);
    }
  }
  CheckOutput();
  return g_jobsFailed == 0 && !g_outputFailed && reported ? 0 : 1;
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
