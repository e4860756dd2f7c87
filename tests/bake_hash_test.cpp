// The bake tool's BLAKE2b (tools/bake/bake_hash.cpp), the key of its cache:
// RFC 7693's vector, the empty input, and inputs about a block's length
// (128 bytes: the last block is compressed apart from the others) given
// whole and in pieces, against digests from Python's hashlib.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bake.h"

namespace quillmere {
namespace {

std::string Digest(const std::vector<unsigned char>& bytes, size_t digestBytes, size_t piece) {
  Blake2b state;
  Blake2bStart(&state, digestBytes);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    Blake2bAdd(&state, bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  unsigned char digest[64];
  Blake2bEnd(&state, digest);
  std::string hex;
  for (size_t i = 0; i < digestBytes; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return bytes;
}

struct Vector {
  std::vector<unsigned char> input;
  size_t digestBytes;
  const char* digest;
};

TEST(Blake2b, GivesTheKnownDigestsWholeAndInPieces) {
  const std::vector<unsigned char> abc = {'a', 'b', 'c'};
  const Vector kVectors[] = {
      {abc, 64,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de45"
       "33cc9518d38aa8dbf1925ab92386edd4009923"},
      {{},
       64,
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934"
       "e"
       "b04b903a685b1448b755d56f701afe9be2ce"},
      {abc, 32, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {Pattern(127), 32, "7eb3d4fe699cedc52282a1c091627822fe7790ef178af8269c0261d367931246"},
      {Pattern(128), 32, "6afdad1409d770bce274b62a69123c97c86ffb40ce9708f3ff9ae4cbba8ba080"},
      {Pattern(129), 32, "69e98b10112e4b7ae396bfbddaee75cc5fe6a9dc1fffc2b11e7c0fc48de04ae5"},
      {Pattern(1000003), 32, "93f51c0537465c4485e280ecbdf0f0d67a1f1ae24d22280d5dd7d0adfa901418"},
  };
  for (const Vector& v : kVectors) {
    // Whole, byte by byte, and in pieces that end inside and on blocks.
    for (size_t piece : {v.input.size() + 1, size_t{1}, size_t{7}, size_t{128}, size_t{200}}) {
      EXPECT_EQ(Digest(v.input, v.digestBytes, piece), v.digest)
          << v.input.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quillmere
