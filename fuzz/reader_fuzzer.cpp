// Fuzzes one format's memory reader on the input in place (a texture file's
// readers from memory and from a file, see texture_file_fuzz.cpp). Built once per
// format (fuzz/CMakeLists.txt): QUILLMERE_FUZZ_ENDING names the format by
// its ending, and the format table gives its reader.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

#ifndef QUILLMERE_FUZZ_ENDING
#error "QUILLMERE_FUZZ_ENDING names the format to fuzz"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ImageFormat* format = FindImageFormat(QUILLMERE_FUZZ_ENDING);
  if (!format) FuzzFail("no format reads names ending in %s", QUILLMERE_FUZZ_ENDING);
  if (format->readTextureMemory) {
    FuzzTextureFile(*format, data, size);
  } else {
    FuzzFromMemory(*format, data, size);
  }
  TakePrinted();
  return 0;
}
