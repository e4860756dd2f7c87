// What every fuzz target shares: the input laid down as a file (the readers
// take file names), the reader contract checked after each call, and the
// heap a call takes, measured through the sanitizer's allocation hooks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quillmere/image_readers.h>

// Writes the input to this process's scratch file, whose name ends in
// `ending`, and returns its path.
const char* WriteInputFile(const uint8_t* data, size_t size, const char* ending);
// Removes the scratch file again, so that no exit path (a crash, an
// interrupted run) leaves one behind.
void RemoveInputFile();

// What one reader call handed back, with the heap it took.
struct ReaderCall {
  int result;
  unsigned char* pixels;  // owned by the caller on a result of 1
  int32_t width, height, channels;
  uint64_t pictureBytes;  // width * height * channels on a result of 1
  uint64_t largestBlock;  // the largest single allocation during the call
  uint64_t peakLive;      // the most heap held at once during the call
};

// Calls reader on path with fresh (fill-byte) memory; aborts when the call
// breaks the reader contract: a buffer on failure, none or a short one on
// success, or more heap than max(fileSize, picture) can justify.
ReaderCall CallReader(ImageReader reader, const char* path, uint64_t fileSize, uint8_t fillByte);

// The whole check of one input: the call above, every byte of the buffer
// touched, and a second call with other fill bytes that must give the same
// picture (a byte the decoder never wrote would differ). Frees the buffer.
// Returns the first call's result.
int FuzzReader(ImageReader reader, const uint8_t* data, size_t size, const char* ending);

// Prints why and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void FuzzFail(const char* format, ...);
