#include "image_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "image_memory.h"

namespace quillmere {

namespace {

// Opens the regular file `named` stands for, or -1. The name is looked at
// before it is opened, so that nothing but a regular file is ever opened;
// the open does not block, in case the name now stands for something else,
// and only a file under a lease (EWOULDBLOCK) is opened again waiting for
// the lease to be let go. What was opened must be the file looked at.
int OpenRegularFile(const char* fileName, struct stat* named) {
  if (stat(fileName, named) != 0 || !S_ISREG(named->st_mode)) return -1;
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  int fd = open(fileName, flags | O_NONBLOCK);
  if (fd < 0 && errno == EWOULDBLOCK) fd = open(fileName, flags);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named->st_dev ||
      opened.st_ino != named->st_ino || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  *named = opened;
  return fd;
}

}  // namespace

bool StreamOpenFile(ImageStream* stream, const char* fileName) {
  struct stat status;
  int fd = OpenRegularFile(fileName, &status);
  if (fd < 0) return false;
  stream->file = fdopen(fd, "rb");
  if (!stream->file) {
    close(fd);
    return false;
  }
  // Our buffer does stdio's job: every read is a large block, and stdio's
  // own buffer would only add a copy (and 4 KiB of heap).
  setvbuf(stream->file, nullptr, _IONBF, 0);
  stream->bytes = stream->buffer;
  stream->pos = stream->end = 0;
  stream->start = 0;
  stream->size = static_cast<uint64_t>(status.st_size);
  stream->rest = nullptr;
  return true;
}

void StreamOpenMemory(ImageStream* stream, const unsigned char* data, size_t size) {
  stream->file = nullptr;
  stream->bytes = data;
  stream->pos = 0;
  stream->end = data ? size : 0;
  stream->start = 0;
  stream->size = stream->end;
  stream->rest = nullptr;
}

void StreamClose(ImageStream* stream) {
  if (stream->file) fclose(stream->file);
  stream->file = nullptr;
  free(stream->rest);
  stream->rest = nullptr;
}

namespace {

// Reads from the file into the buffer behind its valid bytes (the file
// stands at start + end), no more than the length measured at opening
// holds: unbuffered stdio asks the file again until it has all it was asked
// for, and past the end that costs a read that finds nothing.
size_t FillBuffer(ImageStream* stream) {
  uint64_t at = stream->start + stream->end;
  uint64_t unread = stream->size > at ? stream->size - at : 0;
  size_t room = sizeof stream->buffer - stream->end;
  size_t want = unread < room ? static_cast<size_t>(unread) : room;
  size_t got = want > 0 ? fread(stream->buffer + stream->end, 1, want, stream->file) : 0;
  stream->end += got;
  return got;
}

}  // namespace

bool StreamRefill(ImageStream* stream) {
  if (!stream->file) return false;  // a memory block is at hand whole
  stream->start += stream->end;
  stream->pos = stream->end = 0;
  return FillBuffer(stream) > 0;
}

namespace {

template <typename T>
bool StreamLittleEndian(ImageStream* stream, T* value) {
  const unsigned char* at;
  *value = 0;
  if (StreamPeek(stream, sizeof(T), &at) < sizeof(T)) return false;
  for (size_t i = 0; i < sizeof(T); ++i) *value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
  StreamConsume(stream, sizeof(T));
  return true;
}

}  // namespace

bool StreamU16(ImageStream* stream, uint16_t* value) {
  return StreamLittleEndian(stream, value);
}

bool StreamU32(ImageStream* stream, uint32_t* value) {
  return StreamLittleEndian(stream, value);
}

bool StreamRead(ImageStream* stream, void* dest, size_t count) {
  unsigned char* out = static_cast<unsigned char*>(dest);
  size_t buffered = stream->end - stream->pos;
  if (count <= buffered) {
    MoveBytes(out, stream->bytes + stream->pos, count);
    stream->pos += count;
    return true;
  }
  MoveBytes(out, stream->bytes + stream->pos, buffered);
  out += buffered;
  count -= buffered;
  stream->pos = stream->end;
  if (!stream->file) return false;
  if (count >= sizeof stream->buffer && !IsSlowCopyPlacement(out, stream->start + stream->end)) {
    // Large reads bypass our buffer: one copy, from the file into place.
    size_t got = fread(out, 1, count, stream->file);
    stream->start += stream->end + got;
    stream->pos = stream->end = 0;
    return got == count;
  }
  while (count > 0) {
    if (!StreamRefill(stream)) return false;
    size_t take = stream->end < count ? stream->end : count;
    MoveBytes(out, stream->buffer, take);
    stream->pos = take;
    out += take;
    count -= take;
  }
  return true;
}

size_t StreamPeekMore(ImageStream* stream, size_t count, const unsigned char** bytes) {
  size_t buffered = stream->end - stream->pos;
  // Never more than the source holds: near its end, asking for more would
  // cost a read that finds nothing, every time a decoder comes back.
  uint64_t left = StreamRemaining(stream);
  if (count > left) count = static_cast<size_t>(left);
  if (buffered < count && stream->file) {
    // Keep the unread bytes, moved to the front, and read more behind them.
    if (count > sizeof stream->buffer) count = sizeof stream->buffer;
    memmove(stream->buffer, stream->buffer + stream->pos, buffered);
    stream->start += stream->pos;
    stream->pos = 0;
    stream->end = buffered;
    while (stream->end < count && FillBuffer(stream) > 0) {
    }
    buffered = stream->end;
  }
  *bytes = stream->bytes + stream->pos;
  return buffered;
}

bool StreamSkip(ImageStream* stream, uint64_t count) {
  uint64_t buffered = stream->end - stream->pos;
  if (count <= buffered) {
    stream->pos += count;
    return true;
  }
  return StreamSeek(stream, StreamOffset(stream) + count);
}

bool StreamSeek(ImageStream* stream, uint64_t offset) {
  if (offset >= stream->start && offset <= stream->start + stream->end) {
    stream->pos = offset - stream->start;
    return true;
  }
  if (!stream->file || offset > stream->size || offset > static_cast<uint64_t>(LONG_MAX)) {
    return false;
  }
  if (fseek(stream->file, static_cast<long>(offset), SEEK_SET) != 0) return false;
  stream->start = offset;
  stream->pos = stream->end = 0;
  return true;
}

ImageError StreamViewRest(ImageStream* stream, const unsigned char** bytes, size_t* size) {
  uint64_t left = StreamRemaining(stream);
  if (!stream->file) {
    *bytes = stream->bytes + stream->pos;
    *size = static_cast<size_t>(left);
    return kImageOk;
  }
  if (left > SIZE_MAX / 2) return kImageTooLarge;
  uint64_t at = StreamOffset(stream);
  unsigned char* block = static_cast<unsigned char*>(malloc(left > 0 ? left : 1));
  if (!block) return kImageOutOfMemory;
  // Read from where the stream stands and come back there, so that the
  // block is only a view: what the decoder consumes it says with the reads.
  if (!StreamRead(stream, block, static_cast<size_t>(left)) || !StreamSeek(stream, at)) {
    free(block);
    return kImageTruncated;  // the file shrank under us
  }
  free(stream->rest);
  stream->rest = block;
  *bytes = block;
  *size = static_cast<size_t>(left);
  return kImageOk;
}

}  // namespace quillmere
