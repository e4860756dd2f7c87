#include "reader_contract.h"

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Text past 255 characters is cut off, and the result is still terminated.
std::string Printed(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// What one read breaks of the contract on its own; empty when nothing.
std::string CheckOneRead(const WatchedRead& read, uint64_t fileSize, uint64_t heapSlack,
                         uint64_t heapFactor) {
  if (read.result != 0 && read.result != 1) return Printed("result %d", read.result);
  uint64_t picture = 0;
  if (read.result == 0) {
    if (read.pixels) return "a refused file handed over a buffer";
    // The callback has to set these to kUntouched before the read, or a refusal that left them
    // alone would be reported.
    if (read.width != kUntouched || read.height != kUntouched || read.channels != kUntouched) {
      return Printed("a refused file wrote its out-parameters: %d x %d x %d", read.width,
                     read.height, read.channels);
    }
    if (read.heldBlocks != 0 || read.heldBytes != 0) {
      return Printed("a refused file kept %lld blocks, %lld bytes of heap",
                     static_cast<long long>(read.heldBlocks),
                     static_cast<long long>(read.heldBytes));
    }
  } else {
    if (!read.pixels) return "success without a buffer";
    if (read.width < 0 || read.height < 0 || read.channels < 0) {
      return Printed("negative size %d x %d x %d", read.width, read.height, read.channels);
    }
    if (read.channels == 0) return "success with no channels";
    // Widened before multiplying, since 40000 x 40000 x 4 is 6400000000 and would overflow 32
    // bits.
    picture = static_cast<uint64_t>(read.width) * static_cast<uint64_t>(read.height) *
              static_cast<uint64_t>(read.channels);
    uint64_t buffer = malloc_usable_size(read.pixels);
    if (buffer < picture) {
      return Printed("a buffer of %llu bytes for %d x %d x %d", (unsigned long long)buffer,
                     read.width, read.height, read.channels);
    }
    // The buffer must be the one block still held, counted in the size malloc_usable_size gives,
    // not the size asked for.
    if (read.heldBlocks != 1 || read.heldBytes != static_cast<int64_t>(buffer)) {
      return Printed("a read kept %lld blocks, %lld bytes of heap besides its buffer",
                     static_cast<long long>(read.heldBlocks - 1),
                     static_cast<long long>(read.heldBytes - static_cast<int64_t>(buffer)));
    }
    // Every byte is read, so that AddressSanitizer sees a buffer shorter
    // than the one malloc_usable_size reports.
    volatile unsigned sum = 0;
    for (uint64_t i = 0; i < picture; ++i) sum = sum + read.pixels[i];
  }
  // The larger of file and picture sets the limit: for 1000 and 2553 bytes, factor 3 and slack
  // 1000 allow 8659.
  uint64_t basis = fileSize > picture ? fileSize : picture;
  if (read.peakBytes > heapFactor * basis + heapSlack) {
    return Printed("%llu bytes of heap for a file of %llu bytes and a picture of %llu",
                   (unsigned long long)read.peakBytes, (unsigned long long)fileSize,
                   (unsigned long long)picture);
  }
  return "";
}

}  // namespace

uint64_t ReaderHeapFactor(const ImageFormat& format) {
  if (strcmp(format.name, "JPEG") == 0) return kJpegHeapFactor;
  if (strcmp(format.name, "PNG") == 0) return kInflateHeapFactor;
  if (strcmp(format.name, "GIF") == 0) return kLzwHeapFactor;
  if (strcmp(format.name, "WebP") == 0) return kWebpHeapFactor;
  if (strcmp(format.name, "AVIF") == 0) return kAvifHeapFactor;
  if (strcmp(format.name, "JPEG XL") == 0) return kJxlHeapFactor;
  return kReaderHeapFactor;
}

ContractCheck CheckReaderContract(ReadOnce read, void* context, uint64_t fileSize,
                                  uint64_t heapSlack, uint64_t heapFactor) {
  ContractCheck check = {};
  WatchedRead first = read(context, 0x00);
  check.result = first.result;
  check.width = first.width;
  check.height = first.height;
  check.channels = first.channels;
  check.peakBytes = first.peakBytes;
  check.largestBlock = first.largestBlock;
  check.broken = CheckOneRead(first, fileSize, heapSlack, heapFactor);
  // A successful read is freed even when it broke a rule.
  if (!check.broken.empty() || first.result != 1) {
    if (first.result == 1) free(first.pixels);
    return check;
  }
  check.pictureBytes = static_cast<uint64_t>(first.width) * first.height * first.channels;
  // Copied so that the first buffer is gone before the second read begins.
  check.pixels.assign(first.pixels, first.pixels + check.pictureBytes);
  free(first.pixels);

  // A byte the decoder left unwritten keeps the fill, so it shows as a difference between the two
  // reads.
  WatchedRead second = read(context, 0xA5);
  check.broken = CheckOneRead(second, fileSize, heapSlack, heapFactor);
  if (check.broken.empty()) {
    if (second.result != 1 || second.width != first.width || second.height != first.height ||
        second.channels != first.channels) {
      check.broken = "a second read of the same input came out otherwise";
    } else if (check.pictureBytes > 0 &&
               memcmp(second.pixels, check.pixels.data(), check.pictureBytes) != 0) {
      check.broken = "the buffer holds bytes the decoder never wrote";
    }
  }
  if (second.result == 1) free(second.pixels);
  return check;
}
