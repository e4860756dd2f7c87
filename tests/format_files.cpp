/*
 * Builds QOI, GIF, WebP and PSD data in memory by appending bytes to a buffer, with header values
 * taken as they come. Small functions make the parts and outer ones wrap them: EncodeQoi ends in
 * QoiFile, PsdOf goes through PsdData to BuildPsd, and GifImage cuts EncodeGifLzw's codes into
 * sub-blocks for a caller to pass to GifFile. The GIF codes rest on BitPacker and CodeWidth, which
 * PackGifCodes steps together, one code at a time. Nothing is kept between calls.
 */
#include "format_files.h"

#include <cstring>

namespace {

void PutBe32(Bytes* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) PutU8(out, (value >> shift) & 0xff);
}

}  // namespace

// --- QOI ---------------------------------------------------------------------

Bytes QoiFile(uint32_t width, uint32_t height, unsigned channels, unsigned colourSpace,
              const Bytes& operations) {
  Bytes file = {'q', 'o', 'i', 'f'};
  PutBe32(&file, width);
  PutBe32(&file, height);
  PutU8(&file, channels);
  PutU8(&file, colourSpace);
  PutBytes(&file, operations);
  PutBytes(&file, {0, 0, 0, 0, 0, 0, 0, 1});
  return file;
}

Bytes EncodeQoi(const Bytes& pixels, uint32_t width, uint32_t height, unsigned channels,
                unsigned colourSpace) {
  Bytes ops;
  uint8_t index[64][4] = {};
  uint8_t previous[4] = {0, 0, 0, 255};
  unsigned run = 0;
  size_t count = size_t{width} * height;
  for (size_t i = 0; i < count; ++i) {
    // With 3 channels alpha is copied from the previous pixel and so stays 255: it still takes
    // part in the hash, but the 0xFF operation is never written.
    uint8_t px[4] = {pixels[i * channels], pixels[i * channels + 1], pixels[i * channels + 2],
                     channels == 4 ? pixels[i * channels + 3] : previous[3]};
    if (memcmp(px, previous, 4) == 0) {
      // Runs of up to 62: 63 and 64 would be the two 8-bit tags.
      if (++run == 62 || i + 1 == count) {
        PutU8(&ops, 0xC0 | (run - 1));
        run = 0;
      }
      continue;
    }
    // The waiting run stands for pixels before this one, so it must go out first; a run of 5 is
    // 0xC4.
    if (run > 0) {
      PutU8(&ops, 0xC0 | (run - 1));
      run = 0;
    }
    // The decoder fills the same 64 slots by the same hash, so a match needs only the slot number:
    // opaque black gives 255 * 11 = 2805, slot 53.
    unsigned hash = (px[0] * 3u + px[1] * 5u + px[2] * 7u + px[3] * 11u) % 64;
    if (memcmp(index[hash], px, 4) == 0) {
      PutU8(&ops, hash);
    } else {
      memcpy(index[hash], px, 4);
      if (px[3] == previous[3]) {
        // The differences wrap at 8 bits, as the decoder's additions do: from 255 to 0 is +1, not
        // -255.
        int dr = static_cast<int8_t>(px[0] - previous[0]);
        int dg = static_cast<int8_t>(px[1] - previous[1]);
        int db = static_cast<int8_t>(px[2] - previous[2]);
        int drg = dr - dg, dbg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          PutU8(&ops, 0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
        } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
          // Red and blue are stored relative to green: differences of 10, 8, 5 give dg 8, drg 2,
          // dbg -3, and the bytes 0xA8 0xA5.
          PutU8(&ops, 0x80 | (dg + 32));
          PutU8(&ops, (drg + 8) << 4 | (dbg + 8));
        } else {
          PutBytes(&ops, {0xFE, px[0], px[1], px[2]});
        }
      } else {
        PutBytes(&ops, {0xFF, px[0], px[1], px[2], px[3]});
      }
    }
    memcpy(previous, px, 4);
  }
  return QoiFile(width, height, channels, colourSpace, ops);
}

// --- GIF ---------------------------------------------------------------------

namespace {

struct BitPacker {
  Bytes out;
  uint32_t bits = 0;
  unsigned held = 0;
  // Fewer than 8 bits are held on entry, so a 12-bit code fits easily. A code must fit its width,
  // or it would run into the next one. Codes 4, 1, 5 of 3 bits make 0x14C: the byte 0x4C, then
  // 0x01 from Finish.
  void Put(unsigned code, unsigned width) {
    bits |= code << held;
    held += width;
    while (held >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      held -= 8;
    }
  }
  Bytes Finish() {
    if (held > 0) out.push_back(static_cast<uint8_t>(bits));
    return out;
  }
};

// The code width after each code, as the decoder grows it.
struct CodeWidth {
  unsigned minCodeBits, width, next;
  bool first;
  explicit CodeWidth(unsigned bits) : minCodeBits(bits) { Clear(); }
  void Clear() {
    width = minCodeBits + 1;
    next = (1u << minCodeBits) + 2;
    first = true;
  }
  // The first code after a clear adds no entry, having no string before it to extend. With 2-bit
  // roots the codes 4, 1, 2, 3 take next from 6 to 8, so the code after them is 4 bits wide.
  void After(unsigned code) {
    if (code == 1u << minCodeBits) return Clear();
    if (!first && next < 4096) ++next;
    first = false;
    if (next == 1u << width && width < 12) ++width;
  }
};

// The table bytes padded to 2^n entries, and the flag bits that say so.
Bytes PaddedTable(const Bytes& table, unsigned* flags) {
  *flags = 0;
  if (table.empty()) return {};
  // The exponent less one, as the flags store it: 4 colours give 1 and flags 0x81, 5 colours give
  // 2 and a table of 8. It has three bits, so 256 colours are the most.
  unsigned size = 0;
  while ((2u << size) * 3 < table.size()) ++size;
  Bytes padded = table;
  padded.resize((2u << size) * 3, 0);
  *flags = 0x80 | size;
  return padded;
}

}  // namespace

Bytes PackGifCodes(unsigned minCodeBits, const std::vector<unsigned>& codes) {
  BitPacker packer;
  CodeWidth width(minCodeBits);
  for (unsigned code : codes) {
    // The width is read before After sees the code, since a code can only widen those that follow
    // it.
    packer.Put(code, width.width);
    width.After(code);
  }
  return packer.Finish();
}

// Indices must be below 1 << minCodeBits, as the next two codes are clear and end. Indices 1, 1, 1
// with 2-bit roots give 4, 1, 6, 5: code 6 is the string 1, 1, added when the first 1 went out.
Bytes EncodeGifLzw(unsigned minCodeBits, const Bytes& indices) {
  const unsigned clear = 1u << minCodeBits;
  std::vector<unsigned> codes = {clear};
  // The table: (string's code, next index) to the longer string's code.
  std::vector<int> table;
  unsigned next = clear + 2;
  auto reset = [&]() {
    table.assign(4096 * 256, -1);
    next = clear + 2;
  };
  reset();
  int current = -1;
  for (uint8_t index : indices) {
    if (current < 0) {
      current = index;
      continue;
    }
    int longer = table[size_t(current) * 256 + index];
    if (longer >= 0) {
      current = longer;
      continue;
    }
    codes.push_back(static_cast<unsigned>(current));
    if (next < 4096) {
      table[size_t(current) * 256 + index] = static_cast<int>(next++);
    } else {
      // The pending code has already gone out under the old table; index, a root, starts the next
      // string and so needs nothing from it.
      codes.push_back(clear);
      reset();
    }
    current = index;
  }
  if (current >= 0) codes.push_back(static_cast<unsigned>(current));
  codes.push_back(clear + 1);
  return PackGifCodes(minCodeBits, codes);
}

// The step must be at least 1 for the loop to advance, and at most 255 as the length is one byte.
// Empty data give the end block alone.
Bytes GifSubBlocks(const Bytes& data, size_t most) {
  Bytes out;
  for (size_t at = 0; at < data.size(); at += most) {
    size_t n = data.size() - at < most ? data.size() - at : most;
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
  }
  out.push_back(0);
  return out;
}

Bytes GifFile(uint16_t screenWidth, uint16_t screenHeight, const Bytes& globalTable,
              const Bytes& blocks) {
  Bytes file = {'G', 'I', 'F', '8', '9', 'a'};
  PutU16(&file, screenWidth);
  PutU16(&file, screenHeight);
  unsigned flags;
  Bytes table = PaddedTable(globalTable, &flags);
  PutBytes(&file, {uint8_t(flags), 0, 0});
  PutBytes(&file, table);
  PutBytes(&file, blocks);
  file.push_back(0x3B);
  return file;
}

Bytes GifImage(uint16_t left, uint16_t top, uint16_t width, uint16_t height, bool interlaced,
               const Bytes& localTable, unsigned minCodeBits, const Bytes& indices) {
  Bytes out = {0x2C};
  PutU16(&out, left);
  PutU16(&out, top);
  PutU16(&out, width);
  PutU16(&out, height);
  unsigned flags;
  Bytes table = PaddedTable(localTable, &flags);
  // Interlacing only sets a bit here; the rows are not reordered, so the caller passes them in
  // pass order.
  out.push_back(static_cast<uint8_t>(flags | (interlaced ? 0x40 : 0)));
  PutBytes(&out, table);
  out.push_back(static_cast<uint8_t>(minCodeBits));
  PutBytes(&out, GifSubBlocks(EncodeGifLzw(minCodeBits, indices)));
  return out;
}

// Index 0 can be transparent, so a negative number stands for none.
Bytes GifControl(int transparent) {
  return {0x21,
          0xF9,
          4,
          uint8_t(transparent >= 0 ? 1 : 0),
          0,
          0,
          uint8_t(transparent >= 0 ? transparent : 0),
          0};
}

// --- WebP --------------------------------------------------------------------

Bytes WebpChunk(const char* name, const Bytes& payload) {
  Bytes chunk(name, name + 4);
  PutU32(&chunk, static_cast<uint32_t>(payload.size()));
  PutBytes(&chunk, payload);
  // The pad is not in the length just written, but it counts in the RIFF size: a payload of 5
  // makes a chunk of 14 bytes and a RIFF size of 18.
  if (payload.size() % 2) PutU8(&chunk, 0);
  return chunk;
}

Bytes WebpFile(const Bytes& chunks) {
  Bytes file = {'R', 'I', 'F', 'F'};
  PutU32(&file, static_cast<uint32_t>(4 + chunks.size()));
  PutBytes(&file, {'W', 'E', 'B', 'P'});
  PutBytes(&file, chunks);
  return file;
}

namespace {

// VP8L packs its fields from the low bit of each byte up.
struct BitWriter {
  Bytes bytes;
  unsigned used = 0;  // bits of the last byte taken
  void Put(uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
      if (used == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << used);
      used = (used + 1) % 8;
    }
  }
};

}  // namespace

Bytes WebpOneColourLossless(uint32_t width, uint32_t height, bool alpha, uint8_t r, uint8_t g,
                            uint8_t b, uint8_t a) {
  BitWriter w;
  w.Put(0x2F, 8);  // the signature
  // Sizes are stored less one, so 14 bits reach from 1 to 16384.
  w.Put(width - 1, 14);
  w.Put(height - 1, 14);
  w.Put(alpha ? 1 : 0, 1);
  w.Put(0, 3);  // version
  w.Put(0, 1);  // no transform
  w.Put(0, 1);  // no colour cache
  w.Put(0, 1);  // one group of prefix codes for the whole picture
  // Green, red, blue, alpha, distance: each a "simple" code of one 8-bit
  // symbol, which takes no bits to read.
  const uint8_t symbols[5] = {g, r, b, a, 0};
  for (uint8_t symbol : symbols) {
    w.Put(1, 1);  // simple
    w.Put(0, 1);  // one symbol
    w.Put(1, 1);  // of 8 bits
    w.Put(symbol, 8);
  }
  return w.bytes;
}

Bytes WebpLossyFrame(uint16_t width, uint16_t height, const Bytes& data) {
  // The frame tag: key frame (bit 0 clear), version 0, shown (bit 4), the
  // first partition's size from bit 5; then the start code.
  Bytes payload = {0x30, 0x00, 0x00, 0x9D, 0x01, 0x2A};
  PutU16(&payload, width & 0x3FFF);
  PutU16(&payload, height & 0x3FFF);
  PutBytes(&payload, data);
  return payload;
}

// --- PSD ---------------------------------------------------------------------

namespace {

void PutBe16(Bytes* out, unsigned value) {
  PutU8(out, (value >> 8) & 0xff);
  PutU8(out, value & 0xff);
}

}  // namespace

Bytes BuildPsd(const PsdFile& f) {
  Bytes file = {'8', 'B', 'P', 'S'};
  PutBe16(&file, f.version);
  PutBytes(&file, Bytes(6, 0));
  PutBe16(&file, f.channels);
  PutBe32(&file, f.height);
  PutBe32(&file, f.width);
  PutBe16(&file, f.depth);
  PutBe16(&file, f.mode);
  // An empty section still writes its length, four zero bytes, or the fields after it would be
  // read as a length.
  for (const Bytes* section : {&f.modeData, &f.resources, &f.layers}) {
    PutBe32(&file, static_cast<uint32_t>(section->size()));
    PutBytes(&file, *section);
  }
  PutBe16(&file, f.compression);
  PutBytes(&file, f.data);
  return file;
}

Bytes PackBits(const Bytes& row) {
  Bytes out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 3) {
      // A repeat of n is stored as 257 - n, so 3 to 128 become 254 to 129; the bytes 5 5 5 1 2
      // code as 254 5 1 1 2.
      PutU8(&out, 257 - run);
      PutU8(&out, row[i]);
      i += run;
      continue;
    }
    // Literals up to the next run of 3 or the 128th byte.
    size_t start = i;
    // At least one byte is taken, since a run of 3 at the start was handled above. A run of 2
    // stays among the literals.
    while (i < row.size() && i - start < 128) {
      if (i + 2 < row.size() && row[i] == row[i + 1] && row[i] == row[i + 2]) break;
      ++i;
    }
    PutU8(&out, i - start - 1);
    out.insert(out.end(), row.begin() + start, row.begin() + i);
  }
  return out;
}

Bytes PsdData(const std::vector<Bytes>& planes, uint32_t height, bool runLength) {
  Bytes data;
  if (!runLength) {
    for (const Bytes& plane : planes) PutBytes(&data, plane);
    return data;
  }
  // The counts of all rows of all planes come before the first coded row, so the two are gathered
  // apart. The height must not be 0, and a coded row must fit a 16-bit count.
  Bytes counts, codes;
  for (const Bytes& plane : planes) {
    size_t rowBytes = plane.size() / height;
    for (uint32_t y = 0; y < height; ++y) {
      Bytes coded =
          PackBits(Bytes(plane.begin() + y * rowBytes, plane.begin() + (y + 1) * rowBytes));
      PutBe16(&counts, static_cast<unsigned>(coded.size()));
      PutBytes(&codes, coded);
    }
  }
  return Join({counts, codes});
}

// The width goes only into the header: PsdData takes the row length from the plane's size over
// height, so the planes must match the size given.
Bytes PsdOf(const std::vector<Bytes>& planes, uint32_t width, uint32_t height, uint16_t depth,
            uint16_t mode, bool runLength) {
  PsdFile f;
  f.channels = static_cast<uint16_t>(planes.size());
  f.width = width;
  f.height = height;
  f.depth = depth;
  f.mode = mode;
  f.compression = runLength ? 1 : 0;
  f.data = PsdData(planes, height, runLength);
  return BuildPsd(f);
}
