// The shared pixel moves of image_io: the red/blue exchange, whose fast
// path takes pixels in blocks of 16 (3-byte) or 4 (4-byte) with a plain
// loop for the rest, and reading exchanged pixels through the stream's
// buffer, where a pixel may straddle two fills of the buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "image_io.h"
#include "test_support.h"

// What the exchange must do, one pixel at a time.
static Bytes Exchanged(const Bytes& pixels, size_t bytesPerPixel) {
  Bytes out = pixels;
  if (bytesPerPixel < 3) return out;
  for (size_t i = 0; i + bytesPerPixel <= out.size(); i += bytesPerPixel) {
    std::swap(out[i], out[i + 2]);
  }
  return out;
}

static Bytes Numbered(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(BgrToRgb, ExchangesEveryPixelAndNothingBeyond) {
  const size_t kGuard = 64;
  for (size_t bytesPerPixel : {1, 2, 3, 4, 5}) {
    // Every remainder after the blocks, and counts of several blocks.
    for (size_t count : {0, 1, 2, 3, 4, 5, 7, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100, 1001}) {
      SCOPED_TRACE(testing::Message() << bytesPerPixel << " bytes, " << count << " pixels");
      Bytes source = Numbered(count * bytesPerPixel + kGuard);
      Bytes want = Exchanged(Bytes(source.begin(), source.end() - kGuard), bytesPerPixel);
      want.insert(want.end(), source.end() - kGuard, source.end());

      Bytes inPlace = source;
      BgrToRgb(inPlace.data(), inPlace.data(), count, bytesPerPixel);
      EXPECT_EQ(inPlace, want);

      Bytes copied(source.size(), 0xEE);
      BgrToRgb(copied.data(), source.data(), count, bytesPerPixel);
      Bytes copiedWant(want.begin(), want.end() - kGuard);
      copiedWant.resize(source.size(), 0xEE);  // nothing written past the pixels
      EXPECT_EQ(copied, copiedWant);
    }
  }
}

TEST(StreamReadRgb, ReadsPixelsAcrossBufferFillsAndStopsAtTheEnd) {
  // A one-byte lead puts every 3-byte pixel off the buffer's 64 KiB
  // boundaries, so some pixels straddle two fills.
  const size_t kPixels = kImageStreamBufferBytes + 1001;
  for (size_t bytesPerPixel : {3, 4}) {
    SCOPED_TRACE(testing::Message() << bytesPerPixel << " bytes a pixel");
    Bytes pixels = Numbered(kPixels * bytesPerPixel);
    Bytes file = {0x5A};
    PutBytes(&file, pixels);
    file.push_back(0x77);  // part of one more pixel
    std::string path = WriteTempFile("stream_rgb.bin", file);

    ImageStream stream;
    ASSERT_TRUE(OpenImageStream(&stream, path.c_str()));
    EXPECT_EQ(StreamByte(&stream), 0x5A);
    Bytes got(pixels.size() + bytesPerPixel, 0);
    // Unequal pieces, so that reads end inside the buffer and at its end.
    size_t done = 0;
    for (size_t piece : {1, 5000, 30000, 1, 100000}) {
      size_t n = std::min(piece, kPixels - done);
      ASSERT_TRUE(StreamReadRgb(&stream, got.data() + done * bytesPerPixel, n, bytesPerPixel));
      done += n;
    }
    ASSERT_TRUE(
        StreamReadRgb(&stream, got.data() + done * bytesPerPixel, kPixels - done, bytesPerPixel));
    got.resize(pixels.size());
    EXPECT_EQ(got, Exchanged(pixels, bytesPerPixel));
    // One byte is left: not a whole pixel.
    unsigned char last[4];
    EXPECT_FALSE(StreamReadRgb(&stream, last, 1, bytesPerPixel));
    CloseImageStream(&stream);
  }
}

TEST(StreamRead, LargeReadsArriveWhereverTheyArePlaced) {
  // Large reads go straight from the file into place, or through the
  // stream's buffer (in short copies) where the processor copies slowly:
  // destinations a few bytes past the file position's place in its page.
  Bytes file = Numbered(3 * kImageStreamBufferBytes + 777);
  std::string path = WriteTempFile("stream_read.bin", file);
  Bytes dest(file.size() + 4096 + 128);
  for (size_t lead : {1, 100, 4096}) {
    for (size_t shift = 0; shift < 4096 + 128; shift += (shift % 4096 < 70 ? 1 : 509)) {
      SCOPED_TRACE(testing::Message() << "lead " << lead << ", shift " << shift);
      ImageStream stream;
      ASSERT_TRUE(OpenImageStream(&stream, path.c_str()));
      Bytes head(lead);
      ASSERT_TRUE(StreamRead(&stream, head.data(), lead));
      size_t count = file.size() - lead;
      ASSERT_TRUE(StreamRead(&stream, dest.data() + shift, count));
      EXPECT_TRUE(std::equal(file.begin() + lead, file.end(), dest.begin() + shift));
      EXPECT_FALSE(StreamRead(&stream, head.data(), 1));
      CloseImageStream(&stream);
      if (HasFailure()) return;
    }
  }
}
