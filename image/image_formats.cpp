// The format table: every kind of file the library reads, in the order a
// signature is tried (TGA's guess after every format whose files it could
// take for its own).

#include <cstring>

#include "image_core.h"
#include "texture_container.h"

namespace quillmere {
namespace {

int HasBmpSignature(const unsigned char* data, size_t size) {
  return size >= 2 && data[0] == 'B' && data[1] == 'M';
}

// Manufacturer 10, a version byte of 0 to 5, and run-length encoding 1.
int HasPcxSignature(const unsigned char* data, size_t size) {
  return size >= 3 && data[0] == 0x0A && data[1] <= 5 && data[2] == 1;
}

// The eight bytes every PNG file begins with.
int HasPngSignature(const unsigned char* data, size_t size) {
  static const unsigned char kPng[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
  return size >= 8 && memcmp(data, kPng, 8) == 0;
}

// TGA has no magic number: a header whose map type, image type and depth
// are among those that writers use.
int HasTgaSignature(const unsigned char* data, size_t size) {
  if (size < 18) return 0;
  unsigned mapType = data[1], imageType = data[2], bits = data[16];
  bool knownType = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 ||
                   imageType == 10 || imageType == 11;
  bool knownDepth = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
  return mapType <= 1 && knownType && knownDepth;
}

// SOI, then the 0xFF that begins the next marker.
int HasJpegSignature(const unsigned char* data, size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// The four bytes every QOI file begins with.
int HasQoiSignature(const unsigned char* data, size_t size) {
  return size >= 4 && memcmp(data, "qoif", 4) == 0;
}

// P1 to P6, then the whitespace or comment that must follow the magic.
int HasPnmSignature(const unsigned char* data, size_t size) {
  if (size < 3 || data[0] != 'P' || data[1] < '1' || data[1] > '6') return 0;
  unsigned char c = data[2];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '#';
}

// GIF87a or GIF89a.
int HasGifSignature(const unsigned char* data, size_t size) {
  return size >= 6 && (memcmp(data, "GIF87a", 6) == 0 || memcmp(data, "GIF89a", 6) == 0);
}

// "RIFF", the chunk's size, then "WEBP".
int HasWebpSignature(const unsigned char* data, size_t size) {
  return size >= 12 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WEBP", 4) == 0;
}

// "8BPS", then version 1 (PSD) or 2 (PSB, which the reader refuses by name).
int HasPsdSignature(const unsigned char* data, size_t size) {
  return size >= 6 && memcmp(data, "8BPS", 4) == 0 && data[4] == 0 &&
         (data[5] == 1 || data[5] == 2);
}

#if defined(QUILLMERE_HAVE_AVIF)
// An ISO media file's ftyp box whose major brand, or one of whose
// compatible brands, is AVIF's: "avif" for still pictures, "avis" for
// sequences.
int HasAvifSignature(const unsigned char* data, size_t size) {
  if (size < 16 || memcmp(data + 4, "ftyp", 4) != 0) return 0;
  size_t box = size_t{data[0]} << 24 | size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3];
  if (box > size) box = size;
  for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
    if (memcmp(data + at, "avif", 4) == 0 || memcmp(data + at, "avis", 4) == 0) return 1;
  }
  return 0;
}
#endif

#if defined(QUILLMERE_HAVE_JXL)
// A bare codestream (FF 0A) or the container's signature box.
int HasJxlSignature(const unsigned char* data, size_t size) {
  static const unsigned char kContainer[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 13, 10, 0x87, 10};
  return (size >= 2 && data[0] == 0xFF && data[1] == 0x0A) ||
         (size >= 12 && memcmp(data, kContainer, 12) == 0);
}
#endif

const char* const kBmpEndings[] = {"bmp", nullptr};
const char* const kPcxEndings[] = {"pcx", nullptr};
const char* const kTgaEndings[] = {"tga", nullptr};
const char* const kJpegEndings[] = {"jpg", "jpeg", nullptr};
const char* const kDdsEndings[] = {"dds", nullptr};
const char* const kKtxEndings[] = {"ktx", nullptr};
const char* const kKtx2Endings[] = {"ktx2", nullptr};
const char* const kPngEndings[] = {"png", nullptr};
const char* const kQoiEndings[] = {"qoi", nullptr};
const char* const kPnmEndings[] = {"pnm", "ppm", "pgm", "pbm", nullptr};
const char* const kGifEndings[] = {"gif", nullptr};
const char* const kWebpEndings[] = {"webp", nullptr};
const char* const kPsdEndings[] = {"psd", nullptr};
const char* const kAvifEndings[] = {"avif", nullptr};
const char* const kJxlEndings[] = {"jxl", nullptr};

bool EndsWith(const char* name, size_t length, const char* ending) {
  size_t endingLength = strlen(ending);
  if (length < endingLength) return false;
  const char* tail = name + length - endingLength;
  for (size_t i = 0; i < endingLength; ++i) {
    char c = tail[i], lower = ending[i];
    bool isLetter = lower >= 'a' && lower <= 'z';
    if (c != lower && !(isLetter && c == lower - 'a' + 'A')) return false;
  }
  return true;
}

// Kept inside the library: a program built against fewer fields would
// step through the rows with the wrong size (GetImageFormat hands out one
// row at a time instead).
const ImageFormat kImageFormats[] = {
    {"BMP", kBmpEndings, HasBmpSignature, ReadBmp, ReadBmpFromMemory, nullptr, nullptr},
    {"PCX", kPcxEndings, HasPcxSignature, ReadPcx, ReadPcxFromMemory, nullptr, nullptr},
    {"JPEG", kJpegEndings, HasJpegSignature, ReadJpeg, ReadJpegFromMemory, nullptr, nullptr},
    {"PNG", kPngEndings, HasPngSignature, ReadPng, ReadPngFromMemory, nullptr, nullptr},
    // The containers' signatures are exact, so they come before TGA's guess.
    {"DDS", kDdsEndings, HasDdsSignature, nullptr, nullptr, ReadDdsTexture,
     ReadDdsTextureFromMemory},
    {"KTX", kKtxEndings, HasKtxSignature, nullptr, nullptr, ReadKtxTexture,
     ReadKtxTextureFromMemory},
    {"KTX2", kKtx2Endings, HasKtx2Signature, nullptr, nullptr, ReadKtx2Texture,
     ReadKtx2TextureFromMemory},
    {"TGA", kTgaEndings, HasTgaSignature, ReadTga, ReadTgaFromMemory, nullptr, nullptr},
    // No TGA header is taken for these (its second byte, the map type, is
    // 0 or 1), so they come after it and the rows above keep their numbers.
    {"QOI", kQoiEndings, HasQoiSignature, ReadQoi, ReadQoiFromMemory, nullptr, nullptr},
    {"PNM", kPnmEndings, HasPnmSignature, ReadPnm, ReadPnmFromMemory, nullptr, nullptr},
    {"GIF", kGifEndings, HasGifSignature, ReadGif, ReadGifFromMemory, nullptr, nullptr},
    {"WebP", kWebpEndings, HasWebpSignature, ReadWebp, ReadWebpFromMemory, nullptr, nullptr},
    {"PSD", kPsdEndings, HasPsdSignature, ReadPsd, ReadPsdFromMemory, nullptr, nullptr},
// Rows of the readers whose libraries are optional, in the builds that
// found them.
#if defined(QUILLMERE_HAVE_AVIF)
    {"AVIF", kAvifEndings, HasAvifSignature, ReadAvif, ReadAvifFromMemory, nullptr, nullptr},
#endif
#if defined(QUILLMERE_HAVE_JXL)
    {"JPEG XL", kJxlEndings, HasJxlSignature, ReadJxl, ReadJxlFromMemory, nullptr, nullptr},
#endif
};

const uint32_t kImageFormatCount = sizeof kImageFormats / sizeof kImageFormats[0];

}  // namespace
}  // namespace quillmere

uint32_t GetImageFormatCount() {
  return quillmere::kImageFormatCount;
}

const ImageFormat* GetImageFormat(uint32_t i) {
  return i < quillmere::kImageFormatCount ? &quillmere::kImageFormats[i] : nullptr;
}

const ImageFormat* FindImageFormat(const char* name) {
  if (!name) return nullptr;
  size_t length = strlen(name);
  for (const ImageFormat& format : quillmere::kImageFormats) {
    for (const char* const* ending = format.endings; *ending; ++ending) {
      if (quillmere::EndsWith(name, length, *ending)) return &format;
    }
  }
  return nullptr;
}

const ImageFormat* SniffImageFormat(const unsigned char* data, size_t size) {
  if (!data) return nullptr;
  for (const ImageFormat& format : quillmere::kImageFormats) {
    if (format.hasSignature(data, size)) return &format;
  }
  return nullptr;
}
