// The readers' stream over its two sources, a file and a block of memory:
// every typed read gives the same from both, across the file buffer's
// refills, and the memory source never reads outside its block. Then the
// names that are not regular files, which every reader refuses silently and
// at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <quillmere/texture_file.h>

#include "image_stream.h"
#include "test_support.h"

using namespace quillmere;  // the stream is the library's internal

namespace {

Bytes Numbered(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1 + i / 253);
  return bytes;
}

// One stream over either source. The memory block is a heap copy of
// exactly its size, so that a read past its end is caught by the sanitizer
// build.
struct Source {
  bool memory;
  std::unique_ptr<unsigned char[]> block;
  ImageStream stream;
};

std::unique_ptr<Source> Open(bool memory, const Bytes& bytes, const std::string& name) {
  std::unique_ptr<Source> source(new Source);
  source->memory = memory;
  if (memory) {
    source->block.reset(new unsigned char[bytes.size()]);
    if (!bytes.empty()) memcpy(source->block.get(), bytes.data(), bytes.size());
    StreamOpenMemory(&source->stream, source->block.get(), bytes.size());
  } else {
    EXPECT_TRUE(StreamOpenFile(&source->stream, WriteTempFile(name, bytes).c_str()));
  }
  return source;
}

struct Streams : testing::TestWithParam<bool> {};

TEST_P(Streams, TypedReadsAcrossTheBuffer) {
  // Values placed to straddle the file buffer's first refill.
  Bytes bytes = Numbered(2 * kImageStreamBufferBytes + 10);
  const size_t kAt = kImageStreamBufferBytes - 3;
  const uint8_t value[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  memcpy(&bytes[kAt], value, sizeof value);
  std::unique_ptr<Source> s = Open(GetParam(), bytes, "typed.bin");
  ImageStream* stream = &s->stream;
  EXPECT_EQ(StreamRemaining(stream), bytes.size());
  EXPECT_EQ(StreamByte(stream), bytes[0]);
  ASSERT_TRUE(StreamSkip(stream, kAt - 1));
  EXPECT_EQ(StreamOffset(stream), kAt);
  uint16_t u16;
  uint32_t u32;
  ASSERT_TRUE(StreamU16(stream, &u16));
  EXPECT_EQ(u16, 0x2211);
  ASSERT_TRUE(StreamU32(stream, &u32));
  EXPECT_EQ(u32, 0x66554433u);
  // A peek of more than is buffered keeps what was not yet taken.
  const unsigned char* at;
  ASSERT_GE(StreamPeek(stream, 1000, &at), 1000u);
  EXPECT_EQ(memcmp(at, &bytes[kAt + 6], 1000), 0);
  StreamConsume(stream, 10);
  EXPECT_EQ(StreamByte(stream), bytes[kAt + 16]);
  // Back to the start and forward again.
  ASSERT_TRUE(StreamSeek(stream, 1));
  EXPECT_EQ(StreamByte(stream), bytes[1]);
  ASSERT_TRUE(StreamSeek(stream, bytes.size() - 3));
  EXPECT_EQ(StreamRemaining(stream), 3u);
  ASSERT_TRUE(StreamU16(stream, &u16));
  EXPECT_FALSE(StreamU16(stream, &u16)) << "one byte left";
  EXPECT_EQ(u16, 0);
  EXPECT_EQ(StreamByte(stream), bytes.back());
  EXPECT_EQ(StreamByte(stream), -1);
  EXPECT_EQ(StreamPeek(stream, 4, &at), 0u);
  EXPECT_FALSE(StreamSeek(stream, bytes.size() + 1));
  EXPECT_FALSE(StreamSkip(stream, 1));
  StreamClose(stream);
}

TEST_P(Streams, EmptySource) {
  std::unique_ptr<Source> s = Open(GetParam(), {}, "empty.bin");
  uint32_t u32;
  EXPECT_EQ(StreamByte(&s->stream), -1);
  EXPECT_FALSE(StreamU32(&s->stream, &u32));
  EXPECT_EQ(StreamRemaining(&s->stream), 0u);
  StreamClose(&s->stream);
}

// Large reads go straight into place, or (a file, where the processor
// copies slowly: destinations a few bytes past the source's place in its
// page) through the buffer in short copies.
TEST_P(Streams, LargeReadsArriveWhereverTheyArePlaced) {
  Bytes bytes = Numbered(3 * kImageStreamBufferBytes + 777);
  Bytes dest(bytes.size() + 4096 + 128);
  for (size_t lead : {1, 100, 4096}) {
    for (size_t shift = 0; shift < 4096 + 128; shift += (shift % 4096 < 70 ? 1 : 509)) {
      SCOPED_TRACE(testing::Message() << "lead " << lead << ", shift " << shift);
      std::unique_ptr<Source> s = Open(GetParam(), bytes, "large.bin");
      Bytes head(lead);
      ASSERT_TRUE(StreamRead(&s->stream, head.data(), lead));
      size_t count = bytes.size() - lead;
      ASSERT_TRUE(StreamRead(&s->stream, dest.data() + shift, count));
      EXPECT_TRUE(std::equal(bytes.begin() + lead, bytes.end(), dest.begin() + shift));
      EXPECT_FALSE(StreamRead(&s->stream, head.data(), 1));
      StreamClose(&s->stream);
      if (HasFailure()) return;
    }
  }
}

// A decoder peeks for more than is left near the end of a file: the peek
// stops at the length measured when the file was opened, with no read that
// would find nothing there. Bytes appended since then show whether the file
// was asked again.
TEST(FileStream, PeeksStopAtTheLengthMeasuredWhenOpened) {
  Bytes bytes = Numbered(1000);
  std::string path = WriteTempFile("grows.bin", bytes);
  ImageStream stream;
  ASSERT_TRUE(StreamOpenFile(&stream, path.c_str()));
  ASSERT_TRUE(StreamSkip(&stream, 900));
  const unsigned char* at;
  ASSERT_EQ(StreamPeek(&stream, 4096, &at), 100u);
  EXPECT_EQ(memcmp(at, &bytes[900], 100), 0);
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_TRUE(file);
  Bytes more(500, 0xEE);
  fwrite(more.data(), 1, more.size(), file);
  fclose(file);
  EXPECT_EQ(StreamPeek(&stream, 4096, &at), 100u);
  EXPECT_EQ(memcmp(at, &bytes[900], 100), 0);
  StreamClose(&stream);
}

INSTANTIATE_TEST_SUITE_P(Sources, Streams, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Memory" : "File");
                         });

// ---- Names that are not regular files ----

// An 18-byte TGA header announcing 65535 x 8191 at 32 bits (2 GiB): were
// the length not measured, the reader would allocate before finding the
// data missing.
Bytes HugeTgaHeader() {
  Bytes header = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  PutU16(&header, 65535);
  PutU16(&header, 8191);
  PutU8(&header, 32);
  PutU8(&header, 0);
  return header;
}

// Reads the name with every reader of the format table, each within a
// second: silent, nothing handed over, the cause that the file cannot be
// opened.
void ExpectEveryReaderRefusesSilently(const std::string& path) {
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    SCOPED_TRACE(format->name);
    auto start = std::chrono::steady_clock::now();
    Decoded d;
    if (format->readFile) {
      d = Decode(format->readFile, path);
    } else {
      TextureData texture;
      testing::internal::CaptureStdout();
      d.result = format->readTextureFile(path.c_str(), &texture);
      d.printed = testing::internal::GetCapturedStdout();
      if (d.result) FreeTextureData(&texture);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.printed, "");
    EXPECT_EQ(GetImageError(), kImageCannotOpen);
  }
}

// The test runs the reads in a child with an alarm set, so that a reader
// that blocks fails the test rather than hanging it.
void InChildWithAlarm(void (*body)(const std::string&), const std::string& path) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    body(path);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the reads did not end (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

TEST(NotRegularFiles, DirectoryIsRefusedSilently) {
  std::string dir = TempPath("a-directory.bmp");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ExpectEveryReaderRefusesSilently(dir);
}

TEST(NotRegularFiles, CharacterDeviceIsRefusedSilently) {
  ExpectEveryReaderRefusesSilently("/dev/zero");
}

TEST(NotRegularFiles, FifoWithoutWriterDoesNotBlock) {
  std::string fifo = TempPath("no-writer.tga");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  InChildWithAlarm(ExpectEveryReaderRefusesSilently, fifo);
}

// A writer that keeps the FIFO open and offers a huge header: the readers
// take nothing from it, allocate nothing and do not wait for more.
TEST(NotRegularFiles, FifoWithWriterIsRefusedWithoutReading) {
  std::string fifo = TempPath("with-writer.tga");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    alarm(20);
    int fd = open(fifo.c_str(), O_WRONLY);  // waits for the first reader
    Bytes header = HugeTgaHeader();
    if (fd >= 0) {
      (void)!write(fd, header.data(), header.size());
      sleep(5);  // held open, never finished
    }
    _exit(0);
  }
  // Open the FIFO for reading once ourselves, so that the writer's open
  // returns and its header waits in the pipe while the readers try it.
  int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  InChildWithAlarm(ExpectEveryReaderRefusesSilently, fifo);
  close(holder);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

// A name that stands for a terminal is never opened: a process without a
// controlling terminal (a session leader, here a child after setsid) would
// otherwise take the terminal it opens as its own, and a Ctrl-C there
// would end it.
void ReadThroughLinkToTerminal(const std::string& link) {
  ASSERT_GE(setsid(), 0);
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ASSERT_EQ(symlink(ptsname(master), link.c_str()), 0);
  ExpectEveryReaderRefusesSilently(link);
  int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY);
  EXPECT_LT(terminal, 0) << "a read made the terminal the process's own";
  if (terminal >= 0) close(terminal);
  close(master);
}

TEST(NotRegularFiles, TerminalBehindALinkIsNeverOpened) {
  InChildWithAlarm(ReadThroughLinkToTerminal, TempPath("terminal.bmp"));
}

// A regular file under a write lease: the open waits for the holder to let
// go, as any reader's does, and the file is read whole.
TEST(RegularFiles, UnderAWriteLeaseAreReadOnceTheHolderLetsGo) {
  // A 1 x 1 picture, so that the read after the wait succeeds.
  Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3};
  std::string path = WriteTempFile("leased.tga", tga);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The lease's breaking is told by SIGIO; the holder lets go a moment
    // after it.
    static volatile sig_atomic_t broken = 0;
    struct sigaction action = {};
    action.sa_handler = [](int) { broken = 1; };
    sigaction(SIGIO, &action, nullptr);
    int fd = open(path.c_str(), O_RDWR);
    char answer = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'r' : 's';
    (void)!write(ready[1], &answer, 1);
    if (answer != 'r') _exit(0);
    for (int i = 0; i < 500 && !broken; ++i) usleep(10 * 1000);
    usleep(200 * 1000);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    _exit(broken ? 0 : 1);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  close(ready[1]);
  if (answer != 'r') {
    waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "no write lease on this file system";
  }
  Decoded d = Decode(FormatNamed("TGA").readFile, path);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder was never told";
  EXPECT_EQ(d.result, 1) << GetImageErrorText(GetImageError());
  EXPECT_EQ(d.pixels, (Bytes{3, 2, 1}));
}

}  // namespace
