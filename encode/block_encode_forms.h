// How the block fits are reached (block_encode_kernels.h): a group of
// lanes blocks at a time, through the forms of one level, chosen once as
// the readers choose theirs (QUILLMERE_PIXELS: plain, ssse3, sse41 or avx2,
// capped at what the processor has; image/pixel_ops.h). There is a plain
// form of each, and SSE4.1 and AVX2 forms where the build has the x86
// sources (QUILLMERE_X86_BLOCKS); ssse3 has none of its own and runs the
// plain ones. Every form gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// How a colour block's palette may be laid out: BC2 and BC3 always have
// four colours; BC1 has four when c0 > c1, else three and black; BC1 with
// cut-out alpha keeps its fourth entry for transparent texels, so a block
// with one is fitted with three.
enum ColourMode { kColourFour, kColourOpaque, kColourCutOut };

// The default fits a few candidates; the high level searches further.
enum FitEffort { kFitDefault, kFitHigh };

// The most blocks a group holds.
const int kMaxBlockLanes = 16;

// A group's value blocks: v0 | v1 << 8, and the 3-bit indices as four
// words of up to five (texels 0 to 4, 5 to 9, 10 to 14, 15), word w of
// block j at words[w * kMaxBlockLanes + j].
struct ValueBlocks {
  uint16_t ends[kMaxBlockLanes];
  uint16_t words[4 * kMaxBlockLanes];
};

struct BlockForms {
  const char* name;  // "plain", "sse41" or "avx2"
  int lanes;         // blocks a group
  // A group's texels: 16 x lanes of them, texel i of block j at i * lanes
  // + j, each R | G << 8 | B << 16 | A << 24 (block_encode.cpp, TexelOf).
  // gather fills them from the picture for a group whose blocks lie
  // inside it, the row at topLeft and those below rowBytes apart, with 2
  // pixels more to read to the right where there are 3 channels; channels
  // 1 to 4 (2 for BC4 and BC5 only). Null where the texels are gathered
  // one by one.
  void (*gather)(const unsigned char* topLeft, size_t rowBytes, int channels, int32_t* texels);
  // Colour end points and indices of a group. mode is a ColourMode,
  // effort a FitEffort. ends gets c0 | c1 << 16, indices the 2-bit
  // indices, solid all ones where the block's texels (its opaque ones for
  // cut-out alpha) are one colour, which the caller encodes from its
  // tables.
  void (*fitColours)(const int32_t* texels, int mode, int effort, int32_t* ends, int32_t* indices,
                     int32_t* solid);
  // BC4 blocks of a group from the byte at shift (0, 8, 16 or 24) of each
  // texel.
  void (*fitValues)(const int32_t* texels, int shift, int effort, ValueBlocks* out);
};

const BlockForms& PlainBlockForms();

// ---- What the x86 sources provide ----

// Whether the processor runs SSE4.1 and AVX2 (with the system's saving of
// the wide registers).
bool X86HasSse41();
bool X86HasAvx2();
const BlockForms& Sse41BlockForms();
const BlockForms& Avx2BlockForms();

}  // namespace quillmere
