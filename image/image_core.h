// What every reader leans on: the stream it reads from, the pixel
// operations it decodes with, how a decode ends (the status and its printed
// line), the shared entry points, and the checked size of the buffer it
// hands out.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quillmere/image_readers.h>
#include "image_memory.h"
#include "image_stream.h"
#include "pixel_ops.h"

namespace quillmere {

// ---- How a decode ends ----

// Which line a refusal prints. This project's own line says the cause's
// text (GetImageErrorText) after the file's name; the others are lines the
// readers have always printed, kept byte for byte.
enum RefusalLine {
  kLineNone,         // prints nothing
  kLineCause,        // "The file NAME " and the cause's text
  kLineReason,       // "The file NAME " and a fixed reason
  kLineDepth,        // "The file NAME has WHAT of BITS bits, which are unsupported"
  kLineTgaTooLarge,  // the three size lines take the width and the height
  kLineTgaTooShort,
  kLineTgaOutOfMemory,
  kLineBmpCompressed,
  kLineBmpBitDepth,
  kLinePcxNotPcx,
  kLinePcxVersion,
};

// How a decode ended: cause kImageOk, or a refusal and what its line says.
// Made only by the functions below, so that every line's values are typed.
struct ImageStatus {
  ImageError cause;
  RefusalLine line;
  unsigned values[2];
  const char* what;  // kLineReason: the reason; kLineDepth: what has the depth
};

inline ImageStatus Decoded() {
  return ImageStatus{kImageOk, kLineNone, {0, 0}, nullptr};
}
// The cause's own line; a cause with no file to speak of (kImageOk,
// kImageCannotOpen) prints nothing.
inline ImageStatus Refused(ImageError cause) {
  bool speaks = cause != kImageOk && cause != kImageCannotOpen;
  return ImageStatus{cause, speaks ? kLineCause : kLineNone, {0, 0}, nullptr};
}
// A refusal that prints nothing (the BMP signature test).
inline ImageStatus RefusedSilently(ImageError cause) {
  return ImageStatus{cause, kLineNone, {0, 0}, nullptr};
}
// "The file NAME <reason>" for a fixed reason (a string literal).
inline ImageStatus RefusedBecause(ImageError cause, const char* reason) {
  return ImageStatus{cause, kLineReason, {0, 0}, reason};
}
// kImageUnsupported: "The file NAME has <what> of <bits> bits, which are
// unsupported".
inline ImageStatus RefusedDepth(const char* what, unsigned bits) {
  return ImageStatus{kImageUnsupported, kLineDepth, {bits, 0}, what};
}

// The TGA reader's lines that give the picture's size, and their causes.
enum SizeLine { kSayTgaTooLarge, kSayTgaTooShort, kSayTgaOutOfMemory };
inline ImageStatus RefusedSize(SizeLine line, unsigned width, unsigned height) {
  switch (line) {
    case kSayTgaTooLarge:
      return ImageStatus{kImageTooLarge, kLineTgaTooLarge, {width, height}, nullptr};
    case kSayTgaTooShort:
      return ImageStatus{kImageTruncated, kLineTgaTooShort, {width, height}, nullptr};
    case kSayTgaOutOfMemory:
      break;
  }
  return ImageStatus{kImageOutOfMemory, kLineTgaOutOfMemory, {width, height}, nullptr};
}

// The BMP and PCX readers' own lines, which take nothing (or the name only).
inline ImageStatus RefusedBmpCompressed() {
  return ImageStatus{kImageUnsupported, kLineBmpCompressed, {0, 0}, nullptr};
}
inline ImageStatus RefusedBmpBitDepth() {
  return ImageStatus{kImageUnsupported, kLineBmpBitDepth, {0, 0}, nullptr};
}
inline ImageStatus RefusedPcxNotPcx() {
  return ImageStatus{kImageNotThisFormat, kLinePcxNotPcx, {0, 0}, nullptr};
}
inline ImageStatus RefusedPcxVersion() {
  return ImageStatus{kImageUnsupported, kLinePcxVersion, {0, 0}, nullptr};
}

// ---- One read, from the entry point down ----

// What a decoder hands back. The decoder allocates the buffer
// (AllocatePixels) and sets pixels as soon as it has it; on a refusal the
// entry point frees it, so no decoder frees its output. width, height and
// channels reach the caller only on success.
struct DecodedImage {
  unsigned char* pixels;
  int32_t width, height, channels;
  int32_t topRowFirst;  // 1 when the buffer begins with the picture's top row
};

// Everything between opening and closing: reads the stream into *image.
typedef ImageStatus (*ImageDecoder)(ImageStream* stream, DecodedImage* image);

// The entry points every reader shares: open, decode, close, then hand the
// picture over (1) or report the refusal once, free what the decoder left
// and hand over nothing (0). GetImageError() gives the cause either way.
int ReadImageFile(ImageDecoder decode, const char* fileName, unsigned char** pixels, int32_t* width,
                  int32_t* height, int32_t* channels);
int ReadImageMemory(ImageDecoder decode, const char* name, const unsigned char* data, size_t size,
                    unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels);

// The end of a read whose result is not a picture (the texture files):
// records the cause for GetImageError and prints a refusal's line, naming
// the file. 1 for kImageOk, 0 for a refusal.
int FinishRead(const ImageStatus& status, const char* name);

// ---- Sizes ----

// Largest pixel buffer a reader hands out: the registry passes sizes to GL
// as int, and nothing larger is a texture anyone can upload.
const uint64_t kMaxPixelBufferBytes = 0x7fffffff;

// The limits reads are held to: the sides SetImageLimits set, 0 where it
// set none, and its maxBytes, or kMaxPixelBufferBytes where it set none or
// more.
struct ImageLimits {
  uint32_t maxWidth, maxHeight;
  uint64_t maxBytes;
};
ImageLimits ImageLimitsInForce();

// True when a picture of width x height pixels is within the sides
// SetImageLimits set.
bool SidesWithinLimits(uint64_t width, uint64_t height);

// width * height * channels in bytes, or false when it exceeds
// kMaxPixelBufferBytes or passes a limit SetImageLimits set.
bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes);
// The same held to kMaxPixelBufferBytes alone: a first check, made before
// a reader knows the channels it hands out.
bool PixelBufferBytesUnlimited(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes);

// ---- Palettes ----

// Entry i holds i, i, i for every i: the index bytes are the grey values,
// and such a picture stays one channel.
bool IsGreyRamp(const Palette palette);

}  // namespace quillmere
