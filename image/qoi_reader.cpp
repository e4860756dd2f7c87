// QOI reader: the 14-byte header, the stream of operations, the 8-byte end
// marker; 3 or 4 channels as the header says, handed out bottom row first.
//
// The road through a file: the header is checked (magic, sizes other than
// 0, 3 or 4 channels, colour space 0 or 1), the picture's size against the
// limits and against the least room its pixels can take (one run byte for
// every 62 pixels, then the marker), all before the output is allocated;
// then the operations are decoded one after another, straight into the
// rows from the last up, and the marker must follow the last pixel. The
// colour space is handed out as stored. A file of 3 channels may still
// carry alpha in its operations: it is tracked, as every decoder must for
// the index, and dropped.
//
// Causes: kImageNotThisFormat for a wrong magic; kImageBadHeader for a
// header value QOI does not allow; kImageTooLarge; kImageTruncated for
// operations or the marker cut short; kImageCorrupt for bytes where the
// marker should be.

#include <cstdint>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

const uint32_t kHeaderBytes = 14;
const unsigned char kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
const uint32_t kLongestRun = 62;

// The operations' tags: two 8-bit ones, then four of two bits.
const unsigned kOpRgb = 0xFE, kOpRgba = 0xFF;
const unsigned kOpIndex = 0, kOpDiff = 1, kOpLuma = 2, kOpRun = 3;

uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A pixel packed in a 32-bit value, R in the low byte, A in the high one:
// it stays in a register, and on a little-endian processor its bytes in
// memory are R, G, B, A, stored with one 4-byte copy.
inline void StorePixel(unsigned char* out, uint32_t px, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(out, &px, bytes);
#else
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(px >> (8 * i));
#endif
}

inline unsigned Hash(uint32_t px) {
  return ((px & 255) * 3u + (px >> 8 & 255) * 5u + (px >> 16 & 255) * 7u + (px >> 24) * 11u) & 63u;
}

// Adds dr, dg, db to R, G, B, each byte wrapping on its own (no carry
// into the next): the low seven bits of each are added, the top bits
// exclusive-ored in.
inline uint32_t AddToBytes(uint32_t px, int dr, int dg, int db) {
  uint32_t delta = uint32_t(dr & 255) | uint32_t(dg & 255) << 8 | uint32_t(db & 255) << 16;
  return ((px & 0x7F7F7F7Fu) + (delta & 0x7F7F7F7Fu)) ^ ((px ^ delta) & 0x80808080u);
}

// Where the decode stands: the previous pixel, the index of recent ones,
// the pixels still owed by a run, and the operations not yet read.
struct QoiDecoder {
  uint32_t px;
  uint32_t index[64];
  uint32_t run;
  const unsigned char* in;
  const unsigned char* end;
};

// Reads one operation into d->px. False when the file ends inside it.
inline bool NextOperation(QoiDecoder* d) {
  const unsigned char* in = d->in;
  size_t left = static_cast<size_t>(d->end - in);
  if (left == 0) return false;
  unsigned op = in[0];
  if (op == kOpRgb) {
    if (left < 4) return false;
    d->px = (d->px & 0xFF000000u) | in[1] | uint32_t{in[2]} << 8 | uint32_t{in[3]} << 16;
    d->in += 4;
  } else if (op == kOpRgba) {
    if (left < 5) return false;
    d->px = in[1] | uint32_t{in[2]} << 8 | uint32_t{in[3]} << 16 | uint32_t{in[4]} << 24;
    d->in += 5;
  } else {
    switch (op >> 6) {
      case kOpIndex:
        d->px = d->index[op];
        d->in += 1;
        return true;  // the index holds it already
      case kOpDiff:
        d->px = AddToBytes(d->px, int((op >> 4) & 3) - 2, int((op >> 2) & 3) - 2, int(op & 3) - 2);
        d->in += 1;
        break;
      case kOpLuma: {
        if (left < 2) return false;
        unsigned second = in[1];
        int green = static_cast<int>(op & 63) - 32;
        d->px =
            AddToBytes(d->px, green - 8 + int(second >> 4), green, green - 8 + int(second & 15));
        d->in += 2;
        break;
      }
      default:  // kOpRun: this pixel and op & 63 more of the previous one
        d->run = op & 63;
        d->in += 1;
        return true;  // the previous pixel is in the index already
    }
  }
  d->index[Hash(d->px)] = d->px;
  return true;
}

// One row of width pixels of `channels` bytes. Four bytes are stored for
// every pixel but the row's last, so that a three-byte pixel costs one
// store too; the last is stored exactly, since the row after it in memory
// (the picture's row above) is decoded already. False when the operations
// end first. The state is worked on in a copy of its own: the stores of
// pixel bytes could otherwise be the state's, and after every one of them
// the compiler would read it all again.
template <int channels>
bool DecodeRow(QoiDecoder* state, unsigned char* row, uint32_t width) {
  QoiDecoder local = *state;
  QoiDecoder* d = &local;
  unsigned char* out = row;
  unsigned char* last = row + static_cast<size_t>(width - 1) * channels;
  while (out < last) {
    if (d->run > 0) {
      // The rest of a run, as far as the row goes.
      size_t n = (last - out) / channels;
      if (n > d->run) n = d->run;
      d->run -= static_cast<uint32_t>(n);
      for (size_t i = 0; i < n; ++i, out += channels) StorePixel(out, d->px, 4);
      continue;
    }
    if (!NextOperation(d)) return false;
    StorePixel(out, d->px, 4);
    out += channels;
  }
  if (d->run > 0) {
    --d->run;
  } else if (!NextOperation(d)) {
    return false;
  }
  StorePixel(last, d->px, channels);
  *state = local;
  return true;
}

ImageStatus DecodeQoi(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  // A file that ends inside the magic is a QOI file cut short.
  if (size == 0 || memcmp(bytes, "qoif", size < 4 ? size : 4) != 0) {
    return Refused(kImageNotThisFormat);
  }
  if (size < kHeaderBytes) return Refused(kImageTruncated);
  uint32_t width = Be32(bytes + 4), height = Be32(bytes + 8);
  unsigned channels = bytes[12], colourSpace = bytes[13];
  if (width == 0 || height == 0 || (channels != 3 && channels != 4) || colourSpace > 1) {
    return Refused(kImageBadHeader);
  }
  // The limit of every reader: the row count and the width fit an int32_t.
  size_t outBytes;
  if (width > INT32_MAX || height > INT32_MAX ||
      !PixelBufferBytes(width, height, channels, &outBytes)) {
    return Refused(kImageTooLarge);
  }
  uint64_t pixels = uint64_t{width} * height;
  uint64_t leastBytes = (pixels + kLongestRun - 1) / kLongestRun + sizeof kEndMarker;
  if (size - kHeaderBytes < leastBytes) return Refused(kImageTruncated);

  image->pixels = AllocatePixels(outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  QoiDecoder d = {};
  d.px = 0xFF000000u;
  d.in = bytes + kHeaderBytes;
  d.end = bytes + size;
  size_t rowBytes = size_t{width} * channels;
  for (uint32_t y = 0; y < height; ++y) {
    unsigned char* row = image->pixels + (height - 1 - y) * rowBytes;
    bool complete = channels == 4 ? DecodeRow<4>(&d, row, width) : DecodeRow<3>(&d, row, width);
    if (!complete) return Refused(kImageTruncated);
  }
  // A run may reach past the last pixel; the marker follows the operation.
  size_t left = static_cast<size_t>(d.end - d.in);
  if (left < sizeof kEndMarker) return Refused(kImageTruncated);
  if (memcmp(d.in, kEndMarker, sizeof kEndMarker) != 0) return Refused(kImageCorrupt);
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = static_cast<int32_t>(channels);
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadQoi(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeQoi, fileName, pixels, width, height, channels);
}

int ReadQoiFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeQoi, name, data, size, pixels, width, height,
                                    channels);
}
