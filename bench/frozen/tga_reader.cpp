// TGA reader: image types 1 (colour-mapped), 2 (true-colour), 9 and 10
// (their run-length encoded forms). The buffer begins with the LAST row
// stored in the file; the origin bits of the descriptor are not consulted.
// A file with the usual bottom-left origin thus comes out top row first, and
// one that stores its rows top-first (as ImageMagick does, whatever its
// descriptor says) comes out bottom row first.
//
// The road through a file: the 18-byte header, the image ID, the colour map
// (types 1 and 9 only: a map in a true-colour file is read as pixel data),
// then the pixels, row after row, or for the run-length types one stream of
// packets that may run on from one row into the next. Stored pixels and map
// entries are B, G, R (, A), or 16-bit 5-5-5 values, and come out R, G, B
// (, A); one-byte true-colour pixels come out as they are. What the header
// announces is checked against what the file holds before the picture is
// allocated, and every read is checked while it is decoded.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_io.h"
#include "image_readers.h"
#include "tga_helpers.h"

namespace frozen {

namespace {

#pragma pack(push, 1)
// The first 18 bytes of the file, byte for byte; 16-bit fields little-endian.
struct TgaHeader {
  uint8_t idLength;       // image-ID bytes after the header
  uint8_t colourMapType;  // not consulted: the image type says whether a map is used
  uint8_t imageType;
  uint16_t mapFirstEntry;  // not consulted: index 0 is the first stored entry
  uint16_t mapLength;      // entries stored
  uint8_t mapEntryBits;
  uint16_t xOrigin;
  uint16_t yOrigin;
  uint16_t width;
  uint16_t height;
  uint8_t pixelBits;
  uint8_t descriptor;  // not consulted (see the row order above)
};
#pragma pack(pop)
static_assert(sizeof(TgaHeader) == 18, "TgaHeader must match the file byte for byte");

// How one stored value becomes one output pixel.
enum PixelKind {
  kStoredAsIs,  // one byte unchanged, or B, G, R (, A) with red and blue exchanged
  kRgb555,      // a 16-bit 5-5-5 value expanded to R, G, B
  kMapped,      // an index byte looked up in the colour map
};

struct PixelLayout {
  PixelKind kind;
  uint32_t storedBytes;      // bytes of one value in the file
  uint32_t outBytes;         // bytes of one output pixel: the channel count
  const unsigned char* map;  // kMapped: kMapEntries entries of outBytes each
};

const uint32_t kMapEntries = 256;   // all that a one-byte index can reach
const uint32_t kMaxEntryBytes = 4;  // a map entry of 32 bits
const uint32_t kMaxPacketPixels = 128;

bool IsRgb555(uint32_t bits) {
  return bits == 15 || bits == 16;
}

// 5 bits to 8, rounded down, as the widely used decoders do.
inline unsigned char Expand5(unsigned value) {
  return static_cast<unsigned char>(value * 255 / 31);
}

// Little-endian, blue in bits 0-4, green 5-9, red 10-14; the top bit (an
// attribute bit at most) is dropped.
inline void ExpandRgb555(const unsigned char* in, unsigned char* out) {
  unsigned value = in[0] | (in[1] << 8);
  out[0] = Expand5((value >> 10) & 31);
  out[1] = Expand5((value >> 5) & 31);
  out[2] = Expand5(value & 31);
}

// Looks count index bytes up in a map of entryBytes-wide entries, which
// has room for kMapEntries entries of kMaxEntryBytes. The common widths get
// a loop of their own so that each copy is a fixed-size move; 3-byte
// entries are moved as 4 bytes (the room lets the last entry be read so),
// each store's spare byte overwritten by the next pixel, and the last pixel
// takes 3 so that nothing lands past the output.
void MapIndices(const unsigned char* map, uint32_t entryBytes, const unsigned char* in,
                unsigned char* out, uint32_t count) {
  static_assert(kMaxEntryBytes >= 4, "3-byte entries are read 4 bytes at a time");
  switch (entryBytes) {
    case 3:
      if (count == 0) break;
      for (uint32_t i = 0; i + 1 < count; ++i) memcpy(out + 3 * i, map + 3 * in[i], 4);
      memcpy(out + 3 * (count - 1), map + 3 * in[count - 1], 3);
      break;
    case 4:
      for (uint32_t i = 0; i < count; ++i) memcpy(out + 4 * i, map + 4 * in[i], 4);
      break;
    default:
      for (uint32_t i = 0; i < count; ++i) {
        memcpy(out + entryBytes * i, map + entryBytes * in[i], entryBytes);
      }
  }
}

// Copies count true-colour pixels of pixelBytes (0, 1, 3 or 4) from in to
// out, B, G, R (, A) turned into R, G, B (, A). Most run-length packets are
// short: those go pixel by pixel, where a call per pixel would cost more
// than the work; longer ones take the shared block-wise exchange.
void CopySwappingRedBlue(const unsigned char* in, unsigned char* out, uint32_t pixelBytes,
                         uint32_t count) {
  const uint32_t kShort = 16;
  if (pixelBytes == 3 && count < kShort) {
    for (uint32_t i = 0; i < count; ++i, in += 3, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  } else if (pixelBytes == 4 && count < kShort) {
    for (uint32_t i = 0; i < count; ++i, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  } else {
    BgrToRgb(out, in, count, pixelBytes);  // copies one-byte (and empty) pixels as they are
  }
}

// Turns count stored values into output pixels.
inline void ConvertPixels(const PixelLayout& layout, const unsigned char* in, unsigned char* out,
                          uint32_t count) {
  switch (layout.kind) {
    case kStoredAsIs:
      CopySwappingRedBlue(in, out, layout.outBytes, count);
      break;
    case kRgb555:
      for (uint32_t i = 0; i < count; ++i) ExpandRgb555(in + 2 * i, out + 3 * i);
      break;
    case kMapped:
      MapIndices(layout.map, layout.outBytes, in, out, count);
      break;
  }
}

// Writes count copies of one pixel: the body of a run packet.
inline void FillPixels(unsigned char* out, const unsigned char* pixel, uint32_t pixelBytes,
                       uint32_t count) {
  if (pixelBytes == 1) {
    memset(out, pixel[0], count);
    return;
  }
  if (pixelBytes == 4) {
    for (uint32_t i = 0; i < count; ++i) memcpy(out + 4 * i, pixel, 4);
    return;
  }
  // Other widths: a few copies one by one (short runs end there), then copy
  // what is already written until the run is full, doubling each time.
  const uint32_t kOneByOne = 8;
  uint32_t first = count < kOneByOne ? count : kOneByOne;
  for (uint32_t i = 0; i < first; ++i) memcpy(out + pixelBytes * i, pixel, pixelBytes);
  size_t total = static_cast<size_t>(count) * pixelBytes;
  size_t done = static_cast<size_t>(first) * pixelBytes;
  while (done < total) {
    size_t step = done < total - done ? done : total - done;
    memcpy(out + done, out, step);
    done += step;
  }
}

// Reads the colour map into kMapEntries entries of layout.outBytes, R, G, B
// (, A). Entries beyond the map's length stay all zero, so that every index
// byte finds a colour: an index past the map comes out black (and fully
// transparent in a map with alpha). False when the file ends inside the map.
bool ReadColourMap(ImageStream* stream, const TgaHeader& header, uint32_t outBytes,
                   unsigned char* map) {
  uint32_t storedBytes = IsRgb555(header.mapEntryBits) ? 2 : header.mapEntryBits / 8;
  uint32_t kept = header.mapLength < kMapEntries ? header.mapLength : kMapEntries;
  memset(map, 0, kMapEntries * outBytes);
  if (storedBytes == 2) {
    unsigned char stored[2 * kMapEntries];
    if (!StreamRead(stream, stored, 2 * kept)) return false;
    for (uint32_t i = 0; i < kept; ++i) ExpandRgb555(stored + 2 * i, map + 3 * i);
  } else {
    if (!StreamRead(stream, map, kept * outBytes)) return false;
    SwapRedBlue(map, kept, outBytes);
  }
  // No index byte reaches the entries past the 256th; pass over them.
  return StreamSkip(stream, static_cast<uint64_t>(header.mapLength - kept) * storedBytes);
}

// Pixels read per block of stored rows: large reads cost least per byte,
// and a block of this size is still in the cache when its rows are turned
// end for end.
const size_t kBlockPixels = 64 * 1024;

// Exchanges rows a and b of count pixels, putting each in R, G, B order on
// the way (BgrToRgb leaves pixels of 1 or 2 bytes as they are), through a
// piece on the stack that holds a whole number of pixels of any width.
void SwapRowsToRgb(unsigned char* a, unsigned char* b, uint32_t count, uint32_t pixelBytes) {
  unsigned char piece[1536];
  uint32_t piecePixels = sizeof piece / pixelBytes;
  for (uint32_t done = 0; done < count; done += piecePixels) {
    uint32_t n = count - done < piecePixels ? count - done : piecePixels;
    size_t at = static_cast<size_t>(done) * pixelBytes;
    memcpy(piece, a + at, static_cast<size_t>(n) * pixelBytes);
    BgrToRgb(a + at, b + at, n, pixelBytes);
    BgrToRgb(b + at, piece, n, pixelBytes);
  }
}

// Uncompressed rows (types 1 and 2). The file's first row lands in the
// buffer's last row. False when the file ends first.
bool DecodeRows(ImageStream* stream, const PixelLayout& layout, uint32_t width, uint32_t height,
                unsigned char* pixels) {
  size_t rowBytes = static_cast<size_t>(width) * layout.outBytes;
  if (layout.kind == kStoredAsIs) {
    if (rowBytes == 0) return true;
    // Many rows are read at a time, straight into the part of the buffer
    // they fill: the file's rows r to r + n - 1 become buffer rows
    // height - r - n to height - r - 1, in reverse order. The block's rows
    // are then turned end for end, and put in R, G, B order on the way.
    uint32_t blockRows = width < kBlockPixels ? static_cast<uint32_t>(kBlockPixels / width) : 1;
    for (uint32_t r = 0; r < height;) {
      uint32_t n = height - r < blockRows ? height - r : blockRows;
      unsigned char* block = pixels + static_cast<size_t>(height - r - n) * rowBytes;
      if (!StreamRead(stream, block, n * rowBytes)) return false;
      for (uint32_t i = 0; i < n / 2; ++i) {
        SwapRowsToRgb(block + i * rowBytes, block + (n - 1 - i) * rowBytes, width, layout.outBytes);
      }
      if (n % 2 == 1) {
        unsigned char* middle = block + (n / 2) * rowBytes;
        BgrToRgb(middle, middle, width, layout.outBytes);
      }
      r += n;
    }
    return true;
  }
  for (uint32_t r = 0; r < height; ++r) {
    unsigned char* row = pixels + (height - 1 - r) * rowBytes;
    // Values that change size on the way are converted straight out of the
    // stream's buffer.
    for (uint32_t done = 0; done < width;) {
      size_t available =
          StreamEnsure(stream, static_cast<size_t>(width - done) * layout.storedBytes);
      size_t fit = available / layout.storedBytes;
      uint32_t n = fit < width - done ? static_cast<uint32_t>(fit) : width - done;
      if (n == 0) return false;
      ConvertPixels(layout, stream->buffer + stream->pos, row + done * layout.outBytes, n);
      stream->pos += static_cast<size_t>(n) * layout.storedBytes;
      done += n;
    }
  }
  return true;
}

// Run-length packets (types 9 and 10), decoded from the stream's buffer a
// whole packet at a time. Each begins with a header byte: with the top bit
// set, one value follows for (header & 0x7F) + 1 equal pixels; with it
// clear, header + 1 values follow, one per pixel. The pixels fill the file's
// rows in order, a packet running on from one row into the next, and each
// file row goes to its mirrored place in the buffer. A packet that runs past
// the end of the image is clipped there. False when the file ends first.
bool DecodePackets(ImageStream* stream, const PixelLayout& layout, uint32_t width, uint32_t height,
                   unsigned char* pixels) {
  const size_t rowBytes = static_cast<size_t>(width) * layout.outBytes;
  const size_t largestPacket = 1 + kMaxPacketPixels * layout.storedBytes;
  uint64_t pixelsLeft = static_cast<uint64_t>(width) * height;
  uint32_t row = height - 1;  // buffer row and column of the next pixel
  uint32_t column = 0;
  unsigned char runPixel[kMaxEntryBytes];
  while (pixelsLeft > 0) {
    size_t available = StreamEnsure(stream, largestPacket);
    if (available == 0) return false;
    const unsigned char* packet = stream->buffer + stream->pos;
    bool isRun = (packet[0] & 0x80) != 0;
    uint32_t count = (packet[0] & 0x7f) + 1;
    if (count > pixelsLeft) count = static_cast<uint32_t>(pixelsLeft);
    size_t packetBytes = 1 + static_cast<size_t>(isRun ? 1 : count) * layout.storedBytes;
    if (packetBytes > available) return false;
    stream->pos += packetBytes;  // the bytes stay in the buffer until the next StreamEnsure
    pixelsLeft -= count;

    const unsigned char* values = packet + 1;
    if (isRun) ConvertPixels(layout, values, runPixel, 1);
    while (count > 0) {
      uint32_t n = count < width - column ? count : width - column;
      unsigned char* out = pixels + row * rowBytes + static_cast<size_t>(column) * layout.outBytes;
      if (isRun) {
        FillPixels(out, runPixel, layout.outBytes, n);
      } else {
        ConvertPixels(layout, values, out, n);
        values += static_cast<size_t>(n) * layout.storedBytes;
      }
      count -= n;
      column += n;
      if (column == width) {
        column = 0;
        --row;  // wraps only after the last pixel, when nothing is left
      }
    }
  }
  return true;
}

int RefuseDepth(const char* fileName, const char* what, unsigned bits) {
  char reason[96];
  snprintf(reason, sizeof reason, "has %s of %u bits, which are unsupported", what, bits);
  return RefuseImage(fileName, reason);
}

int RefuseSize(const char* fileName, const char* what, const TgaHeader& header) {
  char reason[96];
  snprintf(reason, sizeof reason, "%s %u x %u pixels", what, header.width, header.height);
  return RefuseImage(fileName, reason);
}

// Everything between opening and closing the file.
int DecodeTga(ImageStream* stream, const char* fileName, unsigned char** pixels, int32_t* width,
              int32_t* height, int32_t* channels) {
  TgaHeader header;
  if (!StreamRead(stream, &header, sizeof header)) {
    return RefuseImage(fileName, "ends inside its header");
  }
  if (IsBigEndianHost()) {
    SwapBytes16(&header.mapFirstEntry);
    SwapBytes16(&header.mapLength);
    SwapBytes16(&header.xOrigin);
    SwapBytes16(&header.yOrigin);
    SwapBytes16(&header.width);
    SwapBytes16(&header.height);
  }
  *width = header.width;
  *height = header.height;
  if (!StreamSkip(stream, header.idLength)) {
    return RefuseImage(fileName, "ends inside its image ID");
  }

  bool isMapped = false;
  bool isRunLength = false;
  switch (header.imageType) {
    case 1:
      isMapped = true;
      break;
    case 2:
      break;
    case 9:
      isMapped = isRunLength = true;
      break;
    case 10:
      isRunLength = true;
      break;
    case 0:
      return RefuseImage(fileName, "contains no image data");
    case 3:
      return RefuseImage(fileName, "contains black & white data which is unsupported");
    case 11:
      return RefuseImage(fileName, "contains compressed black & white data which is unsupported");
    case 32:
      return RefuseImage(fileName, "contains compressed color map data which is un-supported");
    case 33:
      return RefuseImage(fileName,
                         "contains compressed color map data which is un-supported (4pass quad "
                         "tree process)");
    default:
      return RefuseImage(fileName, "does not appear to be valid");
  }

  // How stored values become pixels. A colour-map index is one byte,
  // whatever the pixel depth says. True-colour depths below 8 bits give
  // pixels of 0 bytes: an empty picture of 0 channels. 15- and 16-bit values
  // are 5-5-5 and come out R, G, B. Refused: other 2-byte values, map
  // entries of less than 2 bytes, indices of less than a byte, and pixels
  // and map entries wider than 4 bytes (a run packet of 2 bytes would
  // otherwise make up to 128 x 31 bytes of picture).
  unsigned char map[kMapEntries * kMaxEntryBytes] = {};  // all of it defined: see MapIndices
  PixelLayout layout;
  if (isMapped) {
    if (header.pixelBits < 8) {
      return RefuseDepth(fileName, "colour-mapped pixels", header.pixelBits);
    }
    uint32_t entryBits = header.mapEntryBits;
    if (entryBits < 15 || (entryBits > 16 && entryBits < 24) || entryBits > 32) {
      return RefuseDepth(fileName, "colour-map entries", entryBits);
    }
    layout = {kMapped, 1, IsRgb555(entryBits) ? 3 : entryBits / 8, map};
  } else {
    uint32_t bits = header.pixelBits;
    if ((bits > 16 && bits < 24) || bits > 32) return RefuseDepth(fileName, "pixels", bits);
    if (IsRgb555(bits)) {
      layout = {kRgb555, 2, 3, nullptr};
    } else {
      layout = {kStoredAsIs, bits / 8, bits / 8, nullptr};
    }
  }
  *channels = static_cast<int32_t>(layout.outBytes);
  if (isMapped && !ReadColourMap(stream, header, layout.outBytes, map)) {
    return RefuseImage(fileName, "ends inside its colour map");
  }

  // Sizes, checked before anything is allocated: the picture must fit a
  // buffer, and the file must hold at least the least room its pixels can
  // take up (every value once; run-length encoded, one run packet per 128
  // pixels), so that a header alone cannot make us allocate a picture.
  size_t outputBytes = 0;
  if (!PixelBufferBytes(header.width, header.height, layout.outBytes, &outputBytes)) {
    return RefuseSize(fileName, "is too large:", header);
  }
  uint64_t pixelCount = static_cast<uint64_t>(header.width) * header.height;
  uint64_t leastBytes = isRunLength ? (pixelCount + kMaxPacketPixels - 1) / kMaxPacketPixels *
                                          (1 + layout.storedBytes)
                                    : pixelCount * layout.storedBytes;
  if (StreamRemaining(stream) < leastBytes) {
    return RefuseSize(fileName, "is too short for its", header);
  }

  // One byte at least, so that an empty picture is still a buffer to free.
  unsigned char* output =
      static_cast<unsigned char*>(AllocatePixels(outputBytes > 0 ? outputBytes : 1));
  if (!output) return RefuseSize(fileName, "is too large to hold in memory:", header);
  bool complete = isRunLength ? DecodePackets(stream, layout, header.width, header.height, output)
                              : DecodeRows(stream, layout, header.width, header.height, output);
  if (!complete) {
    free(output);
    return RefuseImage(fileName, "ends before its last pixel");
  }
  *pixels = output;
  return 1;
}

}  // namespace

int IsBigEndianHost() {
  const uint16_t probe = 1;
  unsigned char first;
  memcpy(&first, &probe, 1);
  return first == 0;
}

void SwapBytes16(void* field) {
  unsigned char* bytes = static_cast<unsigned char*>(field);
  unsigned char first = bytes[0];
  bytes[0] = bytes[1];
  bytes[1] = first;
}

void SwapRedBlue(unsigned char* values, int32_t count, int32_t stride) {
  if (count <= 0 || stride <= 0) return;
  if (stride == 3 || stride == 4) {
    BgrToRgb(values, values, count, stride);
    return;
  }
  unsigned char* end = values + static_cast<ptrdiff_t>(count) * stride;
  for (unsigned char* value = values; value != end; value += stride) {
    unsigned char red = value[2];
    value[2] = value[0];
    value[0] = red;
  }
}

void FlipRowsVertically(unsigned char* rows, uint32_t rowBytes, uint32_t rowCount) {
  // Rows are exchanged through a small fixed chunk: no allocation, and so
  // nothing that can fail.
  unsigned char chunk[1024];
  for (uint32_t i = 0; i < rowCount / 2; ++i) {
    unsigned char* top = rows + static_cast<size_t>(i) * rowBytes;
    unsigned char* bottom = rows + static_cast<size_t>(rowCount - 1 - i) * rowBytes;
    for (size_t done = 0; done < rowBytes; done += sizeof chunk) {
      size_t n = rowBytes - done < sizeof chunk ? rowBytes - done : sizeof chunk;
      memcpy(chunk, top + done, n);
      memcpy(top + done, bottom + done, n);
      memcpy(bottom + done, chunk, n);
    }
  }
}

static int ReadTgaStream(ImageStream& stream, const char* fileName, unsigned char** pixels,
                         int32_t* width, int32_t* height, int32_t* channels) {
  int result = DecodeTga(&stream, fileName, pixels, width, height, channels);
  CloseImageStream(&stream);
  return result;
}

int ReadTga(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  ImageStream stream;
  if (!OpenImageStream(&stream, fileName)) return 0;
  return ReadTgaStream(stream, fileName, pixels, width, height, channels);
}

int ReadTgaFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  ImageStream stream;
  if (!OpenMemoryImageStream(&stream, data, size)) return 0;
  return ReadTgaStream(stream, name, pixels, width, height, channels);
}

}  // namespace frozen
