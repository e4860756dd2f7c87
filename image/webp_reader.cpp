// WebP reader: lossy, lossless and lossy with an alpha chunk, through
// libwebp; of an animation, the first frame (through its demuxer) on the
// canvas, the canvas outside it transparent. Handed out bottom row first:
// R, G, B, with A where the picture has alpha or the frame leaves part of
// the canvas uncovered.
//
// The road through a file: the whole input is viewed as one block (in place
// for memory); the RIFF signature is checked here, the headers by libwebp
// (WebPGetFeatures), an animation's chunks by the demuxer, which hands over
// the first frame's own chunks and its place; the picture's size against
// the limits before anything of its size is allocated; then libwebp
// decodes straight into the output buffer (external memory), flipped
// (rows bottom first) and, for a frame, at its place in the canvas. A file
// or frame that libwebp finds cut short or damaged is refused, not handed
// out filled in; frames after the first are not decoded.
//
// The heap: lossy data take a few bits a macroblock at the least, and a
// picture larger than its data could code is refused before it is
// allocated. Lossless data can stand for any number of pixels at no bits
// each (libwebp writes a one-colour 16383 x 16383 picture in 38 bytes), so
// no ratio of pixels to bytes tells a damaged file from a real one, and a
// read holds the picture the header gives before damage is found: our
// output and, for lossless data, libwebp's own ARGB copy of the whole
// frame. Both are held to SetImageLimits, which a program that reads
// strangers' files sets.
//
// Causes: kImageNotThisFormat for another signature; kImageTruncated for a
// file cut short (anywhere: shorter than its RIFF size); kImageBadHeader
// for headers libwebp refuses; kImageCorrupt for damaged data;
// kImageUnsupported for features libwebp does not decode; kImageTooLarge for a picture past the
// limits or larger than its lossy data could code.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <cstring>

#include "image_core.h"

namespace quillmere {
namespace {

// What libwebp said, as our causes; headers and data apart, since libwebp
// gives one code for both.
ImageError CauseOf(VP8StatusCode status, bool inHeaders) {
  switch (status) {
    case VP8_STATUS_OK:
      return kImageOk;
    case VP8_STATUS_OUT_OF_MEMORY:
      return kImageOutOfMemory;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return kImageUnsupported;
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return kImageTruncated;
    default:
      return inHeaders ? kImageBadHeader : kImageCorrupt;
  }
}

// The bytes of the lossy ("VP8 ") chunk among the chunks from at on; 0
// when there is none.
uint64_t LossyChunkBytes(const unsigned char* bytes, size_t size, size_t at) {
  while (at <= size && size - at >= 8) {
    uint64_t length = uint64_t{bytes[at + 4]} | uint64_t{bytes[at + 5]} << 8 |
                      uint64_t{bytes[at + 6]} << 16 | uint64_t{bytes[at + 7]} << 24;
    if (memcmp(bytes + at, "VP8 ", 4) == 0) return length;
    if (length + (length & 1) > size - at - 8) return 0;
    at += 8 + static_cast<size_t>(length + (length & 1));
  }
  return 0;
}

// The picture to decode: the bytes libwebp takes (the whole file, or an
// animation's first frame), and where it lies on the canvas.
struct WebpFrame {
  const unsigned char* bytes;
  size_t size;
  uint32_t canvasWidth, canvasHeight;
  uint32_t left, top, width, height;
  bool alpha;     // the picture keeps alpha
  bool lossless;  // VP8L data: libwebp holds an ARGB copy of the frame
  size_t chunks;  // where the frame's chunks begin in bytes
};

// An animation's first frame, found by the demuxer, which checks that the
// frame lies inside the canvas.
ImageStatus FindFirstFrame(const unsigned char* bytes, size_t size, WebpFrame* frame,
                           WebPDemuxer** demux) {
  WebPData data = {bytes, size};
  WebPDemuxState state;
  *demux = WebPDemuxPartial(&data, &state);
  if (!*demux) return Refused(state == WEBP_DEMUX_PARSE_ERROR ? kImageBadHeader : kImageTruncated);
  if (state == WEBP_DEMUX_PARSE_ERROR) return Refused(kImageBadHeader);
  WebPIterator iter;
  if (!WebPDemuxGetFrame(*demux, 1, &iter)) {
    return Refused(state == WEBP_DEMUX_DONE ? kImageBadHeader : kImageTruncated);
  }
  bool complete = iter.complete != 0;
  frame->bytes = iter.fragment.bytes;
  frame->size = iter.fragment.size;
  frame->left = static_cast<uint32_t>(iter.x_offset);
  frame->top = static_cast<uint32_t>(iter.y_offset);
  frame->width = static_cast<uint32_t>(iter.width);
  frame->height = static_cast<uint32_t>(iter.height);
  frame->canvasWidth = WebPDemuxGetI(*demux, WEBP_FF_CANVAS_WIDTH);
  frame->canvasHeight = WebPDemuxGetI(*demux, WEBP_FF_CANVAS_HEIGHT);
  frame->alpha = (WebPDemuxGetI(*demux, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0 || iter.has_alpha;
  WebPDemuxReleaseIterator(&iter);
  if (!complete) return Refused(kImageTruncated);
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(frame->bytes, frame->size, &features);
  if (status != VP8_STATUS_OK) return Refused(CauseOf(status, true));
  frame->lossless = features.format == 2;
  frame->chunks = 0;
  return Decoded();
}

ImageStatus DecodeFrame(const unsigned char* bytes, size_t size, DecodedImage* image,
                        WebPDemuxer** demux) {
  // "RIFF", the chunk's size, "WEBP"; a file that ends inside them is a
  // WebP file cut short.
  size_t head = size < 4 ? size : 4;
  if (size == 0 || memcmp(bytes, "RIFF", head) != 0 ||
      (size > 8 && memcmp(bytes + 8, "WEBP", size < 12 ? size - 8 : 4) != 0)) {
    return Refused(kImageNotThisFormat);
  }
  if (size < 12) return Refused(kImageTruncated);
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes, size, &features);
  if (status != VP8_STATUS_OK) return Refused(CauseOf(status, true));
  // libwebp tells a file shorter than its RIFF size only when it decodes:
  // told here, before the picture is allocated.
  uint32_t riffBytes = uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 | uint32_t{bytes[6]} << 16 |
                       uint32_t{bytes[7]} << 24;
  if (riffBytes > size - 8) return Refused(kImageTruncated);
  WebpFrame frame = {bytes,
                     size,
                     static_cast<uint32_t>(features.width),
                     static_cast<uint32_t>(features.height),
                     0,
                     0,
                     static_cast<uint32_t>(features.width),
                     static_cast<uint32_t>(features.height),
                     features.has_alpha != 0,
                     features.format == 2,
                     12};
  if (features.has_animation) {
    ImageStatus found = FindFirstFrame(bytes, size, &frame, demux);
    if (found.cause != kImageOk) return found;
  }
  // Lossy data code every macroblock of 16 x 16 pixels with a luma and a
  // chroma mode, whose first decisions (probabilities 145 and 142 of 256
  // in every key frame) cost 1.67 bits at the least: fewer than a byte for
  // every 5 macroblocks cannot be the picture, and is refused before it is
  // allocated. (Real files hold about 2 bits a macroblock at the least.)
  // Lossless data have no such floor (the heap, above).
  if (!frame.lossless) {
    uint64_t macroblocks =
        ((uint64_t{frame.width} + 15) / 16) * ((uint64_t{frame.height} + 15) / 16);
    if (LossyChunkBytes(frame.bytes, frame.size, frame.chunks) * 5 < macroblocks) {
      return Refused(kImageTooLarge);
    }
  }
  bool covers = frame.width == frame.canvasWidth && frame.height == frame.canvasHeight;
  int channels = frame.alpha || !covers ? 4 : 3;
  size_t outBytes, argbBytes;
  if (!PixelBufferBytes(frame.canvasWidth, frame.canvasHeight, channels, &outBytes) ||
      (frame.lossless && !PixelBufferBytes(frame.width, frame.height, 4, &argbBytes))) {
    return Refused(kImageTooLarge);
  }
  image->pixels = AllocatePixels(outBytes);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  if (!covers) memset(image->pixels, 0, outBytes);

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Refused(kImageUnsupported);  // another libwebp
  // libwebp flips by starting at the last row it is given and stepping
  // back: the frame's bottom row on the canvas, which is our row
  // canvasHeight - top - height from the buffer's start.
  size_t rowBytes = size_t{frame.canvasWidth} * channels;
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->pixels +
                              (frame.canvasHeight - frame.top - frame.height) * rowBytes +
                              size_t{frame.left} * channels;
  config.output.u.RGBA.stride = static_cast<int>(rowBytes);
  config.output.u.RGBA.size =
      frame.height > 0 ? (frame.height - 1) * rowBytes + size_t{frame.width} * channels : 0;
  config.options.flip = 1;
  status = WebPDecode(frame.bytes, frame.size, &config);
  WebPFreeDecBuffer(&config.output);  // nothing of ours: its memory is external
  if (status != VP8_STATUS_OK) return Refused(CauseOf(status, false));
  image->width = static_cast<int32_t>(frame.canvasWidth);
  image->height = static_cast<int32_t>(frame.canvasHeight);
  image->channels = channels;
  return Decoded();
}

ImageStatus DecodeWebp(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  WebPDemuxer* demux = nullptr;
  ImageStatus status = DecodeFrame(bytes, size, image, &demux);
  WebPDemuxDelete(demux);
  return status;
}

}  // namespace
}  // namespace quillmere

int ReadWebp(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
             int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeWebp, fileName, pixels, width, height, channels);
}

int ReadWebpFromMemory(const char* name, const unsigned char* data, size_t size,
                       unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeWebp, name, data, size, pixels, width, height,
                                    channels);
}
