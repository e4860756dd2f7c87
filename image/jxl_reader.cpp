// JPEG XL reader, through libjxl: the first frame (as composited, of an
// animation), its orientation applied as libjxl applies it, samples of any
// depth as 8 bits by libjxl. Handed out bottom row first: grey as 1
// channel, 2 with alpha; colour as R, G, B, 4 with alpha.
//
// The road through a file: the whole input is viewed as one block (in place
// for memory) and given to libjxl whole; its basic information (size,
// channels) is held to the limits before anything of the picture's size is
// allocated; libjxl decodes the first frame straight into the output, top
// row first, and the rows are turned over in place. Decoding stops there:
// later frames are not read.
//
// The heap: JPEG XL codes a flat picture at tens of thousands of pixels a
// byte, and damage in its pixel data is found only once the output (and
// libjxl's own frame) is held: a read is held to SetImageLimits, which a
// program that reads strangers' files sets.
//
// Causes: kImageNotThisFormat for a file with neither a codestream's nor a
// container's signature; kImageTruncated for one cut short; kImageBadHeader
// for headers libjxl refuses; kImageCorrupt for data it cannot decode;
// kImageUnsupported for every file, in a build without libjxl;
// kImageTooLarge for a picture past the limits.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

#if defined(QUILLMERE_HAVE_JXL)
#include <jxl/decode.h>
#endif

namespace quillmere {
namespace {

#if defined(QUILLMERE_HAVE_JXL)

ImageStatus DecodeWith(JxlDecoder* decoder, const unsigned char* bytes, size_t size,
                       DecodedImage* image) {
  if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(decoder, bytes, size) != JXL_DEC_SUCCESS) {
    return Refused(kImageOutOfMemory);
  }
  // The input is not closed: libjxl then says it needs more of a file cut
  // short, where a closed input would make that an error like any other.
  JxlBasicInfo info = {};
  JxlPixelFormat format = {0, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  bool haveInfo = false;
  uint32_t width = 0, height = 0;
  for (;;) {
    JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    switch (status) {
      case JXL_DEC_BASIC_INFO: {
        if (JxlDecoderGetBasicInfo(decoder, &info) != JXL_DEC_SUCCESS) {
          return Refused(kImageBadHeader);
        }
        haveInfo = true;
        format.num_channels = (info.num_color_channels == 1 ? 1 : 3) + (info.alpha_bits ? 1 : 0);
        // The size as handed out: the sides are stored before the
        // orientation, and one past 4 turns the picture a quarter.
        width = info.orientation > 4 ? info.ysize : info.xsize;
        height = info.orientation > 4 ? info.xsize : info.ysize;
        size_t outBytes;
        if (!PixelBufferBytes(width, height, format.num_channels, &outBytes)) {
          return Refused(kImageTooLarge);
        }
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t outBytes = 0;
        if (JxlDecoderImageOutBufferSize(decoder, &format, &outBytes) != JXL_DEC_SUCCESS) {
          return Refused(kImageCorrupt);
        }
        image->pixels = AllocatePixels(outBytes);
        if (!image->pixels) return Refused(kImageOutOfMemory);
        if (JxlDecoderSetImageOutBuffer(decoder, &format, image->pixels, outBytes) !=
            JXL_DEC_SUCCESS) {
          return Refused(kImageCorrupt);
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE: {
        size_t row = size_t{width} * format.num_channels;
        for (uint32_t y = 0; y < height / 2; ++y) {
          unsigned char* a = image->pixels + size_t{y} * row;
          unsigned char* b = image->pixels + (height - 1 - y) * row;
          // Swapped in pieces that stay in the first level of cache.
          unsigned char piece[1024];
          for (size_t done = 0; done < row; done += sizeof piece) {
            size_t n = row - done < sizeof piece ? row - done : sizeof piece;
            memcpy(piece, a + done, n);
            memcpy(a + done, b + done, n);
            memcpy(b + done, piece, n);
          }
        }
        image->width = static_cast<int32_t>(width);
        image->height = static_cast<int32_t>(height);
        image->channels = static_cast<int32_t>(format.num_channels);
        return Decoded();
      }
      case JXL_DEC_NEED_MORE_INPUT:
        return Refused(kImageTruncated);  // the input is all there is
      case JXL_DEC_ERROR:
        return Refused(haveInfo ? kImageCorrupt : kImageBadHeader);
      default:
        // Success before a full image: a file of no frame.
        return Refused(kImageCorrupt);
    }
  }
}

#endif

ImageStatus DecodeJxl(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  // A bare codestream begins FF 0A, a container with its signature box.
  static const unsigned char kContainer[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 13, 10, 0x87, 10};
  bool codestream = size > 0 && bytes[0] == 0xFF && (size == 1 || bytes[1] == 0x0A);
  bool container = size > 0 && memcmp(bytes, kContainer, size < 12 ? size : 12) == 0;
  if (!codestream && !container) return Refused(kImageNotThisFormat);
  if (size < (codestream ? 2 : 12)) return Refused(kImageTruncated);
#if defined(QUILLMERE_HAVE_JXL)
  JxlDecoder* decoder = JxlDecoderCreate(nullptr);
  if (!decoder) return Refused(kImageOutOfMemory);
  ImageStatus status = DecodeWith(decoder, bytes, size, image);
  JxlDecoderDestroy(decoder);
  return status;
#else
  (void)image;
  return Refused(kImageUnsupported);
#endif
}

}  // namespace
}  // namespace quillmere

int ReadJxl(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeJxl, fileName, pixels, width, height, channels);
}

int ReadJxlFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeJxl, name, data, size, pixels, width, height,
                                    channels);
}
