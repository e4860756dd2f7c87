/*
 * Checks a BMP reader against files built byte by byte and files written by ImageMagick and
 * Pillow. The small builders at the top turn a layout into file bytes. Tables of cases pair those
 * bytes with the pixels, or the message and cause, that must come back, and parameterised tests
 * write the bytes to a temporary file and decode it. Expected pixels are R, G, B (and A), or one
 * grey byte, packed without filler and bottom row first. The remaining tests watch out-parameters,
 * address space and heap blocks, to show that a refusal comes before a large allocation.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "read_both.h"
#include "test_support.h"

namespace {

// Compared whole, newline included. It also covers a coding the reader knows but meets at the
// wrong depth, such as RLE8 at 24 bits.
const char* const kCompressedMessage =
    "[ERROR] This bitmap loader does not support compressed files (yet)\n";
const char* const kBitDepthMessage = "[ERROR] bitmap loader does not support this bit depth\n";
const uint8_t kFillerByte = 0xEE;  // never a pixel value in these cases

// One stored row: its pixel bytes and the filler up to a multiple of 4.
Bytes Row(Bytes bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(kFillerByte);
  return bytes;
}
Bytes Rows(const std::vector<Bytes>& rows) {
  return BmpRows(rows, kFillerByte);
}

// Colour tables: entry i as blue, green, red, unused.
template <typename EntryOf>
Bytes Table(int entries, EntryOf entryOf) {
  Bytes table;
  // Entries are laid end to end, so with four bytes an entry, entry i starts at byte 4 * i.
  // ReadCases relies on this when it changes a single component.
  for (int i = 0; i < entries; ++i) PutBytes(&table, entryOf(i));
  return table;
}

// The file of a layout, after an optional change to it.
Bytes Bmp(BmpFile f, void (*change)(BmpFile*) = nullptr) {
  // The layout came in by value, so a change touches this copy alone. One layout can therefore
  // serve many cases, each with its own edit, without one case leaking into the next.
  if (change) change(&f);
  return BuildBmp(f);
}

// The order is red, green, blue, alpha, whatever bits the masks name. An alpha mask of 0 says that
// the pixels carry no alpha.
Bytes Masks(uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
  Bytes masks;
  for (uint32_t mask : {red, green, blue, alpha}) PutU32(&masks, mask);
  return masks;
}
// The masks of plain B, G, R, A bytes, as ImageMagick writes them.
Bytes PlainBgraMasks() {
  return Masks(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
}

// A 16-entry table: entry i is red 16 i, green 100 + i, blue 255 - i.
Bytes Colours16() {
  // Entry 5 is stored as the bytes 250, 105, 80, 0 and must come out as red 80, green 105, blue
  // 250. The three components differ in each entry, so swapped channels show up.
  return Table(16, [](int i) {
    return Bytes{uint8_t(255 - i), uint8_t(100 + i), uint8_t(16 * i), 0};
  });
}
// What indices come out as through it.
Bytes Through16(const Bytes& indices) {
  Bytes rgb;
  // Mirrors Colours16 with the components turned to R, G, B: index 7 gives 112, 107, 248. The
  // indices must stay below 16, because a pixel past the table is expected black and not this
  // formula's value.
  for (uint8_t i : indices) PutBytes(&rgb, {uint8_t(16 * i), uint8_t(100 + i), uint8_t(255 - i)});
  return rgb;
}

// Changes the depth of a copy. The rows are left as they are, so the caller must already have
// packed them for the new depth.
BmpFile WithBits(BmpFile f, uint16_t bits) {
  f.bitsPerPixel = bits;
  return f;
}

// Three masks without alpha, for a 52-byte header or for the bytes that follow a 40-byte one.
Bytes Masks3(uint32_t red, uint32_t green, uint32_t blue) {
  Bytes masks;
  for (uint32_t mask : {red, green, blue}) PutU32(&masks, mask);
  return masks;
}

// Run-length codes as the rows: 8-bit indices through Colours16, or 4-bit.
Bytes Rle8(int32_t width, int32_t height, const Bytes& codes) {
  // The codes go in without row filler, since they carry their own padding. The bytes 02 01 are
  // two pixels of index 1; 00 03 04 05 06 00 are three indices as they stand, plus one byte to
  // reach an even length. 00 00 ends a row, 00 01 the picture, and 00 02 is followed by a move
  // right and up.
  return Bmp(BmpIndexed(width, height, Colours16(), codes), [](BmpFile* f) { f->compression = 1; });
}
// In a 4-bit run the second byte holds two indices used in turn: 05 12 gives 1, 2, 1, 2, 1. Depth
// and compression have to change together, as the reader refuses this coding at 8 bits.
Bytes Rle4(int32_t width, int32_t height, const Bytes& codes) {
  return Bmp(BmpIndexed(width, height, Colours16(), codes), [](BmpFile* f) {
    f->bitsPerPixel = 4;
    f->compression = 2;
  });
}

// Files the reader reads: what it must hand out, bottom row first.
struct ReadCase {
  const char* name;
  Bytes file;
  // What the reader must report, not what the header holds: a file stored with height -2 is
  // expected to give 2.
  int32_t width, height, channels;
  // Row after row without filler, so its length is width * height * channels, and it is empty when
  // either side is 0.
  Bytes pixels;
};

std::vector<ReadCase> ReadCases() {
  Bytes oneOffGrey = BmpGreyTable();
  // A ramp that is grey except for one green value. A reader that compared just some entries, or a
  // single component, would take it for grey and hand out one channel.
  oneOffGrey[4 * 200 + 1] = 201;  // green of entry 200
  // Blue and green equal the index and red does not: index 1 must give 254, 1, 1 in three
  // channels.
  Bytes twoComponents = Table(256, [](int i) {
    return Bytes{uint8_t(i), uint8_t(i), uint8_t(255 - i), 0};
  });
  // Here blue alone equals the index, so a grey check that looked at blue only would be fooled.
  // Index 100 must give 155, 155, 100.
  Bytes oneComponent = Table(256, [](int i) {
    return Bytes{uint8_t(i), uint8_t(255 - i), uint8_t(255 - i), 0};
  });
  // Three entries stored blue first: index 0 comes out as 30, 20, 10. No component is 0, so a real
  // entry can be told from the black given for indices past the table.
  Bytes threeColours = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};
  // Green is 9 in both entries, so even entry 0 differs from the black of an index past the table.
  Bytes twoEntries = Table(2, [](int i) { return Bytes{uint8_t(i * 200), 9, 0, 0}; });
  // Red alone varies, as 0, 80, 160 and 240, so the red byte of a pixel names its 2-bit index.
  Bytes fourEntries = Table(4, [](int i) { return Bytes{0, 0, uint8_t(i * 80), 0}; });

  // With a positive height the file already stores the bottom row first, so the expected pixels
  // follow the rows as written. With a negative height the rows come out in reverse: stored rows
  // starting 1, 4, 7 come out starting 9, 6, 3, blue and red being swapped as well.
  return {
      {"24 bits, 2x2, two filler bytes per row",
       Bmp(BmpTrueColour(2, 2, 24, Rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}))),
       2,
       2,
       3,
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
      {"24 bits, width 4, rows without filler",
       Bmp(BmpTrueColour(4, 2, 24,
                         Rows({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                               {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}))),
       4,
       2,
       3,
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, 18, 17, 16, 21, 20, 19, 24, 23, 22}},
      {"32 bits, the fourth byte kept as alpha",
       Bmp(BmpTrueColour(2, 2, 32,
                         Rows({{1, 2, 3, 0, 4, 5, 6, 127}, {7, 8, 9, 255, 10, 11, 12, 1}}))),
       2,
       2,
       4,
       {3, 2, 1, 0, 6, 5, 4, 127, 9, 8, 7, 255, 12, 11, 10, 1}},
      // Without masks the fourth byte is padding, which writers leave 0.
      {"32 bits without masks, every fourth byte 0: opaque",
       Bmp(BmpTrueColour(3, 1, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}}))),
       3,
       1,
       4,
       {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}},
      {"32 bits without masks, only the last pixel's fourth byte set: all kept",
       Bmp(BmpTrueColour(3, 1, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 1}}))),
       3,
       1,
       4,
       {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 1}},
      {"32 bits without masks, only the second pixel's fourth byte set: all kept",
       Bmp(BmpTrueColour(1, 2, 32, Rows({{1, 2, 3, 0}, {4, 5, 6, 128}}))),
       1,
       2,
       4,
       {3, 2, 1, 0, 6, 5, 4, 128}},
      {"32 bits top-down without masks, every fourth byte 0: opaque",
       Bmp(BmpTrueColour(2, -2, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0}, {7, 8, 9, 0, 1, 1, 1, 0}}))),
       2,
       2,
       4,
       {9, 8, 7, 255, 1, 1, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
      {"32 bits with plain masks, alpha 0 throughout stays 0",
       Bmp(BmpTrueColour(2, 1, 32, Rows({{1, 2, 3, 0, 4, 5, 6, 0}})),
           [](BmpFile* f) {
             // The masks name the fourth byte as alpha, so zeros in it are real transparency. The
             // same bytes without masks are expected to come out opaque.
             f->compression = 3;
             f->headerSize = 124;
             f->masks = PlainBgraMasks();
           }),
       2,
       1,
       4,
       {3, 2, 1, 0, 6, 5, 4, 0}},
      {"32 bits as bit fields with plain B, G, R, A masks",
       Bmp(BmpTrueColour(2, 1, 32, Rows({{1, 2, 3, 4, 5, 6, 7, 8}})),
           [](BmpFile* f) {
             // The four bytes 1, 2, 3, 4 form the value 0x04030201. The red mask picks 3, green 2,
             // blue 1 and alpha 4, which is the same order as without masks.
             f->compression = 3;
             f->headerSize = 124;
             f->masks = PlainBgraMasks();
           }),
       2,
       1,
       4,
       {3, 2, 1, 4, 7, 6, 5, 8}},
      {"grey ramp, width 5: one channel, 8-byte file rows",
       Bmp(BmpIndexed(5, 2, BmpGreyTable(), Rows({{0, 1, 128, 254, 255}, {9, 8, 7, 6, 5}}))),
       5,
       2,
       1,
       {0, 1, 128, 254, 255, 9, 8, 7, 6, 5}},
      {"grey ramp but for one component: every pixel expanded",
       Bmp(BmpIndexed(2, 2, oneOffGrey, Rows({{5, 200}, {0, 255}}))),
       2,
       2,
       3,
       {5, 5, 5, 200, 201, 200, 0, 0, 0, 255, 255, 255}},
      {"table matching its index in two components, width 3",
       Bmp(BmpIndexed(3, 2, twoComponents, Rows({{0, 1, 2}, {255, 128, 3}}))),
       3,
       2,
       3,
       {255, 0, 0, 254, 1, 1, 253, 2, 2, 0, 255, 255, 127, 128, 128, 252, 3, 3}},
      {"table matching its index in one component",
       Bmp(BmpIndexed(2, 1, oneComponent, Rows({{0, 100}}))),
       2,
       1,
       3,
       {255, 255, 0, 155, 155, 100}},
      {"width 0", Bmp(BmpTrueColour(0, 3, 24, {})), 0, 3, 3, {}},
      {"height 0", Bmp(BmpIndexed(4, 0, BmpGreyTable(), {})), 4, 0, 1, {}},

      // Real encoders write longer headers, short tables and gaps.
      {"108-byte header",
       Bmp(BmpTrueColour(2, 1, 24, Rows({{1, 2, 3, 4, 5, 6}})),
           [](BmpFile* f) { f->headerSize = 108; }),
       2,
       1,
       3,
       {3, 2, 1, 6, 5, 4}},
      {"124-byte header, 3-entry colour table",
       Bmp(BmpIndexed(2, 2, threeColours, Rows({{0, 1}, {2, 1}})),
           [](BmpFile* f) {
             // A longer header moves the colour table, which starts after the header's own size
             // and not at a fixed byte 54.
             f->headerSize = 124;
             f->coloursUsed = 3;
           }),
       2,
       2,
       3,
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 60, 50, 40}},
      {"indices beyond a short table are black",
       Bmp(BmpIndexed(4, 1, threeColours, Rows({{0, 3, 2, 255}})),
           [](BmpFile* f) {
             // The table ends after entry 2, so indices 3 and 255 have no entry and must give 0,
             // 0, 0.
             f->coloursUsed = 3;
             f->gap = 1024;  // what a reader running past the table would find
           }),
       4,
       1,
       3,
       {30, 20, 10, 0, 0, 0, 90, 80, 70, 0, 0, 0}},
      {"pixel rows from the file's pixel-data offset",
       Bmp(BmpTrueColour(1, 2, 24, Rows({{1, 2, 3}, {4, 5, 6}})), [](BmpFile* f) { f->gap = 10; }),
       1,
       2,
       3,
       {3, 2, 1, 6, 5, 4}},
      {"colours-used 0 means 256 entries",
       Bmp(BmpIndexed(1, 1, oneOffGrey, Rows({{200}})), [](BmpFile* f) { f->gap = 4; }),
       1,
       1,
       3,
       {200, 201, 200}},
      {"colours-used above 256 reads 256 entries",
       Bmp(BmpIndexed(1, 1, oneOffGrey, Rows({{200}})),
           [](BmpFile* f) {
             // The header announces 300 entries where 256 are stored. The gap of 44 * 4 = 176
             // bytes fills the place of the other 44, so the rows start where the announced table
             // would end.
             f->coloursUsed = 300;
             f->gap = 44 * 4;
           }),
       1,
       1,
       3,
       {200, 201, 200}},
      {"top-down 24 bits: rows reversed",
       Bmp(BmpTrueColour(1, -3, 24, Rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}))),
       1,
       3,
       3,
       {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"top-down grey",
       Bmp(BmpIndexed(5, -2, BmpGreyTable(), Rows({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}))),
       5,
       2,
       1,
       {6, 7, 8, 9, 10, 1, 2, 3, 4, 5}},
      {"top-down colour-mapped",
       Bmp(BmpIndexed(1, -2, threeColours, Rows({{0}, {2}}))),
       1,
       2,
       3,
       {90, 80, 70, 30, 20, 10}},
      {"no filler after the last row",
       Bmp(BmpTrueColour(1, 2, 24, Bytes{1, 2, 3, kFillerByte, 4, 5, 6})),
       1,
       2,
       3,
       {3, 2, 1, 6, 5, 4}},
      {"no filler after the last colour-mapped row",
       Bmp(BmpIndexed(2, 2, threeColours, Bytes{0, 1, kFillerByte, kFillerByte, 2, 0})),
       2,
       2,
       3,
       {30, 20, 10, 60, 50, 40, 90, 80, 70, 30, 20, 10}},

      // Indices below 8 bits, the first pixel in each byte's high bits.
      {"1 bit, width 9: two bytes a row",
       Bmp(WithBits(BmpIndexed(9, 2, twoEntries, Rows({{0xB2, 0x80}, {0x0F, 0x00}})), 1)), 9, 2, 3,
       [] {
         Bytes rgb;
         // 0xB2 is 1011 0010 and the top bit of 0x80 is the ninth pixel; the second row is 0000
         // 1111 from 0x0F, then 0. The seven low bits of each second byte belong to no pixel.
         for (int bit : {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0}) {
           PutBytes(&rgb, {0, 9, uint8_t(bit * 200)});
         }
         return rgb;
       }()},
      {"2 bits",
       Bmp(WithBits(BmpIndexed(5, 1, fourEntries, Rows({{0x1B, 0x80}})), 2)),
       5,
       1,
       3,
       {0, 0, 0, 80, 0, 0, 160, 0, 0, 240, 0, 0, 160, 0, 0}},
      {"4 bits, odd width",
       Bmp(WithBits(BmpIndexed(3, 2, Colours16(), Rows({{0x1F, 0x70}, {0x03, 0xC0}})), 4)), 3, 2, 3,
       Through16({1, 15, 7, 0, 3, 12})},
      {"4 bits, indices beyond a table of 3 are black",
       Bmp(BmpIndexed(2, 1, threeColours, Rows({{0x2E}})),
           [](BmpFile* f) {
             // The byte 0x2E holds index 2 in its high half and 14 in its low half. Index 2 is the
             // last of three entries and 14 lies beyond them, so the second pixel is black.
             f->bitsPerPixel = 4;
             f->coloursUsed = 3;
           }),
       2,
       1,
       3,
       {90, 80, 70, 0, 0, 0}},

      // 16 bits and masks; each field of n bits becomes v * 255 / (2^n - 1),
      // rounded down.
      {"16 bits without masks: 5-5-5, the top bit dropped",
       Bmp(BmpTrueColour(3, 1, 16, Rows({{0xFF, 0x7F, 0x00, 0xFC, 0x21, 0x04}}))),
       3,
       1,
       3,
       {255, 255, 255, 255, 0, 0, 8, 8, 8}},
      {"16 bits top-down",
       Bmp(BmpTrueColour(1, -2, 16, Rows({{0xFF, 0x7F}, {0x00, 0x00}}))),
       1,
       2,
       3,
       {0, 0, 0, 255, 255, 255}},
      {"16 bits, 5-6-5 masks in a 56-byte header",
       Bmp(BmpTrueColour(3, 1, 16, Rows({{0xFF, 0xFF, 0xE0, 0x07, 0x41, 0x08}})),
           [](BmpFile* f) {
             // The last pixel is 0x0841: red 1, green 2, blue 1. Red and blue give 1 * 255 / 31 =
             // 8 and green gives 2 * 255 / 63 = 8, so a green field scaled as 5 bits would come
             // out as 16.
             f->compression = 3;
             f->headerSize = 56;
             f->masks = Masks(0xF800, 0x07E0, 0x001F, 0);
           }),
       3,
       1,
       3,
       {255, 255, 255, 0, 255, 0, 8, 8, 8}},
      {"16 bits, 5-6-5 masks after a 40-byte header",
       Bmp(BmpTrueColour(3, 1, 16, Rows({{0xFF, 0xFF, 0xE0, 0x07, 0x41, 0x08}})),
           [](BmpFile* f) {
             f->compression = 3;
             // A 40-byte header has no room for masks, so they stand directly after it, where a
             // colour table would be. The expected pixels equal those of the 56-byte header.
             f->colourTable = Masks3(0xF800, 0x07E0, 0x001F);
           }),
       3,
       1,
       3,
       {255, 255, 255, 0, 255, 0, 8, 8, 8}},
      {"16 bits, 4-4-4-4 alpha bit fields after a 40-byte header",
       Bmp(BmpTrueColour(1, 1, 16, Rows({{0x34, 0x12}})),
           [](BmpFile* f) {
             // Compression 6 brings a fourth mask even after a 40-byte header. The pixel is
             // 0x1234: alpha 1, red 2, green 3, blue 4, each times 255 / 15 = 17, which gives 34,
             // 51, 68, 17.
             f->compression = 6;
             f->colourTable = Masks(0x0F00, 0x00F0, 0x000F, 0xF000);
           }),
       1,
       1,
       4,
       {34, 51, 68, 17}},
      {"16 bits, a mask of no bits reads 0",
       Bmp(BmpTrueColour(1, 1, 16, Rows({{0xFF, 0xFF}})),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             // An empty red mask has a field of 0 bits, whose largest value 2^0 - 1 would be a
             // division by zero if scaled like the others. Red must read 0, and the empty alpha
             // mask leaves three channels.
             f->masks = Masks(0, 0x07E0, 0x001F, 0);
           }),
       1,
       1,
       3,
       {0, 255, 255}},
      {"32 bits, masks of R, G, B, A bytes",
       Bmp(BmpTrueColour(1, 1, 32, Bytes{1, 2, 3, 4}),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             // Red is the lowest byte here, so the stored bytes 1, 2, 3, 4 come out unchanged. A
             // reader that swapped blue and red without looking at the masks would fail.
             f->masks = Masks(0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000);
           }),
       1,
       1,
       4,
       {1, 2, 3, 4}},
      {"32 bits, no alpha mask in a 52-byte header: three channels",
       Bmp(BmpTrueColour(2, 1, 32, Bytes{1, 2, 3, 4, 5, 6, 7, 8}),
           [](BmpFile* f) {
             f->compression = 3;
             // A 52-byte header ends after the blue mask. The fourth byte of each pixel, 4 and 8
             // here, is then neither alpha nor handed out.
             f->headerSize = 52;
             f->masks = Masks3(0x00FF0000, 0x0000FF00, 0x000000FF);
           }),
       2,
       1,
       3,
       {3, 2, 1, 7, 6, 5}},
      {"32 bits, 10-10-10-2 fields",
       Bmp(BmpTrueColour(1, 1, 32, Bytes{0x00, 0x00, 0xF8, 0xFF}),
           [](BmpFile* f) {
             f->compression = 6;
             f->headerSize = 108;
             // The pixel is 0xFFF80000. Red is 1023 and gives 255, green is 512 and gives 512 *
             // 255 / 1023 = 127, blue is 0, and the two alpha bits are 3, which gives 255. Fields
             // wider than 8 bits must be scaled down by the same rule.
             f->masks = Masks(0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000);
           }),
       1,
       1,
       4,
       {255, 127, 0, 255}},

      // OS/2 headers.
      {"OS/2 1.x, 24 bits",
       BuildCoreBmp(2, 2, 24, {}, Rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 1, 1, 1}})),
       2,
       2,
       3,
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 1, 1, 1}},
      {"OS/2 1.x, 8 bits, a table of 3-byte entries as long as fits before the rows",
       BuildCoreBmp(3, 1, 8, {10, 20, 30, 40, 50, 60}, Rows({{1, 0, 2}})),
       3,
       1,
       3,
       {60, 50, 40, 30, 20, 10, 0, 0, 0}},
      {"OS/2 1.x, 1 bit",
       BuildCoreBmp(3, 1, 1, {0, 0, 0, 255, 255, 255}, Rows({{0xA0}})),
       3,
       1,
       3,
       {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"OS/2 2.x, 64-byte header, 4 bits",
       Bmp(BmpIndexed(2, 1, Colours16(), Rows({{0x5A}})),
           [](BmpFile* f) {
             // 64 bytes is longer than 40, but this header carries no masks. The byte 0x5A holds
             // the indices 5 and 10.
             f->headerSize = 64;
             f->bitsPerPixel = 4;
           }),
       2, 1, 3, Through16({5, 10})},
      {"OS/2 2.x, 16-byte header, 24 bits",
       Bmp(BmpTrueColour(1, 1, 24, Rows({{1, 2, 3}})), [](BmpFile* f) { f->headerSize = 16; }),
       1,
       1,
       3,
       {3, 2, 1}},

      // Run-length codes. Pixels the codes never reach are index 0.
      {"RLE8 runs, and indices as they are padded to a word",
       Rle8(5, 2,
            {0x02, 0x01, 0x00, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00, 0x00, 0x05, 0x07, 0x00, 0x01}),
       5, 2, 3, Through16({1, 1, 4, 5, 6, 7, 7, 7, 7, 7})},
      {"RLE8 early end of a row", Rle8(4, 2, {0x01, 0x03, 0x00, 0x00, 0x04, 0x02, 0x00, 0x01}), 4,
       2, 3, Through16({3, 0, 0, 0, 2, 2, 2, 2})},
      {"RLE8 a move right and up",
       Rle8(4, 3, {0x01, 0x05, 0x00, 0x02, 0x02, 0x01, 0x01, 0x06, 0x00, 0x01}), 4, 3, 3,
       Through16({5, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0})},
      {"RLE8 early end of the picture", Rle8(2, 2, {0x02, 0x03, 0x00, 0x01}), 2, 2, 3,
       Through16({3, 3, 0, 0})},
      {"RLE8 indices past a row's end are dropped",
       Rle8(3, 2, {0x05, 0x02, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01}), 3, 2,
       3, Through16({2, 2, 2, 1, 2, 3})},
      {"RLE8 a move past the last row ends the picture",
       Rle8(2, 2, {0x01, 0x04, 0x00, 0x02, 0x00, 0x05, 0x01, 0x09}), 2, 2, 3,
       Through16({4, 0, 0, 0})},
      {"RLE8 a move past a row's end",
       Rle8(3, 2, {0x00, 0x02, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}), 3, 2,
       3, Through16({0, 0, 0, 2, 0, 0})},
      {"RLE8 the last row filled, no end code", Rle8(2, 1, {0x02, 0x08}), 2, 1, 3,
       Through16({8, 8})},
      {"RLE8 top-down", Rle8(2, -2, {0x02, 0x01, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01}), 2, 2, 3,
       Through16({2, 2, 1, 1})},
      {"RLE8 through the grey ramp: one channel",
       Bmp(BmpIndexed(3, 1, BmpGreyTable(), {0x03, 0x07, 0x00, 0x01}),
           [](BmpFile* f) { f->compression = 1; }),
       3,
       1,
       1,
       {7, 7, 7}},
      {"RLE4 runs take their two indices in turn", Rle4(5, 1, {0x05, 0x12, 0x00, 0x01}), 5, 1, 3,
       Through16({1, 2, 1, 2, 1})},
      {"RLE4 an odd count of indices as they are, padded to a word",
       Rle4(5, 2, {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x02, 0x67, 0x00, 0x01}), 5, 2,
       3, Through16({1, 2, 3, 4, 5, 6, 7, 0, 0, 0})},
      {"RLE4 a move right and up",
       Rle4(4, 2, {0x01, 0x90, 0x00, 0x02, 0x02, 0x01, 0x02, 0xAB, 0x00, 0x01}), 4, 2, 3,
       Through16({9, 0, 0, 0, 0, 0, 0, 10})},
  };
}

// googletest looks this up through the argument's namespace when it shows a parameter. Without it
// a failing case would be listed as a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpReads : testing::TestWithParam<ReadCase> {};

TEST_P(BmpReads, EachKindOfFile) {
  const ReadCase& c = GetParam();
  std::string path = WriteTempFile(TestNameOf(c.name) + ".bmp", c.file);
  Decoded d = DecodeBoth(FormatNamed("BMP"), path);
  // Stops here on a refusal, since the size and pixel checks below would only add noise to the
  // message shown.
  ASSERT_EQ(d.result, 1) << "refused: " << d.printed;
  // A file that is read must print nothing, and that includes the lenient cases, such as
  // run-length indices dropped past a row's end.
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(d.channels, c.channels);
  // Compares the length as well as the values, so an empty picture must give no bytes at all.
  EXPECT_EQ(d.pixels, c.pixels);
}

// googletest wants the generated test names to be unique within the suite and made of letters,
// digits and underscores, so two cases must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, BmpReads, testing::ValuesIn(ReadCases()), CaseName<ReadCase>);

// Files the reader refuses, with exactly what it prints. "FILE" in a
// message stands for the file's path.
struct RefuseCase {
  const char* name;
  Bytes file;
  // The whole expected output. An empty string means a silent refusal, as for a file that does not
  // start as a BMP.
  std::string printed;
  // Tells apart refusals that print the same text or nothing.
  ImageError cause;
};

// The path is not known while the table is built, so FILE holds its place until WithItsMessage has
// written the file.
std::string Named(const std::string& reason) {
  return "[ERROR] The file FILE " + reason + "\n";
}

Bytes Truncated(const BmpFile& layout, size_t lose) {
  Bytes file = BuildBmp(layout);
  // The difference is unsigned, so lose must not exceed the file's length or the count would wrap
  // round to a huge number.
  return Cut(file, file.size() - lose);
}

std::vector<RefuseCase> RefuseCases() {
  // Each row takes 6 pixel bytes and 2 of filler, 24 bytes in all. Losing 2 * 8 + 3 bytes leaves 5
  // of the first row, and losing 24 + 40 + 4 leaves 10 of the 14 bytes of the file header.
  BmpFile truecolour = BmpTrueColour(
      2, 3, 24, Rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18}}));
  // Each row is 3 indices and 1 filler byte. Losing 2 bytes therefore takes one pixel with the
  // filler, while losing the filler alone would still be a readable file.
  BmpFile paletted = BmpIndexed(3, 2, BmpGreyTable(), Rows({{1, 2, 3}, {4, 5, 6}}));
  std::string pastRows = Named("ends too soon");
  // Each layout is meant to break one rule, so that the message and cause can be pinned. Where a
  // length is spelled out, as in 14 + 40 + 64 + 1, it counts the file header, the information
  // header, 16 table entries of 4 bytes, and the codes kept.
  return {
      // What stays unread: other codings, and run-length codes at other depths.
      {"JPEG", Bmp(truecolour, [](BmpFile* f) { f->compression = 4; }), kCompressedMessage,
       kImageUnsupported},
      {"PNG", Bmp(truecolour, [](BmpFile* f) { f->compression = 5; }), kCompressedMessage,
       kImageUnsupported},
      {"CMYK", Bmp(truecolour, [](BmpFile* f) { f->compression = 11; }), kCompressedMessage,
       kImageUnsupported},
      {"RLE8 at 24 bits", Bmp(truecolour, [](BmpFile* f) { f->compression = 1; }),
       kCompressedMessage, kImageUnsupported},
      {"RLE4 at 8 bits", Bmp(paletted, [](BmpFile* f) { f->compression = 2; }), kCompressedMessage,
       kImageUnsupported},
      {"OS/2 2.x Huffman 1D",
       Bmp(paletted,
           [](BmpFile* f) {
             // The header size decides what the compression number means: with 64 bytes, 3 is
             // Huffman coding and not bit fields. Read the other way, the refusal would come for
             // the wrong reason.
             f->headerSize = 64;
             f->bitsPerPixel = 1;
             f->compression = 3;
           }),
       kCompressedMessage, kImageUnsupported},
      {"OS/2 2.x RLE24",
       Bmp(truecolour,
           [](BmpFile* f) {
             // With this header 4 means run-length codes of 24-bit pixels, where the longer
             // Windows headers use it for JPEG.
             f->headerSize = 64;
             f->compression = 4;
           }),
       kCompressedMessage, kImageUnsupported},
      {"bit fields at 24 bits",
       Bmp(truecolour,
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             // The masks themselves are well formed, which leaves the depth of 24 bits as the
             // reason for the refusal.
             f->masks = PlainBgraMasks();
           }),
       kCompressedMessage, kImageUnsupported},
      {"bit fields at 8 bits", Bmp(paletted, [](BmpFile* f) { f->compression = 3; }),
       kCompressedMessage, kImageUnsupported},
      {"64 bits", Bmp(BmpTrueColour(1, 1, 64, Bytes(8, 1))), kBitDepthMessage, kImageUnsupported},
      {"3 bits", Bmp(paletted, [](BmpFile* f) { f->bitsPerPixel = 3; }), kBitDepthMessage,
       kImageUnsupported},
      // Masks that cannot be: sharing bits, not one run of bits, past the pixel.
      {"masks sharing bits",
       Bmp(BmpTrueColour(1, 1, 16, Bytes{1, 2, 0, 0}),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 56;
             // Red covers bits 11 to 15 and green bits 5 to 11, so both claim bit 11, 0x0800.
             f->masks = Masks(0xF800, 0x0FE0, 0x001F, 0);
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"alpha mask sharing bits",
       Bmp(BmpTrueColour(1, 1, 32, Bytes{1, 2, 3, 4}),
           [](BmpFile* f) {
             f->compression = 3;
             f->headerSize = 124;
             // The lowest bit of the alpha mask is also the lowest bit of the blue mask
             // 0x000000FF.
             f->masks = Masks(0x00FF0000, 0x0000FF00, 0x000000FF, 0x01000001);
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"a mask of two runs of bits",
       Bmp(BmpTrueColour(1, 1, 16, Bytes{1, 2, 0, 0}),
           [](BmpFile* f) {
             f->compression = 3;
             // Blue is 0x0011, bits 0 and 4 with a hole between them. Red and green are single
             // runs and no bit is shared, so the hole is the one thing wrong.
             f->colourTable = Masks3(0xF000, 0x0700, 0x0011);
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"a mask past 16 bits",
       Bmp(BmpTrueColour(1, 1, 16, Bytes{1, 2, 0, 0}),
           [](BmpFile* f) {
             f->compression = 3;
             // Red occupies bits 16 to 20, none of which exist in a 16-bit pixel.
             f->colourTable = Masks3(0x1F0000, 0x07E0, 0x001F);
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      // After a 40-byte header the masks come before the rows.
      {"bit fields after a 40-byte header, the rows over them",
       Bmp(BmpTrueColour(1, 1, 32,
                         Join({Masks3(0x00FF0000, 0x0000FF00, 0x000000FF), {1, 2, 3, 4}})),
           [](BmpFile* f) { f->compression = 3; }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"bit fields after a 40-byte header, the file ends in them",
       Bmp(BmpTrueColour(1, 1, 32, {}),
           [](BmpFile* f) {
             f->compression = 3;
             // Six bytes, half of the twelve that three masks take, with nothing behind them. The
             // masks must not be read past the end of the file.
             f->colourTable = Bytes{0, 0, 0xFF, 0, 0, 0xFF};
           }),
       Named("ends too soon"), kImageTruncated},
      // Run-length codes cut short, and too few for their picture.
      {"RLE8 ends in a run", Cut(Rle8(4, 1, {0x04, 0x01}), 14 + 40 + 64 + 1), pastRows,
       kImageTruncated},
      {"RLE8 ends in indices as they are", Rle8(4, 1, {0x00, 0x04, 0x01, 0x02, 0x03}), pastRows,
       kImageTruncated},
      {"RLE8 ends in a move", Rle8(4, 2, {0x00, 0x02, 0x01}), pastRows, kImageTruncated},
      {"RLE8 ends before its last row", Rle8(2, 2, {0x02, 0x01, 0x00, 0x00}), pastRows,
       kImageTruncated},
      {"RLE8 ends short of its last row's end", Rle8(3, 1, {0x02, 0x01}), pastRows,
       kImageTruncated},
      {"RLE4 ends in indices as they are", Rle4(4, 1, {0x00, 0x04, 0x12}), pastRows,
       kImageTruncated},
      // Two bytes of codes stand for 255 pixels at most.
      {"RLE8 too short to code its picture", Rle8(256, 2, {0x00, 0x01}), pastRows, kImageTruncated},
      {"4 bits, rows inside the colour table",
       Bmp(BmpIndexed(2, 1, Colours16(), Rows({{0x12}})),
           [](BmpFile* f) {
             f->bitsPerPixel = 4;
             // Sixteen entries of 4 bytes end at 54 + 64 = 118, so rows at 114 would overlap the
             // last entry.
             f->pixelOffset = 54 + 60;
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"OS/2 1.x, rows inside its header", BuildCoreBmp(1, 1, 24, {}, Rows({{1, 2, 3}}), 20),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"OS/2 1.x, ends in its header", Cut(BuildCoreBmp(1, 1, 24, {}, Rows({{1, 2, 3}})), 22),
       Named("ends too soon"), kImageTruncated},
      {"not BM", {'B', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0}, "", kImageNotThisFormat},
      {"empty file", {}, "", kImageNotThisFormat},
      {"one byte", {'B'}, "", kImageNotThisFormat},
      {"20-byte header",
       Bmp(BmpTrueColour(4, 4, 24, Bytes(48, 1)), [](BmpFile* f) { f->headerSize = 20; }),
       Named("is of a kind this reader does not support"), kImageUnsupported},
      {"header size beyond the file",
       Bmp(truecolour,
           [](BmpFile* f) {
             f->headerSize = 0xFFFFFF00u;
             // The offset is pinned to an ordinary value so that the header size alone is wrong.
             f->pixelOffset = 54;
           }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"pixel rows inside the colour table",
       Bmp(paletted, [](BmpFile* f) { f->pixelOffset = 54 + 1020; }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"negative width", Bmp(truecolour, [](BmpFile* f) { f->width = -2; }),
       Named("has a header that cannot be right"), kImageBadHeader},
      {"100000 x 100000 in 60 bytes",
       Bmp(BmpTrueColour(100000, 100000, 24, Bytes{1, 2, 3, 4, 5, 6})), Named("is too large"),
       kImageTooLarge},
      {"no width, 2^31 rows", Bmp(BmpTrueColour(0, INT32_MIN, 24, {})), Named("is too large"),
       kImageTooLarge},
      {"ends in the file header", Truncated(truecolour, truecolour.pixels.size() + 40 + 4),
       Named("ends too soon"), kImageTruncated},
      {"ends in the information header", Truncated(truecolour, truecolour.pixels.size() + 1),
       Named("ends too soon"), kImageTruncated},
      {"ends in the colour table", Truncated(paletted, paletted.pixels.size() + 1),
       Named("ends too soon"), kImageTruncated},
      {"ends in the first row", Truncated(truecolour, 2 * 8 + 3), pastRows, kImageTruncated},
      {"ends a row short", Truncated(truecolour, 8), pastRows, kImageTruncated},
      {"ends one pixel byte short", Truncated(truecolour, 3), pastRows, kImageTruncated},
      {"colour-mapped, ends a byte short", Truncated(paletted, 2), pastRows, kImageTruncated},
      {"pixel offset past the end", Bmp(truecolour, [](BmpFile* f) { f->pixelOffset = 1000; }),
       pastRows, kImageTruncated},
      {"empty picture, pixel offset past the end",
       Bmp(BmpTrueColour(0, 5, 24, {}), [](BmpFile* f) { f->pixelOffset = 1000; }), pastRows,
       kImageTruncated},
  };
}

void PrintTo(const RefuseCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpRefuses : testing::TestWithParam<RefuseCase> {};

TEST_P(BmpRefuses, WithItsMessage) {
  const RefuseCase& c = GetParam();
  std::string path = WriteTempFile(TestNameOf(c.name) + ".bmp", c.file);
  std::string expected = c.printed;
  size_t at = expected.find("FILE");
  // The search is case-sensitive, so the fixed messages, which say "files" in small letters, pass
  // through unchanged, as do the empty ones. Just the first FILE is replaced.
  if (at != std::string::npos) expected.replace(at, 4, path);
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("BMP"), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, expected);
  // The cause is checked apart from the text, since a missing file and a file of another format
  // both print nothing.
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpRefuses, testing::ValuesIn(RefuseCases()), CaseName<RefuseCase>);

// Nothing is printed for a path that cannot be opened, so the cause is the one sign that sets it
// apart from a file of another format.
TEST(BmpReader, MissingFileIsSilent) {
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("BMP"), TempPath("no-such-file.bmp"), &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.printed, "");
  EXPECT_EQ(cause, kImageCannotOpen);
}

// Width, height, channel count and buffer are set on success only.
struct OutParameterCase {
  const char* name;
  Bytes file;
  int result;
  // kUnset for a refused file, meaning that the caller's own values must survive the call.
  int32_t width, height, channels;
};

// The one case that is read has the values 2, 1 and 3, so a -7 found afterwards can only be the
// value put there before.
const int32_t kUnset = -7;  // what an out-parameter holds before the read

std::vector<OutParameterCase> OutParameterCases() {
  // Stored with height -1, so the case that succeeds also shows that the reported height is 1,
  // without the sign.
  BmpFile truecolour = BmpTrueColour(2, -1, 24, Rows({{1, 2, 3, 4, 5, 6}}));
  return {
      {"compressed", Bmp(truecolour, [](BmpFile* f) { f->compression = 1; }), 0, kUnset, kUnset,
       kUnset},
      {"64 bits", Bmp(truecolour, [](BmpFile* f) { f->bitsPerPixel = 64; }), 0, kUnset, kUnset,
       kUnset},
      {"truncated", Truncated(truecolour, 3), 0, kUnset, kUnset, kUnset},
      {"top-down, read", Bmp(truecolour), 1, 2, 1, 3},
  };
}

void PrintTo(const OutParameterCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpOutParameters : testing::TestWithParam<OutParameterCase> {};

TEST_P(BmpOutParameters, SetOnlyOnSuccess) {
  const OutParameterCase& c = GetParam();
  std::string path = WriteTempFile(TestNameOf(c.name) + ".bmp", c.file);
  unsigned char* pixels = nullptr;
  int32_t width = kUnset, height = kUnset, channels = kUnset;
  // Keeps the refusal messages out of the test log. The capture has to be ended before another
  // starts, because googletest allows one at a time.
  testing::internal::CaptureStdout();
  // Calls the reader directly and not through DecodeBoth, because the caller's own variables are
  // what is being tested.
  int result = ReadBmp(path.c_str(), &pixels, &width, &height, &channels);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(channels, c.channels);
  // The pointer started as null, so it shows whether a buffer was handed over, which must agree
  // with the result.
  EXPECT_EQ(pixels != nullptr, c.result == 1);
  // The buffer belongs to the caller and is released with free; after a refusal the pointer is
  // null and free does nothing.
  free(pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpOutParameters, testing::ValuesIn(OutParameterCases()),
                         CaseName<OutParameterCase>);

#if !defined(QUILLMERE_TEST_ASAN)
// Runs in a child allowed 256 MiB of address space beyond what it already
// holds; exits 0 when the file was refused without a buffer.
[[noreturn]] void ReadUnderAddressLimit(const char* path) {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  // The first number in statm is the size of the process's address space in pages. Exit code 2
  // marks a failed setup, apart from 1 for a wrong answer by the reader; the test accepts neither.
  if (!statm || fscanf(statm, "%lu", &pages) != 1) _exit(2);
  fclose(statm);
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  // The limit covers what is already mapped, so the present size is added to the allowance. 256
  // MiB is ample for small buffers but far below the 768 MiB of the picture. Only the soft limit
  // is lowered.
  limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (256ul << 20);
  setrlimit(RLIMIT_AS, &limit);
  dup2(2, 1);  // the death test watches standard error
  unsigned char* pixels = nullptr;
  int32_t width, height, channels;
  int result = ReadBmp(path, &pixels, &width, &height, &channels);
  // _exit does not flush the stdio buffers, so without this line the message could be lost and the
  // death test would find no text to match.
  fflush(stdout);
  // _exit leaves at once, without the exit handlers and static destructors that belong to the
  // parent test program. The code is 0 only if the file was refused and the pointer is still null.
  _exit(result == 0 && pixels == nullptr ? 0 : 1);
}
#endif

// A tiny file announcing a big picture is refused before the picture's
// buffer is asked for: with too little address space for that buffer, the
// refusal still names the missing rows, not the memory.
TEST(BmpReader, ChecksTheFileLengthBeforeAllocating) {
#if defined(QUILLMERE_TEST_ASAN)
  // The child function above is compiled out under the same condition, so the call to it must be
  // as well.
  GTEST_SKIP() << "AddressSanitizer needs more address space than this test allows";
#else
  std::string path =
      WriteTempFile("announces-800m.bmp", Bmp(BmpTrueColour(16384, 16384, 24, Bytes{1, 2, 3, 4})));
  // The picture would need 16384 * 16384 * 3 = 805306368 bytes against 4 bytes of rows in the
  // file. If the buffer were asked for first, the allocation would fail under the limit and the
  // message would be another one.
  EXPECT_EXIT(ReadUnderAddressLimit(path.c_str()), testing::ExitedWithCode(0), "ends too soon");
#endif
}

// A header alone must not make the reader allocate: an 8-bit picture of no
// rows may announce rows of 2^31 - 1 pixels, for which a row of indices
// would take 2 GiB.
TEST(BmpReader, PictureWithoutRowsTakesNoRowBuffer) {
  // Blue alone follows the index, so this is no grey ramp and the reader has to take the path that
  // expands indices through the table.
  Bytes colours = Table(256, [](int i) { return Bytes{uint8_t(i), 0, 0, 0}; });
  std::string path =
      WriteTempFile("no-rows-widest.bmp", Bmp(BmpIndexed(INT32_MAX, 0, colours, {})));
  // Started after the file is written, so that the blocks used for building it are not counted.
  StartAllocWatch();
  Decoded d = DecodeBoth(FormatNamed("BMP"), path);
  AllocWatch heap = StopAllocWatch();
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.width, INT32_MAX);
  EXPECT_EQ(d.height, 0);
  // The bound leaves room for small working blocks, such as a table of 256 * 4 = 1024 bytes, but
  // not for a buffer that grows with the announced width.
  EXPECT_LT(heap.largestBlock, 4096u);
}

// Run-length codes long enough for their picture's size, but cut short
// before its last row: refused before the picture's buffer is asked for.
TEST(BmpReader, RunLengthCodesCutShortAllocateNoPicture) {
  const int width = 2000, height = 2000;
  Bytes codes, row;
  // A run holds at most 255 pixels, so a row of 2000 is seven runs of 255 and one of 215. With the
  // row end added below, that makes 18 bytes a row.
  for (int left = width; left > 0; left -= 255) PutBytes(&row, {uint8_t(std::min(left, 255)), 7});
  PutBytes(&row, {0, 0});
  // Writes 1999 of the 2000 rows, 35982 bytes. At up to 255 pixels for 2 bytes they could stand
  // for 4587705 pixels, more than the 4000000 needed, so a check of the length alone lets the file
  // through. The reader has to follow the codes to notice the missing row.
  for (int y = 0; y + 1 < height; ++y) PutBytes(&codes, row);
  std::string path = WriteTempFile("rle-cut.bmp", Rle8(width, height, codes));
  StartAllocWatch();
  ImageError cause;
  Decoded d = DecodeBoth(FormatNamed("BMP"), path, &cause);
  AllocWatch heap = StopAllocWatch();
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, kImageTruncated);
  // Even at one byte a pixel the picture would take 4000000 bytes, and in three channels it takes
  // three times that. A largest block below this bound therefore shows that no picture was
  // allocated.
  EXPECT_LT(heap.largestBlock, static_cast<uint64_t>(width) * height);

  // The same codes with the last row are the picture.
  PutBytes(&codes, row);
  // The code for the end of the picture. This half of the test shows that the refusal above came
  // from the missing row and not from the codes or the size.
  PutBytes(&codes, {0, 1});
  Decoded whole =
      DecodeBoth(FormatNamed("BMP"), WriteTempFile("rle-whole.bmp", Rle8(width, height, codes)));
  ASSERT_EQ(whole.result, 1) << whole.printed;
  EXPECT_EQ(whole.pixels, Through16(Bytes(static_cast<size_t>(width) * height, 7)));
}

// Round trips through ImageMagick: the picture that went in must come out,
// pixel for pixel, bottom row first.
struct EncoderCase {
  const char* name;
  // Placed between the input and the output file name on the command line, so the options act on
  // the picture already loaded.
  const char* options;
  bool alpha;          // the input carries an alpha channel
  // Checked in the written file before decoding. If an installed ImageMagick chose another header,
  // the test would fail instead of silently covering a different kind of file.
  uint32_t infoBytes;  // the header ImageMagick is known to write
  unsigned bits;
  // 0 is plain rows and 3 is bit fields, which the 124-byte headers with alpha use.
  uint32_t compression;
};

uint32_t FileU32(const Bytes& file, size_t at) {
  // Low byte first: 40, 0, 0, 0 gives 40. The last byte is widened before the shift, because a
  // value of 128 or more moved up by 24 does not fit a signed int. The caller must make sure that
  // at + 3 lies inside the file.
  return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (uint32_t(file[at + 3]) << 24);
}

const EncoderCase kEncoderCases[] = {
    {"bmp3 24 bits", "-type TrueColor -define bmp:format=bmp3", false, 40, 24, 0},
    {"bmp4 24 bits", "-type TrueColor -define bmp:format=bmp4", false, 124, 24, 0},
    {"bmp5 24 bits", "-type TrueColor", false, 124, 24, 0},
    {"bmp3 8 bits", "-type Palette -compress none -define bmp:format=bmp3", false, 40, 8, 0},
    {"bmp4 8 bits", "-type Palette -compress none -define bmp:format=bmp4", false, 124, 8, 0},
    {"bmp5 8 bits", "-type Palette -compress none", false, 124, 8, 0},
    {"bmp3 32 bits", "-define bmp:format=bmp3 -define bmp3:alpha=true", true, 40, 32, 0},
    {"bmp4 32 bits", "-define bmp:format=bmp4", true, 124, 32, 3},
    {"bmp5 32 bits", "", true, 124, 32, 3},
};

void PrintTo(const EncoderCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpFromImageMagick : testing::TestWithParam<EncoderCase> {};

TEST_P(BmpFromImageMagick, DecodesPixelForPixel) {
  const EncoderCase& c = GetParam();
  REQUIRE_TOOL(kImageMagick);
  // 13 x 7: odd rows need filler at 8 and 24 bits; 91 colours make an 8-bit
  // table (16 or fewer would give 4 bits).
  const int width = 13, height = 7;
  Bytes rgb = MakePicture(width, height);
  Bytes alpha;
  // 37 is odd, so the 91 pixels get 91 different alpha values: 0, 37, 74 and so on, with pixel 7
  // wrapping to 3. A shifted or swapped alpha then cannot go unnoticed.
  for (int i = 0; i < width * height; ++i) alpha.push_back(uint8_t(i * 37 % 256));
  std::string ppm = WritePpm("im-in.ppm", width, height, rgb);
  std::string pgm = WritePgm("im-alpha.pgm", width, height, alpha);

  std::string bmp = TempPath(TestNameOf(c.name) + ".bmp");
  // A PPM cannot hold alpha, so the values come from a second, grey picture whose brightness
  // becomes the opacity of the first.
  std::string input =
      c.alpha ? ppm + " " + pgm + " -alpha off -compose CopyOpacity -composite" : ppm;
  ASSERT_EQ(RunCommand(std::string(kImageMagick) + " " + input + " " + c.options + " " + bmp), 0);
  Bytes file = ReadWholeFile(bmp);
  // 14 + 40 bytes, enough for the fixed offsets read below. Without this stop a short file would
  // be indexed past its end.
  ASSERT_GE(file.size(), 54u);
  EXPECT_EQ(FileU32(file, 14), c.infoBytes);
  // The depth is a 16-bit field at byte 28; the depths here are below 256, so its low byte is
  // enough.
  EXPECT_EQ(file[28], c.bits);
  EXPECT_EQ(FileU32(file, 30), c.compression);

  int channels = c.alpha ? 4 : 3;
  Bytes expected;
  for (int p = 0; p < width * height; ++p) {
    // Built top row first, as the PPM was written. FlipRows turns it over for the comparison,
    // since the reader hands out the bottom row first.
    expected.insert(expected.end(), rgb.begin() + 3 * p, rgb.begin() + 3 * p + 3);
    if (c.alpha) expected.push_back(alpha[p]);
  }
  Decoded d = DecodeBoth(FormatNamed("BMP"), bmp);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  EXPECT_EQ(d.channels, channels);
  EXPECT_EQ(d.pixels, FlipRows(expected, width, height, channels));
}

INSTANTIATE_TEST_SUITE_P(Table, BmpFromImageMagick, testing::ValuesIn(kEncoderCases),
                         CaseName<EncoderCase>);

// Pictures large enough to be read in several blocks of rows, each row then
// moved down over the filler before it, with the last rows (whose block
// would pass the end of the output) read one by one.
struct BlockCase {
  const char* name;
  int32_t width, height;
  unsigned bits;
  bool greyTable;  // 8 bits: the grey ramp, else a table of colours
  // The file stops right after the last pixel. A reader taking whole padded rows would ask for
  // more bytes than there are.
  bool lastFillerMissing;
  bool topDown = false;  // rows one by one, pixels straddling the stream's buffer
};

// The widths set the filler: 1001 pixels at 24 bits are 3003 bytes and need 1 more, 999 are 2997
// and need 3, and 1000 need none. At 8 bits, 1001 needs 3 and 1002 needs 2.
const BlockCase kBlockCases[] = {
    {"24-bit, 1 filler byte a row", 1001, 200, 24, false, false},
    {"24-bit, 3 filler bytes a row", 999, 150, 24, false, false},
    {"24-bit, no filler", 1000, 150, 24, false, false},
    {"32-bit", 700, 200, 32, false, false},
    {"24-bit, the last row's filler missing", 1001, 200, 24, false, true},
    {"8-bit grey, 3 filler bytes a row", 1001, 300, 8, true, false},
    {"8-bit colour table, 2 filler bytes a row", 1002, 300, 8, false, false},
    {"24-bit top-down, 1 filler byte a row", 1001, 70, 24, false, false, true},
    {"32-bit top-down", 700, 50, 32, false, false, true},
};

void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.name;
}

struct BmpBlocks : testing::TestWithParam<BlockCase> {};

// Builds the stored rows and the expected pixels in the same loop, decodes the whole file, then
// cuts off half of the row bytes and expects a refusal.
TEST_P(BmpBlocks, ReadAndCutShort) {
  const BlockCase& c = GetParam();
  // Entry 100 is stored as 155, 244, 100, 0: green is 500 wrapped to 244. At index 0 red is 0 and
  // blue is 255, so the table is not a grey ramp.
  auto colourOf = [](int i) { return Bytes{uint8_t(255 - i), uint8_t(i * 5), uint8_t(i), 0}; };
  int channels = c.bits == 8 ? (c.greyTable ? 1 : 3) : c.bits / 8;
  Bytes rows, expected;
  for (int32_t y = 0; y < c.height; ++y) {
    Bytes row;
    for (int32_t x = 0; x < c.width; ++x) {
      // Depends on both x and y, so rows moved to the wrong place or by the wrong distance give
      // different bytes. At x = 1, y = 2 the values are red 5, green 15, blue 3, alpha 2.
      uint8_t rgba[4] = {uint8_t(x * 3 + y), uint8_t(x + y * 7), uint8_t(x ^ y), uint8_t(y)};
      if (c.bits == 8) {
        row.push_back(rgba[0]);
        Bytes entry = colourOf(rgba[0]);
        if (c.greyTable) {
          expected.push_back(rgba[0]);
        } else {
          // The entry is stored blue, green, red, and is turned round here for the expected
          // pixels.
          expected.insert(expected.end(), {entry[2], entry[1], entry[0]});
        }
        continue;
      }
      // Stored blue first, while the expected pixels take rgba in its own order.
      row.push_back(rgba[2]);
      row.push_back(rgba[1]);
      row.push_back(rgba[0]);
      if (channels == 4) row.push_back(rgba[3]);
      expected.insert(expected.end(), rgba, rgba + channels);
    }
    PutBytes(&rows, Row(row));
  }
  BmpFile layout = c.bits != 8
                       ? BmpTrueColour(c.width, c.height, c.bits, rows)
                       : BmpIndexed(c.width, c.height,
                                    c.greyTable ? BmpGreyTable() : Table(256, colourOf), rows);
  if (c.topDown) {
    // The stored rows stay as they are and only the sign of the height changes, which makes the
    // first stored row the top one. The expected rows are turned over to match.
    layout.height = -c.height;
    expected = FlipRows(expected, c.width, c.height, channels);
  }
  Bytes file = BuildBmp(layout);
  // For width 1001 this removes 4 - 3003 % 4 = 1 byte. It holds for 24-bit rows that have filler;
  // where the row length is a multiple of 4 it would take 4 pixel bytes instead.
  if (c.lastFillerMissing) file.resize(file.size() - (4 - c.width * 3 % 4));
  Decoded d = DecodeBoth(FormatNamed("BMP"), WriteTempFile("blocks.bmp", file));
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.channels, channels);
  EXPECT_EQ(d.pixels, expected);

  // Cut short: refused, nothing handed over.
  file.resize(file.size() - rows.size() / 2);
  // Half of the row bytes are gone, so the header is intact and a good part of the picture is
  // present, but the file is still refused as a whole.
  Decoded cut = DecodeBoth(FormatNamed("BMP"), WriteTempFile("blocks_cut.bmp", file));
  EXPECT_EQ(cut.result, 0);
  EXPECT_NE(cut.printed.find("ends too soon"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpBlocks, testing::ValuesIn(kBlockCases), CaseName<BlockCase>);

// The kinds of file other encoders write, each from a picture it stores
// exactly, or (where the encoder drops low bits its own way) compared with
// what Pillow, whose 5- and 6-bit fields expand as this reader's do, reads.
enum VariantPicture {
  kFewColours,    // 64 colours: an 8-bit table
  kEightColours,  // a 4-bit table
  kBlackWhite,
  kGrey,        // one channel
  kFullColour,  // compared with Pillow's read
  kFourBits,    // R, G, B, A multiples of 17
  kOneBitAlpha  // R, G, B of 0 or 255, alpha 0 or 255
};

struct VariantCase {
  const char* name;
  // The program that must be present for the case to run.
  const char* tool;
  // Filled in with real paths just before it runs. The BMP3: prefix asks ImageMagick for the older
  // 40-byte header.
  const char* command;  // {in}: the picture (alpha and all), {out}: the BMP
  VariantPicture picture;
  uint32_t infoBytes;  // the header the encoder is known to write
  unsigned bits;
  uint32_t compression;
  // Also steers the input: 4 makes the test prepare a picture with alpha, and 1 goes with the grey
  // picture.
  int32_t channels;
};

const VariantCase kVariantCases[] = {
    {"ImageMagick RLE8", kImageMagick,
     "convert-im6.q16 {in} -type Palette -compress RLE BMP3:{out}", kFewColours, 40, 8, 1, 3},
    {"ImageMagick 4 bits", kImageMagick,
     "convert-im6.q16 {in} -type Palette -compress none BMP3:{out}", kEightColours, 40, 4, 0, 3},
    {"ImageMagick 1 bit", kImageMagick, "convert-im6.q16 {in} -type bilevel BMP3:{out}",
     kBlackWhite, 40, 1, 0, 3},
    {"ImageMagick RGB565", kImageMagick, "convert-im6.q16 {in} -define bmp:subtype=RGB565 {out}",
     kFullColour, 124, 16, 3, 3},
    {"ImageMagick RGB555", kImageMagick, "convert-im6.q16 {in} -define bmp:subtype=RGB555 {out}",
     kFullColour, 124, 16, 3, 3},
    {"ImageMagick ARGB4444", kImageMagick,
     "convert-im6.q16 {in} -define bmp:subtype=ARGB4444 {out}", kFourBits, 124, 16, 3, 4},
    {"ImageMagick ARGB1555", kImageMagick,
     "convert-im6.q16 {in} -define bmp:subtype=ARGB1555 {out}", kOneBitAlpha, 124, 16, 3, 4},
    {"Pillow 1 bit", kPillowPython,
     "/usr/bin/python3 -c \"from PIL import Image; "
     "Image.open('{in}').convert('1', dither=Image.NONE).save('{out}')\"",
     kBlackWhite, 40, 1, 0, 3},
    {"Pillow grey", kPillowPython,
     "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').save('{out}')\"", kGrey, 40,
     8, 0, 1},
};

void PrintTo(const VariantCase& c, std::ostream* os) {
  *os << c.name;
}

// The case's picture, rows top first: R, G, B (, A), or grey.
Bytes VariantPixels(VariantPicture kind, int width, int height) {
  Bytes rgb = MakePicture(width, height), out;
  for (int i = 0; i < width * height; ++i) {
    uint8_t* p = &rgb[3 * i];
    // Sixteen steps from 0 to 255, all multiples of 17: pixel 1 has 37 % 16 = 5, which gives 85. A
    // 4-bit field v expands to v * 255 / 15 = 17 v, so these values survive four bits unchanged.
    uint8_t alpha = static_cast<uint8_t>((i * 37 % 16) * 17);
    switch (kind) {
      case kFewColours:
        // Keeps the top two bits and sets the next, leaving 32, 96, 160 or 224 for each component
        // and at most 4 * 4 * 4 = 64 colours. The value 200 becomes 224.
        PutBytes(&out, {uint8_t((p[0] & 0xC0) | 0x20), uint8_t((p[1] & 0xC0) | 0x20),
                        uint8_t((p[2] & 0xC0) | 0x20)});
        break;
      case kEightColours:
        // Each component becomes 0 or 128, so at most eight colours remain and the table fits
        // 4-bit indices.
        PutBytes(&out, {uint8_t(p[0] & 0x80), uint8_t(p[1] & 0x80), uint8_t(p[2] & 0x80)});
        break;
      case kBlackWhite:
        // Red alone decides, and the three components are equal, so the picture is pure black and
        // white with nothing left for the encoder to round or dither.
        out.insert(out.end(), 3, p[0] < 128 ? 0 : 255);
        break;
      case kGrey:
        out.push_back(p[2]);
        break;
      case kFullColour:
        PutBytes(&out, {p[0], p[1], p[2]});
        break;
      case kFourBits:
        // Rounded down to a multiple of 17, as 200 / 17 * 17 = 187, which a 4-bit field holds
        // exactly.
        PutBytes(&out, {uint8_t(p[0] / 17 * 17), uint8_t(p[1] / 17 * 17), uint8_t(p[2] / 17 * 17),
                        alpha});
        break;
      case kOneBitAlpha:
        // One bit can hold just 0 or 255 after expansion. Alpha is cut at 128 too: pixel 1 has 85
        // and becomes 0, pixel 3 has 255 and stays.
        PutBytes(&out, {uint8_t(p[0] < 128 ? 0 : 255), uint8_t(p[1] < 128 ? 0 : 255),
                        uint8_t(p[2] < 128 ? 0 : 255), uint8_t(alpha < 128 ? 0 : 255)});
        break;
    }
  }
  return out;
}

struct BmpVariantsFromEncoders : testing::TestWithParam<VariantCase> {};

TEST_P(BmpVariantsFromEncoders, DecodePixelForPixel) {
  const VariantCase& c = GetParam();
  REQUIRE_TOOL(c.tool);
  // A row of 13 takes 2 bytes at 1 bit, 7 at 4 bits, 13 at 8 bits and 26 at 16 bits, none of them
  // a multiple of 4.
  const int width = 13, height = 7;  // odd rows: filler at every depth
  Bytes picture = VariantPixels(c.picture, width, height);
  std::string name = TestNameOf(c.name);
  std::string in;
  if (c.picture == kGrey) {
    in = WritePgm(name + ".pgm", width, height, picture);
  } else if (c.channels == 4) {
    // ImageMagick takes alpha from a second picture.
    Bytes rgb, alpha;
    // Splits R, G, B, A into a colour picture and a grey one, because neither of those file
    // formats holds alpha.
    for (size_t i = 0; i < picture.size(); i += 4) {
      rgb.insert(rgb.end(), picture.begin() + i, picture.begin() + i + 3);
      alpha.push_back(picture[i + 3]);
    }
    std::string ppm = WritePpm(name + ".ppm", width, height, rgb);
    std::string pgm = WritePgm(name + "-alpha.pgm", width, height, alpha);
    in = TempPath(name + ".png");
    // The two are joined into one PNG, which is lossless, so the case's command gets a single
    // input with the exact alpha values.
    ASSERT_EQ(RunCommand(std::string(kImageMagick) + " " + ppm + " " + pgm +
                         " -alpha off -compose CopyOpacity -composite " + in),
              0);
  } else {
    in = WritePpm(name + ".ppm", width, height, picture);
  }
  std::string bmp = TempPath(name + ".bmp");
  ASSERT_EQ(RunCommand(Fill(c.command, in, bmp)), 0);
  Bytes file = ReadWholeFile(bmp);
  ASSERT_GE(file.size(), 54u);
  // Confirms that the encoder wrote the kind of file the case is named for; otherwise the pixels
  // could match without the intended variant being read.
  EXPECT_EQ(FileU32(file, 14), c.infoBytes);
  EXPECT_EQ(file[28], c.bits);
  EXPECT_EQ(FileU32(file, 30), c.compression);

  Bytes expected = picture;
  // Five- and six-bit fields cannot hold this picture, so the input is no reference here. Pillow's
  // reading of the same BMP takes its place, as R, G, B rows from the top, like the input.
  if (c.picture == kFullColour) {
    REQUIRE_TOOL(kPillowPython);
    std::string rgb = TempPath(name + ".rgb");
    ASSERT_EQ(RunCommand(std::string(kPillowPython) +
                         " -c 'import sys; from PIL import Image; open(sys.argv[2], \"wb\").write("
                         "Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " +
                         bmp + " " + rgb),
              0);
    expected = ReadWholeFile(rgb);
    // If the two were equal, the encoder would not have reduced the colours and the case would no
    // longer test how narrow fields expand.
    ASSERT_NE(expected, picture) << "the encoder kept every bit: nothing is compared";
  }
  Decoded d = DecodeBoth(FormatNamed("BMP"), bmp);
  ASSERT_EQ(d.result, 1) << d.printed;
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  // Stops on a different channel count, since pixels of another layout cannot be compared in a
  // useful way.
  ASSERT_EQ(d.channels, c.channels);
  EXPECT_EQ(d.pixels, FlipRows(expected, width, height, c.channels));
}

INSTANTIATE_TEST_SUITE_P(Table, BmpVariantsFromEncoders, testing::ValuesIn(kVariantCases),
                         CaseName<VariantCase>);

}  // namespace
