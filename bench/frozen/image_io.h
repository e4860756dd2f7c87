// What the readers share: a buffered view of the image file, the checked
// size of a pixel buffer, and the form of a refusal message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace frozen {

// A file read through a buffer of the reader's own. Byte-at-a-time decoders
// (run-length codes) then cost no stdio call per byte, and large reads go
// straight from the stream into their destination.
enum { kImageStreamBufferBytes = 64 * 1024 };

struct ImageStream {
  FILE* file;
  uint64_t fileSize;     // bytes in the file; UINT64_MAX when it cannot be told
  uint64_t bufferStart;  // file offset of buffer[0]
  size_t pos;            // next unread byte in buffer
  size_t end;            // bytes valid in buffer
  // Aligned so that refills from offsets a multiple of 64 apart never land
  // where the kernel copies slowly (see StreamRead).
  alignas(64) unsigned char buffer[kImageStreamBufferBytes];
};

// Opens fileName for reading; false (and nothing to close) when it cannot.
bool OpenImageStream(ImageStream* stream, const char* fileName);
// Reads size bytes at data through the same buffer (interim: a stdio memory
// stream); false when it cannot be set up.
bool OpenMemoryImageStream(ImageStream* stream, const unsigned char* data, size_t size);
void CloseImageStream(ImageStream* stream);

// Refills the buffer; false at the end of the file.
bool RefillImageStream(ImageStream* stream);

// The next byte, or -1 at the end of the file.
inline int StreamByte(ImageStream* stream) {
  if (stream->pos == stream->end && !RefillImageStream(stream)) return -1;
  return stream->buffer[stream->pos++];
}

// Copies count bytes to dest; false when the file ends first.
bool StreamRead(ImageStream* stream, void* dest, size_t count);
// Makes the next count bytes (at most the buffer's size) readable in one
// piece at stream->buffer + stream->pos, keeping the unread bytes and reading
// more behind them. Returns how many bytes are readable there: count or
// more, fewer only at the end of the file. Lets a decoder take whole packets
// from the buffer without a call per byte; it consumes them by advancing pos.
size_t TopUpImageStream(ImageStream* stream, size_t count);
inline size_t StreamEnsure(ImageStream* stream, size_t count) {
  size_t buffered = stream->end - stream->pos;
  return buffered >= count ? buffered : TopUpImageStream(stream, count);
}
// Passes over count bytes; false when the file ends first.
bool StreamSkip(ImageStream* stream, uint64_t count);
// Moves to an absolute file offset; false when that lies past the end.
bool StreamSeek(ImageStream* stream, uint64_t offset);

inline uint64_t StreamOffset(const ImageStream* stream) {
  return stream->bufferStart + stream->pos;
}
// Bytes left from the current position to the end of the file.
inline uint64_t StreamRemaining(const ImageStream* stream) {
  uint64_t offset = StreamOffset(stream);
  return stream->fileSize > offset ? stream->fileSize - offset : 0;
}

// Stored B, G, R (, A) pixels to R, G, B (, A): copies count pixels of 3 or
// 4 bytes from source to dest, exchanging bytes 0 and 2 of each (any fourth
// byte stays). dest may equal source (in place) or lie before it in the
// same buffer (moving pixels towards its start); it must not lie after
// source within the pixels' reach. Wider values are exchanged one at a time; values of 1 or 2
// bytes are copied unchanged.
void BgrToRgb(unsigned char* dest, const unsigned char* source, size_t count, size_t bytesPerPixel);

// Reads count stored B, G, R (, A) pixels of bytesPerPixel bytes (a few at
// most) into dest as R, G, B (, A), exchanging the bytes on their way out of
// the stream's buffer: one pass over the pixels. False when the file ends
// first.
bool StreamReadRgb(ImageStream* stream, unsigned char* dest, size_t count, size_t bytesPerPixel);

// Allocates the pixel buffer a reader hands out, with malloc (the caller
// releases it with free). On Linux a large buffer is also offered huge
// pages: its first write to every 4 KiB page would otherwise cost a page
// fault, which for a picture of 4096 x 4096 takes longer than decoding it.
void* AllocatePixels(size_t bytes);

// Largest pixel buffer a reader hands out: the registry passes sizes to GL
// as int, and nothing larger is a texture anyone can upload.
const uint64_t kMaxPixelBufferBytes = 0x7fffffff;

// width * height * channels in bytes, or false when it exceeds
// kMaxPixelBufferBytes.
bool PixelBufferBytes(uint64_t width, uint64_t height, uint64_t channels, size_t* bytes);

// Prints "[ERROR] The file NAME REASON\n" on standard output and returns 0,
// so that a refusal reads `return RefuseImage(name, "...")`.
int RefuseImage(const char* fileName, const char* reason);

}  // namespace frozen
