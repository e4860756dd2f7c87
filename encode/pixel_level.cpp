/*
 * Matches an environment variable, exactly and by case, to a SIMD level.
 */
#include "pixel_level.h"

#include <cstdlib>
#include <cstring>

namespace quillmere {

EncodeLevel AskedEncodeLevel() {
  // In EncodeLevel's order, since the matching index is cast to it.
  static const char* const kNames[] = {"plain", "ssse3", "sse41", "avx2"};
  const char* asked = getenv("QUILLMERE_PIXELS");
  for (int i = 0; asked && i < 4; ++i) {
    if (strcmp(asked, kNames[i]) == 0) return static_cast<EncodeLevel>(i);
  }
  return kEncodeAvx2;
}

}  // namespace quillmere
