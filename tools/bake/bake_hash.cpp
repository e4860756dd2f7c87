// SHA-256 (FIPS 180-4) for the cache's keys: a strong hash of what makes an
// output. The blocks are hashed by the processor's SHA instructions where
// it has them (bake_hash_x86.cpp), else by the plain rounds here: the same
// digests either way, chosen once.

#include <algorithm>
#include <cstring>

#if defined(QUILLMERE_SHA_X86)
#include <cpuid.h>
#endif

#include "bake.h"

namespace quillmere {

// Hashes a message in pieces: Sha256Start sets up the state, Sha256Add takes the bytes in calls of
// any size, and Sha256End pads the message and writes the 32-byte digest. Whole 64-byte blocks go
// to g_hasher straight from the caller's memory; only a remainder waits in the Sha256's own block
// for the next call. Both block hashers read this table, so its order must stay.
const uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

inline uint32_t Rotate(uint32_t v, int bits) {
  // bits must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
  return (v >> bits) | (v << (32 - bits));
}

typedef void (*BlockHasher)(uint32_t* state, const unsigned char* blocks, size_t count);

BlockHasher PickHasher() {
#if defined(QUILLMERE_SHA_X86)
  unsigned a, b, c, d;
  bool ssse3 = false, sse41 = false, sha = false;
  if (__get_cpuid(1, &a, &b, &c, &d)) ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) sha = (b & bit_SHA) != 0;
  // All three are needed, as that hasher also shuffles bytes (SSSE3) and blends (SSE4.1). A CPUID
  // leaf the processor lacks leaves its flags false.
  if (ssse3 && sse41 && sha) return Sha256BlocksSha;
#endif
  return Sha256BlocksPlain;
}

const BlockHasher g_hasher = PickHasher();

}  // namespace

void Sha256BlocksPlain(uint32_t* state, const unsigned char* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const unsigned char* p = blocks + 4 * i;
      w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t v[8];
    memcpy(v, state, sizeof v);
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
      uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      uint32_t t1 = v[7] + s1 + choice + kSha256Rounds[i] + w[i];
      uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
      uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      // Every word moves down one place, so v[4] now holds the old v[3], to which t1 is added. s0
      // and majority had to be taken before this.
      memmove(v + 1, v, 7 * sizeof v[0]);
      v[4] += t1;
      v[0] = t1 + s0 + majority;
    }
    for (int i = 0; i < 8; ++i) state[i] += v[i];
  }
}

bool Sha256HasInstructions() {
  return g_hasher != Sha256BlocksPlain;
}

void Sha256Start(Sha256* s) {
  static const uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, kStart, sizeof s->h);
  s->bytes = 0;
  s->filled = 0;
}

void Sha256Add(Sha256* s, const void* bytes, size_t size) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  s->bytes += size;
  if (s->filled > 0) {
    // With 60 bytes waiting and 100 coming, n is 4: that block is hashed, then one more from the
    // input, and 32 bytes are kept.
    size_t n = std::min(size, sizeof s->block - s->filled);
    memcpy(s->block + s->filled, in, n);
    s->filled += n, in += n, size -= n;
    // Still short of a block: going on would overwrite the waiting bytes below.
    if (s->filled < sizeof s->block) return;
    g_hasher(s->h, s->block, 1);
    s->filled = 0;
  }
  g_hasher(s->h, in, size / 64);
  in += size / 64 * 64;
  memcpy(s->block, in, size % 64);
  s->filled = size % 64;
}

void Sha256End(Sha256* s, unsigned char* digest) {
  // 0x80, zeros, and the length in bits, big-endian, ending a block.
  uint64_t bits = s->bytes * 8;
  unsigned char tail[72] = {0x80};
  // With 3 bytes waiting, pad is 53 and the length ends the same block; with 60 it is also 60, and
  // the length ends a second one. At 56 waiting, pad + 8 reaches its most, 72, the size of tail.
  size_t pad = (s->filled < 56 ? 56 : 120) - s->filled;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  // This adds to s->bytes too, so bits is taken first.
  Sha256Add(s, tail, pad + 8);
  for (int i = 0; i < 32; ++i)
    digest[i] = static_cast<unsigned char>(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace quillmere
