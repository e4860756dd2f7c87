/*
 * Serialises DDS, KTX and KTX2 texture files into byte vectors from plain description structs. For
 * DDS, the setter helpers first edit a DdsFile, and BuildDds then writes its fields out in header
 * order. The KTX and KTX2 builders also derive sizes, padding and offsets from the image data, but
 * let the description replace some of them. Header fields are written without being checked
 * against the data, so a description can produce a file that contradicts itself.
 */
#include "texture_files.h"

#include <zstd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The low word goes first, which keeps the 64-bit value little-endian as KTX2 requires.
void PutU64(Bytes* out, uint64_t value) {
  PutU32(out, static_cast<uint32_t>(value));
  PutU32(out, static_cast<uint32_t>(value >> 32));
}

void Pad4(Bytes* out) {
  while (out->size() % 4) out->push_back(0);
}

uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

Bytes BuildDds(const DdsFile& file) {
  Bytes out = {'D', 'D', 'S', ' '};
  PutU32(&out, file.headerSize);
  PutU32(&out, file.flags);
  PutU32(&out, file.height);
  PutU32(&out, file.width);
  PutU32(&out, file.pitch);
  PutU32(&out, file.depth);
  PutU32(&out, file.mipmapCount);
  // The reserved words must be present: with them the header after the magic comes to 124 bytes.
  for (int i = 0; i < 11; ++i) PutU32(&out, 0);
  PutU32(&out, 32);
  PutU32(&out, file.pixelFlags);
  PutU32(&out, file.fourCc);
  PutU32(&out, file.bitCount);
  for (uint32_t mask : file.masks) PutU32(&out, mask);
  PutU32(&out, file.caps);
  PutU32(&out, file.caps2);
  for (int i = 0; i < 3; ++i) PutU32(&out, 0);
  // The extension header sits between the main header and the pixels, so leaving dx10 false moves
  // the data 20 bytes earlier.
  if (file.dx10) {
    PutU32(&out, file.dxgiFormat);
    PutU32(&out, file.dimension);
    PutU32(&out, file.miscFlag);
    PutU32(&out, file.arraySize);
    PutU32(&out, file.miscFlags2);
  }
  PutBytes(&out, file.data);
  return out;
}

void SetDdsLevels(DdsFile* file, uint32_t levels) {
  file->flags |= 0x20000;
  file->caps |= 0x400008;  // complex, mipmap
  file->mipmapCount = levels;
}

// Clears fourCc but leaves dx10 alone, so after SetDdsDx10 the extension header would still be
// written.
void SetDdsMasks(DdsFile* file, uint32_t pixelFlags, uint32_t bitCount, uint32_t red,
                 uint32_t green, uint32_t blue, uint32_t alpha) {
  file->pixelFlags = pixelFlags;
  file->fourCc = 0;
  file->bitCount = bitCount;
  file->masks[0] = red;
  file->masks[1] = green;
  file->masks[2] = blue;
  file->masks[3] = alpha;
}

void SetDdsDx10(DdsFile* file, uint32_t dxgiFormat) {
  file->pixelFlags = 0x4;
  file->fourCc = FourCcOf("DX10");
  file->dx10 = true;
  file->dxgiFormat = dxgiFormat;
}

void SetDdsCube(DdsFile* file) {
  file->caps |= 0x8;
  // 0x200 marks a cube map and 0xFC00 sets the six bits that declare each face present.
  file->caps2 = 0x200 | 0xFC00;
}

// Key and value each end in a zero byte, and both count towards the pair's size: "S=r,T=d" gives
// 15 + 7 + 1 = 23 bytes.
Bytes KtxOrientation(const char* value) {
  Bytes pair = {'K', 'T', 'X', 'o', 'r', 'i', 'e', 'n', 't', 'a', 't', 'i', 'o', 'n', 0};
  for (const char* c = value; *c; ++c) pair.push_back(static_cast<uint8_t>(*c));
  pair.push_back(0);
  return pair;
}

Bytes BuildKtx(const KtxFile& file) {
  Bytes out = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
  // Only the 32-bit words are swapped for big-endian files; image bytes are stored in the order
  // supplied.
  auto put = [&](uint32_t value) { PutU32(&out, file.bigEndian ? Swap32(value) : value); };
  Bytes keyValues;
  for (const Bytes& pair : file.keyValues) {
    // The recorded size excludes the padding, while the total in the header includes it. A 23-byte
    // pair records 23 but takes up 4 + 24 bytes.
    PutU32(&keyValues, file.bigEndian ? Swap32(static_cast<uint32_t>(pair.size()))
                                      : static_cast<uint32_t>(pair.size()));
    PutBytes(&keyValues, pair);
    Pad4(&keyValues);
  }
  for (uint32_t value :
       {0x04030201u, file.glType, file.glTypeSize, file.glFormat, file.glInternalFormat,
        file.glBaseInternalFormat, file.width, file.height, file.depth, file.arrayElements,
        file.faces, file.levels, static_cast<uint32_t>(keyValues.size())}) {
    put(value);
  }
  PutBytes(&out, keyValues);
  for (size_t level = 0; level < file.images.size(); ++level) {
    // Rows padded to 4 bytes: the level's row length halves with its width.
    uint32_t rowBytes = 0, pixelBytes = 0, levelWidth = file.width >> level;
    if (levelWidth == 0) levelWidth = 1;
    if (file.rowBytes) {
      // rowBytes is the unpadded row length of level 0. With width 5 and rowBytes 15, a pixel
      // takes 3 bytes, so level 1 is 2 pixels wide with 6-byte rows, each padded to 8.
      pixelBytes = file.rowBytes / file.width;
      rowBytes = levelWidth * pixelBytes;
    }
    std::vector<Bytes> faces;
    for (const Bytes& image : file.images[level]) {
      Bytes stored;
      if (rowBytes == 0) {
        stored = image;
      } else {
        for (size_t at = 0; at < image.size(); at += rowBytes) {
          // The min stops a short last row from reading past the end of the image.
          stored.insert(stored.end(), image.begin() + at,
                        image.begin() + std::min(image.size(), at + rowBytes));
          Pad4(&stored);
        }
      }
      faces.push_back(stored);
    }
    // A negative or absent entry means the size is computed from the first face after row padding;
    // any other entry is written even if it disagrees with the data.
    int64_t size = level < file.imageSizes.size() ? file.imageSizes[level] : -1;
    if (size < 0) size = faces.empty() ? 0 : static_cast<int64_t>(faces[0].size());
    put(static_cast<uint32_t>(size));
    for (const Bytes& face : faces) {
      PutBytes(&out, face);
      Pad4(&out);
    }
  }
  return out;
}

Bytes BuildKtx2(const Ktx2File& file) {
  size_t levelCount = file.levels.size();
  // The stored form of each level.
  std::vector<Bytes> stored;
  for (const Bytes& level : file.levels) {
    if (file.scheme != 2) {
      stored.push_back(level);
      continue;
    }
    // ZSTD_compressBound gives the worst-case size, so the buffer is large enough and is then cut
    // to the bytes actually produced.
    Bytes packed(ZSTD_compressBound(level.size()));
    size_t made = ZSTD_compress(packed.data(), packed.size(), level.data(), level.size(), 19);
    if (ZSTD_isError(made)) abort();
    packed.resize(made);
    stored.push_back(packed);
  }
  // The data format descriptor: its total size, then one basic block of 24
  // bytes and no samples, which is all a reader that does not transcode
  // looks at (the colour model).
  Bytes dfd;
  PutU32(&dfd, 28);
  PutU32(&dfd, 0);             // vendor Khronos, type basic
  PutU32(&dfd, 2 | 24 << 16);  // version 2, block size 24
  dfd.push_back(file.colourModel);
  dfd.push_back(1);  // primaries BT.709
  dfd.push_back(1);  // transfer linear
  dfd.push_back(file.dfdFlags);
  for (int i = 0; i < 12; ++i) dfd.push_back(0);
  Bytes keyValues;
  for (const Bytes& pair : file.keyValues) {
    PutU32(&keyValues, static_cast<uint32_t>(pair.size()));
    PutBytes(&keyValues, pair);
    Pad4(&keyValues);
  }
  // The fixed header is 80 bytes and each level index entry 24. With two levels and no key-values,
  // the descriptor starts at 128 and ends at 156, so level data starts at 160.
  uint64_t dfdOffset = 80 + 24 * levelCount;
  uint64_t kvdOffset = dfdOffset + dfd.size();
  uint64_t dataOffset = kvdOffset + keyValues.size();
  while (dataOffset % 16) ++dataOffset;
  // The smallest level first.
  std::vector<uint64_t> offsets(levelCount);
  uint64_t at = dataOffset;
  // Offsets are handed out from the last level back to level 0, each rounded up to 16. If level 1
  // holds 20 bytes at 160, level 0 starts at 192.
  for (size_t i = levelCount; i-- > 0;) {
    offsets[i] = at;
    at += stored[i].size();
    while (at % 16) ++at;
  }
  Bytes out = {0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, '\r', '\n', 0x1A, '\n'};
  // file.levelCount is written as given, whereas the index length follows the number of levels
  // supplied.
  for (uint32_t value : {file.vkFormat, file.typeSize, file.width, file.height, file.depth,
                         file.layers, file.faces, file.levelCount, file.scheme}) {
    PutU32(&out, value);
  }
  PutU32(&out, static_cast<uint32_t>(dfdOffset));
  PutU32(&out, static_cast<uint32_t>(dfd.size()));
  // A file with no key-values records offset 0 rather than the position they would have had.
  PutU32(&out, keyValues.empty() ? 0 : static_cast<uint32_t>(kvdOffset));
  PutU32(&out, static_cast<uint32_t>(keyValues.size()));
  // Offset and length of the supercompression global data, which is absent here.
  PutU64(&out, 0);
  PutU64(&out, 0);
  for (size_t i = 0; i < levelCount; ++i) {
    // Overrides change only the index entry; the data still goes to the computed offset.
    PutU64(&out, i < file.offsets.size() ? file.offsets[i] : offsets[i]);
    PutU64(&out, i < file.lengths.size() ? file.lengths[i] : stored[i].size());
    PutU64(&out, i < file.uncompressedLengths.size() ? file.uncompressedLengths[i]
                                                     : file.levels[i].size());
  }
  PutBytes(&out, dfd);
  PutBytes(&out, keyValues);
  for (size_t i = levelCount; i-- > 0;) {
    // Walking in the same reverse order keeps the offsets rising, so resize only ever grows the
    // file, filling alignment gaps with zeros.
    out.resize(offsets[i], 0);
    PutBytes(&out, stored[i]);
  }
  return out;
}
