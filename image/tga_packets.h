// TGA run-length packets: the one reading of a packet's header, and the
// wide packet decoder with its plain twin.
//
// A format's run-length kernel sits with its format rather than among the
// general pixel operations, paired as those are: the twin and the operation
// that picks a form here and in tga_packets.cpp, the AVX2 forms in
// tga_packets_x86.cpp, which builds without x86 forms leave out (see
// pixel_dispatch.h). The reader calls DecodeTgaPackets, never a form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// A packet begins with a header byte: with the top bit set, one value
// follows for (header & 0x7F) + 1 equal pixels; with it clear, header + 1
// values follow, one a pixel.
struct TgaPacket {
  bool isRun;
  uint32_t count;  // pixels, 1 to 128
};

inline TgaPacket TgaPacketHeader(unsigned char header) {
  return TgaPacket{(header & 0x80) != 0, (header & 0x7fu) + 1};
}

// The bytes of a packet of values of storedBytes: its header, then one value
// or count of them (count may be cut short of the header's where the
// picture ends first).
inline size_t TgaPacketBytes(const TgaPacket& packet, size_t storedBytes) {
  return 1 + (packet.isRun ? 1 : packet.count) * storedBytes;
}

// Packets of pixels of bytesPerPixel (1, 3 or 4) bytes, 3 and 4 exchanged
// from B, G, R (, A) to R, G, B (, A). Whole packets are decoded while each
// ends at or before limit pixels and begins at least TgaPacketReadAhead
// bytes before the end of the input, so that the packet and the wide loads
// past it lie inside. The wide stores may reach kTgaPacketSlack bytes past
// the last pixel written. Returns the input bytes taken; *done gets the
// pixels written.
constexpr size_t TgaPacketReadAhead(size_t bytesPerPixel) {
  return 1 + 128 * bytesPerPixel + 64;
}
const size_t kTgaPacketSlack = 64;
size_t DecodeTgaPackets(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                        size_t bytesPerPixel, size_t* done);
size_t DecodeTgaPacketsPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                             size_t inBytes, size_t bytesPerPixel, size_t* done);

}  // namespace quillmere
