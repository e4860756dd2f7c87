// JPEG reader: baseline, extended and progressive (Huffman-coded) pictures
// of 8-bit samples, through TurboJPEG, handed out bottom row first.
// Grey comes out as 1 channel; YCbCr and RGB as R, G, B; CMYK and YCCK as
// R, G, B converted here (the Adobe form, which stores its inks inverted,
// told by its APP14 marker).
//
// The road through a file: the whole input is viewed as one block (in place
// for memory); our own walk of the markers from SOI to the first SOS finds
// the frame header and the Adobe marker, and refuses what TurboJPEG would
// not read, what is too large and what the file is too short to hold,
// before anything is allocated; then TurboJPEG decodes straight into the
// output buffer with its accurate DCT.
// Any warning of TurboJPEG (data cut short, corrupt data) ends the read: a
// picture it had to fill in is refused, not handed out. A cut file is told
// by its missing EOI marker, damaged scan data from a warning in the
// headers by reading them alone.

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

// Marker codes (the byte after 0xFF).
const unsigned kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kApp14 = 0xEE, kTem = 0x01;
const unsigned kFirstRst = 0xD0, kLastRst = 0xD7;
// libjpeg's largest width or height.
const unsigned kMaxDimension = 65500;

const unsigned kMaxComponents = 4;

// What the walk to the first scan found.
struct JpegFrame {
  unsigned sofMarker;  // 0 until a frame header is seen
  unsigned precision, width, height, components;
  unsigned sampling[kMaxComponents][2];  // each component's horizontal, vertical factors
  bool adobe;        // an APP14 "Adobe" marker: four components are stored inverted
  size_t scanStart;  // offset of the first SOS marker
};

bool IsFrameMarker(unsigned marker) {
  // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning)
  // share the range but are no frame headers.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Huffman-coded frames: C0 baseline, C1 extended, C2 progressive. Lossless
// and hierarchical frames are not read, nor arithmetic-coded ones, whose
// data may be as short as it likes: nothing in the file would bound the
// picture it makes us allocate.
bool IsReadFrame(unsigned marker) {
  return marker == 0xC0 || marker == 0xC1 || marker == 0xC2;
}

unsigned BigEndian16(const unsigned char* at) {
  return static_cast<unsigned>(at[0]) << 8 | at[1];
}

// Walks the markers after SOI up to the first SOS, as libjpeg reads them:
// a marker is 0xFF (fill bytes 0xFF may precede its code), then its code
// and, for all but RSTn and TEM, a 16-bit length that counts itself. A
// marker that libjpeg would take only with a warning (bytes between
// segments) or not at all is refused here as a bad header.
ImageStatus WalkToFirstScan(const unsigned char* bytes, size_t size, JpegFrame* frame) {
  size_t at = 2;
  for (;;) {
    if (at >= size) return Refused(kImageTruncated);
    if (bytes[at] != 0xFF) return Refused(kImageBadHeader);
    while (at < size && bytes[at] == 0xFF) ++at;
    if (at >= size) return Refused(kImageTruncated);
    unsigned marker = bytes[at++];
    if (marker == kSoi || marker == kEoi || marker == 0) return Refused(kImageBadHeader);
    if (marker == kTem || (marker >= kFirstRst && marker <= kLastRst)) continue;
    if (size - at < 2) return Refused(kImageTruncated);
    unsigned length = BigEndian16(bytes + at);
    if (length < 2) return Refused(kImageBadHeader);
    if (size - at < length) return Refused(kImageTruncated);
    const unsigned char* body = bytes + at + 2;
    size_t bodyBytes = length - 2;
    if (marker == kSos) {
      frame->scanStart = at - 2;
      return frame->sofMarker ? Decoded() : Refused(kImageBadHeader);
    }
    if (IsFrameMarker(marker)) {
      if (frame->sofMarker) return Refused(kImageBadHeader);  // a second frame
      if (bodyBytes < 6) return Refused(kImageBadHeader);
      frame->sofMarker = marker;
      frame->precision = body[0];
      frame->height = BigEndian16(body + 1);
      frame->width = BigEndian16(body + 3);
      frame->components = body[5];
      if (bodyBytes < 6 + 3 * size_t{frame->components}) return Refused(kImageBadHeader);
      for (unsigned i = 0; i < frame->components && i < kMaxComponents; ++i) {
        unsigned factors = body[6 + 3 * i + 1];
        frame->sampling[i][0] = factors >> 4;
        frame->sampling[i][1] = factors & 15;
        if (factors >> 4 < 1 || factors >> 4 > 4 || (factors & 15) < 1 || (factors & 15) > 4) {
          return Refused(kImageBadHeader);
        }
      }
    } else if (marker == kApp14 && bodyBytes >= 12 && memcmp(body, "Adobe", 5) == 0) {
      frame->adobe = true;
    }
    at += length;
  }
}

// The fewest bytes of entropy-coded data that can make the picture: every
// block of a component gets at least one Huffman code of at least one bit
// for its DC value, and the first scan codes at least one component whole.
uint64_t LeastScanBytes(const JpegFrame& frame) {
  unsigned most[2] = {1, 1};
  unsigned components = frame.components < kMaxComponents ? frame.components : kMaxComponents;
  for (unsigned i = 0; i < components; ++i) {
    for (int d = 0; d < 2; ++d) {
      if (frame.sampling[i][d] > most[d]) most[d] = frame.sampling[i][d];
    }
  }
  uint64_t fewest = UINT64_MAX;
  for (unsigned i = 0; i < components; ++i) {
    // A component's samples across and down, then its blocks of 8 x 8.
    uint64_t across = (uint64_t{frame.width} * frame.sampling[i][0] + most[0] - 1) / most[0];
    uint64_t down = (uint64_t{frame.height} * frame.sampling[i][1] + most[1] - 1) / most[1];
    uint64_t blocks = ((across + 7) / 8) * ((down + 7) / 8);
    if (blocks < fewest) fewest = blocks;
  }
  return (fewest + 7) / 8;
}

// True when an EOI marker follows the first scan's marker at scanStart:
// one that a cut file has lost. (In the entropy-coded data 0xFF is always
// followed by 0, a restart code or a marker's code.)
bool HasEndMarker(const unsigned char* bytes, size_t size, size_t scanStart) {
  for (size_t at = scanStart; at + 1 < size; ++at) {
    const void* found = memchr(bytes + at, 0xFF, size - 1 - at);
    if (!found) return false;
    at = static_cast<size_t>(static_cast<const unsigned char*>(found) - bytes);
    if (bytes[at + 1] == kEoi) return true;
  }
  return false;
}

// Why TurboJPEG stopped. Its texts are libjpeg's, and out of memory is
// only told by its text. libjpeg warns of damaged scan data and of odd
// headers alike (TJFLAG_STOPONWARNING made either an error): reading the
// headers alone tells which, as they stop on the same warning only when it
// is theirs. (They may fail for a reason of TurboJPEG's own, a subsampling
// it has no name for, which is no warning.)
ImageStatus TurboJpegRefusal(tjhandle handle, const unsigned char* bytes, size_t size,
                             const JpegFrame& frame) {
  const char* text = tjGetErrorStr2(handle);
  if (text && strstr(text, "Insufficient memory")) return Refused(kImageOutOfMemory);
  if (!HasEndMarker(bytes, size, frame.scanStart)) return Refused(kImageTruncated);
  if (tjGetErrorCode(handle) != TJERR_WARNING) return Refused(kImageBadHeader);
  int width, height, subsampling, colourSpace;
  bool headersWarn = tjDecompressHeader3(handle, bytes, static_cast<unsigned long>(size), &width,
                                         &height, &subsampling, &colourSpace) != 0 &&
                     tjGetErrorCode(handle) == TJERR_WARNING;
  return Refused(headersWarn ? kImageBadHeader : kImageCorrupt);
}

ImageStatus DecodeJpeg(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  // SOI and the 0xFF of the next marker; a file that ends inside them is
  // a JPEG file cut short.
  const unsigned char kSignature[3] = {0xFF, kSoi, 0xFF};
  if (size == 0 || memcmp(bytes, kSignature, size < 3 ? size : 3) != 0) {
    return Refused(kImageNotThisFormat);
  }
  if (size < 3) return Refused(kImageTruncated);
  JpegFrame frame = {};
  ImageStatus walked = WalkToFirstScan(bytes, size, &frame);
  if (walked.cause != kImageOk) return walked;
  // A height of 0 is given later by a DNL marker, which libjpeg does not read.
  if (!IsReadFrame(frame.sofMarker) || frame.precision != 8 || frame.height == 0 ||
      (frame.components != 1 && frame.components != 3 && frame.components != 4)) {
    return Refused(kImageUnsupported);
  }
  if (frame.width == 0) return Refused(kImageBadHeader);
  if (frame.width > kMaxDimension || frame.height > kMaxDimension) {
    return Refused(kImageUnsupported);
  }
  bool cmyk = frame.components == 4;
  int32_t channels = frame.components == 1 ? 1 : 3;
  // CMYK is decoded four bytes a pixel and narrowed in place, so that
  // buffer must be one a reader may hand out too.
  size_t outBytes, decodeBytes;
  if (!PixelBufferBytes(frame.width, frame.height, channels, &outBytes) ||
      !PixelBufferBytes(frame.width, frame.height, cmyk ? 4 : channels, &decodeBytes)) {
    return Refused(kImageTooLarge);
  }
  if (size - frame.scanStart < LeastScanBytes(frame)) return Refused(kImageTruncated);
  image->pixels = AllocatePixels(decodeBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  // A handle a read: readers run on any thread, and a handle is for one.
  tjhandle handle = tjInitDecompress();
  if (!handle) return Refused(kImageOutOfMemory);
  int format = cmyk ? TJPF_CMYK : channels == 1 ? TJPF_GRAY : TJPF_RGB;
  int flags = TJFLAG_BOTTOMUP | TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  int width = static_cast<int>(frame.width), height = static_cast<int>(frame.height);
  // The width, the height and the pitch are the frame's own, so TurboJPEG
  // decodes at full scale and fills exactly the buffer.
  int pitch = width * (cmyk ? 4 : channels);
  int failed = tjDecompress2(handle, bytes, static_cast<unsigned long>(size), image->pixels, width,
                             pitch, height, format, flags);
  ImageStatus status = failed ? TurboJpegRefusal(handle, bytes, size, frame) : Decoded();
  tjDestroy(handle);
  if (failed) return status;
  if (cmyk) {
    CmykToRgb(image->pixels, image->pixels, static_cast<size_t>(width) * height, frame.adobe);
    // Giving back the last quarter: a shrink that fails keeps the block.
    void* narrowed = realloc(image->pixels, outBytes > 0 ? outBytes : 1);
    if (narrowed) image->pixels = static_cast<unsigned char*>(narrowed);
  }
  image->width = width;
  image->height = height;
  image->channels = channels;
  return Decoded();
}

}  // namespace
}  // namespace quillmere

int ReadJpeg(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
             int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeJpeg, fileName, pixels, width, height, channels);
}

int ReadJpegFromMemory(const char* name, const unsigned char* data, size_t size,
                       unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeJpeg, name, data, size, pixels, width, height,
                                    channels);
}
