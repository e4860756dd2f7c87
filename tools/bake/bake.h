// quillmere-bake: source pictures to GPU-ready DDS and KTX2 files, a
// program over the encode library (texture_encode.h). bake_main.cpp has
// the arguments, the inputs, the files on the library's work pool, the
// report, the progress line and the signals; bake_levels.cpp the levels
// beyond the library's chain (a size limit, alpha coverage kept);
// bake_cube.cpp a cube map's faces from one picture;
// bake_psnr.cpp what the report says of a texture's quality; bake_cache.cpp
// the cache of outputs and bake_hash.cpp its hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <quillmere/texture_file.h>

namespace quillmere {

// ---- Quality (bake_psnr.cpp) ----

// PSNR of each level of a texture of blocks against the pixels it was
// encoded from (reference: the same picture made as 8-bit pixels of
// referenceChannels, 3 or 4, with the same flags), over each group of
// channels: "rgb", "a", "r" or "rg" (groups, comma-separated). Infinity for
// exact levels. psnr gets levels x groups values, level by level; false
// when memory ran out or a level could not be decoded.
bool LevelPsnrs(const TextureData& texture, const TextureData& reference, int referenceChannels,
                const std::vector<std::string>& groups, std::vector<double>* psnr);

// Whether any pixel of a 4-channel picture has alpha below 255.
bool HasTranslucency(const unsigned char* pixels, int width, int height, int channels);

// ---- Levels (bake_levels.cpp) ----

// The picture halved (filtered as the library's chain filters, in linear
// light with srgb) until neither side is above most: a power of two stays
// one. *pixels is replaced by a malloc'ed picture (the old one freed);
// false when memory ran out, with *pixels as it was.
bool ShrinkToFit(unsigned char** pixels, int* width, int* height, int channels, bool srgb,
                 int most);

// The fraction of pixels of a 4-channel picture whose alpha is at least
// reference x 255.
double AlphaCoverage(const unsigned char* pixels, size_t count, double reference);

// Alpha of a 4-channel picture scaled so that its coverage of reference
// comes as near to coverage as any scale brings it.
void KeepCoverage(unsigned char* pixels, size_t count, double reference, double coverage);

// ---- Cube maps (bake_cube.cpp) ----

// The six faces (+X, -X, +Y, -Y, +Z, -Z, malloc'ed, side x side) of one
// picture laid out as a cross or a strip, told by its shape. False with
// the cause ("is WxH: ..." or "ran out of memory"), nothing held.
bool SplitCubeCross(const unsigned char* pixels, int width, int height, int channels,
                    unsigned char* faces[6], int* side, std::string* why);

// ---- Hash (bake_hash.cpp, bake_hash_x86.cpp): SHA-256 ----

struct Sha256 {
  uint32_t h[8];
  uint64_t bytes;
  unsigned char block[64];
  size_t filled;
};

void Sha256Start(Sha256* state);
void Sha256Add(Sha256* state, const void* bytes, size_t size);
void Sha256End(Sha256* state, unsigned char* digest);  // 32 bytes

// The rounds' constants, and count 64-byte blocks hashed into the state:
// by the plain rounds, and by the processor's SHA instructions (only where
// Sha256HasInstructions says it has them). Sha256Add takes the one it has.
extern const uint32_t kSha256Rounds[64];
void Sha256BlocksPlain(uint32_t* state, const unsigned char* blocks, size_t count);
void Sha256BlocksSha(uint32_t* state, const unsigned char* blocks, size_t count);
bool Sha256HasInstructions();

// ---- Cache (bake_cache.cpp) ----

// A cache entry's key: SHA-256 of what makes an output.
struct CacheKey {
  unsigned char bytes[32];
};

// The entry's header file in the cache folder: FOLDER/ab/abcd....qbc,
// beside its output, FOLDER/ab/abcd....out.
std::string CacheEntryName(const std::string& folder, const CacheKey& key);

// Places the output of key's entry at output (linked from the cache, or
// copied where the file systems differ, under a temporary name renamed
// into place) and gives the notes kept with it (the report's figures) and
// its size. False, with nothing placed, where there is no whole entry (its
// files short, of another header or key, or failing their checks) or the
// output cannot be placed.
bool TakeCached(const std::string& folder, const CacheKey& key, const std::string& output,
                std::string* notes, size_t* size);

// Stores an entry: each file written under a temporary name in its folder
// and renamed into place, so that processes sharing the folder see whole
// entries or none. False with the cause.
bool StoreCached(const std::string& folder, const CacheKey& key, const unsigned char* output,
                 size_t size, const std::string& notes, std::string* cause);

}  // namespace quillmere
