/*
 * Puts pictures into scratch files, runs image readers and shell tools on them, and hands the
 * results back as plain values a test can compare. File names resolve inside one folder, made on
 * first use and shared by the whole process. A read passes through a capture that collects printed
 * text, copies the pixels out and frees the reader's buffer. Netpbm files carry pictures to and
 * from outside encoders. The thread helpers take their listing from Linux's /proc, so they
 * describe this process at that moment only.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

const char* const kImageMagick = "convert-im6.q16";
const char* const kPillowPython = "/usr/bin/python3";

static std::string ScratchDir() {
  static std::string dir;
  if (dir.empty()) {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/quillmere-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    dir = made;
    // One test process, one folder: gone again when the process ends.
    atexit([] { std::filesystem::remove_all(dir); });
  }
  return dir;
}

const ImageFormat& FormatNamed(const char* name) {
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    if (strcmp(format->name, name) == 0) return *format;
  }
  fprintf(stderr, "no format %s in the format table\n", name);
  abort();
}

std::string TempPath(const std::string& name) {
  return ScratchDir() + "/" + name;
}

std::string WriteTempFile(const std::string& name, const Bytes& bytes) {
  std::string path = TempPath(name);
  // Opening truncates, so a reused name holds only the newest bytes. The stream closes on return,
  // before the caller can open the path.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Decoded CaptureRead(const std::function<int(unsigned char**, int32_t*, int32_t*, int32_t*)>& read) {
  Decoded d{};
  unsigned char* pixels = nullptr;
  testing::internal::CaptureStdout();
  d.result = read(&pixels, &d.width, &d.height, &d.channels);
  fflush(stdout);
  d.printed = testing::internal::GetCapturedStdout();
  if (d.result == 1) {
    // Widening the first factor makes the whole product size_t; three int32_t factors could
    // overflow.
    size_t size = static_cast<size_t>(d.width) * d.height * d.channels;
    if (pixels) d.pixels.assign(pixels, pixels + size);
    free(pixels);
  } else {
    // An expectation, not an assertion, so the caller still gets the result and the printed text.
    EXPECT_EQ(pixels, nullptr) << "a refused read handed over a buffer";
  }
  return d;
}

Decoded Decode(ImageReader reader, const std::string& path) {
  return CaptureRead(
      [&](unsigned char** pixels, int32_t* width, int32_t* height, int32_t* channels) {
        return reader(path.c_str(), pixels, width, height, channels);
      });
}

Bytes MakePicture(int width, int height) {
  Bytes rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red runs from 0 to 255 across the row: width 5 gives 0, 63, 127, 191, 255. A width of 1
      // divides by 1 instead of 0.
      rgb.push_back(static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1)));
      rgb.push_back(static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1)));
      // Wraps at 256: x 30, y 10 gives 340, stored as 84. Neighbouring columns differ here even
      // where a wide picture repeats its red.
      rgb.push_back(static_cast<uint8_t>((x * 7 + y * 13) & 0xff));
    }
  }
  return rgb;
}

static std::string WriteNetpbm(const std::string& name, const char* magic, int width, int height,
                               const Bytes& pixels) {
  std::string header =
      std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes file(header.begin(), header.end());
  PutBytes(&file, pixels);
  return WriteTempFile(name, file);
}

std::string WritePpm(const std::string& name, int width, int height, const Bytes& rgb) {
  return WriteNetpbm(name, "P6", width, height, rgb);
}

std::string WritePgm(const std::string& name, int width, int height, const Bytes& grey) {
  return WriteNetpbm(name, "P5", width, height, grey);
}

Bytes ReadNetpbm(const std::string& path, int* width, int* height, int* channels) {
  Bytes file = ReadWholeFile(path);
  size_t at = 0;
  // The header: magic, width, height, maxval, each after white space or a
  // comment line, then one white-space byte before the samples.
  auto number = [&]() {
    // A comment is skipped up to its newline, which the next turn takes as white space.
    while (at < file.size() && (isspace(file[at]) || file[at] == '#')) {
      if (file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
      } else {
        ++at;
      }
    }
    // Staying at -1 tells a missing number from a written 0. For "45" the value goes -1, 4, 45.
    long value = -1;
    while (at < file.size() && isdigit(file[at]))
      value = (value < 0 ? 0 : value * 10) + (file[at++] - '0');
    return value;
  };
  if (file.size() < 2 || file[0] != 'P' || (file[1] != '5' && file[1] != '6')) return Bytes();
  *channels = file[1] == '5' ? 1 : 3;
  at = 2;
  // The declarators are initialised left to right, and each call moves the shared position on, so
  // their order must match the header's.
  long w = number(), h = number(), maxval = number();
  if (w < 0 || h < 0 || maxval != 255 || at >= file.size()) return Bytes();
  // Exactly one byte is skipped, since a first sample of 10 or 32 would also pass for white space.
  ++at;
  size_t size = static_cast<size_t>(w) * h * *channels;
  // The position is at most the file size here, so the subtraction cannot wrap. Bytes after the
  // samples are ignored.
  if (file.size() - at < size) return Bytes();
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return Bytes(file.begin() + at, file.begin() + at + size);
}

Bytes FlipRows(const Bytes& pixels, int width, int height, int channels) {
  size_t row = static_cast<size_t>(width) * channels;
  Bytes flipped;
  // The counter is signed so that it can reach -1 and end the loop; pixels must hold height full
  // rows.
  for (int y = height - 1; y >= 0; --y) {
    flipped.insert(flipped.end(), pixels.begin() + y * row, pixels.begin() + (y + 1) * row);
  }
  return flipped;
}

// "BMP grey, table" becomes "BMP_grey_table". Names differing only in punctuation come out equal,
// and GoogleTest needs distinct names within a suite.
std::string TestNameOf(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (isalnum(static_cast<unsigned char>(c)))
      out += c;
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool HaveTool(const std::string& tool) {
  // A name with a slash is checked as a path; a bare name is looked up by the shell.
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  return RunCommand("command -v " + tool + " >/dev/null 2>&1") == 0;
}

int RunCommand(const std::string& command) {
  int status = system(command.c_str());
  // A shell ended by a signal has no exit status, so -1 stands for it, outside the 0 to 255 of
  // real ones.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Fill(std::string command, const std::string& in, const std::string& out,
                 const std::string& ref) {
  const std::pair<std::string, const std::string*> fields[] = {
      {"{in}", &in}, {"{out}", &out}, {"{ref}", &ref}};
  for (const auto& field : fields) {
    // The search resumes after the inserted path; a path containing its own field would otherwise
    // be replaced without end.
    for (size_t at = 0; (at = command.find(field.first, at)) != std::string::npos;) {
      command.replace(at, field.first.size(), *field.second);
      at += field.second->size();
    }
  }
  return command;
}

std::set<int> ListThreads(ThreadKind kind) {
  std::set<int> threads;
  std::error_code error;
  // Given an error code, a folder that cannot be opened yields an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string id = entry.path().filename().string();
    if (kind != kAnyThread) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // A thread that ended between the listing and the read has no name.
      if (!comm) continue;
      // Both sides are booleans: a pool thread is kept when the pool is asked for, another thread
      // when it is not.
      if ((name == "quillmere-work") != (kind == kPoolThread)) continue;
    }
    threads.insert(atoi(id.c_str()));
  }
  return threads;
}

std::set<int> ListThreadsSettled(ThreadKind kind, const std::set<int>& expected) {
  std::set<int> threads = ListThreads(kind);
  // Up to 300 waits of 10 ms, about 3 seconds. The last listing is returned even if it never
  // matched, so the caller must still compare it.
  for (int i = 0; i < 300 && threads != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = ListThreads(kind);
  }
  return threads;
}

int NiceOfThread(int thread) {
  // -1 is also a valid nice value, so errno is cleared first to let a caller tell it from a
  // failure.
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}
