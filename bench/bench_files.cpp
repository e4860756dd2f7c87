// The files the benchmark reads, made here so that every run measures the
// same bytes: photo-like pictures (gradients under noise, so run-length
// packets are mostly raw) and flat ones (large single-colour blocks, so
// runs are long); and one written by Pillow (quantized_tga.py), whose
// packets are short and mostly runs, as a palette photo's are. The tests'
// builders (tests/test_files.h) lay out the files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench.h"
#include "test_files.h"

const FileKind kFileKinds[] = {
    // name        label                                 format depth type content grey filler rle
    {"bmp24", "BMP 24-bit", kBmp, 24, 0, kPhoto, false, false, false},
    {"bmp24f", "BMP 24-bit, rows with filler", kBmp, 24, 0, kPhoto, false, true, false},
    {"bmp32", "BMP 32-bit", kBmp, 32, 0, kPhoto, false, false, false},
    {"bmp8", "BMP 8-bit colour table", kBmp, 8, 0, kPhoto, false, false, false},
    {"bmp8g", "BMP 8-bit grey", kBmp, 8, 0, kPhoto, true, false, false},
    {"tga2_24", "TGA 2, 24-bit", kTga, 24, 2, kPhoto, false, false, false},
    {"tga2_32", "TGA 2, 32-bit", kTga, 32, 2, kPhoto, false, false, false},
    {"tga10_24p", "TGA 10, 24-bit photo", kTga, 24, 10, kPhoto, false, false, true},
    {"tga10_32p", "TGA 10, 32-bit photo", kTga, 32, 10, kPhoto, false, false, true},
    {"tga10_24f", "TGA 10, 24-bit flat", kTga, 24, 10, kFlat, false, false, true},
    {"tga10_32f", "TGA 10, 32-bit flat", kTga, 32, 10, kFlat, false, false, true},
    {"tga1", "TGA 1, 24-bit map", kTga, 8, 1, kPhoto, false, false, false},
    {"tga9p", "TGA 9, 24-bit map, photo", kTga, 8, 9, kPhoto, false, false, true},
    {"tga9q", "TGA 9, 24-bit map, Pillow photo", kTga, 8, 9, kQuantized, false, false, true},
    {"tga9f", "TGA 9, 24-bit map, flat", kTga, 8, 9, kFlat, false, false, true},
    {"pcx3p", "PCX 3 planes photo", kPcx, 3, 0, kPhoto, false, false, true},
    {"pcx3f", "PCX 3 planes flat", kPcx, 3, 0, kFlat, false, false, true},
    {"pcx1p", "PCX 1 plane + palette, photo", kPcx, 1, 0, kPhoto, false, false, true},
    {"pcx1f", "PCX 1 plane + palette, flat", kPcx, 1, 0, kFlat, false, false, true},
};
const int kFileKindCount = sizeof kFileKinds / sizeof kFileKinds[0];

static uint32_t g_noise = 2463534242u;

static unsigned Noise() {
  g_noise ^= g_noise << 13;
  g_noise ^= g_noise >> 17;
  g_noise ^= g_noise << 5;
  return g_noise;
}

static const unsigned char kFlatColours[8][4] = {
    {200, 40, 40, 255}, {40, 200, 40, 200}, {40, 40, 200, 150}, {230, 230, 60, 100},
    {20, 20, 20, 255},  {250, 250, 250, 0}, {130, 70, 200, 50}, {90, 160, 160, 220},
};

// Which flat block a pixel lies in: blocks of 256 x 128 pixels.
static int FlatBlock(int x, int y) {
  return (x / 256 + (y / 128) * 3) % 8;
}

static Picture MakeTrueColour(int width, int height, int channels, Content content) {
  Picture picture{width, height, channels, {}};
  picture.pixels.resize(static_cast<size_t>(width) * height * channels);
  unsigned char* p = picture.pixels.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char rgba[4];
      if (content == kFlat) {
        memcpy(rgba, kFlatColours[FlatBlock(x, y)], 4);
      } else {
        unsigned n = Noise();
        rgba[0] = static_cast<unsigned char>(x * 224 / width + (n & 31));
        rgba[1] = static_cast<unsigned char>(y * 224 / height + ((n >> 5) & 31));
        rgba[2] = static_cast<unsigned char>((x + y) * 112 / width + ((n >> 10) & 31));
        rgba[3] = static_cast<unsigned char>(255 - x * 200 / width - ((n >> 15) & 31));
      }
      memcpy(p, rgba, channels);
      p += channels;
    }
  }
  return picture;
}

// Colour-table pictures: indices top row first and a table of 256 RGB
// entries.
struct IndexedPicture {
  int width, height;
  Bytes indices;
  Bytes table;  // 256 x red, green, blue
};

static IndexedPicture MakeIndexed(int width, int height, Content content, bool grey) {
  IndexedPicture picture;
  picture.width = width;
  picture.height = height;
  picture.indices.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.indices[static_cast<size_t>(y) * width + x] =
          content == kFlat ? static_cast<unsigned char>(FlatBlock(x, y) * 29 + 3)
                           : static_cast<unsigned char>((x + y) / 4 + (Noise() & 15));
  for (int i = 0; i < 256; ++i) {
    picture.table.push_back(static_cast<uint8_t>(i));
    picture.table.push_back(static_cast<uint8_t>(grey ? i : 255 - i));
    picture.table.push_back(static_cast<uint8_t>(grey ? i : i * 7));
  }
  return picture;
}

// What a colour-table picture looks like: 1 channel for a grey table.
static Picture Expand(const IndexedPicture& indexed, bool grey) {
  Picture picture{indexed.width, indexed.height, grey ? 1 : 3, {}};
  if (grey) {
    picture.pixels = indexed.indices;
    return picture;
  }
  picture.pixels.resize(indexed.indices.size() * 3);
  for (size_t i = 0; i < indexed.indices.size(); ++i)
    memcpy(&picture.pixels[i * 3], &indexed.table[indexed.indices[i] * 3], 3);
  return picture;
}

// Row y of a picture of `width` values of `channels` bytes a row, as files
// store it: blue, green, red (, alpha) for 3 and 4 channels, as given for 1.
static Bytes StoredRow(const Bytes& values, int width, int channels, int y) {
  size_t rowBytes = static_cast<size_t>(width) * channels;
  const uint8_t* in = values.data() + static_cast<size_t>(y) * rowBytes;
  Bytes row(in, in + rowBytes);
  if (channels >= 3)
    for (size_t x = 0; x < rowBytes; x += channels) std::swap(row[x], row[x + 2]);
  return row;
}

// All rows as stored, bottom first.
static std::vector<Bytes> StoredRowsBottomFirst(const Bytes& values, int width, int height,
                                                int channels) {
  std::vector<Bytes> rows;
  rows.reserve(height);
  for (int y = height - 1; y >= 0; --y) rows.push_back(StoredRow(values, width, channels, y));
  return rows;
}

// The same, one after another.
static Bytes StoredPixelsBottomFirst(const Bytes& values, int width, int height, int channels) {
  Bytes all;
  for (const Bytes& row : StoredRowsBottomFirst(values, width, height, channels))
    PutBytes(&all, row);
  return all;
}

static bool WriteBytes(const char* path, const std::vector<unsigned char>& bytes) {
  FILE* file = fopen(path, "wb");
  if (!file) return false;
  bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

static bool ReadBytes(const char* path, std::vector<unsigned char>* bytes) {
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  bytes->resize(size > 0 ? static_cast<size_t>(size) : 0);
  bool got = fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
  fclose(file);
  return got;
}

// Pillow writes the file; the picture it holds comes back beside it as
// R, G, B bytes, top row first.
static bool WriteQuantizedTga(int size, const char* path, Picture* picture) {
  std::string rgbPath = std::string(path) + ".rgb";
  std::string command = std::string("/usr/bin/python3 '") + QUILLMERE_BENCH_DIR +
                        "/quantized_tga.py' " + std::to_string(size) + " '" + path + "' '" +
                        rgbPath + "'";
  if (system(command.c_str()) != 0) return false;
  *picture = Picture{size, size, 3, {}};
  bool read = ReadBytes(rgbPath.c_str(), &picture->pixels);
  remove(rgbPath.c_str());
  return read && picture->pixels.size() == static_cast<size_t>(size) * size * 3;
}

// "struct": the builders' TgaPackets function hides the name.
bool CountTgaPackets(const char* path, struct TgaPackets* counts) {
  std::vector<unsigned char> file;
  if (!ReadBytes(path, &file) || file.size() < 18) return false;
  size_t valueBytes = (file[16] + 7) / 8;
  size_t mapBytes = (file[5] | file[6] << 8) * static_cast<size_t>((file[7] + 7) / 8);
  size_t at = 18 + file[0] + (file[1] ? mapBytes : 0);
  int64_t pixels = static_cast<int64_t>(file[12] | file[13] << 8) * (file[14] | file[15] << 8);
  *counts = {0, 0, 0};
  while (counts->pixels < pixels && at < file.size()) {
    unsigned header = file[at++];
    unsigned count = (header & 0x7f) + 1;
    bool run = header & 0x80;
    at += run ? valueBytes : count * valueBytes;
    counts->packets += 1;
    counts->runs += run;
    counts->pixels += count;
  }
  return counts->pixels == pixels;
}

// BMP: 40-byte information header, rows bottom first, each padded to 4
// bytes with zeros.
static Bytes EncodeBmp(const FileKind& kind, int width, int height, Picture* picture) {
  IndexedPicture indexed;
  int channels = kind.depth / 8;
  if (kind.depth == 8) {
    indexed = MakeIndexed(width, height, kind.content, kind.greyTable);
    *picture = Expand(indexed, kind.greyTable);
  } else {
    *picture = MakeTrueColour(width, height, channels, kind.content);
  }
  Bytes rows = BmpRows(StoredRowsBottomFirst(kind.depth == 8 ? indexed.indices : picture->pixels,
                                             width, height, channels));
  if (kind.depth != 8) return BuildBmp(BmpTrueColour(width, height, kind.depth, rows));
  BmpFile f = BmpIndexed(width, height, BmpColourTable(indexed.table), rows);
  f.coloursUsed = 256;  // the count written out, not 0 for a full table
  return BuildBmp(f);
}

// TGA: no image ID, bottom-left origin, rows stored bottom first; types 9
// and 10 in packets that stay within a row, as most encoders keep them.
static Bytes EncodeTga(const FileKind& kind, int width, int height, Picture* picture) {
  uint8_t type = static_cast<uint8_t>(kind.tgaType);
  if (type == 1 || type == 9) {
    IndexedPicture indexed = MakeIndexed(width, height, kind.content, false);
    *picture = Expand(indexed, false);
    return BuildTga(TgaMapped(type, width, height, 24, StoredRow(indexed.table, 256, 3, 0),
                              StoredPixelsBottomFirst(indexed.indices, width, height, 1)));
  }
  *picture = MakeTrueColour(width, height, kind.depth / 8, kind.content);
  TgaFile f =
      TgaTrueColour(type, width, height, kind.depth,
                    StoredPixelsBottomFirst(picture->pixels, width, height, picture->channels));
  f.descriptor = kind.depth == 32 ? 8 : 0;  // alpha bits; origin bottom left
  return BuildTga(f);
}

// PCX version 5: planar scanlines top first, each plane's line of even
// length (a zero after an odd width), the 256-colour palette at the end of
// one-plane files.
static Bytes EncodePcx(const FileKind& kind, int width, int height, Picture* picture) {
  int planes = kind.depth;
  IndexedPicture indexed;
  if (planes == 1) {
    indexed = MakeIndexed(width, height, kind.content, false);
    *picture = Expand(indexed, false);
  } else {
    *picture = MakeTrueColour(width, height, planes, kind.content);
  }
  const Bytes& values = planes == 1 ? indexed.indices : picture->pixels;
  int lineBytes = width + (width & 1);
  PcxFile f = PcxPicture(width, height, planes, lineBytes);
  f.scanlines.reserve(static_cast<size_t>(height) * planes);
  for (int y = 0; y < height; ++y) {
    for (int plane = 0; plane < planes; ++plane) {
      Bytes line(lineBytes, 0);
      for (int x = 0; x < width; ++x)
        line[x] = values[(static_cast<size_t>(y) * width + x) * planes + plane];
      f.scanlines.push_back(line);
    }
  }
  if (planes == 1) f.palette = indexed.table;
  return BuildPcx(f);
}

bool WriteBenchFile(const FileKind& kind, int size, const char* path, Picture* picture) {
  if (kind.content == kQuantized) return WriteQuantizedTga(size, path, picture);
  int width = kind.rowFiller ? size - 1 : size;
  Bytes bytes;
  switch (kind.format) {
    case kBmp:
      bytes = EncodeBmp(kind, width, size, picture);
      break;
    case kTga:
      bytes = EncodeTga(kind, width, size, picture);
      break;
    case kPcx:
      bytes = EncodePcx(kind, width, size, picture);
      break;
  }
  return WriteBytes(path, bytes);
}
