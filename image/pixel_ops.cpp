#include "pixel_ops.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// ---- The plain twins: what each operation does. ----

void SwapRedBluePlain(unsigned char* dest, const unsigned char* source, size_t count,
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

void SwapRowsRedBluePlain(unsigned char* a, unsigned char* b, size_t count, size_t bytesPerPixel) {
  size_t bytes = count * bytesPerPixel;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char kept = a[i];
    a[i] = b[i];
    b[i] = kept;
  }
  SwapRedBluePlain(a, a, count, bytesPerPixel);
  if (b != a) SwapRedBluePlain(b, b, count, bytesPerPixel);
}

void ExpandPalettePlain(unsigned char* dest, const unsigned char* indices, size_t count,
                        const Palette palette, size_t bytesPerPixel) {
  for (size_t i = 0; i < count; ++i, dest += bytesPerPixel) {
    memcpy(dest, palette[indices[i]], bytesPerPixel);
  }
}

void FillRunPlain(unsigned char* dest, const unsigned char* pixel, size_t count,
                  size_t bytesPerPixel) {
  for (size_t i = 0; i < count; ++i, dest += bytesPerPixel) memcpy(dest, pixel, bytesPerPixel);
}

void FillRunIntoSlackPlain(unsigned char* dest, const unsigned char* pixel, size_t count,
                           size_t bytesPerPixel) {
  FillRunPlain(dest, pixel, count, bytesPerPixel);
}

void InterleavePlanesPlain(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                           size_t count, size_t planeCount) {
  for (size_t x = 0; x < count; ++x) {
    for (size_t p = 0; p < planeCount; ++p) *dest++ = planes[p * planeStride + x];
  }
}

void MoveBytesPlain(unsigned char* dest, const unsigned char* source, size_t count) {
  if (count > 0) memcpy(dest, source, count);
}

bool IsSlowCopyPlacementPlain(const void*, uint64_t) {
  return false;
}

unsigned char* AllocatePixelsPlain(size_t bytes) {
  return static_cast<unsigned char*>(malloc(bytes > 0 ? bytes : 1));
}

#if defined(QUILLMERE_PLAIN_PIXELS)

void SwapRedBlueLong(unsigned char* dest, const unsigned char* source, size_t count,
                     size_t bytesPerPixel) {
  SwapRedBluePlain(dest, source, count, bytesPerPixel);
}
void SwapRowsRedBlue(unsigned char* a, unsigned char* b, size_t count, size_t bytesPerPixel) {
  SwapRowsRedBluePlain(a, b, count, bytesPerPixel);
}
void ExpandPalette(unsigned char* dest, const unsigned char* indices, size_t count,
                   const Palette palette, size_t bytesPerPixel) {
  ExpandPalettePlain(dest, indices, count, palette, bytesPerPixel);
}
void FillRunLong(unsigned char* dest, const unsigned char* pixel, size_t count,
                 size_t bytesPerPixel) {
  FillRunPlain(dest, pixel, count, bytesPerPixel);
}
void InterleavePlanes(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                      size_t count, size_t planeCount) {
  InterleavePlanesPlain(dest, planes, planeStride, count, planeCount);
}
void MoveBytes(unsigned char* dest, const unsigned char* source, size_t count) {
  MoveBytesPlain(dest, source, count);
}
bool IsSlowCopyPlacement(const void* dest, uint64_t sourcePlace) {
  return IsSlowCopyPlacementPlain(dest, sourcePlace);
}
unsigned char* AllocatePixels(size_t bytes) {
  return AllocatePixelsPlain(bytes);
}

#else  // the fast forms

// ---- Red/blue exchange ----

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The exchange is the inner loop of every true-colour read, so on x86 it
// uses SSSE3's byte shuffle (every x86-64 processor of the last fifteen
// years has it). A 3-byte pixel straddles registers, so pixels go 16 at a
// time: three registers in, and each register out is shuffled together from
// the registers it draws on (-1 lanes take nothing). A block is loaded whole
// before it is stored, so dest may lie before source.
namespace {

__attribute__((target("ssse3"))) size_t SwapRedBlue24Ssse3(unsigned char* dest,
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

__attribute__((target("ssse3"))) size_t SwapRedBlue32Ssse3(unsigned char* dest,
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

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

}  // namespace

// Short spans take the inline loop of SwapRedBlue before they come here.
void SwapRedBlueLong(unsigned char* dest, const unsigned char* source, size_t count,
                     size_t bytesPerPixel) {
  if (!HaveSsse3() || (bytesPerPixel != 3 && bytesPerPixel != 4) || count < 16) {
    SwapRedBluePlain(dest, source, count, bytesPerPixel);
    return;
  }
  size_t done = bytesPerPixel == 3 ? SwapRedBlue24Ssse3(dest, source, count)
                                   : SwapRedBlue32Ssse3(dest, source, count);
  // The last few pixels (fewer than a block) pass through a whole block on
  // the stack, so that they too take the shuffle.
  size_t restBytes = (count - done) * bytesPerPixel;
  if (restBytes > 0) {
    unsigned char block[48] = {0};
    memcpy(block, source + done * bytesPerPixel, restBytes);
    if (bytesPerPixel == 3) {
      SwapRedBlue24Ssse3(block, block, 16);
    } else {
      SwapRedBlue32Ssse3(block, block, 4);
    }
    memcpy(dest + done * bytesPerPixel, block, restBytes);
  }
}
#else
void SwapRedBlueLong(unsigned char* dest, const unsigned char* source, size_t count,
                     size_t bytesPerPixel) {
  SwapRedBluePlain(dest, source, count, bytesPerPixel);
}
#endif

// Through a piece on the stack that holds a whole number of pixels of any
// width, so that each half takes the block-wise exchange.
void SwapRowsRedBlue(unsigned char* a, unsigned char* b, size_t count, size_t bytesPerPixel) {
  if (a == b) {
    SwapRedBlue(a, a, count, bytesPerPixel);
    return;
  }
  if (bytesPerPixel == 0) return;
  unsigned char piece[1536];
  size_t piecePixels = sizeof piece / bytesPerPixel;
  for (size_t done = 0; done < count; done += piecePixels) {
    size_t n = count - done < piecePixels ? count - done : piecePixels;
    size_t at = done * bytesPerPixel;
    memcpy(piece, a + at, n * bytesPerPixel);
    SwapRedBlue(a + at, b + at, n, bytesPerPixel);
    SwapRedBlue(b + at, piece, n, bytesPerPixel);
  }
}

// ---- Palette expansion ----

// Fixed-size moves: a 3-byte pixel is stored as its whole 4-byte entry, the
// spare byte overwritten by the next pixel; the last takes 3 so that
// nothing lands past the output.
void ExpandPalette(unsigned char* dest, const unsigned char* indices, size_t count,
                   const Palette palette, size_t bytesPerPixel) {
  if (bytesPerPixel == 4) {
    for (size_t i = 0; i < count; ++i) memcpy(dest + 4 * i, palette[indices[i]], 4);
  } else if (bytesPerPixel == 3) {
    if (count == 0) return;
    for (size_t i = 0; i + 1 < count; ++i) memcpy(dest + 3 * i, palette[indices[i]], 4);
    memcpy(dest + 3 * (count - 1), palette[indices[count - 1]], 3);
  } else {
    ExpandPalettePlain(dest, indices, count, palette, bytesPerPixel);
  }
}

// ---- Run fill ----

// Short one-byte runs take the inline stores of FillRun before they come here.
void FillRunLong(unsigned char* dest, const unsigned char* pixel, size_t count,
                 size_t bytesPerPixel) {
  if (bytesPerPixel == 1) {
    memset(dest, pixel[0], count);
  } else if (bytesPerPixel == 4) {
    for (size_t i = 0; i < count; ++i) memcpy(dest + 4 * i, pixel, 4);
  } else if (bytesPerPixel == 3) {
    // A few copies one by one (short runs end there), then copy what is
    // already written until the run is full, doubling each time.
    const size_t kOneByOne = 8;
    size_t first = count < kOneByOne ? count : kOneByOne;
    for (size_t i = 0; i < first; ++i) memcpy(dest + 3 * i, pixel, 3);
    size_t total = count * 3, done = first * 3;
    while (done < total) {
      size_t step = done < total - done ? done : total - done;
      memcpy(dest + done, dest, step);
      done += step;
    }
  } else {
    FillRunPlain(dest, pixel, count, bytesPerPixel);
  }
}

// ---- Plane interleave ----

void InterleavePlanes(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                      size_t count, size_t planeCount) {
  if (planeCount == 1) {
    MoveBytes(dest, planes, count);
  } else if (planeCount == 3) {
    const unsigned char *red = planes, *green = planes + planeStride, *blue = red + 2 * planeStride;
    for (size_t x = 0; x < count; ++x, dest += 3) {
      dest[0] = red[x];
      dest[1] = green[x];
      dest[2] = blue[x];
    }
  } else {
    // One plane at a time: each inner loop has a fixed stride.
    for (size_t p = 0; p < planeCount; ++p) {
      const unsigned char* source = planes + p * planeStride;
      unsigned char* target = dest + p;
      for (size_t x = 0; x < count; ++x, target += planeCount) *target = source[x];
    }
  }
}

// ---- Copies and their placement ----

// The processor's string copy (rep movsb), which the kernel uses to copy a
// file into memory and memcpy uses for long copies, runs more than ten times
// slower on some processors (recent AMD ones among them) when the
// destination lies 1 to 63 bytes past the source's place in its 4 KiB page.
bool IsSlowCopyPlacement(const void* dest, uint64_t sourcePlace) {
  uint64_t distance = (reinterpret_cast<uintptr_t>(dest) - sourcePlace) % 4096;
  return distance > 0 && distance < 64;
}

// A copy placed slowly goes in pieces short enough for memcpy to move them
// with vector moves.
void MoveBytes(unsigned char* dest, const unsigned char* source, size_t count) {
  const size_t kShortCopyBytes = 2048;
  if (count <= kShortCopyBytes || !IsSlowCopyPlacement(dest, reinterpret_cast<uintptr_t>(source))) {
    if (count > 0) memcpy(dest, source, count);
    return;
  }
  for (size_t done = 0; done < count; done += kShortCopyBytes) {
    memcpy(dest + done, source + done,
           count - done < kShortCopyBytes ? count - done : kShortCopyBytes);
  }
}

// ---- The output buffer ----

// On Linux a large buffer is also offered huge pages: its first write to
// every 4 KiB page would otherwise cost a page fault, which for a picture of
// 4096 x 4096 takes longer than decoding it.
unsigned char* AllocatePixels(size_t bytes) {
  unsigned char* block = AllocatePixelsPlain(bytes);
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

#endif  // QUILLMERE_PLAIN_PIXELS
