// The files the benchmark reads, made here so that every run measures the
// same bytes: photo-like pictures (gradients under noise, so run-length
// packets are mostly raw) and flat ones (large single-colour blocks, so
// runs are long); and one written by Pillow (quantized_tga.py), whose
// packets are short and mostly runs, as a palette photo's are.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"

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
  std::vector<unsigned char> indices;
  unsigned char table[256][3];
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
    picture.table[i][0] = static_cast<unsigned char>(i);
    picture.table[i][1] = static_cast<unsigned char>(grey ? i : 255 - i);
    picture.table[i][2] = static_cast<unsigned char>(grey ? i : i * 7);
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
    memcpy(&picture.pixels[i * 3], indexed.table[indexed.indices[i]], 3);
  return picture;
}

static void Put16(std::vector<unsigned char>* out, unsigned value) {
  out->push_back(static_cast<unsigned char>(value));
  out->push_back(static_cast<unsigned char>(value >> 8));
}

static void Put32(std::vector<unsigned char>* out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

// A pixel as files store it: blue, green, red (, alpha).
static void PutStoredPixel(std::vector<unsigned char>* out, const unsigned char* rgba,
                           int channels) {
  out->push_back(rgba[2]);
  out->push_back(rgba[1]);
  out->push_back(rgba[0]);
  if (channels == 4) out->push_back(rgba[3]);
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

bool CountTgaPackets(const char* path, TgaPackets* counts) {
  std::vector<unsigned char> file;
  if (!ReadBytes(path, &file) || file.size() < 18) return false;
  size_t valueBytes = (file[16] + 7) / 8;
  size_t mapBytes = (file[5] | file[6] << 8) * static_cast<size_t>((file[7] + 7) / 8);
  size_t at = 18 + file[0] + (file[1] ? mapBytes : 0);
  int64_t pixels = static_cast<int64_t>(file[12] | file[13] << 8) * (file[14] | file[15] << 8);
  *counts = TgaPackets{0, 0, 0};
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

// BMP: 40-byte information header, rows bottom first, each padded to 4 bytes.
static std::vector<unsigned char> EncodeBmp(const FileKind& kind, int width, int height,
                                            Picture* picture) {
  IndexedPicture indexed;
  if (kind.depth == 8) {
    indexed = MakeIndexed(width, height, kind.content, kind.greyTable);
    *picture = Expand(indexed, kind.greyTable);
  } else {
    *picture = MakeTrueColour(width, height, kind.depth / 8, kind.content);
  }
  uint32_t rowBytes = static_cast<uint32_t>(width) * (kind.depth / 8);
  uint32_t stride = (rowBytes + 3) & ~3u;
  uint32_t offset = 54 + (kind.depth == 8 ? 1024 : 0);
  std::vector<unsigned char> out;
  out.reserve(offset + static_cast<size_t>(stride) * height);
  out.push_back('B');
  out.push_back('M');
  Put32(&out, offset + stride * height);
  Put32(&out, 0);
  Put32(&out, offset);
  Put32(&out, 40);
  Put32(&out, width);
  Put32(&out, height);
  Put16(&out, 1);
  Put16(&out, kind.depth);
  Put32(&out, 0);
  Put32(&out, stride * height);
  Put32(&out, 2835);
  Put32(&out, 2835);
  Put32(&out, kind.depth == 8 ? 256 : 0);
  Put32(&out, 0);
  if (kind.depth == 8) {
    for (int i = 0; i < 256; ++i) {
      PutStoredPixel(&out, indexed.table[i], 3);
      out.push_back(0);
    }
  }
  for (int y = height - 1; y >= 0; --y) {
    size_t start = out.size();
    if (kind.depth == 8) {
      const unsigned char* row = &indexed.indices[static_cast<size_t>(y) * width];
      out.insert(out.end(), row, row + width);
    } else {
      const unsigned char* row = &picture->pixels[static_cast<size_t>(y) * rowBytes];
      for (int x = 0; x < width; ++x)
        PutStoredPixel(&out, row + x * picture->channels, picture->channels);
    }
    out.resize(start + stride, 0);
  }
  return out;
}

// TGA run-length packets for one row of values of valueBytes each; packets
// stay within the row, as most encoders keep them.
static void PutTgaPackets(std::vector<unsigned char>* out, const unsigned char* row, int width,
                          int valueBytes) {
  auto same = [&](int a, int b) {
    return memcmp(row + a * valueBytes, row + b * valueBytes, valueBytes) == 0;
  };
  int x = 0;
  while (x < width) {
    int run = 1;
    while (x + run < width && run < 128 && same(x, x + run)) ++run;
    if (run >= 2) {
      out->push_back(static_cast<unsigned char>(0x80 | (run - 1)));
      out->insert(out->end(), row + x * valueBytes, row + (x + 1) * valueBytes);
      x += run;
      continue;
    }
    // Raw until two equal values begin a run (the first value never does).
    int start = x, count = 0;
    while (x < width && count < 128 && !(count > 0 && x + 1 < width && same(x, x + 1))) {
      ++x;
      ++count;
    }
    out->push_back(static_cast<unsigned char>(count - 1));
    out->insert(out->end(), row + start * valueBytes, row + x * valueBytes);
  }
}

// TGA: no image ID, bottom-left origin, rows stored bottom first.
static std::vector<unsigned char> EncodeTga(const FileKind& kind, int width, int height,
                                            Picture* picture) {
  bool mapped = kind.tgaType == 1 || kind.tgaType == 9;
  IndexedPicture indexed;
  if (mapped) {
    indexed = MakeIndexed(width, height, kind.content, false);
    *picture = Expand(indexed, false);
  } else {
    *picture = MakeTrueColour(width, height, kind.depth / 8, kind.content);
  }
  int valueBytes = mapped ? 1 : picture->channels;
  std::vector<unsigned char> out;
  out.reserve(18 + 768 + static_cast<size_t>(width) * height * valueBytes * 2);
  out.push_back(0);  // ID length
  out.push_back(mapped ? 1 : 0);
  out.push_back(static_cast<unsigned char>(kind.tgaType));
  Put16(&out, 0);
  Put16(&out, mapped ? 256 : 0);
  out.push_back(mapped ? 24 : 0);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, width);
  Put16(&out, height);
  out.push_back(static_cast<unsigned char>(kind.depth));
  out.push_back(kind.depth == 32 ? 8 : 0);  // alpha bits; origin bottom left
  if (mapped)
    for (int i = 0; i < 256; ++i) PutStoredPixel(&out, indexed.table[i], 3);
  std::vector<unsigned char> stored(static_cast<size_t>(width) * valueBytes);
  for (int y = height - 1; y >= 0; --y) {
    if (mapped) {
      memcpy(stored.data(), &indexed.indices[static_cast<size_t>(y) * width], width);
    } else {
      const unsigned char* row = &picture->pixels[static_cast<size_t>(y) * width * valueBytes];
      for (int x = 0; x < width; ++x) {
        unsigned char* p = &stored[x * valueBytes];
        p[0] = row[x * valueBytes + 2];
        p[1] = row[x * valueBytes + 1];
        p[2] = row[x * valueBytes + 0];
        if (valueBytes == 4) p[3] = row[x * valueBytes + 3];
      }
    }
    if (kind.runLength)
      PutTgaPackets(&out, stored.data(), width, valueBytes);
    else
      out.insert(out.end(), stored.begin(), stored.end());
  }
  return out;
}

// PCX run-length code for one plane line: runs of up to 63, values of
// 0xC0 and above always as runs.
static void PutPcxLine(std::vector<unsigned char>* out, const unsigned char* line, int length) {
  int i = 0;
  while (i < length) {
    unsigned char value = line[i];
    int n = 1;
    while (i + n < length && n < 63 && line[i + n] == value) ++n;
    if (n > 1 || value >= 0xC0) out->push_back(static_cast<unsigned char>(0xC0 | n));
    out->push_back(value);
    i += n;
  }
}

// PCX version 5: planar scanlines top first, the 256-colour palette at the
// end of one-plane files.
static std::vector<unsigned char> EncodePcx(const FileKind& kind, int width, int height,
                                            Picture* picture) {
  int planes = kind.depth;
  IndexedPicture indexed;
  if (planes == 1) {
    indexed = MakeIndexed(width, height, kind.content, false);
    *picture = Expand(indexed, false);
  } else {
    *picture = MakeTrueColour(width, height, planes, kind.content);
  }
  int lineBytes = width + (width & 1);  // each plane's line is even
  std::vector<unsigned char> out(128, 0);
  out[0] = 10;
  out[1] = 5;
  out[2] = 1;
  out[3] = 8;
  out[8] = static_cast<unsigned char>(width - 1);
  out[9] = static_cast<unsigned char>((width - 1) >> 8);
  out[10] = static_cast<unsigned char>(height - 1);
  out[11] = static_cast<unsigned char>((height - 1) >> 8);
  out[12] = out[14] = 72;
  out[65] = static_cast<unsigned char>(planes);
  out[66] = static_cast<unsigned char>(lineBytes);
  out[67] = static_cast<unsigned char>(lineBytes >> 8);
  out[68] = 1;
  std::vector<unsigned char> line(lineBytes, 0);
  for (int y = 0; y < height; ++y) {
    for (int plane = 0; plane < planes; ++plane) {
      for (int x = 0; x < width; ++x)
        line[x] = planes == 1
                      ? indexed.indices[static_cast<size_t>(y) * width + x]
                      : picture->pixels[(static_cast<size_t>(y) * width + x) * planes + plane];
      PutPcxLine(&out, line.data(), lineBytes);
    }
  }
  if (planes == 1) {
    out.push_back(12);
    for (int i = 0; i < 256; ++i) out.insert(out.end(), indexed.table[i], indexed.table[i] + 3);
  }
  return out;
}

bool WriteBenchFile(const FileKind& kind, int size, const char* path, Picture* picture) {
  if (kind.content == kQuantized) return WriteQuantizedTga(size, path, picture);
  int width = kind.rowFiller ? size - 1 : size;
  std::vector<unsigned char> bytes;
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
