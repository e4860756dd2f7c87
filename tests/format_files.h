// Builders of QOI, PNM, GIF and PSD files for tests and benchmarks, in the
// manner of test_files.h: header fields written as given, so that a test
// can build any hostile file, and encoders of our own where no common tool
// writes what a test needs.
//
// No test framework is needed: the benchmark links this too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_files.h"

// --- QOI ---------------------------------------------------------------------

// The 14-byte header, the operations as given, then the end marker.
Bytes QoiFile(uint32_t width, uint32_t height, unsigned channels, unsigned colourSpace,
              const Bytes& operations);
// A whole file: pixels (rows top first, 3 or 4 channels) coded with every
// operation QOI has, as an encoder codes them: runs, then the index, then
// the small and the middling differences, then whole pixels.
Bytes EncodeQoi(const Bytes& pixels, uint32_t width, uint32_t height, unsigned channels,
                unsigned colourSpace = 0);

// --- GIF ---------------------------------------------------------------------

// LZW codes of minCodeBits-bit roots packed as GIF packs them (low bits
// first), each code as wide as the decoder's table then makes it: the
// codes as given, clear and end codes among them, none added.
Bytes PackGifCodes(unsigned minCodeBits, const std::vector<unsigned>& codes);
// The LZW code of indices as an encoder makes it: a clear code first, the
// longest string in the table each time, a clear code again when the table
// is full, the end code last.
Bytes EncodeGifLzw(unsigned minCodeBits, const Bytes& indices);
// Data in sub-blocks of at most `most` bytes (255 at most), then the empty
// one that ends them.
Bytes GifSubBlocks(const Bytes& data, size_t most = 255);
// "GIF89a", the logical screen descriptor (the global table's flags from
// the table given: none when empty, else its size rounded up to a power of
// 2 and padded with black), the table, then the blocks as given and the
// trailer.
Bytes GifFile(uint16_t screenWidth, uint16_t screenHeight, const Bytes& globalTable,
              const Bytes& blocks);
// An image descriptor, its local table (as for the global one), the code
// size and the data: the indices (rows in the order stored) coded by
// EncodeGifLzw in sub-blocks.
Bytes GifImage(uint16_t left, uint16_t top, uint16_t width, uint16_t height, bool interlaced,
               const Bytes& localTable, unsigned minCodeBits, const Bytes& indices);
// A graphic control extension with a transparent index, or none (-1).
Bytes GifControl(int transparent);

// --- WebP --------------------------------------------------------------------

// A chunk: its four-letter name, the payload's length, the payload, and a
// pad byte after an odd one.
Bytes WebpChunk(const char* name, const Bytes& payload);
// "RIFF", the size of what follows, "WEBP", then the chunks as given.
Bytes WebpFile(const Bytes& chunks);
// The payload of a VP8L chunk for a picture of one colour: no transform, no
// colour cache, five prefix codes of one symbol each, so that every pixel
// takes no bits at all and any size is a few bytes.
Bytes WebpOneColourLossless(uint32_t width, uint32_t height, bool alpha, uint8_t r, uint8_t g,
                            uint8_t b, uint8_t a);
// The payload of a VP8 chunk: a shown key frame's ten-byte header (its
// first partition said to be 1 byte long) for the size given, then the
// bytes as given.
Bytes WebpLossyFrame(uint16_t width, uint16_t height, const Bytes& data);

// --- PSD ---------------------------------------------------------------------

// A PSD file as its fields say: the header, the three sections (each
// written with its length), the compression and the data as given.
struct PsdFile {
  uint16_t version = 1;
  uint16_t channels = 3;
  uint32_t width = 1, height = 1;
  uint16_t depth = 8;
  uint16_t mode = 3;  // 1 grey, 3 RGB, 4 CMYK
  Bytes modeData, resources, layers;
  uint16_t compression = 0;  // 0 raw, 1 PackBits
  Bytes data;
};
Bytes BuildPsd(const PsdFile& file);
// One row coded as PackBits: runs of 3 or more as repeats, the rest as
// literals, neither longer than 128.
Bytes PackBits(const Bytes& row);
// The merged picture's data: planes (one a channel, rows top first, 1 or 2
// bytes a sample as stored) raw, or each row PackBits-coded after the
// table of their byte counts.
Bytes PsdData(const std::vector<Bytes>& planes, uint32_t height, bool runLength);
// A whole file of the planes given (their channels, the mode, the depth).
Bytes PsdOf(const std::vector<Bytes>& planes, uint32_t width, uint32_t height, uint16_t depth,
            uint16_t mode, bool runLength);
