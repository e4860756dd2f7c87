// The pixel-level work of every reader.
//
// Each operation Xxx has a plain twin XxxPlain of the same signature: a loop
// that says what the operation does (pixel_ops_plain.cpp). Xxx does the same
// faster (pixel_ops.cpp): portable work where that is enough, and SIMD forms
// where the processor has them (pixel_ops_x86.cpp, SSSE3 and AVX2, picked at
// run time, see pixel_dispatch.h). A build with QUILLMERE_PLAIN_PIXELS, or
// for another processor, compiles no x86 source: every Xxx then does its
// portable work, as it does everywhere at level plain.
//
// The run-length kernels of a format sit with the format, paired the same
// way (tga_packets.h, pcx_codes.h); copies and the output buffer are not
// pixel work and live in image_memory.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmere {

// A 256-entry palette, four bytes an entry (R, G, B, A or R, G, B and a
// spare byte), so that every entry can be moved as one 4-byte value.
typedef unsigned char Palette[256][4];

// ---- Levels ----

// The SIMD the fast forms use: none, SSSE3, SSE4.1 or AVX2 (forms that also
// need BMI1 and POPCNT take them only where the processor reports those
// too). The readers' forms at SSE4.1 are those of SSSE3, bar the PNG
// filters' (png_filters.h); the block encoders have forms of their own
// there (encode/block_encode_forms.h).
enum PixelLevel { kPixelsPlain, kPixelsSsse3, kPixelsSse41, kPixelsAvx2 };

// The highest level this build has forms for and the processor can run.
PixelLevel BestPixelLevel();
// The level the operations use, chosen once: the environment variable
// QUILLMERE_PIXELS (plain, ssse3, sse41 or avx2) capped at BestPixelLevel, or
// BestPixelLevel when it is unset or names no level.
PixelLevel PixelLevelInUse();
// "plain", "ssse3", "sse41" or "avx2", as QUILLMERE_PIXELS spells it.
const char* PixelLevelName(PixelLevel level);

// ---- The operations ----

// Copies count pixels of bytesPerPixel bytes from source to dest, exchanging
// bytes 0 and 2 of each (B, G, R (, A) to R, G, B (, A)); bytes past the
// third stay. Pixels of 1 or 2 bytes are copied unchanged. dest may equal
// source or lie before it in the same buffer, never after it within reach.
inline void SwapRedBlue(unsigned char* dest, const unsigned char* source, size_t count,
                        size_t bytesPerPixel);
void SwapRedBluePlain(unsigned char* dest, const unsigned char* source, size_t count,
                      size_t bytesPerPixel);

// Exchanges two rows of count pixels (a and b apart, or the same row),
// swapping red and blue in both on the way.
void SwapRowsRedBlue(unsigned char* a, unsigned char* b, size_t count, size_t bytesPerPixel);
void SwapRowsRedBluePlain(unsigned char* a, unsigned char* b, size_t count, size_t bytesPerPixel);

// Looks count index bytes up in the palette: bytesPerPixel (3 or 4) bytes
// of entry i for each index i. Nothing is written past count pixels.
void ExpandPalette(unsigned char* dest, const unsigned char* indices, size_t count,
                   const Palette palette, size_t bytesPerPixel);
void ExpandPalettePlain(unsigned char* dest, const unsigned char* indices, size_t count,
                        const Palette palette, size_t bytesPerPixel);

// Writes count copies of one pixel of bytesPerPixel bytes (fast for 1, 3
// and 4).
inline void FillRun(unsigned char* dest, const unsigned char* pixel, size_t count,
                    size_t bytesPerPixel);
void FillRunPlain(unsigned char* dest, const unsigned char* pixel, size_t count,
                  size_t bytesPerPixel);

// Builds count pixels of planeCount bytes from planeCount planes that lie
// planeStride bytes apart: byte p of pixel x is planes[p * planeStride + x].
void InterleavePlanes(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                      size_t count, size_t planeCount);
void InterleavePlanesPlain(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                           size_t count, size_t planeCount);

// Turns count pixels of C, M, Y, K bytes into R, G, B: each of C, M and Y
// is taken away from white, then the whole darkened by K, as
// R = (255 - C) (255 - K) / 255, rounded. inverted is the Adobe form, which
// stores 255 - ink: there R = C K / 255. dest may equal source or lie
// before it in the same buffer (a picture is converted in place). CMYK
// JPEG files are rare enough that the plain form is the operation.
inline void CmykToRgb(unsigned char* dest, const unsigned char* source, size_t count,
                      bool inverted);
void CmykToRgbPlain(unsigned char* dest, const unsigned char* source, size_t count, bool inverted);

// ---- The inline parts of the fast forms ----

// Run-length decoders call these once a packet, and most packets are short:
// for those a call would cost more than the work, so short spans are done
// here and only longer ones go to the out-of-line part (SIMD, memset).
// These Long parts belong to SwapRedBlue and FillRun; they are no
// operations of their own.
void SwapRedBlueLong(unsigned char* dest, const unsigned char* source, size_t count,
                     size_t bytesPerPixel);
void FillRunLong(unsigned char* dest, const unsigned char* pixel, size_t count,
                 size_t bytesPerPixel);

inline void SwapRedBlue(unsigned char* dest, const unsigned char* source, size_t count,
                        size_t bytesPerPixel) {
  const size_t kShortSpanPixels = 16;
  if (count < kShortSpanPixels && (bytesPerPixel == 3 || bytesPerPixel == 4)) {
    // Each pixel is read whole before it is written (dest may lie before
    // source).
    for (size_t i = 0; i < count; ++i, dest += bytesPerPixel, source += bytesPerPixel) {
      unsigned char blue = source[0], green = source[1], red = source[2];
      if (bytesPerPixel == 4) dest[3] = source[3];
      dest[0] = red;
      dest[1] = green;
      dest[2] = blue;
    }
    return;
  }
  SwapRedBlueLong(dest, source, count, bytesPerPixel);
}

inline void FillRun(unsigned char* dest, const unsigned char* pixel, size_t count,
                    size_t bytesPerPixel) {
  // A short one-byte run as two overlapping stores of a repeated pattern,
  // a long one straight to memset.
  if (bytesPerPixel == 1) {
    uint64_t pattern = 0x0101010101010101ull * pixel[0];
    if (count > 16) {
      memset(dest, pixel[0], count);
    } else if (count >= 8) {
      memcpy(dest, &pattern, 8);
      memcpy(dest + count - 8, &pattern, 8);
    } else if (count >= 4) {
      memcpy(dest, &pattern, 4);
      memcpy(dest + count - 4, &pattern, 4);
    } else if (count >= 2) {
      memcpy(dest, &pattern, 2);
      memcpy(dest + count - 2, &pattern, 2);
    } else if (count == 1) {
      dest[0] = pixel[0];
    }
    return;
  }
  FillRunLong(dest, pixel, count, bytesPerPixel);
}

inline void CmykToRgb(unsigned char* dest, const unsigned char* source, size_t count,
                      bool inverted) {
  CmykToRgbPlain(dest, source, count, inverted);
}

}  // namespace quillmere
