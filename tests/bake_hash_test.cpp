// The bake tool's SHA-256 (tools/bake/bake_hash*.cpp), the key of its
// cache: FIPS 180-2's vectors, and inputs about a block's length (the
// padding takes a block of its own from 56 bytes on) given whole and in
// pieces, against digests from Python's hashlib; and the plain rounds and
// the processor's SHA instructions giving one state on many blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bake.h"

namespace quillmere {
namespace {

std::string Digest(const std::vector<unsigned char>& bytes, size_t piece) {
  Sha256 state;
  Sha256Start(&state);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    Sha256Add(&state, bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  unsigned char digest[32];
  Sha256End(&state, digest);
  std::string hex;
  for (unsigned char b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) % 251);
  return bytes;
}

std::vector<unsigned char> Text(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

struct Vector {
  std::vector<unsigned char> input;
  const char* digest;
};

TEST(Sha256, GivesTheKnownDigestsWholeAndInPieces) {
  const Vector kVectors[] = {
      {Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<unsigned char>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Pattern(55), "1deace58c745f3ecadde68a5923f494c3703fa73f0306483ccb898a5826e8d70"},
      {Pattern(56), "06dbe23685750e4d3881ded95047abaf93fa8f9c5d3501dc57c717a72ff1398e"},
      {Pattern(63), "47fb38b12335c9298d09280515c0666489a189d1554bb0ac1a0740806ce9d8b6"},
      {Pattern(64), "dfa798724b1a8014994f363e5da7474ed26ce3757fb29e07aa47ad5a9352d37b"},
      {Pattern(65), "dd2eab5a5507d7717c63ce953d9ac61752c21e664425ad1227054722a0d97f69"},
      {Pattern(1000003), "cfac01d21a4a2bf8dc11816e3b83d63d19e7f04b1921d5ae47379a08cf856cdd"},
  };
  for (const Vector& v : kVectors) {
    // Whole, byte by byte, and in pieces that end inside and on blocks.
    for (size_t piece : {v.input.size() + 1, size_t{1}, size_t{7}, size_t{64}, size_t{100}}) {
      EXPECT_EQ(Digest(v.input, piece), v.digest)
          << v.input.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, TheInstructionsGiveThePlainRoundsState) {
  if (!Sha256HasInstructions()) GTEST_SKIP() << "no SHA instructions here";
  std::vector<unsigned char> blocks = Pattern(64 * 37);
  for (size_t count : {size_t{1}, size_t{2}, size_t{37}}) {
    uint32_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 0xffffffff}, fast[8];
    memcpy(fast, plain, sizeof plain);
    Sha256BlocksPlain(plain, blocks.data(), count);
    Sha256BlocksSha(fast, blocks.data(), count);
    EXPECT_EQ(std::vector<uint32_t>(plain, plain + 8), std::vector<uint32_t>(fast, fast + 8))
        << count << " blocks";
  }
}

}  // namespace
}  // namespace quillmere
