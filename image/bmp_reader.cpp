// BMP reader: pictures of 1, 2, 4 or 8 bits through a colour table (stored
// as they are, or run-length encoded at 4 and 8 bits), 16 or 32 bits
// through bit masks, and 24 or 32 bits of plain B, G, R (, A) bytes,
// bottom-up or top-down, handed out bottom row first. The Windows headers
// of every size (40, 52, 56, 108, 124 bytes) and the OS/2 ones (12, 16 and
// 64 bytes) are read.
//
// The road through a file: the 14-byte file header, the information
// header, the bit masks (in the header, or after a 40-byte one), the colour
// table right after them (up to 8 bits only), then the pixel rows from the
// offset the file header names. Every row in the file is padded to a
// multiple of 4 bytes. All sizes are checked against overflow and against
// what the file holds before anything is allocated.
// A 32-bit pixel's fourth byte is its alpha; in a file without masks whose
// fourth bytes are all 0 it was padding, and the picture comes out opaque.
// Through masks a picture has alpha when its alpha mask has bits, and each
// field of n bits becomes v x 255 / (2^n - 1), rounded down, as the widely
// used decoders do for 5 bits.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

const uint32_t kFileHeaderBytes = 14;
const uint32_t kCoreHeaderBytes = 12;         // OS/2 1.x: 16-bit sizes, 3-byte table entries
const uint32_t kOs2ShortHeaderBytes = 16;     // OS/2 2.x cut short after the bit depth
const uint32_t kOs2HeaderBytes = 64;          // OS/2 2.x whole
const uint32_t kInfoHeaderBytes = 40;         // the part every Windows header shares
const uint32_t kColourMasksHeaderBytes = 52;  // long enough to hold the red, green and blue masks
const uint32_t kMaskedHeaderBytes = 56;       // and the alpha mask
const uint32_t kMaxTableEntries = 256;
const uint32_t kCompressionNone = 0;
const uint32_t kCompressionRle8 = 1;
const uint32_t kCompressionRle4 = 2;
const uint32_t kCompressionBitfields = 3;  // in OS/2 2.x files: Huffman 1D, never read
const uint32_t kCompressionAlphaBitfields = 6;
// A run-length code of two bytes stands for at most this many pixels.
const uint64_t kMostRunPixels = 255;

// The fields of the headers this reader uses.
struct BmpHeader {
  uint32_t pixelOffset;  // file offset of the first pixel row
  uint32_t infoBytes;    // size of the information header
  int32_t width;
  int32_t height;  // negative for a file stored top row first
  uint16_t bitsPerPixel;
  uint32_t compression;
  uint32_t coloursUsed;  // entries in the colour table; 0 means all that the depth reaches
  uint32_t entryBytes;   // of one colour-table entry: 3 in an OS/2 1.x file, else 4
  uint64_t tableOffset;  // where the colour table begins: past the headers and any masks
  uint32_t masks[4];     // red, green, blue and alpha bit fields; 0 where there are none
};

// How the rows are stored.
enum BmpKind {
  kBytes,      // 24 or 32 bits of B, G, R (, A) bytes, or 8-bit indices
  kPacked,     // 1, 2 or 4 bits of index, several pixels a byte
  kMasked,     // 16 or 32 bits through bit masks
  kRunLength,  // 8- or 4-bit indices in run-length codes
};

// What the checked header says about the picture and its rows.
struct BmpPicture {
  BmpKind kind;
  uint32_t columns, rows;
  bool topDown;
  int channels;           // 1, 3 or 4 once the colour table is read
  uint64_t rowBytes;      // of one row's pixels in the file, without its filler
  uint64_t filler;        // bytes after each row in the file
  uint64_t pixelBytes;    // the least the rows take: first row's start to last row's end
  uint32_t tableEntries;  // up to 8 bits only
  bool mapped;            // 8 bits through a colour table that is not grey
  size_t outBytes;
};

// The OS/2 1.x header after its size field: 16-bit width, height, planes
// and depth. Its rows are always stored bottom row first.
bool ReadCoreHeader(ImageStream* stream, BmpHeader* header) {
  uint16_t width = 0, height = 0, planes;
  bool complete = StreamU16(stream, &width) && StreamU16(stream, &height) &&
                  StreamU16(stream, &planes) && StreamU16(stream, &header->bitsPerPixel);
  header->width = width;
  header->height = height;
  header->entryBytes = 3;
  return complete;
}

// The fields the Windows headers and OS/2 2.x share after the size field:
// width, height, planes and depth, then (not in OS/2's 16 bytes, where they
// are 0) compression up to the colours used.
bool ReadInfoHeader(ImageStream* stream, BmpHeader* header) {
  uint32_t unused32, width = 0, height = 0;
  uint16_t planes;
  bool complete = StreamU32(stream, &width) && StreamU32(stream, &height) &&
                  StreamU16(stream, &planes) && StreamU16(stream, &header->bitsPerPixel);
  header->width = static_cast<int32_t>(width);
  header->height = static_cast<int32_t>(height);
  header->entryBytes = 4;
  if (!complete || header->infoBytes < kInfoHeaderBytes) return complete;
  return StreamU32(stream, &header->compression) &&
         StreamSkip(stream, 12) &&  // image size, two densities
         StreamU32(stream, &header->coloursUsed) && StreamU32(stream, &unused32);
}

bool IsOs2Header(uint32_t infoBytes) {
  return infoBytes == kCoreHeaderBytes || infoBytes == kOs2ShortHeaderBytes ||
         infoBytes == kOs2HeaderBytes;
}

// The bit fields: red, green and blue (and alpha, for BI_ALPHABITFIELDS) in
// a header of 52 bytes or more (56 hold alpha's too), or else right after
// the header, where they push the colour table back. False when the file
// ends first.
bool ReadMasks(ImageStream* stream, BmpHeader* header) {
  int count;
  if (header->infoBytes >= kColourMasksHeaderBytes) {
    count = header->infoBytes >= kMaskedHeaderBytes ? 4 : 3;
  } else {
    count = header->compression == kCompressionAlphaBitfields ? 4 : 3;
    if (!StreamSeek(stream, header->tableOffset)) return false;
    header->tableOffset += 4 * count;
  }
  for (int i = 0; i < count; ++i) {
    if (!StreamU32(stream, &header->masks[i])) return false;
  }
  return true;
}

// Reads the headers and the masks, and refuses the codings this reader
// does not decode.
ImageStatus ReadBmpHeader(ImageStream* stream, BmpHeader* header) {
  // A failed signature is the one silent refusal; a file too short to hold
  // one fails it too.
  int first = StreamByte(stream);
  int second = StreamByte(stream);
  if (first != 'B' || second != 'M') return RefusedSilently(kImageNotThisFormat);
  uint32_t unused32;
  if (!StreamU32(stream, &unused32) || !StreamU32(stream, &unused32) ||  // size, reserved
      !StreamU32(stream, &header->pixelOffset) || !StreamU32(stream, &header->infoBytes)) {
    return Refused(kImageTruncated);
  }
  // Other short headers lay their fields out in ways of their own, so
  // nothing past their size field may be trusted.
  bool os2 = IsOs2Header(header->infoBytes);
  if (header->infoBytes < kInfoHeaderBytes && !os2) return Refused(kImageUnsupported);
  bool complete = header->infoBytes == kCoreHeaderBytes ? ReadCoreHeader(stream, header)
                                                        : ReadInfoHeader(stream, header);
  if (!complete) return Refused(kImageTruncated);
  header->tableOffset = kFileHeaderBytes + uint64_t{header->infoBytes};
  uint16_t bits = header->bitsPerPixel;
  switch (header->compression) {
    case kCompressionNone:
      // 16 bits without masks: 5 bits each of red, green and blue.
      if (bits == 16) {
        header->masks[0] = 0x7C00;
        header->masks[1] = 0x03E0;
        header->masks[2] = 0x001F;
      }
      return Decoded();
    case kCompressionRle8:
      return bits == 8 ? Decoded() : RefusedBmpCompressed();
    case kCompressionRle4:
      return bits == 4 ? Decoded() : RefusedBmpCompressed();
    case kCompressionBitfields:
    case kCompressionAlphaBitfields:
      if (os2 || (bits != 16 && bits != 32)) return RefusedBmpCompressed();
      return ReadMasks(stream, header) ? Decoded() : Refused(kImageTruncated);
    default:
      return RefusedBmpCompressed();  // JPEG, PNG, OS/2's 24-bit runs, CMYK ...
  }
}

// The masks ImageMagick writes for 32 bits, which pick plain B, G, R, A
// bytes: read as pixels without masks are.
bool HasPlainMasks(const BmpHeader& header) {
  return header.masks[0] == 0x00FF0000 && header.masks[1] == 0x0000FF00 &&
         header.masks[2] == 0x000000FF && header.masks[3] == 0xFF000000;
}

// Masks with bits outside the pixel, masks that are not one run of bits,
// and masks that share bits cannot be right. A mask of no bits is a field
// that reads 0.
bool MasksCanBeRight(const uint32_t masks[4], unsigned bitsPerPixel) {
  uint64_t pixel = (uint64_t{1} << bitsPerPixel) - 1;
  uint32_t seen = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t mask = masks[i];
    if ((mask & ~pixel) != 0 || (mask & seen) != 0) return false;
    seen |= mask;
    uint32_t run = mask == 0 ? 0 : mask >> __builtin_ctz(mask);
    if ((run & (run + 1)) != 0) return false;  // wraps to 0 for 32 bits of run
  }
  return true;
}

// How the rows are stored, and the channels they come out as (an indexed
// picture's 1 may become 3 once its table is read).
ImageStatus ChooseKind(const BmpHeader& header, BmpPicture* picture) {
  uint32_t bits = header.bitsPerPixel;
  switch (bits) {
    case 1:
    case 2:
    case 4:
    case 8:
      picture->channels = 1;  // or 3; the colour table decides
      picture->kind = header.compression != kCompressionNone ? kRunLength
                      : bits < 8                             ? kPacked
                                                             : kBytes;
      return Decoded();
    case 16:
    case 24:
    case 32:
      break;
    default:
      return RefusedBmpBitDepth();
  }
  bool masked = bits == 16 || (header.compression != kCompressionNone && !HasPlainMasks(header));
  if (!masked) {
    picture->kind = kBytes;
    picture->channels = bits / 8;
    return Decoded();
  }
  if (!MasksCanBeRight(header.masks, bits)) return Refused(kImageBadHeader);
  picture->kind = kMasked;
  picture->channels = header.masks[3] != 0 ? 4 : 3;
  return Decoded();
}

// The checks of the geometry: no negative value may size anything, and the
// pixel rows may not begin inside the headers or the colour table.
ImageStatus CheckBmpPicture(const BmpHeader& header, BmpPicture* picture) {
  ImageStatus status = ChooseKind(header, picture);
  if (status.cause != kImageOk) return status;
  if (header.width < 0) return Refused(kImageBadHeader);
  // A negative height is a top-down file, read with its rows reversed.
  picture->topDown = header.height < 0;
  picture->columns = static_cast<uint32_t>(header.width);
  picture->rows = picture->topDown ? 0u - static_cast<uint32_t>(header.height)
                                   : static_cast<uint32_t>(header.height);
  // The readers' own limit holds for three channels, the most an indexed
  // picture can become (the program's are held to the channels it does
  // become, once its colour table is read); the row count must fit the
  // height out-parameter even for an empty picture.
  size_t mostBytes;
  if (picture->rows > INT32_MAX ||
      !PixelBufferBytesUnlimited(picture->columns, picture->rows,
                                 picture->channels == 1 ? 3 : picture->channels, &mostBytes)) {
    return Refused(kImageTooLarge);
  }
  uint64_t rowBits = uint64_t{picture->columns} * header.bitsPerPixel;
  uint64_t fileRowBytes = (rowBits + 31) / 32 * 4;
  picture->rowBytes = (rowBits + 7) / 8;
  picture->filler = fileRowBytes - picture->rowBytes;
  if (picture->kind == kRunLength) {
    // Codes may pass pixels over, but a file must hold at least what runs
    // of every pixel would take: a header alone cannot make us allocate a
    // picture.
    uint64_t pixels = uint64_t{picture->columns} * picture->rows;
    picture->pixelBytes = (pixels + kMostRunPixels - 1) / kMostRunPixels * 2;
  } else {
    picture->pixelBytes =
        picture->rows == 0 ? 0 : fileRowBytes * (picture->rows - 1) + picture->rowBytes;
  }
  picture->tableEntries = 0;
  if (header.bitsPerPixel <= 8) {
    uint32_t reached = 1u << header.bitsPerPixel;
    picture->tableEntries =
        header.coloursUsed == 0 || header.coloursUsed > reached ? reached : header.coloursUsed;
    // OS/2 1.x names no count: its table is as long as its depth reaches,
    // or as fits before the rows.
    if (header.infoBytes == kCoreHeaderBytes && header.pixelOffset >= header.tableOffset) {
      uint64_t room = (header.pixelOffset - header.tableOffset) / header.entryBytes;
      if (room < picture->tableEntries) picture->tableEntries = static_cast<uint32_t>(room);
    }
  }
  if (header.pixelOffset <
      header.tableOffset + uint64_t{header.entryBytes} * picture->tableEntries) {
    return Refused(kImageBadHeader);
  }
  return Decoded();
}

// Reads the colour table into R, G, B entries; entries the file does not
// hold are black, so that any index byte finds a colour. False when the
// file ends inside the table.
bool ReadColourTable(ImageStream* stream, const BmpHeader& header, uint32_t entries,
                     Palette palette) {
  memset(palette, 0, sizeof(Palette));
  if (header.entryBytes == 4) {
    // Stored B, G, R and a spare byte: the palette's own layout.
    if (!StreamRead(stream, palette, 4 * entries)) return false;
    SwapRedBlue(palette[0], palette[0], entries, 4);
    return true;
  }
  unsigned char stored[3 * kMaxTableEntries];
  if (!StreamRead(stream, stored, 3 * entries)) return false;
  for (uint32_t i = 0; i < entries; ++i) SwapRedBlue(palette[i], stored + 3 * i, 1, 3);
  return true;
}

// Where file row `row` goes in the output, which begins with the bottom row.
unsigned char* OutputRow(unsigned char* out, size_t rowBytes, const BmpPicture& picture,
                         uint32_t row) {
  return out + rowBytes * (picture.topDown ? picture.rows - 1 - row : row);
}

// The filler after the last row may be missing: some writers stop there.
bool SkipFiller(ImageStream* stream, const BmpPicture& picture, uint32_t row) {
  return row + 1 == picture.rows || StreamSkip(stream, picture.filler);
}

// ---- Indices below 8 bits, bit masks and run-length codes ----

// Puts one row of indices where file row `row` goes: looked up in the
// palette, or as they are for the grey ramp.
void PutIndexRow(unsigned char* out, const unsigned char* indices, const BmpPicture& picture,
                 const Palette palette, uint32_t row) {
  size_t rowBytes = static_cast<size_t>(picture.columns) * picture.channels;
  unsigned char* dest = OutputRow(out, rowBytes, picture, row);
  if (picture.channels == 1) {
    memcpy(dest, indices, picture.columns);
  } else {
    ExpandPalette(dest, indices, picture.columns, palette, 3);
  }
}

// The next row's rowBytes pixel bytes, where they lie in the stream's
// bytes or, when they do not fit there, read into rowBuffer; null when the
// file ends first. The stream stands past them and their filler.
const unsigned char* NextFileRow(ImageStream* stream, const BmpPicture& picture,
                                 unsigned char* rowBuffer, uint32_t row) {
  size_t rowBytes = static_cast<size_t>(picture.rowBytes);
  const unsigned char* bytes;
  if (StreamPeek(stream, rowBytes, &bytes) >= rowBytes) {
    StreamConsume(stream, rowBytes);
  } else {
    if (!StreamRead(stream, rowBuffer, rowBytes)) return nullptr;
    bytes = rowBuffer;
  }
  // Pixels peeked stay valid: skipping the filler reads nothing more.
  return SkipFiller(stream, picture, row) ? bytes : nullptr;
}

// 1, 2 or 4 bits of index a pixel, the first pixel in the high bits of each
// byte: each row spread to a byte a pixel in indices, then looked up.
bool ReadPackedRows(ImageStream* stream, unsigned char* out, unsigned char* rowBuffer,
                    unsigned char* indices, const BmpPicture& picture, const Palette palette,
                    unsigned bits) {
  const unsigned perByte = 8 / bits, most = (1u << bits) - 1;
  for (uint32_t row = 0; row < picture.rows; ++row) {
    const unsigned char* packed = NextFileRow(stream, picture, rowBuffer, row);
    if (!packed) return false;
    for (uint32_t x = 0; x < picture.columns; ++x) {
      unsigned shift = 8 - bits - (x % perByte) * bits;
      indices[x] = static_cast<unsigned char>((packed[x / perByte] >> shift) & most);
    }
    PutIndexRow(out, indices, picture, palette, row);
  }
  return true;
}

// One bit field of a masked pixel: where it lies and its 8-bit values.
struct BitField {
  uint32_t mask;
  unsigned shift, bits;
  unsigned char values[256];  // fields of up to 8 bits, by their value
};

void SetUpField(uint32_t mask, BitField* field) {
  field->mask = mask;
  field->shift = mask == 0 ? 0 : __builtin_ctz(mask);
  field->bits = __builtin_popcount(mask);
  memset(field->values, 0, sizeof field->values);
  if (field->bits == 0 || field->bits > 8) return;
  unsigned most = (1u << field->bits) - 1;
  for (unsigned v = 0; v <= most; ++v)
    field->values[v] = static_cast<unsigned char>(v * 255 / most);
}

inline unsigned char FieldValue(const BitField& field, uint32_t pixel) {
  uint32_t value = (pixel & field.mask) >> field.shift;
  if (field.bits <= 8) return field.values[value];
  return static_cast<unsigned char>(uint64_t{value} * 255 / ((uint64_t{1} << field.bits) - 1));
}

// 16 or 32 bits a pixel, little-endian, through the masks into R, G, B
// (, A).
bool ReadMaskedRows(ImageStream* stream, unsigned char* out, unsigned char* rowBuffer,
                    const BmpPicture& picture, const uint32_t masks[4], unsigned bits) {
  BitField fields[4];
  for (int i = 0; i < 4; ++i) SetUpField(masks[i], &fields[i]);
  const int channels = picture.channels;
  const size_t rowBytes = static_cast<size_t>(picture.columns) * channels;
  for (uint32_t row = 0; row < picture.rows; ++row) {
    const unsigned char* in = NextFileRow(stream, picture, rowBuffer, row);
    if (!in) return false;
    unsigned char* dest = OutputRow(out, rowBytes, picture, row);
    for (uint32_t x = 0; x < picture.columns; ++x, dest += channels) {
      uint32_t pixel;
      if (bits == 16) {
        pixel = in[0] | in[1] << 8;
        in += 2;
      } else {
        pixel = in[0] | in[1] << 8 | in[2] << 16 | uint32_t{in[3]} << 24;
        in += 4;
      }
      for (int c = 0; c < channels; ++c) dest[c] = FieldValue(fields[c], pixel);
    }
  }
  return true;
}

// Where the run-length codes stand: the file row and the column in it,
// whose indices gather in one row until the codes leave it.
struct RunTarget {
  unsigned char* out;
  unsigned char* indices;
  const BmpPicture* picture;
  const unsigned char (*palette)[4];
  uint32_t row, column;
};

// The indices from the column to the row's end are not the row's yet (a
// run's wide stores may have passed its end, and the row before left its
// own): each is written by a code, or set to 0 when the codes pass it.
const size_t kRunSlack = 16;

// Puts the row down, the pixels the codes did not reach index 0, and
// starts the next.
void LeaveRow(RunTarget* target) {
  uint32_t columns = target->picture->columns;
  memset(target->indices + target->column, 0, columns - target->column);
  PutIndexRow(target->out, target->indices, *target->picture, target->palette, target->row);
  ++target->row;
  target->column = 0;
}

// Moves right to the column to, at most the row's end; the pixels passed
// are index 0.
void MoveRight(RunTarget* target, uint32_t to) {
  if (to > target->picture->columns) to = target->picture->columns;
  memset(target->indices + target->column, 0, to - target->column);
  target->column = to;
}

// 8-bit runs that end within the row, as many as follow one another in the
// bytes at hand: each one store of 16 bytes when it is that short, which
// kRunSlack leaves room for. Returns the bytes used.
size_t PutShortRuns(RunTarget* target, const unsigned char* in, size_t available) {
  const uint32_t columns = target->picture->columns;
  unsigned char* row = target->indices;
  uint32_t column = target->column;
  size_t used = 0;
  for (; used + 2 <= available; used += 2) {
    uint32_t count = in[used];
    if (count == 0 || count > columns - column) break;
    if (count <= 16) {
      uint64_t pattern = 0x0101010101010101ull * in[used + 1];
      memcpy(row + column, &pattern, 8);
      memcpy(row + column + 8, &pattern, 8);
    } else {
      memset(row + column, in[used + 1], count);
    }
    column += count;
  }
  target->column = column;
  return used;
}

// Puts count indices from the column on, each nibble of bytes in turn for
// 4 bits (high first) or each byte for 8, or one value count times when
// isRun; those past the row's end are dropped.
void PutIndices(RunTarget* target, const unsigned char* bytes, uint32_t count, bool isRun,
                bool fourBits) {
  uint32_t room = target->picture->columns - target->column;
  uint32_t n = count < room ? count : room;
  unsigned char* at = target->indices + target->column;
  target->column += n;
  // Most codes are 8-bit runs and stretches of indices: a fill, a copy.
  if (!fourBits && isRun) {
    FillRun(at, bytes, n, 1);
  } else if (!fourBits) {
    memcpy(at, bytes, n);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      unsigned byte = bytes[isRun ? 0 : i / 2];
      at[i] = static_cast<unsigned char>(i % 2 == 0 ? byte >> 4 : byte & 15);
    }
  }
}

// Run-length codes of 8-bit indices (or 4-bit ones, two a byte), taken two
// bytes at a time: a count and an index (for 4 bits, two taken in turn)
// make a run; a count of 0 and then 0 ends the row, 1 the picture, 2 moves
// right and up by the two bytes after it, and 3 to 255 begin that many
// indices as they are, padded to a whole 16-bit word. Pixels the codes
// never reach (passed by a move, or left by an early end of a row or of the
// picture) are index 0, as the common decoders leave them; indices past a
// row's end are dropped (ImageMagick codes its rows' padding too). The
// picture is done once the codes leave its last row, or fill it and the
// file ends; false when the file ends before that.
bool DecodeRunLength(ImageStream* stream, unsigned char* out, unsigned char* indices,
                     const BmpPicture& picture, const Palette palette, bool fourBits) {
  RunTarget target = {out, indices, &picture, palette, 0, 0};
  while (target.row < picture.rows) {
    if (!fourBits) {
      const unsigned char* in;
      size_t available = StreamPeek(stream, 4096, &in);
      StreamConsume(stream, PutShortRuns(&target, in, available));
    }
    int count = StreamByte(stream);
    if (count < 0 && target.row + 1 == picture.rows && target.column == picture.columns) {
      LeaveRow(&target);
      break;
    }
    int code = StreamByte(stream);
    if (code < 0) return false;
    unsigned char byte = static_cast<unsigned char>(code);
    if (count > 0) {
      PutIndices(&target, &byte, static_cast<uint32_t>(count), true, fourBits);
    } else if (code == 0) {
      LeaveRow(&target);
    } else if (code == 1) {
      while (target.row < picture.rows) LeaveRow(&target);
    } else if (code == 2) {
      int right = StreamByte(stream);
      int up = StreamByte(stream);
      if (up < 0) return false;
      uint32_t column = target.column + static_cast<uint32_t>(right);
      for (int i = 0; i < up && target.row < picture.rows; ++i) LeaveRow(&target);
      MoveRight(&target, column);
    } else {
      // Taken where they lie in the stream's bytes.
      size_t bytes = fourBits ? (code + 1) / 2 : code;
      bytes += bytes % 2;
      const unsigned char* stored;
      if (StreamPeek(stream, bytes, &stored) < bytes) return false;
      PutIndices(&target, stored, static_cast<uint32_t>(code), false, fourBits);
      StreamConsume(stream, bytes);
    }
  }
  return true;
}

// Walks the codes as DecodeRunLength takes them, writing nothing: true when
// they make the whole picture, so that a file cut short is refused before
// its picture is allocated.
bool RunLengthCodesComplete(ImageStream* stream, const BmpPicture& picture, bool fourBits) {
  const uint32_t columns = picture.columns;
  uint32_t row = 0, column = 0;
  while (row < picture.rows) {
    // Runs, most codes, as many as follow one another in the bytes at hand.
    const unsigned char* in;
    size_t available = StreamPeek(stream, 4096, &in), used = 0;
    for (; used + 2 <= available && in[used] != 0; used += 2) {
      column = in[used] < columns - column ? column + in[used] : columns;
    }
    StreamConsume(stream, used);
    int count = StreamByte(stream);
    if (count < 0) return row + 1 == picture.rows && column == columns;
    int code = StreamByte(stream);
    if (code < 0) return false;
    uint32_t passed = static_cast<uint32_t>(count);
    if (count == 0 && code == 0) {
      ++row;
      column = 0;
      continue;
    }
    if (count == 0 && code == 1) return true;
    if (count == 0 && code == 2) {
      int right = StreamByte(stream);
      int up = StreamByte(stream);
      if (up < 0) return false;
      passed = static_cast<uint32_t>(right);
      row += static_cast<uint32_t>(up);
    } else if (count == 0) {
      size_t bytes = fourBits ? (code + 1) / 2 : code;
      if (!StreamSkip(stream, bytes + bytes % 2)) return false;
      passed = static_cast<uint32_t>(code);
    }
    column = passed < columns - column ? column + passed : columns;
  }
  return true;
}

// ---- The rows of 24 and 32 bits, and of 8-bit indices ----

// Reads count stored B, G, R (, A) pixels into dest as R, G, B (, A),
// exchanged on their way out of the stream: whole pixels are taken as they
// lie, and only when not one is left does the stream read more.
bool ReadSwapped(ImageStream* stream, unsigned char* dest, size_t count, size_t bytesPerPixel) {
  while (count > 0) {
    const unsigned char* at;
    size_t n = StreamPeek(stream, bytesPerPixel, &at) / bytesPerPixel;
    if (n == 0) return false;
    if (n > count) n = count;
    SwapRedBlue(dest, at, n, bytesPerPixel);
    StreamConsume(stream, n * bytesPerPixel);
    dest += n * bytesPerPixel;
    count -= n;
  }
  return true;
}

// Pixels read per block: large reads cost least per byte, and a block of
// this size (64, 192 or 256 KiB) is still in the cache when its red and blue
// are exchanged.
const size_t kBlockPixels = 64 * 1024;

// A bottom-up file holds its rows in the order of the output, so they are
// read many at a time: a block of file rows, filler and all, lands where its
// first row belongs, and each row is then exchanged and moved down over the
// filler before it (SwapRedBlue lets dest lie before source). Returns the
// rows read; the last row or so, whose filler would pass the end of the
// output, is left. False when the file ends first.
bool ReadRowBlocks(ImageStream* stream, unsigned char* out, const BmpPicture& picture,
                   uint32_t* rowsRead) {
  size_t rowBytes = static_cast<size_t>(picture.columns) * picture.channels;
  size_t fileRowBytes = rowBytes + picture.filler;
  size_t perBlock = kBlockPixels * picture.channels / fileRowBytes;
  uint32_t blockRows = perBlock > 0 ? static_cast<uint32_t>(perBlock) : 1;
  uint32_t row = 0;
  while (row < picture.rows) {
    // No more rows than fit before the end of the output, filler and all.
    size_t fit = (picture.outBytes - row * rowBytes) / fileRowBytes;
    uint32_t n = fit < blockRows ? static_cast<uint32_t>(fit) : blockRows;
    if (n == 0) break;
    unsigned char* block = out + row * rowBytes;
    if (!StreamRead(stream, block, n * fileRowBytes)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      SwapRedBlue(block + i * rowBytes, block + i * fileRowBytes, picture.columns,
                  picture.channels);
    }
    row += n;
  }
  *rowsRead = row;
  return true;
}

// 24 and 32 bits, and 8-bit grey: rows go straight into their place in the
// output, in R, G, B order (one-byte pixels stay as they are). The rows of
// a top-down file, and what the blocks leave, come one by one.
bool ReadRowsIntoPlace(ImageStream* stream, unsigned char* out, const BmpPicture& picture) {
  size_t rowBytes = static_cast<size_t>(picture.columns) * picture.channels;
  uint32_t row = 0;
  if (!picture.topDown && !ReadRowBlocks(stream, out, picture, &row)) return false;
  for (; row < picture.rows; ++row) {
    unsigned char* dest = OutputRow(out, rowBytes, picture, row);
    if (!ReadSwapped(stream, dest, picture.columns, picture.channels)) return false;
    if (!SkipFiller(stream, picture, row)) return false;
  }
  return true;
}

// 8 bits, any other table: each row of indices is looked up in the palette
// where it lies in the stream's bytes, or, when it does not fit there,
// after passing through rowBuffer.
bool ReadMappedRows(ImageStream* stream, unsigned char* out, unsigned char* rowBuffer,
                    const BmpPicture& picture, const Palette palette) {
  for (uint32_t row = 0; row < picture.rows; ++row) {
    unsigned char* dest = OutputRow(out, 3 * static_cast<size_t>(picture.columns), picture, row);
    const unsigned char* indices;
    if (StreamPeek(stream, picture.columns, &indices) >= picture.columns) {
      ExpandPalette(dest, indices, picture.columns, palette, 3);
      StreamConsume(stream, picture.columns);
    } else {
      if (!StreamRead(stream, rowBuffer, picture.columns)) return false;
      ExpandPalette(dest, rowBuffer, picture.columns, palette, 3);
    }
    if (!SkipFiller(stream, picture, row)) return false;
  }
  return true;
}

// Without masks the fourth byte of a 32-bit pixel is padding, and the
// writers of such files leave it 0: a picture whose every fourth byte is 0
// is opaque, not invisible. True when no pixel has a nonzero fourth byte.
bool AllFourthBytesZero(const unsigned char* pixels, size_t count) {
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    uint64_t two;
    memcpy(&two, pixels + 4 * i, 8);
    if (two & 0xFF000000FF000000ull) return false;  // little-endian: bytes 3 and 7
  }
  return i == count || pixels[4 * i + 3] == 0;
}

// Everything after the open.
ImageStatus DecodeBmp(ImageStream* stream, DecodedImage* image) {
  BmpHeader header = {};
  ImageStatus status = ReadBmpHeader(stream, &header);
  if (status.cause != kImageOk) return status;
  BmpPicture picture = {};
  status = CheckBmpPicture(header, &picture);
  if (status.cause != kImageOk) return status;

  Palette palette;
  if (picture.tableEntries > 0) {
    if (!StreamSeek(stream, header.tableOffset) ||
        !ReadColourTable(stream, header, picture.tableEntries, palette)) {
      return Refused(kImageTruncated);
    }
    if (!IsGreyRamp(palette)) picture.channels = 3;
  }
  if (!PixelBufferBytes(picture.columns, picture.rows, picture.channels, &picture.outBytes)) {
    return Refused(kImageTooLarge);
  }
  // Every row must be there before anything is allocated for it.
  if (!StreamSeek(stream, header.pixelOffset) || StreamRemaining(stream) < picture.pixelBytes) {
    return Refused(kImageTruncated);
  }
  bool fourBits = header.bitsPerPixel == 4;
  if (picture.kind == kRunLength && picture.outBytes > 0 &&
      (!RunLengthCodesComplete(stream, picture, fourBits) ||
       !StreamSeek(stream, header.pixelOffset))) {
    return Refused(kImageTruncated);
  }

  // Only rows with pixels need a row of their own: an empty picture may
  // announce any width, and nothing in the file pays for it.
  bool hasPixels = picture.outBytes > 0;
  picture.mapped = picture.kind == kBytes && header.bitsPerPixel == 8 && picture.channels == 3;
  size_t rowBufferBytes = 0, indexBytes = 0;
  if (hasPixels) {
    if (picture.mapped) rowBufferBytes = picture.columns;
    if (picture.kind == kPacked || picture.kind == kMasked) {
      rowBufferBytes = static_cast<size_t>(picture.rowBytes);
    }
    if (picture.kind == kPacked) indexBytes = picture.columns;
    if (picture.kind == kRunLength) indexBytes = picture.columns + kRunSlack;
  }
  image->pixels = AllocatePixels(picture.outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  unsigned char* rowBuffer = nullptr;
  if (rowBufferBytes + indexBytes > 0) {
    rowBuffer = static_cast<unsigned char*>(malloc(rowBufferBytes + indexBytes));
    if (!rowBuffer) return Refused(kImageOutOfMemory);
  }
  unsigned char* indices = rowBuffer ? rowBuffer + rowBufferBytes : nullptr;
  // An empty picture has nothing to read, however many rows it announces.
  bool complete = !hasPixels;
  if (hasPixels) {
    switch (picture.kind) {
      case kBytes:
        complete = picture.mapped
                       ? ReadMappedRows(stream, image->pixels, rowBuffer, picture, palette)
                       : ReadRowsIntoPlace(stream, image->pixels, picture);
        break;
      case kPacked:
        complete = ReadPackedRows(stream, image->pixels, rowBuffer, indices, picture, palette,
                                  header.bitsPerPixel);
        break;
      case kMasked:
        complete = ReadMaskedRows(stream, image->pixels, rowBuffer, picture, header.masks,
                                  header.bitsPerPixel);
        break;
      case kRunLength:
        complete = DecodeRunLength(stream, image->pixels, indices, picture, palette, fourBits);
        break;
    }
  }
  free(rowBuffer);
  if (!complete) return Refused(kImageTruncated);
  if (picture.kind == kBytes && header.bitsPerPixel == 32 &&
      header.compression == kCompressionNone &&
      AllFourthBytesZero(image->pixels, picture.outBytes / 4)) {
    for (size_t i = 3; i < picture.outBytes; i += 4) image->pixels[i] = 255;
  }
  image->width = header.width;
  image->height = static_cast<int32_t>(picture.rows);
  image->channels = picture.channels;
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadBmp(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeBmp, fileName, pixels, width, height, channels);
}

int ReadBmpFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeBmp, name, data, size, pixels, width, height,
                                    channels);
}
