#include "block_decode.h"

#include <quillmere/texture_file.h>

#include <cstddef>
#include <cstring>

#include "bc7.h"

namespace quillmere {
namespace {

// What index 3 of a colour block with c0 <= c1 means: BC2 and BC3 always
// have four colours; BC1 has three there, and then black, transparent
// where the format has alpha.
enum ColourForm { kFourColours, kOpaqueBlack, kTransparentBlack };

enum BlockFormat { kBc1Form, kBc2Form, kBc3Form, kBc4Form, kBc5Form, kBc7Form };

struct Decoding {
  BlockFormat format;
  ColourForm colour;  // BC1 to BC3
  bool isSigned;      // BC4, BC5
};

bool DecodingOf(uint32_t internalFormat, Decoding* d) {
  switch (internalFormat) {
    case QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1:
      *d = {kBc1Form, kOpaqueBlack, false};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1:
      *d = {kBc1Form, kTransparentBlack, false};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3:
      *d = {kBc2Form, kFourColours, false};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5:
      *d = {kBc3Form, kFourColours, false};
      return true;
    case QUILLMERE_GL_COMPRESSED_RED_RGTC1:
    case QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1:
      *d = {kBc4Form, kFourColours, internalFormat == QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1};
      return true;
    case QUILLMERE_GL_COMPRESSED_RG_RGTC2:
    case QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2:
      *d = {kBc5Form, kFourColours, internalFormat == QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
      *d = {kBc7Form, kFourColours, false};
      return true;
  }
  return false;
}

// 5 and 6 bits widened by repeating their top bits, as the GL does.
void Colour565(unsigned v, int* rgb) {
  unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
  rgb[0] = static_cast<int>(r << 3 | r >> 2);
  rgb[1] = static_cast<int>(g << 2 | g >> 4);
  rgb[2] = static_cast<int>(b << 3 | b >> 2);
}

// The formats leave the rounding of the values between the end points to
// the GL. These are Mesa's (llvmpipe's): a step from the first end point
// towards the second of weight/256, rounded down (>> of a negative number
// rounds down in GCC and Clang), so that a decode equals the GL's own bit
// for bit; other GLs differ by 1 here and there.
int Lerp(int from, int to, int weight) {
  return from + (((to - from) * weight) >> 8);
}

const int kThirds[2] = {85, 170};                       // colours 2 and 3 of four
const int kSevenths[6] = {36, 72, 109, 145, 182, 218};  // values 2 to 7 of eight
const int kFifths[4] = {51, 102, 153, 204};             // values 2 to 5 of six

// The 16 texels of a colour block into RGBA (alpha 255, or 0 for a
// transparent texel).
void DecodeColourBlock(const unsigned char* b, ColourForm form, unsigned char (*texels)[4]) {
  unsigned c0 = b[0] | b[1] << 8, c1 = b[2] | b[3] << 8;
  int palette[4][4];
  Colour565(c0, palette[0]);
  Colour565(c1, palette[1]);
  bool four = form == kFourColours || c0 > c1;
  for (int c = 0; c < 3; ++c) {
    if (four) {
      palette[2][c] = Lerp(palette[0][c], palette[1][c], kThirds[0]);
      palette[3][c] = Lerp(palette[0][c], palette[1][c], kThirds[1]);
    } else {
      palette[2][c] = (palette[0][c] + palette[1][c] + 1) / 2;
      palette[3][c] = 0;
    }
  }
  for (int i = 0; i < 4; ++i) palette[i][3] = 255;
  if (!four && form == kTransparentBlack) palette[3][3] = 0;
  uint32_t indices = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
  for (int i = 0; i < 16; ++i) {
    const int* p = palette[(indices >> (2 * i)) & 3];
    for (int c = 0; c < 4; ++c) texels[i][c] = static_cast<unsigned char>(p[c]);
  }
}

// An 8-value or 6-value block (BC3's alpha, BC4 and BC5's channels) into
// channel `channel` of the texels; signed values come out 128 higher.
void DecodeValueBlock(const unsigned char* b, bool isSigned, int channel,
                      unsigned char (*texels)[4]) {
  int v[8];
  if (isSigned) {
    v[0] = static_cast<int8_t>(b[0]);
    v[1] = static_cast<int8_t>(b[1]);
  } else {
    v[0] = b[0];
    v[1] = b[1];
  }
  int low = isSigned ? -127 : 0, high = isSigned ? 127 : 255;
  for (int i = 2; i < 8; ++i) {
    if (v[0] > v[1]) {
      v[i] = Lerp(v[0], v[1], kSevenths[i - 2]);
    } else {
      v[i] = i < 6 ? Lerp(v[0], v[1], kFifths[i - 2]) : i == 6 ? low : high;
    }
  }
  uint64_t indices = 0;
  for (int i = 0; i < 6; ++i) indices |= static_cast<uint64_t>(b[2 + i]) << (8 * i);
  int offset = isSigned ? 128 : 0;
  for (int i = 0; i < 16; ++i) {
    // -128 takes part in the steps as it is, and reads as -127 (-1).
    int value = v[(indices >> (3 * i)) & 7];
    if (value < low) value = low;
    texels[i][channel] = static_cast<unsigned char>(value + offset);
  }
}

// BC2's 4-bit alpha, a row of 4 in each pair of bytes, low nibble first.
void DecodeExplicitAlpha(const unsigned char* b, unsigned char (*texels)[4]) {
  for (int i = 0; i < 16; ++i) {
    unsigned nibble = (b[i / 2] >> (4 * (i % 2))) & 15;
    texels[i][3] = static_cast<unsigned char>(nibble * 17);
  }
}

void DecodeBlock(const unsigned char* b, const Decoding& d, unsigned char (*texels)[4]) {
  switch (d.format) {
    case kBc1Form:
      DecodeColourBlock(b, d.colour, texels);
      break;
    case kBc2Form:
      DecodeColourBlock(b + 8, kFourColours, texels);
      DecodeExplicitAlpha(b, texels);
      break;
    case kBc3Form:
      DecodeColourBlock(b + 8, kFourColours, texels);
      DecodeValueBlock(b, false, 3, texels);
      break;
    case kBc4Form:
    case kBc5Form:
      for (int i = 0; i < 16; ++i) {
        texels[i][0] = texels[i][1] = texels[i][2] = 0;
        texels[i][3] = 255;
      }
      DecodeValueBlock(b, d.isSigned, 0, texels);
      if (d.format == kBc5Form) DecodeValueBlock(b + 8, d.isSigned, 1, texels);
      break;
    case kBc7Form:
      DecodeBc7Block(b, texels[0]);
      break;
  }
}

}  // namespace

bool DecodeBlocks(const unsigned char* blocks, int width, int height, uint32_t internalFormat,
                  unsigned char* rgba) {
  Decoding d;
  if (!DecodingOf(internalFormat, &d)) return false;
  size_t blockBytes = d.format == kBc1Form || d.format == kBc4Form ? 8 : 16;
  int blocksWide = (width + 3) / 4;
  unsigned char texels[16][4];
  for (int by = 0; by < (height + 3) / 4; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      DecodeBlock(blocks + (static_cast<size_t>(by) * blocksWide + bx) * blockBytes, d, texels);
      // Partial blocks at the right and bottom edges: only what lies inside.
      for (int y = 0; y < 4 && by * 4 + y < height; ++y) {
        int columns = width - bx * 4 < 4 ? width - bx * 4 : 4;
        unsigned char* row = rgba + ((static_cast<size_t>(by) * 4 + y) * width + bx * 4) * 4;
        memcpy(row, texels[y * 4], static_cast<size_t>(columns) * 4);
      }
    }
  }
  return true;
}

}  // namespace quillmere
