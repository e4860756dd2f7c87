/* Image readers: each turns one kind of image file into a tightly packed
 * pixel buffer.
 *
 * Every reader has the same shape. On success it returns 1 and hands over a
 * malloc'ed buffer of width * height * channels bytes (release it with
 * free), rows one after another with no gap, each pixel's channels side by
 * side: 1 channel is one 8-bit value, 2 are grey and alpha, 3 are R, G, B,
 * 4 are R, G, B, A.
 * On failure it returns 0, hands over no buffer and leaves the
 * out-parameters as they were. A file that cannot be opened fails silently;
 * a file whose contents are refused is reported with one "[ERROR] " line on
 * standard output, or to the handler SetImageMessageHandler sets.
 *
 * Usable from C (C99 and later) and C++. */
#ifndef QUILLMERE_IMAGE_READERS_H
#define QUILLMERE_IMAGE_READERS_H

#include <stddef.h>
#include <stdint.h>

/* What a shared build of the library exports; everything else in it stays
 * hidden. */
#ifndef QUILLMERE_API
#if defined(__GNUC__)
#define QUILLMERE_API __attribute__((visibility("default")))
#else
#define QUILLMERE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ImageReader)(const char* fileName, unsigned char** pixels, int32_t* width,
                           int32_t* height, int32_t* channels);

/* The shape of the readers that take their picture from memory: size bytes
 * at data, read in place and never past their end. name is used only in
 * messages. Results, row order and messages are those of the file readers. */
typedef int (*MemoryImageReader)(const char* name, const unsigned char* data, size_t size,
                                 unsigned char** pixels, int32_t* width, int32_t* height,
                                 int32_t* channels);

/* BMP of 1, 2, 4 or 8 bits through a colour table (run-length encoded at 4
 * and 8 bits too), 16 or 32 bits through bit masks, 24 or 32 bits; Windows
 * and OS/2 headers. The buffer begins with the picture's bottom row. */
QUILLMERE_API int ReadBmp(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadBmpFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* Run-length encoded PCX: version 5, 8 bits per pixel in each plane; and
 * 1 bit in 1 to 4 planes, 2 or 4 bits in one (black and white, or through
 * the header's 16-colour palette). The buffer begins with the picture's
 * bottom row. */
QUILLMERE_API int ReadPcx(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadPcxFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* TGA image types 1, 2, 3, 9, 10 and 11; 16-bit grey comes out as 2
 * channels, grey then alpha. The buffer begins with the last row stored in
 * the file; each row runs from the picture's left, also in a file that
 * stores its rows from the right (origin bit 4). */
QUILLMERE_API int ReadTga(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadTgaFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* JPEG: baseline, extended and progressive (Huffman-coded), 8-bit samples,
 * every chroma subsampling. Grey comes out as 1 channel; YCbCr,
 * RGB, CMYK and YCCK as R, G, B (the Adobe form of CMYK, stored inverted,
 * is told by its marker). The pixels are those of libjpeg-turbo's accurate
 * decode. The EXIF orientation is not applied: the picture comes out as
 * stored. A file that ends early or whose data are corrupt is refused, not
 * handed out filled in. The buffer begins with the picture's bottom row. */
QUILLMERE_API int ReadJpeg(const char* fileName, unsigned char** pixels, int32_t* width,
                           int32_t* height, int32_t* channels);
QUILLMERE_API int ReadJpegFromMemory(const char* name, const unsigned char* data, size_t size,
                                     unsigned char** pixels, int32_t* width, int32_t* height,
                                     int32_t* channels);

/* PNG of every colour type and bit depth, interlaced or not. The buffer
 * begins with the picture's bottom row. Channels: grey 1, grey with a tRNS
 * key or with alpha 4 (R = G = B = grey), RGB 3 (4 with a key), palette 3
 * (4 with tRNS), RGBA 4; samples below 8 bits are scaled to 0..255, 16-bit
 * samples keep their high byte, colour chunks (gAMA, iCCP, ...) change no
 * pixel, and an animated PNG gives its default image. tRNS is taken as
 * libpng takes it: a key is matched on the bits of the picture's depth, and
 * a palette's table that is empty or longer than the palette is dropped. */
QUILLMERE_API int ReadPng(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadPngFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* QOI, 3 or 4 channels as its header says (a 3-channel file's alpha is
 * dropped), the colour space handed out as stored. A file whose operations
 * or end marker are cut short is refused. The buffer begins with the
 * picture's bottom row. */
QUILLMERE_API int ReadQoi(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadQoiFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* PNM: PBM, PGM and PPM (P1 to P6), plain and raw, 8- and 16-bit samples;
 * PBM and PGM as 1 channel, PPM as 3. Samples of maxval 255 come out as
 * they are, of maxval 65535 as their high byte, of any other maxval scaled
 * to 0..255 and rounded; a set PBM bit is black (0). The first picture of
 * the file is read. The buffer begins with the picture's bottom row. */
QUILLMERE_API int ReadPnm(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadPnmFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* GIF87a and GIF89a: the first frame, interlaced or not, through its
 * local or the global colour table, on the logical screen (grown to hold
 * the frame); the screen outside the frame and the frame's transparent
 * index have alpha 0. Channels: 4 with transparency or a frame smaller than
 * the screen, else 1 when every colour is grey, else 3. A frame whose data
 * end early or are damaged is refused. The buffer begins with the
 * picture's bottom row. */
QUILLMERE_API int ReadGif(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadGifFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* WebP, through libwebp: lossy, lossless, lossy with alpha; of an
 * animation the first frame, on its canvas (the canvas outside it
 * transparent). Channels: 4 where the picture has alpha or the frame leaves
 * part of the canvas uncovered, else 3 (R, G, B). A file cut short or
 * damaged is refused. The buffer begins with the picture's bottom row. */
QUILLMERE_API int ReadWebp(const char* fileName, unsigned char** pixels, int32_t* width,
                           int32_t* height, int32_t* channels);
QUILLMERE_API int ReadWebpFromMemory(const char* name, const unsigned char* data, size_t size,
                                     unsigned char** pixels, int32_t* width, int32_t* height,
                                     int32_t* channels);

/* PSD: the merged picture, 8 or 16 bits a sample, grey, RGB or CMYK, raw
 * or run-length coded; layers are passed over. Grey comes out as 1
 * channel, RGB and CMYK as R, G, B (CMYK as R = (255 - C)(255 - K) / 255,
 * rounded); the file's first extra channel is alpha (grey and alpha as 2
 * channels, else 4). 16-bit samples keep their high byte; colours are as
 * stored (a white matte is not undone). The buffer begins with the
 * picture's bottom row. */
QUILLMERE_API int ReadPsd(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadPsdFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* AVIF through libavif: the first image, 8 to 12 bits scaled to 8, alpha
 * un-premultiplied; R, G, B (, A), a monochrome picture as 1 channel (2
 * with alpha). Defined in every build; in one built without libavif
 * (GetImageFormat lists no AVIF row then) every file is refused as
 * unsupported. The buffer begins with the picture's bottom row. */
QUILLMERE_API int ReadAvif(const char* fileName, unsigned char** pixels, int32_t* width,
                           int32_t* height, int32_t* channels);
QUILLMERE_API int ReadAvifFromMemory(const char* name, const unsigned char* data, size_t size,
                                     unsigned char** pixels, int32_t* width, int32_t* height,
                                     int32_t* channels);

/* JPEG XL through libjxl: the first frame, its orientation applied,
 * samples as 8 bits; grey 1 channel (2 with alpha), colour R, G, B (4 with
 * alpha). Defined in every build; in one built without libjxl (GetImageFormat
 * lists no JPEG XL row then) every file is refused as unsupported. The
 * buffer begins with the picture's bottom row. */
QUILLMERE_API int ReadJxl(const char* fileName, unsigned char** pixels, int32_t* width,
                          int32_t* height, int32_t* channels);
QUILLMERE_API int ReadJxlFromMemory(const char* name, const unsigned char* data, size_t size,
                                    unsigned char** pixels, int32_t* width, int32_t* height,
                                    int32_t* channels);

/* ---- The format table ---- */

struct TextureData; /* texture_file.h */

/* One kind of file: how it is recognised and read. Rows may gain fields at
 * their end, so a program reaches them only through the pointers the
 * functions below hand out, never by stepping from one row to the next
 * itself. A pixel format has readFile and readMemory; a texture file
 * (DDS, KTX, KTX2), whose levels are uploaded as they are stored, has
 * readTextureFile and readTextureMemory instead (texture_file.h), and the
 * other pair NULL. */
typedef struct ImageFormat {
  const char* name; /* "BMP", "PCX", "TGA", ... */
  /* The endings a file name is matched by, lower case, matched in any case
   * at the name's end; the list ends with NULL. */
  const char* const* endings;
  /* 1 when size bytes at data begin as this format's files do. A test of
   * the first bytes only: it says which reader to try, not that the reader
   * will take the file. */
  int (*hasSignature)(const unsigned char* data, size_t size);
  ImageReader readFile;
  MemoryImageReader readMemory;
  int (*readTextureFile)(const char* fileName, struct TextureData* texture);
  int (*readTextureMemory)(const char* name, const unsigned char* data, size_t size,
                           struct TextureData* texture);
} ImageFormat;

/* How many formats the library reads. */
QUILLMERE_API uint32_t GetImageFormatCount(void);
/* Format i, 0 to GetImageFormatCount() - 1, in the order their signatures
 * are tried; NULL past the end. */
QUILLMERE_API const ImageFormat* GetImageFormat(uint32_t i);

/* The format whose ending the name has (any letter case); NULL when none. */
QUILLMERE_API const ImageFormat* FindImageFormat(const char* name);

/* The first format whose signature the bytes have; NULL when none. */
QUILLMERE_API const ImageFormat* SniffImageFormat(const unsigned char* data, size_t size);

/* ---- Why a read failed ---- */

typedef enum ImageError {
  kImageOk = 0,
  kImageCannotOpen,    /* the file cannot be opened (no line is printed) */
  kImageNotThisFormat, /* its signature is not this format's */
  kImageUnsupported,   /* a kind of file this reader does not read */
  kImageBadHeader,     /* header values that cannot be right */
  kImageTruncated,     /* the file ends too soon */
  kImageTooLarge,      /* the picture is larger than a reader hands out */
  kImageOutOfMemory,   /* the pixel buffer could not be allocated */
  kImageCorrupt        /* damaged data: a wrong CRC, a stream that does not decompress */
} ImageError;

/* The cause of the last failed read on the calling thread; kImageOk after
 * a read that succeeded. */
QUILLMERE_API ImageError GetImageError(void);
/* A short text for a cause, fit to follow the file's name. */
QUILLMERE_API const char* GetImageErrorText(ImageError error);

/* Where the last picture read on the calling thread begins: 1 when its
 * buffer's first row is the picture's top row, 0 when it is the bottom row
 * (BMP, PCX, JPEG, PNG, QOI, PNM, GIF, WebP, PSD, AVIF, JPEG XL always; TGA as its descriptor's origin bit says: a file
 * that stores its rows bottom first comes out top row first). 0 after a
 * failed read. */
QUILLMERE_API int GetImageTopRowFirst(void);

/* ---- Limits of the program's own ---- */

/* From this call on, every reader refuses a picture wider than maxWidth
 * pixels, higher than maxHeight, or whose pixel buffer would take more than
 * maxBytes bytes (width x height x channels as handed out; a CMYK JPEG is
 * decoded four bytes a pixel first, and that buffer counts), before it
 * allocates anything for it: the cause is kImageTooLarge, the line the
 * reader prints for a picture too large. A texture file (DDS, KTX, KTX2) is
 * held to the sides of its first level and to the block all its images
 * lie in. 0 leaves a value at the readers' own limit, as before any call,
 * and so does a maxBytes above it (2^31 - 1 bytes, the most a reader ever
 * hands out). Set them once at start-up, before loads begin: they are kept
 * in plain globals that reader threads read without a lock. */
QUILLMERE_API void SetImageLimits(uint32_t maxWidth, uint32_t maxHeight, uint64_t maxBytes);

/* ---- Where the refusal lines go ---- */

/* From this call on, every line the readers print goes to
 * handler(line, user) instead of standard output: the line without its
 * newline, valid during the call only. A NULL handler silences the readers.
 * Before any call they print each line with printf, newline and all.
 * Set it once at start-up, before loads begin: handler and user are kept in
 * plain globals that reader threads read without a lock. The handler may be
 * called from any thread that reads. A program that uses the texture
 * registry sets SetMessageHandler (texture_registry.h) instead, which sets
 * this one too. */
QUILLMERE_API void SetImageMessageHandler(void (*handler)(const char* line, void* user),
                                          void* user);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_IMAGE_READERS_H */
