// The cache of outputs (--cache): one file an entry, named by its key (a
// BLAKE2b of the input's bytes, the options that shape the output and the
// version), in a folder that processes on one machine or many may share.
// An entry is
//   "QBAKE" 0 1 0 | the key (32 bytes) | notes' length (4) | output's
//   length (8) | CRC-32 of everything after it (4) | notes | output
// all little-endian. Entries are written under a temporary name and renamed
// into place; one that is short, of another header or key, or fails its
// check is no entry, and is written anew by the next bake.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libdeflate.h>

#include "bake.h"

namespace quillmere {
namespace {

const unsigned char kMagic[8] = {'Q', 'B', 'A', 'K', 'E', 0, 1, 0};
const size_t kHeadBytes = 8 + 32 + 4 + 8 + 4;

void Put(std::vector<unsigned char>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint64_t Get(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string Hex(const CacheKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : key.bytes) hex += kDigits[b >> 4], hex += kDigits[b & 15];
  return hex;
}

bool ReadWhole(const std::string& name, std::vector<unsigned char>* bytes) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) >= kHeadBytes;
  if (ok) {
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes->size()) {
      ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == bytes->size();
  }
  close(fd);
  return ok;
}

bool WriteAll(int fd, const unsigned char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::atomic<unsigned> g_temporaries{0};

}  // namespace

std::string CacheEntryName(const std::string& folder, const CacheKey& key) {
  std::string hex = Hex(key);
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return prefix + hex.substr(0, 2) + "/" + hex + ".qbc";
}

bool FindCached(const std::string& folder, const CacheKey& key, std::vector<unsigned char>* whole,
                size_t* outputAt, std::string* notes) {
  std::vector<unsigned char>& entry = *whole;
  if (!ReadWhole(CacheEntryName(folder, key), &entry)) return false;
  const unsigned char* p = entry.data();
  if (memcmp(p, kMagic, 8) != 0 || memcmp(p + 8, key.bytes, 32) != 0) return false;
  uint64_t noteBytes = Get(p + 40, 4), outputBytes = Get(p + 44, 8);
  if (noteBytes > entry.size() || outputBytes > entry.size() ||
      kHeadBytes + noteBytes + outputBytes != entry.size()) {
    return false;
  }
  uint32_t check = static_cast<uint32_t>(Get(p + 52, 4));
  if (libdeflate_crc32(0, p + kHeadBytes, entry.size() - kHeadBytes) != check) return false;
  notes->assign(reinterpret_cast<const char*>(p + kHeadBytes), noteBytes);
  *outputAt = kHeadBytes + noteBytes;
  return true;
}

bool StoreCached(const std::string& folder, const CacheKey& key, const unsigned char* output,
                 size_t size, const std::string& notes, std::string* cause) {
  std::string name = CacheEntryName(folder, key);
  std::string sub = name.substr(0, name.rfind('/'));
  for (const std::string& f : {folder, sub}) {
    if (mkdir(f.c_str(), 0777) != 0 && errno != EEXIST) {
      *cause = "cannot make the folder " + f + ": " + strerror(errno);
      return false;
    }
  }
  std::vector<unsigned char> head(kMagic, kMagic + 8);
  head.insert(head.end(), key.bytes, key.bytes + 32);
  Put(&head, notes.size(), 4);
  Put(&head, size, 8);
  uint32_t check = libdeflate_crc32(0, notes.data(), notes.size());
  check = libdeflate_crc32(check, output, size);
  Put(&head, check, 4);
  // Unique among the processes and threads writing into the folder, on
  // this machine and others (the host's name tells them apart).
  char host[64] = "";
  gethostname(host, sizeof host - 1);
  char temporary[160];
  snprintf(temporary, sizeof temporary, "/.%.40s-%ld-%u.tmp", host, static_cast<long>(getpid()),
           g_temporaries++);
  std::string tmp = sub + temporary;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *cause = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  bool written = WriteAll(fd, head.data(), head.size()) &&
                 WriteAll(fd, reinterpret_cast<const unsigned char*>(notes.data()), notes.size()) &&
                 WriteAll(fd, output, size);
  int error = errno;
  if (close(fd) != 0 && written) written = false, error = errno;
  if (written && rename(tmp.c_str(), name.c_str()) != 0) written = false, error = errno;
  if (!written) {
    unlink(tmp.c_str());
    *cause = "cannot write " + name + ": " + strerror(error);
  }
  return written;
}

}  // namespace quillmere
