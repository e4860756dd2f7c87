// What every reader leans on: the stream it reads from, the pixel
// operations it decodes with, the one table of refusal texts, and the
// checked size of the buffer it hands out.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quillmere/image_readers.h>
#include "image_memory.h"
#include "image_stream.h"
#include "pixel_ops.h"

// ---- Refusals ----

// One line of the table of texts. This project's own texts say the cause's
// text (GetImageErrorText) after the file's name; the others are lines the
// readers have always printed, kept byte for byte.
enum ImageMessage {
  kSayNotThisFormat,
  kSayUnsupported,
  kSayBadHeader,
  kSayTruncated,
  kSayTooLarge,
  kSayOutOfMemory,
  kSayBmpCompressed,
  kSayBmpBitDepth,
  kSayPcxNotPcx,
  kSayPcxVersion,
  kSayTgaNoImageData,
  kSayTgaBlackAndWhite,
  kSayTgaCompressedBlackAndWhite,
  kSayTgaCompressedMap,
  kSayTgaQuadTree,
  kSayTgaNotValid,
  kSayTgaDepth,     // takes what has the depth (a string) and its bits
  kSayTgaTooLarge,  // these three take the width and the height
  kSayTgaTooShort,
  kSayTgaOutOfMemory,
};

// Prints the message's one "[ERROR] " line on standard output, naming the
// file, records its cause for GetImageError and returns 0, so that a
// refusal reads `return RefuseImage(kSayTruncated, name)`. The arguments
// after the name are those the message's text takes (the name comes last
// of the named ones because va_start may not follow an enum).
int RefuseImage(ImageMessage message, const char* fileName, ...);
// Records a cause that prints nothing (a file that cannot be opened, a BMP
// signature that fails) and returns 0.
int FailSilently(ImageError cause);
// Records a read that succeeded and returns 1.
int ImageReadSucceeded();

// ---- One read, from the entry point down ----

namespace quillmere {

// What a decoder hands back. The decoder allocates the buffer
// (AllocatePixels) and sets pixels as soon as it has it; on a refusal the
// entry point frees it, so no decoder frees its output. width, height and
// channels reach the caller only on success.
struct DecodedImage {
  unsigned char* pixels;
  int32_t width, height, channels;
};

// How a decode ended: cause kImageOk, or a refusal and the line it prints.
// Made only by the functions below, so that every line's values are typed.
struct ImageStatus {
  ImageError cause;
  int message;  // an ImageMessage; -1 prints nothing
  unsigned values[2];
  const char* what;
};

inline ImageStatus Decoded() {
  return ImageStatus{kImageOk, -1, {0, 0}, nullptr};
}
// The cause's own line: "[ERROR] The file NAME " and the cause's text.
ImageStatus Refused(ImageError cause);
// A refusal that prints nothing (the BMP signature test).
inline ImageStatus RefusedSilently(ImageError cause) {
  return ImageStatus{cause, -1, {0, 0}, nullptr};
}

// Everything between opening and closing: reads the stream into *image.
typedef ImageStatus (*ImageDecoder)(ImageStream* stream, DecodedImage* image);

// The entry points every reader shares: open, decode, close, then hand the
// picture over (1) or report the refusal once, free what the decoder left
// and hand over nothing (0).
int ReadImageFile(ImageDecoder decode, const char* fileName, unsigned char** pixels, int32_t* width,
                  int32_t* height, int32_t* channels);
int ReadImageMemory(ImageDecoder decode, const char* name, const unsigned char* data, size_t size,
                    unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels);

}  // namespace quillmere

// ---- Sizes ----

// Largest pixel buffer a reader hands out: the registry passes sizes to GL
// as int, and nothing larger is a texture anyone can upload.
const uint64_t kMaxPixelBufferBytes = 0x7fffffff;

// width * height * channels in bytes, or false when it exceeds
// kMaxPixelBufferBytes.
bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes);

// ---- Palettes ----

// Entry i holds i, i, i for every i: the index bytes are the grey values,
// and such a picture stays one channel.
bool IsGreyRamp(const quillmere::Palette palette);
