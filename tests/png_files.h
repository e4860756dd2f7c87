// PNG files built in the tests, chunk by chunk, for what encoders never
// write: any chunk order, any CRC, any filter on any row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_files.h"

struct PngChunk {
  std::string type;  // four letters
  Bytes data;
  bool badCrc;  // the CRC written with one bit flipped
};

// The signature, then each chunk with its length and CRC.
Bytes BuildPng(const std::vector<PngChunk>& chunks);

PngChunk PngHeader(uint32_t width, uint32_t height, int depth, int colour, int interlace = 0);
// One IDAT holding the zlib stream of the filtered rows.
PngChunk PngData(const Bytes& filteredRows);
extern const PngChunk kPngEnd;

// A zlib stream of the bytes (libdeflate's compressor, level 6).
Bytes ZlibOf(const Bytes& raw);

// Rows of rowBytes, each filtered as an encoder would with filter 0 to 4
// (bytesPerPixel as the filters count it), behind its filter byte.
Bytes FilterPngRows(const Bytes& rows, size_t rowBytes, size_t bytesPerPixel, int filter);
