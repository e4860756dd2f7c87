// quillmere-bake: source pictures to GPU-ready DDS and KTX2 files, a
// program over the encode library (texture_encode.h). bake_main.cpp has
// the arguments, the files on the library's work pool, the progress line
// and the signals; bake_psnr.cpp what --verbose says of a texture.
#pragma once

#include <quillmere/texture_file.h>

namespace quillmere {

// Level 0 of a texture of BC1 to BC5 or BC7 decoded against the picture it was
// made from, as EncodeTexture laid it out: rows as stored, grey spread to
// R, G and B, colour premultiplied where the texture says so. Over the
// channels that carry values (R, G, B; R for BC4; R, G for BC5); infinity
// for pixels and exact blocks.
double LevelPsnr(const unsigned char* pixels, int width, int height, int channels,
                 const TextureData& texture);

// Whether any pixel of a 4-channel picture has alpha below 255.
bool HasTranslucency(const unsigned char* pixels, int width, int height, int channels);

}  // namespace quillmere
