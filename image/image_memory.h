// Copies and the output buffer: what the stream and the readers move bytes
// and allocate with. No pixel work and no SIMD, the same in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// Copies count bytes between blocks that do not overlap (rows into place),
// clear of slow placements (IsSlowCopyPlacement). The twin is one memcpy.
void MoveBytes(unsigned char* dest, const unsigned char* source, size_t count);
void MoveBytesPlain(unsigned char* dest, const unsigned char* source, size_t count);

// True when a large copy (or read from a file) to dest from a source at
// sourcePlace (an address, or a file offset, whose page offset is what
// counts) would run slowly: the stream then reads through its buffer.
bool IsSlowCopyPlacement(const void* dest, uint64_t sourcePlace);

// The pixel buffer a reader hands out: malloc'ed (the caller frees it), at
// least one byte even for an empty picture, so that a success always hands
// over something to free. Null when the memory runs out. A large buffer is
// offered huge pages; the twin is the bare malloc.
unsigned char* AllocatePixels(size_t bytes);
unsigned char* AllocatePixelsPlain(size_t bytes);

}  // namespace quillmere
