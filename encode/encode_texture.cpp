// EncodeTexture: a picture laid out as the format needs it (rows in the
// order stored, the channels it encodes, colour premultiplied where asked),
// then its chain of levels made into one block (texture_levels.h).

#include <cstdlib>
#include <cstring>

#include <quillmere/texture_encode.h>

#include "texture_levels.h"
#include "texture_writers.h"

namespace quillmere {
namespace {

// The largest side a texture file holds: its full chain is 17 levels.
const int32_t kMaxSide = 1 << (QUILLMERE_TEXTURE_MAX_LEVELS - 1);

// What a format is made as: its blocks or pixels, the channels its levels
// are filtered in, and its two forms.
struct Target {
  BlockKind blocks;
  int channels;                   // 3 or 4 for pixels; what the blocks take
  bool srgb;                      // the format asked for is the sRGB form
  uint32_t linearForm, srgbForm;  // srgbForm 0: none
};

bool FindTarget(uint32_t internalFormat, Target* target) {
  static const Target kTargets[] = {
      {kPixels, 4, false, QUILLMERE_GL_RGBA8, QUILLMERE_GL_SRGB8_ALPHA8},
      {kPixels, 3, false, QUILLMERE_GL_RGB8, QUILLMERE_GL_SRGB8},
      {kBc1, 3, false, QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1,
       QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1},
      {kBc3, 4, false, QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5,
       QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5},
      {kBc4, 1, false, QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0},
      {kBc5, 2, false, QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0},
      {kBc7, 4, false, QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM,
       QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM},
  };
  for (const Target& t : kTargets) {
    if (internalFormat == t.linearForm || (t.srgbForm && internalFormat == t.srgbForm)) {
      *target = t;
      target->srgb = internalFormat == t.srgbForm;
      return true;
    }
  }
  return false;
}

// One row of pixels of kChannels as kWorking channels (grey spread to R,
// G, B; alpha 255 where there is none; the first kWorking of the rest).
// Sizes fixed at compile time, so that no pixel costs a call.
template <int kChannels, int kWorking>
void WidenRow(const unsigned char* s, unsigned char* d, int width) {
  for (int x = 0; x < width; ++x, s += kChannels, d += kWorking) {
    unsigned char rgba[4] = {s[0], s[0], s[0], 255};
    if (kChannels >= 3) {
      rgba[1] = s[1];
      rgba[2] = s[2];
    }
    if (kChannels == 4) rgba[3] = s[3];
    for (int c = 0; c < kWorking; ++c) d[c] = rgba[c];
  }
}

template <int kChannels>
void WidenRowTo(int working, const unsigned char* s, unsigned char* d, int width) {
  switch (working) {
    case 1:
      return WidenRow<kChannels, 1>(s, d, width);
    case 2:
      return WidenRow<kChannels, 2>(s, d, width);
    case 3:
      return WidenRow<kChannels, 3>(s, d, width);
    default:
      return WidenRow<kChannels, 4>(s, d, width);
  }
}

// The picture in the working layout: rows in the stored order, working
// channels (grey spread to R, G, B; alpha 255 where there is none),
// premultiplied by the library's own PremultiplyAlpha where asked.
// malloc'ed; nullptr when memory runs out.
unsigned char* LayOut(const unsigned char* pixels, int width, int height, int channels, bool flip,
                      bool premultiply, uint32_t premultiplyFlags, int working) {
  size_t count = static_cast<size_t>(width) * height;
  unsigned char* out = static_cast<unsigned char*>(malloc(count * working));
  if (!out) return nullptr;
  unsigned char* premultiplied = nullptr;
  if (premultiply) {
    premultiplied = static_cast<unsigned char*>(malloc(count * 4));
    if (!premultiplied) {
      free(out);
      return nullptr;
    }
    PremultiplyAlpha(pixels, width, height, 4, premultiplyFlags, premultiplied);
    pixels = premultiplied;
  }
  for (int y = 0; y < height; ++y) {
    int from = flip ? height - 1 - y : y;
    const unsigned char* s = pixels + static_cast<size_t>(from) * width * channels;
    unsigned char* d = out + static_cast<size_t>(y) * width * working;
    if (channels == working) {
      memcpy(d, s, static_cast<size_t>(width) * channels);
      continue;
    }
    if (channels == 1) {
      WidenRowTo<1>(working, s, d, width);
    } else if (channels == 3) {
      WidenRowTo<3>(working, s, d, width);
    } else {
      WidenRowTo<4>(working, s, d, width);
    }
  }
  free(premultiplied);
  return out;
}

}  // namespace
}  // namespace quillmere

using namespace quillmere;

int EncodeTexture(const unsigned char* pixels, int32_t width, int32_t height, int32_t channels,
                  unsigned int internalFormat, uint32_t flags, TextureData* out) {
  if (!out) return RefuseEncode("No texture given to encode into");
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    return RefuseEncode("A picture of %dx%d pixels cannot be a texture (1 to %d pixels a side)",
                        width, height, kMaxSide);
  }
  if (channels != 1 && channels != 3 && channels != 4) {
    return RefuseEncode("A picture of %d channels cannot be encoded (1, 3 or 4)", channels);
  }
  if (!pixels) return RefuseEncode("No pixels given (a null pointer for %dx%d)", width, height);
  Target target;
  if (!FindTarget(internalFormat, &target)) {
    return RefuseEncode("No encoder makes the format 0x%04X", internalFormat);
  }
  bool normal = (flags & kTextureNormalMap) != 0;
  bool srgb = target.srgb || (flags & kTextureSrgb);
  if (srgb && !target.srgbForm) return RefuseEncode("BC4 and BC5 have no sRGB form");
  if (srgb && normal) return RefuseEncode("A normal map is not sRGB colour");
  if (normal && target.blocks == kBc4) return RefuseEncode("BC4 holds no normal (one channel)");
  if ((flags & kTexturePremultiply) && (target.blocks == kBc4 || target.blocks == kBc5)) {
    return RefuseEncode("BC4 and BC5 keep no alpha to multiply by");
  }
  uint32_t stored = srgb ? target.srgbForm : target.linearForm;
  uint32_t format = 0, type = 0;
  if (target.blocks == kPixels) {
    format = target.channels == 4 ? QUILLMERE_GL_RGBA : QUILLMERE_GL_RGB;
    type = QUILLMERE_GL_UNSIGNED_BYTE;
  }
  const TextureFormatInfo* info = FindTextureFormat(stored, format, type);
  if (!info) return RefuseEncode("No encoder makes the format 0x%04X", stored);

  // A normal's z takes part in the renormalising, so BC5 filters three.
  int working = normal && target.blocks == kBc5 ? 3 : target.channels;
  bool premultiplied = (flags & kTexturePremultiply) && channels == 4;
  uint32_t colourFlags = srgb ? kTextureSrgb : 0;
  // Normals and BC4/BC5 values are no colours: filtered as stored.
  uint32_t filterFlags = 0;
  if (working >= 3 && !normal) {
    filterFlags = colourFlags | (premultiplied && working == 4 ? kTexturePremultiply : 0);
  }
  LevelChain chain = {working, target.blocks, filterFlags, normal,
                      (flags & kTextureMipmaps) ? CountLevels(width, height) : 1};
  if (flags & kEncodeHigh) chain.quality = kBlocksHigh;
  size_t bytes = ChainBytes(chain, width, height);
  unsigned char* laidOut = LayOut(pixels, width, height, channels, (flags & kTextureFlipRows) != 0,
                                  premultiplied, colourFlags | kTexturePremultiply, working);
  unsigned char* block = laidOut ? static_cast<unsigned char*>(malloc(bytes)) : nullptr;
  TextureData made = {};
  if (!block || !MakeLevelChain(laidOut, width, height, chain, nullptr, block, &made)) {
    free(laidOut);
    free(block);
    return RefuseEncode("Out of memory to encode a picture of %dx%d", width, height);
  }
  free(laidOut);
  made.formatName = info->name;
  made.target = QUILLMERE_GL_TEXTURE_2D;
  made.internalFormat = stored;
  made.format = format;
  made.type = type;
  made.compressed = info->compressed;
  made.blockBytes = static_cast<int32_t>(info->blockBytes);
  made.width = width;
  made.height = height;
  made.levels = chain.levels;
  made.faces = 1;
  made.topRowFirst = (flags & kTextureFlipRows) ? 0 : 1;
  made.premultiplied = premultiplied ? 1 : 0;
  made.block = block;
  made.size = bytes;
  *out = made;
  ClearEncodeError();
  return 1;
}
