// The box filter of the mipmap levels (texture_levels.h): each texel of
// the next level is the mean of the 2x2 texels it covers, in integers
// throughout, so that every processor and every SIMD form gives the same
// bytes.
//
// A side of odd length 2m + 1 halves to m by the 3-tap filter of the area
// each new texel covers: texel i of the next level takes texels 2i, 2i + 1
// and 2i + 2 with weights m - i, m and i + 1 (over 2m + 1). It is the box
// of the even sides stretched over 2 + 1/m texels, so a chain keeps one
// filter whatever its sizes, and it costs a fraction of the Mitchell filter
// kept beside it (texture_levels.cpp) for about the same quality: against
// a Lanczos-3 reference, 0.5 to 0.7 dB below it at the first level of an
// odd chain and level with it or closer below (bench/RESULTS.md). A side
// of 1 stays.
//
// Rounding: every mean is the sum plus half the divisor, divided and
// truncated (round half up): a 2x2 box is (a + b + c + d + 2) / 4.
// Colour weighted by alpha (kHalveWeighted) is sum(c a) / sum(a), rounded
// the same way, or the plain mean where all four are transparent, so
// that a transparent texel gives none of its colour to the others. In
// linear light each colour goes through the library's tables: to 16 bits
// of linear light, the mean of those, and back to the nearest sRGB value.
// Alpha is always the plain mean of the values as stored.
//
// HalveRows has a plain twin HalveRowsPlain that says what it does
// (level_filter.cpp); the SSSE3 and AVX2 forms live in level_filter_x86.cpp,
// chosen once by the processor and QUILLMERE_PIXELS (plain, ssse3, sse41
// or avx2), as the readers' pixel operations are. The forms reach the same
// integers by other roads where that is faster: RGBA in linear light (AVX2)
// sums each column of a box by one lookup in a table of pairs of bytes, and
// weights by alpha only the boxes whose four alphas differ (where they are
// equal the weighted mean is the plain one), with products from a table
// and an exact reciprocal for the division.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// What a level's values are: as stored or sRGB (in linear light, every
// channel but a fourth), and with the fourth channel weighting the others
// or not (premultiplied colour, or fewer than 4 channels).
enum HalveKind { kHalveStored, kHalveWeighted, kHalveLinear, kHalveLinearWeighted };

// The library's sRGB tables (texture_levels.cpp): 8-bit sRGB to 16-bit
// linear (value / 65535), and 16-bit linear to the nearest 8-bit sRGB; the
// others are made from toLinear for the fast forms.
struct HalveTables {
  const uint16_t* toLinear;         // 256 entries
  const uint32_t* toLinearPairs;    // 65536: toLinear[i & 255] + toLinear[i >> 8] + 1
  const unsigned char* fromLinear;  // 65536 entries
  const uint32_t* timesAlpha;       // 65536: toLinear[i & 255] * (i >> 8)
  const uint64_t* reciprocals;      // 1021: 2^36 / i rounded up (0 for 0)
};

// One row of the next level, outWidth texels of channels (1 to 4), from
// two rows of 2 * outWidth texels (row1 may be row0 itself: a picture one
// texel high halves its width alone). kHalveWeighted and
// kHalveLinearWeighted need 4 channels.
void HalveRows(const unsigned char* row0, const unsigned char* row1, int outWidth, int channels,
               HalveKind kind, const HalveTables& tables, unsigned char* out);
void HalveRowsPlain(const unsigned char* row0, const unsigned char* row1, int outWidth,
                    int channels, HalveKind kind, const HalveTables& tables, unsigned char* out);

// Rows [firstRow, endRow) of the next level of any picture, nextWidth =
// max(1, width / 2) texels wide: the box where a side is even, the 3-tap
// filter where it is odd, and nothing across a side of 1. Plain at every
// level (odd sides and single columns are the small part of any chain).
void FilterLevelRows(const unsigned char* pixels, int width, int height, int channels,
                     HalveKind kind, const HalveTables& tables, int firstRow, int endRow,
                     unsigned char* next);

// Colour multiplied by alpha in linear light for texels of 4 channels,
// from the library's table of the sRGB values nearest each product
// (texture_levels.cpp: table[256 alpha + colour]); out may be in itself.
// PremultiplyLinear has the fast forms of HalveRows' level.
void PremultiplyLinear(const unsigned char* in, size_t texels, const unsigned char* table,
                       unsigned char* out);
void PremultiplyLinearPlain(const unsigned char* in, size_t texels, const unsigned char* table,
                            unsigned char* out);

// The SIMD the level filter uses, as QUILLMERE_PIXELS names it: "plain",
// "ssse3" or "avx2", capped at what the processor runs.
const char* HalveLevelName();

// ---- What the x86 source provides ----

// The fast forms of HalveRows for a level (1 SSSE3, 2 AVX2): each returns
// the output texels it made from the start of the row (the operation makes
// the rest), or 0 where it has no form for the channels and kind.
typedef size_t (*HalveRowsForm)(const unsigned char* row0, const unsigned char* row1,
                                size_t outWidth, int channels, HalveKind kind,
                                const HalveTables& tables, unsigned char* out);
int X86HalveLevel();
HalveRowsForm X86HalveRowsForm(int level);
// The same for PremultiplyLinear: the texels done from the start.
typedef size_t (*PremultiplyForm)(const unsigned char* in, size_t texels,
                                  const unsigned char* table, unsigned char* out);
PremultiplyForm X86PremultiplyForm(int level);

}  // namespace quillmere
