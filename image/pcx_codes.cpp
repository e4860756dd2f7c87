/*
 * Expands PCX run-length codes one at a time, and sends callers to a wide form when the dispatch
 * table holds one.
 */
#include "pcx_codes.h"

#include <cstring>

#include "pixel_dispatch.h"

namespace quillmere {

size_t DecodePcxCodesPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                           size_t inBytes, size_t* done) {
  size_t taken = 0, written = 0;
  // At least 64 bytes remain and a code takes at most two, so the subtraction cannot wrap.
  while (written < limit && inBytes - taken >= kPcxCodeReadAhead) {
    unsigned code = in[taken];
    if (code < 0xC0) {
      dest[written++] = static_cast<unsigned char>(code);
      taken += 1;
    } else {
      // 0xC5 0x20 writes five bytes of 0x20; 0xC0 writes none but still takes two. Begun at limit
      // - 1, a run of 63 ends 62 past limit, within the slack.
      memset(dest + written, in[taken + 1], code & 0x3F);
      written += code & 0x3F;
      taken += 2;
    }
  }
  *done = written;
  return taken;
}

size_t DecodePcxCodes(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                      size_t* done) {
  const FastForms& forms = FastFormsInUse();
  if (forms.decodePcxCodes) return forms.decodePcxCodes(dest, limit, in, inBytes, done);
  return DecodePcxCodesPlain(dest, limit, in, inBytes, done);
}

}  // namespace quillmere
