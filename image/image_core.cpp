#include "image_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Readers run on any thread; each thread asks about its own last read.
thread_local ImageError g_lastError = kImageOk;

const char* const kTheFile = "[ERROR] The file %s %s\n";

struct MessageLine {
  ImageError cause;
  const char* line;    // printf format: the file's name, then the reason
  const char* reason;  // printf format of the reason; null: the cause's text
};

const MessageLine kMessages[] = {
    {kImageNotThisFormat, kTheFile, nullptr},
    {kImageUnsupported, kTheFile, nullptr},
    {kImageBadHeader, kTheFile, nullptr},
    {kImageTruncated, kTheFile, nullptr},
    {kImageTooLarge, kTheFile, nullptr},
    {kImageOutOfMemory, kTheFile, nullptr},
    {kImageUnsupported, "[ERROR] This bitmap loader does not support compressed files (yet)\n", ""},
    {kImageUnsupported, "[ERROR] bitmap loader does not support this bit depth\n", ""},
    {kImageNotThisFormat, "[ERROR] %s is not a pcx file!!\n", ""},
    {kImageUnsupported, "[ERROR] Only version 5 of the pcx file format is supported....\n", ""},
    {kImageUnsupported, kTheFile, "contains no image data"},
    {kImageUnsupported, kTheFile, "contains black & white data which is unsupported"},
    {kImageUnsupported, kTheFile, "contains compressed black & white data which is unsupported"},
    {kImageUnsupported, kTheFile, "contains compressed color map data which is un-supported"},
    {kImageUnsupported, kTheFile,
     "contains compressed color map data which is un-supported (4pass quad tree process)"},
    {kImageNotThisFormat, kTheFile, "does not appear to be valid"},
    {kImageUnsupported, kTheFile, "has %s of %u bits, which are unsupported"},
    {kImageTooLarge, kTheFile, "is too large: %u x %u pixels"},
    {kImageTruncated, kTheFile, "is too short for its %u x %u pixels"},
    {kImageOutOfMemory, kTheFile, "is too large to hold in memory: %u x %u pixels"},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kSayTgaOutOfMemory + 1,
              "one line for every message");

}  // namespace

int RefuseImage(ImageMessage message, const char* fileName, ...) {
  const MessageLine& entry = kMessages[message];
  char reason[160];
  va_list args;
  va_start(args, fileName);
  vsnprintf(reason, sizeof reason, entry.reason ? entry.reason : GetImageErrorText(entry.cause),
            args);
  va_end(args);
  printf(entry.line, fileName, reason);
  g_lastError = entry.cause;
  return 0;
}

int FailSilently(ImageError cause) {
  g_lastError = cause;
  return 0;
}

int ImageReadSucceeded() {
  g_lastError = kImageOk;
  return 1;
}

ImageError GetImageError() {
  return g_lastError;
}

const char* GetImageErrorText(ImageError error) {
  switch (error) {
    case kImageOk:
      return "no error";
    case kImageCannotOpen:
      return "cannot be opened";
    case kImageNotThisFormat:
      return "is not of this format";
    case kImageUnsupported:
      return "is of a kind this reader does not support";
    case kImageBadHeader:
      return "has a header that cannot be right";
    case kImageTruncated:
      return "ends too soon";
    case kImageTooLarge:
      return "is too large";
    case kImageOutOfMemory:
      return "does not fit in the memory at hand";
  }
  return "unknown error";
}

bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes) {
  // With each factor below 2^32 the first product cannot wrap; the second
  // is only formed once the first is known to be small.
  if (width > UINT32_MAX || height > UINT32_MAX) return false;
  uint64_t pixels = width * height;
  if (channels != 0 && pixels > kMaxPixelBufferBytes / channels) return false;
  *bytes = static_cast<size_t>(pixels * channels);
  return true;
}

bool IsGreyRamp(const quillmere::Palette palette) {
  for (unsigned i = 0; i < 256; ++i) {
    if (palette[i][0] != i || palette[i][1] != i || palette[i][2] != i) return false;
  }
  return true;
}

namespace quillmere {

ImageStatus Refused(ImageError cause) {
  ImageMessage message;
  switch (cause) {
    case kImageNotThisFormat:
      message = kSayNotThisFormat;
      break;
    case kImageUnsupported:
      message = kSayUnsupported;
      break;
    case kImageBadHeader:
      message = kSayBadHeader;
      break;
    case kImageTruncated:
      message = kSayTruncated;
      break;
    case kImageTooLarge:
      message = kSayTooLarge;
      break;
    case kImageOutOfMemory:
      message = kSayOutOfMemory;
      break;
    default:
      return RefusedSilently(cause);  // no file to speak of
  }
  return ImageStatus{cause, message, {0, 0}, nullptr};
}

namespace {

int Finish(ImageStream* stream, ImageDecoder decode, const char* name, unsigned char** pixels,
           int32_t* width, int32_t* height, int32_t* channels) {
  DecodedImage image = {nullptr, 0, 0, 0};
  ImageStatus status = decode(stream, &image);
  StreamClose(stream);
  if (status.cause == kImageOk) {
    *pixels = image.pixels;
    *width = image.width;
    *height = image.height;
    *channels = image.channels;
    return ImageReadSucceeded();
  }
  free(image.pixels);
  if (status.message < 0) return FailSilently(status.cause);
  return RefuseImage(static_cast<ImageMessage>(status.message), name);
}

}  // namespace

int ReadImageFile(ImageDecoder decode, const char* fileName, unsigned char** pixels, int32_t* width,
                  int32_t* height, int32_t* channels) {
  ImageStream stream;
  if (!StreamOpenFile(&stream, fileName)) return FailSilently(kImageCannotOpen);
  return Finish(&stream, decode, fileName, pixels, width, height, channels);
}

int ReadImageMemory(ImageDecoder decode, const char* name, const unsigned char* data, size_t size,
                    unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  ImageStream stream;
  StreamOpenMemory(&stream, data, size);
  return Finish(&stream, decode, name, pixels, width, height, channels);
}

}  // namespace quillmere
