// How the fast forms are reached: one table of them, filled once for the
// level in use by the x86 sources (pixel_ops_x86.cpp, tga_packets_x86.cpp,
// pcx_codes_x86.cpp). Each operation calls its entry when there is one and
// does its portable work when it is null. CMake compiles the x86 sources,
// and defines QUILLMERE_X86_PIXELS, only for an x86 build without
// QUILLMERE_PLAIN_PIXELS: elsewhere nothing fills the table. The operations
// see only this table, never an intrinsic.
#pragma once

#include <cstddef>

#include "pixel_ops.h"

namespace quillmere {

struct FastForms {
  // SwapRedBlue of at least 16 pixels of 3 or 4 bytes.
  void (*swapRedBlue)(unsigned char* dest, const unsigned char* source, size_t count,
                      size_t bytesPerPixel);
  // ExpandPalette (3 or 4 bytes a pixel) and InterleavePlanes (3 or 4
  // planes) as far as their blocks go; they return the pixels done, and the
  // operation does the rest.
  size_t (*expandPalette)(unsigned char* dest, const unsigned char* indices, size_t count,
                          const Palette palette, size_t bytesPerPixel);
  size_t (*interleavePlanes)(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                             size_t count, size_t planeCount);
  // DecodeTgaPackets of 1, 3 or 4 bytes a pixel, given at least its
  // read-ahead of input (tga_packets.h).
  size_t (*decodeTgaPackets)(unsigned char* dest, size_t limit, const unsigned char* in,
                             size_t inBytes, size_t bytesPerPixel, size_t* done);
  // DecodePcxCodes (pcx_codes.h).
  size_t (*decodePcxCodes)(unsigned char* dest, size_t limit, const unsigned char* in,
                           size_t inBytes, size_t* done);
};

// The table for PixelLevelInUse, made on the first call (by any thread).
FastForms ChooseFastForms();
inline const FastForms& FastFormsInUse() {
  static const FastForms forms = ChooseFastForms();
  return forms;
}

// ---- What the x86 sources provide ----

// The highest level the processor can run.
PixelLevel X86PixelLevel();
// Each fills its entries for level (never above X86PixelLevel), leaving
// those whose forms need what the processor lacks.
void AddPixelOpsX86(PixelLevel level, FastForms* forms);
void AddTgaPacketsX86(PixelLevel level, FastForms* forms);
void AddPcxCodesX86(PixelLevel level, FastForms* forms);

}  // namespace quillmere
