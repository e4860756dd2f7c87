// The containers a baked texture is stored in (DDS, KTX2) and the one way
// a file is written: under a temporary name beside its final one, synced,
// then renamed into place, so that the final name never holds part of a
// file.
//
// DDS takes the legacy header wherever it can say what the file holds
// (BC1 and BC3 without sRGB as DXT1 and DXT5, BC4 and BC5 as ATI1 and ATI2,
// RGBA8 by its masks) and the DX10 header where it cannot: the sRGB formats
// and premultiplied alpha.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bake.h"
#include "work_pool.h"

namespace quillmere {
namespace {

void Put32(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void Put64(std::vector<unsigned char>* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

void Set32(std::vector<unsigned char>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void Set64(std::vector<unsigned char>* out, size_t at, uint64_t v) {
  Set32(out, at, static_cast<uint32_t>(v));
  Set32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

void PadTo(std::vector<unsigned char>* out, size_t alignment) {
  while (out->size() % alignment) out->push_back(0);
}

constexpr uint32_t FourCc(const char (&code)[5]) {
  return uint32_t{static_cast<unsigned char>(code[0])} |
         uint32_t{static_cast<unsigned char>(code[1])} << 8 |
         uint32_t{static_cast<unsigned char>(code[2])} << 16 |
         uint32_t{static_cast<unsigned char>(code[3])} << 24;
}

bool HasAlpha(BakeFormat format) {
  return format == kBakeBc3 || format == kBakeRgba8;
}

// DXGI formats and KTX2's Vulkan formats of each, linear then sRGB.
uint32_t DxgiFormat(const BakedTexture& t) {
  switch (t.format) {
    case kBakeBc1:
      return t.srgb ? 72 : 71;
    case kBakeBc3:
      return t.srgb ? 78 : 77;
    case kBakeBc4:
      return 80;
    case kBakeBc5:
      return 83;
    default:
      return t.srgb ? 29 : 28;
  }
}

uint32_t VulkanFormat(const BakedTexture& t) {
  switch (t.format) {
    case kBakeBc1:
      return t.srgb ? 132 : 131;  // the RGB forms: stb_dxt writes no transparent texel
    case kBakeBc3:
      return t.srgb ? 138 : 137;
    case kBakeBc4:
      return 139;
    case kBakeBc5:
      return 141;
    default:
      return t.srgb ? 43 : 37;
  }
}

// ---- KTX2's data format descriptor ----

// One sample of the basic descriptor block.
struct DfdSample {
  uint32_t bitOffset, bitLength, channel;  // channel with its qualifier bits
  uint32_t lower, upper;
};

void PutDfd(const BakedTexture& t, std::vector<unsigned char>* out) {
  const uint32_t kLinearQualifier = 0x10;  // a linear channel in an sRGB texel (alpha)
  // Colour models: RGBSDA 1, BC1A 128, BC3 130, BC4 131, BC5 132.
  uint32_t model = 1;
  DfdSample samples[4];
  int count = 0;
  bool blocks = t.format != kBakeRgba8;
  switch (t.format) {
    case kBakeBc1:
      model = 128;
      samples[count++] = {0, 63, 0, 0, 0xFFFFFFFF};
      break;
    case kBakeBc3:
      model = 130;
      samples[count++] = {0, 63, 15 | (t.srgb ? kLinearQualifier : 0), 0, 0xFFFFFFFF};
      samples[count++] = {64, 63, 0, 0, 0xFFFFFFFF};
      break;
    case kBakeBc4:
      model = 131;
      samples[count++] = {0, 63, 0, 0, 0xFFFFFFFF};
      break;
    case kBakeBc5:
      model = 132;
      samples[count++] = {0, 63, 0, 0, 0xFFFFFFFF};
      samples[count++] = {64, 63, 1, 0, 0xFFFFFFFF};
      break;
    default:
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t channel = c == 3 ? 15 | (t.srgb ? kLinearQualifier : 0) : c;
        samples[count++] = {c * 8, 7, channel, 0, 255};
      }
      break;
  }
  uint32_t blockSize = 24 + 16 * count;
  Put32(out, 4 + blockSize);                          // the descriptor's total size
  Put32(out, 0);                                      // vendor 0 (Khronos), descriptor type 0
  Put32(out, 2 | blockSize << 16);                    // version 2
  uint32_t transfer = t.srgb ? 2 : 1, primaries = 1;  // sRGB or linear; BT.709
  uint32_t flags = t.premultiplied ? 1 : 0;
  out->push_back(static_cast<unsigned char>(model));
  out->push_back(static_cast<unsigned char>(primaries));
  out->push_back(static_cast<unsigned char>(transfer));
  out->push_back(static_cast<unsigned char>(flags));
  unsigned char side = blocks ? 3 : 0;  // the block's dimensions less one
  unsigned char dimensions[4] = {side, side, 0, 0};
  out->insert(out->end(), dimensions, dimensions + 4);
  uint32_t bytesPlane0 = blocks ? (t.format == kBakeBc1 || t.format == kBakeBc4 ? 8 : 16) : 4;
  Put32(out, bytesPlane0);
  Put32(out, 0);
  for (int i = 0; i < count; ++i) {
    const DfdSample& s = samples[i];
    Put32(out, s.bitOffset | s.bitLength << 16 | s.channel << 24);
    Put32(out, 0);  // sample position 0, 0, 0, 0
    Put32(out, s.lower);
    Put32(out, s.upper);
  }
}

void PutKeyValue(const char* key, const char* value, std::vector<unsigned char>* out) {
  size_t keyLength = strlen(key) + 1, valueLength = strlen(value) + 1;
  Put32(out, static_cast<uint32_t>(keyLength + valueLength));
  out->insert(out->end(), key, key + keyLength);
  out->insert(out->end(), value, value + valueLength);
  PadTo(out, 4);
}

// The temporaries being written, one a worker, for RemoveTemporaries. The
// lock is held while one is made and while one is renamed, so that the
// signal thread, which takes it and never gives it back, sees every one.
std::mutex g_temporaryLock;
std::string g_temporaries[kMaxPoolWorkers];
unsigned g_temporaryCount = 0;  // makes each name unique within the run

std::string CauseOf(const char* what, int error) {
  return std::string(what) + ": " + strerror(error);
}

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

}  // namespace

bool NeedsDx10(const BakedTexture& t) {
  return (t.srgb && t.format != kBakeBc4 && t.format != kBakeBc5) || t.premultiplied;
}

std::vector<unsigned char> WriteDds(const BakedTexture& t) {
  const uint32_t kCaps = 0x1, kHeight = 0x2, kWidth = 0x4, kPitch = 0x8, kPixelFormat = 0x1000,
                 kMipmapCount = 0x20000, kLinearSize = 0x80000;
  const uint32_t kAlphaPixels = 0x1, kFourCc = 0x4, kRgb = 0x40;
  const uint32_t kCapsComplex = 0x8, kCapsTexture = 0x1000, kCapsMipmap = 0x400000;
  bool blocks = t.format != kBakeRgba8, dx10 = NeedsDx10(t);
  std::vector<unsigned char> out;
  size_t total = 148;
  for (int i = 0; i < t.levels; ++i) total += t.level[i].bytes.size();
  out.reserve(total);
  Put32(&out, FourCc("DDS "));
  Put32(&out, 124);
  Put32(&out, kCaps | kHeight | kWidth | kPixelFormat | (t.levels > 1 ? kMipmapCount : 0) |
                  (blocks ? kLinearSize : kPitch));
  Put32(&out, static_cast<uint32_t>(t.level[0].height));
  Put32(&out, static_cast<uint32_t>(t.level[0].width));
  Put32(&out, blocks ? static_cast<uint32_t>(t.level[0].bytes.size())
                     : static_cast<uint32_t>(t.level[0].width) * 4);
  Put32(&out, 0);  // depth
  Put32(&out, static_cast<uint32_t>(t.levels));
  for (int i = 0; i < 11; ++i) Put32(&out, 0);
  // The pixel format.
  Put32(&out, 32);
  if (dx10) {
    Put32(&out, kFourCc);
    Put32(&out, FourCc("DX10"));
    for (int i = 0; i < 5; ++i) Put32(&out, 0);
  } else if (blocks) {
    static const uint32_t kCodes[] = {FourCc("DXT1"), FourCc("DXT5"), FourCc("ATI1"),
                                      FourCc("ATI2")};
    Put32(&out, kFourCc);
    Put32(&out, kCodes[t.format]);
    for (int i = 0; i < 5; ++i) Put32(&out, 0);
  } else {
    Put32(&out, kRgb | kAlphaPixels);
    Put32(&out, 0);
    Put32(&out, 32);
    Put32(&out, 0xFF);
    Put32(&out, 0xFF00);
    Put32(&out, 0xFF0000);
    Put32(&out, 0xFF000000);
  }
  Put32(&out, kCapsTexture | (t.levels > 1 ? kCapsComplex | kCapsMipmap : 0));
  for (int i = 0; i < 4; ++i) Put32(&out, 0);  // caps 2 to 4, reserved
  if (dx10) {
    // Alpha modes: straight 1, premultiplied 2, opaque 3.
    uint32_t alphaMode = t.premultiplied ? 2 : HasAlpha(t.format) ? 1 : 3;
    Put32(&out, DxgiFormat(t));
    Put32(&out, 3);  // a 2D texture
    Put32(&out, 0);  // not a cube
    Put32(&out, 1);  // one in the array
    Put32(&out, alphaMode);
  }
  for (int i = 0; i < t.levels; ++i) {
    out.insert(out.end(), t.level[i].bytes.begin(), t.level[i].bytes.end());
  }
  return out;
}

std::vector<unsigned char> WriteKtx2(const BakedTexture& t) {
  static const unsigned char kIdentifier[12] = {0xAB, 'K',  'T',  'X',  ' ',  '2',
                                                '0',  0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<unsigned char> out(kIdentifier, kIdentifier + 12);
  Put32(&out, VulkanFormat(t));
  Put32(&out, 1);  // type size: bytes
  Put32(&out, static_cast<uint32_t>(t.level[0].width));
  Put32(&out, static_cast<uint32_t>(t.level[0].height));
  Put32(&out, 0);  // depth
  Put32(&out, 0);  // not an array
  Put32(&out, 1);  // faces
  Put32(&out, static_cast<uint32_t>(t.levels));
  Put32(&out, 0);  // no supercompression
  size_t index = out.size();
  for (int i = 0; i < 4; ++i) Put32(&out, 0);  // descriptor and key/value offsets, lengths
  Put64(&out, 0);                              // no supercompression data
  Put64(&out, 0);
  size_t levelIndex = out.size();
  for (int i = 0; i < t.levels * 3; ++i) Put64(&out, 0);
  size_t dfd = out.size();
  PutDfd(t, &out);
  size_t kvd = out.size();
  PutKeyValue("KTXorientation", t.bottomRowFirst ? "ru" : "rd", &out);
  PutKeyValue("KTXwriter", "quillmere-bake", &out);
  Set32(&out, index, static_cast<uint32_t>(dfd));
  Set32(&out, index + 4, static_cast<uint32_t>(kvd - dfd));
  Set32(&out, index + 8, static_cast<uint32_t>(kvd));
  Set32(&out, index + 12, static_cast<uint32_t>(out.size() - kvd));
  // Levels from the smallest up, each on a multiple of its block's bytes
  // and of 4.
  size_t alignment = t.format == kBakeBc1 || t.format == kBakeBc4 ? 8
                     : t.format == kBakeRgba8                     ? 4
                                                                  : 16;
  for (int i = t.levels - 1; i >= 0; --i) {
    PadTo(&out, alignment);
    const std::vector<unsigned char>& bytes = t.level[i].bytes;
    Set64(&out, levelIndex + 24 * i, out.size());
    Set64(&out, levelIndex + 24 * i + 8, bytes.size());
    Set64(&out, levelIndex + 24 * i + 16, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

bool WriteFileSafely(const std::string& path, const std::vector<unsigned char>& bytes, int slot,
                     std::string* cause) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary;
  int fd = -1, error = 0;
  {
    std::lock_guard<std::mutex> hold(g_temporaryLock);
    char tag[48];
    snprintf(tag, sizeof tag, ".%ld.%u.tmp", static_cast<long>(getpid()), g_temporaryCount++);
    temporary = (slash == std::string::npos ? std::string() : folder) + "." + base + tag;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    error = errno;
    if (fd >= 0) g_temporaries[slot] = temporary;
  }
  if (fd < 0) {
    *cause = CauseOf("cannot create a file beside it", error);
    return false;
  }
  bool written = WriteAll(fd, bytes.data(), bytes.size());
  if (!written) error = errno;
  if (written && fsync(fd) != 0) written = false, error = errno;
  if (close(fd) != 0 && written) written = false, error = errno;
  bool renamed = false;
  {
    std::lock_guard<std::mutex> hold(g_temporaryLock);
    if (written) {
      renamed = rename(temporary.c_str(), path.c_str()) == 0;
      if (!renamed) error = errno;
    }
    if (!renamed) unlink(temporary.c_str());
    g_temporaries[slot].clear();
  }
  if (!renamed) {
    *cause = CauseOf(written ? "cannot rename its temporary into place" : "cannot write it", error);
    return false;
  }
  // The rename itself reaches the disk with its folder.
  int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
}

void RemoveTemporaries() {
  g_temporaryLock.lock();  // never given back: the program ends next
  for (const std::string& name : g_temporaries) {
    if (!name.empty()) unlink(name.c_str());
  }
}

}  // namespace quillmere
