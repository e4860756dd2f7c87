// BMP reader: uncompressed pictures of 8 (colour table), 24 or 32 bits per
// pixel, bottom-up or top-down, handed out bottom row first.
//
// The road through a file: the 14-byte file header, the information header
// (40 bytes or longer), the colour table right after it (8 bits only), then
// the pixel rows from the offset the file header names. Every row in the
// file is padded to a multiple of 4 bytes. All sizes are checked against
// overflow and against what the file holds before anything is allocated.
// A 32-bit pixel's fourth byte is its alpha; in a file without masks whose
// fourth bytes are all 0 it was padding, and the picture comes out opaque.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

const uint32_t kFileHeaderBytes = 14;
const uint32_t kInfoHeaderBytes = 40;    // the part every BMP information header shares
const uint32_t kMaskedHeaderBytes = 56;  // long enough to hold the four colour masks
const uint32_t kMaxTableEntries = 256;
const uint32_t kCompressionNone = 0;
const uint32_t kCompressionBitfields = 3;

// The fields of the two headers this reader uses.
struct BmpHeader {
  uint32_t pixelOffset;  // file offset of the first pixel row
  uint32_t infoBytes;    // size of the information header
  int32_t width;
  int32_t height;  // negative for a file stored top row first
  uint16_t bitsPerPixel;
  uint32_t compression;
  uint32_t coloursUsed;  // entries in the colour table; 0 means all 256
};

// What the checked header says about the picture and its rows.
struct BmpPicture {
  uint32_t columns, rows;
  bool topDown;
  int channels;           // 1, 3 or 4 once the colour table is read
  uint64_t filler;        // bytes after each row in the file
  uint64_t pixelBytes;    // from the first row's start to the last row's end
  uint32_t tableEntries;  // 8 bits only
  bool mapped;            // 8 bits through a colour table that is not grey
  size_t outBytes;
};

// Reads the rest of the 14-byte file header and the 40 bytes every
// information header shares; false when the file ends first.
bool ReadHeaderFields(ImageStream* stream, BmpHeader* header) {
  uint32_t unused32, width = 0, height = 0;
  uint16_t planes;
  bool complete =
      StreamU32(stream, &unused32) && StreamU32(stream, &unused32) &&  // size, reserved
      StreamU32(stream, &header->pixelOffset) && StreamU32(stream, &header->infoBytes) &&
      StreamU32(stream, &width) && StreamU32(stream, &height) && StreamU16(stream, &planes) &&
      StreamU16(stream, &header->bitsPerPixel) && StreamU32(stream, &header->compression) &&
      StreamSkip(stream, 12) &&  // image size, two densities
      StreamU32(stream, &header->coloursUsed) && StreamU32(stream, &unused32);
  header->width = static_cast<int32_t>(width);
  header->height = static_cast<int32_t>(height);
  return complete;
}

// ImageMagick writes its 32-bit pictures as "bit fields" whose masks pick
// plain B, G, R, A bytes: uncompressed in all but name. Any other mask
// layout is refused as compressed. False when the file ends first.
bool ReadMasks(ImageStream* stream, bool* plain) {
  uint32_t red, green, blue, alpha;
  if (!StreamU32(stream, &red) || !StreamU32(stream, &green) || !StreamU32(stream, &blue) ||
      !StreamU32(stream, &alpha)) {
    return false;
  }
  *plain = red == 0x00FF0000 && green == 0x0000FF00 && blue == 0x000000FF && alpha == 0xFF000000;
  return true;
}

// Reads both headers up to the compression test.
ImageStatus ReadBmpHeader(ImageStream* stream, BmpHeader* header) {
  // A failed signature is the one silent refusal; a file too short to hold
  // one fails it too.
  int first = StreamByte(stream);
  int second = StreamByte(stream);
  if (first != 'B' || second != 'M') return RefusedSilently(kImageNotThisFormat);
  if (!ReadHeaderFields(stream, header)) return Refused(kImageTruncated);
  // A shorter header (OS/2's 12 bytes) lays its fields out differently, so
  // nothing past its size field may be trusted.
  if (header->infoBytes < kInfoHeaderBytes) return Refused(kImageUnsupported);
  bool plainBitfields = false;
  if (header->compression == kCompressionBitfields && header->bitsPerPixel == 32 &&
      header->infoBytes >= kMaskedHeaderBytes && !ReadMasks(stream, &plainBitfields)) {
    return Refused(kImageTruncated);
  }
  if (header->compression != kCompressionNone && !plainBitfields) return RefusedBmpCompressed();
  return Decoded();
}

// The checks of the geometry: no negative value may size anything, and the
// pixel rows may not begin inside the headers or the colour table.
ImageStatus CheckBmpPicture(const BmpHeader& header, BmpPicture* picture) {
  switch (header.bitsPerPixel) {
    case 8:
      picture->channels = 1;  // or 3; the colour table decides
      break;
    case 24:
      picture->channels = 3;
      break;
    case 32:
      picture->channels = 4;
      break;
    default:
      return RefusedBmpBitDepth();
  }
  if (header.width < 0) return Refused(kImageBadHeader);
  // A negative height is a top-down file, read with its rows reversed.
  picture->topDown = header.height < 0;
  picture->columns = static_cast<uint32_t>(header.width);
  picture->rows = picture->topDown ? 0u - static_cast<uint32_t>(header.height)
                                   : static_cast<uint32_t>(header.height);
  // The readers' own limit holds for three channels, the most an 8-bit
  // picture can become (the program's are held to the channels it does
  // become, once its colour table is read); the row count must fit the
  // height out-parameter even for an empty picture.
  size_t mostBytes;
  if (picture->rows > INT32_MAX ||
      !PixelBufferBytesUnlimited(picture->columns, picture->rows,
                                 picture->channels == 1 ? 3 : picture->channels, &mostBytes)) {
    return Refused(kImageTooLarge);
  }
  uint64_t rowBytes = static_cast<uint64_t>(picture->columns) * (header.bitsPerPixel / 8);
  uint64_t fileRowBytes = (rowBytes + 3) / 4 * 4;
  picture->filler = fileRowBytes - rowBytes;
  picture->pixelBytes = picture->rows == 0 ? 0 : fileRowBytes * (picture->rows - 1) + rowBytes;
  picture->tableEntries = 0;
  if (header.bitsPerPixel == 8) {
    picture->tableEntries = header.coloursUsed == 0 || header.coloursUsed > kMaxTableEntries
                                ? kMaxTableEntries
                                : header.coloursUsed;
  }
  if (header.pixelOffset <
      kFileHeaderBytes + uint64_t{header.infoBytes} + 4 * picture->tableEntries) {
    return Refused(kImageBadHeader);
  }
  return Decoded();
}

// Reads the colour table into R, G, B entries; entries the file does not
// hold are black, so that any index byte finds a colour. False when the
// file ends inside the table.
bool ReadColourTable(ImageStream* stream, uint32_t entries, Palette palette) {
  memset(palette, 0, sizeof(Palette));
  // Stored B, G, R and a spare byte: the palette's own layout.
  if (!StreamRead(stream, palette, 4 * entries)) return false;
  SwapRedBlue(palette[0], palette[0], entries, 4);
  return true;
}

// Where file row `row` goes in the output, which begins with the bottom row.
unsigned char* OutputRow(unsigned char* out, size_t rowBytes, const BmpPicture& picture,
                         uint32_t row) {
  return out + rowBytes * (picture.topDown ? picture.rows - 1 - row : row);
}

// The filler after the last row may be missing: some writers stop there.
bool SkipFiller(ImageStream* stream, const BmpPicture& picture, uint32_t row) {
  return row + 1 == picture.rows || StreamSkip(stream, picture.filler);
}

// Reads count stored B, G, R (, A) pixels into dest as R, G, B (, A),
// exchanged on their way out of the stream: whole pixels are taken as they
// lie, and only when not one is left does the stream read more.
bool ReadSwapped(ImageStream* stream, unsigned char* dest, size_t count, size_t bytesPerPixel) {
  while (count > 0) {
    const unsigned char* at;
    size_t n = StreamPeek(stream, bytesPerPixel, &at) / bytesPerPixel;
    if (n == 0) return false;
    if (n > count) n = count;
    SwapRedBlue(dest, at, n, bytesPerPixel);
    StreamConsume(stream, n * bytesPerPixel);
    dest += n * bytesPerPixel;
    count -= n;
  }
  return true;
}

// Pixels read per block: large reads cost least per byte, and a block of
// this size (64, 192 or 256 KiB) is still in the cache when its red and blue
// are exchanged.
const size_t kBlockPixels = 64 * 1024;

// A bottom-up file holds its rows in the order of the output, so they are
// read many at a time: a block of file rows, filler and all, lands where its
// first row belongs, and each row is then exchanged and moved down over the
// filler before it (SwapRedBlue lets dest lie before source). Returns the
// rows read; the last row or so, whose filler would pass the end of the
// output, is left. False when the file ends first.
bool ReadRowBlocks(ImageStream* stream, unsigned char* out, const BmpPicture& picture,
                   uint32_t* rowsRead) {
  size_t rowBytes = static_cast<size_t>(picture.columns) * picture.channels;
  size_t fileRowBytes = rowBytes + picture.filler;
  size_t perBlock = kBlockPixels * picture.channels / fileRowBytes;
  uint32_t blockRows = perBlock > 0 ? static_cast<uint32_t>(perBlock) : 1;
  uint32_t row = 0;
  while (row < picture.rows) {
    // No more rows than fit before the end of the output, filler and all.
    size_t fit = (picture.outBytes - row * rowBytes) / fileRowBytes;
    uint32_t n = fit < blockRows ? static_cast<uint32_t>(fit) : blockRows;
    if (n == 0) break;
    unsigned char* block = out + row * rowBytes;
    if (!StreamRead(stream, block, n * fileRowBytes)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      SwapRedBlue(block + i * rowBytes, block + i * fileRowBytes, picture.columns,
                  picture.channels);
    }
    row += n;
  }
  *rowsRead = row;
  return true;
}

// 24 and 32 bits, and 8-bit grey: rows go straight into their place in the
// output, in R, G, B order (one-byte pixels stay as they are). The rows of
// a top-down file, and what the blocks leave, come one by one.
bool ReadRowsIntoPlace(ImageStream* stream, unsigned char* out, const BmpPicture& picture) {
  size_t rowBytes = static_cast<size_t>(picture.columns) * picture.channels;
  uint32_t row = 0;
  if (!picture.topDown && !ReadRowBlocks(stream, out, picture, &row)) return false;
  for (; row < picture.rows; ++row) {
    unsigned char* dest = OutputRow(out, rowBytes, picture, row);
    if (!ReadSwapped(stream, dest, picture.columns, picture.channels)) return false;
    if (!SkipFiller(stream, picture, row)) return false;
  }
  return true;
}

// 8 bits, any other table: each row of indices is looked up in the palette
// where it lies in the stream's bytes, or, when it does not fit there,
// after passing through rowBuffer.
bool ReadMappedRows(ImageStream* stream, unsigned char* out, unsigned char* rowBuffer,
                    const BmpPicture& picture, const Palette palette) {
  for (uint32_t row = 0; row < picture.rows; ++row) {
    unsigned char* dest = OutputRow(out, 3 * static_cast<size_t>(picture.columns), picture, row);
    const unsigned char* indices;
    if (StreamPeek(stream, picture.columns, &indices) >= picture.columns) {
      ExpandPalette(dest, indices, picture.columns, palette, 3);
      StreamConsume(stream, picture.columns);
    } else {
      if (!StreamRead(stream, rowBuffer, picture.columns)) return false;
      ExpandPalette(dest, rowBuffer, picture.columns, palette, 3);
    }
    if (!SkipFiller(stream, picture, row)) return false;
  }
  return true;
}

// Without masks the fourth byte of a 32-bit pixel is padding, and the
// writers of such files leave it 0: a picture whose every fourth byte is 0
// is opaque, not invisible. True when no pixel has a nonzero fourth byte.
bool AllFourthBytesZero(const unsigned char* pixels, size_t count) {
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    uint64_t two;
    memcpy(&two, pixels + 4 * i, 8);
    if (two & 0xFF000000FF000000ull) return false;  // little-endian: bytes 3 and 7
  }
  return i == count || pixels[4 * i + 3] == 0;
}

// Everything after the open.
ImageStatus DecodeBmp(ImageStream* stream, DecodedImage* image) {
  BmpHeader header = {};
  ImageStatus status = ReadBmpHeader(stream, &header);
  if (status.cause != kImageOk) return status;
  BmpPicture picture = {};
  status = CheckBmpPicture(header, &picture);
  if (status.cause != kImageOk) return status;

  Palette palette;
  if (picture.tableEntries > 0) {
    if (!StreamSeek(stream, kFileHeaderBytes + uint64_t{header.infoBytes}) ||
        !ReadColourTable(stream, picture.tableEntries, palette)) {
      return Refused(kImageTruncated);
    }
    if (!IsGreyRamp(palette)) picture.channels = 3;
  }
  if (!PixelBufferBytes(picture.columns, picture.rows, picture.channels, &picture.outBytes)) {
    return Refused(kImageTooLarge);
  }
  // Every row must be there before anything is allocated for it.
  if (!StreamSeek(stream, header.pixelOffset) || StreamRemaining(stream) < picture.pixelBytes) {
    return Refused(kImageTruncated);
  }

  // Only rows with pixels need a row of indices: an empty picture may
  // announce any width, and nothing in the file pays for it.
  picture.mapped = header.bitsPerPixel == 8 && picture.channels == 3 && picture.outBytes > 0;
  image->pixels = AllocatePixels(picture.outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  unsigned char* rowBuffer = nullptr;
  if (picture.mapped) {
    rowBuffer = static_cast<unsigned char*>(malloc(picture.columns));
    if (!rowBuffer) return Refused(kImageOutOfMemory);
  }
  // An empty picture has nothing to read, however many rows it announces.
  bool complete =
      picture.outBytes == 0 ||
      (picture.mapped ? ReadMappedRows(stream, image->pixels, rowBuffer, picture, palette)
                      : ReadRowsIntoPlace(stream, image->pixels, picture));
  free(rowBuffer);
  if (!complete) return Refused(kImageTruncated);
  if (header.bitsPerPixel == 32 && header.compression == kCompressionNone &&
      AllFourthBytesZero(image->pixels, picture.outBytes / 4)) {
    for (size_t i = 3; i < picture.outBytes; i += 4) image->pixels[i] = 255;
  }
  image->width = header.width;
  image->height = static_cast<int32_t>(picture.rows);
  image->channels = picture.channels;
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadBmp(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeBmp, fileName, pixels, width, height, channels);
}

int ReadBmpFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeBmp, name, data, size, pixels, width, height,
                                    channels);
}
