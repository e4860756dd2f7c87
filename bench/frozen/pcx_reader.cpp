// PCX reader: version 5 files, run-length encoded, one byte per pixel in
// each colour plane. Each decoded scanline holds the planes one after the
// other; the reader interleaves them into pixels and hands the picture out
// bottom row first. A one-plane picture with a colour palette at the end of
// the file comes out as R, G, B; with a grey palette, or none, as 1 channel.

#include <cstdlib>
#include <cstring>

#include "image_io.h"
#include "image_readers.h"

namespace frozen {

static const int kHeaderBytes = 128;
static const int kManufacturer = 10;  // the first byte of every PCX file
static const int kVersion = 5;
static const int kRunLengthEncoding = 1;
static const int kBitsPerPixel = 8;  // in each plane
// A code byte with both top bits set opens a run; its low six bits count.
static const unsigned kRunFlags = 0xC0;
static const unsigned kMaxRun = 0x3F;
// The end palette of a one-plane picture: a marker byte, then 256 R, G, B.
static const int kPaletteMarker = 12;
static const int kPaletteBytes = 768;
static const uint64_t kEndPaletteBytes = 1 + kPaletteBytes;

// The header as it lies in the file. 16-bit fields are kept as their two
// little-endian bytes so the layout holds on any host.
struct PcxHeader {
  uint8_t manufacturer;
  uint8_t version;
  uint8_t encoding;
  uint8_t bitsPerPixel;  // in each plane
  uint8_t xmin[2], ymin[2], xmax[2], ymax[2];
  uint8_t horizontalDpi[2], verticalDpi[2];
  uint8_t colourMap[48];  // 16-colour palette, not used
  uint8_t reserved;
  uint8_t planes;
  uint8_t bytesPerLine[2];  // in each plane; signed
  uint8_t paletteInfo[2];
  uint8_t screenWidth[2], screenHeight[2];
  uint8_t filler[54];
};
static_assert(sizeof(PcxHeader) == kHeaderBytes, "PcxHeader must match the file layout");

// What the header and the end palette say about the picture.
struct PcxPicture {
  int32_t width, height, planes, bytesPerLine;
  size_t lineBytes;         // one decoded scanline: planes * bytesPerLine
  int32_t channels;         // planes, or 3 for a one-plane picture with a colour palette
  size_t pixelBytes;        // width * height * channels
  bool expand;              // pixels go through the palette
  uint8_t colours[256][4];  // the end palette, four bytes an entry
};

static int32_t LittleU16(const uint8_t bytes[2]) {
  return bytes[0] | (bytes[1] << 8);
}
static int32_t LittleS16(const uint8_t bytes[2]) {
  return static_cast<int16_t>(static_cast<uint16_t>(LittleU16(bytes)));
}

// True when the file ends in a marker byte and 256 palette entries; the
// stream is left where it stood.
static bool ReadEndPalette(ImageStream* stream, uint8_t palette[kPaletteBytes]) {
  uint64_t size = stream->fileSize;
  if (size == UINT64_MAX || size < kEndPaletteBytes) return false;
  uint64_t resume = StreamOffset(stream);
  bool found = StreamSeek(stream, size - kEndPaletteBytes) &&
               StreamByte(stream) == kPaletteMarker && StreamRead(stream, palette, kPaletteBytes);
  return StreamSeek(stream, resume) && found;
}

// A grey palette maps every index to itself; such a picture stays 1 channel.
static bool IsGreyRamp(const uint8_t palette[kPaletteBytes]) {
  for (int i = 0; i < 256; ++i) {
    const uint8_t* entry = palette + 3 * i;
    if (entry[0] != i || entry[1] != i || entry[2] != i) return false;
  }
  return true;
}

// Reads and checks the header (and the end palette of a one-plane picture)
// and leaves the stream at the pixel data. Prints the refusal and returns 0
// when the file cannot be decoded.
static int ReadPcxHeader(ImageStream* stream, const char* fileName, PcxPicture* picture) {
  PcxHeader header;
  memset(&header, 0, sizeof header);
  bool complete = StreamRead(stream, &header, sizeof header);
  if (header.manufacturer != kManufacturer) {
    printf("[ERROR] %s is not a pcx file!!\n", fileName);
    return 0;
  }
  if (header.version != kVersion) {
    printf("[ERROR] Only version 5 of the pcx file format is supported....\n");
    return 0;
  }
  if (!complete) return RefuseImage(fileName, "ends inside its header");
  if (header.encoding != kRunLengthEncoding) {
    return RefuseImage(fileName, "is not run-length encoded");
  }
  if (header.bitsPerPixel != kBitsPerPixel) {
    return RefuseImage(fileName, "does not have 8 bits per pixel in each plane");
  }

  // Signed arithmetic: bounds the wrong way round give a negative size.
  picture->width = LittleU16(header.xmax) - LittleU16(header.xmin) + 1;
  picture->height = LittleU16(header.ymax) - LittleU16(header.ymin) + 1;
  picture->planes = header.planes;
  picture->bytesPerLine = LittleS16(header.bytesPerLine);
  if (picture->width < 0 || picture->height < 0) {
    return RefuseImage(fileName, "has its bounds the wrong way round");
  }
  // Also catches a negative stored value, which is below any width.
  if (picture->bytesPerLine < picture->width) {
    return RefuseImage(fileName, "has fewer bytes per line than pixels per row");
  }
  picture->lineBytes = static_cast<size_t>(picture->planes) * picture->bytesPerLine;

  picture->channels = picture->planes;
  picture->expand = false;
  uint8_t palette[kPaletteBytes];
  if (picture->planes == 1 && ReadEndPalette(stream, palette) && !IsGreyRamp(palette)) {
    picture->expand = true;
    picture->channels = 3;
    for (int i = 0; i < 256; ++i) {
      memcpy(picture->colours[i], palette + 3 * i, 3);
      picture->colours[i][3] = 0;
    }
  }
  if (!PixelBufferBytes(picture->width, picture->height, picture->channels, &picture->pixelBytes)) {
    return RefuseImage(fileName, "is too large to load");
  }

  // Every two bytes of pixel data make at most kMaxRun bytes: a file
  // shorter than that cannot hold the picture, however large it claims to be.
  uint64_t decodedBytes = static_cast<uint64_t>(picture->height) * picture->lineBytes;
  uint64_t leastData = decodedBytes / kMaxRun * 2 + (decodedBytes % kMaxRun != 0);
  if (StreamRemaining(stream) < leastData) {
    return RefuseImage(fileName, "is too short to hold its picture");
  }
  return 1;
}

// Runs up to this length are written as one 8-byte store; the scanline
// buffer has that much slack behind its end.
static const unsigned kShortRun = 8;

// A run that did not fit into its scanline; the rest goes into the next one.
struct PcxCarry {
  unsigned count;
  uint8_t value;
};

// Writes a run at line[*filled], keeping what passes the end of the line.
static inline void PutRun(uint8_t* line, size_t* filled, size_t lineBytes, unsigned count,
                          uint8_t value, PcxCarry* carry) {
  size_t room = lineBytes - *filled;
  if (count > room) {
    carry->count = static_cast<unsigned>(count - room);
    carry->value = value;
    count = static_cast<unsigned>(room);
  }
  if (count <= kShortRun) {
    // Photographs are full of one-byte runs: one store into the line's
    // slack costs less than a call.
    uint64_t pattern = 0x0101010101010101ull * value;
    memcpy(line + *filled, &pattern, sizeof pattern);
  } else {
    memset(line + *filled, value, count);
  }
  *filled += count;
}

// Decodes the next scanline of the run-length stream, which encoders may let
// run on across line ends. False when the file ends first.
static bool DecodeScanline(ImageStream* stream, uint8_t* line, size_t lineBytes, PcxCarry* carry) {
  size_t filled = 0;
  if (carry->count > 0) {
    unsigned count = carry->count;
    carry->count = 0;
    PutRun(line, &filled, lineBytes, count, carry->value, carry);
  }
  // The buffer position lives in locals: the stores into line could
  // otherwise alias it and cost a reload for every byte.
  const uint8_t* in = stream->buffer + stream->pos;
  const uint8_t* end = stream->buffer + stream->end;
  while (filled < lineBytes) {
    if (end - in >= 2) {
      unsigned code = *in++;
      if (code < kRunFlags) {
        line[filled++] = static_cast<uint8_t>(code);
      } else {
        PutRun(line, &filled, lineBytes, code & kMaxRun, *in++, carry);
      }
      continue;
    }
    // A code may straddle the end of the buffer: take it byte by byte.
    stream->pos = in - stream->buffer;
    int code = StreamByte(stream);
    if (code < 0) return false;
    if (static_cast<unsigned>(code) < kRunFlags) {
      line[filled++] = static_cast<uint8_t>(code);
    } else {
      int value = StreamByte(stream);
      if (value < 0) return false;
      PutRun(line, &filled, lineBytes, code & kMaxRun, static_cast<uint8_t>(value), carry);
    }
    in = stream->buffer + stream->pos;
    end = stream->buffer + stream->end;
  }
  stream->pos = in - stream->buffer;
  return true;
}

// Turns one planar scanline into a row of pixels, dropping each plane's
// filler bytes past the width.
static void PutRow(const PcxPicture& picture, const uint8_t* line, uint8_t* row) {
  int32_t width = picture.width, planes = picture.planes, stride = picture.bytesPerLine;
  if (picture.expand) {
    // Four bytes a pixel, each store's spare byte overwritten by the next;
    // the last pixel takes three so that nothing lands past the row.
    for (int32_t x = 0; x + 1 < width; ++x, row += 3) memcpy(row, picture.colours[line[x]], 4);
    if (width > 0) memcpy(row, picture.colours[line[width - 1]], 3);
  } else if (planes == 1) {
    memcpy(row, line, width);
  } else if (planes == 3) {
    const uint8_t *red = line, *green = line + stride, *blue = line + 2 * stride;
    for (int32_t x = 0; x < width; ++x, row += 3) {
      row[0] = red[x];
      row[1] = green[x];
      row[2] = blue[x];
    }
  } else {
    for (int32_t plane = 0; plane < planes; ++plane) {
      const uint8_t* source = line + static_cast<size_t>(plane) * stride;
      uint8_t* target = row + plane;
      for (int32_t x = 0; x < width; ++x, target += planes) *target = source[x];
    }
  }
}

// Decodes every scanline into a new pixel buffer, the first scanline of the
// file into the last row. Prints the refusal and returns null when the file
// ends first or the memory runs out.
static uint8_t* DecodePicture(ImageStream* stream, const char* fileName,
                              const PcxPicture& picture) {
  // Never a null buffer, not even for a picture without pixels, so that a
  // success always hands over something to free.
  uint8_t* pixels =
      static_cast<uint8_t*>(AllocatePixels(picture.pixelBytes ? picture.pixelBytes : 1));
  // A picture of no rows decodes no scanline, so its lines get no buffer,
  // however long the header makes them: a header alone allocates nothing.
  size_t lineBytes = picture.height > 0 ? picture.lineBytes : 0;
  uint8_t* line = static_cast<uint8_t*>(malloc(lineBytes + kShortRun));
  if (!pixels || !line) {
    free(pixels);
    free(line);
    RefuseImage(fileName, "is too large for the memory at hand");
    return nullptr;
  }
  size_t rowBytes = static_cast<size_t>(picture.width) * picture.channels;
  PcxCarry carry = {0, 0};
  bool complete = true;
  for (int32_t row = picture.height - 1; row >= 0 && complete; --row) {
    complete = DecodeScanline(stream, line, picture.lineBytes, &carry);
    // A row of no bytes (no width, or no planes) has nothing to place; its
    // planes are not walked, which for 255 of them on 65535 rows takes long.
    if (complete && rowBytes > 0) PutRow(picture, line, pixels + row * rowBytes);
  }
  free(line);
  if (!complete) {
    free(pixels);
    RefuseImage(fileName, "ends inside its pixel data");
    return nullptr;
  }
  return pixels;
}

static int ReadPcxStream(ImageStream& stream, const char* fileName, unsigned char** pixels,
                         int32_t* width, int32_t* height, int32_t* channels) {
  PcxPicture picture;
  uint8_t* decoded = nullptr;
  if (ReadPcxHeader(&stream, fileName, &picture)) {
    decoded = DecodePicture(&stream, fileName, picture);
  }
  CloseImageStream(&stream);
  if (!decoded) return 0;
  *pixels = decoded;
  *width = picture.width;
  *height = picture.height;
  *channels = picture.channels;
  return 1;
}

int ReadPcx(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  ImageStream stream;
  if (!OpenImageStream(&stream, fileName)) return 0;
  return ReadPcxStream(stream, fileName, pixels, width, height, channels);
}

int ReadPcxFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  ImageStream stream;
  if (!OpenMemoryImageStream(&stream, data, size)) return 0;
  return ReadPcxStream(stream, name, pixels, width, height, channels);
}

}  // namespace frozen
