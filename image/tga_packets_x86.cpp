// The AVX2 forms of DecodeTgaPackets (tga_packets.h), reached through the
// table of pixel_dispatch.h; each is compiled for AVX2 alone.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pixel_dispatch.h"
#include "tga_packets.h"

namespace quillmere {

namespace {

// Index bytes: each packet is one 16-byte store, the run's byte repeated or
// the raw bytes, picked by a mask rather than a branch, and the input steps
// on by 2 or 1 + count by mask arithmetic too. Only packets longer than 16
// take a loop.
__attribute__((target("avx2"))) size_t DecodeTgaPackets1Avx2(unsigned char* dest, size_t limit,
                                                             const unsigned char* in,
                                                             size_t inBytes, size_t* done) {
  const unsigned char* p = in;
  // The last place a packet may begin. For one-byte pixels the read-ahead is 1 + 128 + 64 = 193,
  // so 200 bytes of input let packets begin at offsets 0 to 7.
  const unsigned char* stop = in + inBytes - TgaPacketReadAhead(1);
  unsigned char* out = dest;
  unsigned char* end = dest + limit;
  while (out < end && p <= stop) {
    TgaPacket packet = TgaPacketHeader(p[0]);
    size_t runMask = 0 - static_cast<size_t>(packet.isRun);  // all ones for a run
    size_t count = packet.count;
    // A packet too long for the room left is not begun: p stays on its header, so the returned
    // count leaves it out.
    if (count > static_cast<size_t>(end - out)) break;
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    __m128i run = _mm_set1_epi8(static_cast<char>(p[1]));
    // The blend looks at the top bit of each mask byte: 0xFF takes the run, 0 the raw bytes.
    __m128i pick = _mm_set1_epi8(static_cast<char>(runMask));
    __m128i bytes = _mm_blendv_epi8(raw, run, pick);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    if (count > 16) {
      // A count of 40 stores at 0, 16 and 32, ending 8 bytes past the packet; the next packet
      // writes over those bytes, or they fall in the slack.
      for (size_t i = 16; i < count; i += 16) {
        __m128i more = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1 + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_blendv_epi8(more, run, pick));
      }
    }
    out += count;
    // A run masks count - 1 away and steps 2; five raw values step 2 + 4 = 6, the header and five
    // bytes.
    p += 2 + ((count - 1) & ~runMask);  // TgaPacketBytes, without a branch
  }
  *done = out - dest;
  return p - in;
}

// 3-byte pixels: a run spreads its pixel into a 48-byte pattern (16 pixels)
// and writes it with 32-byte stores; raw pixels take the red/blue shuffle
// 16 (or, for the short packets of photographs, 5) at a time.
__attribute__((target("avx2"))) size_t DecodeTgaPackets3Avx2(unsigned char* dest, size_t limit,
                                                             const unsigned char* in,
                                                             size_t inBytes, size_t* done) {
  // A register holds five pixels and one byte, so each part takes up where the last broke off:
  // spread0 ends on index 2, spread1 begins at 1 and spread2 at 0. After 48 bytes the pattern
  // closes on a whole pixel and can repeat.
  const __m128i spread0 = _mm_setr_epi8(2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2);
  const __m128i spread1 = _mm_setr_epi8(1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1);
  const __m128i spread2 = _mm_setr_epi8(0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0);
  // Of 16 pixels in three registers, pixel 5 (bytes 15 to 17) and pixel 10 (bytes 30 to 32)
  // straddle two of them. The From masks fetch the bytes that cross: output byte 15 is input byte
  // 17, which is byte 1 of the second register. An index of -1 gives zero, so the parts can be
  // joined by OR.
  const __m128i swap0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i swap0From1 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i swap1From0 =
      _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i swap1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i swap1From2 =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i swap2From1 =
      _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i swap2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  const unsigned char* p = in;
  const unsigned char* stop = in + inBytes - TgaPacketReadAhead(3);
  unsigned char* out = dest;
  unsigned char* end = dest + 3 * limit;
  while (out < end && p <= stop) {
    TgaPacket packet = TgaPacketHeader(p[0]);
    size_t count = packet.count;
    if (count > static_cast<size_t>(end - out) / 3) break;
    if (packet.isRun) {
      __m128i pixel = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      __m128i a = _mm_shuffle_epi8(pixel, spread0);
      // Five pixels are 15 bytes, which one 16-byte store covers.
      if (count <= 5) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
      } else {
        // 32-byte stores: the pattern's three parts paired, 96 bytes a turn.
        __m128i b = _mm_shuffle_epi8(pixel, spread1), c = _mm_shuffle_epi8(pixel, spread2);
        __m256i ab = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
        __m256i ca = _mm256_inserti128_si256(_mm256_castsi128_si256(c), a, 1);
        __m256i bc = _mm256_inserti128_si256(_mm256_castsi128_si256(b), c, 1);
        // The exits stand between the stores so that none begins past the run: 20 pixels are 60
        // bytes, so ab goes to 0, ca to 32, and the loop ends as 64 >= 60, 4 bytes over.
        for (size_t at = 0, bytes = 3 * count;; at += 96) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), ab);
          if (at + 32 >= bytes) break;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32), ca);
          if (at + 64 >= bytes) break;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 64), bc);
          if (at + 96 >= bytes) break;
        }
      }
      p += TgaPacketBytes(packet, 3);
    } else {
      const unsigned char* from = p + 1;
      if (count <= 5) {
        // The shuffle leaves byte 15 zero, past even a fifth pixel, so out must advance by the
        // packet's true length for the next store to cover it.
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pixels, swap0));
      } else {
        // Each turn writes 48 bytes even if one pixel is left. The worst case is 17 pixels: 51
        // bytes wanted, 96 written, 45 over, still within kTgaPacketSlack.
        for (size_t at = 0; at < 3 * count; at += 48) {
          __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
          __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 16));
          __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at + 32));
          __m128i* to = reinterpret_cast<__m128i*>(out + at);
          _mm_storeu_si128(
              to, _mm_or_si128(_mm_shuffle_epi8(x0, swap0), _mm_shuffle_epi8(x1, swap0From1)));
          _mm_storeu_si128(to + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x0, swap1From0),
                                                             _mm_shuffle_epi8(x1, swap1)),
                                                _mm_shuffle_epi8(x2, swap1From2)));
          _mm_storeu_si128(
              to + 2, _mm_or_si128(_mm_shuffle_epi8(x1, swap2From1), _mm_shuffle_epi8(x2, swap2)));
        }
      }
      p += TgaPacketBytes(packet, 3);
    }
    out += 3 * count;
  }
  *done = (out - dest) / 3;
  return p - in;
}

// 4-byte pixels: runs are one broadcast pixel stored 32 bytes at a time,
// raw pixels shuffled 8 at a time.
__attribute__((target("avx2"))) size_t DecodeTgaPackets4Avx2(unsigned char* dest, size_t limit,
                                                             const unsigned char* in,
                                                             size_t inBytes, size_t* done) {
  // The 256-bit shuffle works within each 16-byte half, so both halves carry the same indices.
  // That suffices here, as a 4-byte pixel never straddles the halves; index 3 keeps alpha in
  // place.
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1,
                                        0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const unsigned char* p = in;
  const unsigned char* stop = in + inBytes - TgaPacketReadAhead(4);
  unsigned char* out = dest;
  unsigned char* end = dest + 4 * limit;
  while (out < end && p <= stop) {
    TgaPacket packet = TgaPacketHeader(p[0]);
    size_t count = packet.count;
    if (count > static_cast<size_t>(end - out) / 4) break;
    if (packet.isRun) {
      int32_t value;
      memcpy(&value, p + 1, 4);
      __m256i pixels = _mm256_shuffle_epi8(_mm256_set1_epi32(value), swap);
      // Nine pixels are 36 bytes and take two stores, 28 bytes over, the most this form
      // overshoots.
      for (size_t at = 0; at < 4 * count; at += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), pixels);
      }
      p += TgaPacketBytes(packet, 4);
    } else {
      for (size_t at = 0; at < 4 * count; at += 32) {
        __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1 + at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                            _mm256_shuffle_epi8(pixels, swap));
      }
      p += TgaPacketBytes(packet, 4);
    }
    out += 4 * count;
  }
  *done = (out - dest) / 4;
  return p - in;
}

// Input of at least the read-ahead, pixels of 1, 3 or 4 bytes.
size_t DecodeTgaPacketsAvx2(unsigned char* dest, size_t limit, const unsigned char* in,
                            size_t inBytes, size_t bytesPerPixel, size_t* done) {
  if (bytesPerPixel == 1) return DecodeTgaPackets1Avx2(dest, limit, in, inBytes, done);
  if (bytesPerPixel == 3) return DecodeTgaPackets3Avx2(dest, limit, in, inBytes, done);
  // Only 4 is left here, since DecodeTgaPackets sends other pixel sizes to the plain twin.
  return DecodeTgaPackets4Avx2(dest, limit, in, inBytes, done);
}

}  // namespace

void AddTgaPacketsX86(PixelLevel level, FastForms* forms) {
  // Below this level the entry is left as it was; while it is null, DecodeTgaPackets uses the
  // plain twin.
  if (level >= kPixelsAvx2) forms->decodeTgaPackets = DecodeTgaPacketsAvx2;
}

}  // namespace quillmere
