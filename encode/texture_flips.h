// Rows of a texture turned over exactly: pixel rows, and for BC1 to BC5
// the order of the block rows and the rows inside each block. Shared by
// the registry (texture files and TextureData it uploads) and the bake
// tool. No GL here.
#pragma once

#include <quillmere/texture_file.h>

#include "encode_internal.h"

namespace quillmere {

// Whether turning the rows of every image over is exact: pixels, and BC1
// to BC5 whose every level is a multiple of 4 rows high (or 1 or 2).
QUILLMERE_INTERNAL bool CanFlipRows(const TextureData& texture);
// Turns every image's rows over where they lie, so that each begins with
// the other end of the picture. Only where CanFlipRows says so.
QUILLMERE_INTERNAL void FlipTextureRows(TextureData* texture);
// Copies images read in place into a block of the texture's own (freed by
// FreeTextureData); false when memory ran out.
QUILLMERE_INTERNAL bool CopyImagesToBlock(TextureData* texture);

}  // namespace quillmere
