// The SSSE3 and SSE4.1 forms of UnfilterPngRow (png_filters.h) for 3- and
// 4-byte pixels. Sub, Average and Paeth depend on the pixel to the left, so they
// go one pixel at a time, its bytes side by side in one register; Up has no
// such chain and goes 16 bytes at a time.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pixel_ops.h"
#include "png_filters.h"

namespace quillmere {

namespace {

// One pixel's bytes as the low lanes of a register. The 4-byte load of a
// 3-byte pixel reads the next pixel's first byte too, which callers keep
// inside the row; the store writes that byte back as it was read, so that a
// row undone in place still holds it when its pixel's turn comes.
template <size_t kBytes>
inline uint32_t LoadBytes(const unsigned char* at) {
  uint32_t value = 0;
  memcpy(&value, at, 4);
  return value;
}

template <size_t kBytes>
__attribute__((target("ssse3"))) inline void StorePixel(unsigned char* at, __m128i pixel,
                                                        uint32_t loaded) {
  uint32_t value = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
  if (kBytes == 3) value = (value & 0x00ffffffu) | (loaded & 0xff000000u);
  memcpy(at, &value, 4);
}

__attribute__((target("ssse3"))) inline __m128i AsPixel(uint32_t bytes) {
  return _mm_cvtsi32_si128(static_cast<int>(bytes));
}

// count pixels of kBytes, each loaded before any store that could reach it
// (dest may be filtered).
template <size_t kBytes>
__attribute__((target("ssse3"))) void UnfilterSub(unsigned char* dest,
                                                  const unsigned char* filtered, size_t count) {
  __m128i left = _mm_setzero_si128();
  for (size_t i = 0; i < count; ++i) {
    uint32_t stored = LoadBytes<kBytes>(filtered + i * kBytes);
    left = _mm_add_epi8(left, AsPixel(stored));
    StorePixel<kBytes>(dest + i * kBytes, left, stored);
  }
}

__attribute__((target("ssse3"))) void UnfilterUp(unsigned char* dest, const unsigned char* filtered,
                                                 const unsigned char* prior, size_t rowBytes) {
  size_t i = 0;
  for (; i + 16 <= rowBytes; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filtered + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm_add_epi8(x, b));
  }
  for (; i < rowBytes; ++i) dest[i] = static_cast<unsigned char>(filtered[i] + prior[i]);
}

// The floor of the mean of left and above: the rounded-up mean less the
// carry it rounded.
template <size_t kBytes>
__attribute__((target("ssse3"))) void UnfilterAverage(unsigned char* dest,
                                                      const unsigned char* filtered,
                                                      const unsigned char* prior, size_t count) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i left = _mm_setzero_si128();
  for (size_t i = 0; i < count; ++i) {
    __m128i above = AsPixel(LoadBytes<kBytes>(prior + i * kBytes));
    uint32_t stored = LoadBytes<kBytes>(filtered + i * kBytes);
    __m128i mean =
        _mm_sub_epi8(_mm_avg_epu8(left, above), _mm_and_si128(_mm_xor_si128(left, above), one));
    left = _mm_add_epi8(mean, AsPixel(stored));
    StorePixel<kBytes>(dest + i * kBytes, left, stored);
  }
}

// Paeth in 16-bit lanes. With p = above - upperLeft and q = left -
// upperLeft the three distances are |p|, |q| and |p + q|; the parts that do
// not wait for the left pixel are worked out before it is known.
template <size_t kBytes>
__attribute__((target("ssse3"))) void UnfilterPaeth(unsigned char* dest,
                                                    const unsigned char* filtered,
                                                    const unsigned char* prior, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero, upperLeft = zero;
  for (size_t i = 0; i < count; ++i) {
    __m128i above = _mm_unpacklo_epi8(AsPixel(LoadBytes<kBytes>(prior + i * kBytes)), zero);
    uint32_t stored = LoadBytes<kBytes>(filtered + i * kBytes);
    __m128i p = _mm_sub_epi16(above, upperLeft);
    __m128i toLeft = _mm_abs_epi16(p);
    __m128i q = _mm_sub_epi16(left, upperLeft);
    __m128i toAbove = _mm_abs_epi16(q);
    __m128i toUpperLeft = _mm_abs_epi16(_mm_add_epi16(p, q));
    // Above or upper-left, whichever is nearer (above on a tie), then left
    // when it is at least as near as that one.
    __m128i upperLeftNearer = _mm_cmpgt_epi16(toAbove, toUpperLeft);
    __m128i second = _mm_or_si128(_mm_and_si128(upperLeftNearer, upperLeft),
                                  _mm_andnot_si128(upperLeftNearer, above));
    __m128i secondDistance = _mm_min_epi16(toAbove, toUpperLeft);
    __m128i notLeft = _mm_cmpgt_epi16(toLeft, secondDistance);
    __m128i predicted =
        _mm_or_si128(_mm_and_si128(notLeft, second), _mm_andnot_si128(notLeft, left));
    __m128i sum = _mm_add_epi8(_mm_packus_epi16(predicted, predicted), AsPixel(stored));
    StorePixel<kBytes>(dest + i * kBytes, sum, stored);
    left = _mm_unpacklo_epi8(sum, zero);
    upperLeft = above;
  }
}

// Paeth with SSE4.1, on a shorter chain through the left pixel. With q =
// left - upperLeft, left is the pick when |q| >= |p| and |q + p| >= |p|:
// left at or past bounds that the row above sets before left is known.
// Otherwise above is the pick when |q| <= |q + p|, that is when p and
// 2q + p do not have opposite signs (_mm_sign_epi16 of the one by the
// other is not negative). All the sums come pre-added to the stored bytes,
// so that the blends give the result itself.
template <size_t kBytes>
__attribute__((target("sse4.1"))) void UnfilterPaethSse41(unsigned char* dest,
                                                          const unsigned char* filtered,
                                                          const unsigned char* prior,
                                                          size_t count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i left = zero, upperLeft = zero;
  for (size_t i = 0; i < count; ++i) {
    __m128i above = _mm_cvtepu8_epi16(AsPixel(LoadBytes<kBytes>(prior + i * kBytes)));
    uint32_t storedBytes = LoadBytes<kBytes>(filtered + i * kBytes);
    __m128i stored = _mm_cvtepu8_epi16(AsPixel(storedBytes));
    // Everything that waits only for the row above.
    __m128i p = _mm_sub_epi16(above, upperLeft);
    __m128i distance = _mm_abs_epi16(p);
    __m128i atLeast1 = _mm_sub_epi16(_mm_add_epi16(upperLeft, distance), one);  // q >= |p|
    __m128i atMost1 = _mm_add_epi16(_mm_sub_epi16(upperLeft, distance), one);   // q <= -|p|
    __m128i shifted = _mm_sub_epi16(upperLeft, p);
    __m128i atLeast2 = _mm_sub_epi16(_mm_add_epi16(shifted, distance), one);  // q + p >= |p|
    __m128i atMost2 = _mm_add_epi16(_mm_sub_epi16(shifted, distance), one);   // q + p <= -|p|
    __m128i twice = _mm_sub_epi16(_mm_add_epi16(upperLeft, upperLeft), p);    // 2q + p = 2a - this
    __m128i withAbove = _mm_and_si128(_mm_add_epi16(stored, above), low);
    __m128i withUpperLeft = _mm_and_si128(_mm_add_epi16(stored, upperLeft), low);
    // The chain through left.
    __m128i withLeft = _mm_and_si128(_mm_add_epi16(stored, left), low);
    __m128i farFromUpperLeft =
        _mm_or_si128(_mm_cmpgt_epi16(left, atLeast1), _mm_cmpgt_epi16(atMost1, left));
    __m128i farFromShifted =
        _mm_or_si128(_mm_cmpgt_epi16(left, atLeast2), _mm_cmpgt_epi16(atMost2, left));
    __m128i pickLeft = _mm_and_si128(farFromUpperLeft, farFromShifted);
    __m128i side = _mm_sign_epi16(_mm_sub_epi16(_mm_add_epi16(left, left), twice), p);
    __m128i pickUpperLeft = _mm_cmpgt_epi16(zero, side);
    __m128i notLeft = _mm_blendv_epi8(withAbove, withUpperLeft, pickUpperLeft);
    __m128i sum = _mm_blendv_epi8(notLeft, withLeft, pickLeft);
    StorePixel<kBytes>(dest + i * kBytes, _mm_packus_epi16(sum, sum), storedBytes);
    left = sum;
    upperLeft = above;
  }
}

// Undoes one row of 3- or 4-byte pixels. A 3-byte row's last pixel goes by
// the plain twin, so that no 4-byte load or store passes the row's end.
template <size_t kBytes, bool kSse41>
void UnfilterRow(unsigned char* dest, const unsigned char* filtered, const unsigned char* prior,
                 size_t rowBytes, unsigned filter) {
  size_t count = rowBytes / kBytes;
  size_t wide = kBytes == 4 ? count : (count > 0 ? count - 1 : 0);
  switch (filter) {
    case kPngFilterSub:
      UnfilterSub<kBytes>(dest, filtered, wide);
      break;
    case kPngFilterUp:
      UnfilterUp(dest, filtered, prior, rowBytes);
      return;
    case kPngFilterAverage:
      UnfilterAverage<kBytes>(dest, filtered, prior, wide);
      break;
    case kPngFilterPaeth:
      if (kSse41) {
        UnfilterPaethSse41<kBytes>(dest, filtered, prior, wide);
      } else {
        UnfilterPaeth<kBytes>(dest, filtered, prior, wide);
      }
      break;
    default:
      if (dest != filtered) memcpy(dest, filtered, rowBytes);
      return;
  }
  if (wide < count) {
    // The last pixel, from the row as undone so far: the twin's left and
    // upper-left bytes are the ones just before it.
    size_t at = wide * kBytes;
    if (at == 0) {
      UnfilterPngRowPlain(dest, filtered, prior, rowBytes, kBytes, filter);
    } else {
      // The last pixel by the twin's rule, from the bytes just before it.
      for (size_t k = 0; k < kBytes; ++k) {
        size_t j = at + k;
        unsigned a = dest[j - kBytes], b = prior[j], c = prior[j - kBytes], predicted = 0;
        if (filter == kPngFilterSub) {
          predicted = a;
        } else if (filter == kPngFilterAverage) {
          predicted = (a + b) / 2;
        } else {
          int pv = static_cast<int>(a + b) - static_cast<int>(c);
          int pa = abs(pv - static_cast<int>(a)), pb = abs(pv - static_cast<int>(b)),
              pc = abs(pv - static_cast<int>(c));
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        dest[j] = static_cast<unsigned char>(filtered[j] + predicted);
      }
    }
  }
}

void UnfilterSsse3(unsigned char* dest, const unsigned char* filtered, const unsigned char* prior,
                   size_t rowBytes, size_t bytesPerPixel, unsigned filter) {
  if (bytesPerPixel == 4) {
    UnfilterRow<4, false>(dest, filtered, prior, rowBytes, filter);
  } else {
    UnfilterRow<3, false>(dest, filtered, prior, rowBytes, filter);
  }
}

void UnfilterSse41(unsigned char* dest, const unsigned char* filtered, const unsigned char* prior,
                   size_t rowBytes, size_t bytesPerPixel, unsigned filter) {
  if (bytesPerPixel == 4) {
    UnfilterRow<4, true>(dest, filtered, prior, rowBytes, filter);
  } else {
    UnfilterRow<3, true>(dest, filtered, prior, rowBytes, filter);
  }
}

}  // namespace

PngUnfilterForm ChoosePngUnfilterX86() {
  // The level the pixel unit runs at (QUILLMERE_PIXELS, capped at the
  // processor): SSSE3 takes the SSSE3 form; SSE4.1 and AVX2 (whose
  // processors all have SSE4.1) the shorter Paeth chain.
  switch (PixelLevelInUse()) {
    case kPixelsPlain:
      return nullptr;
    case kPixelsSsse3:
      return UnfilterSsse3;
    case kPixelsSse41:
    case kPixelsAvx2:
      break;
  }
  return __builtin_cpu_supports("sse4.1") ? UnfilterSse41 : UnfilterSsse3;
}

}  // namespace quillmere
