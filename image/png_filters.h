// PNG row filters: undoing the filter of one row, with its plain twin.
//
// A format's kernels sit with their format, paired as the general pixel
// operations are: the twin and the operation that picks a form here and in
// png_filters.cpp, the SSE4.1 and AVX2 forms in png_filters_x86.cpp, which
// builds without x86 forms leave out (QUILLMERE_PLAIN_PIXELS). The reader
// calls UnfilterPngRow, never a form.
#pragma once

#include <cstddef>

namespace quillmere {

// The filter byte that begins every stored row.
enum PngFilter {
  kPngFilterNone = 0,
  kPngFilterSub = 1,
  kPngFilterUp = 2,
  kPngFilterAverage = 3,
  kPngFilterPaeth = 4,
};

// Undoes filter (a PngFilter) on one row of rowBytes bytes: filtered holds
// the stored bytes after the filter byte, prior the row above already
// undone (null for the first row of a picture or of an interlace pass, which
// has zeros above it), bytesPerPixel (1 to 8) the bytes of one whole pixel,
// 1 for pixels smaller than a byte. dest may be filtered itself (undone in
// place), lie before it in the same block (the row moves back as it is
// undone: every byte is read before a store reaches it), or be a row apart
// from both.
void UnfilterPngRow(unsigned char* dest, const unsigned char* filtered, const unsigned char* prior,
                    size_t rowBytes, size_t bytesPerPixel, unsigned filter);
void UnfilterPngRowPlain(unsigned char* dest, const unsigned char* filtered,
                         const unsigned char* prior, size_t rowBytes, size_t bytesPerPixel,
                         unsigned filter);

// ---- What png_filters_x86.cpp provides ----

// The fast form of UnfilterPngRow for 3- and 4-byte pixels: Sub, Up,
// Average and Paeth with a prior row, for the pixel unit's level in use
// (PixelLevelInUse); null at the plain level. It places dest as
// UnfilterPngRow does.
typedef void (*PngUnfilterForm)(unsigned char* dest, const unsigned char* filtered,
                                const unsigned char* prior, size_t rowBytes, size_t bytesPerPixel,
                                unsigned filter);
PngUnfilterForm ChoosePngUnfilterX86();

}  // namespace quillmere
