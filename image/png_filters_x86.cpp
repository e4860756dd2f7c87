// The SSSE3 and SSE4.1 forms of UnfilterPngRow (png_filters.h) for 3- and
// 4-byte pixels. Sub, Average and Paeth depend on the pixel to the left.
// Sub goes a block of pixels at a time (16 bytes: 4 pixels of 4 bytes, or
// 5 of 3), each block's running sum worked out at once and the pixel before
// it added to all of it. Average goes one pixel at a time, its bytes side by
// side in one register. Paeth goes one pixel at a time too, but passes over
// whole blocks where the row is flat (below). Up has no chain and goes 16
// bytes at a time.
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

// ---- Blocks ----

// A block is 16 bytes loaded and stored at once, holding kPixels whole
// pixels (kSpan bytes). A 3-byte block's 16th byte is the next pixel's
// first: its store writes back the byte loaded from the filtered row
// there, which for a row undone in place is that byte itself; where dest
// lies before the stored row, that place holds a stored byte already read,
// and the next pixel overwrites it.
template <size_t kBytes>
struct Block {
  static const size_t kPixels = 16 / kBytes;
  static const size_t kSpan = kPixels * kBytes;
  static const int kSpanBits = (1 << kSpan) - 1;  // of _mm_movemask_epi8
};

__attribute__((target("ssse3"))) inline __m128i LoadBlock(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

template <size_t kBytes>
__attribute__((target("ssse3"))) inline void StoreBlock(unsigned char* at, __m128i block,
                                                        __m128i stored) {
  if (kBytes == 3) {
    const __m128i past = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1);
    block = _mm_or_si128(_mm_andnot_si128(past, block), _mm_and_si128(past, stored));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
}

// Each pixel of a block summed with those before it in the block.
template <size_t kBytes>
__attribute__((target("ssse3"))) inline __m128i RunningSum(__m128i x) {
  x = _mm_add_epi8(x, _mm_slli_si128(x, kBytes));
  x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * kBytes));
  if (kBytes == 3) x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * kBytes));
  return x;
}

// The pixel in the low bytes of x, in every pixel's place of a block.
template <size_t kBytes>
__attribute__((target("ssse3"))) inline __m128i SpreadPixel(__m128i x) {
  if (kBytes == 4) return _mm_shuffle_epi32(x, 0);
  return _mm_shuffle_epi8(x, _mm_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0));
}

// The last pixel of a block, in the low bytes.
template <size_t kBytes>
__attribute__((target("ssse3"))) inline __m128i LastPixel(__m128i block) {
  return _mm_srli_si128(block, (Block<kBytes>::kPixels - 1) * kBytes);
}

// Sub on a whole row of count pixels (the last of a 3-byte row left to the
// caller): whole blocks while a 16-byte load stays in the row, then pixel
// by pixel. Every byte is loaded before any store that could reach it, so
// dest may be filtered or lie before it.
template <size_t kBytes>
__attribute__((target("ssse3"))) void UnfilterSub(unsigned char* dest,
                                                  const unsigned char* filtered, size_t rowBytes,
                                                  size_t count) {
  __m128i left = _mm_setzero_si128();  // the pixel before, in every place
  size_t i = 0;
  for (; i * kBytes + 16 <= rowBytes; i += Block<kBytes>::kPixels) {
    __m128i stored = LoadBlock(filtered + i * kBytes);
    __m128i sum = _mm_add_epi8(RunningSum<kBytes>(stored), left);
    StoreBlock<kBytes>(dest + i * kBytes, sum, stored);
    left = SpreadPixel<kBytes>(LastPixel<kBytes>(sum));
  }
  for (; i < count; ++i) {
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

// Paeth over flat parts of a row, whole blocks at a time, from pixel i on
// while a 16-byte load stays in the row; returns the pixel where a block
// is not flat, left and upperLeft (16-bit lanes) then the pixels before it.
// A block is flat in either of two ways, and then comes out exactly as the
// chain would make it:
// - Its stored bytes are all 0 and the pixel before it equals the one
//   above that: with left equal to upper-left, the predictor is above, and
//   so each pixel comes out as the one above it, which makes the next
//   pixel's left equal to its upper-left again. The block is the row
//   above's.
// - The row above repeats its pixel across the block (each above equals
//   its upper-left): the predictor is left throughout, and the block is
//   undone as Sub would undo it.
template <size_t kBytes>
__attribute__((target("ssse3"))) inline size_t PaethFlatBlocks(unsigned char* dest,
                                                               const unsigned char* filtered,
                                                               const unsigned char* prior,
                                                               size_t rowBytes, size_t i,
                                                               __m128i* left, __m128i* upperLeft) {
  const __m128i zero = _mm_setzero_si128();
  const int kPixelBits = (1 << (2 * kBytes)) - 1;  // the pixel's 16-bit lanes
  for (; i * kBytes + 16 <= rowBytes; i += Block<kBytes>::kPixels) {
    size_t at = i * kBytes;
    __m128i stored = LoadBlock(filtered + at);
    __m128i above = LoadBlock(prior + at);
    __m128i out;
    bool allZero = (_mm_movemask_epi8(_mm_cmpeq_epi8(stored, zero)) & Block<kBytes>::kSpanBits) ==
                   Block<kBytes>::kSpanBits;
    if (allZero &&
        (_mm_movemask_epi8(_mm_cmpeq_epi16(*left, *upperLeft)) & kPixelBits) == kPixelBits) {
      out = above;
    } else {
      __m128i upperLefts = LoadBlock(prior + at - kBytes);
      if ((_mm_movemask_epi8(_mm_cmpeq_epi8(above, upperLefts)) & Block<kBytes>::kSpanBits) !=
          Block<kBytes>::kSpanBits) {
        break;
      }
      __m128i leftPixel = SpreadPixel<kBytes>(_mm_packus_epi16(*left, *left));
      out = _mm_add_epi8(RunningSum<kBytes>(stored), leftPixel);
    }
    StoreBlock<kBytes>(dest + at, out, stored);
    *left = _mm_unpacklo_epi8(LastPixel<kBytes>(out), zero);
    *upperLeft = _mm_unpacklo_epi8(LastPixel<kBytes>(above), zero);
  }
  return i;
}

// The pixels undone by the chain before flat blocks are tried again: a
// block's worth after flat blocks were found (the block that ended them is
// not flat), twice as many as last time after none were, up to 64, so that
// a row with no flat part pays for few tries.
template <size_t kBytes>
inline size_t NextFlatGap(size_t gap, bool found) {
  const size_t kLongestGap = 64;
  if (found) return Block<kBytes>::kPixels;
  return 2 * gap < kLongestGap ? 2 * gap : kLongestGap;
}

// Paeth in 16-bit lanes. With p = above - upperLeft and q = left -
// upperLeft the three distances are |p|, |q| and |p + q|; the parts that do
// not wait for the left pixel are worked out before it is known. Flat
// blocks are tried between runs of the chain (NextFlatGap).
template <size_t kBytes>
__attribute__((target("ssse3"))) void UnfilterPaeth(unsigned char* dest,
                                                    const unsigned char* filtered,
                                                    const unsigned char* prior, size_t rowBytes,
                                                    size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero, upperLeft = zero;
  size_t gap = Block<kBytes>::kPixels;
  for (size_t i = 0; i < count;) {
    size_t end = i + gap < count ? i + gap : count;
    for (; i < end; ++i) {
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
    if (i >= count) break;
    size_t flatEnd = PaethFlatBlocks<kBytes>(dest, filtered, prior, rowBytes, i, &left, &upperLeft);
    gap = NextFlatGap<kBytes>(gap, flatEnd > i);
    i = flatEnd;
  }
}

// Paeth with SSE4.1, on a short chain through the left pixel, two pixels
// to a register. With p = above - upperLeft, left is the pick unless it
// lies strictly between upperLeft + min(p, -2p) and upperLeft + max(p, -2p)
// (that is, unless |left - upperLeft| or |left - upperLeft + p| is less
// than |p|). Between them upper-left is the pick when 2 left < 2 upperLeft
// - p for p above 0, when 2 left > 2 upperLeft - p for p below 0, above on
// a tie: one comparison of left with a split, whose two sides change
// places with the sign of p. Everything but the three comparisons and two
// blends waits only for the row above and the stored bytes, and comes
// pre-added to the stored bytes, so that the blends give the result.
struct PaethBounds {
  __m128i low, high;            // left is the pick at or below low, at or above high
  __m128i split;                // between them, left under split picks whenUnder
  __m128i whenUnder, whenOver;  // stored + the pick, on either side of split
  __m128i stored;
};

__attribute__((target("sse4.1"))) inline PaethBounds MakePaethBounds(__m128i above,
                                                                     __m128i upperLeft,
                                                                     __m128i stored) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i p = _mm_sub_epi16(above, upperLeft);
  __m128i minusTwice = _mm_sub_epi16(zero, _mm_add_epi16(p, p));
  __m128i negative = _mm_cmpgt_epi16(zero, p);
  __m128i withAbove = _mm_and_si128(_mm_add_epi16(stored, above), low);
  __m128i withUpperLeft = _mm_and_si128(_mm_add_epi16(stored, upperLeft), low);
  __m128i upperLeftPlusOne = _mm_add_epi16(upperLeft, one);
  PaethBounds b;
  b.low = _mm_add_epi16(upperLeftPlusOne, _mm_min_epi16(p, minusTwice));
  b.high = _mm_add_epi16(_mm_sub_epi16(upperLeft, one), _mm_max_epi16(p, minusTwice));
  // (2 upperLeft - p + 1) / 2 for p above 0, (2 upperLeft - p + 2) / 2 below, rounded down.
  b.split = _mm_srai_epi16(
      _mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(upperLeft, upperLeftPlusOne), p), negative), 1);
  b.whenUnder = _mm_blendv_epi8(withUpperLeft, withAbove, negative);
  b.whenOver = _mm_blendv_epi8(withAbove, withUpperLeft, negative);
  b.stored = stored;
  return b;
}

// The pixels of b undone with left, in the same lanes (16-bit, 0 to 255).
__attribute__((target("sse4.1"))) inline __m128i PaethStep(const PaethBounds& b, __m128i left) {
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i withLeft = _mm_and_si128(_mm_add_epi16(b.stored, left), low);
  __m128i pickLeft = _mm_or_si128(_mm_cmpgt_epi16(b.low, left), _mm_cmpgt_epi16(left, b.high));
  __m128i notLeft = _mm_blendv_epi8(b.whenOver, b.whenUnder, _mm_cmpgt_epi16(b.split, left));
  return _mm_blendv_epi8(notLeft, withLeft, pickLeft);
}

// The 8 bytes at at, in 16-bit lanes.
__attribute__((target("sse4.1"))) inline __m128i LoadWide(const unsigned char* at) {
  return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
}

// Two pixels at a time while an 8-byte load stays in the row (a 3-byte
// pair is stored as its 6 bytes alone: the next pixel's first two, loaded
// with it, may lie under the stored row's bytes still to be read when dest
// is a byte before it), then one at a time; flat blocks tried between runs
// of the chain (NextFlatGap).
template <size_t kBytes>
__attribute__((target("sse4.1"))) void UnfilterPaethSse41(unsigned char* dest,
                                                          const unsigned char* filtered,
                                                          const unsigned char* prior,
                                                          size_t rowBytes, size_t count) {
  const int kSecond = kBytes == 4 ? 0xf0 : 0x38;  // the second pixel's lanes
  const __m128i zero = _mm_setzero_si128();
  __m128i left = zero, upperLeft = zero;
  size_t gap = Block<kBytes>::kPixels;
  for (size_t i = 0; i < count;) {
    size_t end = i + gap < count ? i + gap : count;
    for (; i < end && i * kBytes + 8 <= rowBytes; i += 2) {
      size_t at = i * kBytes;
      __m128i above = LoadWide(prior + at);
      __m128i upperLefts =
          i > 0 ? LoadWide(prior + at - kBytes) : _mm_slli_si128(above, 2 * kBytes);
      __m128i stored = LoadWide(filtered + at);
      PaethBounds b = MakePaethBounds(above, upperLefts, stored);
      __m128i first = PaethStep(b, left);
      __m128i second = PaethStep(b, _mm_slli_si128(first, 2 * kBytes));
      __m128i both = _mm_packus_epi16(_mm_blend_epi16(first, second, kSecond), zero);
      if (kBytes == 4) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dest + at), both);
      } else {
        uint32_t head = static_cast<uint32_t>(_mm_cvtsi128_si32(both));
        uint16_t tail = static_cast<uint16_t>(_mm_extract_epi16(both, 2));
        memcpy(dest + at, &head, 4);
        memcpy(dest + at + 4, &tail, 2);
      }
      left = _mm_srli_si128(second, 2 * kBytes);
      upperLeft = _mm_srli_si128(above, 2 * kBytes);
    }
    for (; i < end; ++i) {
      __m128i above = _mm_cvtepu8_epi16(AsPixel(LoadBytes<kBytes>(prior + i * kBytes)));
      uint32_t storedBytes = LoadBytes<kBytes>(filtered + i * kBytes);
      PaethBounds b = MakePaethBounds(above, upperLeft, _mm_cvtepu8_epi16(AsPixel(storedBytes)));
      left = PaethStep(b, left);
      StorePixel<kBytes>(dest + i * kBytes, _mm_packus_epi16(left, left), storedBytes);
      upperLeft = above;
    }
    if (i >= count) break;
    size_t flatEnd = PaethFlatBlocks<kBytes>(dest, filtered, prior, rowBytes, i, &left, &upperLeft);
    gap = NextFlatGap<kBytes>(gap, flatEnd > i);
    i = flatEnd;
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
      UnfilterSub<kBytes>(dest, filtered, rowBytes, wide);
      break;
    case kPngFilterUp:
      UnfilterUp(dest, filtered, prior, rowBytes);
      return;
    case kPngFilterAverage:
      UnfilterAverage<kBytes>(dest, filtered, prior, wide);
      break;
    case kPngFilterPaeth:
      if (kSse41) {
        UnfilterPaethSse41<kBytes>(dest, filtered, prior, rowBytes, wide);
      } else {
        UnfilterPaeth<kBytes>(dest, filtered, prior, rowBytes, wide);
      }
      break;
    default:
      if (dest != filtered) memmove(dest, filtered, rowBytes);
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
