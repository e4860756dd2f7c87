#include "image_memory.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmere {

// ---- Copies and their placement ----

// The processor's string copy (rep movsb), which the kernel uses to copy a
// file into memory and memcpy uses for long copies, runs more than ten times
// slower on some processors (recent AMD ones among them) when the
// destination lies 1 to 63 bytes past the source's place in its 4 KiB page.
bool IsSlowCopyPlacement(const void* dest, uint64_t sourcePlace) {
  uint64_t distance = (reinterpret_cast<uintptr_t>(dest) - sourcePlace) % 4096;
  return distance > 0 && distance < 64;
}

// A copy placed slowly goes in pieces short enough for memcpy to move them
// with vector moves.
void MoveBytes(unsigned char* dest, const unsigned char* source, size_t count) {
  const size_t kShortCopyBytes = 2048;
  if (count <= kShortCopyBytes || !IsSlowCopyPlacement(dest, reinterpret_cast<uintptr_t>(source))) {
    if (count > 0) memcpy(dest, source, count);
    return;
  }
  for (size_t done = 0; done < count; done += kShortCopyBytes) {
    memcpy(dest + done, source + done,
           count - done < kShortCopyBytes ? count - done : kShortCopyBytes);
  }
}

void MoveBytesPlain(unsigned char* dest, const unsigned char* source, size_t count) {
  if (count > 0) memcpy(dest, source, count);
}

// ---- The output buffer ----

// On Linux a large buffer is also offered huge pages: its first write to
// every 4 KiB page would otherwise cost a page fault, which for a picture of
// 4096 x 4096 takes longer than decoding it.
unsigned char* AllocatePixels(size_t bytes) {
  unsigned char* block = AllocatePixelsPlain(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only the whole huge pages inside the block are advised, so that no
  // memory around it changes.
  const uintptr_t kHugePageBytes = 2 * 1024 * 1024;
  uintptr_t start =
      (reinterpret_cast<uintptr_t>(block) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePageBytes - 1);
  if (block && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
  return block;
}

unsigned char* AllocatePixelsPlain(size_t bytes) {
  return static_cast<unsigned char*>(malloc(bytes > 0 ? bytes : 1));
}

}  // namespace quillmere
