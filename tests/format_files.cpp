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
    if (run > 0) {
      PutU8(&ops, 0xC0 | (run - 1));
      run = 0;
    }
    unsigned hash = (px[0] * 3u + px[1] * 5u + px[2] * 7u + px[3] * 11u) % 64;
    if (memcmp(index[hash], px, 4) == 0) {
      PutU8(&ops, hash);
    } else {
      memcpy(index[hash], px, 4);
      if (px[3] == previous[3]) {
        int dr = static_cast<int8_t>(px[0] - previous[0]);
        int dg = static_cast<int8_t>(px[1] - previous[1]);
        int db = static_cast<int8_t>(px[2] - previous[2]);
        int drg = dr - dg, dbg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          PutU8(&ops, 0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
        } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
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
