// The CPU's work on a picture's levels, without a GL: sRGB conversions,
// premultiplied alpha, each mipmap level filtered from the one before, and
// the whole chain of a texture, pixels or blocks, made into one block.
// Shared by EncodeTexture, the registry's loads and the bake tool. Flags
// are those of texture_flags.h; only kTextureSrgb and kTexturePremultiply
// matter to the filter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <quillmere/texture_file.h>

#include "block_encode.h"
#include "encode_internal.h"

namespace quillmere {

// An sRGB-encoded 8-bit value in linear light, 0 to 1 (a table).
QUILLMERE_INTERNAL float SrgbToLinear(unsigned char value);

// The 8-bit sRGB value nearest to a linear one (clamped to 0..1), the
// linear value taken to 1/65535; the two are inverse for every 8-bit value.
QUILLMERE_INTERNAL unsigned char LinearToSrgb(float linear);

// Colour multiplied by alpha, as kTexturePremultiply says, for width x
// height pixels of channels (1 to 4; 2, grey and alpha, and 4 have alpha,
// the others are copied as they are) into out, which may be pixels itself.
// On every CPU the process may use.
QUILLMERE_INTERNAL void PremultiplyAlpha(const unsigned char* pixels, int width, int height,
                                         int channels, uint32_t flags, unsigned char* out);

// How a level is filtered from the one before: the box of level_filter.h
// (2x2 texels, 3 across an odd side), or stb_image_resize's Mitchell
// filter in floats, as levels were made before the box (10 to 90 times as
// slow). The bake tool's --mip-filter chooses.
enum LevelFilter { kLevelBox, kLevelMitchell };

// The filter MakeNextLevel and MakeLevelChain use from now on, on every
// thread; kLevelBox until it is set.
QUILLMERE_INTERNAL void SetLevelFilter(LevelFilter filter);

// The next mipmap level: half the size, at least 1 a side, filtered (in
// linear light with kTextureSrgb, every channel but a fourth, alpha;
// colour weighted by alpha in 4 channels unless kTexturePremultiply) by
// the filter SetLevelFilter set. With kTextureGrey two channels are grey
// and alpha, filtered as grey, grey, grey, alpha are; without, two values.
// The same bytes on any number of CPUs.
// A malloc'ed buffer (free it), or nullptr when memory runs out.
QUILLMERE_INTERNAL unsigned char* MakeNextLevel(const unsigned char* pixels, int width, int height,
                                                int channels, uint32_t flags, int* nextWidth,
                                                int* nextHeight);
// The same by the filter given.
QUILLMERE_INTERNAL unsigned char* MakeNextLevelBy(LevelFilter filter, const unsigned char* pixels,
                                                  int width, int height, int channels,
                                                  uint32_t flags, int* nextWidth, int* nextHeight);

// Levels in a full chain from width x height down to 1x1.
QUILLMERE_INTERNAL int CountLevels(int width, int height);

// How a picture's levels are made and stored.
struct LevelChain {
  int channels;          // of the pixels the levels are filtered in (1 to 4)
  BlockKind blocks;      // kPixels: each level stored as those pixels
  uint32_t filterFlags;  // kTextureSrgb, kTexturePremultiply for MakeNextLevel
  bool renormalise;      // a normal map's: every made level back to unit length
  int levels;            // 1 to QUILLMERE_TEXTURE_MAX_LEVELS
  // How hard the block fits look (kEncodeHigh: kBlocksHigh).
  BlockQuality quality = kBlocksDefault;
};

// The bytes of the whole chain of a width x height picture.
QUILLMERE_INTERNAL size_t ChainBytes(const LevelChain& chain, int width, int height);

// Makes every level of the chain from pixels (chain.channels each, rows
// packed) into block, ChainBytes long, one after another, and sets
// images[level][0] of *texture to each; nothing else of it. Gives up
// between levels once *stop is set (stop may be null). False when memory
// ran out or it gave up.
QUILLMERE_INTERNAL bool MakeLevelChain(const unsigned char* pixels, int width, int height,
                                       const LevelChain& chain, const std::atomic<bool>* stop,
                                       unsigned char* block, TextureData* texture);

}  // namespace quillmere
