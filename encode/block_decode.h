// 4x4 blocks of BC1 to BC5 and BC7 decoded to pixels as the GL decodes them: for
// the bake tool's PSNR and for rows turned over where the blocks cannot be
// (texture_flips.h). Internal to the encode library and the programs
// beside it.
#pragma once

#include <cstdint>

#include "encode_internal.h"

namespace quillmere {

// Decodes a width x height level of blocks of internalFormat into width x
// height RGBA pixels, rows packed, as the GL does: BC1 in its four- and
// three-colour forms (the fourth colour transparent black for the formats
// with alpha, opaque black without), BC2's explicit 4-bit alpha, BC3's
// alpha in its 8- and 6-value forms, the values between the end points
// rounded as Mesa rounds them (bit for bit its decode; other GLs differ by
// 1 here and there). The values stay as stored: sRGB is not decoded. BC4
// gives R (G and B 0), BC5 R and G (B 0), alpha 255; the signed forms'
// values -127 to 127 come out 128 higher, 1 to 255 (-128 counts as -127),
// so that their order is a byte's. The formats: S3TC (BC1 with and
// without alpha, BC2, BC3, their sRGB forms) and RGTC (BC4, BC5, signed
// too) and BC7 (BPTC UNORM and its sRGB form, exact: the format leaves
// no rounding to the GL); false, and nothing written, for any other.
QUILLMERE_INTERNAL bool DecodeBlocks(const unsigned char* blocks, int width, int height,
                                     uint32_t internalFormat, unsigned char* rgba);

}  // namespace quillmere
