// PCX run-length codes: the wide decoder and its plain twin, kept with the
// format as the TGA packets are (tga_packets.h): the twin and the operation
// that picks a form here and in pcx_codes.cpp, the AVX2 form in
// pcx_codes_x86.cpp, which builds without x86 forms leave out (see
// pixel_dispatch.h). The reader calls DecodePcxCodes, never a form.
#pragma once

#include <cstddef>

namespace quillmere {

// A byte below 0xC0 is itself; one above counts its low six bits of the
// byte after it. A code is decoded while fewer than limit bytes are done and
// it begins at least kPcxCodeReadAhead bytes before the end of the input; a
// literal stops at limit, the last run may end past it. dest must have room
// for limit and kPcxCodeSlack bytes more. Returns the input bytes taken;
// *done gets the bytes written.
const size_t kPcxCodeReadAhead = 64;
const size_t kPcxCodeSlack = 128;
size_t DecodePcxCodes(unsigned char* dest, size_t limit, const unsigned char* in, size_t inBytes,
                      size_t* done);
size_t DecodePcxCodesPlain(unsigned char* dest, size_t limit, const unsigned char* in,
                           size_t inBytes, size_t* done);

}  // namespace quillmere
