// TGA reader: image types 1 (colour-mapped), 2 (true-colour), 3 (grey),
// 9, 10 and 11 (their run-length encoded forms). The buffer begins with the LAST row
// stored in the file; the vertical origin bit of the descriptor does not
// change the order. A file with the usual bottom-left origin thus comes out
// top row first, and one that stores its rows top-first (as ImageMagick
// does, whatever its descriptor says) bottom row first; GetImageTopRowFirst
// says which, as the descriptor tells it. The horizontal origin bit does
// change the order: a file whose origin is on the right stores each row
// from its right end, and its rows are turned round once decoded, so that
// every row comes out left to right.
//
// The road through a file: the 18-byte header, the image ID, the colour map
// (read for types 1 and 9; passed over in a true-colour or grey file that
// has one), then the pixels, row after row, or for the run-length types one
// stream of packets that may run on from one row into the next. Stored
// pixels and map entries are B, G, R (, A), or 16-bit 5-5-5 values, and come
// out R, G, B (, A); one-byte true-colour pixels come out as they are. Grey
// pixels are one byte, or two (grey, then alpha), and come out as they are:
// 1 channel, or 2. What the header
// announces is checked against what the file holds before the picture is
// allocated, and every read is checked while it is decoded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"
#include "tga_packets.h"

namespace quillmere {
namespace {

// The fields of the 18-byte header.
struct TgaHeader {
  uint8_t idLength;       // image-ID bytes after the header
  uint8_t colourMapType;  // 1: a map follows the ID, whatever the image type
  uint8_t imageType;
  uint16_t mapLength;  // entries stored; the first entry index is not consulted
  uint8_t mapEntryBits;
  uint16_t width;
  uint16_t height;
  uint8_t pixelBits;
  uint8_t descriptor;  // bit 5: rows stored from the top; bit 4: each row from the right
};

const uint8_t kTopOrigin = 0x20;
const uint8_t kRightOrigin = 0x10;

// How one stored value becomes one output pixel.
enum PixelKind {
  kStoredAsIs,  // one or two bytes unchanged, or B, G, R (, A) with red and blue exchanged
  kRgb555,      // a 16-bit 5-5-5 value expanded to R, G, B
  kMapped,      // an index byte looked up in the colour map
};

struct PixelLayout {
  PixelKind kind;
  uint32_t storedBytes;  // bytes of one value in the file
  uint32_t outBytes;     // bytes of one output pixel: the channel count
  bool isRunLength;
};

const uint32_t kMapEntries = 256;  // all that a one-byte index can reach
const uint32_t kMaxPacketPixels = 128;

// False when the file ends inside the header.
bool ReadTgaHeader(ImageStream* stream, TgaHeader* header) {
  uint16_t mapFirstEntry, xOrigin, yOrigin;
  int bytes[3];
  for (int& byte : bytes) byte = StreamByte(stream);
  header->idLength = static_cast<uint8_t>(bytes[0]);
  header->colourMapType = static_cast<uint8_t>(bytes[1]);
  header->imageType = static_cast<uint8_t>(bytes[2]);
  int entryBits = -1, pixelBits = -1, descriptor = -1;
  bool complete = bytes[2] >= 0 && StreamU16(stream, &mapFirstEntry) &&
                  StreamU16(stream, &header->mapLength) && (entryBits = StreamByte(stream)) >= 0 &&
                  StreamU16(stream, &xOrigin) && StreamU16(stream, &yOrigin) &&
                  StreamU16(stream, &header->width) && StreamU16(stream, &header->height) &&
                  (pixelBits = StreamByte(stream)) >= 0 && (descriptor = StreamByte(stream)) >= 0;
  header->mapEntryBits = static_cast<uint8_t>(entryBits);
  header->pixelBits = static_cast<uint8_t>(pixelBits);
  header->descriptor = static_cast<uint8_t>(descriptor);
  return complete;
}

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

// The image types this reader decodes, and the lines for the others.
ImageStatus ReadImageType(const TgaHeader& header, bool* isMapped, bool* isGrey,
                          bool* isRunLength) {
  *isMapped = header.imageType == 1 || header.imageType == 9;
  *isGrey = header.imageType == 3 || header.imageType == 11;
  *isRunLength = header.imageType == 9 || header.imageType == 10 || header.imageType == 11;
  switch (header.imageType) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 10:
    case 11:
      return Decoded();
    case 0:
      return RefusedBecause(kImageUnsupported, "contains no image data");
    case 32:
      return RefusedBecause(kImageUnsupported,
                            "contains compressed color map data which is un-supported");
    case 33:
      return RefusedBecause(kImageUnsupported,
                            "contains compressed color map data which is un-supported (4pass "
                            "quad tree process)");
    default:
      return RefusedBecause(kImageNotThisFormat, "does not appear to be valid");
  }
}

// Bytes of one colour-map entry in the file, in a mapped file and in a
// true-colour one that carries an unused map alike: whole bytes, each entry
// rounded up on its own.
uint32_t MapEntryBytes(uint32_t entryBits) {
  return (entryBits + 7) / 8;
}

// How stored values become pixels. A colour-map index is one byte, whatever
// the pixel depth says. 15- and 16-bit values are 5-5-5 and come out
// R, G, B. Refused: true-colour depths below 8 bits (pixels of no bytes,
// a picture of no channels), other 2-byte values, map entries of less than
// 2 bytes, indices of less than a byte, and pixels and map entries wider
// than 4 bytes (a run packet of 2 bytes would otherwise make up to 128 x 31
// bytes of picture). Grey pixels are 8 bits, or 16 of grey and alpha.
ImageStatus ChooseLayout(const TgaHeader& header, bool isMapped, bool isGrey, PixelLayout* layout) {
  if (isGrey) {
    if (header.pixelBits != 8 && header.pixelBits != 16) {
      return RefusedDepth("grey pixels", static_cast<unsigned>(header.pixelBits));
    }
    layout->kind = kStoredAsIs;
    layout->storedBytes = layout->outBytes = header.pixelBits / 8;
    return Decoded();
  }
  if (isMapped) {
    if (header.pixelBits < 8) {
      return RefusedDepth("colour-mapped pixels", static_cast<unsigned>(header.pixelBits));
    }
    uint32_t entryBits = header.mapEntryBits;
    if (entryBits < 15 || (entryBits > 16 && entryBits < 24) || entryBits > 32) {
      return RefusedDepth("colour-map entries", entryBits);
    }
    layout->kind = kMapped;
    layout->storedBytes = 1;
    layout->outBytes = IsRgb555(entryBits) ? 3 : entryBits / 8;
    return Decoded();
  }
  uint32_t bits = header.pixelBits;
  if ((bits > 16 && bits < 24) || bits > 32) return RefusedDepth("pixels", bits);
  if (bits < 8) return Refused(kImageBadHeader);
  layout->kind = IsRgb555(bits) ? kRgb555 : kStoredAsIs;
  layout->storedBytes = IsRgb555(bits) ? 2 : bits / 8;
  layout->outBytes = IsRgb555(bits) ? 3 : bits / 8;
  return Decoded();
}

// Reads the colour map into the palette as R, G, B (, A). Entries beyond the
// map's length stay all zero, so that every index byte finds a colour: an
// index past the map comes out black (and fully transparent in a map with
// alpha). False when the file ends inside the map.
bool ReadColourMap(ImageStream* stream, const TgaHeader& header, Palette palette) {
  uint32_t storedBytes = MapEntryBytes(header.mapEntryBits);
  uint32_t kept = header.mapLength < kMapEntries ? header.mapLength : kMapEntries;
  unsigned char stored[4 * kMapEntries];
  memset(palette, 0, sizeof(Palette));
  if (!StreamRead(stream, stored, kept * storedBytes)) return false;
  for (uint32_t i = 0; i < kept; ++i) {
    const unsigned char* entry = stored + i * storedBytes;
    if (storedBytes == 2) {
      ExpandRgb555(entry, palette[i]);
    } else {
      SwapRedBlue(palette[i], entry, 1, storedBytes);
    }
  }
  // No index byte reaches the entries past the 256th; pass over them.
  return StreamSkip(stream, static_cast<uint64_t>(header.mapLength - kept) * storedBytes);
}

// A true-colour file may carry a colour map that its pixels do not use; its
// entries lie before the pixels. False when the file ends inside it.
bool SkipUnusedMap(ImageStream* stream, const TgaHeader& header) {
  if (header.colourMapType != 1) return true;
  return StreamSkip(stream, uint64_t{header.mapLength} * MapEntryBytes(header.mapEntryBits));
}

// Turns count stored values into output pixels.
inline void ConvertPixels(const PixelLayout& layout, const Palette palette, const unsigned char* in,
                          unsigned char* out, uint32_t count) {
  switch (layout.kind) {
    case kStoredAsIs:
      SwapRedBlue(out, in, count, layout.outBytes);  // one-byte (and empty) pixels as they are
      break;
    case kRgb555:
      for (uint32_t i = 0; i < count; ++i) ExpandRgb555(in + 2 * i, out + 3 * i);
      break;
    case kMapped:
      ExpandPalette(out, in, count, palette, layout.outBytes);
      break;
  }
}

// Pixels read per block of stored rows: large reads cost least per byte,
// and a block of this size is still in the cache when its rows are turned
// end for end.
const size_t kBlockPixels = 64 * 1024;

// Uncompressed pixels stored as they come out, many rows at a time,
// straight into the part of the buffer they fill: the file's rows r to
// r + n - 1 become buffer rows height - r - n to height - r - 1, in reverse
// order, so each block's rows are then turned end for end, and put in
// R, G, B order on the way. False when the file ends first.
bool ReadRowBlocks(ImageStream* stream, const PixelLayout& layout, uint32_t width, uint32_t height,
                   unsigned char* pixels) {
  size_t rowBytes = static_cast<size_t>(width) * layout.outBytes;
  if (rowBytes == 0) return true;
  uint32_t blockRows = width < kBlockPixels ? static_cast<uint32_t>(kBlockPixels / width) : 1;
  for (uint32_t r = 0; r < height;) {
    uint32_t n = height - r < blockRows ? height - r : blockRows;
    unsigned char* block = pixels + static_cast<size_t>(height - r - n) * rowBytes;
    if (!StreamRead(stream, block, n * rowBytes)) return false;
    for (uint32_t i = 0; i < (n + 1) / 2; ++i) {
      SwapRowsRedBlue(block + i * rowBytes, block + (n - 1 - i) * rowBytes, width, layout.outBytes);
    }
    r += n;
  }
  return true;
}

// Uncompressed rows (types 1 and 2). The file's first row lands in the
// buffer's last row. Values that change size on the way are converted
// straight out of the stream. False when the file ends first.
bool DecodeRows(ImageStream* stream, const PixelLayout& layout, const Palette palette,
                uint32_t width, uint32_t height, unsigned char* pixels) {
  if (layout.kind == kStoredAsIs) return ReadRowBlocks(stream, layout, width, height, pixels);
  size_t rowBytes = static_cast<size_t>(width) * layout.outBytes;
  for (uint32_t r = 0; r < height; ++r) {
    unsigned char* row = pixels + (height - 1 - r) * rowBytes;
    for (uint32_t done = 0; done < width;) {
      const unsigned char* in;
      size_t available =
          StreamPeek(stream, static_cast<size_t>(width - done) * layout.storedBytes, &in);
      size_t fit = available / layout.storedBytes;
      uint32_t n = fit < width - done ? static_cast<uint32_t>(fit) : width - done;
      if (n == 0) return false;
      ConvertPixels(layout, palette, in, row + done * layout.outBytes, n);
      StreamConsume(stream, static_cast<size_t>(n) * layout.storedBytes);
      done += n;
    }
  }
  return true;
}

// Where the next decoded pixel goes: the file's rows fill the buffer from
// its last row up.
struct PacketTarget {
  unsigned char* pixels;
  size_t rowBytes;
  uint32_t width, row, column;
};

// Puts count pixels of one packet, running on into the next rows: a run of
// one pixel, or count values converted one by one.
void PutPacket(const PixelLayout& layout, const Palette palette, bool isRun,
               const unsigned char* values, uint32_t count, PacketTarget* target) {
  unsigned char runPixel[4];
  if (isRun) ConvertPixels(layout, palette, values, runPixel, 1);
  while (count > 0) {
    uint32_t n = count < target->width - target->column ? count : target->width - target->column;
    unsigned char* out = target->pixels + target->row * target->rowBytes +
                         static_cast<size_t>(target->column) * layout.outBytes;
    if (isRun) {
      FillRun(out, runPixel, n, layout.outBytes);
    } else {
      ConvertPixels(layout, palette, values, out, n);
      values += static_cast<size_t>(n) * layout.storedBytes;
    }
    count -= n;
    target->column += n;
    if (target->column == target->width) {
      target->column = 0;
      --target->row;  // wraps only after the last pixel, when nothing is left
    }
  }
}

// Run-length packets (types 9 and 10), taken from the stream a whole packet
// at a time. Each begins with a header byte: with the top bit set, one value
// follows for (header & 0x7F) + 1 equal pixels; with it clear, header + 1
// values follow, one per pixel. A packet that runs past the end of the image
// is clipped there. False when the file ends first.
bool DecodePackets(ImageStream* stream, const PixelLayout& layout, const Palette palette,
                   uint32_t width, uint32_t height, unsigned char* pixels) {
  const size_t largestPacket = 1 + kMaxPacketPixels * layout.storedBytes;
  PacketTarget target = {pixels, static_cast<size_t>(width) * layout.outBytes, width, height - 1,
                         0};
  uint64_t pixelsLeft = static_cast<uint64_t>(width) * height;
  while (pixelsLeft > 0) {
    const unsigned char* packet;
    size_t available = StreamPeek(stream, largestPacket, &packet);
    if (available == 0) return false;
    TgaPacket header = TgaPacketHeader(packet[0]);
    if (header.count > pixelsLeft) header.count = static_cast<uint32_t>(pixelsLeft);
    size_t packetBytes = TgaPacketBytes(header, layout.storedBytes);
    if (packetBytes > available) return false;
    PutPacket(layout, palette, header.isRun, packet + 1, header.count, &target);
    StreamConsume(stream, packetBytes);
    pixelsLeft -= header.count;
  }
  return true;
}

// Run-length packets of index bytes, or of pixels that only change order
// (1, 3 or 4 bytes), go through the wide packet decoder.
bool TakesWidePackets(const PixelLayout& layout) {
  return layout.isRunLength &&
         (layout.kind == kMapped ||
          (layout.kind == kStoredAsIs && layout.storedBytes != 0 && layout.storedBytes != 2));
}

// What a packet left past the pixels asked for: they start the next ones.
struct RunOn {
  unsigned char pixels[kMaxPacketPixels * 4];
  size_t count;
};

// Takes up to want pixels of storedBytes from what a packet left.
void TakeRunOn(RunOn* runOn, uint32_t storedBytes, unsigned char* out, size_t want,
               size_t* filled) {
  *filled = 0;
  if (runOn->count == 0) return;  // most rows: packets that end with the row
  size_t n = runOn->count < want ? runOn->count : want;
  MoveBytes(out, runOn->pixels, n * storedBytes);
  runOn->count -= n;
  memmove(runOn->pixels, runOn->pixels + n * storedBytes, runOn->count * storedBytes);
  *filled = n;
}

// Decodes packets of storedBytes values, as they are stored (red and blue
// exchanged), into out until *filled pixels reach want: whole packets by the
// wide decoder, the one that passes want (and the one clipped at the
// picture's end) by itself, its pixels past want kept in *runOn.
// *pixelsLeft counts the picture's pixels not yet decoded. False when the
// file ends first.
bool FillFromPackets(ImageStream* stream, uint32_t storedBytes, unsigned char* out, size_t want,
                     size_t* filled, uint64_t* pixelsLeft, RunOn* runOn) {
  const PixelLayout asStored = {kStoredAsIs, storedBytes, storedBytes, true};
  const size_t largestPacket = 1 + kMaxPacketPixels * storedBytes;
  while (*filled < want) {
    const unsigned char* in;
    size_t available = StreamPeek(stream, 4096, &in);
    size_t done = 0;
    StreamConsume(stream, DecodeTgaPackets(out + *filled * storedBytes, want - *filled, in,
                                           available, storedBytes, &done));
    *pixelsLeft -= done;
    *filled += done;
    if (*filled == want) break;
    available = StreamPeek(stream, largestPacket, &in);
    if (available == 0) return false;
    TgaPacket packet = TgaPacketHeader(in[0]);
    if (packet.count > *pixelsLeft) packet.count = static_cast<uint32_t>(*pixelsLeft);
    size_t packetBytes = TgaPacketBytes(packet, storedBytes);
    if (packetBytes > available) return false;
    uint32_t count = packet.count;
    unsigned char pixels[kMaxPacketPixels * 4];
    if (packet.isRun) {
      unsigned char runPixel[4];
      ConvertPixels(asStored, nullptr, in + 1, runPixel, 1);
      FillRun(pixels, runPixel, count, storedBytes);
    } else {
      ConvertPixels(asStored, nullptr, in + 1, pixels, count);
    }
    StreamConsume(stream, packetBytes);
    *pixelsLeft -= count;
    size_t n = count < want - *filled ? count : want - *filled;
    MoveBytes(out + *filled * storedBytes, pixels, n * storedBytes);
    *filled += n;
    MoveBytes(runOn->pixels, pixels + n * storedBytes, (count - n) * storedBytes);
    runOn->count = count - n;
  }
  return true;
}

// Index bytes (type 9), decoded a chunk of rows at a time (at least one,
// about this many bytes), then each row looked up in the map at its
// mirrored place. The chunk is had before the first packet: false, with
// *chunkMissing, when it cannot be; false when the file ends first.
const size_t kChunkBytes = 4 * 1024;

bool DecodeMappedPackets(ImageStream* stream, const PixelLayout& layout, const Palette palette,
                         uint32_t width, uint32_t height, unsigned char* pixels,
                         bool* chunkMissing) {
  const size_t rowBytes = static_cast<size_t>(width) * layout.outBytes;
  size_t chunkRows = width < kChunkBytes ? kChunkBytes / width : 1;
  if (chunkRows > height) chunkRows = height;
  unsigned char* chunk = static_cast<unsigned char*>(malloc(chunkRows * width + kTgaPacketSlack));
  *chunkMissing = chunk == nullptr;
  if (!chunk) return false;
  uint64_t pixelsLeft = static_cast<uint64_t>(width) * height;
  RunOn runOn = {{}, 0};
  bool complete = true;
  for (uint32_t row = 0; row < height && complete;) {
    size_t rows = height - row < chunkRows ? height - row : chunkRows;
    size_t filled;
    TakeRunOn(&runOn, 1, chunk, rows * width, &filled);
    complete = FillFromPackets(stream, 1, chunk, rows * width, &filled, &pixelsLeft, &runOn);
    for (size_t i = 0; i < rows && complete; ++i, ++row) {
      ExpandPalette(pixels + (height - 1 - row) * rowBytes, chunk + i * width, width, palette,
                    layout.outBytes);
    }
  }
  free(chunk);
  return complete;
}

// Pixels that only change order (type 10 of 1, 3 or 4 bytes), decoded
// straight into their row. The wide stores past the row's end land in the
// row decoded before it (or, past the first, in the output's slack of
// kTgaPacketSlack bytes): those bytes are kept aside and put back. False
// when the file ends first.
bool DecodePacketsInPlace(ImageStream* stream, uint32_t storedBytes, uint32_t width,
                          uint32_t height, unsigned char* pixels) {
  const size_t rowBytes = static_cast<size_t>(width) * storedBytes;
  unsigned char kept[kTgaPacketSlack];
  uint64_t pixelsLeft = static_cast<uint64_t>(width) * height;
  RunOn runOn = {{}, 0};
  for (uint32_t row = 0; row < height; ++row) {
    unsigned char* to = pixels + (height - 1 - row) * rowBytes;
    size_t filled;
    TakeRunOn(&runOn, storedBytes, to, width, &filled);
    memcpy(kept, to + rowBytes, kTgaPacketSlack);  // a fixed size, copied inline
    bool complete = FillFromPackets(stream, storedBytes, to, width, &filled, &pixelsLeft, &runOn);
    memcpy(to + rowBytes, kept, kTgaPacketSlack);
    if (!complete) return false;
  }
  return true;
}

// The sizes, checked before anything is allocated: the picture must fit a
// buffer, and the file must hold at least the least room its pixels can
// take up (every value once; run-length encoded, one run packet per 128
// pixels), so that a header alone cannot make us allocate a picture.
ImageStatus CheckTgaSize(ImageStream* stream, const TgaHeader& header, const PixelLayout& layout,
                         size_t* outputBytes) {
  if (!PixelBufferBytes(header.width, header.height, layout.outBytes, outputBytes)) {
    return RefusedSize(kSayTgaTooLarge, header.width, header.height);
  }
  uint64_t pixelCount = static_cast<uint64_t>(header.width) * header.height;
  uint64_t leastBytes = layout.isRunLength ? (pixelCount + kMaxPacketPixels - 1) /
                                                 kMaxPacketPixels * (1 + layout.storedBytes)
                                           : pixelCount * layout.storedBytes;
  if (StreamRemaining(stream) < leastBytes) {
    return RefusedSize(kSayTgaTooShort, header.width, header.height);
  }
  return Decoded();
}

// Turns every row end for end, pixel by pixel: right-origin files are
// rare, and the decoders above stay one road for every file.
void MirrorRows(unsigned char* pixels, uint32_t width, uint32_t height, uint32_t pixelBytes) {
  size_t rowBytes = static_cast<size_t>(width) * pixelBytes;
  for (uint32_t y = 0; y < height; ++y) {
    unsigned char* left = pixels + y * rowBytes;
    unsigned char* right = left + rowBytes - pixelBytes;
    for (; left < right; left += pixelBytes, right -= pixelBytes) {
      unsigned char kept[4];
      memcpy(kept, left, pixelBytes);
      memcpy(left, right, pixelBytes);
      memcpy(right, kept, pixelBytes);
    }
  }
}

// The decoder for the layout.
ImageStatus DecodePixels(ImageStream* stream, const PixelLayout& layout, const Palette palette,
                         const TgaHeader& header, unsigned char* pixels) {
  uint32_t width = header.width, height = header.height;
  bool complete;
  if (!layout.isRunLength) {
    complete = DecodeRows(stream, layout, palette, width, height, pixels);
  } else if (!TakesWidePackets(layout) || width == 0 || height == 0) {
    complete = DecodePackets(stream, layout, palette, width, height, pixels);
  } else if (layout.kind == kMapped) {
    bool chunkMissing = false;
    complete = DecodeMappedPackets(stream, layout, palette, width, height, pixels, &chunkMissing);
    if (chunkMissing) return RefusedSize(kSayTgaOutOfMemory, width, height);
  } else {
    complete = DecodePacketsInPlace(stream, layout.storedBytes, width, height, pixels);
  }
  return complete ? Decoded() : Refused(kImageTruncated);
}

// Everything between opening and closing the file.
ImageStatus DecodeTga(ImageStream* stream, DecodedImage* image) {
  TgaHeader header;
  if (!ReadTgaHeader(stream, &header)) return Refused(kImageTruncated);
  if (!StreamSkip(stream, header.idLength)) return Refused(kImageTruncated);
  bool isMapped, isGrey;
  PixelLayout layout = {};
  ImageStatus status = ReadImageType(header, &isMapped, &isGrey, &layout.isRunLength);
  if (status.cause != kImageOk) return status;
  status = ChooseLayout(header, isMapped, isGrey, &layout);
  if (status.cause != kImageOk) return status;
  Palette palette;
  bool mapRead = isMapped ? ReadColourMap(stream, header, palette) : SkipUnusedMap(stream, header);
  if (!mapRead) return Refused(kImageTruncated);

  size_t outputBytes = 0;
  status = CheckTgaSize(stream, header, layout, &outputBytes);
  if (status.cause != kImageOk) return status;
  // Pixels decoded in place by the wide decoder need slack past the last row.
  bool inPlace = TakesWidePackets(layout) && layout.kind != kMapped && outputBytes > 0;
  image->pixels = AllocatePixels(outputBytes + (inPlace ? kTgaPacketSlack : 0));
  if (!image->pixels) return RefusedSize(kSayTgaOutOfMemory, header.width, header.height);
  status = DecodePixels(stream, layout, palette, header, image->pixels);
  if (status.cause != kImageOk) return status;
  if ((header.descriptor & kRightOrigin) && outputBytes > 0) {
    MirrorRows(image->pixels, header.width, header.height, layout.outBytes);
  }
  image->width = header.width;
  image->height = header.height;
  image->channels = static_cast<int32_t>(layout.outBytes);
  // The last row stored comes first: the top row, unless the origin bit
  // says the rows were stored from the top.
  image->topRowFirst = (header.descriptor & kTopOrigin) ? 0 : 1;
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadTga(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeTga, fileName, pixels, width, height, channels);
}

int ReadTgaFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeTga, name, data, size, pixels, width, height,
                                    channels);
}
