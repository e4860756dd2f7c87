// What every reader leans on: the stream it reads from, the pixel
// operations it decodes with, the one table of refusal texts, and the
// checked size of the buffer it hands out.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quillmere/image_readers.h>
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
bool IsGreyRamp(const Palette palette);
