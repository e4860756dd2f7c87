#include "read_both.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

static Decoded DecodeMemory(MemoryImageReader reader, const std::string& name, const Bytes& bytes) {
  return CaptureRead(
      [&](unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
        return reader(name.c_str(), bytes.data(), bytes.size(), pixels, width, height, channels);
      });
}

Decoded DecodeBoth(const ImageFormat& format, const std::string& path, ImageError* cause) {
  Decoded fromFile = Decode(format.readFile, path);
  ImageError fileCause = GetImageError();
  if (fromFile.result == 1) {
    EXPECT_EQ(fileCause, kImageOk);
  }
  // A missing file has no bytes to read from memory.
  FILE* exists = fopen(path.c_str(), "rb");
  if (exists) {
    fclose(exists);
    Bytes bytes = ReadWholeFile(path);
    // Its own copy, exactly as long as the file: a read past the end is
    // caught by the sanitizer build.
    Bytes copy(bytes);
    Decoded fromMemory = DecodeMemory(format.readMemory, path, copy);
    EXPECT_EQ(fromMemory.result, fromFile.result) << "memory and file disagree";
    EXPECT_EQ(fromMemory.printed, fromFile.printed) << "memory and file disagree";
    EXPECT_EQ(GetImageError(), fileCause) << "memory and file disagree";
    if (fromFile.result == 1) {
      EXPECT_EQ(fromMemory.width, fromFile.width);
      EXPECT_EQ(fromMemory.height, fromFile.height);
      EXPECT_EQ(fromMemory.channels, fromFile.channels);
      EXPECT_TRUE(fromMemory.pixels == fromFile.pixels) << "memory and file disagree on pixels";
    }
  }
  if (cause) *cause = fileCause;
  return fromFile;
}
