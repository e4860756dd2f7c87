// PSD reader: the merged picture that Photoshop files carry after their
// layers, of 8 or 16 bits a sample, in RGB, grey or CMYK, raw or
// run-length coded (PackBits); the layers themselves are passed over.
// Handed out bottom row first: grey as 1 channel, RGB and CMYK as R, G, B;
// the first channel past the colour's own (the file's alpha) as A, grey and
// alpha as 2 channels; further channels (masks, spot colours) are dropped.
//
// Samples: 16-bit ones keep their high byte, as the PNG reader's do. CMYK
// is turned into R, G, B as the JPEG reader turns it: each ink taken away
// from white, the whole darkened by black, R = (255 - C)(255 - K) / 255,
// rounded; PSD stores 255 - ink, so that is the stored C times the stored K
// over 255 (CmykToRgb's inverted form). Colours are handed out as stored:
// Photoshop mattes partly transparent colours against white in the merged
// picture, and that is not undone (other writers, ImageMagick among them,
// matte nothing).
//
// The road through a file: the whole input is viewed as one block (in place
// for memory). The 26-byte header is checked (signature, version 1, sizes
// up to 30000, a depth and colour mode read here, enough channels for the
// mode); the colour mode data, the image resources and the layers are
// passed over by their lengths; then the merged picture's compression.
// Before the output is allocated, the size is held to the limits, and the
// data are checked to be there: raw data whole, or, for run-length data,
// the table of every row's byte count, every count at least the least a
// row of its width codes to, and their sum within the file. Then each row
// of the picture is made from its channels' rows (decoded from PackBits
// into a row of planes, or read in place), narrowed to 8 bits, interleaved
// into pixels and, for CMYK, converted, straight into its place in the
// output.
//
// Causes: kImageNotThisFormat for another signature; kImageUnsupported for
// version 2 (PSB), depths 1 and 32, colour modes other than grey, RGB and
// CMYK, and ZIP-compressed data; kImageBadHeader for header values PSD
// does not allow; kImageTruncated for a file that ends before its sections
// or data do; kImageCorrupt for run-length codes that do not make their
// row.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

const size_t kHeaderBytes = 26;
const uint32_t kMostSide = 30000;  // PSD's own limit (PSB goes further)
const unsigned kMostChannels = 56;
const unsigned kModeGrey = 1, kModeRgb = 3, kModeCmyk = 4;
const unsigned kRaw = 0, kRunLength = 1;

uint16_t Be16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What the header and the sections say.
struct PsdPicture {
  uint32_t width, height;
  unsigned fileChannels;  // channels stored, each a plane
  unsigned depth;         // 8 or 16
  unsigned mode;          // kModeGrey, kModeRgb or kModeCmyk
  unsigned planes;        // planes used: the mode's own and alpha
  bool alpha;
  unsigned compression;
  size_t rowBytes;  // bytes of one stored row of one plane
};

// Passes one section: a 32-bit length and that many bytes. False when the
// file ends first.
bool SkipSection(const unsigned char* bytes, size_t size, size_t* at) {
  if (size - *at < 4) return false;
  uint32_t length = Be32(bytes + *at);
  *at += 4;
  if (size - *at < length) return false;
  *at += length;
  return true;
}

// Decodes one PackBits row of rowBytes bytes from in (inBytes of codes)
// into out. False when the codes make another length.
bool UnpackRow(const unsigned char* in, size_t inBytes, unsigned char* out, size_t rowBytes) {
  const unsigned char* end = in + inBytes;
  size_t done = 0;
  while (in < end) {
    unsigned code = *in++;
    if (code < 128) {
      // code + 1 bytes as they are.
      size_t count = code + 1;
      if (static_cast<size_t>(end - in) < count || rowBytes - done < count) return false;
      memcpy(out + done, in, count);
      in += count;
      done += count;
    } else if (code > 128) {
      // The next byte 257 - code times.
      size_t count = 257 - code;
      if (in == end || rowBytes - done < count) return false;
      memset(out + done, *in++, count);
      done += count;
    }  // 128 does nothing
  }
  return done == rowBytes;
}

// The high byte of each of count 16-bit samples (big-endian: the first).
void HighBytes(unsigned char* dest, const unsigned char* source, size_t count) {
  for (size_t i = 0; i < count; ++i) dest[i] = source[2 * i];
}

ImageStatus ReadHeader(const unsigned char* bytes, size_t size, PsdPicture* picture, size_t* at) {
  // A file that ends inside the signature is a PSD file cut short.
  if (size == 0 || memcmp(bytes, "8BPS", size < 4 ? size : 4) != 0) {
    return Refused(kImageNotThisFormat);
  }
  if (size < kHeaderBytes) return Refused(kImageTruncated);
  unsigned version = Be16(bytes + 4);
  if (version == 2) return Refused(kImageUnsupported);
  if (version != 1) return Refused(kImageBadHeader);
  picture->fileChannels = Be16(bytes + 12);
  picture->height = Be32(bytes + 14);
  picture->width = Be32(bytes + 18);
  picture->depth = Be16(bytes + 22);
  picture->mode = Be16(bytes + 24);
  if (picture->fileChannels == 0 || picture->fileChannels > kMostChannels || picture->width == 0 ||
      picture->height == 0 || picture->width > kMostSide || picture->height > kMostSide) {
    return Refused(kImageBadHeader);
  }
  if (picture->depth != 1 && picture->depth != 8 && picture->depth != 16 && picture->depth != 32) {
    return Refused(kImageBadHeader);
  }
  if (picture->depth != 8 && picture->depth != 16) return Refused(kImageUnsupported);
  unsigned colours;
  switch (picture->mode) {
    case kModeGrey:
      colours = 1;
      break;
    case kModeRgb:
      colours = 3;
      break;
    case kModeCmyk:
      colours = 4;
      break;
    default:
      return Refused(picture->mode <= 9 ? kImageUnsupported : kImageBadHeader);
  }
  if (picture->fileChannels < colours) return Refused(kImageBadHeader);
  picture->alpha = picture->fileChannels > colours;
  picture->planes = colours + (picture->alpha ? 1 : 0);
  picture->rowBytes = size_t{picture->width} * (picture->depth / 8);
  // The colour mode data, the image resources, the layers and masks.
  *at = kHeaderBytes;
  for (int section = 0; section < 3; ++section) {
    if (!SkipSection(bytes, size, at)) return Refused(kImageTruncated);
  }
  if (size - *at < 2) return Refused(kImageTruncated);
  picture->compression = Be16(bytes + *at);
  *at += 2;
  if (picture->compression > 3) return Refused(kImageBadHeader);
  if (picture->compression != kRaw && picture->compression != kRunLength) {
    return Refused(kImageUnsupported);  // ZIP, with or without prediction
  }
  return Decoded();
}

// Run-length data: where every stored row begins, plane after plane, from
// the table of byte counts, each checked to be at least what a row of its
// width codes to, and the rows to lie within the file. rows has
// fileChannels x height entries and one more, the end.
ImageStatus FindRows(const unsigned char* bytes, size_t size, size_t at, const PsdPicture& picture,
                     uint64_t* rows) {
  uint64_t count = uint64_t{picture.fileChannels} * picture.height;
  const unsigned char* table = bytes + at;
  // PackBits codes 128 bytes in 2 at the most.
  uint64_t least = (picture.rowBytes + 127) / 128 * 2;
  uint64_t offset = at + 2 * count;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = Be16(table + 2 * i);
    if (length < least) return Refused(kImageCorrupt);
    rows[i] = offset;
    offset += length;
  }
  rows[count] = offset;
  if (offset > size) return Refused(kImageTruncated);
  return Decoded();
}

ImageStatus DecodePicture(const unsigned char* bytes, size_t size, DecodedImage* image,
                          uint64_t** rows, unsigned char** work) {
  PsdPicture picture = {};
  size_t at = 0;
  ImageStatus status = ReadHeader(bytes, size, &picture, &at);
  if (status.cause != kImageOk) return status;
  bool cmyk = picture.mode == kModeCmyk;
  int channels = static_cast<int>(cmyk ? 3 + (picture.alpha ? 1 : 0) : picture.planes);
  size_t outBytes;
  if (!PixelBufferBytes(picture.width, picture.height, static_cast<uint64_t>(channels),
                        &outBytes)) {
    return Refused(kImageTooLarge);
  }
  // The data are there, or (run-length) their table is, before anything
  // is allocated; the table's entries are then held 8 bytes each.
  uint64_t count = uint64_t{picture.fileChannels} * picture.height;
  bool raw = picture.compression == kRaw;
  if (raw ? size - at < count * picture.rowBytes : (size - at) / 2 < count) {
    return Refused(kImageTruncated);
  }
  if (!raw) {
    *rows = static_cast<uint64_t*>(malloc((count + 1) * sizeof **rows));
    if (!*rows) return Refused(kImageOutOfMemory);
    status = FindRows(bytes, size, at, picture, *rows);
    if (status.cause != kImageOk) return status;
  }
  // The work rows, as few as the picture needs (a short file of wide rows
  // must not make them the bulk of the heap): 16-bit run-length rows as
  // decoded, each plane's row at 8 bits (not for raw 8-bit data, read in
  // place), and a row of C, M, Y, K pixels.
  const size_t w = picture.width;
  const bool inPlace = raw && picture.depth == 8;
  size_t storedBytes = !raw && picture.depth == 16 ? picture.planes * picture.rowBytes : 0;
  size_t planeBytes = inPlace ? 0 : picture.planes * w, inkBytes = cmyk ? 4 * w : 0;
  *work = static_cast<unsigned char*>(malloc(storedBytes + planeBytes + inkBytes + 1));
  if (!*work) return Refused(kImageOutOfMemory);
  unsigned char* stored = *work;
  unsigned char* narrow = stored + storedBytes;
  unsigned char* inks = narrow + planeBytes;
  image->pixels = AllocatePixels(outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);

  const size_t outRow = w * static_cast<size_t>(channels);
  const uint64_t* starts = *rows;
  for (uint32_t y = 0; y < picture.height; ++y) {
    unsigned char* out = image->pixels + (picture.height - 1 - y) * outRow;
    // This row of each plane, 8 bits a sample, planeStride apart.
    const unsigned char* planes;
    size_t planeStride;
    if (inPlace) {
      planes = bytes + at + size_t{y} * w;
      planeStride = size_t{picture.height} * w;
    } else {
      for (unsigned p = 0; p < picture.planes; ++p) {
        uint64_t i = uint64_t{p} * picture.height + y;
        const unsigned char* row = bytes + (raw ? at + i * picture.rowBytes : starts[i]);
        if (!raw) {
          // 8-bit rows are decoded straight into their plane row.
          unsigned char* into =
              picture.depth == 16 ? stored + p * picture.rowBytes : narrow + p * w;
          if (!UnpackRow(row, static_cast<size_t>(starts[i + 1] - starts[i]), into,
                         picture.rowBytes)) {
            return Refused(kImageCorrupt);
          }
          if (picture.depth == 8) continue;
          row = into;
        }
        HighBytes(narrow + p * w, row, w);  // 16 bits: raw or decoded
      }
      planes = narrow;
      planeStride = w;
    }
    if (!cmyk) {
      if (picture.planes == 1) {
        memcpy(out, planes, w);
      } else {
        InterleavePlanes(out, planes, planeStride, w, picture.planes);
      }
      continue;
    }
    InterleavePlanes(inks, planes, planeStride, w, 4);
    if (!picture.alpha) {
      CmykToRgb(out, inks, w, true);
      continue;
    }
    // R, G, B in place of the inks, then each pixel's alpha after them.
    CmykToRgb(inks, inks, w, true);
    const unsigned char* alpha = planes + 4 * planeStride;
    for (size_t x = 0; x < w; ++x) {
      memcpy(out + 4 * x, inks + 3 * x, 3);
      out[4 * x + 3] = alpha[x];
    }
  }
  image->width = static_cast<int32_t>(picture.width);
  image->height = static_cast<int32_t>(picture.height);
  image->channels = channels;
  return Decoded();
}

ImageStatus DecodePsd(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  uint64_t* rows = nullptr;
  unsigned char* work = nullptr;
  ImageStatus status = DecodePicture(bytes, size, image, &rows, &work);
  free(rows);
  free(work);
  return status;
}

}  // namespace
}  // namespace quillmere

int ReadPsd(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodePsd, fileName, pixels, width, height, channels);
}

int ReadPsdFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodePsd, name, data, size, pixels, width, height,
                                    channels);
}
