#include "image_io.h"

#include "image_readers.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace frozen {

bool OpenImageStream(ImageStream* stream, const char* fileName) {
  stream->file = fopen(fileName, "rb");
  if (!stream->file) return false;
  // Our buffer does stdio's job: every read is a large block, and stdio's
  // own buffer would only add a copy (and 4 KiB of heap).
  setvbuf(stream->file, nullptr, _IONBF, 0);
  stream->fileSize = UINT64_MAX;
  if (fseek(stream->file, 0, SEEK_END) == 0) {
    long size = ftell(stream->file);
    if (size >= 0) stream->fileSize = static_cast<uint64_t>(size);
  }
  fseek(stream->file, 0, SEEK_SET);
  stream->bufferStart = 0;
  stream->pos = 0;
  stream->end = 0;
  return true;
}

bool OpenMemoryImageStream(ImageStream* stream, const unsigned char* data, size_t size) {
  static unsigned char empty;
  if (!data && size) return false;
  stream->file = fmemopen(size ? const_cast<unsigned char*>(data) : &empty, size ? size : 1, "rb");
  if (!stream->file) return false;
  setvbuf(stream->file, nullptr, _IONBF, 0);
  stream->fileSize = size;
  stream->bufferStart = 0;
  stream->pos = 0;
  stream->end = 0;
  if (size == 0) fseek(stream->file, 1, SEEK_SET);
  return true;
}

void CloseImageStream(ImageStream* stream) {
  fclose(stream->file);
  stream->file = nullptr;
}

bool RefillImageStream(ImageStream* stream) {
  stream->bufferStart += stream->end;
  stream->pos = 0;
  stream->end = fread(stream->buffer, 1, sizeof stream->buffer, stream->file);
  return stream->end > 0;
}

// The processor's string copy (rep movsb), which the kernel uses to copy a
// file into memory and memcpy uses for long copies, runs more than ten times
// slower on some processors (recent AMD ones among them) when the
// destination lies 1 to 63 bytes past the source's place in its 4 KiB page.
// A large read placed so goes through our buffer instead, and a copy placed
// so goes in pieces short enough for memcpy to move them with vector moves.
static bool IsSlowCopyPlacement(const void* dest, uint64_t sourcePlace) {
  uint64_t distance = (reinterpret_cast<uintptr_t>(dest) - sourcePlace) % 4096;
  return distance > 0 && distance < 64;
}

static void CopyBytes(unsigned char* dest, const unsigned char* source, size_t count) {
  const size_t kShortCopyBytes = 2048;
  if (count <= kShortCopyBytes || !IsSlowCopyPlacement(dest, reinterpret_cast<uintptr_t>(source))) {
    memcpy(dest, source, count);
    return;
  }
  for (size_t done = 0; done < count; done += kShortCopyBytes) {
    memcpy(dest + done, source + done,
           count - done < kShortCopyBytes ? count - done : kShortCopyBytes);
  }
}

bool StreamRead(ImageStream* stream, void* dest, size_t count) {
  unsigned char* out = static_cast<unsigned char*>(dest);
  size_t buffered = stream->end - stream->pos;
  if (count <= buffered) {
    CopyBytes(out, stream->buffer + stream->pos, count);
    stream->pos += count;
    return true;
  }
  CopyBytes(out, stream->buffer + stream->pos, buffered);
  out += buffered;
  count -= buffered;
  stream->pos = stream->end;
  if (count >= sizeof stream->buffer &&
      !IsSlowCopyPlacement(out, stream->bufferStart + stream->end)) {
    // Large reads bypass our buffer: one copy, from the file into place.
    size_t got = fread(out, 1, count, stream->file);
    stream->bufferStart += stream->end + got;
    stream->pos = stream->end = 0;
    return got == count;
  }
  while (count > 0) {
    if (!RefillImageStream(stream)) return false;
    size_t take = stream->end < count ? stream->end : count;
    CopyBytes(out, stream->buffer, take);
    stream->pos = take;
    out += take;
    count -= take;
  }
  return true;
}

size_t TopUpImageStream(ImageStream* stream, size_t count) {
  if (count > sizeof stream->buffer) count = sizeof stream->buffer;
  size_t buffered = stream->end - stream->pos;
  if (buffered >= count) return buffered;
  memmove(stream->buffer, stream->buffer + stream->pos, buffered);
  stream->bufferStart += stream->pos;
  stream->pos = 0;
  stream->end = buffered;
  while (stream->end < count) {
    size_t got =
        fread(stream->buffer + stream->end, 1, sizeof stream->buffer - stream->end, stream->file);
    if (got == 0) break;
    stream->end += got;
  }
  return stream->end;
}

bool StreamSkip(ImageStream* stream, uint64_t count) {
  uint64_t buffered = stream->end - stream->pos;
  if (count <= buffered) {
    stream->pos += count;
    return true;
  }
  return StreamSeek(stream, StreamOffset(stream) + count);
}

bool StreamSeek(ImageStream* stream, uint64_t offset) {
  if (offset >= stream->bufferStart && offset <= stream->bufferStart + stream->end) {
    stream->pos = offset - stream->bufferStart;
    return true;
  }
  if (offset > stream->fileSize || offset > static_cast<uint64_t>(LONG_MAX)) return false;
  if (fseek(stream->file, static_cast<long>(offset), SEEK_SET) != 0) return false;
  stream->bufferStart = offset;
  stream->pos = stream->end = 0;
  return true;
}

// The exchange is the inner loop of every true-colour read, so on x86 it
// uses SSSE3's byte shuffle (asked for at run time: every x86-64 processor
// of the last fifteen years has it), 16 bytes a step; elsewhere the plain
// loop below.
static void BgrToRgbPlain(unsigned char* dest, const unsigned char* source, size_t count,
                          size_t bytesPerPixel) {
  if (bytesPerPixel < 3) {
    if (dest != source) memmove(dest, source, count * bytesPerPixel);
    return;
  }
  // Each pixel is read whole before its bytes are written, so that dest may
  // lie a little before source.
  for (size_t i = 0; i < count; ++i, dest += bytesPerPixel, source += bytesPerPixel) {
    unsigned char blue = source[0], green = source[1], red = source[2];
    if (dest != source) memmove(dest + 3, source + 3, bytesPerPixel - 3);
    dest[0] = red;
    dest[1] = green;
    dest[2] = blue;
  }
}

#if defined(__x86_64__) || defined(__i386__)
}  // namespace frozen
#include <immintrin.h>
namespace frozen {

// A 3-byte pixel straddles registers, so pixels go 16 at a time: three
// registers in, and each register out is shuffled together from the bytes
// of the registers it draws on (-1 lanes take nothing). A block is loaded
// whole before it is stored, so dest may lie before source.
__attribute__((target("ssse3"))) static size_t BgrToRgb24Ssse3(unsigned char* dest,
                                                               const unsigned char* source,
                                                               size_t count) {
  const __m128i out0From0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i out0From1 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i out1From0 =
      _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i out1From1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i out1From2 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i out2From1 =
      _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i out2From2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  size_t blocks = count / 16;
  for (size_t b = 0; b < blocks; ++b, dest += 48, source += 48) {
    __m128i in0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    __m128i in1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16));
    __m128i in2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 32));
    __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(in0, out0From0), _mm_shuffle_epi8(in1, out0From1));
    __m128i out1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(in0, out1From0), _mm_shuffle_epi8(in1, out1From1)),
        _mm_shuffle_epi8(in2, out1From2));
    __m128i out2 = _mm_or_si128(_mm_shuffle_epi8(in1, out2From1), _mm_shuffle_epi8(in2, out2From2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), out0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + 16), out1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + 32), out2);
  }
  return blocks * 16;
}

__attribute__((target("ssse3"))) static size_t BgrToRgb32Ssse3(unsigned char* dest,
                                                               const unsigned char* source,
                                                               size_t count) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t blocks = count / 4;
  for (size_t b = 0; b < blocks; ++b, dest += 16, source += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), _mm_shuffle_epi8(in, order));
  }
  return blocks * 4;
}

void BgrToRgb(unsigned char* dest, const unsigned char* source, size_t count,
              size_t bytesPerPixel) {
  static const bool haveSsse3 = __builtin_cpu_supports("ssse3");
  if (!haveSsse3 || (bytesPerPixel != 3 && bytesPerPixel != 4)) {
    BgrToRgbPlain(dest, source, count, bytesPerPixel);
    return;
  }
  size_t done = bytesPerPixel == 3 ? BgrToRgb24Ssse3(dest, source, count)
                                   : BgrToRgb32Ssse3(dest, source, count);
  // The last few pixels (fewer than a block) pass through a whole block on
  // the stack, so that they too take the shuffle.
  size_t restBytes = (count - done) * bytesPerPixel;
  if (restBytes > 0) {
    unsigned char block[48] = {0};
    memcpy(block, source + done * bytesPerPixel, restBytes);
    if (bytesPerPixel == 3) {
      BgrToRgb24Ssse3(block, block, 16);
    } else {
      BgrToRgb32Ssse3(block, block, 4);
    }
    memcpy(dest + done * bytesPerPixel, block, restBytes);
  }
}
#else
void BgrToRgb(unsigned char* dest, const unsigned char* source, size_t count,
              size_t bytesPerPixel) {
  BgrToRgbPlain(dest, source, count, bytesPerPixel);
}
#endif

bool StreamReadRgb(ImageStream* stream, unsigned char* dest, size_t count, size_t bytesPerPixel) {
  while (count > 0) {
    // Whole pixels are taken as they lie in the buffer; only when not one
    // is left is it refilled, so that at most a part of a pixel moves.
    size_t available = stream->end - stream->pos;
    if (available < bytesPerPixel) available = StreamEnsure(stream, count * bytesPerPixel);
    size_t n = available / bytesPerPixel;
    if (n == 0) return false;
    if (n > count) n = count;
    BgrToRgb(dest, stream->buffer + stream->pos, n, bytesPerPixel);
    stream->pos += n * bytesPerPixel;
    dest += n * bytesPerPixel;
    count -= n;
  }
  return true;
}

void* AllocatePixels(size_t bytes) {
  void* block = malloc(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only the whole huge pages inside the block are advised, so that no
  // memory around it changes.
  const uintptr_t kHugePageBytes = 2 * 1024 * 1024;
  uintptr_t start =
      (reinterpret_cast<uintptr_t>(block) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePageBytes - 1);
  if (block && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
  return block;
}

bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes) {
  // With each factor below 2^32 the first product cannot wrap; the second
  // is only formed once the first is known to be small.
  if (width > UINT32_MAX || height > UINT32_MAX) return false;
  uint64_t pixels = width * height;
  if (channels != 0 && pixels > kMaxPixelBufferBytes / channels) return false;
  *bytes = static_cast<size_t>(pixels * channels);
  return true;
}

const char* GetImageErrorText(ImageError error) {
  switch (error) {
    case kImageOk:
      return "no error";
    case kImageCannotOpen:
      return "cannot be opened";
    case kImageNotThisFormat:
      return "is not of this format";
    case kImageUnsupported:
      return "is of a kind this reader does not support";
    case kImageBadHeader:
      return "has a header that cannot be right";
    case kImageTruncated:
      return "ends too soon";
    case kImageTooLarge:
      return "is too large";
    case kImageOutOfMemory:
      return "does not fit in the memory at hand";
  }
  return "unknown error";
}

// Interim: the causes are not yet recorded.
ImageError GetImageError() {
  return kImageOk;
}

int RefuseImage(const char* fileName, const char* reason) {
  printf("[ERROR] The file %s %s\n", fileName, reason);
  return 0;
}

}  // namespace frozen
