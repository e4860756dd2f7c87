// The AVX2 form of DecodePcxCodes (pcx_codes.h), reached through the table
// of pixel_dispatch.h. Besides AVX2 it counts and walks bits with BMI1 and
// POPCNT, so it is compiled for those three and taken only where the
// processor reports all of them.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "pcx_codes.h"
#include "pixel_dispatch.h"

namespace quillmere {

namespace {

// The code bytes of a 64-byte window that begins at a code: of each stretch
// of bytes with both top bits set, the first, third, fifth... are codes, the
// others the values of the codes before them. Adding a stretch's first bit
// to the stretch clears it, which marks the stretches that begin at an even
// place without a loop.
inline uint64_t PcxCodeBits(uint64_t flagged) {
  const uint64_t kEven = 0x5555555555555555ull;
  uint64_t starts = flagged & ~(flagged << 1);
  uint64_t fromEven = flagged & ~(flagged + (starts & kEven));
  return (fromEven & kEven) | (flagged & ~fromEven & ~kEven);
}

// For each 8-bit mask of bytes to drop from 8, the shuffle that keeps the
// others in order at the front.
struct DropTable {
  unsigned char keep[256][8];
};
constexpr DropTable MakeDropTable() {
  DropTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    int kept = 0;
    for (int i = 0; i < 8; ++i) {
      if (!(mask & (1 << i))) table.keep[mask][kept++] = static_cast<unsigned char>(i);
    }
    while (kept < 8) table.keep[mask][kept++] = 0x80;
  }
  return table;
}
alignas(64) constexpr DropTable kDropTable = MakeDropTable();

// Bits of a mask for 32 bytes as a vector of 32 bytes, each all ones or
// all zeros.
__attribute__((target("avx2,bmi,popcnt"))) inline __m256i ByteMask(uint32_t bits) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201ll);
  return _mm256_cmpeq_epi8(
      _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), spread), bit),
      bit);
}

// The bits of a 64-byte window whose bytes equal value.
__attribute__((target("avx2,bmi,popcnt"))) inline uint64_t BytesEqual(__m256i low, __m256i high,
                                                                      unsigned char value) {
  __m256i wanted = _mm256_set1_epi8(static_cast<char>(value));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted))) |
         static_cast<uint64_t>(
             static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted))))
             << 32;
}

__attribute__((target("avx2,bmi,popcnt"))) inline void Copy32(unsigned char* to,
                                                              const unsigned char* from) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

// A 64-byte window at a time: one compare finds the code bytes as bits of a
// mask, and the sum of the run lengths says how much the window makes. A
// window that ends before limit is written without a check per code: each
// run's place follows from its position and the runs before it, so no store
// waits for the one before; the literals before each run go as one 32-byte
// copy, the run as one 32-byte broadcast store (a second for longer ones),
// each store's spill overwritten by the next. The window that reaches limit
// goes code by code.
__attribute__((target("avx2,bmi,popcnt"))) size_t DecodePcxCodesAvx2(unsigned char* dest,
                                                                     size_t limit,
                                                                     const unsigned char* in,
                                                                     size_t inBytes, size_t* done) {
  const __m256i flags = _mm256_set1_epi8(static_cast<char>(0xC0));
  const __m256i counts = _mm256_set1_epi8(0x3F);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201ll);
  size_t taken = 0, written = 0;
  while (written < limit && inBytes - taken >= 2 * kPcxCodeReadAhead) {
    const unsigned char* window = in + taken;
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 32));
    uint64_t flagged =
        static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(low, flags), flags))) |
        static_cast<uint64_t>(static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(high, flags), flags))))
            << 32;
    uint64_t codes = PcxCodeBits(flagged);
    // Most codes of a photo are runs of one or two (escapes of bytes above
    // 0xBF, and pairs), which change the window in place: a run of two is
    // its value twice, a run of one its value alone, a run of none nothing.
    // A window of such codes only is one blend and a drop of the code bytes,
    // eight bytes a shuffle, with no step per code. A code in the last byte
    // has its value in the next window, and waits for it.
    uint64_t inner = codes & ~(uint64_t{1} << 63);
    uint64_t ones = inner & BytesEqual(low, high, 0xC1);
    uint64_t twos = inner & BytesEqual(low, high, 0xC2);
    uint64_t nones = inner & BytesEqual(low, high, 0xC0);
    uint64_t drop = ones | nones | (nones << 1);
    size_t shortLength = 64 - (codes >> 63);
    size_t shortMakes = shortLength - _mm_popcnt_u64(drop);
    if ((inner & ~(ones | twos | nones)) == 0 && written + shortMakes < limit) {
      __m256i nextLow = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 1));
      __m256i nextHigh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 33));
      alignas(32) unsigned char fixed[64];
      _mm256_store_si256(reinterpret_cast<__m256i*>(fixed),
                         _mm256_blendv_epi8(low, nextLow, ByteMask(static_cast<uint32_t>(twos))));
      _mm256_store_si256(
          reinterpret_cast<__m256i*>(fixed + 32),
          _mm256_blendv_epi8(high, nextHigh, ByteMask(static_cast<uint32_t>(twos >> 32))));
      unsigned char* out = dest + written;
      for (int k = 0; k < 8; ++k) {
        unsigned bits = static_cast<unsigned char>(drop >> (8 * k));
        __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(fixed + 8 * k));
        __m128i keep = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kDropTable.keep[bits]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(eight, keep));
        out += 8 - _mm_popcnt_u32(bits);
      }
      written += shortMakes;
      taken += shortLength;
      continue;
    }
    // The run lengths: the low six bits of each code byte, summed.
    __m256i lowCodes = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(codes)), spread),
                         bit),
        bit);
    __m256i highCodes = _mm256_cmpeq_epi8(
        _mm256_and_si256(
            _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(codes >> 32)), spread), bit),
        bit);
    __m256i sums = _mm256_add_epi64(
        _mm256_sad_epu8(_mm256_and_si256(_mm256_and_si256(low, counts), lowCodes),
                        _mm256_setzero_si256()),
        _mm256_sad_epu8(_mm256_and_si256(_mm256_and_si256(high, counts), highCodes),
                        _mm256_setzero_si256()));
    __m128i sum2 = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    size_t runBytes = static_cast<size_t>(_mm_cvtsi128_si64(sum2)) +
                      static_cast<size_t>(_mm_extract_epi64(sum2, 1));
    size_t length = 64 + (codes >> 63);  // a code in the last byte has its value past it
    size_t runs = _mm_popcnt_u64(codes);
    size_t makes = length - 2 * runs + runBytes;
    if (written + makes < limit) {
      // Where window byte 0 would go, moved on by what each run so far
      // made less the two bytes it took.
      unsigned char* shifted = dest + written;
      size_t literalFrom = 0;
      for (uint64_t left = codes; left; left = _blsr_u64(left)) {
        size_t at = _tzcnt_u64(left);
        Copy32(shifted + literalFrom, window + literalFrom);
        if (at - literalFrom > 32) Copy32(shifted + literalFrom + 32, window + literalFrom + 32);
        unsigned count = window[at] & 0x3F;
        __m256i run = _mm256_set1_epi8(static_cast<char>(window[at + 1]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(shifted + at), run);
        if (count > 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(shifted + at + 32), run);
        shifted += static_cast<ptrdiff_t>(count) - 2;
        literalFrom = at + 2;
      }
      Copy32(shifted + literalFrom, window + literalFrom);
      if (length - literalFrom > 32) Copy32(shifted + literalFrom + 32, window + literalFrom + 32);
      written += makes;
      taken += length;
      continue;
    }
    size_t at = 0;
    while (at < 64) {
      uint64_t ahead = codes >> at;
      size_t literals = ahead ? _tzcnt_u64(ahead) : 64 - at;
      Copy32(dest + written, window + at);
      Copy32(dest + written + 32, window + at + 32);
      if (literals >= limit - written) {
        at += limit - written;
        written = limit;
        break;
      }
      written += literals;
      at += literals;
      if (at >= 64) break;
      __m256i run = _mm256_set1_epi8(static_cast<char>(window[at + 1]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + written), run);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + written + 32), run);
      written += window[at] & 0x3F;
      at += 2;
      if (written >= limit) break;
    }
    taken += at;
  }
  size_t rest = 0;
  if (written < limit) {
    taken +=
        DecodePcxCodesPlain(dest + written, limit - written, in + taken, inBytes - taken, &rest);
  }
  *done = written + rest;
  return taken;
}

}  // namespace

void AddPcxCodesX86(PixelLevel level, FastForms* forms) {
  if (level >= kPixelsAvx2 && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt")) {
    forms->decodePcxCodes = DecodePcxCodesAvx2;
  }
}

}  // namespace quillmere
