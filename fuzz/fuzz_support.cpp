#include "fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/allocator_interface.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A file may make a reader allocate this many times the larger of its own
// size and the picture it hands out. Run-length codes justify a large
// factor: a TGA run packet of 2 bytes stands for 128 pixels of up to 4
// bytes, so a valid file can decode to 256 times its size, and a truncated
// one is only found out while it is decoded.
const uint64_t kHeapFactor = 256;
// stdio's own FILE and buffer, and room for small working tables.
const uint64_t kHeapSlack = 64 * 1024;

// Heap accounting while a reader runs; the hooks see every allocation of
// the process, so they count only between the two switches, and only on
// the thread that calls the reader (libFuzzer's own threads allocate too).
thread_local bool g_watching = false;
uint8_t g_fillByte = 0;
uint64_t g_largestBlock = 0;
int64_t g_live = 0;
int64_t g_peakLive = 0;

void OnMalloc(const volatile void* block, size_t size) {
  if (!g_watching) return;
  if (size > g_largestBlock) g_largestBlock = size;
  g_live += static_cast<int64_t>(size);
  if (g_live > g_peakLive) g_peakLive = g_live;
  // Fresh memory gets a chosen byte, so that two calls tell bytes the
  // decoder wrote from bytes it left alone. (A large calloc block would get
  // it too; the readers allocate with malloc only.)
  memset(const_cast<void*>(block), g_fillByte, size);
}

void OnFree(const volatile void* block) {
  if (!g_watching || !block) return;
  g_live -= static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(block)));
}

// The largest figures of this process, printed at exit when
// QUILLMERE_FUZZ_REPORT is set.
struct PeakRecord {
  double ratio;  // peak live heap (less stdio's share) / max(file, picture)
  uint64_t fileSize, pictureBytes, largestBlock, peakLive;
  int result;
};
PeakRecord g_peak[2] = {};  // by result: refused, decoded
uint64_t g_stdioHeap = 0;   // what fopen, fread and fclose alone take
const char* g_reportName = nullptr;
char g_path[256];
char g_ending[16];

void PrintPeak() {
  for (const PeakRecord& peak : g_peak) {
    fprintf(stderr,
            "QUILLMERE_PEAK %s ratio %.2f file %llu picture %llu result %d largest block %llu "
            "peak live %llu (stdio %llu)\n",
            g_reportName, peak.ratio, static_cast<unsigned long long>(peak.fileSize),
            static_cast<unsigned long long>(peak.pictureBytes), peak.result,
            static_cast<unsigned long long>(peak.largestBlock),
            static_cast<unsigned long long>(peak.peakLive),
            static_cast<unsigned long long>(g_stdioHeap));
  }
}

// Sets up once: hooks, the scratch file's name, quiet readers, and the
// heap that plain stdio takes, so that the report can leave it out.
void Initialise(const char* ending) {
  if (g_path[0] && strcmp(ending, g_ending) == 0) return;
  if (!g_path[0]) {
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    // The readers print their refusals on standard output; libFuzzer
    // reports on standard error.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    // stdout's buffer is allocated at its first use and kept: let that
    // happen now, not inside a watched call.
    printf("\n");
    atexit(RemoveInputFile);
    g_reportName = getenv("QUILLMERE_FUZZ_REPORT");
    if (g_reportName) atexit(PrintPeak);
  } else {
    RemoveInputFile();
  }
  snprintf(g_ending, sizeof g_ending, "%s", ending);
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  snprintf(g_path, sizeof g_path, "%s/quillmere-fuzz-%d%s", dir, static_cast<int>(getpid()),
           ending);
  WriteInputFile(reinterpret_cast<const uint8_t*>("x"), 1, ending);
  g_watching = true;
  g_live = g_peakLive = 0;
  FILE* probe = fopen(g_path, "rb");
  if (probe) {
    char byte;
    if (fread(&byte, 1, 1, probe) != 1) byte = 0;
    fclose(probe);
  }
  g_watching = false;
  g_stdioHeap = static_cast<uint64_t>(g_peakLive);
}

}  // namespace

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
  Initialise(ending);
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

ReaderCall CallReader(ImageReader reader, const char* path, uint64_t fileSize, uint8_t fillByte) {
  ReaderCall call = {};
  g_fillByte = fillByte;
  g_largestBlock = 0;
  g_live = g_peakLive = 0;
  g_watching = true;
  call.result = reader(path, &call.pixels, &call.width, &call.height, &call.channels);
  g_watching = false;
  call.largestBlock = g_largestBlock;
  call.peakLive = g_peakLive > 0 ? static_cast<uint64_t>(g_peakLive) : 0;

  if (call.result != 0 && call.result != 1) FuzzFail("result %d", call.result);
  if (call.result == 0) {
    if (call.pixels) FuzzFail("a refused file handed over a buffer");
    // What is still held was allocated by the call and never freed.
    if (g_live > 0) FuzzFail("a refused file kept %lld bytes of heap", (long long)g_live);
  } else {
    if (!call.pixels) FuzzFail("success without a buffer");
    int64_t kept = g_live - static_cast<int64_t>(__sanitizer_get_allocated_size(call.pixels));
    if (kept > 0) FuzzFail("a read kept %lld bytes of heap besides its buffer", (long long)kept);
    if (call.width < 0 || call.height < 0 || call.channels < 0) {
      FuzzFail("negative size %d x %d x %d", call.width, call.height, call.channels);
    }
    call.pictureBytes = static_cast<uint64_t>(call.width) * static_cast<uint64_t>(call.height) *
                        static_cast<uint64_t>(call.channels);
    uint64_t held = __sanitizer_get_allocated_size(call.pixels);
    if (held < call.pictureBytes) {
      FuzzFail("buffer of %llu bytes for %d x %d x %d", (unsigned long long)held, call.width,
               call.height, call.channels);
    }
  }
  uint64_t basis = fileSize > call.pictureBytes ? fileSize : call.pictureBytes;
  if (call.peakLive > kHeapFactor * basis + kHeapSlack) {
    FuzzFail("%llu bytes of heap for a file of %llu bytes and a picture of %llu",
             (unsigned long long)call.peakLive, (unsigned long long)fileSize,
             (unsigned long long)call.pictureBytes);
  }
  uint64_t own = call.peakLive > g_stdioHeap ? call.peakLive - g_stdioHeap : 0;
  double ratio = basis > 0 ? static_cast<double>(own) / static_cast<double>(basis) : 0;
  PeakRecord& peak = g_peak[call.result];
  if (ratio > peak.ratio) {
    peak = {ratio, fileSize, call.pictureBytes, call.largestBlock, call.peakLive, call.result};
  }
  return call;
}

int FuzzReader(ImageReader reader, const uint8_t* data, size_t size, const char* ending) {
  const char* path = WriteInputFile(data, size, ending);
  ReaderCall first = CallReader(reader, path, size, 0x00);
  if (first.result == 0) {
    RemoveInputFile();
    return 0;
  }

  // Every byte is read, so that ASan sees a buffer shorter than announced.
  volatile unsigned sum = 0;
  for (uint64_t i = 0; i < first.pictureBytes; ++i) sum += first.pixels[i];
  (void)sum;

  ReaderCall second = CallReader(reader, path, size, 0xA5);
  if (second.result != 1 || second.width != first.width || second.height != first.height ||
      second.channels != first.channels) {
    FuzzFail("a second read of the same file came out otherwise");
  }
  if (memcmp(first.pixels, second.pixels, first.pictureBytes) != 0) {
    FuzzFail("the buffer holds bytes the decoder never wrote");
  }
  free(first.pixels);
  free(second.pixels);
  RemoveInputFile();
  return 1;
}
