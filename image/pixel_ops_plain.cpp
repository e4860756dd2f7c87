// The plain twins: what each operation does, one pixel at a time.
#include <cstring>

#include "pixel_ops.h"

namespace quillmere {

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

void CmykToRgbPlain(unsigned char* dest, const unsigned char* source, size_t count, bool inverted) {
  // 255 - v is v ^ 255 for a byte: the plain form is the inverted one with
  // every stored value flipped first.
  const unsigned flip = inverted ? 0 : 255;
  for (size_t i = 0; i < count; ++i, dest += 3, source += 4) {
    // The whole pixel is read before any of it is written.
    unsigned cyan = source[0] ^ flip, magenta = source[1] ^ flip, yellow = source[2] ^ flip;
    unsigned key = source[3] ^ flip;
    // A product over 255 never lies halfway between two integers, so adding
    // 127 before dividing rounds it.
    dest[0] = static_cast<unsigned char>((cyan * key + 127) / 255);
    dest[1] = static_cast<unsigned char>((magenta * key + 127) / 255);
    dest[2] = static_cast<unsigned char>((yellow * key + 127) / 255);
  }
}

}  // namespace quillmere
