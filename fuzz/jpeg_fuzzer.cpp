// Fuzzes ReadJpegFromMemory: the input is the picture, read in place.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFromMemory(kFuzzJpeg, data, size);
  TakePrinted();
  return 0;
}
