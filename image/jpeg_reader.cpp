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
  unsigned ids[kMaxComponents];          // each component's identifier, as scans name it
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
        frame->ids[i] = body[6 + 3 * i];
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

bool IsRestartMarker(unsigned marker) {
  return marker >= kFirstRst && marker <= kLastRst;
}

// The offset of the marker that ends entropy-coded data begun at at: the
// first 0xFF followed by neither a stuffed 0 nor a restart code; size
// when the file ends first.
size_t EndOfScanData(const unsigned char* bytes, size_t size, size_t at) {
  while (at + 1 < size) {
    const void* found = memchr(bytes + at, 0xFF, size - 1 - at);
    if (!found) return size;
    at = static_cast<size_t>(static_cast<const unsigned char*>(found) - bytes);
    unsigned next = bytes[at + 1];
    if (next != 0 && !IsRestartMarker(next)) return at;
    at += 2;
  }
  return size;
}

// What the scans of a file hold: the bytes of their entropy-coded data, and
// for each component the least bits a block it takes of them.
struct JpegScans {
  uint64_t dataBytes;
  unsigned bitsPerBlock[kMaxComponents];
};

// Walks every scan from the first SOS on, and the segments between them,
// up to EOI or to the first thing that is not a marker: what the walk
// passes is counted, the rest is TurboJPEG's to refuse. Every block of a
// component takes at least one Huffman code, of one bit at least, in each
// scan that codes its DC value: a sequential scan then ends the block with
// another (its end-of-block code or its last coefficient's), and a
// progressive refinement of DC takes one bit a block. Scans of AC values
// alone may code thousands of blocks in one end-of-band run, and count for
// nothing.
void WalkScans(const unsigned char* bytes, size_t size, const JpegFrame& frame, JpegScans* scans) {
  bool sequential = frame.sofMarker != 0xC2;
  unsigned components = frame.components < kMaxComponents ? frame.components : kMaxComponents;
  size_t at = frame.scanStart;
  while (at < size && bytes[at] == 0xFF) {
    while (at < size && bytes[at] == 0xFF) ++at;
    if (at >= size) return;
    unsigned marker = bytes[at++];
    if (marker == kEoi) return;
    if (marker == kTem || IsRestartMarker(marker)) continue;
    if (size - at < 2) return;
    unsigned length = BigEndian16(bytes + at);
    if (length < 2 || size - at < length) return;
    const unsigned char* body = bytes + at + 2;
    at += length;
    if (marker != kSos) continue;
    unsigned count = length > 2 ? body[0] : 0;
    if (length < 6 + 2 * count) return;
    unsigned spectralStart = body[1 + 2 * count];
    for (unsigned i = 0; i < count && spectralStart == 0; ++i) {
      for (unsigned c = 0; c < components; ++c) {
        if (frame.ids[c] == body[1 + 2 * i]) scans->bitsPerBlock[c] += sequential ? 2 : 1;
      }
    }
    size_t end = EndOfScanData(bytes, size, at);
    scans->dataBytes += end - at;
    at = end;
  }
}

// The fewest bits of entropy-coded data that can make the picture: every
// block of every component at the bits a block the scans ask of it, and at
// one bit a block at least, also where no scan codes it. (A component left
// out of every scan is still allocated and decoded, as zeros.) Blocks are
// counted as a scan of one component codes them; a scan of several codes
// as many or more.
uint64_t LeastScanBits(const JpegFrame& frame, const JpegScans& scans) {
  unsigned most[2] = {1, 1};
  unsigned components = frame.components < kMaxComponents ? frame.components : kMaxComponents;
  for (unsigned i = 0; i < components; ++i) {
    for (int d = 0; d < 2; ++d) {
      if (frame.sampling[i][d] > most[d]) most[d] = frame.sampling[i][d];
    }
  }
  uint64_t bits = 0;
  for (unsigned i = 0; i < components; ++i) {
    // A component's samples across and down, then its blocks of 8 x 8.
    uint64_t across = (uint64_t{frame.width} * frame.sampling[i][0] + most[0] - 1) / most[0];
    uint64_t down = (uint64_t{frame.height} * frame.sampling[i][1] + most[1] - 1) / most[1];
    uint64_t blocks = ((across + 7) / 8) * ((down + 7) / 8);
    bits += blocks * (scans.bitsPerBlock[i] > 1 ? scans.bitsPerBlock[i] : 1);
  }
  return bits;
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
  // Data too few for the picture make TurboJPEG fill in the rest, and would
  // make us allocate a picture as large as the header likes: refused before
  // anything is allocated, as cut where the end marker is missing.
  JpegScans scans = {};
  WalkScans(bytes, size, frame, &scans);
  if (LeastScanBits(frame, scans) > 8 * scans.dataBytes) {
    return Refused(HasEndMarker(bytes, size, frame.scanStart) ? kImageTooLarge : kImageTruncated);
  }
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
