// The readers share no mutable state: several threads read different files
// at once, from files and from memory, and each gets its own results and its
// own cause of failure. Built with ThreadSanitizer (build-tsan/, run by
// scripts/test) it also shows that no two reads touch the same memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "png_files.h"
#include "read_both.h"
#include "test_support.h"

namespace {

// Rows of 3-byte pixels with filler, every byte of them set.
Bytes Bmp24(int width, int height) {
  int rowBytes = (width * 3 + 3) / 4 * 4;
  Bytes rows;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < rowBytes; ++x) PutU8(&rows, x * 3 + y * 11);
  }
  return BuildBmp(BmpTrueColour(width, height, 24, rows));
}

// Three planes, each byte a literal code or a run of one (no two neighbours
// are equal).
Bytes Pcx3(int width, int height) {
  PcxFile f = PcxPicture(width, height, 3, width);
  for (int line = 0; line < height * 3; ++line) {
    Bytes values;
    for (int x = 0, i = line * width; x < width; ++x, ++i) PutU8(&values, i * 13 + i / 7);
    f.scanlines.push_back(values);
  }
  return BuildPcx(f);
}

// Run-length true colour, packets of runs and raw pixels.
Bytes Tga10(int width, int height) {
  TgaFile f = TgaTrueColour(10, width, height, 24, {});
  int left = width * height;
  for (int i = 0; left > 0; ++i) {
    int count = std::min(left, i % 5 + 1);
    bool run = i % 2 == 0;
    PutU8(&f.packets, (run ? 0x80 : 0) | (count - 1));
    for (int k = 0; k < (run ? 1 : count); ++k) PutBytes(&f.packets, {uint8_t(i), uint8_t(k), 7});
    left -= count;
  }
  return BuildTga(f);
}

// An RGBA PNG under the Paeth filter, its stream over several IDATs.
Bytes Png(int width, int height) {
  Bytes rows;
  for (int i = 0; i < width * height * 4; ++i) rows.push_back(static_cast<uint8_t>(i * 7 + i / 9));
  Bytes filtered = FilterPngRows(rows, width * 4, 4, 4);
  Bytes stream = ZlibOf(filtered);
  std::vector<PngChunk> chunks = {PngHeader(width, height, 8, 6)};
  for (size_t at = 0; at < stream.size(); at += 100) {
    chunks.push_back(
        {"IDAT", Bytes(stream.begin() + at, stream.begin() + std::min(at + 100, stream.size())),
         false});
  }
  chunks.push_back(kPngEnd);
  return BuildPng(chunks);
}

struct ThreadCase {
  const ImageFormat* format;  // the one the name's ending picks
  Bytes bytes;
  std::string path;
  // What a read on one thread alone gives.
  int result;
  ImageError cause;
  Bytes pixels;
};

// One read without capturing anything (printed lines go to /dev/null while
// the threads run).
struct Read {
  int result;
  ImageError cause;
  Bytes pixels;
};

Read ReadOnce(const ThreadCase& c, bool fromMemory) {
  unsigned char* pixels = nullptr;
  int32_t width = 0, height = 0, channels = 0;
  Read read;
  read.result = fromMemory
                    ? c.format->readMemory(c.path.c_str(), c.bytes.data(), c.bytes.size(), &pixels,
                                           &width, &height, &channels)
                    : c.format->readFile(c.path.c_str(), &pixels, &width, &height, &channels);
  read.cause = GetImageError();
  if (read.result == 1) {
    read.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * channels);
  }
  free(pixels);
  return read;
}

TEST(ReaderThreads, EachThreadGetsItsOwnResultsAndCause) {
  std::vector<ThreadCase> cases;
  auto add = [&](const Bytes& bytes, const std::string& name) {
    const ImageFormat* format = FindImageFormat(name.c_str());
    ASSERT_NE(format, nullptr) << name;
    cases.push_back({format, bytes, WriteTempFile(name, bytes), 0, kImageOk, {}});
  };
  add(Bmp24(61, 40), "threads.bmp");
  add(Cut(Bmp24(61, 40), 3000), "threads-cut.bmp");
  add(Pcx3(45, 30), "threads.pcx");
  add(Cut(Pcx3(45, 30), 500), "threads-cut.pcx");
  add(Tga10(50, 33), "threads.tga");
  add(Cut(Tga10(50, 33), 10), "threads-header.tga");
  Bytes blackAndWhite = Tga10(4, 4);
  blackAndWhite[2] = 3;
  add(blackAndWhite, "threads-bw.tga");
  // JPEG decodes through TurboJPEG, a handle a read.
  std::string ppm = WritePpm("threads.ppm", 53, 37, MakePicture(53, 37));
  std::string jpeg = TempPath("threads.jpg");
  ASSERT_EQ(RunCommand("cjpeg -progressive " + ppm + " > " + jpeg), 0);
  Bytes jpegFile = ReadWholeFile(jpeg);
  add(jpegFile, "threads.jpg");
  add(Cut(jpegFile, jpegFile.size() / 2), "threads-cut.jpg");
  add(Png(47, 31), "threads.png");
  add(Cut(Png(47, 31), 700), "threads-cut.png");
  add({}, "threads-missing.bmp");
  cases.back().path = TempPath("no-such-file.bmp");

  // What each gives on its own, with its line captured out of the way.
  for (ThreadCase& c : cases) {
    testing::internal::CaptureStdout();
    Read alone = ReadOnce(c, false);
    testing::internal::GetCapturedStdout();
    c.result = alone.result;
    c.cause = alone.cause;
    c.pixels = alone.pixels;
  }
  ASSERT_EQ(cases[0].result, 1);
  ASSERT_EQ(cases[1].cause, kImageTruncated);
  ASSERT_EQ(cases[6].cause, kImageUnsupported);
  ASSERT_EQ(cases[7].result, 1);
  ASSERT_EQ(cases[8].cause, kImageTruncated);
  ASSERT_EQ(cases.back().cause, kImageCannotOpen);

  fflush(stdout);
  int saved = dup(1);
  int devNull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devNull, 0);
  dup2(devNull, 1);
  close(devNull);
  // Every thread starts on a different file and goes round all of them,
  // from file and from memory in turn, so that at any moment the threads
  // read different files, and successes and refusals interleave.
  const int kThreads = 8, kRounds = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const ThreadCase& c = cases[(t + round) % cases.size()];
        bool fromMemory = (t + round) % 2 == 1 && !c.bytes.empty();
        Read read = ReadOnce(c, fromMemory);
        if (read.result != c.result || read.cause != c.cause || read.pixels != c.pixels) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
