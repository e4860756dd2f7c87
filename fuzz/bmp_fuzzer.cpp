// Fuzzes ReadBmp through its real entry point: any input is a file name
// away from it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader(ReadBmp, data, size, ".bmp");
  return 0;
}
