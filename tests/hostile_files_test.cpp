// Hostile files: every prefix of valid files, and valid files with one field
// set to a value no encoder writes. Whatever the reader makes of them, it
// either refuses (result 0, no buffer, nothing left allocated) or hands over
// a complete picture: width * height * channels bytes, every one written by
// the decoder (two reads with different fill bytes in fresh memory agree),
// and nothing else left allocated. No read takes more heap than the file or
// the picture can justify. Run in the sanitizer build, the same sweep shows
// every out-of-bounds access and every leak.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "test_support.h"

namespace {

// Heap a read may take, as a multiple of the larger of the file and the
// picture handed out. Run-length codes set it: a TGA run packet of 2 bytes
// stands for 128 pixels of up to 4 bytes, so a valid file can decode to 256
// times its size, and a truncated one is only found out while decoding.
const int64_t kHeapFactor = 256;
// Room for small working buffers whatever the file (a row of indices, one
// byte for an empty picture).
const int64_t kHeapSlack = 4096;

// The largest heap-to-file ratio seen, printed at the end as a figure.
double g_worstRatio = 0;
std::string g_worstCase;

// Readers print their refusals; thousands of them would bury the report.
// (Only around the reader call: gtest reports on standard output too.)
int g_savedStdout = -1;
void QuietStdout() {
  fflush(stdout);
  g_savedStdout = dup(STDOUT_FILENO);
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), STDOUT_FILENO);
  fclose(null);
}
void RestoreStdout() {
  fflush(stdout);
  dup2(g_savedStdout, STDOUT_FILENO);
  close(g_savedStdout);
}

struct Read {
  int result;
  unsigned char* pixels;
  int32_t width, height, channels;
  AllocWatch heap;
};

Read ReadWatched(ImageReader reader, const std::string& path, uint8_t fill) {
  Read r = {};
  QuietStdout();
  StartAllocWatch(fill);
  r.result = reader(path.c_str(), &r.pixels, &r.width, &r.height, &r.channels);
  r.heap = StopAllocWatch();
  RestoreStdout();
  return r;
}

// Checks one file against everything the header comment promises.
void CheckHostile(ImageReader reader, const Bytes& file, const std::string& label) {
  std::string path = WriteTempFile("hostile", file);
  Read first = ReadWatched(reader, path, 0x00);
  int64_t picture = 0;
  if (first.result == 0) {
    EXPECT_EQ(first.pixels, nullptr) << label << ": a refused file handed over a buffer";
    EXPECT_EQ(first.heap.liveBlocks, 0) << label << ": a refused file leaked";
  } else {
    ASSERT_EQ(first.result, 1) << label;
    ASSERT_NE(first.pixels, nullptr) << label << ": success without a buffer";
    ASSERT_GE(first.width, 0) << label;
    ASSERT_GE(first.height, 0) << label;
    ASSERT_GE(first.channels, 0) << label;
    picture = static_cast<int64_t>(first.width) * first.height * first.channels;
    ASSERT_GE(static_cast<int64_t>(malloc_usable_size(first.pixels)), picture)
        << label << ": the buffer is shorter than the picture";
    EXPECT_EQ(first.heap.liveBlocks, 1) << label << ": a read leaked beside its buffer";

    Read second = ReadWatched(reader, path, 0xFF);
    ASSERT_EQ(second.result, 1) << label;
    ASSERT_EQ(second.width, first.width) << label;
    ASSERT_EQ(second.height, first.height) << label;
    ASSERT_EQ(second.channels, first.channels) << label;
    EXPECT_EQ(memcmp(first.pixels, second.pixels, picture), 0)
        << label << ": bytes of the buffer were never written";
    free(second.pixels);
    free(first.pixels);
  }
  int64_t basis = std::max<int64_t>(static_cast<int64_t>(file.size()), picture);
  EXPECT_LE(first.heap.peakLive, kHeapFactor * basis + kHeapSlack)
      << label << ": " << first.heap.peakLive << " bytes of heap for a file of " << file.size()
      << " bytes and a picture of " << picture;
  double ratio = basis > 0 ? static_cast<double>(first.heap.peakLive) / basis : 0;
  if (ratio > g_worstRatio) {
    g_worstRatio = ratio;
    g_worstCase = label + " (" + std::to_string(first.heap.peakLive) + " bytes, file " +
                  std::to_string(file.size()) + ", picture " + std::to_string(picture) + ")";
  }
}

// Every prefix, from the empty file to the whole one.
void CheckEveryPrefix(ImageReader reader, const Bytes& file, const std::string& label) {
  for (size_t size = 0; size <= file.size(); ++size) {
    CheckHostile(reader, Bytes(file.begin(), file.begin() + size),
                 label + " cut to " + std::to_string(size) + " bytes");
    if (testing::Test::HasFatalFailure()) break;
  }
}

void PutS32(Bytes* out, int32_t value) {
  PutU32(out, static_cast<uint32_t>(value));
}

Bytes Sequence(size_t count, unsigned start = 1) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(start + 7 * i));
  return bytes;
}

// --- Valid files, laid out field by field ------------------------------------

// File header and 40-byte information header; the pixel rows follow the
// table directly. Offsets: width 18, height 22, bits 28, compression 30,
// pixel offset 10, header size 14, colours used 46.
Bytes Bmp(int32_t width, int32_t height, unsigned bits, const Bytes& table, const Bytes& rows) {
  Bytes file = {'B', 'M'};
  PutU32(&file, 54 + table.size() + rows.size());
  PutU32(&file, 0);
  PutU32(&file, 54 + table.size());
  PutU32(&file, 40);
  PutS32(&file, width);
  PutS32(&file, height);
  PutU16(&file, 1);
  PutU16(&file, bits);
  PutU32(&file, 0);
  PutU32(&file, rows.size());
  PutU32(&file, 2835);
  PutU32(&file, 2835);
  PutU32(&file, table.size() / 4);
  PutU32(&file, 0);
  PutBytes(&file, table);
  PutBytes(&file, rows);
  return file;
}

// Entry i is i, i, i (grey) or a colour that no grey ramp has.
Bytes BmpTable(bool grey) {
  Bytes table;
  for (unsigned i = 0; i < 256; ++i) {
    PutU8(&table, i);
    PutU8(&table, grey ? i : 255 - i);
    PutU8(&table, grey ? i : i ^ 0x5A);
    PutU8(&table, 0);
  }
  return table;
}

// Rows of width * bytesPerPixel pixel bytes, each padded to 4 bytes.
Bytes BmpRows(int width, int rows, int bytesPerPixel) {
  Bytes data;
  for (int r = 0; r < rows; ++r) {
    PutBytes(&data, Sequence(width * bytesPerPixel, 3 + r));
    data.resize((data.size() + 3) / 4 * 4, 0);
  }
  return data;
}

// The 128-byte header. Offsets: xmin 4, ymin 6, xmax 8, ymax 10, planes 65,
// bytes per line 66 (signed).
Bytes Pcx(int width, int height, int planes, int bytesPerLine, const Bytes& data,
          const Bytes& tail = Bytes()) {
  Bytes file = {10, 5, 1, 8};
  PutU16(&file, 0);
  PutU16(&file, 0);
  PutU16(&file, width - 1);
  PutU16(&file, height - 1);
  PutU16(&file, 72);
  PutU16(&file, 72);
  file.resize(65, 0);
  PutU8(&file, planes);
  PutU16(&file, bytesPerLine);
  PutU16(&file, 1);
  file.resize(128, 0);
  PutBytes(&file, data);
  PutBytes(&file, tail);
  return file;
}

Bytes PcxPalette() {
  Bytes tail = {12};
  for (unsigned i = 0; i < 256; ++i)
    PutBytes(&tail, {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  return tail;
}

// The 18-byte header and the image ID. Offsets: ID length 0, image type 2,
// colour-map length 5, map entry bits 7, width 12, height 14, pixel bits 16.
Bytes Tga(unsigned type, unsigned width, unsigned height, unsigned bits, const Bytes& body,
          unsigned mapLength = 0, unsigned mapBits = 0, const Bytes& id = Bytes()) {
  Bytes file;
  PutU8(&file, id.size());
  PutU8(&file, mapLength ? 1 : 0);
  PutU8(&file, type);
  PutU16(&file, 0);
  PutU16(&file, mapLength);
  PutU8(&file, mapBits);
  PutU16(&file, 0);
  PutU16(&file, 0);
  PutU16(&file, width);
  PutU16(&file, height);
  PutU8(&file, bits);
  PutU8(&file, 0);
  PutBytes(&file, id);
  PutBytes(&file, body);
  return file;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) PutBytes(&all, part);
  return all;
}

struct CraftedFile {
  const char* name;
  ImageReader reader;
  Bytes file;
};

std::vector<CraftedFile> CraftedFiles() {
  const Bytes map24 = Sequence(4 * 3, 40), map32 = Sequence(4 * 4, 90);
  return {
      {"BMP 24-bit with filler", ReadBmp, Bmp(3, 2, 24, {}, BmpRows(3, 2, 3))},
      {"BMP 32-bit", ReadBmp, Bmp(2, 2, 32, {}, BmpRows(2, 2, 4))},
      {"BMP 8-bit colour table", ReadBmp, Bmp(3, 2, 8, BmpTable(false), BmpRows(3, 2, 1))},
      {"BMP 8-bit grey table", ReadBmp, Bmp(5, 2, 8, BmpTable(true), BmpRows(5, 2, 1))},
      {"BMP 24-bit top-down", ReadBmp, Bmp(2, -3, 24, {}, BmpRows(2, 3, 3))},
      {"PCX one plane, colour palette", ReadPcx,
       Pcx(3, 2, 1, 4, {0x01, 0xC2, 0x07, 0x00, 0xC4, 0xC9}, PcxPalette())},
      {"PCX three planes, runs across planes and lines", ReadPcx,
       Pcx(2, 2, 3, 2, {0xC5, 0x01, 0x02, 0xC5, 0x03, 0x04})},
      {"PCX four planes with filler", ReadPcx, Pcx(3, 1, 4, 4, Sequence(16, 0))},
      {"PCX run past the end of the picture", ReadPcx, Pcx(2, 1, 1, 2, {0xFF, 0x09, 0x01})},
      {"TGA type 2, 24-bit, with an ID", ReadTga, Tga(2, 2, 2, 24, Sequence(12), 0, 0, {'i', 'd'})},
      {"TGA type 2, 16-bit", ReadTga, Tga(2, 3, 1, 16, Sequence(6))},
      {"TGA type 1, 24-bit map", ReadTga, Tga(1, 2, 2, 8, Concat({map24, {3, 2, 1, 0}}), 4, 24)},
      {"TGA type 9, 32-bit map", ReadTga,
       Tga(9, 3, 2, 8, Concat({map32, {0x82, 0x01, 0x02, 0x03, 0x00, 0x02}}), 4, 32)},
      {"TGA type 10, run across a row end", ReadTga,
       Tga(10, 3, 2, 24, Concat({{0x83}, Sequence(3), {0x01}, Sequence(6, 50)}))},
      {"TGA type 10, 8-bit", ReadTga, Tga(10, 5, 1, 8, {0x82, 0x07, 0x01, 0x08, 0x09})},
      {"TGA run packet past the end of the picture", ReadTga,
       Tga(10, 2, 2, 24, Concat({{0xFF}, Sequence(3)}))},
      {"TGA raw packet past the end of the picture", ReadTga,
       Tga(10, 2, 2, 24, Concat({{0x7F}, Sequence(128 * 3)}))},
  };
}

TEST(HostileFiles, EveryPrefixOfCraftedFiles) {
  for (const CraftedFile& c : CraftedFiles()) {
    Read whole = {};
    {
      std::string path = WriteTempFile("whole", c.file);
      whole = ReadWatched(c.reader, path, 0);
      free(whole.pixels);
    }
    ASSERT_EQ(whole.result, 1) << c.name << " is meant to be valid";
    CheckEveryPrefix(c.reader, c.file, c.name);
  }
  printf("worst heap ratio: %.2f, %s\n", g_worstRatio, g_worstCase.c_str());
}

// Files written by real encoders from one small picture.
struct EncoderFile {
  const char* name;
  ImageReader reader;
  const char* tool;
  const char* command;  // {in} a PPM, {out} the file to write
};

const EncoderFile kEncoderFiles[] = {
    {"ImageMagick BMP 24-bit", ReadBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -define bmp:format=bmp3 {out}.bmp && mv {out}.bmp {out}"},
    {"ImageMagick BMP 8-bit", ReadBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -colors 40 -type Palette -compress none -define bmp:format=bmp3 "
     "{out}.bmp && mv {out}.bmp {out}"},
    {"ImageMagick BMP 32-bit", ReadBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -alpha on {out}.bmp && mv {out}.bmp {out}"},
    {"ImageMagick PCX", ReadPcx, "convert-im6.q16",
     "convert-im6.q16 {in} {out}.pcx && mv {out}.pcx {out}"},
    {"netpbm PCX 8-bit", ReadPcx, "ppmtopcx", "ppmtopcx -8bit {in} > {out} 2>/dev/null"},
    {"ImageMagick TGA", ReadTga, "convert-im6.q16",
     "convert-im6.q16 {in} {out}.tga && mv {out}.tga {out}"},
    {"ImageMagick TGA run-length", ReadTga, "convert-im6.q16",
     "convert-im6.q16 {in} -compress RLE {out}.tga && mv {out}.tga {out}"},
    {"netpbm TGA colour-mapped", ReadTga, "ppmtotga", "ppmtotga -cmap {in} > {out} 2>/dev/null"},
    {"Pillow TGA run-length", ReadTga, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).save(sys.argv[2], format='TGA', compression='tga_rle')\" "
     "{in} {out}"},
    {"Pillow PCX", ReadPcx, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).save(sys.argv[2], format='PCX')\" {in} {out}"},
};

std::string Fill(std::string command, const std::string& in, const std::string& out) {
  for (size_t at; (at = command.find("{in}")) != std::string::npos;) command.replace(at, 4, in);
  for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, out);
  return command;
}

TEST(HostileFiles, EveryPrefixOfEncoderFiles) {
  std::string in = WritePpm("hostile-in.ppm", 7, 5, MakePicture(7, 5));
  int ran = 0;
  for (const EncoderFile& e : kEncoderFiles) {
    if (!HaveTool(e.tool)) continue;
    std::string out = TempPath("hostile-encoded");
    ASSERT_EQ(RunCommand(Fill(e.command, in, out)), 0) << e.name;
    CheckEveryPrefix(e.reader, ReadWholeFile(out), e.name);
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no encoder is installed";
  printf("worst heap ratio: %.2f, %s\n", g_worstRatio, g_worstCase.c_str());
}

// One field of a valid file set to a hostile value.
struct Patch {
  size_t offset;
  Bytes value;
};
struct Mutation {
  const char* name;
  ImageReader reader;
  Bytes base;
  std::vector<Patch> patches;
};

Bytes U16(unsigned value) {
  return {uint8_t(value), uint8_t(value >> 8)};
}
Bytes U32(uint32_t value) {
  return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

std::vector<Mutation> Mutations() {
  const Bytes bmp24 = Bmp(3, 2, 24, {}, BmpRows(3, 2, 3));
  const Bytes bmp8 = Bmp(3, 2, 8, BmpTable(false), BmpRows(3, 2, 1));
  const Bytes pcx1 = Pcx(3, 2, 1, 4, {0x01, 0xC2, 0x07, 0x00, 0xC4, 0xC9}, PcxPalette());
  const Bytes pcx3 = Pcx(2, 2, 3, 2, {0xC5, 0x01, 0x02, 0xC5, 0x03, 0x04});
  const Bytes tga2 = Tga(2, 2, 2, 24, Sequence(12));
  const Bytes tga1 = Tga(1, 2, 2, 8, Concat({Sequence(12, 40), {3, 2, 1, 0}}), 4, 24);
  const Bytes tga9 = Tga(9, 3, 2, 8, Concat({Sequence(16, 90), {0x82, 1, 2, 3, 0, 2}}), 4, 32);
  const Bytes tga10 = Tga(10, 3, 2, 24, Concat({{0x83}, Sequence(3), {0x01}, Sequence(6, 50)}));
  const uint32_t kIntMax = 0x7FFFFFFF, kIntMin = 0x80000000;
  return {
      // BMP: width 18, height 22, bits 28, compression 30, pixel offset 10,
      // header size 14, colours used 46.
      {"BMP huge width", ReadBmp, bmp24, {{18, U32(kIntMax)}}},
      {"BMP huge height", ReadBmp, bmp24, {{22, U32(kIntMax)}}},
      {"BMP width times height past 32 bits",
       ReadBmp,
       bmp24,
       {{18, U32(1 << 16)}, {22, U32(1 << 16)}}},
      {"BMP negative width", ReadBmp, bmp24, {{18, U32(-3)}}},
      {"BMP most negative height", ReadBmp, bmp24, {{22, U32(kIntMin)}}},
      {"BMP most negative width", ReadBmp, bmp24, {{18, U32(kIntMin)}}},
      {"BMP zero width", ReadBmp, bmp24, {{18, U32(0)}}},
      {"BMP zero height", ReadBmp, bmp24, {{22, U32(0)}}},
      {"BMP 8-bit, zero height, widest rows", ReadBmp, bmp8, {{18, U32(kIntMax)}, {22, U32(0)}}},
      {"BMP 32-bit, zero height, widest rows",
       ReadBmp,
       bmp24,
       {{18, U32(kIntMax)}, {22, U32(0)}, {28, U16(32)}}},
      {"BMP pixel offset past the end", ReadBmp, bmp24, {{10, U32(0xFFFFFFFF)}}},
      {"BMP pixel offset inside the header", ReadBmp, bmp24, {{10, U32(20)}}},
      {"BMP huge header size", ReadBmp, bmp24, {{14, U32(0xFFFFFFFF)}}},
      {"BMP header size past the end", ReadBmp, bmp8, {{14, U32(2000)}}},
      {"BMP huge colours used", ReadBmp, bmp8, {{46, U32(0xFFFFFFFF)}}},
      {"BMP one colour used", ReadBmp, bmp8, {{46, U32(1)}}},
      {"BMP bit fields with 24 bits", ReadBmp, bmp24, {{30, U32(3)}}},
      // PCX: xmin 4, ymin 6, xmax 8, ymax 10, planes 65, bytes per line 66.
      {"PCX widest picture", ReadPcx, pcx1, {{8, U16(0xFFFF)}}},
      {"PCX widest picture and line", ReadPcx, pcx1, {{8, U16(0x7FFE)}, {66, U16(0x7FFF)}}},
      {"PCX tallest picture", ReadPcx, pcx1, {{10, U16(0xFFFF)}}},
      {"PCX largest picture",
       ReadPcx,
       pcx3,
       {{8, U16(0x7FFE)}, {10, U16(0xFFFF)}, {66, U16(0x7FFF)}}},
      {"PCX x bounds reversed", ReadPcx, pcx1, {{4, U16(9)}}},
      {"PCX y bounds reversed", ReadPcx, pcx1, {{6, U16(9)}}},
      {"PCX bytes per line below the width", ReadPcx, pcx1, {{66, U16(1)}}},
      {"PCX zero bytes per line", ReadPcx, pcx3, {{66, U16(0)}}},
      {"PCX negative bytes per line", ReadPcx, pcx1, {{66, U16(0x8000)}}},
      {"PCX longest lines", ReadPcx, pcx3, {{66, U16(0x7FFF)}}},
      {"PCX no planes", ReadPcx, pcx3, {{65, {0}}}},
      {"PCX 255 planes", ReadPcx, pcx3, {{65, {255}}}},
      {"PCX empty picture, 255 planes of the longest lines",
       ReadPcx,
       pcx3,
       {{6, U16(1)}, {10, U16(0)}, {65, {255}}, {66, U16(0x7FFF)}}},
      {"PCX zero width, longest lines",
       ReadPcx,
       pcx3,
       {{4, U16(2)}, {8, U16(1)}, {66, U16(0x7FFF)}}},
      // TGA: ID length 0, type 2, map length 5, map bits 7, width 12,
      // height 14, pixel bits 16.
      {"TGA widest picture", ReadTga, tga2, {{12, U16(0xFFFF)}}},
      {"TGA tallest picture", ReadTga, tga2, {{14, U16(0xFFFF)}}},
      {"TGA largest picture", ReadTga, tga2, {{12, U16(0xFFFF)}, {14, U16(0xFFFF)}}},
      {"TGA largest run-length picture", ReadTga, tga10, {{12, U16(0xFFFF)}, {14, U16(0xFFFF)}}},
      {"TGA largest colour-mapped run-length picture",
       ReadTga,
       tga9,
       {{12, U16(0xFFFF)}, {14, U16(0xFFFF)}}},
      {"TGA zero width", ReadTga, tga2, {{12, U16(0)}}},
      {"TGA zero height", ReadTga, tga10, {{14, U16(0)}}},
      {"TGA ID length past the end", ReadTga, tga2, {{0, {255}}}},
      {"TGA colour-map length 0, indices present", ReadTga, tga1, {{5, U16(0)}}},
      {"TGA colour-map length 0, run-length indices", ReadTga, tga9, {{5, U16(0)}}},
      {"TGA longest colour map", ReadTga, tga1, {{5, U16(0xFFFF)}}},
      {"TGA 8-bit map entries", ReadTga, tga1, {{7, {8}}}},
      {"TGA 16-bit map entries", ReadTga, tga1, {{7, {16}}}},
      {"TGA 255-bit map entries", ReadTga, tga1, {{7, {255}}}},
      {"TGA 0-bit map entries", ReadTga, tga9, {{7, {0}}}},
      {"TGA 0-bit pixels", ReadTga, tga2, {{16, {0}}}},
      {"TGA 4-bit pixels", ReadTga, tga10, {{16, {4}}}},
      {"TGA 16-bit pixels", ReadTga, tga2, {{16, {16}}}},
      {"TGA 255-bit pixels", ReadTga, tga10, {{16, {255}}}},
      {"TGA 4-bit indices", ReadTga, tga1, {{16, {4}}}},
      {"TGA 16-bit indices", ReadTga, tga9, {{16, {16}}}},
      // Entries of 31 bytes: each 2-byte run packet stands for 128 x 31 bytes
      // of picture, and the file ends inside its last (raw) packet.
      {"TGA 248-bit map entries, run-length, cut short",
       ReadTga,
       Tga(9, 64, 58, 8,
           Concat({Sequence(4 * 31),
                   [] {
                     Bytes packets;
                     for (int i = 0; i < 28; ++i) PutBytes(&packets, {0xFF, 0x01});
                     PutBytes(&packets, {0x7F, 0x01});
                     return packets;
                   }()}),
           4, 248),
       {}},
  };
}

TEST(HostileFiles, SingleFieldMutations) {
  for (const Mutation& m : Mutations()) {
    Bytes file = m.base;
    for (const Patch& p : m.patches) {
      std::copy(p.value.begin(), p.value.end(), file.begin() + p.offset);
    }
    CheckHostile(m.reader, file, m.name);
    if (HasFatalFailure()) break;
  }
  printf("worst heap ratio: %.2f, %s\n", g_worstRatio, g_worstCase.c_str());
}

}  // namespace
