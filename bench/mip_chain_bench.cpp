// The CPU's mipmap chain of a square picture (texture_levels.h), by the box
// filter and by the Mitchell filter kept beside it: levels filtered as
// stored, in linear light, and in linear light after premultiplying alpha.
// Prints five tables: the chains on one core (pinned, in a child process
// whose pool has no other CPU), the same on every CPU the process may use,
// each the best of a few runs (argument 3 "timing": these alone); the PSNR
// of every level against a Lanczos-3 reference, of a photo-like picture
// and of one of fine detail; and of the photo-like one with odd sides (one
// texel narrower and lower), whose levels take the 3-tap filter.
//
// The reference: each level made directly from level 0 by a separable
// Lanczos-3 filter in floats, in the space the chain filters in (linear
// light for sRGB colour, alpha as stored), colour weighted by alpha as the
// chain weights it, edges clamped; then encoded as the level is stored,
// unrounded. PSNR over every channel of the level.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <quillmere/texture_registry.h>
#include "texture_levels.h"
#include "work_pool.h"

namespace {

using quillmere::LevelFilter;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Kind {
  const char* name;
  uint32_t flags;
};

const Kind kKinds[] = {{"as stored", 0},
                       {"linear light (kTextureSrgb)", kTextureSrgb},
                       {"linear light, premultiplied", kTextureSrgb | kTexturePremultiply}};

const LevelFilter kFilters[] = {quillmere::kLevelBox, quillmere::kLevelMitchell};
const char* const kFilterNames[] = {"box", "Mitchell"};

// A field of fractal noise (diamond-square midpoint displacement) of side
// + 1 points a side, each step's offsets scaled by roughness: a 1/f
// spectrum, as photographs have. Values around 0.5.
std::vector<float> Plasma(int side, double roughness, uint32_t seed) {
  int n = 1;
  while (n < side) n *= 2;
  int points = n + 1;
  std::vector<float> f(static_cast<size_t>(points) * points, 0.5f);
  auto at = [&](int x, int y) -> float& { return f[static_cast<size_t>(y) * points + x]; };
  auto random = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return ((seed >> 8) / 16777216.0 - 0.5);
  };
  double amplitude = 0.5;
  for (int step = n; step > 1; step /= 2, amplitude *= roughness) {
    int half = step / 2;
    for (int y = half; y < n; y += step) {
      for (int x = half; x < n; x += step) {
        at(x, y) = static_cast<float>((at(x - half, y - half) + at(x + half, y - half) +
                                       at(x - half, y + half) + at(x + half, y + half)) /
                                          4 +
                                      amplitude * random());
      }
    }
    for (int y = 0; y <= n; y += half) {
      for (int x = (y / half) % 2 ? 0 : half; x <= n; x += step) {
        double sum = 0;
        int count = 0;
        if (x >= half) sum += at(x - half, y), ++count;
        if (x + half <= n) sum += at(x + half, y), ++count;
        if (y >= half) sum += at(x, y - half), ++count;
        if (y + half <= n) sum += at(x, y + half), ++count;
        at(x, y) = static_cast<float>(sum / count + amplitude * random());
      }
    }
  }
  std::vector<float> out(static_cast<size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) out[static_cast<size_t>(y) * side + x] = at(x, y);
  }
  return out;
}

enum Content { kPhoto, kDetail };
const char* const kContentNames[] = {"photo-like", "fine detail"};

// kPhoto: fractal noise in each channel (sharing most of it, as colours of
// a scene do) with a little grain, and a few hard-edged shapes; alpha
// fractal noise too. kDetail, a harder test of a filter: soft gradients and
// blotches, stripes and rings of fine detail (up to and past what the
// first levels can hold), hard-edged shapes and stronger grain; alpha a
// soft ramp with a few sharp-edged holes. Alpha never below 24 (colour
// under alpha 0 has no reference).
std::vector<unsigned char> MakePicture(int side, int channels, Content content = kPhoto) {
  if (content == kPhoto) {
    std::vector<float> shared = Plasma(side, 0.62, 3), alpha = Plasma(side, 0.55, 4);
    std::vector<unsigned char> p(static_cast<size_t>(side) * side * channels);
    std::vector<float> own[3] = {Plasma(side, 0.6, 5), Plasma(side, 0.6, 6), Plasma(side, 0.6, 7)};
    uint32_t seed = 9;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        size_t i = static_cast<size_t>(y) * side + x;
        double u = x * 4096.0 / side, v = y * 4096.0 / side;
        bool disc = (u - 1100) * (u - 1100) + (v - 2900) * (v - 2900) < 500 * 500;
        bool box = u > 2800 && u < 3600 && v > 600 && v < 1500;
        unsigned char* t = &p[i * channels];
        for (int c = 0; c < std::min(channels, 3); ++c) {
          seed = seed * 1664525u + 1013904223u;
          double value = 0.7 * shared[i] + 0.3 * own[c][i] + 0.012 * ((seed >> 24) / 127.5 - 1);
          if (disc) value = 0.8 - 0.25 * c + 0.2 * (shared[i] - 0.5);
          if (box) value = 0.15 + 0.2 * c;
          t[c] = static_cast<unsigned char>(std::lround(255 * std::min(1.0, std::max(0.0, value))));
        }
        if (channels == 4) {
          double a = std::min(1.0, std::max(24 / 255.0, 0.2 + 1.2 * (alpha[i] - 0.25)));
          t[3] = static_cast<unsigned char>(std::lround(255 * a));
        }
      }
    }
    return p;
  }
  std::vector<unsigned char> p(static_cast<size_t>(side) * side * channels);
  uint32_t seed = 7;
  double scale = 4096.0 / side;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      double u = x * scale, v = y * scale;
      seed = seed * 1664525u + 1013904223u;
      double grain = ((seed >> 24) - 127.5) / 127.5;
      double ring = std::sqrt((u - 2600) * (u - 2600) + (v - 1500) * (v - 1500));
      bool inside = (u - 1000) * (u - 1000) + (v - 3000) * (v - 3000) < 600 * 600;
      bool box = u > 2800 && u < 3700 && v > 2600 && v < 3500;
      unsigned char* t = &p[(static_cast<size_t>(y) * side + x) * channels];
      for (int c = 0; c < std::min(channels, 3); ++c) {
        double value = 0.45 + 0.25 * std::sin(u / (700.0 + 90 * c) + v / 1100.0 + c) +
                       0.12 * std::sin(u / 23.0 + c) * std::sin(v / 31.0) +
                       0.08 * std::sin(ring * ring / 9000.0 + c) +
                       (u < 1400 && v < 1400 ? 0.1 * std::sin(u * 1.9 + v * 0.4) : 0) +
                       0.04 * grain;
        if (inside) value = 0.85 - 0.3 * c;
        if (box) value = 0.1 + 0.2 * c;
        t[c] = static_cast<unsigned char>(std::lround(255 * std::min(1.0, std::max(0.0, value))));
      }
      if (channels == 4) {
        double alpha = 0.55 + 0.4 * std::sin(u / 900.0) * std::cos(v / 1300.0);
        if ((static_cast<int>(u) / 300 + static_cast<int>(v) / 300) % 7 == 0) alpha = 0.1;
        t[3] = static_cast<unsigned char>(std::lround(255 * std::max(24 / 255.0, alpha)));
      }
    }
  }
  return p;
}

// The whole chain down to 1x1, each level to levels when it is given; the
// premultiply, where asked, first.
double Chain(const std::vector<unsigned char>& picture, int side, int channels, uint32_t flags,
             LevelFilter filter, std::vector<std::vector<unsigned char>>* levels) {
  std::vector<unsigned char> work(picture);
  double start = Seconds();
  if (flags & kTexturePremultiply) {
    quillmere::PremultiplyAlpha(work.data(), side, side, channels, flags, work.data());
  }
  const unsigned char* level = work.data();
  int width = side, height = side;
  while (width > 1 || height > 1) {
    unsigned char* next =
        quillmere::MakeNextLevelBy(filter, level, width, height, channels, flags, &width, &height);
    if (!next) {
      fprintf(stderr, "out of memory\n");
      exit(1);
    }
    if (level != work.data()) free(const_cast<unsigned char*>(level));
    level = next;
    if (levels) levels->emplace_back(next, next + static_cast<size_t>(width) * height * channels);
  }
  double seconds = Seconds() - start;
  if (level != work.data()) free(const_cast<unsigned char*>(level));
  return seconds;
}

double BestChain(const std::vector<unsigned char>& picture, int side, int channels, uint32_t flags,
                 LevelFilter filter, int runs) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    best = std::min(best, Chain(picture, side, channels, flags, filter, nullptr));
  }
  return best;
}

// Box and Mitchell, RGB and RGBA, for each kind.
void TimingTable(const char* where, int side, int runs) {
  std::vector<unsigned char> pictures[2] = {MakePicture(side, 3), MakePicture(side, 4)};
  printf(
      "| %dx%d chain, %s, best of %d | box RGB ms | box RGBA ms | Mitchell RGB ms | Mitchell "
      "RGBA ms |\n|---|---:|---:|---:|---:|\n",
      side, side, where, runs);
  for (const Kind& kind : kKinds) {
    double ms[2][2];
    for (int f = 0; f < 2; ++f) {
      for (int c = 0; c < 2; ++c) {
        // The Mitchell filter takes half a second a chain on one core.
        int filterRuns = f == 0 ? runs : std::max(1, runs / 2);
        ms[f][c] = 1e3 * BestChain(pictures[c], side, 3 + c, kind.flags, kFilters[f], filterRuns);
      }
    }
    printf("| %s | %.1f | %.1f | %.0f | %.0f |\n", kind.name, ms[0][0], ms[0][1], ms[1][0],
           ms[1][1]);
  }
  printf("\n");
  fflush(stdout);
}

// ---- The Lanczos-3 reference ----

double Lanczos3(double x) {
  if (x == 0) return 1;
  if (x <= -3 || x >= 3) return 0;
  double px = M_PI * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

struct Taps {
  std::vector<int> first, count;
  std::vector<float> weights;  // count[i] of them for texel i, one after another
  std::vector<size_t> at;
};

// From n texels to m: texel i centred at (i + 0.5) n / m - 0.5, the kernel
// stretched by n / m where that shrinks; weights summing to 1, indices past
// the edges clamped.
Taps MakeTaps(int n, int m) {
  Taps t;
  double scale = static_cast<double>(n) / m, stretch = std::max(1.0, scale);
  for (int i = 0; i < m; ++i) {
    double centre = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::floor(centre - 3 * stretch)) + 1;
    int hi = static_cast<int>(std::ceil(centre + 3 * stretch)) - 1;
    t.first.push_back(lo);
    t.count.push_back(hi - lo + 1);
    t.at.push_back(t.weights.size());
    double sum = 0;
    std::vector<double> w;
    for (int k = lo; k <= hi; ++k) {
      w.push_back(Lanczos3((k - centre) / stretch));
      sum += w.back();
    }
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return t;
}

struct Resample {
  const float* in;
  float* mid;
  float* out;
  int n, m, channels;
  const Taps* taps;
};

// Rows of in (n x n) to rows of mid (m wide), then columns of mid to out.
void ResampleRows(void* context, int first, int end) {
  const Resample& r = *static_cast<Resample*>(context);
  for (int y = first; y < end; ++y) {
    const float* row = r.in + static_cast<size_t>(y) * r.n * r.channels;
    float* to = r.mid + static_cast<size_t>(y) * r.m * r.channels;
    for (int x = 0; x < r.m; ++x) {
      double sum[4] = {0, 0, 0, 0};
      const float* w = &r.taps->weights[r.taps->at[x]];
      for (int k = 0; k < r.taps->count[x]; ++k) {
        int at = std::min(r.n - 1, std::max(0, r.taps->first[x] + k));
        for (int c = 0; c < r.channels; ++c) sum[c] += w[k] * row[at * r.channels + c];
      }
      for (int c = 0; c < r.channels; ++c) to[x * r.channels + c] = static_cast<float>(sum[c]);
    }
  }
}

void ResampleColumns(void* context, int first, int end) {
  const Resample& r = *static_cast<Resample*>(context);
  std::vector<double> sum(static_cast<size_t>(r.m) * r.channels);
  for (int y = first; y < end; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0);
    const float* w = &r.taps->weights[r.taps->at[y]];
    for (int k = 0; k < r.taps->count[y]; ++k) {
      int at = std::min(r.n - 1, std::max(0, r.taps->first[y] + k));
      const float* row = r.mid + static_cast<size_t>(at) * r.m * r.channels;
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += w[k] * row[i];
    }
    float* to = r.out + static_cast<size_t>(y) * r.m * r.channels;
    for (size_t i = 0; i < sum.size(); ++i) to[i] = static_cast<float>(sum[i]);
  }
}

double EncodeSrgb(double v) {
  v = std::min(1.0, std::max(0.0, v));
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

typedef std::vector<std::vector<unsigned char>> Levels;

// Level 0 in the filter's space (alpha-weighted where the chain weights),
// each level m x m from it, and back as the level is stored (0 to 255,
// unrounded); psnr[chain][level] of each chain's levels against it.
void LevelPsnr(const std::vector<unsigned char>& level0, int side, int channels, uint32_t flags,
               const std::vector<Levels>& chains, std::vector<std::vector<double>>* psnr) {
  bool linear = (flags & kTextureSrgb) != 0;
  bool weighted = channels == 4 && !(flags & kTexturePremultiply);
  int colours = channels == 4 ? 3 : channels;
  size_t count = static_cast<size_t>(side) * side;
  std::vector<float> in(count * channels);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* t = &level0[i * channels];
    float alpha = channels == 4 ? t[3] / 255.0f : 1.0f;
    for (int c = 0; c < colours; ++c) {
      float v = linear ? quillmere::SrgbToLinear(t[c]) : t[c] / 255.0f;
      in[i * channels + c] = weighted ? v * alpha : v;
    }
    if (channels == 4) in[i * channels + 3] = alpha;
  }
  psnr->assign(chains.size(), std::vector<double>());
  int m = side;
  for (size_t index = 0; index < chains[0].size(); ++index) {
    m = std::max(1, m / 2);
    Taps taps = MakeTaps(side, m);
    std::vector<float> mid(static_cast<size_t>(side) * m * channels),
        out(static_cast<size_t>(m) * m * channels);
    Resample r = {in.data(), mid.data(), out.data(), side, m, channels, &taps};
    size_t work = static_cast<size_t>(side) * side * 6;
    quillmere::SpreadOverCpus(side, work, 1 << 20, ResampleRows, &r);
    quillmere::SpreadOverCpus(m, work / 2, 1 << 20, ResampleColumns, &r);
    std::vector<double> expected(out.size());
    for (size_t i = 0; i < static_cast<size_t>(m) * m; ++i) {
      const float* t = &out[i * channels];
      double alpha = channels == 4 ? t[3] : 1.0;
      for (int c = 0; c < channels; ++c) {
        double v = t[c];
        if (c < colours) {
          if (weighted) v = alpha > 1e-6 ? v / alpha : 0;
          v = linear ? EncodeSrgb(v) : v;
        }
        expected[i * channels + c] = 255 * std::min(1.0, std::max(0.0, v));
      }
    }
    for (size_t chain = 0; chain < chains.size(); ++chain) {
      const std::vector<unsigned char>& level = chains[chain][index];
      double squares = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        double d = level[i] - expected[i];
        squares += d * d;
      }
      double mse = squares / expected.size();
      (*psnr)[chain].push_back(10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-10)));
    }
  }
}

void QualityTable(int side, Content content) {
  std::vector<unsigned char> picture = MakePicture(side, 4, content);
  double psnr[3][2][16] = {};
  int levelCount = 0;
  for (int k = 0; k < 3; ++k) {
    std::vector<unsigned char> level0(picture);
    if (kKinds[k].flags & kTexturePremultiply) {
      quillmere::PremultiplyAlpha(level0.data(), side, side, 4, kKinds[k].flags, level0.data());
    }
    std::vector<Levels> chains(2);
    for (int f = 0; f < 2; ++f) Chain(picture, side, 4, kKinds[k].flags, kFilters[f], &chains[f]);
    std::vector<std::vector<double>> p;
    LevelPsnr(level0, side, 4, kKinds[k].flags, chains, &p);
    levelCount = static_cast<int>(std::min<size_t>(p[0].size(), 16));
    for (int f = 0; f < 2; ++f) {
      for (int i = 0; i < levelCount; ++i) psnr[k][f][i] = p[f][i];
    }
  }
  printf(
      "| %dx%d RGBA, %s, PSNR dB against Lanczos-3 | as stored box | Mitchell | linear "
      "box | Mitchell | premultiplied box | Mitchell |\n|---|---:|---:|---:|---:|---:|---:|\n",
      side, side, kContentNames[content]);
  double mean[3][2] = {};
  int m = side;
  for (int i = 0; i < levelCount; ++i) {
    m = std::max(1, m / 2);
    printf("| level %d (%dx%d) |", i + 1, m, m);
    for (int k = 0; k < 3; ++k) {
      for (int f = 0; f < 2; ++f) {
        printf(" %.2f |", psnr[k][f][i]);
        mean[k][f] += psnr[k][f][i] / levelCount;
      }
    }
    printf("\n");
  }
  printf("| mean over levels |");
  for (int k = 0; k < 3; ++k) {
    for (int f = 0; f < 2; ++f) printf(" %.2f |", mean[k][f]);
  }
  printf("\n\n");
  fflush(stdout);
}

// Pinned to the CPU it runs on, before its pool starts: the pool's one
// worker shares that CPU.
bool PinToOneCpu() {
  int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int side = argc > 1 ? atoi(argv[1]) : 4096;
  int runs = argc > 2 ? atoi(argv[2]) : 5;
  // "timing": the timing tables alone.
  bool quality = !(argc > 3 && strcmp(argv[3], "timing") == 0);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    if (!PinToOneCpu()) {
      fprintf(stderr, "could not pin to one CPU\n");
      _exit(1);
    }
    TimingTable("one core", side, runs);
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "the one-core run failed\n");
    return 1;
  }
  char every[64];
  snprintf(every, sizeof every, "%d CPUs", quillmere::CountUsableCpus());
  TimingTable(every, side, runs);
  if (quality) {
    QualityTable(side, kPhoto);
    QualityTable(side, kDetail);
    QualityTable(side - 1, kPhoto);
  }
  return 0;
}
