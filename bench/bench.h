// What the benchmark's pieces share: the kinds of file it makes, the
// pictures they hold, the decoders it compares, the timing rounds and the
// stack measure (the heap is watched by tests/alloc_watch.h).
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum FileFormat { kBmp, kTga, kPcx };
// kQuantized: a photo-like picture reduced to 256 colours and written by
// Pillow (TGA type 9 only), as programs that keep photos in a palette do.
enum Content { kPhoto, kFlat, kQuantized };

// One kind of file in the comparison.
struct FileKind {
  const char* name;   // short name used in benchmark and file names
  const char* label;  // what the table calls it
  FileFormat format;
  int depth;    // BMP and TGA: bits per stored pixel; PCX: planes
  int tgaType;  // TGA image type; 0 for the other formats
  Content content;
  bool greyTable;  // 8-bit BMP: grey colour table (the output is 1 channel)
  bool rowFiller;  // BMP: one pixel narrower, so that rows end in filler
  bool runLength;  // TGA 9/10 and PCX
};

extern const FileKind kFileKinds[];
extern const int kFileKindCount;

// A picture as the eye sees it: top row first, 1, 3 or 4 channels.
struct Picture {
  int32_t width, height, channels;
  std::vector<unsigned char> pixels;
};

// Writes the file of one kind at size x size (one pixel narrower with row
// filler) and the picture it holds; false when it could not be written.
bool WriteBenchFile(const FileKind& kind, int size, const char* path, Picture* picture);

// The run-length packets of a TGA file of type 9 or 10.
struct TgaPackets {
  int64_t packets, runs, pixels;
};
bool CountTgaPackets(const char* path, TgaPackets* counts);

// kFrozen is our readers as they stood before the run-length work, built
// from the repository's history (bench/CMakeLists.txt); a clone without it
// has none (HaveFrozenReaders). DevIL hands out whatever layout the file had
// (B, G, R rows; indices and a palette); kDevil asks it for the layout ours
// hands out (ilConvertImage to R, G, B (, A) or grey), as a program that
// uploads RGB must. kDevilNative is the load alone, shown for comparison.
enum Decoder { kOurs, kFrozen, kStb, kSoil, kDevil, kDevilNative, kLimit, kDecoderCount };
extern const char* const kDecoderNames[kDecoderCount];

// One decoded picture, still owned by its decoder until ReleaseDecoded.
struct Decoded {
  unsigned char* pixels;
  int32_t width, height, channels;  // channels as the pixels are laid out
  size_t bytes;                     // the output's size
  unsigned int devilImage;          // DevIL's image name; 0 for the others
};

// What a decode must produce: the picture as our reader hands it out.
struct DecodeJob {
  size_t outputBytes;  // the limit copies this many bytes
  int channels;        // kDevil converts to this layout
};

void InitDecoders();
bool HaveFrozenReaders();
// Whether the decoder reads this format at all (stb and SOIL read no PCX).
bool DecoderReads(Decoder decoder, FileFormat format);
bool DecodeFile(Decoder decoder, FileFormat format, const char* path, const DecodeJob& job,
                Decoded* out);
void ReleaseDecoded(Decoder decoder, Decoded* decoded);

// Turns a decoder's output into the picture it claims to hold, rows in the
// order the decoder gave them, and says whether the decoder states that its
// first row is the bottom one (ours, by contract; peers by their metadata).
bool DecodedPicture(Decoder decoder, FileFormat format, const Decoded& decoded, Picture* picture,
                    bool* bottomFirst);

// Deepest stack use (bytes below the caller's frame) of the function.
size_t MeasureStack(void (*run)(void*), void* context);

// Time from process start to the first frame of the demo, measured in a
// child process of this program.
struct FirstFrame {
  double windowMs;     // spawn to window created
  double initSceneMs;  // InitScene: GL state, LoadTexture, size report
  double frameMs;      // first Reshape + Display + glFinish
  double totalMs;      // spawn to the first frame finished
};
int RunFirstFrameChild(bool compress);
bool MeasureFirstFrame(const char* self, bool compress, int runs, FirstFrame* median);

// stb_image and stb_dxt, compiled into this program (stb_impl.cpp).
unsigned char* StbLoad(const char* path, int* width, int* height, int* channels, int wantChannels);
void StbFree(void* pixels);
// One 4x4 block of R, G, B, A pixels (64 bytes) to 8 bytes of DXT1, or 16
// of DXT5 with alpha.
void StbCompressBlock(unsigned char* dest, const unsigned char* rgba, bool alpha);

// Timing rounds.
double NowSeconds();
// Median and quartiles of a set of samples.
struct Spread {
  double median, low, high;  // low and high: the first and third quartile
};
Spread Summarise(std::vector<double> samples);
// Pins the calling thread to the processor it runs on, when the machine
// allows; keeps the previous set in saved. Returns the processor, or -1.
int PinToOneCore(cpu_set_t* saved);
void RestoreAffinity(const cpu_set_t& saved);
// Processors this process may run on.
int AllowedCores();
// Order of the contenders 0 to count - 1 in round `round`: rotated every
// second round and reversed every other, so that each runs first as often
// as the others; 0 and 1 run back to back and take turns at running first.
std::vector<int> RoundOrder(int count, int round);

// The whole-load table: read, decode or encode, upload and glFinish under
// a GL context, and the PSNR of the texture read back.
struct WholeLoadOptions {
  std::vector<int> sizes;
  double secondsPerFile;
  int minRounds, maxRounds;
  std::string filter;  // a substring of the case name, or empty
};
std::string WholeLoadTable(const char* directory, const WholeLoadOptions& options);
