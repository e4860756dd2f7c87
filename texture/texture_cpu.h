// Work the texture library does on pictures on the CPU, without a GL:
// sRGB conversions, premultiplied alpha and mipmap levels. Internal to the
// library and its tools. Flags are the load flags of texture_registry.h;
// only kTextureSrgb and kTexturePremultiply matter here.
#pragma once

#include <cstdint>

namespace quillmere {

// An sRGB-encoded 8-bit value in linear light, 0 to 1 (a table).
float SrgbToLinear(unsigned char value);

// The 8-bit sRGB value nearest to a linear one (clamped to 0..1), the
// linear value taken to 1/65535; the two are inverse for every 8-bit value.
unsigned char LinearToSrgb(float linear);

// Colour multiplied by alpha, as kTexturePremultiply says, for width x
// height pixels of channels (1, 3 or 4; only 4 have alpha, the others are
// copied as they are) into out, which may be pixels itself. On every CPU
// the process may use.
void PremultiplyAlpha(const unsigned char* pixels, int width, int height, int channels,
                      uint32_t flags, unsigned char* out);

// The next mipmap level: half the size, at least 1 a side, filtered (in
// linear light with kTextureSrgb for 3 and 4 channels; colour weighted by
// alpha unless kTexturePremultiply). The same bytes on any number of CPUs.
// A malloc'ed buffer (free it), or nullptr when memory runs out.
unsigned char* MakeNextLevel(const unsigned char* pixels, int width, int height, int channels,
                             uint32_t flags, int* nextWidth, int* nextHeight);

}  // namespace quillmere
