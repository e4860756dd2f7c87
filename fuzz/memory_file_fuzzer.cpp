// Reading from memory and from a file must agree: the first input byte
// picks the format (a row of the format table), the rest is the picture, read once through its file
// name and once in place. Both reads keep the reader contract, and they
// agree in result, size, channels, pixels, cause and the line printed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The rows that read pictures; texture files have targets of their own.
  static const std::vector<const ImageFormat*> formats = [] {
    std::vector<const ImageFormat*> rows;
    for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
      const ImageFormat* row = GetImageFormat(i);
      if (row->readFile && row->readMemory) rows.push_back(row);
    }
    return rows;
  }();
  const ImageFormat& format = *formats[data[0] % formats.size()];
  const uint8_t* picture = data + 1;
  size_t pictureSize = size - 1;
  const char* path =
      WriteInputFile(picture, pictureSize, (std::string(".") + format.endings[0]).c_str());
  TakePrinted();

  ContractCheck onFile = FuzzFromFile(format, path, pictureSize);
  ImageError fileError = GetImageError();
  std::string filePrinted = TakePrinted();
  // The same name, so that the lines printed must match too.
  ContractCheck inMemory = FuzzFromMemory(format, picture, pictureSize, path);
  ImageError memoryError = GetImageError();
  std::string memoryPrinted = TakePrinted();
  RemoveInputFile();

  if (inMemory.result != onFile.result) {
    FuzzFail("%s: result %d from memory, %d from a file", format.name, inMemory.result,
             onFile.result);
  }
  if (memoryError != fileError) {
    FuzzFail("%s: cause %d from memory, %d from a file", format.name, memoryError, fileError);
  }
  if (memoryPrinted != filePrinted) {
    FuzzFail("%s: printed \"%s\" from memory, \"%s\" from a file", format.name,
             memoryPrinted.c_str(), filePrinted.c_str());
  }
  if (onFile.result == 1 && (inMemory.width != onFile.width || inMemory.height != onFile.height ||
                             inMemory.channels != onFile.channels)) {
    FuzzFail("%s: %d x %d x %d from memory, %d x %d x %d from a file", format.name, inMemory.width,
             inMemory.height, inMemory.channels, onFile.width, onFile.height, onFile.channels);
  }
  if (onFile.result == 1 && inMemory.pixels != onFile.pixels) {
    FuzzFail("%s: other pixels from memory than from a file", format.name);
  }
  return 0;
}
