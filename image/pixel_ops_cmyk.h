// The pixel operation of the JPEG reader's CMYK and YCCK pictures (the
// pixel unit's pattern: the operation, and its plain twin beside it).
#pragma once

#include <cstddef>

// Turns count pixels of C, M, Y, K bytes into R, G, B: each of C, M and Y
// is taken away from white, then the whole darkened by K, as
// R = (255 - C) (255 - K) / 255, rounded. inverted is the Adobe form, which
// stores 255 - ink: there R = C K / 255. dest may equal source or lie
// before it in the same buffer (a picture is converted in place).
void CmykToRgbPlain(unsigned char* dest, const unsigned char* source, size_t count, bool inverted);
inline void CmykToRgb(unsigned char* dest, const unsigned char* source, size_t count,
                      bool inverted) {
  CmykToRgbPlain(dest, source, count, inverted);
}
