#include "s3tc_encode.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#define STB_DXT_IMPLEMENTATION
#define STB_DXT_STATIC
#include <stb/stb_dxt.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

// Work a thread is given at least: starting one costs tens of microseconds
// here, and a 256x256 picture encodes in a fraction of a millisecond (the
// shipped checker loads 2.8 times as fast on two threads as on fifteen).
static const size_t kBlocksPerThread = 2048;
static const size_t kPixelsPerThread = 65536;  // of a mipmap level made

size_t S3tcBytes(int width, int height, int channels) {
  size_t blocks = static_cast<size_t>((width + 3) / 4) * static_cast<size_t>((height + 3) / 4);
  return blocks * (channels == 4 ? 16 : 8);
}

int CountUsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The 4x4 block at (bx, by) as 16 RGBA pixels; past the picture's edge the
// last row or column repeats, so partial blocks encode only real colours.
static void GatherBlock(const unsigned char* pixels, int width, int height, int channels, int bx,
                        int by, unsigned char* rgba) {
  for (int y = 0; y < 4; ++y) {
    int sy = std::min(by * 4 + y, height - 1);
    for (int x = 0; x < 4; ++x) {
      int sx = std::min(bx * 4 + x, width - 1);
      const unsigned char* s = pixels + (static_cast<size_t>(sy) * width + sx) * channels;
      unsigned char* d = rgba + (y * 4 + x) * 4;
      memcpy(d, s, 3);
      d[3] = channels == 4 ? s[3] : 255;
    }
  }
}

static void EncodeBlockRows(const unsigned char* pixels, int width, int height, int channels,
                            int firstRow, int endRow, unsigned char* blocks) {
  int blocksWide = (width + 3) / 4;
  int blockBytes = channels == 4 ? 16 : 8;
  unsigned char rgba[64];
  for (int by = firstRow; by < endRow; ++by) {
    unsigned char* out = blocks + static_cast<size_t>(by) * blocksWide * blockBytes;
    for (int bx = 0; bx < blocksWide; ++bx, out += blockBytes) {
      GatherBlock(pixels, width, height, channels, bx, by, rgba);
      stb_compress_dxt_block(out, rgba, channels == 4, STB_DXT_HIGHQUAL);
    }
  }
}

// Runs work over rows [0, rows) in contiguous bands, one a thread, on as
// many threads as the work is worth and no more than the CPUs this process
// may use; the calling thread takes the last band itself, and every thread
// is joined before it returns.
static void SpreadOverCpus(int rows, size_t work, size_t workPerThread,
                           const std::function<void(int, int)>& run) {
  size_t worth = std::max<size_t>(1, work / workPerThread);
  int threads = static_cast<int>(std::min<size_t>(
      {worth, static_cast<size_t>(CountUsableCpus()), static_cast<size_t>(std::max(rows, 1))}));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads - 1; ++t) {
    int first = rows * t / threads, end = rows * (t + 1) / threads;
    try {
      workers.emplace_back(run, first, end);
    } catch (const std::system_error&) {
      run(first, end);  // no thread to be had: this band is done here
    }
  }
  run(rows * (threads - 1) / threads, rows);
  for (std::thread& worker : workers) worker.join();
}

void EncodeS3tc(const unsigned char* pixels, int width, int height, int channels,
                unsigned char* blocks) {
  int blockRows = (height + 3) / 4;
  size_t blockCount = static_cast<size_t>(blockRows) * ((width + 3) / 4);
  SpreadOverCpus(blockRows, blockCount, kBlocksPerThread, [&](int first, int end) {
    EncodeBlockRows(pixels, width, height, channels, first, end, blocks);
  });
}

unsigned char* MakeNextLevel(const unsigned char* pixels, int width, int height, int channels,
                             int* nextWidth, int* nextHeight) {
  int w = std::max(1, width / 2), h = std::max(1, height / 2);
  *nextWidth = w;
  *nextHeight = h;
  unsigned char* next = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * h * channels));
  if (!next) return nullptr;
  // The fourth channel is alpha: filtered as coverage, so that transparent
  // pixels do not bleed their colour into opaque neighbours.
  int alphaChannel = channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE;
  // Each band of output rows is its own region of the whole picture, so the
  // filter still reaches across band edges.
  std::atomic<bool> failed(false);
  SpreadOverCpus(h, static_cast<size_t>(w) * h, kPixelsPerThread, [&](int first, int end) {
    if (end > first &&
        !stbir_resize_region(
            pixels, width, height, 0, next + static_cast<size_t>(first) * w * channels, w,
            end - first, 0, STBIR_TYPE_UINT8, channels, alphaChannel, 0, STBIR_EDGE_CLAMP,
            STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR,
            nullptr, 0.0f, static_cast<float>(first) / h, 1.0f, static_cast<float>(end) / h)) {
      failed = true;
    }
  });
  if (failed) {
    free(next);
    return nullptr;
  }
  return next;
}
