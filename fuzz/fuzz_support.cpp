#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t FormatCount() {
  return GetImageFormatCount();
}

namespace {

// What the hooks see besides the reader: stdio's FILE and buffers, and
// room for small working tables.
const uint64_t kHeapSlack = 64 * 1024;

// WebP's lossless data make a picture of any size from 34 bytes
// (reader_contract.h): every target holds its reads to pictures of 64 MiB,
// as a program that reads strangers' files would, so that the hooks' fill
// of each block keeps within the fuzzer's memory.
[[maybe_unused]] const bool g_limited = (SetImageLimits(0, 0, 64u << 20), true);

// Heap accounting while a reader runs. The hooks see every allocation of
// the process, so they count only between the two switches and only on the
// thread that calls the reader (libFuzzer's own threads allocate too).
thread_local bool g_watching = false;
thread_local uint8_t g_fillByte = 0;
thread_local uint64_t g_largestBlock = 0;
thread_local int64_t g_live = 0, g_peakLive = 0, g_liveBlocks = 0;

// The blocks taken while watching, so that a free counts only for them: an
// AV1 decoder frees on the reader's thread blocks its own threads took,
// which the watch never saw. Open addressing; one thread watches at a time.
const size_t kSeenSlots = 1 << 15;
const uintptr_t kFreedSlot = 1;
uintptr_t g_seen[kSeenSlots];
size_t g_seenUsed = 0;  // slots taken, freed ones too; the table is full at half

size_t SlotOf(uintptr_t block) {
  return (block >> 4) * 0x9E3779B97F4A7C15ull >> 49;  // 15 bits
}

void Remember(const volatile void* block) {
  uintptr_t key = reinterpret_cast<uintptr_t>(block);
  if (g_seenUsed >= kSeenSlots / 2) return;  // full: frees of unknown blocks count too
  for (size_t i = SlotOf(key);; i = (i + 1) % kSeenSlots) {
    if (g_seen[i] == 0 || g_seen[i] == kFreedSlot) {
      if (g_seen[i] == 0) ++g_seenUsed;
      g_seen[i] = key;
      return;
    }
  }
}

// True when the block was taken while watching (and forgets it), or when
// the table was too full to tell.
bool Forget(const volatile void* block) {
  uintptr_t key = reinterpret_cast<uintptr_t>(block);
  for (size_t i = SlotOf(key), n = 0; n < kSeenSlots; i = (i + 1) % kSeenSlots, ++n) {
    if (g_seen[i] == key) {
      g_seen[i] = kFreedSlot;
      return true;
    }
    if (g_seen[i] == 0) break;
  }
  return g_seenUsed >= kSeenSlots / 2;
}

void OnMalloc(const volatile void* block, size_t size) {
  if (!g_watching) return;
  Remember(block);
  if (size > g_largestBlock) g_largestBlock = size;
  g_live += static_cast<int64_t>(size);
  g_liveBlocks += 1;
  if (g_live > g_peakLive) g_peakLive = g_live;
  // Fresh memory gets a chosen byte, so that two reads tell bytes the
  // decoder wrote from bytes it left alone.
  memset(const_cast<void*>(block), g_fillByte, size);
}

void OnFree(const volatile void* block) {
  if (!g_watching || !block || !Forget(block)) return;
  g_live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(block)));
  g_liveBlocks -= 1;
}

// One read: the format, and the input in memory or behind a path.
struct Call {
  const ImageFormat* format;
  const uint8_t* data;
  size_t size;
  const char* name;  // from memory: the name in messages; from a file: its path
  bool fromFile;
};

WatchedRead ReadWatched(void* context, uint8_t fillByte) {
  const Call& call = *static_cast<const Call*>(context);
  WatchedRead r = {};
  r.width = r.height = r.channels = kUntouched;
  g_fillByte = fillByte;
  g_largestBlock = 0;
  g_live = g_peakLive = g_liveBlocks = 0;
  memset(g_seen, 0, sizeof g_seen);
  g_seenUsed = 0;
  g_watching = true;
  if (call.fromFile) {
    r.result = call.format->readFile(call.name, &r.pixels, &r.width, &r.height, &r.channels);
  } else {
    r.result = call.format->readMemory(call.name, call.data, call.size, &r.pixels, &r.width,
                                       &r.height, &r.channels);
  }
  g_watching = false;
  r.heldBlocks = g_liveBlocks;
  r.heldBytes = g_live;
  r.peakBytes = g_peakLive > 0 ? static_cast<uint64_t>(g_peakLive) : 0;
  r.largestBlock = g_largestBlock;
  return r;
}

// The largest figures of this process, printed at exit when
// QUILLMERE_FUZZ_REPORT is set.
struct PeakRecord {
  double ratio;  // peak heap, less what reading an empty input takes, / max(file, picture)
  uint64_t fileSize, pictureBytes, largestBlock, peakBytes;
  int result;
};
PeakRecord g_peak[2] = {};  // by result: refused, decoded
// What a read of an empty input takes from memory and from a file: the
// stream's share, left out of the report. -1 until measured.
int64_t g_emptyHeap[2] = {-1, -1};
const char* g_reportName = nullptr;
int g_printedFd = -1;
char g_path[256];

void PrintPeak() {
  for (const PeakRecord& peak : g_peak) {
    fprintf(stderr,
            "QUILLMERE_PEAK %s ratio %.2f file %llu picture %llu result %d largest block %llu "
            "peak live %llu (empty input %lld from memory, %lld from a file)\n",
            g_reportName, peak.ratio, static_cast<unsigned long long>(peak.fileSize),
            static_cast<unsigned long long>(peak.pictureBytes), peak.result,
            static_cast<unsigned long long>(peak.largestBlock),
            static_cast<unsigned long long>(peak.peakBytes), static_cast<long long>(g_emptyHeap[0]),
            static_cast<long long>(g_emptyHeap[1]));
  }
}

void Initialise() {
  static bool done = false;
  if (done) return;
  done = true;
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  // Standard output into memory, appended, so that TakePrinted can read it
  // and empty it; its buffer is allocated at the first use and kept: let
  // that happen now, not inside a watched read.
  g_printedFd = memfd_create("quillmere-fuzz-stdout", 0);
  if (g_printedFd < 0) FuzzFail("no memory file for standard output");
  fcntl(g_printedFd, F_SETFL, O_APPEND);
  dup2(g_printedFd, STDOUT_FILENO);
  printf("\n");
  TakePrinted();
  atexit(RemoveInputFile);
  g_reportName = getenv("QUILLMERE_FUZZ_REPORT");
  if (g_reportName) atexit(PrintPeak);
}

// Heap of an empty input, measured once per source.
int64_t EmptyInputHeap(const ImageFormat& format, bool fromFile) {
  int64_t& heap = g_emptyHeap[fromFile];
  if (heap < 0) {
    static const uint8_t kNothing = 0;
    char path[256];
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(path, sizeof path, "%s/quillmere-fuzz-%d-empty.%s", dir, static_cast<int>(getpid()),
             format.endings[0]);
    Call call = {&format, &kNothing, 0, "empty", fromFile};
    if (fromFile) {
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) FuzzFail("cannot write %s", path);
      close(fd);
      call.name = path;
    }
    WatchedRead r = ReadWatched(&call, 0);
    free(r.pixels);
    if (fromFile) unlink(path);
    heap = static_cast<int64_t>(r.peakBytes);
    TakePrinted();
  }
  return heap;
}

ContractCheck Check(const Call& call, uint64_t fileSize) {
  int64_t empty = EmptyInputHeap(*call.format, call.fromFile);
  ContractCheck check = CheckReaderContract(ReadWatched, const_cast<Call*>(&call), fileSize,
                                            kHeapSlack, ReaderHeapFactor(*call.format));
  if (!check.broken.empty()) {
    FuzzFail("%s (%s read %s)", check.broken.c_str(), call.format->name,
             call.fromFile ? "from a file" : "from memory");
  }
  uint64_t basis = fileSize > check.pictureBytes ? fileSize : check.pictureBytes;
  uint64_t own = check.peakBytes > static_cast<uint64_t>(empty) ? check.peakBytes - empty : 0;
  double ratio = basis > 0 ? static_cast<double>(own) / static_cast<double>(basis) : 0;
  PeakRecord& peak = g_peak[check.result == 1];
  if (ratio > peak.ratio) {
    peak = {ratio, fileSize, check.pictureBytes, check.largestBlock, check.peakBytes, check.result};
  }
  return check;
}

}  // namespace

ContractCheck FuzzFromMemory(const ImageFormat& format, const uint8_t* data, size_t size,
                             const char* name) {
  Initialise();
  return Check({&format, data, size, name, false}, size);
}

ContractCheck FuzzFromFile(const ImageFormat& format, const char* path, uint64_t fileSize) {
  Initialise();
  return Check({&format, nullptr, 0, path, true}, fileSize);
}

std::string TakePrinted() {
  fflush(stdout);
  struct stat info;
  if (g_printedFd < 0 || fstat(g_printedFd, &info) != 0) return "";
  std::string text(static_cast<size_t>(info.st_size), '\0');
  ssize_t n = pread(g_printedFd, &text[0], text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (ftruncate(g_printedFd, 0) != 0) FuzzFail("cannot empty the standard output file");
  return text;
}

void RemoveInputFile() {
  if (g_path[0]) unlink(g_path);
}

void FuzzFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "CONTRACT BROKEN: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  abort();
}

const char* WriteInputFile(const uint8_t* data, size_t size, const char* ending) {
  Initialise();
  RemoveInputFile();
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  snprintf(g_path, sizeof g_path, "%s/quillmere-fuzz-%d%s", dir, static_cast<int>(getpid()),
           ending);
  int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) FuzzFail("cannot write %s", g_path);
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) FuzzFail("cannot write %s", g_path);
    done += static_cast<size_t>(n);
  }
  close(fd);
  return g_path;
}
