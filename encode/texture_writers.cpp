// The containers a texture is written in. DDS takes the legacy header
// wherever it can say what the file holds (BC1 to BC3 without sRGB as DXT1,
// DXT3 and DXT5, BC4 and BC5 as ATI1 and ATI2, 8-bit pixels by their masks)
// and the DX10 header where it cannot: sRGB, BC6H, BC7 and premultiplied
// colour. KTX2 files are written as the Khronos format describes them, with
// no supercompression. The numbers each container gives a format come from
// the one table of the readers (FindTextureFormat).
//
// A file is written one way only: under a temporary name beside its final
// one, synced, then renamed into place, so that the final name never holds
// part of a file.

#include "texture_writers.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <quillmere/texture_encode.h>

namespace quillmere {
namespace {

thread_local char t_reason[1024];

// The header is built in a vector; the levels go straight from the
// texture into the one buffer handed over.
typedef std::vector<unsigned char> Bytes;

void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void Put64(Bytes* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

void Set32(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void Set64(Bytes* out, size_t at, uint64_t v) {
  Set32(out, at, static_cast<uint32_t>(v));
  Set32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

constexpr uint32_t FourCc(const char (&code)[5]) {
  return uint32_t{static_cast<unsigned char>(code[0])} |
         uint32_t{static_cast<unsigned char>(code[1])} << 8 |
         uint32_t{static_cast<unsigned char>(code[2])} << 16 |
         uint32_t{static_cast<unsigned char>(code[3])} << 24;
}

bool IsSrgb(uint32_t internalFormat) {
  switch (internalFormat) {
    case QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
    case QUILLMERE_GL_SRGB8_ALPHA8:
    case QUILLMERE_GL_SRGB8:
      return true;
  }
  return false;
}

// Whether the format holds alpha: for DDS's alpha mode.
bool HasAlpha(const TextureData& t) {
  switch (t.internalFormat) {
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
    case QUILLMERE_GL_SRGB8_ALPHA8:
    case QUILLMERE_GL_ALPHA8:
      return true;
    case QUILLMERE_GL_RGBA8:
      return t.format == QUILLMERE_GL_RGBA || t.format == QUILLMERE_GL_BGRA;
  }
  return false;
}

// The legacy header's FourCC of a block format; 0 where it has none.
uint32_t LegacyFourCc(uint32_t internalFormat) {
  switch (internalFormat) {
    case QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1:
      return FourCc("DXT1");
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3:
      return FourCc("DXT3");
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5:
      return FourCc("DXT5");
    case QUILLMERE_GL_COMPRESSED_RED_RGTC1:
      return FourCc("ATI1");
    case QUILLMERE_GL_COMPRESSED_RG_RGTC2:
      return FourCc("ATI2");
  }
  return 0;
}

// The legacy header's pixel format of 8-bit pixels: flags, bits and the
// red, green, blue and alpha masks. False where it has none.
struct LegacyPixels {
  uint32_t flags, bits, masks[4];
};

bool LegacyPixelsOf(const TextureData& t, LegacyPixels* legacy) {
  const uint32_t kAlphaPixels = 0x1, kAlpha = 0x2, kRgb = 0x40, kLuminance = 0x20000;
  bool alpha = t.internalFormat == QUILLMERE_GL_RGBA8;
  bool rgb8 = t.internalFormat == QUILLMERE_GL_RGB8;
  uint32_t rgbFlags = kRgb | (alpha ? kAlphaPixels : 0);
  uint32_t alphaMask = alpha ? 0xFF000000 : 0;
  if ((alpha || rgb8) && t.format == QUILLMERE_GL_RGBA && t.blockBytes == 4) {
    *legacy = {rgbFlags, 32, {0xFF, 0xFF00, 0xFF0000, alphaMask}};
  } else if ((alpha || rgb8) && t.format == QUILLMERE_GL_BGRA && t.blockBytes == 4) {
    *legacy = {rgbFlags, 32, {0xFF0000, 0xFF00, 0xFF, alphaMask}};
  } else if (rgb8 && t.format == QUILLMERE_GL_RGB) {
    *legacy = {kRgb, 24, {0xFF, 0xFF00, 0xFF0000, 0}};
  } else if (rgb8 && t.format == QUILLMERE_GL_BGR) {
    *legacy = {kRgb, 24, {0xFF0000, 0xFF00, 0xFF, 0}};
  } else if (t.internalFormat == QUILLMERE_GL_R8) {
    *legacy = {kRgb, 8, {0xFF, 0, 0, 0}};
  } else if (t.internalFormat == QUILLMERE_GL_LUMINANCE8) {
    *legacy = {kLuminance, 8, {0xFF, 0, 0, 0}};
  } else if (t.internalFormat == QUILLMERE_GL_ALPHA8) {
    *legacy = {kAlpha, 8, {0, 0, 0, 0xFF}};
  } else {
    return false;
  }
  return true;
}

bool CanWriteLegacy(const TextureData& t) {
  LegacyPixels legacy;
  if (t.premultiplied) return false;
  return t.compressed ? LegacyFourCc(t.internalFormat) != 0 : LegacyPixelsOf(t, &legacy);
}

// A texture the writers can lay out: its shape as ReadTextureFile hands
// them out.
bool CheckShape(const TextureData* t) {
  if (!t) return RefuseEncode("No texture given to write");
  char why[256];
  if (!CheckTextureShape(*t, why, sizeof why)) {
    return RefuseEncode("A texture cannot be written: %s", why);
  }
  return true;
}

// The header (and for KTX2 everything before the first level), and where
// each image goes in the file.
struct Layout {
  Bytes head;
  size_t at[QUILLMERE_TEXTURE_MAX_LEVELS][QUILLMERE_TEXTURE_MAX_FACES];
  size_t total = 0;
};

bool LayOutDds(const TextureData& t, Layout* layout) {
  const uint32_t kCaps = 0x1, kHeight = 0x2, kWidth = 0x4, kPitch = 0x8, kPixelFormat = 0x1000,
                 kMipmapCount = 0x20000, kLinearSize = 0x80000;
  const uint32_t kFourCcFlag = 0x4;
  const uint32_t kCapsComplex = 0x8, kCapsTexture = 0x1000, kCapsMipmap = 0x400000;
  const uint32_t kCaps2Cubemap = 0x200, kCaps2AllFaces = 0xFC00;
  bool cube = t.faces == QUILLMERE_TEXTURE_MAX_FACES;
  bool dx10 = NeedsDx10Header(t);
  const TextureFormatInfo* info = FindTextureFormat(t.internalFormat, t.format, t.type);
  if (dx10 && (!info || info->dxgi == 0)) {
    return RefuseEncode("A DDS file cannot hold %s%s", t.formatName ? t.formatName : "this format",
                        t.premultiplied ? " with premultiplied colour" : "");
  }
  Bytes& out = layout->head;
  Put32(&out, FourCc("DDS "));
  Put32(&out, 124);
  Put32(&out, kCaps | kHeight | kWidth | kPixelFormat | (t.levels > 1 ? kMipmapCount : 0) |
                  (t.compressed ? kLinearSize : kPitch));
  Put32(&out, static_cast<uint32_t>(t.height));
  Put32(&out, static_cast<uint32_t>(t.width));
  Put32(&out, t.compressed ? static_cast<uint32_t>(t.images[0][0].size)
                           : static_cast<uint32_t>(t.width) * t.blockBytes);
  Put32(&out, 0);  // depth
  Put32(&out, static_cast<uint32_t>(t.levels));
  for (int i = 0; i < 11; ++i) Put32(&out, 0);
  Put32(&out, 32);  // the pixel format's size
  LegacyPixels legacy = {};
  if (dx10) {
    Put32(&out, kFourCcFlag);
    Put32(&out, FourCc("DX10"));
    for (int i = 0; i < 5; ++i) Put32(&out, 0);
  } else if (t.compressed) {
    // DXT1 with alpha says so, as readers take it.
    bool alpha = t.internalFormat == QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1;
    Put32(&out, kFourCcFlag | (alpha ? 0x1 : 0));
    Put32(&out, LegacyFourCc(t.internalFormat));
    for (int i = 0; i < 5; ++i) Put32(&out, 0);
  } else {
    LegacyPixelsOf(t, &legacy);
    Put32(&out, legacy.flags);
    Put32(&out, 0);
    Put32(&out, legacy.bits);
    for (uint32_t mask : legacy.masks) Put32(&out, mask);
  }
  bool complex = t.levels > 1 || cube;
  Put32(&out, kCapsTexture | (complex ? kCapsComplex : 0) | (t.levels > 1 ? kCapsMipmap : 0));
  Put32(&out, cube ? kCaps2Cubemap | kCaps2AllFaces : 0);
  for (int i = 0; i < 3; ++i) Put32(&out, 0);  // caps 3 and 4, reserved
  if (dx10) {
    // Alpha modes: straight 1, premultiplied 2, opaque 3.
    uint32_t alphaMode = t.premultiplied ? 2 : HasAlpha(t) ? 1 : 3;
    Put32(&out, info->dxgi);
    Put32(&out, 3);             // a 2D texture
    Put32(&out, cube ? 4 : 0);  // DDS_RESOURCE_MISC_TEXTURECUBE
    Put32(&out, 1);             // one in the array
    Put32(&out, alphaMode);
  }
  // Each face's levels in turn.
  size_t at = out.size();
  for (int32_t face = 0; face < t.faces; ++face) {
    for (int32_t level = 0; level < t.levels; ++level) {
      layout->at[level][face] = at;
      at += t.images[level][face].size;
    }
  }
  layout->total = at;
  return true;
}

// ---- KTX2's data format descriptor ----

struct DfdSample {
  uint32_t bitOffset, bitLength, channel;  // channel with its qualifier bits
  uint32_t lower, upper;
};

struct Dfd {
  uint32_t model;
  int count;
  DfdSample samples[4];
};

// The descriptor's colour model and samples of a format, as KTX2 readers
// expect them for it; false for one not described here.
bool DescribeFormat(const TextureData& t, bool srgb, Dfd* dfd) {
  const uint32_t kLinear = 0x10;  // a linear channel in an sRGB texel (alpha)
  const uint32_t kAlpha = 15 | (srgb ? kLinear : 0);
  const uint32_t kAll = 0xFFFFFFFF;
  switch (t.internalFormat) {
    case QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1:
      *dfd = {128, 1, {{0, 63, 0, 0, kAll}}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1:
      *dfd = {128, 1, {{0, 63, 1, 0, kAll}}};  // colour with alpha present
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3:
      *dfd = {129, 2, {{0, 63, kAlpha, 0, kAll}, {64, 63, 0, 0, kAll}}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5:
      *dfd = {130, 2, {{0, 63, kAlpha, 0, kAll}, {64, 63, 0, 0, kAll}}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RED_RGTC1:
      *dfd = {131, 1, {{0, 63, 0, 0, kAll}}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RG_RGTC2:
      *dfd = {132, 2, {{0, 63, 0, 0, kAll}, {64, 63, 1, 0, kAll}}};
      return true;
    case QUILLMERE_GL_COMPRESSED_RGBA_BPTC_UNORM:
    case QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM:
      *dfd = {134, 1, {{0, 127, 0, 0, kAll}}};
      return true;
  }
  if (t.compressed || t.type != QUILLMERE_GL_UNSIGNED_BYTE) return false;
  // 8-bit pixels: one sample a channel, in the order stored.
  uint32_t order[4];
  int channels = 0;
  switch (t.format) {
    case QUILLMERE_GL_RGBA:
      order[0] = 0, order[1] = 1, order[2] = 2, order[3] = kAlpha, channels = 4;
      break;
    case QUILLMERE_GL_BGRA:
      order[0] = 2, order[1] = 1, order[2] = 0, order[3] = kAlpha, channels = 4;
      break;
    case QUILLMERE_GL_RGB:
      order[0] = 0, order[1] = 1, order[2] = 2, channels = 3;
      break;
    case QUILLMERE_GL_BGR:
      order[0] = 2, order[1] = 1, order[2] = 0, channels = 3;
      break;
    case QUILLMERE_GL_RG:
      order[0] = 0, order[1] = 1, channels = 2;
      break;
    case QUILLMERE_GL_RED:
      order[0] = 0, channels = 1;
      break;
    default:
      return false;
  }
  if (static_cast<int32_t>(channels) != t.blockBytes) return false;  // RGBX: no sample for X
  dfd->model = 1;                                                    // RGBSDA
  dfd->count = channels;
  for (int c = 0; c < channels; ++c) {
    dfd->samples[c] = {static_cast<uint32_t>(c) * 8, 7, order[c], 0, 255};
  }
  return true;
}

void PutDfd(const TextureData& t, bool srgb, const Dfd& dfd, Bytes* out) {
  uint32_t blockSize = 24 + 16 * dfd.count;
  Put32(out, 4 + blockSize);                        // the descriptor's total size
  Put32(out, 0);                                    // vendor 0 (Khronos), descriptor type 0
  Put32(out, 2 | blockSize << 16);                  // version 2
  uint32_t transfer = srgb ? 2 : 1, primaries = 1;  // sRGB or linear; BT.709
  out->push_back(static_cast<unsigned char>(dfd.model));
  out->push_back(static_cast<unsigned char>(primaries));
  out->push_back(static_cast<unsigned char>(transfer));
  out->push_back(static_cast<unsigned char>(t.premultiplied ? 1 : 0));
  unsigned char side = t.compressed ? 3 : 0;  // the block's dimensions less one
  unsigned char dimensions[4] = {side, side, 0, 0};
  out->insert(out->end(), dimensions, dimensions + 4);
  Put32(out, static_cast<uint32_t>(t.blockBytes));  // bytes of plane 0
  Put32(out, 0);
  for (int i = 0; i < dfd.count; ++i) {
    const DfdSample& s = dfd.samples[i];
    Put32(out, s.bitOffset | s.bitLength << 16 | s.channel << 24);
    Put32(out, 0);  // sample position 0, 0, 0, 0
    Put32(out, s.lower);
    Put32(out, s.upper);
  }
}

void PadTo(Bytes* out, size_t alignment) {
  while (out->size() % alignment) out->push_back(0);
}

void PutKeyValue(const char* key, const char* value, Bytes* out) {
  size_t keyLength = strlen(key) + 1, valueLength = strlen(value) + 1;
  Put32(out, static_cast<uint32_t>(keyLength + valueLength));
  out->insert(out->end(), key, key + keyLength);
  out->insert(out->end(), value, value + valueLength);
  PadTo(out, 4);
}

bool LayOutKtx2(const TextureData& t, const WriterKeys& keys, Layout* layout) {
  static const unsigned char kIdentifier[12] = {0xAB, 'K',  'T',  'X',  ' ',  '2',
                                                '0',  0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  const TextureFormatInfo* info = FindTextureFormat(t.internalFormat, t.format, t.type);
  bool srgb = IsSrgb(t.internalFormat);
  Dfd dfd;
  if (!info || info->vulkan == 0 || !DescribeFormat(t, srgb, &dfd)) {
    return RefuseEncode("A KTX2 file cannot hold %s", t.formatName ? t.formatName : "this format");
  }
  Bytes& out = layout->head;
  out.assign(kIdentifier, kIdentifier + 12);
  Put32(&out, info->vulkan);
  Put32(&out, 1);  // type size: bytes
  Put32(&out, static_cast<uint32_t>(t.width));
  Put32(&out, static_cast<uint32_t>(t.height));
  Put32(&out, 0);  // depth
  Put32(&out, 0);  // not an array
  Put32(&out, static_cast<uint32_t>(t.faces));
  Put32(&out, static_cast<uint32_t>(t.levels));
  Put32(&out, 0);  // no supercompression
  size_t index = out.size();
  for (int i = 0; i < 4; ++i) Put32(&out, 0);  // descriptor and key/value offsets, lengths
  Put64(&out, 0);                              // no supercompression data
  Put64(&out, 0);
  size_t levelIndex = out.size();
  for (int i = 0; i < t.levels * 3; ++i) Put64(&out, 0);
  size_t dfdAt = out.size();
  PutDfd(t, srgb, dfd, &out);
  size_t kvd = out.size();
  PutKeyValue("KTXorientation", t.topRowFirst ? "rd" : "ru", &out);
  PutKeyValue("KTXwriter", keys.writer ? keys.writer : "Quillmere " QUILLMERE_VERSION, &out);
  if (keys.params) PutKeyValue("KTXwriterScParams", keys.params, &out);
  Set32(&out, index, static_cast<uint32_t>(dfdAt));
  Set32(&out, index + 4, static_cast<uint32_t>(kvd - dfdAt));
  Set32(&out, index + 8, static_cast<uint32_t>(kvd));
  Set32(&out, index + 12, static_cast<uint32_t>(out.size() - kvd));
  // Levels from the smallest up, each on a multiple of its block's (or
  // pixel's) bytes and of 4; the padding is part of the header's bytes
  // until the first level, and counted into the offsets after it.
  size_t alignment = static_cast<size_t>(t.blockBytes);
  while (alignment % 4 != 0) alignment *= 2;
  size_t at = out.size();
  for (int32_t level = t.levels - 1; level >= 0; --level) {
    at = (at + alignment - 1) / alignment * alignment;
    size_t bytes = 0;
    for (int32_t face = 0; face < t.faces; ++face) {
      layout->at[level][face] = at + bytes;
      bytes += t.images[level][face].size;
    }
    Set64(&out, levelIndex + 24 * level, at);
    Set64(&out, levelIndex + 24 * level + 8, bytes);
    Set64(&out, levelIndex + 24 * level + 16, bytes);
    at += bytes;
  }
  layout->total = at;
  return true;
}

// The whole file in one malloc'ed buffer; null with the reason set.
unsigned char* WriteContainer(const TextureData* t, bool ktx2, const WriterKeys& keys,
                              size_t* size) {
  if (!CheckShape(t)) return nullptr;
  Layout layout;
  try {
    if (!(ktx2 ? LayOutKtx2(*t, keys, &layout) : LayOutDds(*t, &layout))) return nullptr;
  } catch (...) {
    RefuseEncode("Out of memory to write a texture");
    return nullptr;
  }
  unsigned char* bytes = static_cast<unsigned char*>(calloc(layout.total ? layout.total : 1, 1));
  if (!bytes) {
    RefuseEncode("Out of memory to write a texture of %zu bytes", layout.total);
    return nullptr;
  }
  memcpy(bytes, layout.head.data(), layout.head.size());
  for (int32_t level = 0; level < t->levels; ++level) {
    for (int32_t face = 0; face < t->faces; ++face) {
      const TextureImage& image = t->images[level][face];
      if (image.size > 0) memcpy(bytes + layout.at[level][face], image.bytes, image.size);
    }
  }
  *size = layout.total;
  return bytes;
}

bool EndsWith(const char* s, const char* ending) {
  size_t length = strlen(s), n = strlen(ending);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[length - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

// ---- Files ----

// The temporaries being written, for RemoveTextureTemporaries: whole paths
// in fixed arrays, so that making one allocates nothing and a thread that
// ends the program reads plain bytes. The lock is held while one is made
// and while one is renamed, so that a thread that takes it and never gives
// it back sees every one.
const int kMaxTemporaries = 256;
std::mutex g_temporaryLock;
char g_temporaries[kMaxTemporaries][PATH_MAX];  // "" where free
bool g_temporariesGone = false;
unsigned g_temporaryCount = 0;  // makes each name unique within the process

bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int RefuseWrite(const char* path, const char* what, int error) {
  return RefuseEncode("The file %s cannot be written: %s: %s", path, what, strerror(error));
}

// The temporary is named ".qb-PID-N.tmp" in the final name's folder: short
// whatever the final name, so that any name the folder takes can be
// written, and told from other files by its dot and ending.
bool WriteFileSafely(const char* path, const unsigned char* bytes, size_t size) {
  const char* slash = strrchr(path, '/');
  size_t folderLength = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  char folder[PATH_MAX];
  if (folderLength + 32 > sizeof folder) {
    return RefuseWrite(path, "cannot create a file beside it", ENAMETOOLONG);
  }
  memcpy(folder, path, folderLength);
  folder[folderLength] = '\0';
  int fd = -1, error = EMFILE, slot = -1;
  {
    std::lock_guard<std::mutex> hold(g_temporaryLock);
    for (int i = 0; i < kMaxTemporaries && slot < 0; ++i) {
      if (!g_temporaries[i][0]) slot = i;
    }
    // A name left by an earlier process of the same number is passed over.
    for (int attempt = 0; slot >= 0 && !g_temporariesGone && fd < 0 && attempt < 16; ++attempt) {
      char* temporary = g_temporaries[slot];
      int length = snprintf(temporary, PATH_MAX, "%s.qb-%ld-%u.tmp", folder,
                            static_cast<long>(getpid()), g_temporaryCount++);
      fd = length < PATH_MAX ? open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666) : -1;
      error = length < PATH_MAX ? errno : ENAMETOOLONG;
      if (fd < 0) temporary[0] = '\0';
      if (fd < 0 && error != EEXIST) break;
    }
  }
  if (fd < 0) return RefuseWrite(path, "cannot create a file beside it", error);
  char* temporary = g_temporaries[slot];
  bool written = WriteAll(fd, bytes, size);
  if (!written) error = errno;
  if (written && fsync(fd) != 0) written = false, error = errno;
  if (close(fd) != 0 && written) written = false, error = errno;
  bool renamed = false;
  {
    std::lock_guard<std::mutex> hold(g_temporaryLock);
    if (written && !g_temporariesGone) {
      renamed = rename(temporary, path) == 0;
      if (!renamed) error = errno;
    }
    if (!renamed) unlink(temporary);
    temporary[0] = '\0';
  }
  if (!renamed) {
    return RefuseWrite(path, written ? "cannot rename its temporary into place" : "cannot write it",
                       error);
  }
  // The rename itself reaches the disk with its folder.
  int folderFd = open(folderLength ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
}

}  // namespace

int RefuseEncode(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(t_reason, sizeof t_reason, format, args);
  va_end(args);
  return 0;
}

void ClearEncodeError() {
  t_reason[0] = '\0';
}

bool CheckTextureShape(const TextureData& t, char* why, size_t size) {
  if (t.levels < 1 || t.levels > QUILLMERE_TEXTURE_MAX_LEVELS || t.width < 1 || t.height < 1 ||
      (t.faces != 1 && t.faces != QUILLMERE_TEXTURE_MAX_FACES) || t.blockBytes < 1) {
    snprintf(why, size, "a texture of %dx%d with %d levels and %d faces cannot be", t.width,
             t.height, t.levels, t.faces);
    return false;
  }
  for (int32_t level = 0; level < t.levels; ++level) {
    int32_t width = t.width >> level > 0 ? t.width >> level : 1;
    int32_t height = t.height >> level > 0 ? t.height >> level : 1;
    uint64_t bytes = t.compressed
                         ? uint64_t{static_cast<uint32_t>(width + 3) / 4} * ((height + 3) / 4)
                         : uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height);
    bytes *= static_cast<uint32_t>(t.blockBytes);
    for (int32_t face = 0; face < t.faces; ++face) {
      const TextureImage& image = t.images[level][face];
      if (image.width != width || image.height != height || image.size != bytes || !image.bytes) {
        snprintf(why, size, "its level %d is not the %dx%d image of %llu bytes its format needs",
                 level, width, height, static_cast<unsigned long long>(bytes));
        return false;
      }
    }
  }
  return true;
}

bool NeedsDx10Header(const TextureData& texture) {
  return !CanWriteLegacy(texture);
}

bool WriteTextureBytes(const TextureData& texture, bool ktx2, const WriterKeys& keys,
                       unsigned char** bytes, size_t* size) {
  unsigned char* file = WriteContainer(&texture, ktx2, keys, size);
  if (!file) return false;
  *bytes = file;
  ClearEncodeError();
  return true;
}

bool WriteFileWhole(const char* path, const unsigned char* bytes, size_t size) {
  if (!WriteFileSafely(path, bytes, size)) return false;
  ClearEncodeError();
  return true;
}

const char* EncodeLibraryVersion() {
  return QUILLMERE_VERSION;
}

void RemoveTextureTemporaries() {
  g_temporaryLock.lock();  // never given back: the program ends next
  g_temporariesGone = true;
  for (const char* name : g_temporaries) {
    if (name[0]) unlink(name);
  }
}

}  // namespace quillmere

using namespace quillmere;

int WriteTextureToMemory(const TextureData* data, const char* container, unsigned char** bytes,
                         size_t* size) {
  if (!container || (strcmp(container, "dds") != 0 && strcmp(container, "ktx2") != 0)) {
    return RefuseEncode("No container %s: \"dds\" or \"ktx2\"", container ? container : "(null)");
  }
  if (!bytes || !size) return RefuseEncode("No place given for the written texture");
  size_t written = 0;
  unsigned char* file =
      WriteContainer(data, strcmp(container, "ktx2") == 0, WriterKeys{}, &written);
  if (!file) return 0;
  *bytes = file;
  *size = written;
  ClearEncodeError();
  return 1;
}

int WriteTextureFile(const char* path, const TextureData* data) {
  if (!path) return RefuseEncode("No file name given to write a texture to");
  bool ktx2 = EndsWith(path, ".ktx2");
  if (!ktx2 && !EndsWith(path, ".dds")) {
    return RefuseEncode("The file %s cannot be written: its name ends neither in .dds nor in .ktx2",
                        path);
  }
  size_t size = 0;
  unsigned char* file = WriteContainer(data, ktx2, WriterKeys{}, &size);
  if (!file) {
    char cause[sizeof t_reason];
    snprintf(cause, sizeof cause, "%s", t_reason);
    return RefuseEncode("The file %s cannot be written: %s", path, cause);
  }
  bool written = WriteFileSafely(path, file, size);
  free(file);
  if (!written) return 0;
  ClearEncodeError();
  return 1;
}

const char* GetEncodeError() {
  return t_reason;
}
