/*
 * Assembles image files in memory by appending to byte vectors; nothing is read from or written to
 * disk. A caller takes a field struct, often from a helper that presets the common fields, changes
 * what it wants and passes it to the matching builder. The builders append header, tables and
 * image data strictly in file order, so a field's offset follows from what was appended before it,
 * and resize pads or cuts where a fixed offset must be reached. No state is shared between calls,
 * and no field is checked for consistency.
 */
#include "test_files.h"

#include <cstring>

// Keeps the low 8 bits, so a larger value wraps: 300 is stored as 44.
void PutU8(Bytes* out, unsigned value) {
  out->push_back(static_cast<uint8_t>(value));
}
// Bits above the 16th are dropped: 0x12345 is stored as 45 23.
void PutU16(Bytes* out, unsigned value) {
  PutU8(out, value & 0xff);
  PutU8(out, (value >> 8) & 0xff);
}
void PutU32(Bytes* out, uint32_t value) {
  PutU16(out, value & 0xffff);
  PutU16(out, value >> 16);
}
// more must not be the vector out points to, because insert does not accept a range from the
// vector it is growing.
void PutBytes(Bytes* out, const Bytes& more) {
  out->insert(out->end(), more.begin(), more.end());
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) PutBytes(&all, part);
  return all;
}

// Works on its own copy, so the caller's bytes stay whole. Without the size test, resize would
// lengthen a short file with zeros.
Bytes Cut(Bytes bytes, size_t size) {
  if (size < bytes.size()) bytes.resize(size);
  return bytes;
}

Bytes Noise(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (uint8_t& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on every platform.
    // The byte comes from the top bits because the low bits of such a generator repeat after short
    // periods.
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

// --- BMP ---------------------------------------------------------------------

Bytes BuildBmp(const BmpFile& f) {
  uint32_t infoBytes = f.headerSize < 0x10000 ? f.headerSize : 40;
  // Where the rows really land, whatever pixelOffset claims. With the defaults this is 14 + 40 =
  // 54, and the total is 58.
  uint64_t rowsStart = 14 + infoBytes + f.colourTable.size() + f.gap;
  uint64_t total = rowsStart + f.pixels.size();
  Bytes file = {'B', 'M'};
  // Any negative value counts as automatic, here and for the two fields below.
  PutU32(&file, static_cast<uint32_t>(f.fileSize >= 0 ? f.fileSize : total));
  PutU32(&file, 0);
  PutU32(&file, static_cast<uint32_t>(f.pixelOffset >= 0 ? f.pixelOffset : rowsStart));
  Bytes info;
  PutU32(&info, f.headerSize);
  PutU32(&info, static_cast<uint32_t>(f.width));
  PutU32(&info, static_cast<uint32_t>(f.height));
  PutU16(&info, f.planes);
  PutU16(&info, f.bitsPerPixel);
  PutU32(&info, f.compression);
  PutU32(&info, static_cast<uint32_t>(f.imageSize >= 0 ? f.imageSize : f.pixels.size()));
  PutU32(&info, 2835);  // 72 dots per inch
  PutU32(&info, 2835);
  PutU32(&info, f.coloursUsed);
  PutU32(&info, f.coloursImportant);
  PutBytes(&info, f.masks);
  // Makes the header exactly as long as rowsStart assumed; a size of 12, for example, keeps just
  // the size, width and height fields.
  info.resize(infoBytes, 0);
  PutBytes(&file, info);
  PutBytes(&file, f.colourTable);
  file.insert(file.end(), f.gap, f.gapByte);
  PutBytes(&file, f.pixels);
  return file;
}

Bytes BuildCoreBmp(uint16_t width, uint16_t height, uint16_t bits, const Bytes& table,
                   const Bytes& rows, int64_t pixelOffset) {
  // A table of two 3-byte entries puts the rows at 14 + 12 + 6 = 32.
  uint32_t rowsStart = 14 + 12 + static_cast<uint32_t>(table.size());
  Bytes file = {'B', 'M'};
  PutU32(&file, rowsStart + static_cast<uint32_t>(rows.size()));
  PutU32(&file, 0);
  PutU32(&file, pixelOffset >= 0 ? static_cast<uint32_t>(pixelOffset) : rowsStart);
  PutU32(&file, 12);
  for (unsigned field : {unsigned{width}, unsigned{height}, 1u, unsigned{bits}})
    PutU16(&file, field);
  PutBytes(&file, table);
  PutBytes(&file, rows);
  return file;
}

Bytes BmpRows(const std::vector<Bytes>& rows, uint8_t filler) {
  Bytes all;
  for (const Bytes& row : rows) {
    PutBytes(&all, row);
    // The outer % 4 turns a filler of 4 into 0 for rows already aligned: 3 bytes get 1 more, 4
    // bytes get none.
    all.insert(all.end(), (4 - row.size() % 4) % 4, filler);
  }
  return all;
}

Bytes BmpGreyTable() {
  Bytes table;
  for (unsigned i = 0; i < 256; ++i) PutBytes(&table, {uint8_t(i), uint8_t(i), uint8_t(i), 0});
  return table;
}

Bytes BmpColourTable(const Bytes& rgb) {
  Bytes table;
  // An incomplete triple at the end is left out: 7 bytes give two entries.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    PutBytes(&table, {rgb[i + 2], rgb[i + 1], rgb[i], 0});
  return table;
}

BmpFile BmpTrueColour(int32_t width, int32_t height, uint16_t bitsPerPixel, const Bytes& pixels) {
  BmpFile f;
  f.width = width;
  f.height = height;
  f.bitsPerPixel = bitsPerPixel;
  f.pixels = pixels;
  return f;
}

BmpFile BmpIndexed(int32_t width, int32_t height, const Bytes& colourTable, const Bytes& pixels) {
  BmpFile f = BmpTrueColour(width, height, 8, pixels);
  f.colourTable = colourTable;
  // 0 stands for a full table, as encoders write it.
  f.coloursUsed = colourTable.size() == 4 * 256 ? 0 : static_cast<uint32_t>(colourTable.size() / 4);
  return f;
}

// --- PCX ---------------------------------------------------------------------

Bytes PcxRuns(const Bytes& line) {
  Bytes out;
  for (size_t i = 0; i < line.size();) {
    uint8_t value = line[i];
    size_t n = 1;
    while (i + n < line.size() && n < 63 && line[i + n] == value) ++n;
    // The low six bits hold the count, hence the limit of 63. A lone value of 0xC0 or more needs a
    // count of 1 in front, or it would itself be read as a count. For example, 05 05 05 C1 07
    // becomes C3 05 C1 C1 07.
    if (n > 1 || value >= 0xC0) out.push_back(static_cast<uint8_t>(0xC0 | n));
    out.push_back(value);
    i += n;
  }
  return out;
}

Bytes BuildPcx(const PcxFile& f) {
  Bytes file;
  PutU8(&file, f.manufacturer);
  PutU8(&file, f.version);
  PutU8(&file, f.encoding);
  PutU8(&file, f.bitsPerPixel);
  PutU16(&file, f.xmin);
  PutU16(&file, f.ymin);
  PutU16(&file, f.xmax);
  PutU16(&file, f.ymax);
  PutU16(&file, f.hdpi);
  PutU16(&file, f.vdpi);
  PutBytes(&file, f.headerPalette);
  file.resize(65, 0);  // the header palette is 48 bytes; byte 64 is reserved
  PutU8(&file, f.planes);
  PutU16(&file, f.bytesPerLine);
  PutU16(&file, f.paletteInfo);
  file.resize(128, 0);
  // Empty data falls back to the scanlines, so a file without image data needs both empty.
  if (!f.data.empty()) {
    PutBytes(&file, f.data);
  } else {
    for (const Bytes& line : f.scanlines) PutBytes(&file, PcxRuns(line));
  }
  if (f.endPalette) {
    PutU8(&file, f.paletteMarker);
    if (!f.palette.empty()) {
      PutBytes(&file, f.palette);
    } else {
      for (unsigned i = 0; i < 256; ++i) file.insert(file.end(), 3, static_cast<uint8_t>(i));
    }
  }
  PutBytes(&file, f.tail);
  return file;
}

PcxFile PcxPicture(int width, int height, int planes, int bytesPerLine) {
  PcxFile f;
  // Bounds are inclusive, so width 1 gives xmax 0, and width 0 wraps to 65535.
  f.xmax = static_cast<uint16_t>(width - 1);
  f.ymax = static_cast<uint16_t>(height - 1);
  f.planes = static_cast<uint8_t>(planes);
  f.bytesPerLine = static_cast<uint16_t>(bytesPerLine);
  // Removes the struct's default line, which would otherwise precede the lines the caller appends.
  f.scanlines.clear();
  f.endPalette = planes == 1;
  return f;
}

// --- TGA ---------------------------------------------------------------------

Bytes TgaPackets(const Bytes& values, int valueBytes, int rowValues) {
  Bytes out;
  // Bytes that do not fill a last value are ignored.
  size_t count = valueBytes > 0 ? values.size() / valueBytes : 0;
  auto same = [&](size_t a, size_t b) {
    return memcmp(&values[a * valueBytes], &values[b * valueBytes], valueBytes) == 0;
  };
  auto put = [&](uint8_t head, size_t first, size_t n) {
    out.push_back(head);
    out.insert(out.end(), values.begin() + first * valueBytes,
               values.begin() + (first + n) * valueBytes);
  };
  // Without a row length all values form one row. A step of 0 cannot loop forever, as it arises
  // only when count is 0 and the loop is never entered.
  size_t row = rowValues > 0 ? static_cast<size_t>(rowValues) : count;
  for (size_t rowStart = 0; rowStart < count; rowStart += row) {
    size_t rowEnd = rowStart + row < count ? rowStart + row : count;
    for (size_t x = rowStart; x < rowEnd;) {
      size_t run = 1;
      while (x + run < rowEnd && run < 128 && same(x, x + run)) ++run;
      // Packet heads store the count less one, with the top bit marking a run. One-byte values 1 2
      // 3 3 3 in one row become 01 01 02 82 03: a raw packet of two, then a run of three.
      if (run >= 2) {
        put(static_cast<uint8_t>(0x80 | (run - 1)), x, 1);
        x += run;
        continue;
      }
      // Raw until two equal values could begin a run.
      size_t n = 1;
      while (x + n < rowEnd && n < 128 && !(x + n + 1 < rowEnd && same(x + n, x + n + 1))) ++n;
      put(static_cast<uint8_t>(n - 1), x, n);
      x += n;
    }
  }
  return out;
}

Bytes BuildTga(const TgaFile& f) {
  // Rounds up to whole bytes, so 15-bit entries take 2. With 0 bits the automatic map length is 0,
  // which avoids dividing by zero.
  int entryBytes = (f.mapEntryBits + 7) / 8;
  int mapLength = f.mapLength >= 0 ? f.mapLength
                  : entryBytes > 0 ? static_cast<int>(f.colourMap.size() / entryBytes)
                                   : 0;
  // A map length set above 0 also makes the type 1, even when no map bytes follow.
  int mapType = f.mapType >= 0 ? f.mapType : (!f.colourMap.empty() || mapLength > 0 ? 1 : 0);
  Bytes file;
  PutU8(&file, f.idLength >= 0 ? f.idLength : static_cast<unsigned>(f.imageId.size()));
  PutU8(&file, mapType);
  PutU8(&file, f.imageType);
  PutU16(&file, f.mapFirst);
  PutU16(&file, mapLength);
  PutU8(&file, f.mapEntryBits);
  PutU16(&file, f.xOrigin);
  PutU16(&file, f.yOrigin);
  PutU16(&file, f.width);
  PutU16(&file, f.height);
  PutU8(&file, f.pixelBits);
  PutU8(&file, f.descriptor);
  PutBytes(&file, f.imageId);
  PutBytes(&file, f.colourMap);
  if (!f.packets.empty()) {
    PutBytes(&file, f.packets);
  } else if (f.imageType == 9 || f.imageType == 10) {
    PutBytes(&file, TgaPackets(f.pixels, (f.pixelBits + 7) / 8, f.width));
  } else {
    PutBytes(&file, f.pixels);
  }
  PutBytes(&file, f.tail);
  return file;
}

TgaFile TgaTrueColour(uint8_t imageType, uint16_t width, uint16_t height, uint8_t pixelBits,
                      const Bytes& pixels) {
  TgaFile f;
  f.imageType = imageType;
  f.width = width;
  f.height = height;
  f.pixelBits = pixelBits;
  f.pixels = pixels;
  return f;
}

TgaFile TgaMapped(uint8_t imageType, uint16_t width, uint16_t height, uint8_t mapEntryBits,
                  const Bytes& colourMap, const Bytes& indices) {
  TgaFile f = TgaTrueColour(imageType, width, height, 8, indices);
  f.mapEntryBits = mapEntryBits;
  f.colourMap = colourMap;
  return f;
}
