// The pixel-level work of every reader, and every fast path of the readers.
//
// Each operation Xxx has a plain twin XxxPlain of the same signature right
// beside it: a loop that says what the operation does. Xxx does the same
// faster where it can (SIMD when the processor has it, asked at run time;
// copies placed clear of slow placements; huge pages) and falls back to its
// twin elsewhere. Built with QUILLMERE_PLAIN_PIXELS, only the twins are
// built and each Xxx is its plain twin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmere {

// A 256-entry palette, four bytes an entry (R, G, B, A or R, G, B and a
// spare byte), so that every entry can be moved as one 4-byte value.
typedef unsigned char Palette[256][4];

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

// TGA run-length packets of pixels of bytesPerPixel (1, 3 or 4) bytes, 3 and
// 4 exchanged from B, G, R (, A) to R, G, B (, A). Whole packets are decoded
// while each ends at or before limit pixels and begins at least
// TgaPacketReadAhead bytes before the end of the input, so that the packet
// and the wide loads past it lie inside. The wide stores may reach
// kTgaPacketSlack bytes past the last pixel written. Returns the input bytes
// taken; *done gets the pixels written.
constexpr size_t TgaPacketReadAhead(size_t bytesPerPixel) {
  return 1 + 128 * bytesPerPixel + 64;
}
const size_t kTgaPacketSlack = 64;
size_t DecodeTgaPackets(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                        size_t bytesPerPixel, size_t* done);
size_t DecodeTgaPacketsPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                             size_t inBytes, size_t bytesPerPixel, size_t* done);

// PCX run-length codes: a byte below 0xC0 is itself; one above counts its
// low six bits of the byte after it. A code is decoded while fewer than limit
// bytes are done and it begins at least kPcxCodeReadAhead bytes before the
// end of the input; a literal stops at limit, the last run may end past it.
// dest must have room for limit and kPcxCodeSlack bytes more. Returns the
// input bytes taken; *done gets the bytes written.
const size_t kPcxCodeReadAhead = 64;
const size_t kPcxCodeSlack = 128;
size_t DecodePcxCodes(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                      size_t* done);
size_t DecodePcxCodesPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                           size_t inBytes, size_t* done);

// Copies count bytes between blocks that do not overlap (rows into place).
void MoveBytes(unsigned char* dest, const unsigned char* source, size_t count);
void MoveBytesPlain(unsigned char* dest, const unsigned char* source, size_t count);

// True when a large copy (or read from a file) to dest from a source at
// sourcePlace (an address, or a file offset, whose page offset is what
// counts) would run slowly: the stream then reads through its buffer.
bool IsSlowCopyPlacement(const void* dest, uint64_t sourcePlace);
bool IsSlowCopyPlacementPlain(const void* dest, uint64_t sourcePlace);

// The pixel buffer a reader hands out: malloc'ed (the caller frees it), at
// least one byte even for an empty picture, so that a success always hands
// over something to free. Null when the memory runs out.
unsigned char* AllocatePixels(size_t bytes);
unsigned char* AllocatePixelsPlain(size_t bytes);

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
#if !defined(QUILLMERE_PLAIN_PIXELS)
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
#endif
  SwapRedBlueLong(dest, source, count, bytesPerPixel);
}

inline void FillRun(unsigned char* dest, const unsigned char* pixel, size_t count,
                    size_t bytesPerPixel) {
#if !defined(QUILLMERE_PLAIN_PIXELS)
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
#endif
  FillRunLong(dest, pixel, count, bytesPerPixel);
}

}  // namespace quillmere
