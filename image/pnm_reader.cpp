// PNM reader: the netpbm formats P1 to P6, plain (decimal text) and raw
// (binary), samples of 8 and 16 bits, handed out bottom row first: PBM
// (P1, P4) and PGM (P2, P5) as 1 channel, PPM (P3, P6) as R, G, B.
//
// Samples become bytes as follows: maxval 255 as they are; maxval 65535 by
// their high byte, as the PNG reader takes 16-bit samples; any other maxval
// scaled to 0..255 and rounded, v x 255 / maxval (netpbm's pamdepth gives
// the same). A bit of PBM is black when set: 0, else 255. Only the first
// picture of a file is read.
//
// The road through a file: the magic, then the width, the height and
// (but for PBM) the maxval, as decimal tokens that whitespace and
// comments (from '#' to the end of the line) may separate; one whitespace
// byte ends the header. The sizes are checked against the limits and
// against the least room the samples can take (raw rows exactly; plain
// text a digit each and whitespace between) before the output is
// allocated; then the rows are read from the top, each straight into its
// place from the buffer's end (raw 8-bit samples of maxval 255 with no copy
// between), or converted from a row of samples.
//
// Causes: kImageNotThisFormat for another magic; kImageUnsupported for P7
// (PAM); kImageBadHeader for a header token that is missing, not a number,
// or 0, and a maxval past 65535; kImageTooLarge; kImageTruncated for rows
// or samples cut short; kImageCorrupt for a sample above the maxval or
// text that is no sample.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

const uint32_t kMostMaxval = 65535;
// A header number or a plain sample with more digits than this is no
// number any file means.
const unsigned kMostDigits = 10;

enum PnmKind { kBitmap, kGreymap, kPixmap };

struct PnmHeader {
  PnmKind kind;
  bool plain;
  uint32_t width, height, maxval;
  unsigned channels;     // 1, or 3 for PPM
  unsigned sampleBytes;  // raw: 1, or 2 for a maxval past 255
};

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(int c) {
  return c >= '0' && c <= '9';
}

// Passes whitespace and comments; the first byte after them, or -1 at the
// end. The byte is not consumed.
int SkipSpaceAndComments(ImageStream* stream) {
  for (;;) {
    const unsigned char* at;
    if (StreamPeek(stream, 1, &at) == 0) return -1;
    int c = at[0];
    if (c == '#') {
      do {
        c = StreamByte(stream);
      } while (c >= 0 && c != '\n' && c != '\r');
      continue;
    }
    if (!IsSpace(c)) return c;
    StreamConsume(stream, 1);
  }
}

// One header token: a decimal number after whitespace and comments.
ImageStatus ReadHeaderNumber(ImageStream* stream, uint32_t* value) {
  int c = SkipSpaceAndComments(stream);
  if (c < 0) return Refused(kImageTruncated);
  if (!IsDigit(c)) return Refused(kImageBadHeader);
  uint64_t number = 0;
  unsigned digits = 0;
  const unsigned char* at;
  while (StreamPeek(stream, 1, &at) > 0 && IsDigit(at[0])) {
    if (++digits > kMostDigits) return Refused(kImageBadHeader);
    number = number * 10 + (at[0] - '0');
    StreamConsume(stream, 1);
  }
  if (number > UINT32_MAX) return Refused(kImageBadHeader);
  *value = static_cast<uint32_t>(number);
  return Decoded();
}

ImageStatus ReadPnmHeader(ImageStream* stream, PnmHeader* h) {
  int p = StreamByte(stream), digit = StreamByte(stream);
  if (p != 'P') return Refused(kImageNotThisFormat);
  // A file that ends inside the magic is a PNM file cut short.
  if (digit < 0) return Refused(kImageTruncated);
  if (digit == '7') return Refused(kImageUnsupported);
  if (digit < '1' || digit > '6') return Refused(kImageNotThisFormat);
  unsigned number = static_cast<unsigned>(digit - '0');
  h->plain = number <= 3;
  h->kind = number % 3 == 1 ? kBitmap : number % 3 == 2 ? kGreymap : kPixmap;
  h->channels = h->kind == kPixmap ? 3 : 1;
  const unsigned char* at;
  // The magic is followed by whitespace or a comment.
  if (StreamPeek(stream, 1, &at) == 0) return Refused(kImageTruncated);
  if (!IsSpace(at[0]) && at[0] != '#') return Refused(kImageBadHeader);
  ImageStatus status = ReadHeaderNumber(stream, &h->width);
  if (status.cause == kImageOk) status = ReadHeaderNumber(stream, &h->height);
  h->maxval = 1;
  if (status.cause == kImageOk && h->kind != kBitmap) {
    status = ReadHeaderNumber(stream, &h->maxval);
  }
  if (status.cause != kImageOk) return status;
  if (h->width == 0 || h->height == 0 || h->maxval == 0 || h->maxval > kMostMaxval) {
    return Refused(kImageBadHeader);
  }
  // One whitespace byte ends the header; the raster follows it at once.
  int end = StreamByte(stream);
  if (end < 0) return Refused(kImageTruncated);
  if (!IsSpace(end)) return Refused(kImageBadHeader);
  h->sampleBytes = h->maxval > 255 ? 2 : 1;
  return Decoded();
}

// Bytes of one raw row in the file.
uint64_t RawRowBytes(const PnmHeader& h) {
  if (h.kind == kBitmap) return (uint64_t{h.width} + 7) / 8;
  return uint64_t{h.width} * h.channels * h.sampleBytes;
}

// The least the file can hold for its samples: raw rows are exact; plain
// samples take a digit each, and but for PBM whitespace between them.
uint64_t LeastRasterBytes(const PnmHeader& h) {
  uint64_t samples = uint64_t{h.width} * h.height * h.channels;
  if (!h.plain) return RawRowBytes(h) * h.height;
  return h.kind == kBitmap ? samples : 2 * samples - 1;
}

// What a sample of the maxval becomes.
inline unsigned char Scale(uint32_t v, uint32_t maxval) {
  if (maxval == kMostMaxval) return static_cast<unsigned char>(v >> 8);
  return static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
}

// The same for every value of a maxval below 256, as a table.
void MakeScale(uint32_t maxval, unsigned char scale[256]) {
  for (uint32_t v = 0; v <= maxval; ++v) scale[v] = Scale(v, maxval);
}

// A row of raw samples into output bytes. False when a sample is above
// the maxval.
bool ConvertRawRow(const PnmHeader& h, const unsigned char* scale, const unsigned char* in,
                   unsigned char* out) {
  size_t count = size_t{h.width} * h.channels;
  if (h.kind == kBitmap) {
    for (size_t x = 0; x < count; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    return true;
  }
  if (h.sampleBytes == 1) {
    for (size_t i = 0; i < count; ++i) {
      if (in[i] > h.maxval) return false;
      out[i] = scale[in[i]];
    }
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = uint32_t{in[2 * i]} << 8 | in[2 * i + 1];
    if (v > h.maxval) return false;
    out[i] = Scale(v, h.maxval);
  }
  return true;
}

// Raw rows (P4, P5, P6), each read from the top into its place from the
// buffer's end.
ImageStatus ReadRawRows(ImageStream* stream, const PnmHeader& h, unsigned char* pixels) {
  size_t outRow = size_t{h.width} * h.channels;
  bool direct = h.kind != kBitmap && h.maxval == 255;
  if (direct) {
    for (uint32_t y = 0; y < h.height; ++y) {
      if (!StreamRead(stream, pixels + (h.height - 1 - y) * outRow, outRow)) {
        return Refused(kImageTruncated);
      }
    }
    return Decoded();
  }
  size_t inRow = static_cast<size_t>(RawRowBytes(h));
  // A file's row is read into scratch; a memory block's is used in place.
  unsigned char* scratch = nullptr;
  if (!StreamInPlace(stream)) {
    scratch = static_cast<unsigned char*>(malloc(inRow));
    if (!scratch) return Refused(kImageOutOfMemory);
  }
  unsigned char scale[256];
  if (h.sampleBytes == 1) MakeScale(h.maxval, scale);
  ImageStatus status = Decoded();
  for (uint32_t y = 0; y < h.height && status.cause == kImageOk; ++y) {
    const unsigned char* in;
    if (StreamInPlace(stream)) {
      // A memory block: the row is looked at where it lies.
      if (StreamPeek(stream, inRow, &in) < inRow) {
        status = Refused(kImageTruncated);
        break;
      }
      StreamConsume(stream, inRow);
    } else {
      if (!StreamRead(stream, scratch, inRow)) {
        status = Refused(kImageTruncated);
        break;
      }
      in = scratch;
    }
    if (!ConvertRawRow(h, scale, in, pixels + (h.height - 1 - y) * outRow)) {
      status = Refused(kImageCorrupt);
    }
  }
  free(scratch);
  return status;
}

// The next plain sample: a decimal number, or for PBM one digit 0 or 1
// with or without whitespace around it.
ImageStatus ReadPlainSample(ImageStream* stream, const PnmHeader& h, uint32_t* value) {
  int c = SkipSpaceAndComments(stream);
  if (c < 0) return Refused(kImageTruncated);
  if (h.kind == kBitmap) {
    if (c != '0' && c != '1') return Refused(kImageCorrupt);
    StreamConsume(stream, 1);
    *value = static_cast<uint32_t>(c - '0');
    return Decoded();
  }
  if (!IsDigit(c)) return Refused(kImageCorrupt);
  uint32_t number = 0;
  unsigned digits = 0;
  const unsigned char* at;
  while (StreamPeek(stream, 1, &at) > 0 && IsDigit(at[0])) {
    if (++digits > kMostDigits) return Refused(kImageCorrupt);
    number = number * 10 + (at[0] - '0');
    if (number > h.maxval) return Refused(kImageCorrupt);
    StreamConsume(stream, 1);
  }
  *value = number;
  return Decoded();
}

// Plain samples (P1, P2, P3), row after row from the top.
ImageStatus ReadPlainRows(ImageStream* stream, const PnmHeader& h, unsigned char* pixels) {
  size_t outRow = size_t{h.width} * h.channels;
  ImageStatus status = Decoded();
  for (uint32_t y = 0; y < h.height && status.cause == kImageOk; ++y) {
    unsigned char* out = pixels + (h.height - 1 - y) * outRow;
    for (size_t i = 0; i < outRow; ++i) {
      uint32_t v;
      status = ReadPlainSample(stream, h, &v);
      if (status.cause != kImageOk) break;
      out[i] = h.kind == kBitmap ? (v ? 0 : 255) : Scale(v, h.maxval);
    }
  }
  return status;
}

ImageStatus DecodePnm(ImageStream* stream, DecodedImage* image) {
  PnmHeader h;
  ImageStatus status = ReadPnmHeader(stream, &h);
  if (status.cause != kImageOk) return status;
  // The limit of every reader: the row count and the width fit an int32_t.
  size_t outBytes;
  if (h.width > INT32_MAX || h.height > INT32_MAX ||
      !PixelBufferBytes(h.width, h.height, h.channels, &outBytes)) {
    return Refused(kImageTooLarge);
  }
  if (StreamRemaining(stream) < LeastRasterBytes(h)) return Refused(kImageTruncated);
  image->pixels = AllocatePixels(outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  status =
      h.plain ? ReadPlainRows(stream, h, image->pixels) : ReadRawRows(stream, h, image->pixels);
  if (status.cause != kImageOk) return status;
  image->width = static_cast<int32_t>(h.width);
  image->height = static_cast<int32_t>(h.height);
  image->channels = static_cast<int32_t>(h.channels);
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadPnm(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodePnm, fileName, pixels, width, height, channels);
}

int ReadPnmFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodePnm, name, data, size, pixels, width, height,
                                    channels);
}
