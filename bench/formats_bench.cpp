// The formats benchmark: our QOI, PNM, GIF, WebP, PSD, AVIF and JPEG XL readers
// against the fastest peer that reads each (the QOI reference decoder;
// stb_image for PNM, GIF and PSD; libwebp's bare WebPDecodeRGB or
// WebPDecodeRGBA for WebP; libavif's whole-file read and conversion for
// AVIF; libjxl's full image into one buffer for JPEG XL), every decoder from the file's bytes in
// memory into the channels ours hands out, in interleaved rounds (RoundOrder: each runs first as
// often as the others) on one pinned processor, as the PNG benchmark does.
// Each file's ratio is the median over rounds of (fastest peer in the
// round) / ours. Files come from bench/format_files.py; the QOI files are
// coded here from its pictures by the reference encoder.
//
//   quillmere_formats_bench DIR [--seconds=S] [--table=PATH]
#include <dirent.h>
#include <malloc.h>
#include <qoi.h>
#include <webp/decode.h>
#if defined(QUILLMERE_HAVE_AVIF)
#include <avif/avif.h>
#endif
#if defined(QUILLMERE_HAVE_JXL)
#include <jxl/decode.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>

#include "bench.h"

unsigned char* StbLoadFormatFromMemory(const unsigned char* data, size_t size, int* width,
                                       int* height, int wantChannels);
void StbFreeFormat(void* pixels);

namespace {

struct Output {
  unsigned char* pixels;
  int32_t width, height, channels;
  bool topFirst;
};

typedef bool (*Decoder)(const std::vector<unsigned char>& file, int channels, Output* out);

bool DecodeOurs(const std::vector<unsigned char>& file, int, Output* out) {
  const ImageFormat* format = SniffImageFormat(file.data(), file.size());
  return format && format->readMemory("bench", file.data(), file.size(), &out->pixels, &out->width,
                                      &out->height, &out->channels) == 1;
}

bool DecodeStb(const std::vector<unsigned char>& file, int channels, Output* out) {
  out->pixels =
      StbLoadFormatFromMemory(file.data(), file.size(), &out->width, &out->height, channels);
  out->channels = channels;
  out->topFirst = true;
  return out->pixels != nullptr;
}

bool DecodeQoiReference(const std::vector<unsigned char>& file, int channels, Output* out) {
  qoi_desc desc;
  out->pixels = static_cast<unsigned char*>(
      qoi_decode(file.data(), static_cast<int>(file.size()), &desc, channels));
  out->width = static_cast<int32_t>(desc.width);
  out->height = static_cast<int32_t>(desc.height);
  out->channels = channels;
  out->topFirst = true;
  return out->pixels != nullptr;
}

// libwebp's simplest call, which allocates its own top-first picture.
bool DecodeWebpBare(const std::vector<unsigned char>& file, int channels, Output* out) {
  int width = 0, height = 0;
  out->pixels = channels == 4 ? WebPDecodeRGBA(file.data(), file.size(), &width, &height)
                              : WebPDecodeRGB(file.data(), file.size(), &width, &height);
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->topFirst = true;
  return out->pixels != nullptr;
}

#if defined(QUILLMERE_HAVE_AVIF)
// libavif's simplest road: the whole file read into its image, then
// converted into a picture of our own allocation, top row first.
bool DecodeAvifBare(const std::vector<unsigned char>& file, int channels, Output* out) {
  avifDecoder* decoder = avifDecoderCreate();
  avifImage* image = avifImageCreateEmpty();
  bool ok = avifDecoderReadMemory(decoder, image, file.data(), file.size()) == AVIF_RESULT_OK;
  if (ok) {
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.depth = 8;
    rgb.format = channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.rowBytes = image->width * static_cast<uint32_t>(channels);
    rgb.pixels = static_cast<uint8_t*>(malloc(size_t{rgb.rowBytes} * image->height));
    ok = rgb.pixels && avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK;
    out->pixels = rgb.pixels;
    out->width = static_cast<int32_t>(image->width);
    out->height = static_cast<int32_t>(image->height);
  }
  out->channels = channels;
  out->topFirst = true;
  avifImageDestroy(image);
  avifDecoderDestroy(decoder);
  return ok;
}
#endif

#if defined(QUILLMERE_HAVE_JXL)
// libjxl's shortest road: the full image into a buffer of our own, top row
// first.
bool DecodeJxlBare(const std::vector<unsigned char>& file, int channels, Output* out) {
  JxlDecoder* decoder = JxlDecoderCreate(nullptr);
  JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(decoder, file.data(), file.size());
  JxlDecoderCloseInput(decoder);
  JxlPixelFormat format = {static_cast<uint32_t>(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlBasicInfo info = {};
  bool ok = false;
  for (bool more = true; more;) {
    switch (JxlDecoderProcessInput(decoder)) {
      case JXL_DEC_BASIC_INFO:
        JxlDecoderGetBasicInfo(decoder, &info);
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t bytes = 0;
        JxlDecoderImageOutBufferSize(decoder, &format, &bytes);
        out->pixels = static_cast<unsigned char*>(malloc(bytes));
        JxlDecoderSetImageOutBuffer(decoder, &format, out->pixels, bytes);
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        ok = true;
        more = false;
        break;
      default:
        more = false;
    }
  }
  out->width = static_cast<int32_t>(info.xsize);
  out->height = static_cast<int32_t>(info.ysize);
  out->channels = channels;
  out->topFirst = true;
  JxlDecoderDestroy(decoder);
  return ok;
}
#endif

struct Contender {
  const char* name;
  Decoder decode;
};

// The peers of each format, by the file's ending.
struct FormatPeers {
  const char* ending;
  std::vector<Contender> peers;
};

const FormatPeers kPeers[] = {
    {".qoi", {{"QOI reference", DecodeQoiReference}}},
    {".ppm", {{"stb_image", DecodeStb}}},
    {".pgm", {{"stb_image", DecodeStb}}},
    {".gif", {{"stb_image", DecodeStb}}},
    {".webp", {{"WebPDecode bare", DecodeWebpBare}}},
    {".psd", {{"stb_image", DecodeStb}}},
#if defined(QUILLMERE_HAVE_AVIF)
    {".avif", {{"libavif read and convert", DecodeAvifBare}}},
#endif
#if defined(QUILLMERE_HAVE_JXL)
    {".jxl", {{"libjxl full image", DecodeJxlBare}}},
#endif
};

bool EndsWith(const std::string& name, const char* ending) {
  size_t n = strlen(ending);
  return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

const FormatPeers* PeersOf(const std::string& name) {
  for (const FormatPeers& p : kPeers)
    if (EndsWith(name, p.ending)) return &p;
  return nullptr;
}

void Release(Decoder decode, Output* out) {
  if (decode == DecodeStb) {
    StbFreeFormat(out->pixels);
  } else if (decode == DecodeWebpBare) {
    WebPFree(out->pixels);
  } else {
    free(out->pixels);
  }
  out->pixels = nullptr;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  unsigned char block[1 << 16];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  fclose(f);
  return bytes;
}

// Ours bottom row first, a peer's top first: the same picture when each
// of our rows is the peer's row from the other end.
bool SamePicture(const Output& ours, const Output& peer) {
  if (ours.width != peer.width || ours.height != peer.height || ours.channels != peer.channels) {
    return false;
  }
  size_t row = static_cast<size_t>(ours.width) * ours.channels;
  for (int32_t y = 0; y < ours.height; ++y) {
    if (memcmp(ours.pixels + row * y, peer.pixels + row * (ours.height - 1 - y), row) != 0) {
      return false;
    }
  }
  return true;
}

// QOI files of the pictures format_files.py wrote, by the reference
// encoder: RGB from the PPMs, RGBA from the PNG.
void MakeQoiFiles(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    bool ppm = EndsWith(n, ".ppm"), png = EndsWith(n, ".png");
    if (!ppm && !png) continue;
    std::string out = dir + "/" + n.substr(0, n.size() - 4) + ".qoi";
    if (FILE* exists = fopen(out.c_str(), "rb")) {
      fclose(exists);
      continue;
    }
    Output picture = {};
    std::string path = dir + "/" + n;
    int read = ppm ? ReadPnm(path.c_str(), &picture.pixels, &picture.width, &picture.height,
                             &picture.channels)
                   : ReadPng(path.c_str(), &picture.pixels, &picture.width, &picture.height,
                             &picture.channels);
    if (!read) continue;
    // The reference takes rows top first.
    size_t row = static_cast<size_t>(picture.width) * picture.channels;
    std::vector<unsigned char> top(row * picture.height);
    for (int32_t y = 0; y < picture.height; ++y)
      memcpy(&top[row * y], picture.pixels + row * (picture.height - 1 - y), row);
    free(picture.pixels);
    qoi_desc desc = {static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height),
                     static_cast<unsigned char>(picture.channels), QOI_SRGB};
    int size = 0;
    void* coded = qoi_encode(top.data(), &desc, &size);
    if (!coded) continue;
    if (FILE* f = fopen(out.c_str(), "wb")) {
      fwrite(coded, 1, static_cast<size_t>(size), f);
      fclose(f);
    }
    free(coded);
  }
}

struct FileResult {
  std::string name, peer;
  size_t fileBytes;
  int width, height, channels;
  double oursMs, peerMs;
  double ratio, ratioLow, ratioHigh;  // fastest peer / ours: median and quartiles
  int rounds;
};

bool RunFile(const std::string& path, const std::string& name, double seconds, FileResult* r) {
  const FormatPeers* peers = PeersOf(name);
  std::vector<unsigned char> file = ReadFile(path);
  Output ours = {};
  if (!DecodeOurs(file, 0, &ours)) {
    fprintf(stderr, "%s: our reader refused it\n", name.c_str());
    return false;
  }
  r->name = name;
  r->fileBytes = file.size();
  r->width = ours.width;
  r->height = ours.height;
  r->channels = ours.channels;
  std::vector<Contender> contenders = {{"ours", DecodeOurs}};
  for (const Contender& c : peers->peers) {
    Output other = {};
    if (!c.decode(file, ours.channels, &other) || !SamePicture(ours, other)) {
      fprintf(stderr, "%s: %s gives another picture\n", name.c_str(), c.name);
      Release(c.decode, &other);
      free(ours.pixels);
      return false;
    }
    Release(c.decode, &other);
    contenders.push_back(c);
  }
  free(ours.pixels);

  const int count = static_cast<int>(contenders.size());
  std::vector<std::vector<double>> samples(count);
  std::vector<double> ratios;
  double start = NowSeconds();
  int round = 0;
  for (; round < 4 || (NowSeconds() - start < seconds && round < 400); ++round) {
    std::vector<double> took(count);
    for (int i : RoundOrder(count, round)) {
      Output out = {};
      double t0 = NowSeconds();
      contenders[i].decode(file, r->channels, &out);
      took[i] = NowSeconds() - t0;
      Release(contenders[i].decode, &out);
      samples[i].push_back(took[i] * 1e3);
    }
    double fastestPeer = *std::min_element(took.begin() + 1, took.end());
    ratios.push_back(fastestPeer / took[0]);
  }
  r->oursMs = Summarise(samples[0]).median;
  r->peerMs = 1e30;
  for (int i = 1; i < count; ++i) {
    double ms = Summarise(samples[i]).median;
    if (ms < r->peerMs) {
      r->peerMs = ms;
      r->peer = contenders[i].name;
    }
  }
  Spread spread = Summarise(ratios);
  r->ratio = spread.median;
  r->ratioLow = spread.low;
  r->ratioHigh = spread.high;
  r->rounds = round;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR [--seconds=S] [--table=PATH]\n", argv[0]);
    return 2;
  }
  // As in the PNG benchmark: every decode's large blocks from fresh pages.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::string dir = argv[1], tablePath;
  double seconds = 4;
  for (int i = 2; i < argc; ++i) {
    if (strncmp(argv[i], "--seconds=", 10) == 0) seconds = atof(argv[i] + 10);
    if (strncmp(argv[i], "--table=", 8) == 0) tablePath = argv[i] + 8;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  MakeQoiFiles(dir, names);
  names.clear();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (PeersOf(e->d_name)) names.push_back(e->d_name);
    }
    closedir(d);
  }
  // By format, then smaller pictures first, then by name.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string ea = a.substr(a.rfind('.')), eb = b.substr(b.rfind('.'));
    size_t sa = atoi(a.c_str() + a.rfind('_') + 1), sb = atoi(b.c_str() + b.rfind('_') + 1);
    return ea != eb ? ea < eb : sa != sb ? sa < sb : a < b;
  });
  cpu_set_t saved;
  int cpu = PinToOneCore(&saved);
  std::string table =
      "| File | size | ours ms | fastest peer | peer ms | fastest peer / ours (quartiles) | "
      "rounds |\n|---|---|---:|---|---:|---|---:|\n";
  bool allMet = !names.empty();
  for (const std::string& n : names) {
    FileResult r;
    if (!RunFile(dir + "/" + n, n, seconds, &r)) return 1;
    char line[512];
    snprintf(line, sizeof line,
             "| %s | %d x %d x %d, %.1f MB | %.2f | %s | %.2f | **%.2f** (%.2f-%.2f) | %d |\n",
             n.c_str(), r.width, r.height, r.channels, r.fileBytes / 1e6, r.oursMs, r.peer.c_str(),
             r.peerMs, r.ratio, r.ratioLow, r.ratioHigh, r.rounds);
    table += line;
    fputs(line, stdout);
    fflush(stdout);
    if (r.ratio < 0.97) allMet = false;
  }
  RestoreAffinity(saved);
  std::string note = std::string("\nPinned to processor ") + std::to_string(cpu) +
                     "; goal (ours at least as fast as the fastest peer, within 3%, on every "
                     "file): " +
                     (allMet ? "met" : "NOT met") + "\n";
  table += note;
  fputs(note.c_str(), stdout);
  if (!tablePath.empty()) {
    if (FILE* f = fopen(tablePath.c_str(), "w")) {
      fputs(table.c_str(), f);
      fclose(f);
    }
  }
  return 0;
}
