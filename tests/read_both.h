// Every reader case goes through both sources: the file reader on the path,
// and the memory reader on the file's bytes under the same name. The two
// must agree on everything (result, size, channels, pixels, the printed
// line and the cause), which this checks; the file reader's answer is
// returned.
#pragma once

#include <string>

#include "test_support.h"

// *cause, when given, receives GetImageError() after the reads.
Decoded DecodeBoth(const ImageFormat& format, const std::string& path, ImageError* cause = nullptr);
