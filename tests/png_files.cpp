/*
 * Builds PNG files in memory, byte by byte, from a list of chunks. Raw rows go through
 * FilterPngRows, then PngData, which compresses them into one IDAT chunk. BuildPng writes the
 * chunks in the order given and checks nothing, so the caller supplies the header first and
 * kPngEnd last.
 */
#include "png_files.h"

#include <libdeflate.h>

#include <cstdlib>

namespace {

// The checksum covers the type and the data but not the length; type must hold at least four
// characters.
uint32_t ChunkCrc(const std::string& type, const Bytes& data) {
  uint32_t crc = libdeflate_crc32(0, type.data(), 4);
  // libdeflate takes a null buffer as a request for the starting value.
  return data.empty() ? crc : libdeflate_crc32(crc, data.data(), data.size());
}

void PutBe32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Ties go to a, then b, as the PNG format requires.
int Paeth(int a, int b, int c) {
  int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

const PngChunk kPngEnd = {"IEND", {}, false};

Bytes BuildPng(const std::vector<PngChunk>& chunks) {
  Bytes file = {137, 'P', 'N', 'G', 13, 10, 26, 10};
  for (const PngChunk& c : chunks) {
    PutBe32(&file, static_cast<uint32_t>(c.data.size()));
    file.insert(file.end(), c.type.begin(), c.type.end());
    file.insert(file.end(), c.data.begin(), c.data.end());
    // Flipping the lowest bit guarantees a wrong checksum.
    PutBe32(&file, ChunkCrc(c.type, c.data) ^ (c.badCrc ? 1u : 0u));
  }
  return file;
}

PngChunk PngHeader(uint32_t width, uint32_t height, int depth, int colour, int interlace) {
  Bytes d;
  PutBe32(&d, width);
  PutBe32(&d, height);
  d.insert(d.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colour), 0, 0,
                     static_cast<uint8_t>(interlace)});
  return {"IHDR", d, false};
}

Bytes ZlibOf(const Bytes& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
  // Cuts the worst-case buffer down to the bytes actually written.
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

PngChunk PngData(const Bytes& filteredRows) {
  return {"IDAT", ZlibOf(filteredRows), false};
}

// Needs a nonzero rowBytes that divides rows.size(). Predictions come from the unfiltered rows,
// with 0 for neighbours outside the picture.
Bytes FilterPngRows(const Bytes& rows, size_t rowBytes, size_t bytesPerPixel, int filter) {
  Bytes out;
  for (size_t y = 0; y * rowBytes < rows.size(); ++y) {
    const uint8_t* row = &rows[y * rowBytes];
    const uint8_t* above = y > 0 ? row - rowBytes : nullptr;
    out.push_back(static_cast<uint8_t>(filter));
    for (size_t i = 0; i < rowBytes; ++i) {
      int a = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0, b = above ? above[i] : 0;
      int c = above && i >= bytesPerPixel ? above[i - bytesPerPixel] : 0;
      int predicted = filter == 1   ? a
                      : filter == 2 ? b
                      : filter == 3 ? (a + b) / 2
                      : filter == 4 ? Paeth(a, b, c)
                                    : 0;
      // Wraps modulo 256: 3 less a prediction of 5 is stored as 254.
      out.push_back(static_cast<uint8_t>(row[i] - predicted));
    }
  }
  return out;
}
