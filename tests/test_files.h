// Builders of BMP, PCX and TGA files for tests and benchmarks. Each format
// has a plain struct of its fields, whose defaults make a small valid file,
// and one function that lays the fields out as the file's bytes. Header
// fields are written as given, even when they contradict the rest, so that
// a test can build any hostile file; the fields marked "automatic" are
// worked out from the data unless set to a value of their own.
//
// No test framework is needed: the benchmark links this too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

typedef std::vector<uint8_t> Bytes;

// Little-endian fields, appended.
void PutU8(Bytes* out, unsigned value);
void PutU16(Bytes* out, unsigned value);
void PutU32(Bytes* out, uint32_t value);
void PutBytes(Bytes* out, const Bytes& more);
// The parts one after another.
Bytes Join(std::initializer_list<Bytes> parts);
// The first size bytes (all of them when there are fewer): a file cut short.
Bytes Cut(Bytes bytes, size_t size);
// size bytes of noise from a linear congruential generator, the same for
// the same seed.
Bytes Noise(size_t size, uint32_t seed);

// --- BMP ---------------------------------------------------------------------

// A 14-byte file header, an information header, a colour table, an optional
// gap, then the pixel rows. The default is a 1 x 1 picture of 24 bits.
struct BmpFile {
  int32_t width = 1, height = 1;  // a negative height stores rows top first
  uint16_t planes = 1;
  uint16_t bitsPerPixel = 24;
  // The information header's size field. That many bytes are written (the
  // fields beyond it are dropped, masks and zeros fill it up), except that
  // a size of 64 KiB or more writes 40.
  uint32_t headerSize = 40;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  uint32_t coloursImportant = 0;
  Bytes masks;        // bit masks as stored, after the first 40 header bytes
  Bytes colourTable;  // 4-byte entries as stored: blue, green, red, unused
  size_t gap = 0;     // bytes of gapByte between the colour table and the rows
  uint8_t gapByte = 0xAB;
  int64_t pixelOffset = -1;              // automatic (-1): where the rows begin
  int64_t fileSize = -1;                 // automatic (-1): the length of the whole file
  int64_t imageSize = -1;                // automatic (-1): the bytes of the rows
  Bytes pixels = {0x10, 0x20, 0x30, 0};  // the rows as stored, filler included
};
Bytes BuildBmp(const BmpFile& file);

// An OS/2 1.x file, which BmpFile does not lay out: its 12-byte header holds
// 16-bit sizes, and its colour table has 3-byte entries (blue, green, red).
// pixelOffset -1 is automatic.
Bytes BuildCoreBmp(uint16_t width, uint16_t height, uint16_t bits, const Bytes& table,
                   const Bytes& rows, int64_t pixelOffset = -1);

// Rows as BMP stores them: each row's bytes, then filler up to a multiple
// of 4 bytes.
Bytes BmpRows(const std::vector<Bytes>& rows, uint8_t filler = 0);
// A colour table of 256 entries where entry i is blue = green = red = i.
Bytes BmpGreyTable();
// A colour table from red, green, blue triples (stored blue first).
Bytes BmpColourTable(const Bytes& rgb);
// Fields for a true-colour or a colour-table picture; rows as stored.
BmpFile BmpTrueColour(int32_t width, int32_t height, uint16_t bitsPerPixel, const Bytes& pixels);
BmpFile BmpIndexed(int32_t width, int32_t height, const Bytes& colourTable, const Bytes& pixels);

// --- PCX ---------------------------------------------------------------------

// The 128-byte header, the run-length coded scanlines, then the end palette
// when asked for. The default is a 1 x 1 picture of one plane with an end
// palette.
struct PcxFile {
  uint8_t manufacturer = 10, version = 5, encoding = 1, bitsPerPixel = 8;
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // the picture's bounds, inclusive
  uint16_t hdpi = 72, vdpi = 72;
  Bytes headerPalette;  // up to 48 bytes at offset 16; zeros when empty
  uint8_t planes = 1;
  uint16_t bytesPerLine = 1;  // stored as a signed 16-bit value by some encoders
  uint16_t paletteInfo = 1;
  // One entry per plane line, in file order (row by row, plane by plane);
  // each is run-length coded on its own.
  std::vector<Bytes> scanlines = {{0}};
  // Coded data used as given, in place of the scanlines, when not empty.
  Bytes data;
  bool endPalette = true;
  uint8_t paletteMarker = 12;
  Bytes palette;  // the 768 palette bytes; the grey ramp when empty
  Bytes tail;     // anything after the rest
};
Bytes BuildPcx(const PcxFile& file);

// The run-length code of one plane line: runs of up to 63, and a value of
// 0xC0 or more always as a run.
Bytes PcxRuns(const Bytes& line);
// Fields for a width x height picture at the origin; the scanlines are left
// to the caller.
PcxFile PcxPicture(int width, int height, int planes, int bytesPerLine);

// --- TGA ---------------------------------------------------------------------

// The 18-byte header, the image ID, the colour map, then the pixels, raw
// (types 1 and 2) or as run-length packets (types 9 and 10). The default is
// a 1 x 1 picture of type 2 and 24 bits.
struct TgaFile {
  int idLength = -1;  // automatic (-1): the image ID's length
  int mapType = -1;   // automatic (-1): 1 when a colour map is given, else 0
  uint8_t imageType = 2;
  uint16_t mapFirst = 0;
  int mapLength = -1;  // automatic (-1): the colour map's entries
  uint8_t mapEntryBits = 0;
  uint16_t xOrigin = 0, yOrigin = 0;
  uint16_t width = 1, height = 1;
  uint8_t pixelBits = 24;
  uint8_t descriptor = 0;
  Bytes imageId;
  Bytes colourMap;  // entries as stored
  // Pixel values (colour-map indices for types 1 and 9) as stored, in file
  // order; for types 9 and 10 the builder codes them in packets that keep
  // within a row.
  Bytes pixels = {0x10, 0x20, 0x30};
  // Packets used as given, in place of the pixels, when not empty.
  Bytes packets;
  Bytes tail;  // anything after the pixels (a footer)
};
Bytes BuildTga(const TgaFile& file);

// Run-length packets for values of valueBytes each: runs of two or more
// equal values as run packets, the rest as raw packets, at most 128 values
// a packet and no packet across a row of rowValues values.
Bytes TgaPackets(const Bytes& values, int valueBytes, int rowValues);
// Fields for a true-colour picture (types 2 and 10) and for a colour-mapped
// one (types 1 and 9, 8-bit indices).
TgaFile TgaTrueColour(uint8_t imageType, uint16_t width, uint16_t height, uint8_t pixelBits,
                      const Bytes& pixels);
TgaFile TgaMapped(uint8_t imageType, uint16_t width, uint16_t height, uint8_t mapEntryBits,
                  const Bytes& colourMap, const Bytes& indices);
