#include "pixel_ops.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if !defined(QUILLMERE_PLAIN_PIXELS) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace quillmere {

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

void InterleavePlanesPlain(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                           size_t count, size_t planeCount) {
  for (size_t x = 0; x < count; ++x) {
    for (size_t p = 0; p < planeCount; ++p) *dest++ = planes[p * planeStride + x];
  }
}

size_t DecodeTgaPacketsPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                             size_t inBytes, size_t bytesPerPixel, size_t* done) {
  size_t taken = 0, written = 0;
  const size_t readAhead = TgaPacketReadAhead(bytesPerPixel);
  while (written < limit && inBytes - taken >= readAhead) {
    const unsigned char* packet = in + taken;
    size_t count = (packet[0] & 0x7f) + 1;
    bool isRun = (packet[0] & 0x80) != 0;
    if (count > limit - written) break;
    for (size_t i = 0; i < count; ++i) {
      const unsigned char* from = packet + 1 + (isRun ? 0 : i * bytesPerPixel);
      unsigned char* to = dest + (written + i) * bytesPerPixel;
      memcpy(to, from, bytesPerPixel);
      if (bytesPerPixel >= 3) {
        to[0] = from[2];
        to[2] = from[0];
      }
    }
    taken += 1 + (isRun ? 1 : count) * bytesPerPixel;
    written += count;
  }
  *done = written;
  return taken;
}

size_t DecodePcxCodesPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                           size_t inBytes, size_t* done) {
  size_t taken = 0, written = 0;
  while (written < limit && inBytes - taken >= kPcxCodeReadAhead) {
    unsigned code = in[taken];
    if (code < 0xC0) {
      dest[written++] = static_cast<unsigned char>(code);
      taken += 1;
    } else {
      memset(dest + written, in[taken + 1], code & 0x3F);
      written += code & 0x3F;
      taken += 2;
    }
  }
  *done = written;
  return taken;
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
size_t DecodeTgaPackets(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                        size_t bytesPerPixel, size_t* done) {
  return DecodeTgaPacketsPlain(dest, limit, in, inBytes, bytesPerPixel, done);
}
size_t DecodePcxCodes(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                      size_t* done) {
  return DecodePcxCodesPlain(dest, limit, in, inBytes, done);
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

// ---- Run-length and palette work ----

#if defined(__x86_64__) || defined(__i386__)
#define PIXEL_OPS_X86 1
// AVX2 (asked for at run time; x86-64 processors since 2013 have it) for
// the wide stores and shuffles of palette lookups, plane interleave and the
// run-length decoders.
static bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#else
#define PIXEL_OPS_X86 0
#endif

// ---- Palette expansion ----

#if PIXEL_OPS_X86
// An entry as one 4-byte value; the palette need not be aligned.
static inline int Entry(const Palette palette, unsigned char index) {
  int value;
  memcpy(&value, palette[index], 4);
  return value;
}

// Four entries, for the indices in the low 32 bits of at.
__attribute__((target("avx2"))) static inline __m128i GatherFour(const Palette palette,
                                                                 uint64_t at) {
  __m128i four = _mm_cvtsi32_si128(Entry(palette, at & 255));
  four = _mm_insert_epi32(four, Entry(palette, (at >> 8) & 255), 1);
  four = _mm_insert_epi32(four, Entry(palette, (at >> 16) & 255), 2);
  return _mm_insert_epi32(four, Entry(palette, (at >> 24) & 255), 3);
}

__attribute__((target("avx2"))) static size_t ExpandPaletteAvx2(unsigned char* dest,
                                                                const unsigned char* indices,
                                                                size_t count, const Palette palette,
                                                                size_t bytesPerPixel) {
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i spread0 = _mm_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0);
  const __m128i spread1 = _mm_setr_epi8(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1);
  const __m128i spread2 = _mm_setr_epi8(2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2);
  const bool four = bytesPerPixel == 4;
  // For 3-byte pixels the last store of a block reaches 4 bytes past it:
  // 2 more pixels must follow.
  const size_t beyond = four ? 0 : 2;
  size_t i = 0;
  for (; i + 16 + beyond <= count; i += 16) {
    uint64_t low, high;
    memcpy(&low, indices + i, 8);
    memcpy(&high, indices + i + 8, 8);
    unsigned char* to = dest + bytesPerPixel * i;
    if (low == high && low == (low & 0xFF) * 0x0101010101010101ull) {
      __m128i pixel = _mm_cvtsi32_si128(Entry(palette, indices[i]));
      if (four) {
        pixel = _mm_shuffle_epi32(pixel, 0);
        for (int k = 0; k < 4; ++k)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), pixel);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(pixel, spread0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_shuffle_epi8(pixel, spread1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), _mm_shuffle_epi8(pixel, spread2));
      }
      continue;
    }
    __m128i a = GatherFour(palette, low), b = GatherFour(palette, low >> 32);
    __m128i c = GatherFour(palette, high), d = GatherFour(palette, high >> 32);
    if (four) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), c);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), d);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(a, pack));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 12), _mm_shuffle_epi8(b, pack));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 24), _mm_shuffle_epi8(c, pack));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 36), _mm_shuffle_epi8(d, pack));
    }
  }
  return i;
}
#endif

void ExpandPalette(unsigned char* dest, const unsigned char* indices, size_t count,
                   const Palette palette, size_t bytesPerPixel) {
  size_t done = 0;
#if PIXEL_OPS_X86
  if (HaveAvx2() && (bytesPerPixel == 3 || bytesPerPixel == 4)) {
    done = ExpandPaletteAvx2(dest, indices, count, palette, bytesPerPixel);
  }
#endif
  // The rest with fixed-size moves, a call per pixel being dearer than the
  // work: a 3-byte pixel takes its whole entry, the spare byte overwritten
  // by the next pixel, and the last takes 3.
  dest += done * bytesPerPixel;
  if (bytesPerPixel == 4) {
    for (size_t i = done; i < count; ++i, dest += 4) memcpy(dest, palette[indices[i]], 4);
  } else if (bytesPerPixel == 3) {
    for (size_t i = done; i + 1 < count; ++i, dest += 3) memcpy(dest, palette[indices[i]], 4);
    if (done < count) memcpy(dest, palette[indices[count - 1]], 3);
  } else {
    ExpandPalettePlain(dest, indices + done, count - done, palette, bytesPerPixel);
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

#if PIXEL_OPS_X86
// Three planes: 16 bytes of each make 48 bytes of pixels, each output
// register shuffled together from the three inputs. Four: two rounds of
// byte and word unpacking.
__attribute__((target("avx2"))) static size_t InterleavePlanesAvx2(unsigned char* dest,
                                                                   const unsigned char* planes,
                                                                   size_t planeStride, size_t count,
                                                                   size_t planeCount) {
  const unsigned char *p0 = planes, *p1 = planes + planeStride, *p2 = planes + 2 * planeStride;
  size_t x = 0;
  if (planeCount == 3) {
    // out byte j of register k takes plane (16k + j) % 3, pixel (16k + j) / 3.
    const __m128i r0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    const __m128i g0 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i r1 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i g1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i b1 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    const __m128i r2 =
        _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i g2 =
        _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i b2 =
        _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    for (; x + 16 <= count; x += 16) {
      __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + x));
      __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + x));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + x));
      __m128i* to = reinterpret_cast<__m128i*>(dest + 3 * x);
      _mm_storeu_si128(to,
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r0), _mm_shuffle_epi8(g, g0)),
                                    _mm_shuffle_epi8(b, b0)));
      _mm_storeu_si128(to + 1,
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r1), _mm_shuffle_epi8(g, g1)),
                                    _mm_shuffle_epi8(b, b1)));
      _mm_storeu_si128(to + 2,
                       _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, r2), _mm_shuffle_epi8(g, g2)),
                                    _mm_shuffle_epi8(b, b2)));
    }
  } else if (planeCount == 4) {
    const unsigned char* p3 = planes + 3 * planeStride;
    for (; x + 16 <= count; x += 16) {
      __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + x));
      __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + x));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + x));
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + x));
      __m128i rgLow = _mm_unpacklo_epi8(r, g), rgHigh = _mm_unpackhi_epi8(r, g);
      __m128i baLow = _mm_unpacklo_epi8(b, a), baHigh = _mm_unpackhi_epi8(b, a);
      __m128i* to = reinterpret_cast<__m128i*>(dest + 4 * x);
      _mm_storeu_si128(to, _mm_unpacklo_epi16(rgLow, baLow));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(rgLow, baLow));
      _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(rgHigh, baHigh));
      _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(rgHigh, baHigh));
    }
  }
  return x;
}
#endif

void InterleavePlanes(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                      size_t count, size_t planeCount) {
  if (planeCount == 1) {
    MoveBytes(dest, planes, count);
    return;
  }
  size_t done = 0;
#if PIXEL_OPS_X86
  if (HaveAvx2()) done = InterleavePlanesAvx2(dest, planes, planeStride, count, planeCount);
#endif
  dest += done * planeCount;
  planes += done;
  count -= done;
  if (planeCount == 3) {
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

// ---- TGA run-length packets ----

#if PIXEL_OPS_X86
// Index bytes: each packet is one 16-byte store, the run's byte repeated or
// the raw bytes, picked by a mask rather than a branch, and the input steps
// on by 2 or 1 + count by mask arithmetic too. Only packets longer than 16
// take a loop.
__attribute__((target("avx2"))) static size_t DecodeTgaPackets1Avx2(unsigned char* dest,
                                                                    size_t limit,
                                                                    const unsigned char* in,
                                                                    size_t inBytes, size_t* done) {
  const unsigned char* p = in;
  const unsigned char* stop = in + inBytes - TgaPacketReadAhead(1);
  unsigned char* out = dest;
  unsigned char* end = dest + limit;
  while (out < end && p <= stop) {
    unsigned header = p[0];
    size_t runMask = 0 - static_cast<size_t>(header >> 7);  // all ones for a run
    size_t count = (header & 0x7f) + 1;
    if (count > static_cast<size_t>(end - out)) break;
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    __m128i run = _mm_set1_epi8(static_cast<char>(p[1]));
    __m128i pick = _mm_set1_epi8(static_cast<char>(runMask));
    __m128i bytes = _mm_blendv_epi8(raw, run, pick);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    if (count > 16) {
      for (size_t i = 16; i < count; i += 16) {
        __m128i more = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1 + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_blendv_epi8(more, run, pick));
      }
    }
    out += count;
    p += 2 + ((count - 1) & ~runMask);
  }
  *done = out - dest;
  return p - in;
}

// 3-byte pixels: a run spreads its pixel into a 48-byte pattern (16 pixels)
// and writes it with 32-byte stores; raw pixels take the red/blue shuffle
// 16 (or, for the short packets of photographs, 5) at a time.
__attribute__((target("avx2"))) static size_t DecodeTgaPackets3Avx2(unsigned char* dest,
                                                                    size_t limit,
                                                                    const unsigned char* in,
                                                                    size_t inBytes, size_t* done) {
  const __m128i spread0 = _mm_setr_epi8(2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2);
  const __m128i spread1 = _mm_setr_epi8(1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1);
  const __m128i spread2 = _mm_setr_epi8(0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0);
  const __m128i swap0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i swap0From1 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i swap1From0 =
      _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i swap1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i swap1From2 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i swap2From1 =
      _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i swap2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  const unsigned char* p = in;
  const unsigned char* stop = in + inBytes - TgaPacketReadAhead(3);
  unsigned char* out = dest;
  unsigned char* end = dest + 3 * limit;
  while (out < end && p <= stop) {
    unsigned header = p[0];
    size_t count = (header & 0x7f) + 1;
    if (count > static_cast<size_t>(end - out) / 3) break;
    if (header & 0x80) {
      __m128i pixel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      __m128i a = _mm_shuffle_epi8(pixel, spread0);
      if (count <= 5) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
      } else {
        // 32-byte stores: the pattern's three parts paired, 96 bytes a turn.
        __m128i b = _mm_shuffle_epi8(pixel, spread1), c = _mm_shuffle_epi8(pixel, spread2);
        __m256i ab = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
        __m256i ca = _mm256_inserti128_si256(_mm256_castsi128_si256(c), a, 1);
        __m256i bc = _mm256_inserti128_si256(_mm256_castsi128_si256(b), c, 1);
        for (size_t at = 0, bytes = 3 * count;; at += 96) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), ab);
          if (at + 32 >= bytes) break;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32), ca);
          if (at + 64 >= bytes) break;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 64), bc);
          if (at + 96 >= bytes) break;
        }
      }
      p += 4;
    } else {
      const unsigned char* from = p + 1;
      if (count <= 5) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pixels, swap0));
      } else {
        for (size_t at = 0; at < 3 * count; at += 48) {
          __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
          __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
          __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
          __m128i* to = reinterpret_cast<__m128i*>(out + at);
          _mm_storeu_si128(
              to, _mm_or_si128(_mm_shuffle_epi8(x0, swap0), _mm_shuffle_epi8(x1, swap0From1)));
          _mm_storeu_si128(to + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x0, swap1From0),
                                                             _mm_shuffle_epi8(x1, swap1)),
                                                _mm_shuffle_epi8(x2, swap1From2)));
          _mm_storeu_si128(
              to + 2, _mm_or_si128(_mm_shuffle_epi8(x1, swap2From1), _mm_shuffle_epi8(x2, swap2)));
        }
      }
      p += 1 + 3 * count;
    }
    out += 3 * count;
  }
  *done = (out - dest) / 3;
  return p - in;
}

// 4-byte pixels: runs are one broadcast pixel stored 32 bytes at a time,
// raw pixels shuffled 8 at a time.
__attribute__((target("avx2"))) static size_t DecodeTgaPackets4Avx2(unsigned char* dest,
                                                                    size_t limit,
                                                                    const unsigned char* in,
                                                                    size_t inBytes, size_t* done) {
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                        0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const unsigned char* p = in;
  const unsigned char* stop = in + inBytes - TgaPacketReadAhead(4);
  unsigned char* out = dest;
  unsigned char* end = dest + 4 * limit;
  while (out < end && p <= stop) {
    unsigned header = p[0];
    size_t count = (header & 0x7f) + 1;
    if (count > static_cast<size_t>(end - out) / 4) break;
    if (header & 0x80) {
      int32_t value;
      memcpy(&value, p + 1, 4);
      __m256i pixels = _mm256_shuffle_epi8(_mm256_set1_epi32(value), swap);
      for (size_t at = 0; at < 4 * count; at += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), pixels);
      }
      p += 5;
    } else {
      for (size_t at = 0; at < 4 * count; at += 32) {
        __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1 + at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                            _mm256_shuffle_epi8(pixels, swap));
      }
      p += 1 + 4 * count;
    }
    out += 4 * count;
  }
  *done = (out - dest) / 4;
  return p - in;
}
#endif

size_t DecodeTgaPackets(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                        size_t bytesPerPixel, size_t* done) {
#if PIXEL_OPS_X86
  if (HaveAvx2() && inBytes >= TgaPacketReadAhead(bytesPerPixel)) {
    if (bytesPerPixel == 1) return DecodeTgaPackets1Avx2(dest, limit, in, inBytes, done);
    if (bytesPerPixel == 3) return DecodeTgaPackets3Avx2(dest, limit, in, inBytes, done);
    if (bytesPerPixel == 4) return DecodeTgaPackets4Avx2(dest, limit, in, inBytes, done);
  }
#endif
  return DecodeTgaPacketsPlain(dest, limit, in, inBytes, bytesPerPixel, done);
}

// ---- PCX run-length codes ----

#if PIXEL_OPS_X86
// The code bytes of a 64-byte window that begins at a code: of each stretch
// of bytes with both top bits set, the first, third, fifth... are codes, the
// others the values of the codes before them. Adding a stretch's first bit
// to the stretch clears it, which marks the stretches that begin at an even
// place without a loop.
static inline uint64_t PcxCodeBits(uint64_t flagged) {
  const uint64_t kEven = 0x5555555555555555ull;
  uint64_t starts = flagged & ~(flagged << 1);
  uint64_t fromEven = flagged & ~(flagged + (starts & kEven));
  return (fromEven & kEven) | (flagged & ~fromEven & ~kEven);
}

// For each 8-bit mask of bytes to drop from 8, the shuffle that keeps the
// others in order at the front.
struct DropTable {
  unsigned char keep[256][8];
};
static constexpr DropTable MakeDropTable() {
  DropTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    int kept = 0;
    for (int i = 0; i < 8; ++i) {
      if (!(mask & (1 << i))) table.keep[mask][kept++] = static_cast<unsigned char>(i);
    }
    while (kept < 8) table.keep[mask][kept++] = 0x80;
  }
  return table;
}
alignas(64) static constexpr DropTable kDropTable = MakeDropTable();

// Bits of a mask for 32 bytes as a vector of 32 bytes, each all ones or
// all zeros.
__attribute__((target("avx2,bmi,popcnt"))) static inline __m256i ByteMask(uint32_t bits) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201ll);
  return _mm256_cmpeq_epi8(
      _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), spread), bit),
      bit);
}

// The bits of a 64-byte window whose bytes equal value.
__attribute__((target("avx2,bmi,popcnt"))) static inline uint64_t BytesEqual(__m256i low,
                                                                             __m256i high,
                                                                             unsigned char value) {
  __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted))) |
         static_cast<uint64_t>(
             static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted))))
             << 32;
}

__attribute__((target("avx2,bmi,popcnt"))) static inline void Copy32(unsigned char* to,
                                                                     const unsigned char* from) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

// A 64-byte window at a time: one compare finds the code bytes as bits of a
// mask, and the sum of the run lengths says how much the window makes. A
// window that ends before limit is written without a check per code: each
// run's place follows from its position and the runs before it, so no store
// waits for the one before; the literals before each run go as one 32-byte
// copy, the run as one 32-byte broadcast store (a second for longer ones),
// each store's spill overwritten by the next. The window that reaches limit
// goes code by code.
__attribute__((target("avx2,bmi,popcnt"))) static size_t DecodePcxCodesAvx2(
    unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes, size_t* done) {
  const __m256i flags = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i counts = _mm256_set1_epi8(0x3F);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201ll);
  size_t taken = 0, written = 0;
  while (written < limit && inBytes - taken >= 2 * kPcxCodeReadAhead) {
    const unsigned char* window = in + taken;
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32));
    uint64_t flagged =
        static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(low, flags), flags))) |
        static_cast<uint64_t>(static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(high, flags), flags))))
            << 32;
    uint64_t codes = PcxCodeBits(flagged);
    // Most codes of a photo are runs of one or two (escapes of bytes above
    // 0xBF, and pairs), which change the window in place: a run of two is
    // its value twice, a run of one its value alone, a run of none nothing.
    // A window of such codes only is one blend and a drop of the code bytes,
    // eight bytes a shuffle, with no step per code. A code in the last byte
    // has its value in the next window, and waits for it.
    uint64_t inner = codes & ~(uint64_t{1} << 63);
    uint64_t ones = inner & BytesEqual(low, high, 0xC1);
    uint64_t twos = inner & BytesEqual(low, high, 0xC2);
    uint64_t nones = inner & BytesEqual(low, high, 0xC0);
    uint64_t drop = ones | nones | (nones << 1);
    size_t shortLength = 64 - (codes >> 63);
    size_t shortMakes = shortLength - _mm_popcnt_u64(drop);
    if ((inner & ~(ones | twos | nones)) == 0 && written + shortMakes < limit) {
      __m256i nextLow = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 1));
      __m256i nextHigh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 33));
      alignas(32) unsigned char fixed[64];
      _mm256_store_si256(reinterpret_cast<__m256i*>(fixed),
                         _mm256_blendv_epi8(low, nextLow, ByteMask(static_cast<uint32_t>(twos))));
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(fixed + 32),
          _mm256_blendv_epi8(high, nextHigh, ByteMask(static_cast<uint32_t>(twos >> 32))));
      unsigned char* out = dest + written;
      for (int k = 0; k < 8; ++k) {
        unsigned bits = static_cast<unsigned char>(drop >> (8 * k));
        __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fixed + 8 * k));
        __m128i keep = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kDropTable.keep[bits]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(eight, keep));
        out += 8 - _mm_popcnt_u32(bits);
      }
      written += shortMakes;
      taken += shortLength;
      continue;
    }
    // The run lengths: the low six bits of each code byte, summed.
    __m256i lowCodes = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(codes)), spread),
                         bit),
        bit);
    __m256i highCodes = _mm256_cmpeq_epi8(
        _mm256_and_si256(
            _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(codes >> 32)), spread), bit),
        bit);
    __m256i sums = _mm256_add_epi64(
        _mm256_sad_epu8(_mm256_and_si256(_mm256_and_si256(low, counts), lowCodes),
                        _mm256_setzero_si256()),
        _mm256_sad_epu8(_mm256_and_si256(_mm256_and_si256(high, counts), highCodes),
                        _mm256_setzero_si256()));
    __m128i sum2 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    size_t runBytes = static_cast<size_t>(_mm_cvtsi128_si64(sum2)) +
                      static_cast<size_t>(_mm_extract_epi64(sum2, 1));
    size_t length = 64 + (codes >> 63);  // a code in the last byte has its value past it
    size_t runs = _mm_popcnt_u64(codes);
    size_t makes = length - 2 * runs + runBytes;
    if (written + makes < limit) {
      // Where window byte 0 would go, moved on by what each run so far
      // made less the two bytes it took.
      unsigned char* shifted = dest + written;
      size_t literalFrom = 0;
      for (uint64_t left = codes; left; left = _blsr_u64(left)) {
        size_t at = _tzcnt_u64(left);
        Copy32(shifted + literalFrom, window + literalFrom);
        if (at - literalFrom > 32) Copy32(shifted + literalFrom + 32, window + literalFrom + 32);
        unsigned count = window[at] & 0x3F;
        __m256i run = _mm256_set1_epi8(static_cast<char>(window[at + 1]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(shifted + at), run);
        if (count > 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(shifted + at + 32), run);
        shifted += static_cast<ptrdiff_t>(count) - 2;
        literalFrom = at + 2;
      }
      Copy32(shifted + literalFrom, window + literalFrom);
      if (length - literalFrom > 32) Copy32(shifted + literalFrom + 32, window + literalFrom + 32);
      written += makes;
      taken += length;
      continue;
    }
    size_t at = 0;
    while (at < 64) {
      uint64_t ahead = codes >> at;
      size_t literals = ahead ? _tzcnt_u64(ahead) : 64 - at;
      Copy32(dest + written, window + at);
      Copy32(dest + written + 32, window + at + 32);
      if (literals >= limit - written) {
        at += limit - written;
        written = limit;
        break;
      }
      written += literals;
      at += literals;
      if (at >= 64) break;
      __m256i run = _mm256_set1_epi8(static_cast<char>(window[at + 1]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + written), run);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + written + 32), run);
      written += window[at] & 0x3F;
      at += 2;
      if (written >= limit) break;
    }
    taken += at;
  }
  size_t rest = 0;
  if (written < limit) {
    taken +=
        DecodePcxCodesPlain(dest + written, limit - written, in + taken, inBytes - taken, &rest);
  }
  *done = written + rest;
  return taken;
}
#endif

size_t DecodePcxCodes(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                      size_t* done) {
#if PIXEL_OPS_X86
  if (HaveAvx2()) return DecodePcxCodesAvx2(dest, limit, in, inBytes, done);
#endif
  return DecodePcxCodesPlain(dest, limit, in, inBytes, done);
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

}  // namespace quillmere
