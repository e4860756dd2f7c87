// Texture files loaded whole: a 4096x4096 BC1 DDS with its full chain and
// a 2048x2048 BC7 KTX2, from the file name to a texture the GL holds
// (glFinish), for the registry and against
//   - the limit: a bare pread of the whole file into memory, then a bare
//     loop of glCompressedTexImage2D over its levels, one after the other;
//   - SOIL's direct DDS load (SOIL_FLAG_DDS_LOAD_DIRECT);
//   - the same picture from a BMP, with kTextureEncode | kTextureMipmaps.
// The files are made once in the folder given (--dir): the picture's BMP,
// the DDS from the library's own encoder as the GL holds it, the KTX2 from
// the GL's BPTC encoder. Prints one Markdown table; medians of --rounds
// loads each, the page cache warm.
//
//   quillmere_texture_file_bench [--dir=DIR] [--rounds=N]
#define GL_GLEXT_PROTOTYPES
#include <GL/glut.h>
// glext.h after gl.h, which glut.h brings
#include <GL/glext.h>

#include <SOIL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/texture_file.h>
#include <quillmere/texture_registry.h>
#include "test_files.h"
#include "texture_files.h"

namespace {

double Now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

// A photo-like picture: smooth colour fields, edges and fine noise, rows
// top first.
Bytes MakePicture(int size, int channels) {
  Bytes pixels(static_cast<size_t>(size) * size * channels);
  uint32_t noise = 12345;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      noise = noise * 1664525u + 1013904223u;
      int grain = static_cast<int>(noise >> 28) - 8;
      int field = ((x / 97 + y / 131) & 1) ? 40 : 0;
      unsigned char* p = &pixels[(static_cast<size_t>(y) * size + x) * channels];
      int values[4] = {x * 255 / size + field + grain, y * 255 / size + grain,
                       ((x + y) * 255 / (2 * size)) ^ field, 255 - (x ^ y) % 256};
      for (int c = 0; c < channels; ++c)
        p[c] = static_cast<unsigned char>(std::clamp(values[c], 0, 255));
    }
  }
  return pixels;
}

// Every level of the bound texture, as the GL holds it.
std::vector<Bytes> ReadLevels(int levels) {
  std::vector<Bytes> out;
  for (int level = 0; level < levels; ++level) {
    GLint size = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
    Bytes blocks(static_cast<size_t>(size));
    glGetCompressedTexImage(GL_TEXTURE_2D, level, blocks.data());
    out.push_back(blocks);
  }
  return out;
}

int FullChain(int size) {
  int levels = 1;
  while (size > 1) size /= 2, ++levels;
  return levels;
}

bool MakeFiles(const std::string& dir, std::string* bmp, std::string* dds, std::string* ktx2) {
  *bmp = dir + "/picture-4096.bmp";
  *dds = dir + "/picture-4096-bc1.dds";
  *ktx2 = dir + "/picture-2048-bc7.ktx2";
  if (!Exists(*bmp)) {
    Bytes rgb = MakePicture(4096, 3);
    // BMP: B, G, R, bottom row first.
    Bytes rows;
    rows.reserve(rgb.size());
    for (int y = 4095; y >= 0; --y) {
      for (int x = 0; x < 4096; ++x) {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * 4096 + x) * 3];
        rows.push_back(p[2]);
        rows.push_back(p[1]);
        rows.push_back(p[0]);
      }
    }
    if (!WriteFile(*bmp, BuildBmp(BmpTrueColour(4096, 4096, 24, rows)))) return false;
  }
  if (!Exists(*dds)) {
    GLuint id = LoadTextureWithFlags(bmp->c_str(), kTextureEncode | kTextureMipmaps);
    if (!id) return false;
    DdsFile file;
    file.width = file.height = 4096;
    SetDdsLevels(&file, FullChain(4096));
    file.data.clear();
    for (const Bytes& level : ReadLevels(FullChain(4096))) PutBytes(&file.data, level);
    ReleaseTexture(id);
    if (!WriteFile(*dds, BuildDds(file))) return false;
  }
  if (!Exists(*ktx2)) {
    Bytes rgba = MakePicture(2048, 4);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGBA_BPTC_UNORM, 2048, 2048, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    Ktx2File file;
    file.vkFormat = 145;
    file.width = file.height = 2048;
    file.levelCount = static_cast<uint32_t>(FullChain(2048));
    file.levels = ReadLevels(FullChain(2048));
    glDeleteTextures(1, &id);
    if (!WriteFile(*ktx2, BuildKtx2(file))) return false;
  }
  return true;
}

// ---- The loads ----

// The limit: pread of the whole file, then every level uploaded in turn.
// The level sizes come from the reader, outside the timing.
struct Layout {
  GLenum internalFormat;
  size_t dataOffset;
  std::vector<size_t> offsets, sizes;
  std::vector<int> widths, heights;
};

Layout LayoutOf(const std::string& path) {
  Layout layout = {};
  TextureData texture;
  Bytes file;
  {
    FILE* f = fopen(path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    file.resize(static_cast<size_t>(ftell(f)));
    fseek(f, 0, SEEK_SET);
    if (fread(file.data(), 1, file.size(), f) != file.size()) abort();
    fclose(f);
  }
  if (!ReadTextureFromMemory(path.c_str(), file.data(), file.size(), &texture)) abort();
  layout.internalFormat = texture.internalFormat;
  for (int level = 0; level < texture.levels; ++level) {
    const TextureImage& image = texture.images[level][0];
    // Where the level's bytes lie in the file: found by content.
    size_t offset = static_cast<size_t>(
        std::search(file.begin(), file.end(), image.bytes, image.bytes + image.size) -
        file.begin());
    layout.offsets.push_back(offset);
    layout.sizes.push_back(image.size);
    layout.widths.push_back(image.width);
    layout.heights.push_back(image.height);
  }
  FreeTextureData(&texture);
  return layout;
}

unsigned char* PreadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat info;
  fstat(fd, &info);
  unsigned char* bytes = static_cast<unsigned char*>(malloc(static_cast<size_t>(info.st_size)));
  if (pread(fd, bytes, static_cast<size_t>(info.st_size), 0) != info.st_size) abort();
  close(fd);
  return bytes;
}

// The upload loop alone, from the file's bytes in memory.
GLuint UploadLoop(const unsigned char* bytes, const Layout& layout) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  for (size_t level = 0; level < layout.sizes.size(); ++level) {
    glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), layout.internalFormat,
                           layout.widths[level], layout.heights[level], 0,
                           static_cast<GLsizei>(layout.sizes[level]),
                           bytes + layout.offsets[level]);
  }
  return id;
}

// maxLevel: GL_TEXTURE_MAX_LEVEL set to the last level before the loop,
// which spares Mesa a second allocation of the texture's storage.
GLuint LoadLimit(const std::string& path, const Layout& layout, bool maxLevel = false) {
  unsigned char* bytes = PreadWhole(path);
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  if (maxLevel) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL,
                    static_cast<GLint>(layout.sizes.size()) - 1);
  }
  for (size_t level = 0; level < layout.sizes.size(); ++level) {
    glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), layout.internalFormat,
                           layout.widths[level], layout.heights[level], 0,
                           static_cast<GLsizei>(layout.sizes[level]),
                           bytes + layout.offsets[level]);
  }
  glFinish();
  free(bytes);
  return id;
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Medians of rounds loads; a load that makes no texture (a read alone)
// returns 1.
template <typename Load>
double Time(int rounds, Load load) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    double start = Now();
    GLuint id = load();
    glFinish();
    times.push_back(Now() - start);
    if (!id) {
      fprintf(stderr, "a load failed: %s\n", GetTextureError());
      exit(1);
    }
    if (id != 1 || glIsTexture(id)) {
      if (ReleaseTexture(id) < 0) glDeleteTextures(1, &id);
    }
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  int rounds = 31;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
    if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = atoi(argv[i] + 9);
  }
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB);
  glutInitWindowSize(64, 64);
  glutCreateWindow("quillmere-texture-file-bench");
  glutHideWindow();
  std::string bmp, dds, ktx2;
  if (!MakeFiles(dir, &bmp, &dds, &ktx2)) {
    fprintf(stderr, "cannot make the benchmark's files in %s\n", dir.c_str());
    return 1;
  }
  Layout ddsLayout = LayoutOf(dds), ktx2Layout = LayoutOf(ktx2);
  struct Row {
    const char* file;
    const char* loader;
    double ms;
  };
  std::vector<Row> rows;
  double ddsOurs = Time(rounds, [&] { return LoadTextureWithFlags(dds.c_str(), 0); });
  double ddsLimit = Time(rounds, [&] { return LoadLimit(dds, ddsLayout); });
  double ddsLimitMax = Time(rounds, [&] { return LoadLimit(dds, ddsLayout, true); });
  double ddsPread = Time(rounds, [&] {
    free(PreadWhole(dds));
    return 1u;
  });
  double ddsRead = Time(rounds, [&] {
    TextureData texture;
    if (!ReadTextureFile(dds.c_str(), &texture)) abort();
    FreeTextureData(&texture);
    return 1u;
  });
  // With the file already in memory (an asset pack, a mapping).
  unsigned char* ddsBytes = PreadWhole(dds);
  struct stat ddsInfo;
  stat(dds.c_str(), &ddsInfo);
  double ddsMemory = Time(rounds, [&] {
    return LoadTextureFromMemory(dds.c_str(), ddsBytes, static_cast<size_t>(ddsInfo.st_size), 0);
  });
  double ddsLoop = Time(rounds, [&] { return UploadLoop(ddsBytes, ddsLayout); });
  free(ddsBytes);
  double ddsSoil = Time(rounds, [&] {
    return SOIL_load_OGL_texture(dds.c_str(), SOIL_LOAD_AUTO, SOIL_CREATE_NEW_ID,
                                 SOIL_FLAG_DDS_LOAD_DIRECT);
  });
  double bmpEncode = Time(std::max(3, rounds / 10), [&] {
    return LoadTextureWithFlags(bmp.c_str(), kTextureEncode | kTextureMipmaps);
  });
  double ktx2Ours = Time(rounds, [&] { return LoadTextureWithFlags(ktx2.c_str(), 0); });
  double ktx2Limit = Time(rounds, [&] { return LoadLimit(ktx2, ktx2Layout); });
  printf("| File | Load | ms (median of %d) | against the limit |\n|---|---|---:|---:|\n", rounds);
  auto row = [&](const char* file, const char* loader, double ms, double limit) {
    printf("| %s | %s | %.2f | %.2f |\n", file, loader, ms, ms / limit);
  };
  row("4096² BC1 DDS, 13 levels", "ours, `LoadTextureWithFlags(name, 0)`", ddsOurs, ddsLimit);
  row("", "limit: `pread` whole + `glCompressedTexImage2D` loop", ddsLimit, ddsLimit);
  row("", "the limit with `GL_TEXTURE_MAX_LEVEL` set before the loop", ddsLimitMax, ddsLimit);
  row("", "`pread` of the whole file alone", ddsPread, ddsLimit);
  row("", "ours, `ReadTextureFile` alone", ddsRead, ddsLimit);
  row("", "SOIL, `SOIL_FLAG_DDS_LOAD_DIRECT`", ddsSoil, ddsLimit);
  row("the same DDS in memory", "ours, `LoadTextureFromMemory` (images read in place)", ddsMemory,
      ddsLoop);
  row("", "the upload loop alone, from those bytes", ddsLoop, ddsLoop);
  row("4096² BMP, same picture", "ours, `kTextureEncode | kTextureMipmaps`", bmpEncode, ddsLimit);
  row("2048² BC7 KTX2, 12 levels", "ours, `LoadTextureWithFlags(name, 0)`", ktx2Ours, ktx2Limit);
  row("", "limit: `pread` whole + `glCompressedTexImage2D` loop", ktx2Limit, ktx2Limit);
  printf("\nSOIL / ours (DDS): %.2f; BMP encoded / DDS (ours): %.1f\n", ddsSoil / ddsOurs,
         bmpEncode / ddsOurs);
  return 0;
}
