/*
 * Turns run-length packets into pixels through a wide form from the FastForms table or the plain
 * loop here; both stop before the same packet, so the counts agree whichever ran.
 */
#include "tga_packets.h"

#include <cstring>

#include "pixel_dispatch.h"

namespace quillmere {

size_t DecodeTgaPacketsPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                             size_t inBytes, size_t bytesPerPixel, size_t* done) {
  size_t taken = 0, written = 0;
  const size_t readAhead = TgaPacketReadAhead(bytesPerPixel);
  while (written < limit && inBytes - taken >= readAhead) {
    const unsigned char* values = in + taken + 1;
    TgaPacket packet = TgaPacketHeader(in[taken]);
    // A packet that would pass limit stays unread, with taken still at its header for the caller.
    if (packet.count > limit - written) break;
    for (size_t i = 0; i < packet.count; ++i) {
      const unsigned char* from = values + (packet.isRun ? 0 : i * bytesPerPixel);
      unsigned char* to = dest + (written + i) * bytesPerPixel;
      memcpy(to, from, bytesPerPixel);
      if (bytesPerPixel >= 3) {
        to[0] = from[2];
        to[2] = from[0];
      }
    }
    taken += TgaPacketBytes(packet, bytesPerPixel);
    written += packet.count;
  }
  *done = written;
  return taken;
}

size_t DecodeTgaPackets(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                        size_t bytesPerPixel, size_t* done) {
  const FastForms& forms = FastFormsInUse();
  // The wide forms step back from the input's end by the read-ahead, which on shorter input would
  // land before its start.
  if (forms.decodeTgaPackets && inBytes >= TgaPacketReadAhead(bytesPerPixel) &&
      (bytesPerPixel == 1 || bytesPerPixel == 3 || bytesPerPixel == 4)) {
    return forms.decodeTgaPackets(dest, limit, in, inBytes, bytesPerPixel, done);
  }
  return DecodeTgaPacketsPlain(dest, limit, in, inBytes, bytesPerPixel, done);
}

}  // namespace quillmere
