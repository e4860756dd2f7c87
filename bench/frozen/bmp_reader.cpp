// BMP reader: uncompressed pictures of 8 (colour table), 24 or 32 bits per
// pixel, bottom-up or top-down, handed out bottom row first.
//
// The road through a file: the 14-byte file header, the information header
// (40 bytes or longer), the colour table right after it (8 bits only), then
// the pixel rows from the offset the file header names. Every row in the
// file is padded to a multiple of 4 bytes. All sizes are checked against
// overflow and against what the file holds before anything is allocated.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_io.h"
#include "image_readers.h"

namespace frozen {

namespace {

const uint32_t kFileHeaderBytes = 14;
const uint32_t kInfoHeaderBytes = 40;    // the part every BMP information header shares
const uint32_t kMaskedHeaderBytes = 56;  // long enough to hold the four colour masks
const uint32_t kMaxTableEntries = 256;
const uint32_t kCompressionNone = 0;
const uint32_t kCompressionBitfields = 3;

// The fields of the two headers this reader uses, decoded from the file.
struct BmpHeader {
  uint32_t pixelOffset;  // file offset of the first pixel row
  uint32_t infoBytes;    // size of the information header
  int32_t width;
  int32_t height;  // negative for a file stored top row first
  uint16_t bitsPerPixel;
  uint32_t compression;
  uint32_t coloursUsed;  // entries in the colour table; 0 means all 256
};

uint32_t LoadU32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t LoadU16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// ImageMagick writes its 32-bit pictures as "bit fields" whose masks pick
// plain B, G, R, A bytes: uncompressed in all but name. Any other mask
// layout is refused as compressed.
bool HasPlainBgraMasks(const unsigned char* masks) {
  return LoadU32(masks) == 0x00FF0000 && LoadU32(masks + 4) == 0x0000FF00 &&
         LoadU32(masks + 8) == 0x000000FF && LoadU32(masks + 12) == 0xFF000000;
}

// Reads the colour table into an R, G, B table of 256 entries; entries the
// file does not hold are black, so any index byte finds a colour.
bool ReadColourTable(ImageStream* stream, uint32_t entries, unsigned char rgb[3 * 256]) {
  unsigned char table[4 * kMaxTableEntries];
  memset(rgb, 0, 3 * kMaxTableEntries);
  if (!StreamRead(stream, table, 4 * entries)) return false;
  for (uint32_t i = 0; i < entries; ++i) {
    rgb[3 * i] = table[4 * i + 2];
    rgb[3 * i + 1] = table[4 * i + 1];
    rgb[3 * i + 2] = table[4 * i];
  }
  return true;
}

// Entry i holds i, i, i for every i: the index bytes are the grey values.
bool IsGreyRamp(const unsigned char rgb[3 * 256]) {
  for (uint32_t i = 0; i < kMaxTableEntries; ++i) {
    if (rgb[3 * i] != i || rgb[3 * i + 1] != i || rgb[3 * i + 2] != i) return false;
  }
  return true;
}

// Where file row `row` goes in the output, which begins with the bottom row.
unsigned char* OutputRow(unsigned char* out, size_t outRowBytes, uint32_t rows, uint32_t row,
                         bool topDown) {
  return out + outRowBytes * (topDown ? rows - 1 - row : row);
}

// The filler after the last row may be missing: some writers stop there.
bool SkipFiller(ImageStream* stream, uint64_t filler, uint32_t rows, uint32_t row) {
  return row + 1 == rows || StreamSkip(stream, filler);
}

// Pixels read per block: large reads cost least per byte, and a block of
// this size (64, 192 or 256 KiB) is still in the cache when its red and blue
// are exchanged.
const size_t kBlockPixels = 64 * 1024;

// 24 and 32 bits, and 8-bit grey: rows go straight into their place in the
// output, where 24- and 32-bit pixels are put in R, G, B order (BgrToRgb
// leaves one-byte pixels as they are). A bottom-up file holds its rows in the order
// of the output, so they are read many at a time: a block of file rows,
// filler and all, lands where its first row belongs, and each row is then
// exchanged and moved down over the filler before it, in one pass. The last
// row or so, whose filler would pass the end of the output, and the rows of
// a top-down file come one by one through the stream's buffer.
bool ReadRowsIntoPlace(ImageStream* stream, unsigned char* out, uint32_t width, uint32_t rows,
                       bool topDown, int channels, uint64_t filler) {
  size_t rowBytes = static_cast<size_t>(width) * channels;
  size_t fileRowBytes = rowBytes + filler;
  uint32_t row = 0;
  if (!topDown) {
    size_t outBytes = rowBytes * rows;
    size_t perBlock = kBlockPixels * channels / fileRowBytes;
    uint32_t blockRows = perBlock > 0 ? static_cast<uint32_t>(perBlock) : 1;
    while (row < rows) {
      // No more rows than fit before the end of the output, filler and all.
      size_t fit = (outBytes - row * rowBytes) / fileRowBytes;
      uint32_t n = fit < blockRows ? static_cast<uint32_t>(fit) : blockRows;
      if (n == 0) break;
      unsigned char* block = out + row * rowBytes;
      if (!StreamRead(stream, block, n * fileRowBytes)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        BgrToRgb(block + i * rowBytes, block + i * fileRowBytes, width, channels);
      }
      row += n;
    }
  }
  for (; row < rows; ++row) {
    unsigned char* dest = OutputRow(out, rowBytes, rows, row, topDown);
    if (!StreamReadRgb(stream, dest, width, channels)) return false;
    if (!SkipFiller(stream, filler, rows, row)) return false;
  }
  return true;
}

// 8 bits, any other table: each row of indices passes through rowBuffer and
// is looked up in the R, G, B table.
bool ReadMappedRows(ImageStream* stream, unsigned char* out, unsigned char* rowBuffer,
                    uint32_t width, uint32_t rows, bool topDown, uint64_t filler,
                    const unsigned char rgb[3 * 256]) {
  // Entries of four bytes: every pixel but a row's last is one 4-byte store,
  // its spare byte overwritten by the next pixel.
  unsigned char colours[256][4] = {};
  for (int i = 0; i < 256; ++i) memcpy(colours[i], rgb + 3 * i, 3);
  for (uint32_t row = 0; row < rows; ++row) {
    if (!StreamRead(stream, rowBuffer, width)) return false;
    unsigned char* dest = OutputRow(out, 3 * static_cast<size_t>(width), rows, row, topDown);
    for (uint32_t x = 0; x + 1 < width; ++x, dest += 3) memcpy(dest, colours[rowBuffer[x]], 4);
    if (width > 0) memcpy(dest, colours[rowBuffer[width - 1]], 3);
    if (!SkipFiller(stream, filler, rows, row)) return false;
  }
  return true;
}

// Reads both headers up to the compression test. Returns 0 when the file
// is refused (having said why, unless the signature failed).
int ReadBmpHeader(ImageStream* stream, const char* fileName, BmpHeader* header) {
  // A failed signature is the one silent refusal; a file too short to hold
  // one leaves zeros there, which fail too.
  unsigned char fileHeader[kFileHeaderBytes] = {0};
  bool haveFileHeader = StreamRead(stream, fileHeader, sizeof fileHeader);
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M') return 0;
  unsigned char info[kMaskedHeaderBytes];
  if (!haveFileHeader || !StreamRead(stream, info, kInfoHeaderBytes)) {
    return RefuseImage(fileName, "ends inside its header");
  }
  header->pixelOffset = LoadU32(fileHeader + 10);
  header->infoBytes = LoadU32(info);
  header->width = static_cast<int32_t>(LoadU32(info + 4));
  header->height = static_cast<int32_t>(LoadU32(info + 8));
  header->bitsPerPixel = LoadU16(info + 14);
  header->compression = LoadU32(info + 16);
  header->coloursUsed = LoadU32(info + 32);

  // A shorter header (OS/2's 12 bytes) lays its fields out differently, so
  // nothing past its size field may be trusted.
  if (header->infoBytes < kInfoHeaderBytes) {
    return RefuseImage(fileName, "has an information header shorter than 40 bytes");
  }

  bool plainBitfields = false;
  if (header->compression == kCompressionBitfields && header->bitsPerPixel == 32 &&
      header->infoBytes >= kMaskedHeaderBytes) {
    if (!StreamRead(stream, info + kInfoHeaderBytes, kMaskedHeaderBytes - kInfoHeaderBytes)) {
      return RefuseImage(fileName, "ends inside its header");
    }
    plainBitfields = HasPlainBgraMasks(info + kInfoHeaderBytes);
  }
  if (header->compression != kCompressionNone && !plainBitfields) {
    printf("[ERROR] This bitmap loader does not support compressed files (yet)\n");
    return 0;
  }
  return 1;
}

// Everything after the open: returns 1 with *pixels set, or 0 with nothing
// allocated. The caller closes the stream.
int DecodeBmp(ImageStream* stream, const char* fileName, unsigned char** pixels, int32_t* width,
              int32_t* height, int32_t* channels) {
  BmpHeader header = {};
  if (!ReadBmpHeader(stream, fileName, &header)) return 0;
  *width = header.width;
  *height = header.height;

  int outChannels;
  switch (header.bitsPerPixel) {
    case 8:
      outChannels = 1;  // or 3; the colour table decides below
      break;
    case 24:
      outChannels = 3;
      break;
    case 32:
      outChannels = 4;
      break;
    default:
      printf("[ERROR] bitmap loader does not support this bit depth\n");
      return 0;
  }

  // Geometry: no negative value may size anything. A negative height is a
  // top-down file, read with its rows reversed.
  if (header.width < 0) return RefuseImage(fileName, "has a negative width");
  bool topDown = header.height < 0;
  uint32_t columns = static_cast<uint32_t>(header.width);
  uint32_t rows =
      topDown ? 0u - static_cast<uint32_t>(header.height) : static_cast<uint32_t>(header.height);
  size_t outBytes;
  // Three channels is the most an 8-bit picture can become; the row count
  // must fit the height out-parameter even for an empty picture.
  if (rows > INT32_MAX ||
      !PixelBufferBytes(columns, rows, outChannels == 1 ? 3 : outChannels, &outBytes)) {
    return RefuseImage(fileName, "announces a picture too large to read");
  }
  if (outChannels == 1) outBytes = static_cast<size_t>(columns) * rows;

  uint64_t pixelBytesPerRow = static_cast<uint64_t>(columns) * (header.bitsPerPixel / 8);
  uint64_t fileRowBytes = (pixelBytesPerRow + 3) / 4 * 4;
  uint64_t filler = fileRowBytes - pixelBytesPerRow;
  uint64_t pixelDataBytes = rows == 0 ? 0 : fileRowBytes * (rows - 1) + pixelBytesPerRow;

  // The colour table sits right after the information header, as many
  // entries as the header says; the pixel rows may not begin inside it.
  uint32_t tableEntries = 0;
  if (header.bitsPerPixel == 8) {
    tableEntries = header.coloursUsed == 0 || header.coloursUsed > kMaxTableEntries
                       ? kMaxTableEntries
                       : header.coloursUsed;
  }
  uint64_t tableOffset = kFileHeaderBytes + static_cast<uint64_t>(header.infoBytes);
  if (header.pixelOffset < tableOffset + 4 * tableEntries) {
    return RefuseImage(fileName, "has its pixel rows inside its headers");
  }
  unsigned char rgb[3 * kMaxTableEntries];
  if (header.bitsPerPixel == 8) {
    if (!StreamSeek(stream, tableOffset) || !ReadColourTable(stream, tableEntries, rgb)) {
      return RefuseImage(fileName, "ends inside its colour table");
    }
    if (!IsGreyRamp(rgb)) {
      outChannels = 3;
      outBytes *= 3;
    }
  }

  // Every row must be there before anything is allocated for it.
  if (!StreamSeek(stream, header.pixelOffset) || StreamRemaining(stream) < pixelDataBytes) {
    return RefuseImage(fileName, "ends before its last pixel row");
  }
  // One byte at least, so that an empty picture still hands over a buffer.
  unsigned char* out = static_cast<unsigned char*>(AllocatePixels(outBytes > 0 ? outBytes : 1));
  // Only rows with pixels need a row of indices: an empty picture may
  // announce any width, and nothing in the file pays for it.
  bool mapped = header.bitsPerPixel == 8 && outChannels == 3 && outBytes > 0;
  unsigned char* rowBuffer = nullptr;
  if (mapped) rowBuffer = static_cast<unsigned char*>(malloc(columns > 0 ? columns : 1));
  if (!out || (mapped && !rowBuffer)) {
    free(out);
    free(rowBuffer);
    return RefuseImage(fileName, "is too large to hold in memory");
  }

  // An empty picture has nothing to read, however many rows it announces.
  bool complete = true;
  if (outBytes > 0) {
    if (header.bitsPerPixel != 8) {
      complete = ReadRowsIntoPlace(stream, out, columns, rows, topDown, outChannels, filler);
    } else if (mapped) {
      complete = ReadMappedRows(stream, out, rowBuffer, columns, rows, topDown, filler, rgb);
    } else {
      complete = ReadRowsIntoPlace(stream, out, columns, rows, topDown, 1, filler);
    }
  }
  free(rowBuffer);
  if (!complete) {
    free(out);
    return RefuseImage(fileName, "ends before its last pixel row");
  }

  *height = static_cast<int32_t>(rows);
  *channels = outChannels;
  *pixels = out;
  return 1;
}

}  // namespace

static int ReadBmpStream(ImageStream& stream, const char* fileName, unsigned char** pixels,
                         int32_t* width, int32_t* height, int32_t* channels) {
  int result = DecodeBmp(&stream, fileName, pixels, width, height, channels);
  CloseImageStream(&stream);
  return result;
}

int ReadBmp(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  ImageStream stream;
  if (!OpenImageStream(&stream, fileName)) return 0;
  return ReadBmpStream(stream, fileName, pixels, width, height, channels);
}

int ReadBmpFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  ImageStream stream;
  if (!OpenMemoryImageStream(&stream, data, size)) return 0;
  return ReadBmpStream(stream, name, pixels, width, height, channels);
}

}  // namespace frozen
