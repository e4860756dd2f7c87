// The work pool's own costs where they weigh most: single loads of small
// pictures with kTextureEncode | kTextureMipmaps (a level or its blocks
// shared with a worker or two, or kept on the calling thread when too small
// to share), and batches of texture files that are only copied (DDS and
// KTX2, BC1 with full chains: the workers read them, the GL thread uploads).
// Each load or batch from an empty registry, to a texture the GL holds
// (glFinish), the files in the page cache; medians over many runs. It uses
// the public API alone, so that the same source builds against an older
// library for a comparison.
//
//   quillmere_pool_bench [--rounds=N]
#include <GL/glut.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/texture_registry.h>
#include "test_files.h"
#include "texture_files.h"

namespace {

const uint32_t kFlags = kTextureEncode | kTextureMipmaps;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void Die(const char* what, const std::string& name) {
  fprintf(stderr, "quillmere_pool_bench: %s %s\n", what, name.c_str());
  exit(1);
}

void Write(const std::string& path, const Bytes& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    Die("cannot write", path);
  fclose(file);
}

// A smooth picture with some noise: encoders and filters see edges and slopes.
Bytes Pixels(int width, int height, int channels, uint32_t seed) {
  Bytes pixels(static_cast<size_t>(width) * height * channels);
  uint32_t state = seed;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1664525u + 1013904223u;
        int value = (x * (c + 1) + y * (3 - c)) * 255 / (width + height) + (state >> 28);
        pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
            static_cast<uint8_t>(std::min(value, 255));
      }
    }
  }
  return pixels;
}

// A picture file: BMP of 24 bits for three channels, TGA of 32 for four.
std::string WritePicture(const std::string& dir, int side, int channels) {
  std::string path = dir + "/picture-" + std::to_string(side) + "-" + std::to_string(channels);
  Bytes pixels = Pixels(side, side, channels, static_cast<uint32_t>(side * channels));
  if (channels == 3) {
    path += ".bmp";
    Write(path, BuildBmp(BmpTrueColour(side, side, 24, pixels)));
  } else {
    path += ".tga";
    Write(path, BuildTga(TgaTrueColour(2, static_cast<uint16_t>(side), static_cast<uint16_t>(side),
                                       32, pixels)));
  }
  return path;
}

// BC1 levels of side x side down to 1x1, largest first; any bytes are blocks.
std::vector<Bytes> Bc1Chain(int side, uint32_t seed) {
  std::vector<Bytes> levels;
  for (int s = side;; s /= 2) {
    size_t blocks = static_cast<size_t>((s + 3) / 4) * ((s + 3) / 4);
    levels.push_back(Pixels(static_cast<int>(blocks), 8, 1, seed + s));
    if (s == 1) break;
  }
  return levels;
}

std::vector<std::string> WriteTextureFiles(const std::string& dir, bool ktx2, int count, int side) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::vector<Bytes> levels = Bc1Chain(side, static_cast<uint32_t>(i));
    std::string path = dir + "/file-" + std::to_string(i) + (ktx2 ? ".ktx2" : ".dds");
    if (ktx2) {
      Ktx2File file;
      file.width = file.height = static_cast<uint32_t>(side);
      file.levelCount = static_cast<uint32_t>(levels.size());
      file.levels = levels;
      Write(path, BuildKtx2(file));
    } else {
      DdsFile file;
      file.width = file.height = static_cast<uint32_t>(side);
      SetDdsLevels(&file, static_cast<uint32_t>(levels.size()));
      file.data.clear();
      for (const Bytes& level : levels)
        file.data.insert(file.data.end(), level.begin(), level.end());
      Write(path, BuildDds(file));
    }
    paths.push_back(path);
  }
  return paths;
}

// Microseconds of one load, median of runs.
double TimeSingleLoads(const std::string& path, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    double start = Now();
    unsigned int texture = LoadTextureWithFlags(path.c_str(), kFlags);
    glFinish();
    times.push_back((Now() - start) * 1e6);
    if (!texture) Die("could not load", path + ": " + GetTextureError());
    ReleaseAllTextures();
  }
  return Median(times);
}

// Milliseconds of one batch, median of runs: LoadTextures, or
// BeginLoadTextures polled with a 2 ms budget until it is in.
double TimeBatches(const std::vector<std::string>& paths, bool background, int runs) {
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  uint32_t count = static_cast<uint32_t>(names.size());
  std::vector<unsigned int> textures(count);
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    double start = Now();
    uint32_t made = 0;
    if (background) {
      uint32_t batch = BeginLoadTextures(names.data(), count, kFlags);
      while (PollLoadTextures(batch, 2.0, textures.data()) == 0) {
      }
      for (unsigned int texture : textures) made += texture != 0;
    } else {
      made = LoadTextures(names.data(), count, kFlags, textures.data());
    }
    glFinish();
    times.push_back((Now() - start) * 1e3);
    if (made != count) Die("a batch failed:", GetTextureError());
    ReleaseAllTextures();
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, atoi(argv[i] + 9));
  }
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB);
  glutInitWindowSize(64, 64);
  glutCreateWindow("quillmere-pool-bench");
  glutHideWindow();
  char dir[] = "/tmp/quillmere-pool-bench-XXXXXX";
  if (!mkdtemp(dir)) Die("cannot make a folder in", "/tmp");

  struct Single {
    int side, channels, runs;
    std::string path;
    std::vector<double> times;
  } singles[] = {{64, 3, 2000, "", {}}, {64, 4, 2000, "", {}}, {256, 3, 400, "", {}},
                 {256, 4, 400, "", {}}, {1024, 3, 20, "", {}}, {1024, 4, 20, "", {}}};
  for (Single& s : singles) s.path = WritePicture(dir, s.side, s.channels);
  struct Batch {
    const char* label;
    bool ktx2, background;
    std::vector<std::string> paths;
    std::vector<double> times;
  } batches[] = {{"64 DDS, LoadTextures", false, false, {}, {}},
                 {"64 KTX2, LoadTextures", true, false, {}, {}},
                 {"64 DDS, BeginLoadTextures polled", false, true, {}, {}}};
  for (Batch& b : batches) {
    std::string sub = std::string(dir) + (b.ktx2 ? "/ktx2" : "/dds");
    mkdir(sub.c_str(), 0700);
    b.paths = WriteTextureFiles(sub, b.ktx2, 64, 256);
  }
  // Untimed first: the GL's and the libraries' first-use costs.
  for (Single& s : singles) TimeSingleLoads(s.path, 2);
  for (Batch& b : batches) TimeBatches(b.paths, b.background, 2);
  for (int round = 0; round < rounds; ++round) {
    for (Single& s : singles) s.times.push_back(TimeSingleLoads(s.path, s.runs / rounds + 1));
    for (Batch& b : batches) b.times.push_back(TimeBatches(b.paths, b.background, 20));
  }
  printf("| single load, kTextureEncode \\| kTextureMipmaps | us (median) |\n|---|---:|\n");
  for (const Single& s : singles)
    printf("| %dx%d, %d channels | %.1f |\n", s.side, s.side, s.channels, Median(s.times));
  printf("\n| batch of 256x256 BC1 files with full chains | ms (median) |\n|---|---:|\n");
  for (const Batch& b : batches) printf("| %s | %.2f |\n", b.label, Median(b.times));
  std::string clean = std::string("rm -rf ") + dir;
  return system(clean.c_str()) == 0 ? 0 : 1;
}
