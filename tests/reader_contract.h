// The contract every image reader keeps, whatever the input: it refuses
// (result 0, no buffer, no heap left held) or hands over a complete
// picture (result 1, a buffer of at least width x height x channels bytes,
// every byte written by the decoder, nothing else left held), and it never
// holds more heap than the file or the picture can justify. The hostile-file
// test and the fuzz targets both check it with this one source; each brings
// its own heap watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>

// What one read handed back, and what the caller's heap watch saw of it.
struct WatchedRead {
  int result;
  unsigned char* pixels;
  int32_t width, height, channels;
  int64_t heldBlocks;     // blocks taken during the read and still held after it
  int64_t heldBytes;      // their size, as malloc_usable_size tells it
  uint64_t peakBytes;     // the most heap the read held at once
  uint64_t largestBlock;  // its largest single allocation
};

// What a ReadOnce sets width, height and channels to before the read: a
// refusal must leave them so.
const int32_t kUntouched = -0x5EED;

// Reads the input once; every block the read takes is filled with fillByte
// before the reader sees it.
typedef WatchedRead (*ReadOnce)(void* context, uint8_t fillByte);

// A read may hold this many times the larger of the file and the picture.
// Run-length codes set it: a TGA run packet of 2 bytes stands for 128
// pixels of up to 4 bytes, so a valid file can decode to 256 times its
// size, and a truncated one is only found out while it is decoded.
const uint64_t kReaderHeapFactor = 256;
// A PNG's zlib stream stands for up to 1032 times its size, and a stream
// that is broken or cut is only found out once inflated whole into a block
// of the size the header gives; the gathered stream is held beside it.
const uint64_t kInflateHeapFactor = 1032 + 1;
// JPEG's data can stand for far more, and a corrupt file is only found out
// while TurboJPEG decodes it, into the whole picture and, for progressive
// or several scans, a buffer of all its coefficients. A flat picture with
// fitted Huffman tables takes a bit or two a block of 64 pixels, and the
// reader asks for at least a bit a block of every component before it
// allocates: a byte of data for 8 blocks, at most 8 x 64 pixels of up to 4
// bytes decoded (fewer where components share the pixels) and 8 blocks of
// 128 bytes of coefficients, which TurboJPEG pads out to whole groups of up
// to 4 x 4 blocks in the narrowest pictures, besides rows of its own.
const uint64_t kJpegHeapFactor = 16384;
// GIF's LZW codes stand for up to 4096 indices in 12 bits, 2731 a byte,
// and data that cannot be (a wrong code, an early end) are only found out
// while decoded into a frame of indices of the size the header gives,
// beside the gathered data and (from a file) the file itself.
const uint64_t kLzwHeapFactor = 4096 * 8 / 12 + 1 + 2;
// WebP's lossless data can stand for any number of pixels at no bits
// each: a picture of one colour takes 34 bytes at any size, up to 16383 x
// 16383 (libwebp's own encoder writes one in 38). No ratio of pixels to
// bytes tells a damaged file from a real one, and damage is found only
// once the output (4 bytes a pixel at most) and libwebp's ARGB copy of the
// frame (4 more) are held.
const uint64_t kWebpHeapFactor = 8ull * 16383 * 16383 / 34 + 1;
// AV1 codes a flat picture at about 111,000 pixels a byte (avifenc writes
// one of 8192 x 8192 in 602 bytes), and its decoder holds the frame (up to
// 6 bytes a pixel, 4:4:4 past 8 bits, and as much again for alpha) before
// it finds damage, then ours (4); taken 4 times over for files made to be
// smaller still. Only a watch of every library's heap (the fuzz targets')
// sees the decoder's part.
const uint64_t kAvifHeapFactor = 16ull * 111000 * 4;
// JPEG XL codes a flat picture at about 36,000 pixels a byte (cjxl writes
// one of 8192 x 8192 in 1848 bytes), and damage in its pixel data is
// found once the output (4 bytes a pixel) and libjxl's frame (floats, up
// to 16 bytes a pixel) are held; taken 4 times over.
const uint64_t kJxlHeapFactor = 20ull * 36300 * 4;
// The factor for a row of the format table.
uint64_t ReaderHeapFactor(const ImageFormat& format);

struct ContractCheck {
  std::string broken;  // what broke the contract; empty when it held
  int result;
  int32_t width, height, channels;
  uint64_t pictureBytes;              // width x height x channels on success
  uint64_t peakBytes, largestBlock;   // of the first read
  std::vector<unsigned char> pixels;  // the picture on success
};

// Reads the input twice (fill bytes 0x00 and 0xA5) and checks the contract
// on both reads: result 0 or 1; on 0 no buffer, no block held and the
// out-parameters untouched; on 1 at least one channel, a buffer as large
// as the picture, the only block held, every byte of it
// read here (so that AddressSanitizer sees a short one), and the second
// read the same picture (a byte the decoder never wrote would differ); the
// heap within heapFactor x max(fileSize, picture) + heapSlack, where the
// slack is what the watch sees besides the reader (stdio's buffers).
// Frees the buffers.
ContractCheck CheckReaderContract(ReadOnce read, void* context, uint64_t fileSize,
                                  uint64_t heapSlack, uint64_t heapFactor = kReaderHeapFactor);
