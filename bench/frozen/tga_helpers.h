// Small byte routines behind the TGA reader, declared here so that they can
// be tested on their own.
#pragma once

#include <cstdint>

namespace frozen {

// Non-zero on a host that stores multi-byte integers most significant byte
// first. TGA header fields are little-endian, so only such a host swaps them.
int IsBigEndianHost();

// Exchanges the two bytes of a 16-bit field in place. The field may be
// unaligned (the TGA header has 16-bit fields at odd offsets).
void SwapBytes16(void* field);

// Exchanges bytes 0 and 2 of count values that lie stride bytes apart,
// turning stored B, G, R (, A) into R, G, B (, A). A count or stride of 0
// (or below) touches nothing; stride must be at least 3 otherwise.
void SwapRedBlue(unsigned char* values, int32_t count, int32_t stride);

// Reverses the order of rowCount rows of rowBytes bytes each, in place. The
// reader itself writes every row straight to its mirrored place and so needs
// no flip afterwards; this is for pixels held in file order.
void FlipRowsVertically(unsigned char* rows, uint32_t rowBytes, uint32_t rowCount);

}  // namespace frozen
