// The decoders compared: ours, ours as they stood before (taken from the
// history by bench/CMakeLists.txt, when the clone has it),
// stb_image (compiled into this program with the same flags as ours),
// SOIL (Debian's prebuilt libSOIL), DevIL (Debian's prebuilt libIL), and
// the limit that no reader can beat: one fread of the whole file and one
// memcpy of the output's size into a fresh buffer.
#include <IL/il.h>
#include <SOIL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quillmere/image_readers.h>
#include "bench.h"
#include "image_memory.h"
#ifdef QUILLMERE_BENCH_FROZEN
#include "frozen_readers.h"
#endif

const char* const kDecoderNames[kDecoderCount] = {"ours",  "frozen",       "stb",  "soil",
                                                  "devil", "devil_native", "limit"};

// The limit's file buffer, kept between calls so that it costs no page
// faults, and placed 64 bytes past a page start: the kernel copies a file
// into memory about ten times slower on these machines when the
// destination lies 1 to 31 bytes past the source's place in its page (as a
// malloc'ed block's data, 16 bytes into its first page, does for a read from
// offset 0). 128 spare bytes at its end let the copy out start elsewhere.
// The limit is as low as it can be.
static unsigned char* g_limitBlock = nullptr;
static unsigned char* g_limitBuffer = nullptr;
static size_t g_limitBufferBytes = 0;

void InitDecoders() {
  ilInit();
}

bool HaveFrozenReaders() {
#ifdef QUILLMERE_BENCH_FROZEN
  return true;
#else
  return false;
#endif
}

bool DecoderReads(Decoder decoder, FileFormat format) {
  if (decoder == kFrozen) return HaveFrozenReaders();
  return !((decoder == kStb || decoder == kSoil) && format == kPcx);
}

static bool DecodeOurs(FileFormat format, const char* path, Decoded* out) {
  (void)format;  // the format table picks the reader by the file's name
  const ImageFormat* ours = FindImageFormat(path);
  if (!ours || !ours->readFile(path, &out->pixels, &out->width, &out->height, &out->channels))
    return false;
  out->bytes = static_cast<size_t>(out->width) * out->height * out->channels;
  return true;
}

static bool DecodeFrozen(FileFormat format, const char* path, Decoded* out) {
#ifdef QUILLMERE_BENCH_FROZEN
  frozen::ImageReader reader = format == kBmp   ? frozen::ReadBmp
                               : format == kTga ? frozen::ReadTga
                                                : frozen::ReadPcx;
  if (!reader(path, &out->pixels, &out->width, &out->height, &out->channels)) return false;
  out->bytes = static_cast<size_t>(out->width) * out->height * out->channels;
  return true;
#else
  (void)format, (void)path, (void)out;
  return false;
#endif
}

static bool DecodeStb(const char* path, Decoded* out) {
  int width, height, channels;
  out->pixels = StbLoad(path, &width, &height, &channels, 0);
  if (!out->pixels) return false;
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->bytes = static_cast<size_t>(width) * height * channels;
  return true;
}

static bool DecodeSoil(const char* path, Decoded* out) {
  int width, height, channels;
  out->pixels = SOIL_load_image(path, &width, &height, &channels, SOIL_LOAD_AUTO);
  if (!out->pixels) return false;
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->bytes = static_cast<size_t>(width) * height * channels;
  return true;
}

static bool DecodeDevil(const char* path, int convertTo, Decoded* out) {
  ILuint image;
  ilGenImages(1, &image);
  ilBindImage(image);
  if (!ilLoadImage(path)) {
    ilDeleteImages(1, &image);
    return false;
  }
  // DevIL crashes turning indices straight into grey: through RGB then.
  if (convertTo == IL_LUMINANCE && ilGetInteger(IL_IMAGE_FORMAT) == IL_COLOUR_INDEX &&
      !ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE)) {
    ilDeleteImages(1, &image);
    return false;
  }
  if (convertTo != 0 && ilGetInteger(IL_IMAGE_FORMAT) != convertTo &&
      !ilConvertImage(convertTo, IL_UNSIGNED_BYTE)) {
    ilDeleteImages(1, &image);
    return false;
  }
  out->devilImage = image;
  out->pixels = ilGetData();
  out->width = ilGetInteger(IL_IMAGE_WIDTH);
  out->height = ilGetInteger(IL_IMAGE_HEIGHT);
  out->channels = ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL);
  out->bytes = static_cast<size_t>(ilGetInteger(IL_IMAGE_SIZE_OF_DATA));
  return true;
}

static bool DecodeLimit(const char* path, const DecodeJob& limit, Decoded* out) {
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  fseek(file, 0, SEEK_END);
  size_t fileBytes = static_cast<size_t>(ftell(file));
  fseek(file, 0, SEEK_SET);
  size_t need = fileBytes > limit.outputBytes ? fileBytes : limit.outputBytes;
  if (need > g_limitBufferBytes) {
    free(g_limitBlock);
    g_limitBlock = static_cast<unsigned char*>(aligned_alloc(4096, need + 4096));
    g_limitBuffer = g_limitBlock + 64;
    memset(g_limitBuffer, 0, need + 128);
    g_limitBufferBytes = need;
  }
  size_t got = fread(g_limitBuffer, 1, fileBytes, file);
  fclose(file);
  // Allocated as our readers allocate their output, so that both pay the
  // same for first touching its pages.
  out->pixels = static_cast<unsigned char*>(quillmere::AllocatePixels(limit.outputBytes));
  // memcpy's string copy has the same slow placements: the copy starts
  // where it has none.
  uintptr_t distance =
      (reinterpret_cast<uintptr_t>(out->pixels) - reinterpret_cast<uintptr_t>(g_limitBuffer)) %
      4096;
  const unsigned char* source = g_limitBuffer + (distance > 0 && distance < 64 ? 128 : 0);
  memcpy(out->pixels, source, limit.outputBytes);
  out->bytes = limit.outputBytes;
  return got == fileBytes;
}

bool DecodeFile(Decoder decoder, FileFormat format, const char* path, const DecodeJob& job,
                Decoded* out) {
  memset(out, 0, sizeof *out);
  switch (decoder) {
    case kOurs:
      return DecodeOurs(format, path, out);
    case kFrozen:
      return DecodeFrozen(format, path, out);
    case kStb:
      return DecodeStb(path, out);
    case kSoil:
      return DecodeSoil(path, out);
    case kDevil:
      return DecodeDevil(path,
                         job.channels == 1   ? IL_LUMINANCE
                         : job.channels == 3 ? IL_RGB
                                             : IL_RGBA,
                         out);
    case kDevilNative:
      return DecodeDevil(path, 0, out);
    case kLimit:
      return DecodeLimit(path, job, out);
    default:
      return false;
  }
}

void ReleaseDecoded(Decoder decoder, Decoded* decoded) {
  if (decoder == kDevil || decoder == kDevilNative) {
    ilDeleteImages(1, &decoded->devilImage);
  } else if (decoder == kStb) {
    StbFree(decoded->pixels);
  } else if (decoder == kSoil) {
    SOIL_free_image_data(decoded->pixels);
  } else {
    free(decoded->pixels);
  }
  decoded->pixels = nullptr;
}

// DevIL keeps many layouts; the picture is the colours they stand for.
static bool DevilPicture(const Decoded& decoded, Picture* picture, bool* bottomFirst) {
  ilBindImage(decoded.devilImage);
  if (ilGetInteger(IL_IMAGE_TYPE) != IL_UNSIGNED_BYTE) return false;
  int format = ilGetInteger(IL_IMAGE_FORMAT);
  int inBytes = ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL);
  const unsigned char* palette = nullptr;
  int paletteType = 0, paletteBytes = 0, paletteColours = 0;
  int channels;
  switch (format) {
    case IL_LUMINANCE:
      channels = 1;
      break;
    case IL_RGB:
    case IL_BGR:
      channels = 3;
      break;
    case IL_RGBA:
    case IL_BGRA:
      channels = 4;
      break;
    case IL_COLOUR_INDEX:
      palette = ilGetPalette();
      paletteType = ilGetInteger(IL_PALETTE_TYPE);
      paletteBytes = ilGetInteger(IL_PALETTE_BPP);
      paletteColours = ilGetInteger(IL_PALETTE_NUM_COLS);
      channels = paletteType == IL_PAL_RGBA32 || paletteType == IL_PAL_BGRA32 ? 4 : 3;
      break;
    default:
      return false;
  }
  bool swap = format == IL_BGR || format == IL_BGRA || paletteType == IL_PAL_BGR24 ||
              paletteType == IL_PAL_BGR32 || paletteType == IL_PAL_BGRA32;
  size_t count = static_cast<size_t>(decoded.width) * decoded.height;
  picture->width = decoded.width;
  picture->height = decoded.height;
  picture->channels = channels;
  picture->pixels.resize(count * channels);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* in = decoded.pixels + i * inBytes;
    if (palette) {
      if (*in >= paletteColours) return false;
      in = palette + *in * paletteBytes;
    }
    unsigned char* out = &picture->pixels[i * channels];
    memcpy(out, in, channels);
    if (swap) {
      out[0] = in[2];
      out[2] = in[0];
    }
  }
  *bottomFirst = ilGetInteger(IL_IMAGE_ORIGIN) == IL_ORIGIN_LOWER_LEFT;
  return true;
}

bool DecodedPicture(Decoder decoder, FileFormat format, const Decoded& decoded, Picture* picture,
                    bool* bottomFirst) {
  if (decoder == kDevil || decoder == kDevilNative)
    return DevilPicture(decoded, picture, bottomFirst);
  picture->width = decoded.width;
  picture->height = decoded.height;
  picture->channels = decoded.channels;
  picture->pixels.assign(decoded.pixels, decoded.pixels + decoded.bytes);
  // Ours: BMP and PCX hand out the bottom row first; TGA the last stored
  // row, which in the files made here is the top one. stb and SOIL turn
  // every picture top row first.
  *bottomFirst = (decoder == kOurs || decoder == kFrozen) && format != kTga;
  return true;
}
