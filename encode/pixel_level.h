// The SIMD level the encode library's fast forms may use, capped by
// QUILLMERE_PIXELS as the readers' are (image/pixel_ops.h). Read here as
// well, since a shared image library exports no level of its own.
// Internal to the encode library.
#pragma once

namespace quillmere {

enum EncodeLevel { kEncodePlain, kEncodeSsse3, kEncodeSse41, kEncodeAvx2 };

// The level QUILLMERE_PIXELS names (plain, ssse3, sse41 or avx2); the
// highest when it is unset or names none. Each encoder takes its best form
// at or below it that the processor has.
EncodeLevel AskedEncodeLevel();

}  // namespace quillmere
