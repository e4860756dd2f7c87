// Helpers shared by the tests: small files made on the spot, real encoders
// run from the test, and one reader call captured whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>

#include "test_files.h"

// Built with AddressSanitizer: GCC says so by __SANITIZE_ADDRESS__, clang
// only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_TEST_ASAN 1
#endif
#endif

// The row of the format table with that name ("BMP"); a test that names a
// format the table lacks stops at once.
const ImageFormat& FormatNamed(const char* name);

// A fresh path in this test run's scratch folder.
std::string TempPath(const std::string& name);
// Writes bytes to a fresh scratch file and returns its path.
std::string WriteTempFile(const std::string& name, const Bytes& bytes);
Bytes ReadWholeFile(const std::string& path);

// What one reader call gave back, with what it printed on standard output.
struct Decoded {
  int result;
  int32_t width, height, channels;
  Bytes pixels;  // width * height * channels bytes; empty unless result is 1
  std::string printed;
};
// Calls the reader, copies the buffer out and frees it.
Decoded Decode(ImageReader reader, const std::string& path);
// The same for any one read: read(&pixels, &width, &height, &channels).
Decoded CaptureRead(const std::function<int(unsigned char**, int32_t*, int32_t*, int32_t*)>& read);

// A w x h RGB picture with colours that tell every pixel apart, for round
// trips through real encoders. Rows top first.
Bytes MakePicture(int width, int height);
// Writes a binary PPM (rows top first), the input every encoder takes, or
// a binary PGM of one channel.
std::string WritePpm(const std::string& name, int width, int height, const Bytes& rgb);
std::string WritePgm(const std::string& name, int width, int height, const Bytes& grey);
// Reads a binary PGM (P5, 1 channel) or PPM (P6, 3 channels) of maxval 255,
// as encoders write them when decoding their own files back; rows top first.
// Empty when the file is missing or not of that form.
Bytes ReadNetpbm(const std::string& path, int* width, int* height, int* channels);
// Flips rows: top-first to bottom-first and back.
Bytes FlipRows(const Bytes& pixels, int width, int height, int channels);

// A case's name as a test's: each run of characters other than letters and
// digits becomes one '_'.
std::string TestNameOf(const std::string& name);
// For INSTANTIATE_TEST_SUITE_P: each test named after its case's name.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return TestNameOf(info.param.name);
}

// The threads (task ids) of this process: every one, those of the
// library's work pool (named quillmere-work), or every one but those.
enum ThreadKind { kAnyThread, kPoolThread, kNotPoolThread };
std::set<int> ListThreads(ThreadKind kind);
// The same, asked again for up to a few seconds until it is expected: a
// thread that was joined may stay listed a moment while the kernel ends it.
std::set<int> ListThreadsSettled(ThreadKind kind, const std::set<int>& expected);
// A thread's nice value (its own priority on Linux).
int NiceOfThread(int thread);

// True when a program of that name is on PATH.
bool HaveTool(const std::string& tool);
// Runs a shell command; its exit status.
int RunCommand(const std::string& command);
// An encoder's command line with every {in}, {out} and {ref} replaced by
// the given paths.
std::string Fill(std::string command, const std::string& in, const std::string& out,
                 const std::string& ref = "");

// The path of the real ImageMagick 6 convert, Debian's python3 (with
// Pillow); skip the test when the tool is absent.
#define REQUIRE_TOOL(tool) \
  if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed"
extern const char* const kImageMagick;   // "convert-im6.q16"
extern const char* const kPillowPython;  // "/usr/bin/python3"
