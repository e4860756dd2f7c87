// PCX reader: version 5 files, run-length encoded, one byte per pixel in
// each colour plane; and files of fewer bits (any version but 1): 1 bit in
// 1 to 4 planes, or 2 or 4 bits in one. Each decoded scanline holds the
// planes one after the other; the reader interleaves them into pixels and
// hands the picture out bottom row first. A one-plane picture of 8 bits
// with a colour palette at the end of the file comes out as R, G, B; with a
// grey palette, or none, as 1 channel. One plane of 1 bit is black and
// white, 1 channel of 0 and 255 (the header's palette is not looked at, as
// Pillow does not); the other depths below 8 bits are indices into the
// header's 16-colour palette, the bit of plane p being bit p of the index,
// and come out as R, G, B.

#include <cstdlib>
#include <cstring>

#include "image_core.h"
#include "pcx_codes.h"

namespace quillmere {
namespace {

const int kManufacturer = 10;  // the first byte of every PCX file
const int kVersion = 5;
const int kRunLengthEncoding = 1;
const int kBitsPerPixel = 8;         // in each plane, for version 5 files
const int kHeaderPaletteBytes = 48;  // 16 entries of R, G, B
// A code byte with both top bits set opens a run; its low six bits count.
const unsigned kRunFlags = 0xC0;
const unsigned kMaxRun = 0x3F;
// The end palette of a one-plane picture: a marker byte, then 256 R, G, B.
const int kPaletteMarker = 12;
const int kPaletteBytes = 768;
const uint64_t kEndPaletteBytes = 1 + kPaletteBytes;

// What the header and the end palette say about the picture.
struct PcxPicture {
  int32_t width, height, planes, bytesPerLine;
  int32_t bits;       // in each plane: 8, or 1, 2 or 4
  size_t lineBytes;   // one decoded scanline: planes * bytesPerLine
  int32_t channels;   // planes, or 3 for a picture through a colour palette
  size_t pixelBytes;  // width * height * channels
  uint64_t dataEnd;   // where the pixel data must end: before the end palette
  bool expand;        // 8 bits: pixels go through the end palette
  Palette palette;    // the end palette, or below 8 bits the header's
};

// The depths below 8 bits this reader decodes: 1 bit in up to 4 planes,
// or 2 or 4 bits in one.
bool IsLowDepth(int bits, int planes) {
  return (bits == 1 && planes >= 1 && planes <= 4) || ((bits == 2 || bits == 4) && planes == 1);
}

// Reads the 128-byte header and checks what it says.
ImageStatus ReadPcxHeader(ImageStream* stream, PcxPicture* picture) {
  int manufacturer = StreamByte(stream);
  if (manufacturer != kManufacturer) return RefusedPcxNotPcx();
  int version = StreamByte(stream);
  int encoding = StreamByte(stream);
  picture->bits = StreamByte(stream);
  // Every version but 1 (which never was) stores pictures below 8 bits
  // alike; 8 bits came with version 5.
  bool lowBits = picture->bits == 1 || picture->bits == 2 || picture->bits == 4;
  if (version != kVersion && !(lowBits && version >= 0 && version < kVersion && version != 1)) {
    return RefusedPcxVersion();
  }
  uint16_t xmin, ymin, xmax, ymax, bytesPerLine;
  unsigned char headerPalette[kHeaderPaletteBytes];
  bool complete =
      StreamU16(stream, &xmin) && StreamU16(stream, &ymin) && StreamU16(stream, &xmax) &&
      StreamU16(stream, &ymax) && StreamSkip(stream, 4) &&                              // densities
      StreamRead(stream, headerPalette, kHeaderPaletteBytes) && StreamSkip(stream, 1);  // reserved
  picture->planes = complete ? StreamByte(stream) : -1;
  complete = picture->planes >= 0 && StreamU16(stream, &bytesPerLine) &&
             StreamSkip(stream, 2 + 4 + 54);  // palette kind, screen size, filler
  if (!complete) return Refused(kImageTruncated);
  if (encoding != kRunLengthEncoding ||
      (picture->bits != kBitsPerPixel && !IsLowDepth(picture->bits, picture->planes))) {
    return Refused(kImageUnsupported);
  }
  // Signed arithmetic: bounds the wrong way round give a negative size.
  picture->width = xmax - xmin + 1;
  picture->height = ymax - ymin + 1;
  picture->bytesPerLine = static_cast<int16_t>(bytesPerLine);
  // A negative bytes per line is below any width. No planes would make a
  // picture of no channels.
  int64_t leastLineBits = static_cast<int64_t>(picture->width) * picture->bits;
  if (picture->width < 0 || picture->height < 0 ||
      static_cast<int64_t>(picture->bytesPerLine) * 8 < leastLineBits || picture->planes == 0) {
    return Refused(kImageBadHeader);
  }
  picture->lineBytes = static_cast<size_t>(picture->planes) * picture->bytesPerLine;
  if (picture->bits != kBitsPerPixel) {
    memset(picture->palette, 0, sizeof picture->palette);
    for (int i = 0; i < kHeaderPaletteBytes / 3; ++i) {
      memcpy(picture->palette[i], headerPalette + 3 * i, 3);
    }
  }
  return Decoded();
}

// A one-plane picture may end in a marker byte and 256 palette entries:
// then its pixel data ends before them, and unless the palette is grey its
// pixels go through it. The stream is left where it stood.
void ReadEndPalette(ImageStream* stream, PcxPicture* picture) {
  picture->channels = picture->planes;
  picture->expand = false;
  picture->dataEnd = StreamOffset(stream) + StreamRemaining(stream);
  if (picture->bits != kBitsPerPixel) {
    picture->channels = picture->bits == 1 && picture->planes == 1 ? 1 : 3;
    return;
  }
  if (picture->planes != 1 || picture->dataEnd < kEndPaletteBytes) return;
  uint64_t resume = StreamOffset(stream);
  unsigned char stored[kPaletteBytes];
  bool found = StreamSeek(stream, picture->dataEnd - kEndPaletteBytes) &&
               StreamByte(stream) == kPaletteMarker && StreamRead(stream, stored, kPaletteBytes);
  StreamSeek(stream, resume);
  if (!found) return;
  picture->dataEnd -= kEndPaletteBytes;
  memset(picture->palette, 0, sizeof picture->palette);
  for (int i = 0; i < 256; ++i) memcpy(picture->palette[i], stored + 3 * i, 3);
  if (!IsGreyRamp(picture->palette)) {
    picture->expand = true;
    picture->channels = 3;
  }
}

// The sizes, checked before anything is allocated.
ImageStatus CheckPcxSize(ImageStream* stream, PcxPicture* picture) {
  if (!PixelBufferBytes(picture->width, picture->height, picture->channels, &picture->pixelBytes)) {
    return Refused(kImageTooLarge);
  }
  // Every two bytes of pixel data make at most kMaxRun bytes: a file
  // shorter than that cannot hold the picture, however large it claims to be.
  uint64_t decodedBytes = static_cast<uint64_t>(picture->height) * picture->lineBytes;
  uint64_t leastData = decodedBytes / kMaxRun * 2 + (decodedBytes % kMaxRun != 0);
  uint64_t offset = StreamOffset(stream);
  if (picture->dataEnd < offset || picture->dataEnd - offset < leastData) {
    return Refused(kImageTruncated);
  }
  return Decoded();
}

// Scanlines are decoded a chunk at a time (at least one, about this many
// bytes), so that the wide decoder has long stretches to work on. A run may
// carry on past the chunk's end, into the next chunk's first scanline.
const size_t kChunkBytes = 4 * 1024;

// Decodes the run-length stream into out until *filled reaches limit;
// encoders may let runs go on across scanline ends, and the last run may end
// up to kMaxRun bytes past limit. False when the file ends first.
bool DecodeCodes(ImageStream* stream, uint8_t* out, size_t limit, size_t* filled) {
  while (*filled < limit) {
    const uint8_t* in;
    size_t available = StreamPeek(stream, 4096, &in);
    size_t done = 0;
    StreamConsume(stream, DecodePcxCodes(out + *filled, limit - *filled, in, available, &done));
    *filled += done;
    if (*filled >= limit || available >= kPcxCodeReadAhead) continue;
    // The last bytes of the source, one code at a time.
    int code = StreamByte(stream);
    if (code < 0) return false;
    if (static_cast<unsigned>(code) < kRunFlags) {
      out[(*filled)++] = static_cast<uint8_t>(code);
      continue;
    }
    int value = StreamByte(stream);
    if (value < 0) return false;
    uint8_t byte = static_cast<uint8_t>(value);
    FillRun(out + *filled, &byte, code & kMaxRun, 1);
    *filled += code & kMaxRun;
  }
  return true;
}

// Below 8 bits: the index of each pixel of one planar scanline into
// indices, then a row of black and white or of palette colours. Bits are
// taken from each byte's highest down.
void PutLowDepthRow(const PcxPicture& picture, const uint8_t* line, uint8_t* indices,
                    uint8_t* row) {
  const int bits = picture.bits, perByte = 8 / bits, most = (1 << bits) - 1;
  for (int32_t x = 0; x < picture.width; ++x) {
    int shift = 8 - bits - (x % perByte) * bits;
    unsigned index = 0;
    for (int32_t p = 0; p < picture.planes; ++p) {
      unsigned value = (line[p * picture.bytesPerLine + x / perByte] >> shift) & most;
      index |= value << p;  // one plane when bits > 1
    }
    indices[x] = static_cast<uint8_t>(index);
  }
  if (picture.channels == 1) {
    for (int32_t x = 0; x < picture.width; ++x) row[x] = indices[x] ? 255 : 0;
  } else {
    ExpandPalette(row, indices, picture.width, picture.palette, 3);
  }
}

// Turns one planar scanline into a row of pixels, dropping each plane's
// filler bytes past the width.
void PutRow(const PcxPicture& picture, const uint8_t* line, uint8_t* indices, uint8_t* row) {
  if (picture.bits != kBitsPerPixel) {
    PutLowDepthRow(picture, line, indices, row);
  } else if (picture.expand) {
    ExpandPalette(row, line, picture.width, picture.palette, 3);
  } else {
    InterleavePlanes(row, line, picture.bytesPerLine, picture.width, picture.planes);
  }
}

// Decodes every scanline into the picture's buffer, the first scanline of
// the file into the last row.
ImageStatus DecodePicture(ImageStream* stream, const PcxPicture& picture, DecodedImage* image) {
  uint8_t* pixels = AllocatePixels(picture.pixelBytes);
  image->pixels = pixels;
  if (!pixels) return Refused(kImageOutOfMemory);
  // A picture of no rows, or rows of no bytes, decodes nothing, so its
  // scanlines get no buffer, however long the header makes them: a header
  // alone allocates nothing, and 255 planes of no bytes on 65535 rows are
  // not walked.
  size_t lineBytes = picture.height > 0 ? picture.lineBytes : 0;
  size_t chunkLines = lineBytes > 0 && lineBytes < kChunkBytes ? kChunkBytes / lineBytes : 1;
  if (chunkLines > static_cast<size_t>(picture.height)) chunkLines = picture.height;
  // Below 8 bits a row's indices come after the chunk.
  size_t indexBytes = picture.bits != kBitsPerPixel ? static_cast<size_t>(picture.width) : 0;
  size_t chunkBytes = chunkLines * lineBytes + kMaxRun + kPcxCodeSlack;
  uint8_t* chunk = nullptr;
  if (lineBytes > 0) {
    chunk = static_cast<uint8_t*>(malloc(chunkBytes + indexBytes));
    if (!chunk) return Refused(kImageOutOfMemory);
  }
  size_t rowBytes = static_cast<size_t>(picture.width) * picture.channels;
  size_t filled = 0;  // decoded bytes in the chunk
  bool complete = true;
  for (int32_t row = picture.height - 1; row >= 0 && lineBytes > 0;) {
    size_t lines = static_cast<size_t>(row) + 1 < chunkLines ? row + 1 : chunkLines;
    complete = DecodeCodes(stream, chunk, lines * lineBytes, &filled);
    if (!complete) break;
    for (size_t i = 0; i < lines; ++i, --row) {
      if (rowBytes > 0) {
        PutRow(picture, chunk + i * lineBytes, chunk + chunkBytes, pixels + row * rowBytes);
      }
    }
    // What a run left past the chunk belongs to the next scanline; past the
    // last one it is dropped.
    filled -= lines * lineBytes;
    memmove(chunk, chunk + lines * lineBytes, filled);
  }
  free(chunk);
  // Pixel data that ran on into the end palette was cut short.
  if (!complete || StreamOffset(stream) > picture.dataEnd) return Refused(kImageTruncated);
  return Decoded();
}

ImageStatus DecodePcx(ImageStream* stream, DecodedImage* image) {
  PcxPicture picture;
  ImageStatus status = ReadPcxHeader(stream, &picture);
  if (status.cause != kImageOk) return status;
  ReadEndPalette(stream, &picture);
  status = CheckPcxSize(stream, &picture);
  if (status.cause != kImageOk) return status;
  status = DecodePicture(stream, picture, image);
  if (status.cause != kImageOk) return status;
  image->width = picture.width;
  image->height = picture.height;
  image->channels = picture.channels;
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadPcx(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodePcx, fileName, pixels, width, height, channels);
}

int ReadPcxFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodePcx, name, data, size, pixels, width, height,
                                    channels);
}
