// The QOI reader: files coded by the reference encoder and by ours
// (format_files.h), each read from a file and from memory and compared at
// every pixel with the reference decoder's picture; small files built
// operation by operation for what encoders never write; and every way a
// file can be refused.
#include <gtest/gtest.h>
#include <qoi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "format_files.h"
#include "read_both.h"
#include "test_support.h"

namespace {

const ImageFormat& Qoi() {
  return FormatNamed("QOI");
}

// What the reference decoder makes of a file, rows turned bottom first as
// ours hands them out; result 0 when it refuses the file.
Decoded ReferenceDecode(const Bytes& file) {
  Decoded d = {};
  qoi_desc desc;
  void* pixels = qoi_decode(file.data(), static_cast<int>(file.size()), &desc, 0);
  if (!pixels) return d;
  d.result = 1;
  d.width = static_cast<int32_t>(desc.width);
  d.height = static_cast<int32_t>(desc.height);
  d.channels = desc.channels;
  const unsigned char* bytes = static_cast<const unsigned char*>(pixels);
  d.pixels = FlipRows(Bytes(bytes, bytes + size_t{desc.width} * desc.height * desc.channels),
                      d.width, d.height, d.channels);
  free(pixels);
  return d;
}

Bytes ReferenceEncode(const Bytes& pixels, uint32_t width, uint32_t height, unsigned channels) {
  qoi_desc desc = {width, height, static_cast<unsigned char>(channels), QOI_SRGB};
  int size = 0;
  void* coded = qoi_encode(pixels.data(), &desc, &size);
  if (!coded) return {};
  const unsigned char* bytes = static_cast<const unsigned char*>(coded);
  Bytes file(bytes, bytes + size);
  free(coded);
  return file;
}

// Pictures that reach every operation: noise (whole pixels), a gradient
// (small and middling differences), flat areas (runs over row ends, the
// index), and alpha that changes now and then.
Bytes Picture(int width, int height, unsigned channels, int kind) {
  Bytes out;
  Bytes noise = Noise(size_t(width) * height * 4, 7 + kind);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      size_t i = size_t(y) * width + x;
      uint8_t px[4];
      switch (kind) {
        case 0:  // noise
          for (int c = 0; c < 4; ++c) px[c] = noise[4 * i + c];
          break;
        case 1:  // a gradient with a little noise
          px[0] = uint8_t(x * 3 + (noise[4 * i] & 3));
          px[1] = uint8_t(y * 5 + x);
          px[2] = uint8_t(x * 2 - y * 7 + (noise[4 * i + 1] & 15));
          px[3] = uint8_t(255 - (x / 9) * 40);
          break;
        default:  // flat bands of a few colours
          px[0] = uint8_t((x / 13) * 60);
          px[1] = uint8_t((y / 5) * 90);
          px[2] = uint8_t(((x + y) / 17) * 50);
          px[3] = (x / 29) % 2 ? 128 : 255;
          break;
      }
      out.insert(out.end(), px, px + channels);
    }
  }
  return out;
}

struct EncodedCase {
  std::string name;
  uint32_t width, height;
  unsigned channels;
  int kind;
  bool reference;  // coded by the reference encoder, else by ours
};

std::ostream& operator<<(std::ostream& out, const EncodedCase& c) {
  return out << c.name;
}

std::vector<EncodedCase> EncodedCases() {
  std::vector<EncodedCase> cases;
  const struct {
    uint32_t width, height;
  } sizes[] = {{1, 1}, {1, 17}, {19, 1}, {37, 23}, {64, 64}, {301, 203}};
  const char* kinds[] = {"noise", "gradient", "flat"};
  for (bool reference : {true, false}) {
    for (unsigned channels : {3u, 4u}) {
      for (int kind = 0; kind < 3; ++kind) {
        for (const auto& s : sizes) {
          cases.push_back({std::string(reference ? "reference " : "ours ") + kinds[kind] + " " +
                               std::to_string(channels) + " channels " + std::to_string(s.width) +
                               "x" + std::to_string(s.height),
                           s.width, s.height, channels, kind, reference});
        }
      }
    }
  }
  return cases;
}

struct QoiFromEncoder : testing::TestWithParam<EncodedCase> {};

TEST_P(QoiFromEncoder, DecodesAsTheReferenceDecoder) {
  const EncodedCase& c = GetParam();
  Bytes pixels = Picture(int(c.width), int(c.height), c.channels, c.kind);
  Bytes file = c.reference ? ReferenceEncode(pixels, c.width, c.height, c.channels)
                           : EncodeQoi(pixels, c.width, c.height, c.channels);
  ASSERT_FALSE(file.empty());
  Decoded want = ReferenceDecode(file);
  ASSERT_EQ(want.result, 1);
  // The round trip itself: the reference gives back the picture coded.
  ASSERT_EQ(want.pixels, FlipRows(pixels, int(c.width), int(c.height), int(c.channels)));
  Decoded got = DecodeBoth(Qoi(), WriteTempFile("encoded.qoi", file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.channels, want.channels);
  EXPECT_TRUE(got.pixels == want.pixels);
  EXPECT_EQ(got.printed, "");
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, QoiFromEncoder, testing::ValuesIn(EncodedCases()),
                         CaseName<EncodedCase>);

// Files of a few operations, for what the encoders above never write.
struct CraftedCase {
  const char* name;
  Bytes file;
  Bytes pixels;  // as ours hands them out, bottom row first
};

std::ostream& operator<<(std::ostream& out, const CraftedCase& c) {
  return out << c.name;
}

std::vector<CraftedCase> CraftedCases() {
  return {
      // A run of 62 over three rows of 2, past the picture's end.
      {"run over rows and past the end",
       QoiFile(2, 3, 3, 0, {0xFE, 9, 8, 7, 0xFD}),
       {9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7}},
      // Alpha in a file of three channels is dropped, but it is part of
      // the index's hash: the index op finds the pixel with alpha 7.
      {"alpha in three channels",
       QoiFile(3, 1, 3, 0, {0xFF, 1, 2, 3, 7, 0xFE, 5, 5, 5, 47}),
       {1, 2, 3, 5, 5, 5, 1, 2, 3}},
      // The index starts all zero, alpha too; the first pixel is 0,0,0,255.
      {"index before any pixel", QoiFile(2, 1, 4, 1, {0x00, 0xC0}), {0, 0, 0, 0, 0, 0, 0, 0}},
      {"run of the starting pixel", QoiFile(1, 2, 4, 0, {0xC1}), {0, 0, 0, 255, 0, 0, 0, 255}},
      // Differences wrap: 0 - 2 is 254, 255 + 1 is 0.
      {"differences wrap",
       QoiFile(3, 1, 3, 0, {0x40, 0xFE, 255, 0, 255, 0x7F}),
       {254, 254, 254, 255, 0, 255, 0, 1, 0}},
      // Luma: green -32, red and blue -8 and +7 on top of it.
      {"luma at its ends",
       QoiFile(2, 1, 3, 0, {0xFE, 100, 100, 100, 0x80, 0x0F}),
       {100, 100, 100, 60, 68, 75}},
      // Trailing bytes after the marker are left alone.
      {"bytes after the marker",
       Join({QoiFile(1, 1, 3, 0, {0xFE, 4, 5, 6}), {1, 2, 3}}),
       {4, 5, 6}},
  };
}

struct QoiCrafted : testing::TestWithParam<CraftedCase> {};

TEST_P(QoiCrafted, Decodes) {
  const CraftedCase& c = GetParam();
  Decoded got = DecodeBoth(Qoi(), WriteTempFile("crafted.qoi", c.file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.pixels, c.pixels);
  // The reference agrees wherever it reads the file as we do.
  Decoded want = ReferenceDecode(c.file);
  ASSERT_EQ(want.result, 1);
  EXPECT_EQ(want.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, QoiCrafted, testing::ValuesIn(CraftedCases()),
                         CaseName<CraftedCase>);

struct RefusalCase {
  const char* name;
  Bytes file;
  ImageError cause;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

Bytes WithByte(Bytes file, size_t at, uint8_t value) {
  file[at] = value;
  return file;
}

std::vector<RefusalCase> RefusalCases() {
  Bytes good = QoiFile(2, 1, 3, 0, {0xFE, 1, 2, 3, 0xC0});
  return {
      {"empty", {}, kImageNotThisFormat},
      {"another magic", WithByte(good, 3, 'g'), kImageNotThisFormat},
      {"cut inside the magic", Cut(good, 2), kImageTruncated},
      {"cut inside the header", Cut(good, 13), kImageTruncated},
      {"two channels", WithByte(good, 12, 2), kImageBadHeader},
      {"five channels", WithByte(good, 12, 5), kImageBadHeader},
      {"colour space 2", WithByte(good, 13, 2), kImageBadHeader},
      {"zero width", QoiFile(0, 1, 3, 0, {0xC0}), kImageBadHeader},
      {"zero height", QoiFile(1, 0, 3, 0, {0xC0}), kImageBadHeader},
      {"width past 2^31 - 1", QoiFile(0x80000000u, 1, 3, 0, {0xC0}), kImageTooLarge},
      {"larger than any buffer", QoiFile(65536, 65536, 4, 0, {0xC0}), kImageTooLarge},
      // Runs of 62 for 4096 x 4096 need 270,600 bytes; the file has 9.
      {"large, too short for its runs", QoiFile(4096, 4096, 4, 0, {0xFD}), kImageTruncated},
      {"operations cut short", Cut(good, 14 + 2), kImageTruncated},
      {"whole pixel cut short", QoiFile(2, 1, 4, 0, {0xFF, 1, 2, 3}), kImageTruncated},
      {"marker cut short", Cut(good, good.size() - 1), kImageTruncated},
      {"marker missing, pixels end early", Cut(good, good.size() - 8), kImageTruncated},
      {"a wrong marker", WithByte(good, good.size() - 1, 2), kImageCorrupt},
      // One operation more than the pixels take: it stands where the
      // marker should.
      {"an operation past the last pixel", QoiFile(1, 1, 3, 0, {0xFE, 1, 2, 3, 0xC0}),
       kImageCorrupt},
  };
}

struct QoiRefused : testing::TestWithParam<RefusalCase> {};

TEST_P(QoiRefused, PrintsOneLineAndHandsOverNothing) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile("refused.qoi", c.file);
  ImageError cause = kImageOk;
  Decoded d = DecodeBoth(Qoi(), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, QoiRefused, testing::ValuesIn(RefusalCases()),
                         CaseName<RefusalCase>);

// A file larger than the stream's buffer, from a file and from memory.
TEST(QoiReader, PicturesLargerThanTheStreamBuffer) {
  Bytes pixels = Picture(512, 300, 4, 0);
  Bytes file = EncodeQoi(pixels, 512, 300, 4);
  ASSERT_GT(file.size(), 64u * 1024);
  Decoded got = DecodeBoth(Qoi(), WriteTempFile("large.qoi", file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_TRUE(got.pixels == FlipRows(pixels, 512, 300, 4));
}

}  // namespace
