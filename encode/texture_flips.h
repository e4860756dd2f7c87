// Rows of a texture turned over: pixel rows, and for BC1 to BC5 the order
// of the block rows and the rows inside each block, or, where a level's
// blocks cannot be turned so, its pixels decoded, turned and encoded again.
// Shared by the registry (texture files and TextureData it uploads) and the
// bake tool. No GL here.
#pragma once

#include <quillmere/texture_file.h>

#include "encode_internal.h"

namespace quillmere {

// Whether the rows of the texture can be turned over: a 2D texture of
// pixels or of BC1 to BC5 or BC7 blocks. Not BC6H (its partitions and modes
// do not turn, and no encoder here makes it again), nor cube maps,
// whose faces are sampled by direction: turned, each would show another
// part of the scene.
QUILLMERE_INTERNAL bool CanFlipRows(const TextureData& texture);
// Turns every level's rows over where they lie, so that each begins with
// the other end of the picture: pixels row for row; blocks exactly, bit for
// bit, in levels whose height is a multiple of 4 (or 1 or 2); in the others
// (6 rows, 15, ...) the level is decoded (block_decode.h), its rows turned
// and encoded again in its own format (EncodeBlocks), which costs about the
// encoder's error once more; BC7's partitions do not turn, so every BC7
// level is made again so. BC1 with alpha keeps its transparent texels;
// signed BC4 and BC5 keep their sign. Only where CanFlipRows says so. False
// when memory for a level's pixels ran out; the texture is then partly
// turned, fit only to be freed.
QUILLMERE_INTERNAL bool FlipTextureRows(TextureData* texture);
// Copies images read in place into a block of the texture's own (freed by
// FreeTextureData); false when memory ran out.
QUILLMERE_INTERNAL bool CopyImagesToBlock(TextureData* texture);

}  // namespace quillmere
