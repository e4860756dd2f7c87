// PNG reader: every colour type and bit depth, interlaced or not, handed
// out bottom row first.
//
// Channels out: grey is 1; grey with a tRNS key, and grey with alpha, are 4
// (R = G = B = grey); RGB is 3, or 4 with a key; palette is 3, or 4 with
// tRNS; RGBA is 4. Samples below 8 bits are scaled to 0..255 (a 2-bit 2 is
// 170), 16-bit samples keep their high byte (a tRNS key is matched against
// the whole sample). tRNS is taken as libpng takes it: a key keeps only the
// bits of the picture's depth, and a palette's table that is empty or
// longer than the palette is passed over. Colour is handed out as stored:
// gAMA, cHRM, iCCP and sRGB change no pixel. An animated PNG hands out its
// default image: the frames after it are ancillary chunks, passed over like
// any other.
//
// The road through a file: the signature, then the chunks one after another
// up to IEND, each chunk's CRC checked as it is passed. IHDR says the
// picture, PLTE and tRNS its colours; the IDAT payloads together are one
// zlib stream, used in place when a memory block holds it in one IDAT and
// gathered into one block otherwise (from a file, read straight into it),
// which is the output itself where that is large enough and the rows are
// not to be inflated into it.
// The stream is inflated whole into a block of exactly the filtered size
// the header gives, which it must fill exactly, and every row's filter
// byte is checked. For 8-bit grey, RGB and RGBA without interlacing that
// block is the output itself: the rows are undone in it, top first, and
// left bottom first (DecodeRowsInPlace). For the other kinds, and the
// seven passes of an interlaced picture, the output is allocated after the
// check, and each row is undone in place in the inflated block and then
// turned into output pixels.
//
// Causes: kImageNotThisFormat for a wrong signature; kImageUnsupported for
// a compression, filter or interlace method that PNG does not define, or a
// critical chunk this reader does not know; kImageCorrupt for a chunk whose
// CRC is wrong and a zlib stream that does not decompress; kImageBadHeader
// for everything whose value is wrong: IHDR's fields, the chunk order (IHDR
// first, PLTE and tRNS before the IDATs, the IDATs one run), a chunk's
// length, a filter type, and a zlib stream that holds more or fewer bytes
// than the picture; kImageTruncated for a file that ends inside a
// chunk or before IEND; kImageTooLarge for a picture the other readers would
// not hand out (checked before anything is allocated); kImageOutOfMemory.
//
// Memory beyond the output: the gathered stream (none for one IDAT in
// memory, nor where the output itself can hold it until the rows replace
// it; from a file at most the bytes from its first IDAT to its end), freed
// once inflated, and a row or two. The kinds inflated into the output take
// it with the filter bytes' slack (height x (1 + row bytes)); the others
// take an inflated block of that size (summed over the passes of an
// interlaced picture) besides it. Blocks of a megabyte or more start on a
// huge page (AllocateBlock), and so may hold up to 2 MiB more than they
// are asked for, which is never touched.

#include <libdeflate.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"
#include "png_filters.h"

namespace quillmere {

namespace {

const unsigned char kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};

constexpr uint32_t ChunkType(const char (&name)[5]) {
  return uint32_t{static_cast<unsigned char>(name[0])} << 24 |
         uint32_t{static_cast<unsigned char>(name[1])} << 16 |
         uint32_t{static_cast<unsigned char>(name[2])} << 8 | static_cast<unsigned char>(name[3]);
}
const uint32_t kIhdr = ChunkType("IHDR");
const uint32_t kPlte = ChunkType("PLTE");
const uint32_t kIdat = ChunkType("IDAT");
const uint32_t kIend = ChunkType("IEND");
const uint32_t kTrns = ChunkType("tRNS");

const uint32_t kMaxChunkBytes = 0x7fffffff;
const uint32_t kIhdrBytes = 13;
// A deflate stream stands for at most 1032 bytes for each of its own (a
// 258-byte match in two bits): a picture needing more than that of the data
// at hand cannot be in it, and nothing is allocated for it.
const uint64_t kMaxInflateRatio = 1032;

enum PngColour { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

// How unfiltered rows become output pixels.
enum RowKind {
  kRowsDirect,      // 8-bit grey, RGB and RGBA: the samples are the pixels
  kRowsGreyScaled,  // grey below 8 bits: unpacked and scaled
  kRowsIndexed,     // palette, and grey of 8 bits or less with a key
  kRowsGreyAlpha8,  // grey, alpha to R, G, B, A
  kRowsRgbKey8,     // RGB and a key to R, G, B, A
  kRowsWide,        // 16-bit samples: the high bytes
};

struct PngPicture {
  uint32_t width, height;
  unsigned depth, colour, samples;
  bool interlaced;
  bool sawPalette, sawTransparency;
  uint32_t paletteEntries;
  bool keyed;       // grey or RGB with a tRNS key
  uint16_t key[3];  // the key's grey, or red, green, blue
  bool alphaTable;  // palette with tRNS
  Palette palette;  // R, G, B, A; entries past the file's are opaque black
  int channels;
  RowKind kind;
  size_t bytesPerPixel;  // of the stored samples, 1 for pixels below a byte
};

// The zlib stream as the IDATs hold it.
struct PngStream {
  unsigned count;                     // IDAT chunks
  uint64_t total;                     // their payload bytes
  const unsigned char* firstInPlace;  // a memory source's first payload
  unsigned char* gathered;            // the whole stream when not in place
  bool inOutput;                      // gathered is the output; else owned
};

// What a decode holds besides the output; freed however it ends.
struct PngScratch {
  PngStream stream;
  unsigned char* inflated;
  unsigned char* rows;
};

// One pass of the picture: all of it, or one of the seven of Adam7.
struct PngPass {
  uint32_t startX, startY, stepX, stepY;
};
const PngPass kWholePicture = {0, 0, 1, 1};
const PngPass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The blocks a read fills whole (the output, the inflated rows, the
// gathered stream). One of a megabyte or more starts on a huge page and is
// offered huge pages: the first write to each 4 KiB page of a fresh block
// costs a page fault, which takes longer than inflating the page, and the
// kernel backs only the huge pages that lie wholly inside an advised
// range. The block is made up to a whole huge page unless it passes the
// last one by little (a quarter of a megabyte or less), whose pages then
// fault one by one rather than clear a huge page for them. Freed with
// free() like any other.
unsigned char* AllocateBlock(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const size_t kHugePageBytes = size_t{2} << 20;
  if (bytes >= kHugePageBytes / 2 && bytes <= SIZE_MAX - kHugePageBytes) {
    size_t whole = bytes & ~(kHugePageBytes - 1);
    size_t size = bytes;
    if (bytes - whole > kHugePageBytes / 8) size = whole += kHugePageBytes;
    void* block = nullptr;
    if (posix_memalign(&block, kHugePageBytes, size) != 0) return nullptr;
    madvise(block, whole, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(block);
  }
#endif
  return AllocatePixels(bytes);
}

uint32_t Pixels(uint32_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

uint64_t RowBytes(const PngPicture& p, uint64_t pixels) {
  return (pixels * p.samples * p.depth + 7) / 8;
}

uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t Be16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool IsLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---- The chunk walk ----

struct ChunkHeader {
  uint32_t length, type;
  unsigned char typeBytes[4];
};

ImageStatus ReadChunkHeader(ImageStream* stream, ChunkHeader* chunk) {
  unsigned char bytes[8];
  if (!StreamRead(stream, bytes, 8)) return Refused(kImageTruncated);
  chunk->length = Be32(bytes);
  chunk->type = Be32(bytes + 4);
  memcpy(chunk->typeBytes, bytes + 4, 4);
  if (chunk->length > kMaxChunkBytes) return Refused(kImageBadHeader);
  for (unsigned char c : chunk->typeBytes) {
    if (!IsLetter(c)) return Refused(kImageBadHeader);
  }
  // The data and the CRC after it must both be there.
  if (StreamRemaining(stream) < uint64_t{chunk->length} + 4) return Refused(kImageTruncated);
  return Decoded();
}

uint32_t StartCrc(const ChunkHeader& chunk) {
  return libdeflate_crc32(0, chunk.typeBytes, 4);
}

ImageStatus CheckCrc(ImageStream* stream, uint32_t crc) {
  unsigned char stored[4];
  if (!StreamRead(stream, stored, 4)) return Refused(kImageTruncated);
  return Be32(stored) == crc ? Decoded() : Refused(kImageCorrupt);
}

// A chunk of at most capacity bytes read whole into data, CRC checked.
ImageStatus ReadSmallChunk(ImageStream* stream, const ChunkHeader& chunk, unsigned char* data,
                           size_t capacity) {
  if (chunk.length > capacity) return Refused(kImageBadHeader);
  if (!StreamRead(stream, data, chunk.length)) return Refused(kImageTruncated);
  return CheckCrc(stream, libdeflate_crc32(StartCrc(chunk), data, chunk.length));
}

// A chunk whose contents are not used: only its CRC is checked.
ImageStatus PassChunk(ImageStream* stream, const ChunkHeader& chunk) {
  uint32_t crc = StartCrc(chunk);
  for (size_t left = chunk.length; left > 0;) {
    const unsigned char* at;
    size_t n = StreamPeek(stream, left, &at);
    if (n == 0) return Refused(kImageTruncated);
    if (n > left) n = left;
    crc = libdeflate_crc32(crc, at, n);
    StreamConsume(stream, n);
    left -= n;
  }
  return CheckCrc(stream, crc);
}

// The colour types and the depths each allows.
bool IsKnownKind(unsigned colour, unsigned depth) {
  switch (colour) {
    case kGrey:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case kPalette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case kRgb:
    case kGreyAlpha:
    case kRgba:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

ImageStatus ReadHeader(ImageStream* stream, PngPicture* p) {
  unsigned char signature[8];
  if (!StreamRead(stream, signature, 8) || memcmp(signature, kSignature, 8) != 0) {
    return Refused(kImageNotThisFormat);
  }
  ChunkHeader chunk;
  ImageStatus status = ReadChunkHeader(stream, &chunk);
  if (status.cause != kImageOk) return status;
  if (chunk.type != kIhdr || chunk.length != kIhdrBytes) return Refused(kImageBadHeader);
  unsigned char h[kIhdrBytes];
  status = ReadSmallChunk(stream, chunk, h, sizeof h);
  if (status.cause != kImageOk) return status;
  p->width = Be32(h);
  p->height = Be32(h + 4);
  p->depth = h[8];
  p->colour = h[9];
  if (p->width == 0 || p->height == 0 || !IsKnownKind(p->colour, p->depth)) {
    return Refused(kImageBadHeader);
  }
  // Methods PNG does not define (yet): compression 0, filter 0, interlace 0 or 1.
  if (h[10] != 0 || h[11] != 0 || h[12] > 1) return Refused(kImageUnsupported);
  // The limit of every reader: the row count and the width fit an int32_t.
  if (p->width > INT32_MAX || p->height > INT32_MAX) return Refused(kImageTooLarge);
  p->interlaced = h[12] == 1;
  p->samples = p->colour == kGrey || p->colour == kPalette ? 1
               : p->colour == kGreyAlpha                   ? 2
               : p->colour == kRgb                         ? 3
                                                           : 4;
  size_t bits = size_t{p->samples} * p->depth;
  p->bytesPerPixel = bits < 8 ? 1 : bits / 8;
  for (unsigned i = 0; i < 256; ++i) {
    p->palette[i][0] = p->palette[i][1] = p->palette[i][2] = 0;
    p->palette[i][3] = 255;
  }
  return Decoded();
}

ImageStatus ReadPalette(ImageStream* stream, const ChunkHeader& chunk, PngPicture* p) {
  // Grey pictures may not have one; one only, 1 to 256 entries.
  if (p->colour == kGrey || p->colour == kGreyAlpha || p->sawPalette || chunk.length == 0 ||
      chunk.length % 3 != 0) {
    return Refused(kImageBadHeader);
  }
  unsigned char entries[256 * 3];
  ImageStatus status = ReadSmallChunk(stream, chunk, entries, sizeof entries);
  if (status.cause != kImageOk) return status;
  p->paletteEntries = chunk.length / 3;
  for (uint32_t i = 0; i < p->paletteEntries; ++i) memcpy(p->palette[i], entries + 3 * i, 3);
  p->sawPalette = true;
  return Decoded();
}

ImageStatus ReadTransparency(ImageStream* stream, const ChunkHeader& chunk, PngPicture* p) {
  if (p->sawTransparency) return Refused(kImageBadHeader);
  p->sawTransparency = true;
  // Pictures with alpha of their own have no use for one.
  if (p->colour == kGreyAlpha || p->colour == kRgba) return PassChunk(stream, chunk);
  unsigned char data[256];
  size_t expected = p->colour == kGrey ? 2 : p->colour == kRgb ? 6 : 0;
  if (p->colour == kPalette && !p->sawPalette) return Refused(kImageBadHeader);
  if (expected != 0 && chunk.length != expected) return Refused(kImageBadHeader);
  // A palette's table that names no entry, or more entries than there are,
  // is dropped by libpng, and the picture stays opaque.
  if (p->colour == kPalette && (chunk.length == 0 || chunk.length > p->paletteEntries)) {
    return PassChunk(stream, chunk);
  }
  ImageStatus status = ReadSmallChunk(stream, chunk, data, sizeof data);
  if (status.cause != kImageOk) return status;
  if (p->colour == kPalette) {
    for (uint32_t i = 0; i < chunk.length; ++i) p->palette[i][3] = data[i];
    p->alphaTable = true;
  } else {
    // A key is stored in two bytes a sample whatever the depth; libpng
    // compares only the depth's bits.
    uint16_t depthBits = static_cast<uint16_t>((1u << p->depth) - 1);
    for (size_t i = 0; i < expected / 2; ++i) p->key[i] = Be16(data + 2 * i) & depthBits;
    p->keyed = true;
  }
  return Decoded();
}

// What the chunks before the first IDAT leave to decide: the channels out
// and how rows become them.
ImageStatus SettleKind(PngPicture* p) {
  if (p->colour == kPalette && !p->sawPalette) return Refused(kImageBadHeader);
  switch (p->colour) {
    case kGrey:
      p->channels = p->keyed ? 4 : 1;
      break;
    case kRgb:
      p->channels = p->keyed ? 4 : 3;
      break;
    case kPalette:
      p->channels = p->alphaTable ? 4 : 3;
      break;
    default:
      p->channels = 4;
      break;
  }
  size_t outBytes;
  if (!PixelBufferBytes(p->width, p->height, p->channels, &outBytes)) {
    return Refused(kImageTooLarge);
  }
  if (p->depth == 16) {
    p->kind = kRowsWide;
  } else if (p->colour == kPalette || (p->colour == kGrey && p->keyed)) {
    p->kind = kRowsIndexed;
  } else if (p->colour == kGrey && p->depth < 8) {
    p->kind = kRowsGreyScaled;
  } else if (p->colour == kGreyAlpha) {
    p->kind = kRowsGreyAlpha8;
  } else if (p->colour == kRgb && p->keyed) {
    p->kind = kRowsRgbKey8;
  } else {
    p->kind = kRowsDirect;
  }
  if (p->colour == kGrey && p->keyed && p->depth <= 8) {
    // Grey with a key goes through a palette of its own: each value's grey,
    // transparent where it is the key.
    unsigned most = (1u << p->depth) - 1;
    for (unsigned v = 0; v <= most; ++v) {
      unsigned char grey = static_cast<unsigned char>(v * 255 / most);
      p->palette[v][0] = p->palette[v][1] = p->palette[v][2] = grey;
      p->palette[v][3] = v == p->key[0] ? 0 : 255;
    }
  }
  return Decoded();
}

// 8-bit grey, RGB and RGBA without interlacing are inflated into the
// output's own block and undone there (DecodeRowsInPlace): its rows are
// the stored samples, and the filter bytes are the slack it needs.
bool InflatesIntoOutput(const PngPicture& p) {
  return p.kind == kRowsDirect && !p.interlaced;
}

uint64_t FilteredBytes(const PngPicture& p) {
  if (!p.interlaced) return p.height * (1 + RowBytes(p, p.width));
  uint64_t total = 0;
  for (const PngPass& pass : kAdam7) {
    uint32_t columns = Pixels(p.width, pass.startX, pass.stepX);
    uint32_t rows = Pixels(p.height, pass.startY, pass.stepY);
    if (columns > 0) total += rows * (1 + RowBytes(p, columns));
  }
  return total;
}

// Where the stream is gathered, bound bytes at most: into the output itself
// when it holds them, the stream is not to be inflated into it, and the
// output and the inflated block together stay within what a stream of
// bound bytes can stand for (so that a refusal holds no more than the file
// justifies), else into a block of its own.
ImageStatus MakeGatherBlock(const PngPicture& p, uint64_t bound, DecodedImage* image,
                            PngStream* data) {
  if (bound > SIZE_MAX) return Refused(kImageTooLarge);
  size_t outBytes;
  PixelBufferBytes(p.width, p.height, p.channels, &outBytes);  // checked in SettleKind
  if (!InflatesIntoOutput(p) && outBytes >= bound &&
      outBytes + FilteredBytes(p) <= (kMaxInflateRatio + 1) * bound) {
    image->pixels = AllocateBlock(outBytes);
    data->gathered = image->pixels;
    data->inOutput = true;
  } else {
    data->gathered = AllocateBlock(static_cast<size_t>(bound));
  }
  return data->gathered ? Decoded() : Refused(kImageOutOfMemory);
}

ImageStatus ReadImageData(ImageStream* stream, const ChunkHeader& chunk, const PngPicture& p,
                          DecodedImage* image, PngStream* data) {
  uint32_t crc = StartCrc(chunk);
  if (StreamInPlace(stream)) {
    // A memory block: the payload is looked at where it lies, and gathered
    // only when more IDATs follow.
    const unsigned char* at;
    StreamPeek(stream, chunk.length, &at);
    if (data->count == 0) data->firstInPlace = at;
    crc = libdeflate_crc32(crc, at, chunk.length);
    StreamConsume(stream, chunk.length);
  } else {
    if (!data->gathered) {
      // All the IDATs lie in what is left of the file.
      ImageStatus status = MakeGatherBlock(p, StreamRemaining(stream), image, data);
      if (status.cause != kImageOk) return status;
    }
    unsigned char* at = data->gathered + data->total;
    if (!StreamRead(stream, at, chunk.length)) return Refused(kImageTruncated);
    crc = libdeflate_crc32(crc, at, chunk.length);
  }
  data->total += chunk.length;
  ++data->count;
  return CheckCrc(stream, crc);
}

// The chunks from IHDR's end to IEND.
ImageStatus ReadChunks(ImageStream* stream, PngPicture* p, DecodedImage* image, PngStream* data) {
  bool idatRunOver = false;
  for (;;) {
    ChunkHeader chunk;
    ImageStatus status = ReadChunkHeader(stream, &chunk);
    if (status.cause != kImageOk) return status;
    bool inIdatRun = data->count > 0 && !idatRunOver;
    if (chunk.type == kIdat) {
      if (idatRunOver) return Refused(kImageBadHeader);
      if (data->count == 0) {
        status = SettleKind(p);
        if (status.cause != kImageOk) return status;
      }
      status = ReadImageData(stream, chunk, *p, image, data);
    } else {
      if (inIdatRun) idatRunOver = true;
      if (chunk.type == kIend) {
        if (chunk.length != 0 || data->count == 0) return Refused(kImageBadHeader);
        return CheckCrc(stream, StartCrc(chunk));
      }
      if (chunk.type == kPlte || chunk.type == kTrns) {
        if (data->count > 0) return Refused(kImageBadHeader);
        status = chunk.type == kPlte ? ReadPalette(stream, chunk, p)
                                     : ReadTransparency(stream, chunk, p);
      } else if (chunk.type == kIhdr) {
        return Refused(kImageBadHeader);
      } else if (!(chunk.typeBytes[0] & 0x20)) {
        return Refused(kImageUnsupported);  // a critical chunk of another kind
      } else {
        status = PassChunk(stream, chunk);
      }
    }
    if (status.cause != kImageOk) return status;
  }
}

// A memory source's IDATs after the first, gathered behind it: the chunks
// lie one after another from the first payload on, and were checked.
ImageStatus GatherInPlace(const PngPicture& p, DecodedImage* image, PngStream* data) {
  ImageStatus status = MakeGatherBlock(p, data->total, image, data);
  if (status.cause != kImageOk) return status;
  const unsigned char* payload = data->firstInPlace;
  size_t length = Be32(payload - 8), done = 0;
  for (unsigned i = 0;; ++i) {
    MoveBytes(data->gathered + done, payload, length);
    done += length;
    if (i + 1 == data->count) break;
    const unsigned char* next = payload + length + 4;
    length = Be32(next);
    payload = next + 8;
  }
  return Decoded();
}

// ---- Inflating and checking the rows ----

// Into the output's block for the kinds undone in place, else into a
// block of its own; *rows is where the filtered rows are.
ImageStatus Inflate(const PngPicture& p, DecodedImage* image, PngScratch* scratch,
                    unsigned char** rows) {
  PngStream& data = scratch->stream;
  uint64_t expected = FilteredBytes(p);
  if (expected > SIZE_MAX) return Refused(kImageTooLarge);
  if (expected > kMaxInflateRatio * data.total) return Refused(kImageBadHeader);
  if (data.count > 1 && data.firstInPlace) {
    ImageStatus status = GatherInPlace(p, image, &data);
    if (status.cause != kImageOk) return status;
  }
  const unsigned char* in = data.gathered ? data.gathered : data.firstInPlace;
  size_t filteredBytes = static_cast<size_t>(expected);
  if (InflatesIntoOutput(p)) {
    image->pixels = AllocateBlock(filteredBytes);
    *rows = image->pixels;
  } else {
    scratch->inflated = AllocateBlock(filteredBytes);
    *rows = scratch->inflated;
  }
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  if (!*rows || !decompressor) {
    libdeflate_free_decompressor(decompressor);
    return Refused(kImageOutOfMemory);
  }
  size_t produced = 0;
  libdeflate_result result = libdeflate_zlib_decompress(
      decompressor, in, static_cast<size_t>(data.total), *rows, filteredBytes, &produced);
  libdeflate_free_decompressor(decompressor);
  // A stream that does not decompress is damaged; one that does, to more
  // (the inflate stops at the end of the block) or fewer bytes than the
  // header's picture, disagrees with the header.
  if (result == LIBDEFLATE_BAD_DATA) return Refused(kImageCorrupt);
  if (result != LIBDEFLATE_SUCCESS || produced != filteredBytes) {
    return Refused(kImageBadHeader);
  }
  // The gathered stream has done its work.
  if (!data.inOutput) free(data.gathered);
  data.gathered = nullptr;
  return Decoded();
}

// Every row's filter byte is one of the five, checked before the output is
// allocated.
ImageStatus CheckFilters(const PngPicture& p, const unsigned char* inflated) {
  const PngPass* passes = p.interlaced ? kAdam7 : &kWholePicture;
  size_t passCount = p.interlaced ? 7 : 1;
  for (size_t i = 0; i < passCount; ++i) {
    uint32_t columns = Pixels(p.width, passes[i].startX, passes[i].stepX);
    uint32_t rows = Pixels(p.height, passes[i].startY, passes[i].stepY);
    if (columns == 0) continue;
    size_t stride = 1 + static_cast<size_t>(RowBytes(p, columns));
    for (uint32_t y = 0; y < rows; ++y, inflated += stride) {
      if (*inflated > kPngFilterPaeth) return Refused(kImageBadHeader);
    }
  }
  return Decoded();
}

// ---- Rows into pixels ----

// count samples of depth bits (1, 2 or 4), first in the high bits of a
// byte, as bytes of their value times scale.
void Unpack(unsigned char* dest, const unsigned char* source, size_t count, unsigned depth,
            unsigned scale) {
  unsigned mask = (1u << depth) - 1, perByte = 8 / depth;
  for (size_t i = 0; i < count; ++i) {
    unsigned shift = 8 - depth * (1 + static_cast<unsigned>(i % perByte));
    dest[i] = static_cast<unsigned char>(((source[i / perByte] >> shift) & mask) * scale);
  }
}

// 16-bit samples: the high byte of each; with a key, the whole pixel is
// matched and alpha follows.
void ConvertWide(const PngPicture& p, unsigned char* dest, const unsigned char* source,
                 size_t count) {
  for (size_t i = 0; i < count; ++i, source += 2 * p.samples) {
    switch (p.colour) {
      case kGrey:
        if (p.keyed) {
          dest[0] = dest[1] = dest[2] = source[0];
          dest[3] = Be16(source) == p.key[0] ? 0 : 255;
          dest += 4;
        } else {
          *dest++ = source[0];
        }
        break;
      case kRgb:
        dest[0] = source[0];
        dest[1] = source[2];
        dest[2] = source[4];
        if (p.keyed) {
          bool isKey = Be16(source) == p.key[0] && Be16(source + 2) == p.key[1] &&
                       Be16(source + 4) == p.key[2];
          dest[3] = isKey ? 0 : 255;
          dest += 4;
        } else {
          dest += 3;
        }
        break;
      case kGreyAlpha:
        dest[0] = dest[1] = dest[2] = source[0];
        dest[3] = source[2];
        dest += 4;
        break;
      default:  // RGBA
        dest[0] = source[0];
        dest[1] = source[2];
        dest[2] = source[4];
        dest[3] = source[6];
        dest += 4;
        break;
    }
  }
}

// One unfiltered row (or pass row) of count pixels into output pixels.
// indexRow has room for count bytes.
void ConvertRow(const PngPicture& p, unsigned char* dest, const unsigned char* source, size_t count,
                unsigned char* indexRow) {
  switch (p.kind) {
    case kRowsDirect:
      memcpy(dest, source, count * p.channels);
      break;
    case kRowsGreyScaled:
      Unpack(dest, source, count, p.depth, 255 / ((1u << p.depth) - 1));
      break;
    case kRowsIndexed:
      if (p.depth < 8) {
        Unpack(indexRow, source, count, p.depth, 1);
        source = indexRow;
      }
      ExpandPalette(dest, source, count, p.palette, p.channels);
      break;
    case kRowsGreyAlpha8:
      for (size_t i = 0; i < count; ++i, dest += 4, source += 2) {
        dest[0] = dest[1] = dest[2] = source[0];
        dest[3] = source[1];
      }
      break;
    case kRowsRgbKey8:
      for (size_t i = 0; i < count; ++i, dest += 4, source += 3) {
        memcpy(dest, source, 3);
        bool isKey = source[0] == p.key[0] && source[1] == p.key[1] && source[2] == p.key[2];
        dest[3] = isKey ? 0 : 255;
      }
      break;
    case kRowsWide:
      ConvertWide(p, dest, source, count);
      break;
  }
}

// A picture without interlacing whose rows are converted: undone in place
// in the inflated block, top first, and turned into output rows, bottom
// first.
void DecodeRows(const PngPicture& p, unsigned char* inflated, unsigned char* out,
                unsigned char* indexRow) {
  size_t rowBytes = static_cast<size_t>(RowBytes(p, p.width));
  size_t outRowBytes = size_t{p.width} * p.channels;
  const unsigned char* prior = nullptr;
  unsigned char* dest = out + outRowBytes * p.height;
  for (uint32_t y = 0; y < p.height; ++y, inflated += 1 + rowBytes) {
    dest -= outRowBytes;
    UnfilterPngRow(inflated + 1, inflated + 1, prior, rowBytes, p.bytesPerPixel, inflated[0]);
    ConvertRow(p, dest, inflated + 1, p.width, indexRow);
    prior = inflated + 1;
  }
}

// The rows of InflatesIntoOutput undone in the block that holds them, top
// first, each stored row (its filter byte, then rowBytes) at y x (1 +
// rowBytes), and left bottom first, row y at (height - 1 - y) x rowBytes.
// The upper half is undone into its rows' places as they stand top first,
// each a few bytes before its stored self (y x rowBytes). Each row of the
// lower half is undone into spare (rowBytes), then the upper row it
// changes places with moves into its place (which ends before the next
// stored row begins), and spare into the upper row's.
void DecodeRowsInPlace(const PngPicture& p, unsigned char* block, unsigned char* spare) {
  size_t rowBytes = static_cast<size_t>(RowBytes(p, p.width));
  const unsigned char* prior = nullptr;
  const unsigned char* stored = block;
  for (uint32_t y = 0; y < p.height; ++y, stored += 1 + rowBytes) {
    uint32_t mirror = p.height - 1 - y;
    unsigned char* place = block + rowBytes * y;
    if (y <= mirror) {
      UnfilterPngRow(place, stored + 1, prior, rowBytes, p.bytesPerPixel, stored[0]);
      prior = place;
    } else {
      unsigned char* mirrorPlace = block + rowBytes * mirror;
      UnfilterPngRow(spare, stored + 1, prior, rowBytes, p.bytesPerPixel, stored[0]);
      MoveBytes(place, mirrorPlace, rowBytes);
      MoveBytes(mirrorPlace, spare, rowBytes);
      prior = mirrorPlace;
    }
  }
}

// The seven passes of Adam7: each undone in place, its rows turned into
// pixels and spread to their places.
void DecodePasses(const PngPicture& p, unsigned char* inflated, unsigned char* out,
                  unsigned char* pixelRow, unsigned char* indexRow) {
  size_t outRowBytes = size_t{p.width} * p.channels;
  size_t channels = p.channels;
  for (const PngPass& pass : kAdam7) {
    uint32_t columns = Pixels(p.width, pass.startX, pass.stepX);
    uint32_t rows = Pixels(p.height, pass.startY, pass.stepY);
    if (columns == 0) continue;
    size_t rowBytes = static_cast<size_t>(RowBytes(p, columns));
    const unsigned char* prior = nullptr;
    for (uint32_t py = 0; py < rows; ++py, inflated += 1 + rowBytes) {
      unsigned char* row = inflated + 1;
      UnfilterPngRow(row, row, prior, rowBytes, p.bytesPerPixel, inflated[0]);
      prior = row;
      const unsigned char* pixels = row;
      if (p.kind != kRowsDirect) {
        ConvertRow(p, pixelRow, row, columns, indexRow);
        pixels = pixelRow;
      }
      uint32_t y = pass.startY + py * pass.stepY;
      unsigned char* dest = out + outRowBytes * (p.height - 1 - y) + pass.startX * channels;
      size_t step = pass.stepX * channels;
      for (uint32_t x = 0; x < columns; ++x, dest += step, pixels += channels) {
        memcpy(dest, pixels, channels);
      }
    }
  }
}

ImageStatus DecodeWith(ImageStream* stream, DecodedImage* image, PngScratch* scratch) {
  PngPicture p = {};
  ImageStatus status = ReadHeader(stream, &p);
  if (status.cause != kImageOk) return status;
  status = ReadChunks(stream, &p, image, &scratch->stream);
  if (status.cause != kImageOk) return status;
  unsigned char* rows = nullptr;
  status = Inflate(p, image, scratch, &rows);
  if (status.cause != kImageOk) return status;
  status = CheckFilters(p, rows);
  if (status.cause != kImageOk) return status;

  // The output may hold the gathered stream, or the rows, already.
  if (!image->pixels) {
    size_t outBytes;
    PixelBufferBytes(p.width, p.height, p.channels, &outBytes);  // checked in SettleKind
    image->pixels = AllocateBlock(outBytes);
    if (!image->pixels) return Refused(kImageOutOfMemory);
  }
  // A row of pixels for a pass or for the rows undone in place, and a row
  // of unpacked indices.
  bool needsRows = p.interlaced || p.kind == kRowsIndexed || InflatesIntoOutput(p);
  if (needsRows) {
    scratch->rows = static_cast<unsigned char*>(malloc(size_t{p.width} * (p.channels + 1)));
    if (!scratch->rows) return Refused(kImageOutOfMemory);
  }
  unsigned char* pixelRow = scratch->rows;
  unsigned char* indexRow = scratch->rows ? scratch->rows + size_t{p.width} * p.channels : nullptr;
  if (p.interlaced) {
    DecodePasses(p, rows, image->pixels, pixelRow, indexRow);
  } else if (InflatesIntoOutput(p)) {
    DecodeRowsInPlace(p, image->pixels, pixelRow);
  } else {
    DecodeRows(p, rows, image->pixels, indexRow);
  }
  image->width = static_cast<int32_t>(p.width);
  image->height = static_cast<int32_t>(p.height);
  image->channels = p.channels;
  return Decoded();
}

ImageStatus DecodePng(ImageStream* stream, DecodedImage* image) {
  PngScratch scratch = {};
  ImageStatus status = DecodeWith(stream, image, &scratch);
  if (!scratch.stream.inOutput) free(scratch.stream.gathered);
  free(scratch.inflated);
  free(scratch.rows);
  return status;
}

}  // namespace

}  // namespace quillmere

int ReadPng(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodePng, fileName, pixels, width, height, channels);
}

int ReadPngFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodePng, name, data, size, pixels, width, height,
                                    channels);
}
