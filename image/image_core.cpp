/*
 * Runs a picture read from opened stream to caller, and keeps the state around it: the last read's
 * outcome per thread, the message handlers and the program's limits. Both picture entry points
 * open a stream and pass it to Finish, which decodes, closes, records the outcome, then hands the
 * buffer over or frees it and reports. Report words a refusal, and Say sends it to the thread's
 * handler, else the program's, else standard output. The program-wide handler and limits have no
 * lock, so they must be set before other threads read.
 */
#include "image_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <quillmere/image_plumbing.h>

namespace quillmere {

namespace {

// Readers run on any thread; each thread asks about its own last read.
thread_local ImageError g_lastError = kImageOk;
thread_local int g_lastTopRowFirst = 0;

// Where the lines go. Set once, before loads begin (image_readers.h), and
// only read after that, from whichever thread reads.
bool g_handlerSet = false;
void (*g_handler)(const char* line, void* user) = nullptr;
void* g_handlerUser = nullptr;
thread_local void (*t_threadHandler)(const char* line, void* user) = nullptr;
thread_local void* t_threadHandlerUser = nullptr;

// The program's own limits, set like the handler: once, before loads begin.
ImageLimits g_limits = {0, 0, 0};

void SendLine(const char* line) {
  // The flag is kept apart from the pointer because a handler set to null means silence, while no
  // handler set means standard output.
  if (g_handlerSet) {
    if (g_handler) g_handler(line, g_handlerUser);
  } else {
    printf("%s\n", line);
  }
}

// The one place the library prints: a line, without its newline, to the
// handler, or (before any handler was set) to standard output with one.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  // Skips the formatting when the line would reach nobody.
  if (!t_threadHandler && g_handlerSet && !g_handler) return;
  char small[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return;
  char* line = small;
  // vsnprintf returns the length without the terminator, so 511 characters still fit in small,
  // while 512 need a heap block of 513 bytes.
  if (static_cast<size_t>(length) >= sizeof small) {
    // A long file name: the line whole, or not at all.
    line = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!line) return;
    // The first vsnprintf used up args, so the list has to be started again before the second
    // pass.
    va_start(args, format);
    vsnprintf(line, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
  }
  if (t_threadHandler) {
    t_threadHandler(line, t_threadHandlerUser);
  } else {
    SendLine(line);
  }
  // The line lives only until the handler returns, so a handler that keeps it must copy it.
  if (line != small) free(line);
}

// The refusal's one line, naming the file.
void Report(const ImageStatus& status, const char* name) {
  switch (status.line) {
    case kLineNone:
      return;
    case kLineCause:
      Say("[ERROR] The file %s %s", name, GetImageErrorText(status.cause));
      return;
    case kLineReason:
      Say("[ERROR] The file %s %s", name, status.what);
      return;
    case kLineDepth:
      Say("[ERROR] The file %s has %s of %u bits, which are unsupported", name, status.what,
          status.values[0]);
      return;
    case kLineTgaTooLarge:
      Say("[ERROR] The file %s is too large: %u x %u pixels", name, status.values[0],
          status.values[1]);
      return;
    case kLineTgaTooShort:
      Say("[ERROR] The file %s is too short for its %u x %u pixels", name, status.values[0],
          status.values[1]);
      return;
    case kLineTgaOutOfMemory:
      Say("[ERROR] The file %s is too large to hold in memory: %u x %u pixels", name,
          status.values[0], status.values[1]);
      return;
    case kLineBmpCompressed:
      Say("[ERROR] This bitmap loader does not support compressed files (yet)");
      return;
    case kLineBmpBitDepth:
      Say("[ERROR] bitmap loader does not support this bit depth");
      return;
    case kLinePcxNotPcx:
      Say("[ERROR] %s is not a pcx file!!", name);
      return;
    case kLinePcxVersion:
      Say("[ERROR] Only version 5 of the pcx file format is supported....");
      return;
  }
}

int Finish(ImageStream* stream, ImageDecoder decode, const char* name, unsigned char** pixels,
           int32_t* width, int32_t* height, int32_t* channels) {
  // Starts with null pixels, so that the free below is harmless when a decoder refuses before it
  // allocates.
  DecodedImage image = {nullptr, 0, 0, 0, 0};
  ImageStatus status = decode(stream, &image);
  // The stream is gone before Report runs, so a status must not point into the stream's memory;
  // its reasons are string literals.
  StreamClose(stream);
  g_lastError = status.cause;
  g_lastTopRowFirst = status.cause == kImageOk ? image.topRowFirst : 0;
  if (status.cause == kImageOk) {
    *pixels = image.pixels;
    *width = image.width;
    *height = image.height;
    *channels = image.channels;
    return 1;
  }
  // The caller's four outputs stay untouched on a refusal.
  free(image.pixels);
  Report(status, name);
  return 0;
}

}  // namespace

int FinishRead(const ImageStatus& status, const char* name) {
  g_lastError = status.cause;
  if (status.cause == kImageOk) return 1;
  Report(status, name);
  return 0;
}

int ReadImageFile(ImageDecoder decode, const char* fileName, unsigned char** pixels, int32_t* width,
                  int32_t* height, int32_t* channels) {
  ImageStream stream;
  if (!StreamOpenFile(&stream, fileName)) {
    // A failed open prints nothing; the caller learns of it from the 0 and from GetImageError.
    g_lastError = kImageCannotOpen;
    return 0;
  }
  return Finish(&stream, decode, fileName, pixels, width, height, channels);
}

int ReadImageMemory(ImageDecoder decode, const char* name, const unsigned char* data, size_t size,
                    unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
  ImageStream stream;
  StreamOpenMemory(&stream, data, size);
  return Finish(&stream, decode, name, pixels, width, height, channels);
}

namespace {

bool BufferBytesWithin(uint64_t width, uint64_t height, uint64_t channels, uint64_t most,
                       size_t* bytes) {
  // With each factor below 2^32 the first product cannot wrap; the second
  // is only formed once the first is known to be small.
  if (width > UINT32_MAX || height > UINT32_MAX) return false;
  uint64_t pixels = width * height;
  // Dividing avoids a product that could wrap. With 4 channels and a most of 2147483647, up to
  // 536870911 pixels pass: 23170 x 23170 (536848900) does, 23171 x 23171 (536895241) does not.
  // Zero channels skip the division and give 0 bytes.
  if (channels != 0 && pixels > most / channels) return false;
  *bytes = static_cast<size_t>(pixels * channels);
  return true;
}

}  // namespace

ImageLimits ImageLimitsInForce() {
  ImageLimits limits = g_limits;
  // Adjusts the copy only; a program can lower the library's ceiling but not raise it.
  if (limits.maxBytes == 0 || limits.maxBytes > kMaxPixelBufferBytes) {
    limits.maxBytes = kMaxPixelBufferBytes;
  }
  return limits;
}

// Each side is tested alone, and 0 lifts its test: with limits 4096 and 0, 4096 x 100000 passes
// and 4097 x 1 does not.
bool SidesWithinLimits(uint64_t width, uint64_t height) {
  return (g_limits.maxWidth == 0 || width <= g_limits.maxWidth) &&
         (g_limits.maxHeight == 0 || height <= g_limits.maxHeight);
}

bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes) {
  return SidesWithinLimits(width, height) &&
         BufferBytesWithin(width, height, channels, ImageLimitsInForce().maxBytes, bytes);
}

bool PixelBufferBytesUnlimited(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes) {
  return BufferBytesWithin(width, height, channels, kMaxPixelBufferBytes, bytes);
}

bool IsGreyRamp(const Palette palette) {
  for (unsigned i = 0; i < 256; ++i) {
    if (palette[i][0] != i || palette[i][1] != i || palette[i][2] != i) return false;
  }
  return true;
}

}  // namespace quillmere

// Nothing clears the flag again, so after the first call a null handler silences the lines rather
// than bringing back standard output.
void SetImageMessageHandler(void (*handler)(const char* line, void* user), void* user) {
  quillmere::g_handler = handler;
  quillmere::g_handlerUser = user;
  quillmere::g_handlerSet = true;
}

// Replaces all three limits at once, so a 0 also lifts one set earlier.
void SetImageLimits(uint32_t maxWidth, uint32_t maxHeight, uint64_t maxBytes) {
  quillmere::g_limits = quillmere::ImageLimits{maxWidth, maxHeight, maxBytes};
}

// Affects the calling thread alone; null returns its lines to the program-wide route.
void SetImageThreadMessageHandler(void (*handler)(const char* line, void* user), void* user) {
  quillmere::t_threadHandler = handler;
  quillmere::t_threadHandlerUser = user;
}

// Bypasses the calling thread's handler, so such a handler can pass its lines on through here
// without calling itself.
void SendImageMessage(const char* line) {
  if (line) quillmere::SendLine(line);
}

ImageError GetImageError() {
  return quillmere::g_lastError;
}

int GetImageTopRowFirst() {
  return quillmere::g_lastTopRowFirst;
}

// The refusal texts are worded to follow a file's name, as in "The file a.png ends too soon". A
// value outside the enum falls through to the last return.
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
    case kImageOutOfMemory:
      return "does not fit in the memory at hand";
    case kImageTooLarge:
      return "is too large";
    case kImageCorrupt:
      return "is damaged";
  }
  return "unknown error";
}
