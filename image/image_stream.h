// The one way the readers take bytes in: a stream over a file or over a
// block of memory the caller owns, read only through the typed reads below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <quillmere/image_readers.h>

namespace quillmere {

// A file is read through a buffer of the stream's own: byte-at-a-time
// decoders (run-length codes) then cost no stdio call per byte, and large
// reads go straight from the file into their destination. A memory block is
// read in place; the buffer is not used.
enum { kImageStreamBufferBytes = 64 * 1024 };

// Only the stream functions, here and in image_stream.cpp, touch the fields.
struct ImageStream {
  FILE* file;                  // null for a memory source
  const unsigned char* bytes;  // the bytes at hand: buffer, or the caller's block
  size_t pos;                  // next unread byte in bytes
  size_t end;                  // bytes valid in bytes
  uint64_t start;              // source offset of bytes[0]
  uint64_t size;               // bytes in the source, measured when opened
  unsigned char* rest;         // a file's rest, read whole by StreamViewRest; freed at close
  // Aligned so that refills from offsets a multiple of 64 apart never land
  // where copies run slowly (see IsSlowCopyPlacement).
  alignas(64) unsigned char buffer[kImageStreamBufferBytes];
};

// Opens a regular file. False, with nothing to close, for a name that cannot
// be opened or that is not a regular file (a directory, a FIFO, a device):
// every check of the readers rests on a measured length. Opening has no
// side effect: a name that is not a regular file is never opened (no
// device is touched, no terminal becomes the controlling one, no FIFO
// waits for a writer); a regular file under a lease waits, as any reader
// of it does, for its holder to let go.
bool StreamOpenFile(ImageStream* stream, const char* fileName);
// Reads size bytes at data, in place and never outside them.
void StreamOpenMemory(ImageStream* stream, const unsigned char* data, size_t size);
void StreamClose(ImageStream* stream);

// Called by the inline reads below when the bytes at hand run out; false at
// the end of the source.
bool StreamRefill(ImageStream* stream);

// The next byte, or -1 at the end.
inline int StreamByte(ImageStream* stream) {
  if (stream->pos == stream->end && !StreamRefill(stream)) return -1;
  return stream->bytes[stream->pos++];
}

// Little-endian 16- and 32-bit values; false (and *value 0) when the source
// ends first.
bool StreamU16(ImageStream* stream, uint16_t* value);
bool StreamU32(ImageStream* stream, uint32_t* value);

// Copies count bytes to dest; false when the source ends first.
bool StreamRead(ImageStream* stream, void* dest, size_t count);

// Makes the next count bytes (a file: at most the buffer's size) readable in
// one piece at *bytes and returns how many are: count or more, fewer only at
// the end, where the file is not asked for more than the length measured
// when it was opened. Nothing is consumed: the decoder takes what it used with
// StreamConsume, and *bytes stays valid until the next read of any kind.
// (Decoders peek once a packet or a row: the bytes at hand are looked at
// inline, and StreamPeekMore reads when they fall short.)
size_t StreamPeekMore(ImageStream* stream, size_t count, const unsigned char** bytes);
inline size_t StreamPeek(ImageStream* stream, size_t count, const unsigned char** bytes) {
  size_t buffered = stream->end - stream->pos;
  if (buffered < count) return StreamPeekMore(stream, count, bytes);
  *bytes = stream->bytes + stream->pos;
  return buffered;
}
inline void StreamConsume(ImageStream* stream, size_t count) {
  stream->pos += count;
}

// The rest of the source as one block, for decoders that take their input
// whole (inflate, JPEG): a memory block in place, a file's rest read into a
// block the stream owns until StreamClose. Nothing is consumed. kImageOk,
// kImageTooLarge for a rest that no block can hold, or kImageOutOfMemory.
ImageError StreamViewRest(ImageStream* stream, const unsigned char** bytes, size_t* size);

// Passes over count bytes; false when the source ends first.
bool StreamSkip(ImageStream* stream, uint64_t count);
// Moves to an absolute offset; false when that lies past the end.
bool StreamSeek(ImageStream* stream, uint64_t offset);

inline uint64_t StreamOffset(const ImageStream* stream) {
  return stream->start + stream->pos;
}
// True for a memory source: what StreamPeek shows is the caller's block
// itself, valid until the stream is closed, and it shows all the rest.
inline bool StreamInPlace(const ImageStream* stream) {
  return stream->file == nullptr;
}
// Bytes from the current position to the end of the source.
inline uint64_t StreamRemaining(const ImageStream* stream) {
  uint64_t offset = StreamOffset(stream);
  return stream->size > offset ? stream->size - offset : 0;
}

}  // namespace quillmere
