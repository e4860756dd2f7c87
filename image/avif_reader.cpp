// AVIF reader, through libavif (with whichever AV1 decoder it was built
// with): the first image of a still picture or a sequence, 8 to 12 bits a
// sample scaled to 8 by libavif, its alpha un-premultiplied where the file
// premultiplies it. Handed out bottom row first: R, G, B (A where the file
// has alpha); a monochrome picture (4:0:0) as 1 channel, 2 with alpha.
//
// The road through a file: the whole input is viewed as one block (in place
// for memory); libavif parses its boxes, and the size they give is held to
// the limits before anything is decoded; the first image is decoded into
// libavif's own planes, where damage is found, and the size it decoded
// held to the limits again before the output is allocated; libavif then
// converts it to R, G, B (, A) straight into the output, top row first,
// and the rows are turned over in place. A monochrome picture is converted
// into a block of its own first and narrowed to its grey (and alpha) on
// the way.
//
// The heap: AV1 codes a flat picture in a few hundred bytes at any size,
// and its decoder holds the whole frame before it finds damage: a read is
// held to SetImageLimits, also inside libavif (imageSizeLimit), which a
// program that reads strangers' files sets.
//
// Causes: kImageNotThisFormat for a file that is no ISO media file of the
// AVIF brands; kImageTruncated for one cut short; kImageBadHeader for
// boxes libavif refuses; kImageCorrupt for AV1 data that do not decode;
// kImageUnsupported for what libavif does not decode (and every file, in a
// build without it); kImageTooLarge for a picture past the limits.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image_core.h"

#if defined(QUILLMERE_HAVE_AVIF)
#include <avif/avif.h>
#endif

namespace quillmere {
namespace {

#if defined(QUILLMERE_HAVE_AVIF)

ImageError CauseOf(avifResult result) {
  switch (result) {
    case AVIF_RESULT_OK:
      return kImageOk;
    case AVIF_RESULT_INVALID_FTYP:
      return kImageNotThisFormat;
    case AVIF_RESULT_TRUNCATED_DATA:
      return kImageTruncated;
    case AVIF_RESULT_BMFF_PARSE_FAILED:
    case AVIF_RESULT_NO_AV1_ITEMS_FOUND:
    case AVIF_RESULT_ISPE_SIZE_MISMATCH:
    case AVIF_RESULT_INVALID_IMAGE_GRID:
    case AVIF_RESULT_NO_CONTENT:
      return kImageBadHeader;
    case AVIF_RESULT_OUT_OF_MEMORY:
      return kImageOutOfMemory;
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_UNSUPPORTED_DEPTH:
    case AVIF_RESULT_NO_CODEC_AVAILABLE:
      return kImageUnsupported;
    default:
      return kImageCorrupt;
  }
}

// The channels ours hands out, the size held to the limits.
bool Channels(const avifDecoder* decoder, int* channels, size_t* outBytes) {
  bool grey = decoder->image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  bool alpha = decoder->alphaPresent != 0;
  *channels = grey ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
  return PixelBufferBytes(decoder->image->width, decoder->image->height,
                          static_cast<uint64_t>(*channels), outBytes) &&
         (!grey || PixelBufferBytes(decoder->image->width, decoder->image->height, alpha ? 4 : 3,
                                    outBytes + 1));
}

ImageStatus DecodeWith(avifDecoder* decoder, const unsigned char* bytes, size_t size,
                       DecodedImage* image, unsigned char** work) {
  // libavif's own checks of a file's brands and sizes, and ours of the size.
  // A picture has no more pixels than bytes: the byte limit bounds the
  // frame the AV1 decoder allocates.
  uint64_t mostPixels = ImageLimitsInForce().maxBytes;
  if (mostPixels < decoder->imageSizeLimit) decoder->imageSizeLimit = uint32_t(mostPixels);
  decoder->ignoreExif = AVIF_TRUE;
  decoder->ignoreXMP = AVIF_TRUE;
  avifResult result = avifDecoderSetIOMemory(decoder, bytes, size);
  if (result == AVIF_RESULT_OK) result = avifDecoderParse(decoder);
  if (result != AVIF_RESULT_OK) return Refused(CauseOf(result));
  int channels;
  size_t outBytes[2];
  if (!Channels(decoder, &channels, outBytes)) return Refused(kImageTooLarge);
  result = avifDecoderNextImage(decoder);
  if (result != AVIF_RESULT_OK) return Refused(CauseOf(result));
  // The AV1 data may give another size than the boxes did.
  if (!Channels(decoder, &channels, outBytes)) return Refused(kImageTooLarge);
  const avifImage* decoded = decoder->image;
  const uint32_t width = decoded->width, height = decoded->height;
  image->pixels = AllocatePixels(outBytes[0]);
  if (!image->pixels) return Refused(kImageOutOfMemory);
  bool grey = channels < 3;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, decoded);
  rgb.depth = 8;
  rgb.format = channels % 2 == 0 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.rowBytes = width * (channels % 2 == 0 ? 4 : 3);
  if (grey) {
    *work = static_cast<unsigned char*>(malloc(outBytes[1] > 0 ? outBytes[1] : 1));
    if (!*work) return Refused(kImageOutOfMemory);
  }
  rgb.pixels = grey ? *work : image->pixels;
  result = avifImageYUVToRGB(decoded, &rgb);
  if (result != AVIF_RESULT_OK) return Refused(CauseOf(result));
  const size_t outRow = size_t{width} * channels;
  if (grey) {
    // R of R, G, B (R = G = B), with A after it where there is one.
    size_t step = channels == 2 ? 4 : 3;
    for (uint32_t y = 0; y < height; ++y) {
      const unsigned char* in = *work + size_t{y} * rgb.rowBytes;
      unsigned char* out = image->pixels + (height - 1 - y) * outRow;
      for (uint32_t x = 0; x < width; ++x, in += step) {
        *out++ = in[0];
        if (channels == 2) *out++ = in[3];
      }
    }
  } else {
    for (uint32_t y = 0; y < height / 2; ++y) {
      unsigned char* a = image->pixels + size_t{y} * outRow;
      unsigned char* b = image->pixels + (height - 1 - y) * outRow;
      // Swapped in pieces that stay in the first level of cache.
      unsigned char piece[1024];
      for (size_t done = 0; done < outRow; done += sizeof piece) {
        size_t n = outRow - done < sizeof piece ? outRow - done : sizeof piece;
        memcpy(piece, a + done, n);
        memcpy(a + done, b + done, n);
        memcpy(b + done, piece, n);
      }
    }
  }
  image->width = static_cast<int32_t>(width);
  image->height = static_cast<int32_t>(height);
  image->channels = channels;
  return Decoded();
}

#endif

ImageStatus DecodeAvif(ImageStream* stream, DecodedImage* image) {
  const unsigned char* bytes;
  size_t size;
  ImageError viewed = StreamViewRest(stream, &bytes, &size);
  if (viewed != kImageOk) return Refused(viewed);
  // An ISO media file begins with its ftyp box: a size, then "ftyp".
  if (size <= 4 || memcmp(bytes + 4, "ftyp", size < 8 ? size - 4 : 4) != 0) {
    return Refused(kImageNotThisFormat);
  }
  if (size < 8) return Refused(kImageTruncated);
#if defined(QUILLMERE_HAVE_AVIF)
  avifDecoder* decoder = avifDecoderCreate();
  if (!decoder) return Refused(kImageOutOfMemory);
  unsigned char* work = nullptr;
  ImageStatus status = DecodeWith(decoder, bytes, size, image, &work);
  free(work);
  avifDecoderDestroy(decoder);
  return status;
#else
  (void)image;
  return Refused(kImageUnsupported);
#endif
}

}  // namespace
}  // namespace quillmere

int ReadAvif(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
             int32_t* channels) {
  return quillmere::ReadImageFile(quillmere::DecodeAvif, fileName, pixels, width, height, channels);
}

int ReadAvifFromMemory(const char* name, const unsigned char* data, size_t size,
                       unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  return quillmere::ReadImageMemory(quillmere::DecodeAvif, name, data, size, pixels, width, height,
                                    channels);
}
