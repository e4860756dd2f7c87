// 4x4 blocks of BC1 to BC5 encoded by the library's own fits
// (block_encode_kernels.h), at the SIMD level the readers use, block rows
// spread over the pool (work_pool.h). Internal to the encode library and
// the programs beside it.
#pragma once

#include <cstddef>

#include "encode_internal.h"

namespace quillmere {

// What a level is stored as: pixels as they are, or one of the block
// formats, whose blocks hold: BC1 colour (8 bytes), BC3 colour and alpha
// (16), BC4 red (8), BC5 red and green (16), BC2 colour and 4-bit alpha
// (16), BC1 colour with 1-bit alpha (8), BC7 colour and alpha (16).
enum BlockKind { kPixels, kBc1, kBc3, kBc4, kBc5, kBc2, kBc1Alpha, kBc7 };

// Bytes of one 4x4 block of the kind (0 for kPixels).
QUILLMERE_INTERNAL int BlockBytes(BlockKind kind);

// Bytes of a width x height level of the kind: whole blocks (partial
// blocks at the edges count whole), or pixels of channels bytes.
QUILLMERE_INTERNAL size_t LevelBytes(BlockKind kind, int channels, int width, int height);

// How hard the fits look: the default (kTextureEncode, EncodeTexture, the
// bake tool) or further (kEncodeHigh, the bake tool's --quality high).
enum BlockQuality { kBlocksDefault, kBlocksHigh };

// Encodes width x height pixels of channels (1 to 4), rows packed, into
// LevelBytes bytes of blocks: BC1, BC2 and BC3 from R, G, B (and A; 255
// where there are fewer than 4 channels), BC4 from the first channel, BC5
// from the first two. BC2's alpha is each value's nearest of 16; with
// kBc1Alpha a texel of alpha below 128 becomes BC1's transparent black, and
// a block with one has three colours left for the rest. BC7 from R, G, B
// and A (bc7.h). Past the picture's
// edge the last row or column repeats, so partial blocks encode only real
// values. On every CPU, the same bytes on any number of them and at every
// SIMD level.
QUILLMERE_INTERNAL void EncodeBlocks(const unsigned char* pixels, int width, int height,
                                     int channels, BlockKind kind, unsigned char* blocks,
                                     BlockQuality quality = kBlocksDefault);
// The same with the plain forms, whatever the level: the twin the SIMD
// forms are held to.
QUILLMERE_INTERNAL void EncodeBlocksPlain(const unsigned char* pixels, int width, int height,
                                          int channels, BlockKind kind, unsigned char* blocks,
                                          BlockQuality quality = kBlocksDefault);

// The forms EncodeBlocks uses: "plain", "sse41" or "avx2".
QUILLMERE_INTERNAL const char* BlockFormsInUse();

}  // namespace quillmere
