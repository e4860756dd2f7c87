/*
 * Reads a file through a fixed buffer that can be topped up, skipped over and sought in, and adds
 * a size check and a refusal line. Bytes pos to end of the buffer are unread, bufferStart is the
 * file offset of its first byte, and the FILE stands at bufferStart + end between calls. Refills,
 * large reads and seeks must keep that relation, or later reads return bytes from the wrong place.
 */
#include "image_io.h"

#include <climits>
#include <cstring>

bool OpenImageStream(ImageStream* stream, const char* fileName) {
  stream->file = fopen(fileName, "rb");
  if (!stream->file) return false;
  // Stands for an unknown size: StreamSeek's check against it then passes, and fseek decides.
  stream->fileSize = UINT64_MAX;
  if (fseek(stream->file, 0, SEEK_END) == 0) {
    long size = ftell(stream->file);
    if (size >= 0) stream->fileSize = static_cast<uint64_t>(size);
  }
  fseek(stream->file, 0, SEEK_SET);
  stream->bufferStart = 0;
  stream->pos = 0;
  stream->end = 0;
  return true;
}

void CloseImageStream(ImageStream* stream) {
  fclose(stream->file);
  stream->file = nullptr;
}

// Drops whatever is still unread, so call it only with the buffer used up. False means end of file
// or a read error alike.
bool RefillImageStream(ImageStream* stream) {
  stream->bufferStart += stream->end;
  stream->pos = 0;
  stream->end = fread(stream->buffer, 1, sizeof stream->buffer, stream->file);
  return stream->end > 0;
}

bool StreamRead(ImageStream* stream, void* dest, size_t count) {
  unsigned char* out = static_cast<unsigned char*>(dest);
  size_t buffered = stream->end - stream->pos;
  if (count <= buffered) {
    memcpy(out, stream->buffer + stream->pos, count);
    stream->pos += count;
    return true;
  }
  memcpy(out, stream->buffer + stream->pos, buffered);
  out += buffered;
  count -= buffered;
  stream->pos = stream->end;
  if (count >= sizeof stream->buffer) {
    // Large reads bypass our buffer: one copy, from stdio into place.
    size_t got = fread(out, 1, count, stream->file);
    // With bufferStart 1000, end 500 and got 9000, the stream now stands at 10500.
    stream->bufferStart += stream->end + got;
    stream->pos = stream->end = 0;
    return got == count;
  }
  while (count > 0) {
    if (!RefillImageStream(stream)) return false;
    size_t take = stream->end < count ? stream->end : count;
    memcpy(out, stream->buffer, take);
    stream->pos = take;
    out += take;
    count -= take;
  }
  return true;
}

// Moves the unread bytes to the front, so earlier pointers into the buffer go stale. Returns how
// many are at hand: perhaps more than count, fewer when the file ends or count exceeds the buffer.
size_t TopUpImageStream(ImageStream* stream, size_t count) {
  if (count > sizeof stream->buffer) count = sizeof stream->buffer;
  size_t buffered = stream->end - stream->pos;
  if (buffered >= count) return buffered;
  memmove(stream->buffer, stream->buffer + stream->pos, buffered);
  stream->bufferStart += stream->pos;
  stream->pos = 0;
  stream->end = buffered;
  while (stream->end < count) {
    size_t got =
        fread(stream->buffer + stream->end, 1, sizeof stream->buffer - stream->end, stream->file);
    if (got == 0) break;
    stream->end += got;
  }
  return stream->end;
}

bool StreamSkip(ImageStream* stream, uint64_t count) {
  uint64_t buffered = stream->end - stream->pos;
  if (count <= buffered) {
    stream->pos += count;
    return true;
  }
  return StreamSeek(stream, StreamOffset(stream) + count);
}

bool StreamSeek(ImageStream* stream, uint64_t offset) {
  // The end counts as inside: with bufferStart 1000 and end 500, offset 1500 only sets pos, and
  // the next read refills from there.
  if (offset >= stream->bufferStart && offset <= stream->bufferStart + stream->end) {
    stream->pos = offset - stream->bufferStart;
    return true;
  }
  if (offset > stream->fileSize || offset > static_cast<uint64_t>(LONG_MAX)) return false;
  if (fseek(stream->file, static_cast<long>(offset), SEEK_SET) != 0) return false;
  stream->bufferStart = offset;
  stream->pos = stream->end = 0;
  return true;
}

bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes) {
  // With each factor below 2^32 the first product cannot wrap; the second
  // is only formed once the first is known to be small.
  if (width > UINT32_MAX || height > UINT32_MAX) return false;
  uint64_t pixels = width * height;
  // Zero channels must not reach the division.
  if (channels != 0 && pixels > kMaxPixelBufferBytes / channels) return false;
  *bytes = static_cast<size_t>(pixels * channels);
  return true;
}

int RefuseImage(const char* fileName, const char* reason) {
  printf("[ERROR] The file %s %s\n", fileName, reason);
  return 0;
}
