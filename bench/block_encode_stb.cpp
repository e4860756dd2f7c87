// stb_dxt for the block encoder benchmark (bench/block_encode_bench.cpp),
// the yardstick the library's own encoders are held to, compiled here with
// the same flags as the library; static to this file.
#include <string.h>

#define STB_DXT_STATIC
#define STB_DXT_IMPLEMENTATION
#include <stb_dxt.h>

// One 4x4 block of R, G, B, A (64 bytes) to BC1 (8 bytes) or, with alpha,
// BC3 (16); high picks STB_DXT_HIGHQUAL.
void BenchStbDxtBlock(unsigned char* dest, const unsigned char* rgba, bool alpha, bool high) {
  stb_compress_dxt_block(dest, rgba, alpha ? 1 : 0, high ? STB_DXT_HIGHQUAL : STB_DXT_NORMAL);
}

// 16 values to BC4; 16 pairs (R, G, R, G, ...) to BC5.
void BenchStbBc4Block(unsigned char* dest, const unsigned char* values) {
  stb_compress_bc4_block(dest, values);
}

void BenchStbBc5Block(unsigned char* dest, const unsigned char* pairs) {
  stb_compress_bc5_block(dest, pairs);
}
