// BLAKE2b (RFC 7693), unkeyed, for the cache's keys: a strong hash of
// what makes an output, quick enough beside reading the input.

#include <cstring>

#include "bake.h"

namespace quillmere {
namespace {

const uint64_t kIv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                         0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                         0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

const unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline uint64_t Rotate(uint64_t v, int bits) {
  return (v >> bits) | (v << (64 - bits));
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void Mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = Rotate(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = Rotate(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = Rotate(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = Rotate(v[b] ^ v[c], 63);
}

void Compress(Blake2b* s, const unsigned char* block, bool last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) v[i] = s->h[i], v[i + 8] = kIv[i];
  v[12] ^= s->counter[0];
  v[13] ^= s->counter[1];
  if (last) v[14] = ~v[14];
  for (const unsigned char* sigma : kSigma) {
    Mix(v, 0, 4, 8, 12, m[sigma[0]], m[sigma[1]]);
    Mix(v, 1, 5, 9, 13, m[sigma[2]], m[sigma[3]]);
    Mix(v, 2, 6, 10, 14, m[sigma[4]], m[sigma[5]]);
    Mix(v, 3, 7, 11, 15, m[sigma[6]], m[sigma[7]]);
    Mix(v, 0, 5, 10, 15, m[sigma[8]], m[sigma[9]]);
    Mix(v, 1, 6, 11, 12, m[sigma[10]], m[sigma[11]]);
    Mix(v, 2, 7, 8, 13, m[sigma[12]], m[sigma[13]]);
    Mix(v, 3, 4, 9, 14, m[sigma[14]], m[sigma[15]]);
  }
  for (int i = 0; i < 8; ++i) s->h[i] ^= v[i] ^ v[i + 8];
}

void Count(Blake2b* s, size_t bytes) {
  s->counter[0] += bytes;
  if (s->counter[0] < bytes) ++s->counter[1];
}

}  // namespace

void Blake2bStart(Blake2b* s, size_t digestBytes) {
  memcpy(s->h, kIv, sizeof s->h);
  s->h[0] ^= 0x01010000 ^ digestBytes;
  s->counter[0] = s->counter[1] = 0;
  s->filled = 0;
  s->digestBytes = digestBytes;
}

void Blake2bAdd(Blake2b* s, const void* bytes, size_t size) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  // A full block is compressed only once more follows: the last one is
  // compressed by Blake2bEnd, marked as the last.
  while (size > 0) {
    if (s->filled == sizeof s->block) {
      Count(s, sizeof s->block);
      Compress(s, s->block, false);
      s->filled = 0;
    }
    if (s->filled == 0) {
      while (size > sizeof s->block) {
        Count(s, sizeof s->block);
        Compress(s, in, false);
        in += sizeof s->block;
        size -= sizeof s->block;
      }
    }
    size_t n = sizeof s->block - s->filled < size ? sizeof s->block - s->filled : size;
    memcpy(s->block + s->filled, in, n);
    s->filled += n;
    in += n;
    size -= n;
  }
}

void Blake2bEnd(Blake2b* s, unsigned char* digest) {
  Count(s, s->filled);
  memset(s->block + s->filled, 0, sizeof s->block - s->filled);
  Compress(s, s->block, true);
  for (size_t i = 0; i < s->digestBytes; ++i) {
    digest[i] = static_cast<unsigned char>(s->h[i / 8] >> (8 * (i % 8)));
  }
}

}  // namespace quillmere
