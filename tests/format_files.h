// Builders of QOI, PNM, GIF and PSD files for tests and benchmarks, in the
// manner of test_files.h: header fields written as given, so that a test
// can build any hostile file, and encoders of our own where no common tool
// writes what a test needs.
//
// No test framework is needed: the benchmark links this too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_files.h"

// --- QOI ---------------------------------------------------------------------

// The 14-byte header, the operations as given, then the end marker.
Bytes QoiFile(uint32_t width, uint32_t height, unsigned channels, unsigned colourSpace,
              const Bytes& operations);
// A whole file: pixels (rows top first, 3 or 4 channels) coded with every
// operation QOI has, as an encoder codes them: runs, then the index, then
// the small and the middling differences, then whole pixels.
Bytes EncodeQoi(const Bytes& pixels, uint32_t width, uint32_t height, unsigned channels,
                unsigned colourSpace = 0);
