// Builders of DDS, KTX and KTX2 texture files for tests and benchmarks, in
// the manner of test_files.h: a plain struct of the fields, whose defaults
// make a small valid file (one 4x4 BC1 block), and one function that lays
// them out as the file's bytes. Fields are written as given, even when they
// contradict the data, so that a test can build any hostile file.
#pragma once

#include <cstdint>
#include <vector>

#include "test_files.h"

constexpr uint32_t FourCcOf(const char (&code)[5]) {
  return uint32_t{static_cast<uint8_t>(code[0])} | uint32_t{static_cast<uint8_t>(code[1])} << 8 |
         uint32_t{static_cast<uint8_t>(code[2])} << 16 |
         uint32_t{static_cast<uint8_t>(code[3])} << 24;
}

// --- DDS ---------------------------------------------------------------------

// "DDS ", the 124-byte header, the DX10 header when dx10 is set, the data.
struct DdsFile {
  uint32_t headerSize = 124;
  uint32_t flags = 0x1007;  // caps, height, width, pixel format
  uint32_t width = 4, height = 4, pitch = 0, depth = 0, mipmapCount = 0;
  uint32_t pixelFlags = 0x4;  // a FourCC
  uint32_t fourCc = FourCcOf("DXT1");
  uint32_t bitCount = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  uint32_t caps = 0x1000, caps2 = 0;
  bool dx10 = false;
  uint32_t dxgiFormat = 71, dimension = 3, miscFlag = 0, arraySize = 1;
  uint32_t miscFlags2 = 0;      // its low bits the alpha mode: 1 straight, 2 premultiplied
  Bytes data = Bytes(8, 0x5A);  // every image, face by face, as stored
};
Bytes BuildDds(const DdsFile& file);
// The fields for a chain of `levels` (mipmap count flag set).
void SetDdsLevels(DdsFile* file, uint32_t levels);
// The fields of a pixel layout given by its masks.
void SetDdsMasks(DdsFile* file, uint32_t pixelFlags, uint32_t bitCount, uint32_t red,
                 uint32_t green, uint32_t blue, uint32_t alpha);
// The fields of a DX10 header in that DXGI format.
void SetDdsDx10(DdsFile* file, uint32_t dxgiFormat);
// The fields of a cube map with all six faces.
void SetDdsCube(DdsFile* file);

// --- KTX ---------------------------------------------------------------------

// The identifier, the 13 header fields, key/value pairs, then every level:
// its size, then each face with its padding. Uncompressed rows are padded
// to 4 bytes by the builder (rowBytes > 0 gives their unpadded length).
struct KtxFile {
  bool bigEndian = false;  // every 32-bit field, sizes included, stored the other way round
  uint32_t glType = 0, glTypeSize = 1, glFormat = 0;
  uint32_t glInternalFormat = 0x83F0, glBaseInternalFormat = 0x1907;
  uint32_t width = 4, height = 4, depth = 0, arrayElements = 0, faces = 1, levels = 1;
  std::vector<Bytes> keyValues;  // each "key\0value\0", padded by the builder
  // images[level][face], rows unpadded; each level's size field is the
  // face's stored size unless imageSizes gives one.
  std::vector<std::vector<Bytes>> images = {{Bytes(8, 0x5A)}};
  std::vector<int64_t> imageSizes;  // per level; -1 or missing: automatic
  uint32_t rowBytes = 0;            // uncompressed: the unpadded bytes of level 0's rows
};
Bytes BuildKtx(const KtxFile& file);
// "KTXorientation\0VALUE\0".
Bytes KtxOrientation(const char* value);

// --- KTX2 --------------------------------------------------------------------

// The identifier, the header, the index, the level index, the data format
// descriptor, key/value data, then the levels, the smallest first (as
// writers lay them out), each Zstandard-compressed when scheme is 2.
struct Ktx2File {
  uint32_t vkFormat = 131, typeSize = 1, width = 4, height = 4, depth = 0, layers = 0, faces = 1;
  uint32_t levelCount = 1;  // as stored in the header
  uint32_t scheme = 0;
  uint8_t colourModel = 128;  // KHR_DF_MODEL_BC1A; 166 is UASTC
  uint8_t dfdFlags = 0;       // the descriptor's flags: 1 is alpha premultiplied
  std::vector<Bytes> keyValues;
  std::vector<Bytes> levels = {Bytes(8, 0x5A)};  // each level's faces, one after another
  // Index entries of their own in place of the automatic ones, when given.
  std::vector<uint64_t> offsets, lengths, uncompressedLengths;
};
Bytes BuildKtx2(const Ktx2File& file);
