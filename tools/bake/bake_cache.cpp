// The cache of outputs (--cache): two files an entry, named by its key (a
// SHA-256 of the inputs' bytes, the options that shape the output and the
// version), in a folder that processes on one machine or many may share:
//   ab/KEY.out  the output's bytes, as written to its file
//   ab/KEY.qbc  "QBAKE" 0 2 0 | the key (32 bytes) | notes' length (4) |
//               output's length (8) | CRC-32 of the output (4) | CRC-32 of
//               the notes (4) | notes
// all little-endian. Each is written under a temporary name and renamed
// into place, the output synced first; an entry whose files are short, of
// another header or key, or fail their checks is no entry, and is written
// anew by the next bake. A hit links the output into place where the
// output's folder shares the cache's file system (an entry is never
// written to once renamed: a new one takes its name), and copies it where
// not, either way under a temporary name renamed into place, after its
// check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libdeflate.h>

#include "bake.h"
#include "texture_writers.h"

namespace quillmere {
namespace {

const unsigned char kMagic[8] = {'Q', 'B', 'A', 'K', 'E', 0, 2, 0};
const size_t kHeadBytes = 8 + 32 + 4 + 8 + 4 + 4;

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

bool ReadWhole(const std::string& name, size_t least, std::vector<unsigned char>* bytes) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok =
      fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) >= least;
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

// A name for a temporary in folder, unique among the processes and threads
// writing there, on this machine and others (the host's name tells them
// apart), and hidden, as no input is.
std::string TemporaryIn(const std::string& folder, const char* ending) {
  char host[64] = "";
  gethostname(host, sizeof host - 1);
  char name[160];
  snprintf(name, sizeof name, ".qb-%.40s-%ld-%u.%s", host, static_cast<long>(getpid()),
           g_temporaries++, ending);
  return (folder.empty() ? std::string() : folder + "/") + name;
}

// Writes bytes to name by a temporary in its folder, synced where asked,
// and renamed into place. False with the cause.
bool WriteEntryFile(const std::string& folder, const std::string& name, const unsigned char* bytes,
                    size_t size, bool sync, std::string* cause) {
  std::string tmp = TemporaryIn(folder, "tmp");
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *cause = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  bool written = WriteAll(fd, bytes, size);
  int error = errno;
  if (written && sync && fsync(fd) != 0) written = false, error = errno;
  if (close(fd) != 0 && written) written = false, error = errno;
  if (written && rename(tmp.c_str(), name.c_str()) != 0) written = false, error = errno;
  if (!written) {
    unlink(tmp.c_str());
    *cause = "cannot write " + name + ": " + strerror(error);
  }
  return written;
}

// The file's bytes if they are size long and of the check; false otherwise.
bool Checked(const std::string& name, uint64_t size, uint32_t check,
             std::vector<unsigned char>* bytes) {
  return ReadWhole(name, 0, bytes) && bytes->size() == size &&
         libdeflate_crc32(0, bytes->data(), bytes->size()) == check;
}

std::string Stem(const std::string& folder, const CacheKey& key) {
  std::string hex = Hex(key);
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return prefix + hex.substr(0, 2) + "/" + hex;
}

}  // namespace

std::string CacheEntryName(const std::string& folder, const CacheKey& key) {
  return Stem(folder, key) + ".qbc";
}

bool TakeCached(const std::string& folder, const CacheKey& key, const std::string& output,
                std::string* notes, size_t* size) {
  std::vector<unsigned char> entry;
  std::string stem = Stem(folder, key);
  if (!ReadWhole(stem + ".qbc", kHeadBytes, &entry)) return false;
  const unsigned char* p = entry.data();
  if (memcmp(p, kMagic, 8) != 0 || memcmp(p + 8, key.bytes, 32) != 0) return false;
  uint64_t noteBytes = Get(p + 40, 4), outputBytes = Get(p + 44, 8);
  uint32_t outputCheck = static_cast<uint32_t>(Get(p + 52, 4));
  uint32_t noteCheck = static_cast<uint32_t>(Get(p + 56, 4));
  if (noteBytes != entry.size() - kHeadBytes ||
      libdeflate_crc32(0, p + kHeadBytes, noteBytes) != noteCheck) {
    return false;
  }
  size_t slash = output.rfind('/');
  std::string place = slash == std::string::npos ? std::string()
                      : slash == 0               ? std::string("/")
                                                 : output.substr(0, slash);
  std::string tmp = TemporaryIn(place, "link");
  std::vector<unsigned char> bytes;
  bool placed = false;
  if (link((stem + ".out").c_str(), tmp.c_str()) == 0) {
    // The link's own bytes are checked, whatever took the entry's name
    // meanwhile; a build system sees the output made now.
    placed = Checked(tmp, outputBytes, outputCheck, &bytes) &&
             utimensat(AT_FDCWD, tmp.c_str(), nullptr, 0) == 0 &&
             rename(tmp.c_str(), output.c_str()) == 0;
    // A rename onto another link of the same file leaves both names.
    unlink(tmp.c_str());
  } else if (Checked(stem + ".out", outputBytes, outputCheck, &bytes)) {
    placed = WriteFileWhole(output.c_str(), bytes.data(), bytes.size());
  }
  if (!placed) return false;
  notes->assign(reinterpret_cast<const char*>(p + kHeadBytes), noteBytes);
  *size = outputBytes;
  return true;
}

bool StoreCached(const std::string& folder, const CacheKey& key, const unsigned char* output,
                 size_t size, const std::string& notes, std::string* cause) {
  std::string stem = Stem(folder, key);
  std::string sub = stem.substr(0, stem.rfind('/'));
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
  Put(&head, libdeflate_crc32(0, output, size), 4);
  Put(&head, libdeflate_crc32(0, notes.data(), notes.size()), 4);
  head.insert(head.end(), notes.begin(), notes.end());
  // The output synced before either is named: a link to it is a file
  // written whole, also after a crash.
  return WriteEntryFile(sub, stem + ".out", output, size, true, cause) &&
         WriteEntryFile(sub, stem + ".qbc", head.data(), head.size(), false, cause);
}

}  // namespace quillmere
