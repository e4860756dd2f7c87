// GIF reader: the first frame of GIF87a and GIF89a files, interlaced or
// not, through its local colour table or the global one, its transparent
// index (a graphic control extension before it) as alpha 0; handed out
// bottom row first, on the logical screen (grown to hold the frame where
// the frame reaches past it), the screen outside the frame transparent.
//
// Channels out: 4 where the frame has a transparent index or leaves part
// of the screen uncovered; otherwise 1 where every entry of the table is
// grey (and with no table at all, whose indices are grey values), else 3.
// Indices past the table's entries are opaque black.
//
// The road through a file: the whole file is looked at as one block (in
// place for memory). The header and screen descriptor, the global table,
// then blocks up to the first image descriptor: extensions are passed over
// (the graphic control extension kept). The image's data sub-blocks are
// gathered into one block, and the frame is checked against the limits
// and against the most pixels that much LZW data can stand for, before
// anything the size of the frame is allocated. The LZW codes are then
// decoded into a block of indices, a whole frame, each code's string
// copied from where it was written before (an entry of the table is a
// place in the indices already decoded, as in LZ77), so that no string is
// ever followed link by link. Only then is the output allocated and each
// row of indices turned into pixels at its row (interlaced rows at theirs).
// What follows the first frame is not read.
//
// Causes: kImageNotThisFormat for another signature; kImageBadHeader for a
// code size of 0 or past 8 or a file with no image; kImageTruncated for a
// file that ends before the frame's data do; kImageCorrupt for LZW data
// that cannot be (a code not yet in the table, data that end before the
// frame is whole); kImageTooLarge for a screen past the limits or than the
// data could fill, and a frame larger than its data could describe.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

const unsigned kMaxCodes = 4096;  // 12-bit codes
const unsigned kMaxCodeBits = 12;
// A code of b bits stands for at most 2^b indices, the most at 12 bits: a
// byte of data makes at most 4096 x 8 / 12 pixels.
const uint64_t kMostPixelsPerByte = kMaxCodes * 8 / kMaxCodeBits + 1;
// The copies of strings go 8 bytes at a time and may pass the end by 7.
const size_t kCopySlack = 8;

const unsigned char kImageSeparator = 0x2C, kExtension = 0x21, kTrailer = 0x3B;
const unsigned char kGraphicControl = 0xF9;

uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// What the blocks before the first image said about it.
struct GifFrame {
  uint32_t screenWidth, screenHeight;
  uint32_t left, top, width, height;
  bool interlaced;
  bool hasTable;
  unsigned tableEntries;
  const unsigned char* table;  // R, G, B entries in the file
  int transparent;             // the transparent index, or -1
  unsigned minCodeBits;
  const unsigned char* data;  // the first data sub-block's length byte
};

// A colour table's entries, told by its flag byte: bit 7 says there is one,
// bits 0-2 its size. False when the file ends inside it.
bool ReadTable(const unsigned char* bytes, size_t size, size_t* at, unsigned flags,
               GifFrame* frame) {
  if (!(flags & 0x80)) return true;
  unsigned entries = 2u << (flags & 7);
  if (size - *at < 3 * entries) return false;
  frame->hasTable = true;
  frame->tableEntries = entries;
  frame->table = bytes + *at;
  *at += 3 * entries;
  return true;
}

// Passes a run of sub-blocks up to and with its empty terminator. False
// when the file ends first.
bool SkipSubBlocks(const unsigned char* bytes, size_t size, size_t* at) {
  for (;;) {
    if (*at >= size) return false;
    unsigned length = bytes[*at];
    if (size - *at - 1 < length) return false;
    *at += 1 + length;
    if (length == 0) return true;
  }
}

// The header, the screen descriptor and its table, and the blocks up to the
// first image's code size.
ImageStatus ReadToFirstImage(const unsigned char* bytes, size_t size, GifFrame* frame) {
  // A file that ends inside the signature is a GIF file cut short.
  if (size == 0 || memcmp(bytes, "GIF", size < 3 ? size : 3) != 0) {
    return Refused(kImageNotThisFormat);
  }
  if (size < 6) return Refused(kImageTruncated);
  if (memcmp(bytes + 3, "87a", 3) != 0 && memcmp(bytes + 3, "89a", 3) != 0) {
    return Refused(kImageNotThisFormat);
  }
  if (size < 13) return Refused(kImageTruncated);
  frame->screenWidth = Le16(bytes + 6);
  frame->screenHeight = Le16(bytes + 8);
  size_t at = 13;
  GifFrame global = *frame;
  if (!ReadTable(bytes, size, &at, bytes[10], &global)) return Refused(kImageTruncated);
  frame->transparent = -1;
  for (;;) {
    if (at >= size) return Refused(kImageTruncated);
    unsigned char kind = bytes[at++];
    if (kind == kImageSeparator) break;
    if (kind == kTrailer) return Refused(kImageBadHeader);  // no image at all
    if (kind != kExtension) return Refused(kImageCorrupt);
    if (at >= size) return Refused(kImageTruncated);
    unsigned char label = bytes[at++];
    // The graphic control extension's one sub-block: flags, delay,
    // transparent index; the last one before the image counts.
    if (label == kGraphicControl && at < size && bytes[at] >= 4 && size - at > 4) {
      frame->transparent = (bytes[at + 1] & 1) ? bytes[at + 4] : -1;
    }
    if (!SkipSubBlocks(bytes, size, &at)) return Refused(kImageTruncated);
  }
  if (size - at < 9) return Refused(kImageTruncated);
  frame->left = Le16(bytes + at);
  frame->top = Le16(bytes + at + 2);
  frame->width = Le16(bytes + at + 4);
  frame->height = Le16(bytes + at + 6);
  unsigned flags = bytes[at + 8];
  at += 9;
  frame->interlaced = (flags & 0x40) != 0;
  frame->hasTable = false;
  if (!ReadTable(bytes, size, &at, flags, frame)) return Refused(kImageTruncated);
  if (!frame->hasTable) {
    frame->hasTable = global.hasTable;
    frame->tableEntries = global.tableEntries;
    frame->table = global.table;
  }
  if (at >= size) return Refused(kImageTruncated);
  frame->minCodeBits = bytes[at++];
  // Indices are bytes: roots of more than 8 bits have no place in them.
  if (frame->minCodeBits == 0 || frame->minCodeBits > 8) return Refused(kImageBadHeader);
  frame->data = bytes + at;
  return Decoded();
}

// The frame's data sub-blocks, gathered into one block with kCopySlack
// zero bytes after them (the bit reader loads 8 bytes at a time).
ImageStatus GatherData(const unsigned char* bytes, size_t size, const GifFrame& frame,
                       unsigned char** data, size_t* dataBytes) {
  size_t at = static_cast<size_t>(frame.data - bytes), start = at, total = 0;
  for (;;) {
    if (at >= size) return Refused(kImageTruncated);
    unsigned length = bytes[at];
    if (size - at - 1 < length) return Refused(kImageTruncated);
    at += 1 + length;
    total += length;
    if (length == 0) break;
  }
  *data = static_cast<unsigned char*>(malloc(total + kCopySlack));
  if (!*data) return Refused(kImageOutOfMemory);
  size_t done = 0;
  for (at = start; bytes[at] != 0; at += 1 + bytes[at]) {
    memcpy(*data + done, bytes + at + 1, bytes[at]);
    done += bytes[at];
  }
  memset(*data + total, 0, kCopySlack);
  *dataBytes = total;
  return Decoded();
}

// Copies count bytes from an earlier place in the same block, 8 at a time:
// the source ends where the copy begins or before (every string was
// written before the one that repeats it), so each 8 bytes read are final
// where they matter, and at most 7 bytes past count are written.
inline void CopyEarlier(unsigned char* dest, const unsigned char* source, size_t count) {
  for (size_t i = 0; i < count; i += 8) {
    uint64_t eight;
    memcpy(&eight, source + i, 8);
    memcpy(dest + i, &eight, 8);
  }
}

// The string table: where each entry's string lies in the indices, and
// its length (at most kMaxCodes).
struct GifStrings {
  uint32_t offset[kMaxCodes];
  uint16_t length[kMaxCodes];
};

// Decodes the LZW data into out, exactly pixels indices (out has
// kCopySlack bytes past them).
ImageStatus DecodeLzw(const unsigned char* data, size_t dataBytes, unsigned minCodeBits,
                      unsigned char* out, size_t pixels) {
  GifStrings table;
  const unsigned clear = 1u << minCodeBits, end = clear + 1;
  unsigned codeBits = minCodeBits + 1, next = clear + 2;
  uint64_t bits = 0;
  unsigned held = 0;
  const unsigned char* in = data;
  const uint64_t totalBits = uint64_t{dataBytes} * 8;
  uint64_t usedBits = 0;
  size_t pos = 0;
  bool havePrevious = false;
  size_t previousOffset = 0, previousLength = 0;
  while (pos < pixels) {
    if (held < codeBits) {
      // Whole bytes up to 56 bits held; the block has zeros to read past
      // its end, and the count of bits used tells when it is spent.
      uint64_t eight;
      memcpy(&eight, in, 8);
      bits |= eight << held;
      in += (63 - held) >> 3;
      held |= 56;
      if (in > data + dataBytes) in = data + dataBytes;
    }
    unsigned code = static_cast<unsigned>(bits & ((1u << codeBits) - 1));
    bits >>= codeBits;
    held -= codeBits;
    usedBits += codeBits;
    if (usedBits > totalBits) return Refused(kImageCorrupt);  // the data end first
    if (code == clear) {
      codeBits = minCodeBits + 1;
      next = clear + 2;
      havePrevious = false;
      continue;
    }
    if (code == end) return Refused(kImageCorrupt);  // the frame is not whole
    size_t length;
    if (!havePrevious) {
      if (code > clear) return Refused(kImageCorrupt);
      out[pos] = static_cast<unsigned char>(code);
      length = 1;
    } else if (code < next) {
      if (code < clear) {
        out[pos] = static_cast<unsigned char>(code);
        length = 1;
      } else {
        length = table.length[code];
        size_t room = pixels - pos;
        CopyEarlier(out + pos, out + table.offset[code], length < room ? length : room);
      }
      // The new entry: the previous string and the first index of this
      // one, which lie one after the other.
      if (next < kMaxCodes) {
        table.offset[next] = static_cast<uint32_t>(previousOffset);
        table.length[next++] = static_cast<uint16_t>(previousLength + 1);
      }
    } else if (code == next) {
      // The string not yet in the table: the previous one and its own
      // first index.
      length = previousLength + 1;
      size_t room = pixels - pos;
      CopyEarlier(out + pos, out + previousOffset, previousLength < room ? previousLength : room);
      if (previousLength < room) out[pos + previousLength] = out[previousOffset];
      table.offset[next] = static_cast<uint32_t>(pos);
      table.length[next++] = static_cast<uint16_t>(length);
    } else {
      return Refused(kImageCorrupt);  // a code past the table
    }
    if (next == (1u << codeBits) && codeBits < kMaxCodeBits) ++codeBits;
    havePrevious = true;
    previousOffset = pos;
    previousLength = length;
    pos += length;  // past pixels only at the last string, which ends the loop
  }
  return Decoded();
}

// The frame's stored rows in picture order: an interlaced frame stores
// every 8th row from 0, every 8th from 4, every 4th from 2, then every 2nd
// from 1.
uint32_t PictureRow(const GifFrame& frame, uint32_t stored) {
  if (!frame.interlaced) return stored;
  const uint32_t starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    uint32_t rows = frame.height > starts[pass]
                        ? (frame.height - starts[pass] + steps[pass] - 1) / steps[pass]
                        : 0;
    if (stored < rows) return starts[pass] + stored * steps[pass];
    stored -= rows;
  }
  return 0;  // not reached: the passes hold every row
}

// The palette pixels come out through, and the channels.
int MakePalette(const GifFrame& frame, bool covers, Palette palette) {
  bool grey = true;
  for (unsigned i = 0; i < 256; ++i) {
    if (!frame.hasTable) {
      palette[i][0] = palette[i][1] = palette[i][2] = static_cast<unsigned char>(i);
    } else if (i < frame.tableEntries) {
      memcpy(palette[i], frame.table + 3 * i, 3);
      grey = grey && palette[i][0] == palette[i][1] && palette[i][1] == palette[i][2];
    } else {
      palette[i][0] = palette[i][1] = palette[i][2] = 0;
    }
    palette[i][3] = 255;
  }
  if (frame.transparent >= 0) palette[frame.transparent][3] = 0;
  if (frame.transparent >= 0 || !covers) return 4;
  return grey ? 1 : 3;
}

ImageStatus DecodeFrame(const unsigned char* bytes, size_t size, DecodedImage* image,
                        unsigned char** data, unsigned char** indices) {
  GifFrame frame = {};
  ImageStatus status = ReadToFirstImage(bytes, size, &frame);
  if (status.cause != kImageOk) return status;
  size_t dataBytes = 0;
  status = GatherData(bytes, size, frame, data, &dataBytes);
  if (status.cause != kImageOk) return status;
  // The screen, grown to hold the frame; what the frame leaves of it needs
  // no data, but a screen larger than the whole file's data could fill is
  // no picture any encoder made.
  uint32_t width = frame.screenWidth, height = frame.screenHeight;
  if (frame.left + frame.width > width) width = frame.left + frame.width;
  if (frame.top + frame.height > height) height = frame.top + frame.height;
  bool covers = frame.left == 0 && frame.top == 0 && frame.width == width && frame.height == height;
  Palette palette;
  int channels = MakePalette(frame, covers, palette);
  uint64_t framePixels = uint64_t{frame.width} * frame.height;
  size_t outBytes;
  if (!PixelBufferBytes(width, height, static_cast<uint64_t>(channels), &outBytes) ||
      uint64_t{width} * height > kMostPixelsPerByte * size ||
      framePixels > kMostPixelsPerByte * dataBytes) {
    return Refused(kImageTooLarge);
  }
  if (framePixels > 0) {
    *indices = static_cast<unsigned char*>(malloc(static_cast<size_t>(framePixels) + kCopySlack));
    if (!*indices) return Refused(kImageOutOfMemory);
    status =
        DecodeLzw(*data, dataBytes, frame.minCodeBits, *indices, static_cast<size_t>(framePixels));
    if (status.cause != kImageOk) return status;
  }
  image->pixels = AllocatePixels(outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  size_t rowBytes = size_t{width} * channels;
  if (!covers) memset(image->pixels, 0, outBytes);
  for (uint32_t stored = 0; stored < frame.height; ++stored) {
    uint32_t y = frame.top + PictureRow(frame, stored);
    const unsigned char* row = *indices + size_t{stored} * frame.width;
    unsigned char* out =
        image->pixels + (height - 1 - y) * rowBytes + size_t{frame.left} * channels;
    if (channels == 1) {
      for (uint32_t x = 0; x < frame.width; ++x) out[x] = palette[row[x]][0];
    } else {
      ExpandPalette(out, row, frame.width, palette, static_cast<size_t>(channels));
    }
  }
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = channels;
  return Decoded();
}

ImageStatus DecodeGif(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  unsigned char* data = nullptr;
  unsigned char* indices = nullptr;
  ImageStatus status = DecodeFrame(bytes, size, image, &data, &indices);
  free(data);
  free(indices);
  return status;
}

}  // namespace
}  // namespace quillmere

int ReadGif(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeGif, fileName, pixels, width, height, channels);
}

int ReadGifFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeGif, name, data, size, pixels, width, height,
                                    channels);
}
