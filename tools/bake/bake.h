// quillmere-bake: source pictures to GPU-ready DDS and KTX2 files. What its
// parts share: the levels of one texture (bake_levels.cpp) and the
// containers and their safe writing (bake_files.cpp); bake_main.cpp runs
// the files on the texture library's work pool (texture/work_pool.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

enum BakeFormat { kBakeBc1, kBakeBc3, kBakeBc4, kBakeBc5, kBakeRgba8 };

// The most levels a texture holds: a chain from 65536 down to 1.
const int kBakeMaxLevels = 17;

struct BakeOptions {
  BakeFormat format;
  bool formatGiven;  // else bc1, or bc3 where any alpha is below 255
  bool srgb;
  bool normal;       // BC5 of a normal map: each made level renormalised
  bool premultiply;  // colour times alpha before any filtering
  bool mipmaps;
  bool bottomRowFirst;  // --flip
};

// One texture as it is stored: every level's bytes, the largest first, the
// top row first unless bottomRowFirst.
struct BakedLevel {
  int width, height;
  std::vector<unsigned char> bytes;
};

struct BakedTexture {
  BakeFormat format;
  bool srgb, premultiplied, bottomRowFirst;
  int levels;
  BakedLevel level[kBakeMaxLevels];
  double psnr;  // of level 0 against the picture it was made from (verbose only)
};

// Short names for messages: "BC1 sRGB", "BC5", "RGBA8", ...
const char* BakeFormatName(BakeFormat format, bool srgb);

// ---- Levels (bake_levels.cpp) ----

// Makes the texture from a picture as the readers hand it out (1, 3 or 4
// channels, the top row first or the bottom row, as GetImageTopRowFirst
// says). False with *cause set when memory runs out.
bool BakeTexture(const unsigned char* pixels, int width, int height, int channels, bool topRowFirst,
                 const BakeOptions& options, bool wantPsnr, BakedTexture* texture,
                 std::string* cause);

// Whether any pixel of a 4-channel picture has alpha below 255.
bool HasTranslucency(const unsigned char* pixels, int width, int height, int channels);

// ---- Containers and files (bake_files.cpp) ----

enum BakeContainer { kBakeDds, kBakeKtx2 };

// The whole file of the texture in the container.
std::vector<unsigned char> WriteDds(const BakedTexture& texture);
std::vector<unsigned char> WriteKtx2(const BakedTexture& texture);
// Whether a DDS of the texture needs the DX10 header.
bool NeedsDx10(const BakedTexture& texture);

// Writes bytes to path under a temporary name in the same folder, synced,
// then renamed into place; slot is the caller's worker number (below
// kMaxPoolWorkers), under which the temporary is known to
// RemoveTemporaries. False with *cause set.
bool WriteFileSafely(const std::string& path, const std::vector<unsigned char>& bytes, int slot,
                     std::string* cause);
// Removes every temporary being written and keeps any more from being made
// or renamed: for the signal thread, which ends the program next.
void RemoveTemporaries();

}  // namespace quillmere
