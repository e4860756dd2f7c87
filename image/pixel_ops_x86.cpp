// The SSSE3 and AVX2 forms of the pixel operations (pixel_ops.h), reached
// through the table of pixel_dispatch.h. Each function that uses an
// instruction set is compiled for it alone (a target attribute), so that
// nothing here runs on a processor without it: the table takes a form only
// at a level the processor has.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pixel_dispatch.h"
#include "pixel_ops.h"

namespace quillmere {

namespace {

// ---- Red/blue exchange ----

// The exchange is the inner loop of every true-colour read, so on x86 it
// uses SSSE3's byte shuffle (every x86-64 processor of the last fifteen
// years has it). A 3-byte pixel straddles registers, so pixels go 16 at a
// time: three registers in, and each register out is shuffled together from
// the registers it draws on (-1 lanes take nothing). A block is loaded whole
// before it is stored, so dest may lie before source.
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

// At least 16 pixels of 3 or 4 bytes.
void SwapRedBlueSsse3(unsigned char* dest, const unsigned char* source, size_t count,
                      size_t bytesPerPixel) {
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

// ---- Palette expansion ----

// An entry as one 4-byte value; the palette need not be aligned.
inline int Entry(const Palette palette, unsigned char index) {
  int value;
  memcpy(&value, palette[index], 4);
  return value;
}

// Four entries, for the indices in the low 32 bits of at.
__attribute__((target("avx2"))) inline __m128i GatherFour(const Palette palette, uint64_t at) {
  __m128i four = _mm_cvtsi32_si128(Entry(palette, at & 255));
  four = _mm_insert_epi32(four, Entry(palette, (at >> 8) & 255), 1);
  four = _mm_insert_epi32(four, Entry(palette, (at >> 16) & 255), 2);
  return _mm_insert_epi32(four, Entry(palette, (at >> 24) & 255), 3);
}

__attribute__((target("avx2"))) size_t ExpandPaletteAvx2(unsigned char* dest,
                                                         const unsigned char* indices, size_t count,
                                                         const Palette palette,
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

// ---- Plane interleave ----

// Three planes: 16 bytes of each make 48 bytes of pixels, each output
// register shuffled together from the three inputs. Four: two rounds of
// byte and word unpacking.
__attribute__((target("avx2"))) size_t InterleavePlanesAvx2(unsigned char* dest,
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

}  // namespace

// AVX2 (x86-64 processors since 2013 have it) for the wide stores and
// shuffles of palette lookups, plane interleave and the run-length decoders.
// The processor's report of AVX2 includes the system's saving of the wide
// registers.
PixelLevel X86PixelLevel() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return kPixelsPlain;
  if (__builtin_cpu_supports("avx2")) return kPixelsAvx2;
  return __builtin_cpu_supports("sse4.1") ? kPixelsSse41 : kPixelsSsse3;
}

void AddPixelOpsX86(PixelLevel level, FastForms* forms) {
  if (level >= kPixelsSsse3) forms->swapRedBlue = SwapRedBlueSsse3;
  if (level >= kPixelsAvx2) {
    forms->expandPalette = ExpandPaletteAvx2;
    forms->interleavePlanes = InterleavePlanesAvx2;
  }
}

}  // namespace quillmere
