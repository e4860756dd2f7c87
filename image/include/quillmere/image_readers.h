// Image readers: each turns one kind of image file into a tightly packed
// pixel buffer.
//
// Every reader has the same shape. On success it returns 1 and hands over a
// malloc'ed buffer of width * height * channels bytes (release it with
// free), rows one after another with no gap, each pixel's channels side by
// side: 1 channel is one 8-bit value, 3 are R, G, B, 4 are R, G, B, A.
// On failure it returns 0 and hands over no buffer; the caller must not use
// any of the out-parameters then. A file that cannot be opened fails
// silently; a file whose contents are refused is reported with one
// "[ERROR] " line on standard output.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int (*ImageReader)(const char* fileName, unsigned char** pixels, int32_t* width,
                           int32_t* height, int32_t* channels);

// Uncompressed BMP of 8 (colour table), 24 or 32 bits per pixel. The buffer
// begins with the picture's bottom row.
int ReadBmp(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels);

// Run-length encoded PCX, version 5, 8 bits per pixel in each plane. The
// buffer begins with the picture's bottom row.
int ReadPcx(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels);

// TGA image types 1, 2, 9 and 10. The buffer begins with the last row
// stored in the file.
int ReadTga(const char* fileName, unsigned char** pixels, int32_t* width, int32_t* height,
            int32_t* channels);

// The shape of the readers below that take their picture from memory.
typedef int (*MemoryImageReader)(const char* name, const unsigned char* data, size_t size,
                                 unsigned char** pixels, int32_t* width, int32_t* height,
                                 int32_t* channels);

// The same readers over a picture the caller holds in memory: size bytes at
// data, read in place and never past their end. name is used only in
// messages. Results, row order and messages are those of the file readers.
int ReadBmpFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels);
int ReadPcxFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels);
int ReadTgaFromMemory(const char* name, const unsigned char* data, size_t size,
                      unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels);

// Why a read failed.
enum ImageError {
  kImageOk = 0,
  kImageCannotOpen,     // the file cannot be opened (no line is printed)
  kImageNotThisFormat,  // its signature is not this format's
  kImageUnsupported,    // a kind of file this reader does not read
  kImageBadHeader,      // header values that cannot be right
  kImageTruncated,      // the file ends too soon
  kImageTooLarge,       // the picture is larger than a reader hands out
  kImageOutOfMemory,    // the pixel buffer could not be allocated
};

// The cause of the last failed read on the calling thread; kImageOk after
// a read that succeeded.
ImageError GetImageError();
// A short text for a cause, fit to follow the file's name.
const char* GetImageErrorText(ImageError error);
