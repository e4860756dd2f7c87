#include "pixel_ops_cmyk.h"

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
