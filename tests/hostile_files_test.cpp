// Hostile files: every prefix of valid files, and valid files with one field
// set to a value no encoder writes. Each is read from a file and from
// memory, and both reads keep the reader contract (reader_contract.h): a
// refusal hands over nothing and holds nothing, a success hands over a
// complete picture, every byte written, and no read takes more heap than
// the file or the picture can justify. The two reads agree. Run in the
// sanitizer build, the same sweep shows every out-of-bounds access and
// every leak.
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
#include "format_files.h"
#include "png_files.h"
#include "reader_contract.h"
#include "test_files.h"
#include "test_support.h"

namespace {

// Room for small working buffers whatever the file (a row of indices, one
// byte for an empty picture). stdio's own buffers are the C library's and
// not seen by the watch.
const uint64_t kHeapSlack = 4096;

// The rows of the format table the cases below are made for.
typedef ImageFormat Format;
// Bound during static initialisation, in order of definition. The table kEncoderFiles further down
// takes its format addresses through these references, so it has to stay below them.
const Format& kBmp = FormatNamed("BMP");
const Format& kPcx = FormatNamed("PCX");
const Format& kTga = FormatNamed("TGA");
const Format& kJpeg = FormatNamed("JPEG");
const Format& kPng = FormatNamed("PNG");
const Format& kQoi = FormatNamed("QOI");
const Format& kPnm = FormatNamed("PNM");
const Format& kGif = FormatNamed("GIF");
const Format& kWebp = FormatNamed("WebP");
const Format& kPsd = FormatNamed("PSD");
#if defined(QUILLMERE_HAVE_AVIF)
const Format& kAvif = FormatNamed("AVIF");
#endif
#if defined(QUILLMERE_HAVE_JXL)
const Format& kJxl = FormatNamed("JPEG XL");
#endif

// The largest heap-to-file ratio seen, printed at the end as a figure.
double g_worstRatio = 0;
// No test resets these two, so when several tests run in one process a later one prints the worst
// case of everything read so far, not just its own.
std::string g_worstCase;

// Readers print their refusals; thousands of them would bury the report.
// (Only around the reader call: gtest reports on standard output too.)
int g_savedStdout = -1;
// Text already buffered is flushed first, or it would end up in /dev/null with the reader's. The
// old descriptor is kept in one global, so calls must not nest, and each needs its RestoreStdout
// before the next.
void QuietStdout() {
  fflush(stdout);
  g_savedStdout = dup(STDOUT_FILENO);
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), STDOUT_FILENO);
  // Descriptor 1 now has its own reference to /dev/null, so the stream used to open it can go.
  fclose(null);
}
// The flush comes before the switch back, while buffered refusals still go to /dev/null; after it
// they would land in the report. Closing the saved copy matters because a sweep makes thousands of
// reads and would otherwise run out of descriptors.
void RestoreStdout() {
  fflush(stdout);
  dup2(g_savedStdout, STDOUT_FILENO);
  close(g_savedStdout);
}

// One input, and where the reader takes it from.
struct Input {
  // Both pointers are borrowed: the format and the bytes must outlive each read made with this
  // input. CheckHostile keeps them alive across its checks.
  const Format* format;
  const Bytes* file;
  std::string path;  // empty: read from memory
};

// The callback CheckReaderContract is given: context is an Input, and the fill byte goes on to the
// allocation watch. It judges nothing itself, but gathers the reader's answer and the heap figures
// for the check to compare with the rules.
WatchedRead ReadWatched(void* context, uint8_t fill) {
  const Input& in = *static_cast<const Input*>(context);
  WatchedRead r = {};
  // The sizes start from a marker value, so a refusal that writes to them can be told from one
  // that leaves them alone.
  r.width = r.height = r.channels = kUntouched;
  QuietStdout();
  // The watch starts after QuietStdout and stops before RestoreStdout, so what it records comes
  // from the reader call and not from the redirection.
  StartAllocWatch(fill);
  if (in.path.empty()) {
    // For the empty prefix data() may be a null pointer with size 0, and the memory reader has to
    // cope with that as with any other short file.
    r.result = in.format->readMemory("hostile", in.file->data(), in.file->size(), &r.pixels,
                                     &r.width, &r.height, &r.channels);
  } else {
    r.result = in.format->readFile(in.path.c_str(), &r.pixels, &r.width, &r.height, &r.channels);
  }
  AllocWatch heap = StopAllocWatch();
  RestoreStdout();
  r.heldBlocks = heap.liveBlocks;
  r.heldBytes = heap.live;
  // The peak is signed in the watch. Without the test, a value of -1 would become 2^64 - 1 in the
  // cast and look like an enormous use of heap.
  r.peakBytes = heap.peakLive > 0 ? static_cast<uint64_t>(heap.peakLive) : 0;
  r.largestBlock = heap.largestBlock;
  return r;
}

// Checks one file, from a file and from memory, against everything the
// header comment promises.
void CheckHostile(const Format& format, const Bytes& file, const std::string& label) {
  // The two inputs differ in the path alone: ReadWatched takes an empty one as the sign to read
  // from memory. The limits passed to both checks are the same, so neither way of reading gets
  // more heap than the other.
  Input fromFile = {&format, &file, WriteTempFile("hostile", file)};
  Input fromMemory = {&format, &file, ""};
  ContractCheck onFile = CheckReaderContract(ReadWatched, &fromFile, file.size(), kHeapSlack,
                                             ReaderHeapFactor(format));
  ContractCheck inMemory = CheckReaderContract(ReadWatched, &fromMemory, file.size(), kHeapSlack,
                                               ReaderHeapFactor(format));
  EXPECT_EQ(onFile.broken, "") << label << ", from a file";
  EXPECT_EQ(inMemory.broken, "") << label << ", from memory";
  EXPECT_EQ(inMemory.result, onFile.result) << label << ": memory and file disagree";
  // Pictures are compared when both reads succeeded; a differing result has been reported just
  // above. The pixels go through EXPECT_TRUE on a plain comparison, which keeps gtest from
  // printing two whole buffers on failure.
  if (onFile.result == 1 && inMemory.result == 1) {
    EXPECT_EQ(inMemory.width, onFile.width) << label;
    EXPECT_EQ(inMemory.height, onFile.height) << label;
    EXPECT_EQ(inMemory.channels, onFile.channels) << label;
    EXPECT_TRUE(inMemory.pixels == onFile.pixels) << label << ": memory and file disagree";
  }
  for (const ContractCheck* c : {&onFile, &inMemory}) {
    // The peak is set against the larger of file and picture: 450 bytes for a file of 100 and a
    // picture of 300 gives 1.5. If both are empty the ratio is 0 instead of a division by zero.
    // kHeapSlack is not taken off, so tiny prefixes can show large ratios: 64 bytes for a file of
    // 2 gives 32.
    uint64_t basis = std::max<uint64_t>(file.size(), c->pictureBytes);
    double ratio = basis > 0 ? static_cast<double>(c->peakBytes) / basis : 0;
    if (ratio > g_worstRatio) {
      g_worstRatio = ratio;
      g_worstCase = label + " (" + std::to_string(c->peakBytes) + " bytes, file " +
                    std::to_string(file.size()) + ", picture " + std::to_string(c->pictureBytes) +
                    ")";
    }
  }
}

// Every prefix, from the empty file to the whole one.
void CheckEveryPrefix(const Format& format, const Bytes& file, const std::string& label) {
  // The bound is inclusive, so a file of 3 bytes is tried at sizes 0, 1, 2 and 3. The bytes read
  // grow with the square of the file's size, which is why the inputs need to stay small.
  for (size_t size = 0; size <= file.size(); ++size) {
    CheckHostile(format, Bytes(file.begin(), file.begin() + size),
                 label + " cut to " + std::to_string(size) + " bytes");
    // One broken prefix tends to mean many, so the sweep ends there. HasFailure speaks for the
    // whole running test: after a failure, each later file of that test is checked at its empty
    // prefix and then left.
    if (testing::Test::HasFailure()) break;
  }
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Byte i is start + 7 * i, cut to 8 bits: 1, 8, 15, 22 from the default start. As 7 is odd, 256
// bytes pass before a value comes back, so misplaced or swapped bytes show up in a comparison.
Bytes Sequence(size_t count, unsigned start = 1) {
  Bytes bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(start + 7 * i));
  return bytes;
}

// --- Valid files -------------------------------------------------------------

// Rows of width x bytesPerPixel bytes, each padded to 4 bytes.
Bytes SequenceRows(int width, int rows, int bytesPerPixel) {
  // Row r starts at 3 + r, so no two neighbouring rows are alike. SequenceRows(3, 2, 3) makes two
  // rows of 9 bytes, starting at 3 and 4, each padded to 12. For pixels below 8 bits the callers
  // pass the bytes a row takes as its width.
  std::vector<Bytes> all;
  for (int r = 0; r < rows; ++r) all.push_back(Sequence(width * bytesPerPixel, 3 + r));
  return BmpRows(all);
}

// Entry i is i, i, i (grey) or a colour that no grey ramp has.
Bytes ColourTable() {
  // Entry 0 is 0x5A, 255, 0 and entry 1 is 0x5B, 254, 1. The last two values would be equal only
  // if 255 - i were i, which no whole number gives, so no entry is grey.
  Bytes rgb;
  for (unsigned i = 0; i < 256; ++i)
    PutBytes(&rgb, {uint8_t(i ^ 0x5A), uint8_t(255 - i), uint8_t(i)});
  return BmpColourTable(rgb);
}

BmpFile Bmp24() {
  return BmpTrueColour(3, 2, 24, SequenceRows(3, 2, 3));
}
BmpFile Bmp8() {
  return BmpIndexed(3, 2, ColourTable(), SequenceRows(3, 2, 1));
}
// Starts as an 8-bit file and then changes the depth, so the rows have to be given in bytes: 5
// pixels of 4 bits are 20 bits, which take 3 bytes, padded to 4.
BmpFile Bmp4() {
  BmpFile f = BmpIndexed(5, 2, ColourTable(), SequenceRows(3, 2, 1));
  f.bitsPerPixel = 4;
  return f;
}
// Compression 3 means bit fields. The header size of 56 is the usual 40 bytes plus four masks of 4
// bytes: red, green, blue and an empty one for alpha. A row is 3 pixels of 2 bytes, padded from 6
// to 8.
BmpFile Bmp565() {
  BmpFile f = BmpTrueColour(3, 2, 16, SequenceRows(3, 2, 2));
  f.compression = 3;
  f.headerSize = 56;
  for (uint32_t mask : {0xF800u, 0x07E0u, 0x001Fu, 0u}) PutU32(&f.masks, mask);
  return f;
}
// Run-length codes: a run, a move, indices as they are, an early end.
BmpFile Rle8() {
  // In a picture of 4 x 3: two pixels of 5, a move by one right and one row on to x = 3, one pixel
  // of 7, then end of line. Three indices 1, 2, 3 follow with a zero byte that keeps the length
  // even, and 00 01 ends the picture. Pixels passed over by the move, and the last one of the
  // third row, have no code at all.
  BmpFile f = BmpIndexed(4, 3, ColourTable(),
                         {0x02, 0x05, 0x00, 0x02, 0x01, 0x01, 0x01, 0x07, 0x00, 0x00, 0x00, 0x03,
                          0x01, 0x02, 0x03, 0x00, 0x00, 0x01});
  f.compression = 1;
  return f;
}
BmpFile Rle4() {
  // The first row is five indices as they are, 1 to 5, packed in 3 bytes plus one to make the
  // count even. The second is a run of 3 that alternates between the two halves of 0x9A, giving 9,
  // 10, 9, and the picture ends with two pixels uncoded.
  BmpFile f = BmpIndexed(5, 2, ColourTable(),
                         {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x03, 0x9A, 0x00, 0x01});
  f.bitsPerPixel = 4;
  f.compression = 2;
  return f;
}

// Coded data as given; one plane ends in a palette of its own.
PcxFile Pcx(int width, int height, int planes, int bytesPerLine, const Bytes& data) {
  // The data is taken as it stands, so the caller must make the codes add up to planes x
  // bytesPerLine x height. Palette entry i is i, 255 - i, i / 2, a ramp that is not grey.
  PcxFile f = PcxPicture(width, height, planes, bytesPerLine);
  f.data = data;
  if (planes == 1) {
    for (unsigned i = 0; i < 256; ++i)
      PutBytes(&f.palette, {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  }
  return f;
}
// Below 8 bits, with a header palette.
PcxFile PcxLow(int width, int height, int bits, int planes, int bytesPerLine, const Bytes& data) {
  // The 48 bytes are the header's 16 colours of 3 bytes. With endPalette off the file has no
  // 256-colour palette behind its data.
  PcxFile f = PcxPicture(width, height, planes, bytesPerLine);
  f.bitsPerPixel = static_cast<uint8_t>(bits);
  f.headerPalette = Sequence(48, 9);
  f.endPalette = false;
  f.data = data;
  return f;
}
// A row is 4 planes of 2 bytes, so the codes must yield 16 bytes. Literals and runs give 2 + 3 + 1
// + 1 + 2 + 1 + 1 + 5 = 16, and the run C2 30 covers bytes 8 and 9, the last of the first row and
// the first of the second.
PcxFile PcxPlanes() {
  return PcxLow(9, 2, 1, 4, 2,
                {0x81, 0x40, 0xC3, 0x10, 0x22, 0x05, 0xC2, 0x30, 0x07, 0xA0, 0xC5, 0x01});
}
// Lines of 4 bytes for 3 pixels, so the fourth byte is filler: 1, 7, 7, 0 and then four times
// 0xC9. A value from 0xC0 up would read as a run count, so it can be stored only behind one, as
// here.
PcxFile Pcx1() {
  return Pcx(3, 2, 1, 4, {0x01, 0xC2, 0x07, 0x00, 0xC4, 0xC9});
}
// A row holds 3 planes of 2 bytes. The run of 5 fills the first two planes and half of the third,
// so a decoder that restarts its runs at each plane would go wrong.
PcxFile Pcx3() {
  return Pcx(2, 2, 3, 2, {0xC5, 0x01, 0x02, 0xC5, 0x03, 0x04});
}

// Packets as given.
TgaFile Tga(uint8_t type, uint16_t width, uint16_t height, uint8_t bits, const Bytes& packets) {
  // Nothing compares the packets with width x height, which lets the cases below use packets that
  // stop short or run past the picture.
  TgaFile f = TgaTrueColour(type, width, height, bits, {});
  f.packets = packets;
  return f;
}
TgaFile Tga2() {
  return TgaTrueColour(2, 2, 2, 24, Sequence(12));
}
TgaFile Tga1() {
  return TgaMapped(1, 2, 2, 24, Sequence(4 * 3, 40), {3, 2, 1, 0});
}
// Packet 0x82 repeats index 1 three times and packet 0x02 carries the three indices 3, 0, 2: six
// in all, for 3 x 2 pixels and a map of four entries.
TgaFile Tga9() {
  TgaFile f = TgaMapped(9, 3, 2, 32, Sequence(4 * 4, 90), {});
  f.packets = {0x82, 0x01, 0x02, 0x03, 0x00, 0x02};
  return f;
}
// Packet 0x83 is a run of 4 pixels in rows of 3, so it carries over into the second row; packet
// 0x01 then brings two pixels as they are, which completes the 6.
TgaFile Tga10() {
  return Tga(10, 3, 2, 24, Join({{0x83}, Sequence(3), {0x01}, Sequence(6, 50)}));
}

// Fields of a valid file, changed.
Bytes Changed(BmpFile f, void (*change)(BmpFile*)) {
  // The copy is changed before the file is built, so the builder lays the file out from the
  // changed fields. The change is a plain function pointer, so a lambda passed here cannot
  // capture.
  change(&f);
  return BuildBmp(f);
}
Bytes Changed(PcxFile f, void (*change)(PcxFile*)) {
  change(&f);
  return BuildPcx(f);
}
Bytes Changed(TgaFile f, void (*change)(TgaFile*)) {
  change(&f);
  return BuildTga(f);
}

// A w x h PNG of the given kind whose rows are Sequence bytes under one
// filter, its stream in one IDAT or split in IDATs of a few bytes.
Bytes Png(uint32_t width, uint32_t height, int depth, int colour, int filter,
          std::vector<PngChunk> before = {}, int interlace = 0, size_t split = 0) {
  // Samples per pixel by PNG colour type: one for grey and palette, two for grey with alpha, three
  // for RGB, four for RGBA. The last branch takes every other value, so a wrong type would pass as
  // RGBA.
  size_t bits = static_cast<size_t>(depth) * (colour == 0 || colour == 3 ? 1
                                              : colour == 4              ? 2
                                              : colour == 2              ? 3
                                                                         : 4);
  // Rows are rounded up to whole bytes: 5 pixels of 2 bits are 10 bits, so 2 bytes. The filter
  // distance is at least one byte even when several pixels share it; for 16-bit RGBA it is 8.
  size_t rowBytes = (width * bits + 7) / 8, bpp = bits < 8 ? 1 : bits / 8;
  Bytes filtered;
  if (interlace == 0) {
    filtered = FilterPngRows(Sequence(rowBytes * height), rowBytes, bpp, filter);
  } else {
    // Each pass's rows after the other's, filtered within the pass.
    const uint32_t sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1};
    // Starts and steps of the seven Adam7 passes, which the PNG format fixes; the order of the
    // entries is the order of the passes in the stream.
    const uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      // Rounds up the number of columns the pass touches: for width 9, start 4 and step 8 it is (9
      // - 4 + 7) / 8 = 1. The comparison comes first because the subtraction is unsigned and would
      // wrap for a picture narrower than the start.
      uint32_t w = width > sx[p] ? (width - sx[p] + dx[p] - 1) / dx[p] : 0;
      uint32_t h = height > sy[p] ? (height - sy[p] + dy[p] - 1) / dy[p] : 0;
      // A pass without pixels has no bytes in the stream, not even filter bytes. In the 3 x 5 file
      // the second pass starts at column 4 and drops out here.
      if (w == 0 || h == 0) continue;
      size_t passRow = (w * bits + 7) / 8;
      Bytes pass = FilterPngRows(Sequence(passRow * h, 5 + p), passRow, bpp, filter);
      filtered.insert(filtered.end(), pass.begin(), pass.end());
    }
  }
  std::vector<PngChunk> chunks = {PngHeader(width, height, depth, colour, interlace)};
  chunks.insert(chunks.end(), before.begin(), before.end());
  Bytes stream = ZlibOf(filtered);
  // A split of 0 asks for a single IDAT. The loop advances by split, so it must not stay 0; a zlib
  // stream has at least its header, so the size is a usable step.
  if (split == 0) split = stream.size();
  for (size_t at = 0; at < stream.size(); at += split) {
    size_t n = std::min(split, stream.size() - at);
    chunks.push_back({"IDAT", Bytes(stream.begin() + at, stream.begin() + at + n), false});
  }
  chunks.push_back(kPngEnd);
  return BuildPng(chunks);
}

// The same with IHDR claiming another size than the rows are made for.
Bytes PngClaiming(uint32_t width, uint32_t height, int depth, int colour,
                  std::vector<PngChunk> before = {}, int interlace = 0) {
  // Builds a complete 3 x 2 file and then puts another IHDR over its own. Both headers have the
  // same length, so copying from byte 8, behind the signature, replaces the whole chunk with its
  // checksum and moves nothing after it. The claimed size therefore passes the checksum and
  // reaches the reader's own tests.
  Bytes file = Png(3, 2, depth, colour, 0, before, interlace);
  PngChunk header = PngHeader(width, height, depth, colour, interlace);
  Bytes rebuilt = BuildPng({header});
  std::copy(rebuilt.begin() + 8, rebuilt.end(), file.begin() + 8);
  return file;
}

// Five entries, so valid indices are 0 to 4. The interlaced file of 4-bit pixels goes past them,
// its first byte 5 already holding index 5, and still has to be read as a valid picture.
const PngChunk kPngPalette = {"PLTE", Sequence(3 * 5, 40), false};

struct CraftedFile {
  const char* name;
  const Format* format;
  Bytes file;
};

std::vector<CraftedFile> CraftedFiles() {
  TgaFile withId = Tga2();
  withId.imageId = {'i', 'd'};
  // Valid here means that the reader accepts the file, including some that code more than the
  // picture holds: PCX 0xFF asks for 63 bytes in a line of 2, and TGA 0xFF for 128 pixels in a
  // picture of 4. The QOI RGB row goes through one colour, two kinds of difference, an index and a
  // run of two, making 6 pixels for 3 x 2.
  return {
      {"BMP 24-bit with filler", &kBmp, BuildBmp(Bmp24())},
      {"BMP 32-bit", &kBmp, BuildBmp(BmpTrueColour(2, 2, 32, SequenceRows(2, 2, 4)))},
      {"BMP 8-bit colour table", &kBmp, BuildBmp(Bmp8())},
      {"BMP 8-bit grey table", &kBmp,
       BuildBmp(BmpIndexed(5, 2, BmpGreyTable(), SequenceRows(5, 2, 1)))},
      {"BMP 24-bit top-down", &kBmp, BuildBmp(BmpTrueColour(2, -3, 24, SequenceRows(2, 3, 3)))},
      {"BMP 4-bit colour table", &kBmp, BuildBmp(Bmp4())},
      {"BMP 1-bit", &kBmp,
       Changed(BmpIndexed(9, 2, ColourTable(), SequenceRows(2, 2, 1)),
               [](BmpFile* f) { f->bitsPerPixel = 1; })},
      {"BMP 16-bit, 5-6-5 masks", &kBmp, BuildBmp(Bmp565())},
      {"BMP 16-bit, alpha bit fields after the header", &kBmp,
       Changed(BmpTrueColour(2, 2, 16, SequenceRows(2, 2, 2)),
               [](BmpFile* f) {
                 // Compression 6 has four masks behind the 40-byte header. They go in as the
                 // colour table because that is what follows the header in the built file; each
                 // covers 4 of the 16 bits.
                 f->compression = 6;
                 for (uint32_t mask : {0x0F00u, 0x00F0u, 0x000Fu, 0xF000u})
                   PutU32(&f->colourTable, mask);
               })},
      {"BMP RLE8", &kBmp, BuildBmp(Rle8())},
      {"BMP RLE4", &kBmp, BuildBmp(Rle4())},
      {"BMP OS/2 1.x, 8-bit", &kBmp,
       BuildCoreBmp(3, 2, 8, Sequence(3 * 256, 5), SequenceRows(3, 2, 1))},
      {"BMP OS/2 2.x, 4-bit", &kBmp, Changed(Bmp4(), [](BmpFile* f) { f->headerSize = 64; })},
      {"PCX one plane, colour palette", &kPcx, BuildPcx(Pcx1())},
      {"PCX three planes, runs across planes and lines", &kPcx, BuildPcx(Pcx3())},
      {"PCX four planes with filler", &kPcx, BuildPcx(Pcx(3, 1, 4, 4, Sequence(16, 0)))},
      {"PCX one bit, black and white", &kPcx,
       BuildPcx(PcxLow(9, 2, 1, 1, 2, {0xA5, 0x80, 0xC2, 0x11}))},
      {"PCX four planes of one bit", &kPcx, BuildPcx(PcxPlanes())},
      {"PCX 2 bits, version 2", &kPcx,
       Changed(PcxLow(5, 2, 2, 1, 2, {0x1B, 0x80, 0xC2, 0x99}),
               [](PcxFile* f) { f->version = 2; })},
      {"PCX 4 bits in one plane", &kPcx, BuildPcx(PcxLow(3, 2, 4, 1, 2, {0x1F, 0x70, 0x03, 0xB0}))},
      {"PCX run past the end of the picture", &kPcx, BuildPcx(Pcx(2, 1, 1, 2, {0xFF, 0x09, 0x01}))},
      {"TGA type 2, 24-bit, with an ID", &kTga, BuildTga(withId)},
      {"TGA type 2, 16-bit", &kTga, BuildTga(TgaTrueColour(2, 3, 1, 16, Sequence(6)))},
      {"TGA type 1, 24-bit map", &kTga, BuildTga(Tga1())},
      {"TGA type 9, 32-bit map", &kTga, BuildTga(Tga9())},
      {"TGA type 10, run across a row end", &kTga, BuildTga(Tga10())},
      {"TGA type 10, 8-bit", &kTga, BuildTga(Tga(10, 5, 1, 8, {0x82, 0x07, 0x01, 0x08, 0x09}))},
      {"TGA type 3, 8-bit grey", &kTga, BuildTga(TgaTrueColour(3, 3, 2, 8, Sequence(6)))},
      {"TGA type 3, grey and alpha", &kTga, BuildTga(TgaTrueColour(3, 2, 2, 16, Sequence(8)))},
      {"TGA type 11, grey and alpha, run across a row end", &kTga,
       BuildTga(Tga(11, 3, 2, 16, Join({{0x83}, Sequence(2), {0x01}, Sequence(4, 50)})))},
      {"TGA run packet past the end of the picture", &kTga,
       BuildTga(Tga(10, 2, 2, 24, Join({{0xFF}, Sequence(3)})))},
      {"TGA raw packet past the end of the picture", &kTga,
       BuildTga(Tga(10, 2, 2, 24, Join({{0x7F}, Sequence(128 * 3)})))},
      {"PNG RGB, Paeth", &kPng, Png(3, 2, 8, 2, 4)},
      {"PNG RGBA 16-bit, Average, stream in IDATs of 3 bytes", &kPng,
       Png(2, 2, 16, 6, 3, {}, 0, 3)},
      {"PNG grey 2-bit with a key", &kPng, Png(5, 2, 2, 0, 1, {{"tRNS", {0, 2}, false}})},
      {"PNG palette 4-bit with tRNS, interlaced", &kPng,
       Png(9, 9, 4, 3, 2, {kPngPalette, {"tRNS", {0, 90}, false}}, 1)},
      {"PNG grey and alpha, interlaced", &kPng, Png(3, 5, 8, 4, 0, {}, 1)},
      {"QOI RGBA, every operation", &kQoi,
       EncodeQoi(Join({Sequence(4 * 3), Bytes(4 * 70, 9), Sequence(4 * 2, 9), {0, 1, 2, 255}}), 7,
                 12, 4)},
      {"QOI RGB, a run to the last pixel", &kQoi,
       QoiFile(3, 2, 3, 0, {0xFE, 1, 2, 3, 0x41, 0x8F, 0x77, 0x00, 0xC1})},
      {"PNM raw PPM with comments", &kPnm, Join({Text("P6 #x\n3 2 255\n"), Sequence(18)})},
      {"PNM raw PGM of maxval 1000", &kPnm, Join({Text("P5 3 1 1000 "), {0, 1, 3, 0xE8, 2, 0}})},
      {"PNM raw PBM", &kPnm, Join({Text("P4 11 2 "), {0xA5, 0xE0, 0x5A, 0x1F}})},
      {"PNM plain PPM", &kPnm, Text("P3 2 1 40 1 2 3 40 0 39")},
      {"PNM plain PBM", &kPnm, Text("P1 3 2 0 1 1\n101")},
      {"GIF interlaced, local table, transparent index", &kGif,
       GifFile(
           5, 9, Sequence(12),
           Join({GifControl(2), GifImage(0, 0, 5, 9, true, Sequence(24, 3), 8, Sequence(45))}))},
      {"GIF frame smaller than the screen, no table", &kGif,
       GifFile(4, 3, {}, GifImage(1, 1, 2, 2, false, {}, 8, {0, 200, 9, 255}))},
      {"WebP lossless of one colour, with alpha", &kWebp,
       WebpFile(WebpChunk("VP8L", WebpOneColourLossless(7, 5, true, 1, 2, 3, 4)))},
      {"PSD RGB and alpha, run-length", &kPsd,
       PsdOf({Sequence(15), Bytes(15, 3), Sequence(15, 9), Sequence(15, 2)}, 5, 3, 8, 3, true)},
      {"PSD grey 16-bit, raw", &kPsd, PsdOf({Sequence(12)}, 3, 2, 16, 1, false)},
      {"PSD CMYK, run-length", &kPsd,
       PsdOf({Sequence(6), Bytes(6, 9), Sequence(6, 4), Bytes(6, 200)}, 3, 2, 8, 4, true)},
  };
}

TEST(HostileFiles, EveryPrefixOfCraftedFiles) {
  for (const CraftedFile& c : CraftedFiles()) {
    // The whole file must decode first. If the builder made something the reader refuses, its
    // prefixes would be refused for the same reason and the sweep would pass without reaching the
    // decoder.
    Decoded whole = Decode(c.format->readFile, WriteTempFile("whole", c.file));
    ASSERT_EQ(whole.result, 1) << c.name << " is meant to be valid: " << whole.printed;
    CheckEveryPrefix(*c.format, c.file, c.name);
  }
  printf("worst heap ratio: %.2f, %s\n", g_worstRatio, g_worstCase.c_str());
}

// Files written by real encoders from one small picture.
struct EncoderFile {
  const char* name;
  const Format* format;
  // HaveTool looks for this one before the command is run, so a machine without it passes over the
  // row; a command that then fails is a test failure.
  const char* tool;
  const char* command;  // {in} a PPM, {out} the file to write
};

// Whatever the command does on the way, the finished file must be at {out}, where the test reads
// it. Tools that choose the format by file extension therefore write {out} with an extension and
// move it back; others are told by a prefix such as BMP3: or an option.
const EncoderFile kEncoderFiles[] = {
    {"ImageMagick BMP 24-bit", &kBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -define bmp:format=bmp3 {out}.bmp && mv {out}.bmp {out}"},
    {"ImageMagick BMP 8-bit", &kBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -colors 40 -type Palette -compress none -define bmp:format=bmp3 "
     "{out}.bmp && mv {out}.bmp {out}"},
    {"ImageMagick BMP 32-bit", &kBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -alpha on {out}.bmp && mv {out}.bmp {out}"},
    {"ImageMagick BMP RLE8", &kBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -type Palette -compress RLE BMP3:{out}"},
    {"ImageMagick BMP 4-bit", &kBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -colors 9 -type Palette -compress none BMP3:{out}"},
    {"ImageMagick BMP RGB565", &kBmp, "convert-im6.q16",
     "convert-im6.q16 {in} -define bmp:subtype=RGB565 BMP:{out}"},
    {"ImageMagick PCX", &kPcx, "convert-im6.q16",
     "convert-im6.q16 {in} {out}.pcx && mv {out}.pcx {out}"},
    {"netpbm PCX 8-bit", &kPcx, "ppmtopcx", "ppmtopcx -8bit {in} > {out} 2>/dev/null"},
    {"ImageMagick TGA", &kTga, "convert-im6.q16",
     "convert-im6.q16 {in} {out}.tga && mv {out}.tga {out}"},
    {"ImageMagick TGA run-length", &kTga, "convert-im6.q16",
     "convert-im6.q16 {in} -compress RLE {out}.tga && mv {out}.tga {out}"},
    {"netpbm TGA colour-mapped", &kTga, "ppmtotga", "ppmtotga -cmap {in} > {out} 2>/dev/null"},
    {"Pillow TGA run-length", &kTga, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).save(sys.argv[2], format='TGA', compression='tga_rle')\" "
     "{in} {out}"},
    {"Pillow PNG", &kPng, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).save(sys.argv[2], format='PNG')\" {in} {out}"},
    {"ImageMagick PNG palette, interlaced", &kPng, "convert-im6.q16",
     "convert-im6.q16 {in} -colors 20 -interlace PNG PNG8:{out}"},
    {"Pillow PCX", &kPcx, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).save(sys.argv[2], format='PCX')\" {in} {out}"},
    {"cjpeg JPEG 4:2:0 with restarts", &kJpeg, "cjpeg", "cjpeg -restart 1 {in} > {out}"},
    {"cjpeg JPEG progressive", &kJpeg, "cjpeg", "cjpeg -progressive {in} > {out}"},
    {"cjpeg JPEG grey", &kJpeg, "cjpeg", "cjpeg -grayscale {in} > {out}"},
    {"Pillow JPEG CMYK", &kJpeg, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).convert('CMYK').save(sys.argv[2], format='JPEG')\" {in} {out}"},
    {"ImageMagick JPEG YCCK", &kJpeg, "convert-im6.q16",
     "convert-im6.q16 {in} -colorspace CMYK jpg:{out}"},
    {"netpbm PPM of maxval 1000", &kPnm, "pamdepth", "pamdepth 1000 {in} > {out}"},
    {"Pillow GIF, interlaced", &kGif, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; "
     "Image.open(sys.argv[1]).convert('P').save(sys.argv[2], format='GIF', transparency=3)\" "
     "{in} {out}"},
    {"ImageMagick GIF", &kGif, "convert-im6.q16", "convert-im6.q16 {in} gif:{out}"},
    {"netpbm plain PGM", &kPnm, "pnmtoplainpnm", "ppmtopgm {in} | pnmtoplainpnm > {out}"},
    {"cwebp WebP lossy", &kWebp, "cwebp", "cwebp -quiet -q 60 {in} -o {out}"},
    {"cwebp WebP lossless", &kWebp, "cwebp", "cwebp -quiet -lossless {in} -o {out}"},
    {"Pillow WebP lossy with alpha", &kWebp, "/usr/bin/python3",
     "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
     "a = im.convert('RGBA'); a.putalpha(im.convert('L')); "
     "a.save(sys.argv[2], format='WEBP', quality=50)\" {in} {out}"},
    {"ImageMagick PSD run-length", &kPsd, "convert-im6.q16",
     "convert-im6.q16 {in} -compress RLE psd:{out}"},
    {"ImageMagick PSD CMYK raw", &kPsd, "convert-im6.q16",
     "convert-im6.q16 {in} -colorspace CMYK -compress none psd:{out}"},
#if defined(QUILLMERE_HAVE_AVIF)
    {"avifenc AVIF 4:2:0", &kAvif, "avifenc",
     "convert-im6.q16 {in} {out}.png && avifenc -s 10 -y 420 {out}.png {out} >/dev/null"},
    {"avifenc AVIF monochrome with alpha", &kAvif, "avifenc",
     "convert-im6.q16 {in} -alpha on -channel A -fx 'u.r' {out}.png && "
     "avifenc -s 10 -y 400 {out}.png {out} >/dev/null"},
#endif
#if defined(QUILLMERE_HAVE_JXL)
    {"cjxl JPEG XL lossy", &kJxl, "cjxl",
     "cjxl --quiet -d 1 {in} {out}.jxl 2>/dev/null && mv {out}.jxl {out}"},
    {"cjxl JPEG XL lossless in a container", &kJxl, "cjxl",
     "cjxl --quiet -d 0 --container=1 {in} {out}.jxl 2>/dev/null && mv {out}.jxl {out}"},
#endif
    {"webpmux WebP animation", &kWebp, "webpmux",
     "cwebp -quiet {in} -o {out}.frame && webpmux -frame {out}.frame +50+2+2 -frame {out}.frame "
     "+50 -o {out}"},
};

TEST(HostileFiles, EveryPrefixOfEncoderFiles) {
  // Small because each file is read at every length, and odd both ways so that padding comes into
  // play: a 24-bit BMP row of 7 pixels is 21 bytes, padded to 24.
  std::string in = WritePpm("hostile-in.ppm", 7, 5, MakePicture(7, 5));
  int ran = 0;
  for (const EncoderFile& e : kEncoderFiles) {
    if (!HaveTool(e.tool)) continue;
    std::string out = TempPath("hostile-encoded");
    ASSERT_EQ(RunCommand(Fill(e.command, in, out)), 0) << e.name;
    CheckEveryPrefix(*e.format, ReadWholeFile(out), e.name);
    ++ran;
  }
  // With no tool at all the loop would have checked nothing, and the test says so by skipping
  // instead of passing.
  if (ran == 0) GTEST_SKIP() << "no encoder is installed";
  printf("worst heap ratio: %.2f, %s\n", g_worstRatio, g_worstCase.c_str());
}

// One field of a valid file set to a hostile value.
struct Mutation {
  const char* name;
  const Format* format;
  Bytes file;
};

// A field overwritten after the layout is made, where setting it in the
// builder would change the layout too.
Bytes Overwritten(Bytes file, size_t offset, uint32_t value) {
  // Writes four bytes, lowest first, so offset + 3 must lie inside the file. For 2000 they are D0
  // 07 00 00. The one use has offset 14, the BMP header size just behind the 14-byte file header.
  for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  return file;
}

std::vector<Mutation> Mutations() {
  // The least value is written as a subtraction because 0x80000000 does not fit an int32_t and
  // would be refused inside a braced initialiser.
  constexpr int32_t kIntMax = 0x7FFFFFFF, kIntMin = -kIntMax - 1;
  // Each run packet of 2 bytes stands for 128 entries of 31 bytes, and the
  // file ends inside its last (raw) packet.
  TgaFile longEntries = TgaMapped(9, 64, 58, 248, Sequence(4 * 31), {});
  // The 28 runs give 3584 of the 64 x 58 = 3712 entries. The last packet promises the remaining
  // 128 indices but brings one. At 31 bytes each the full picture would take 115072 bytes, far
  // more than the file.
  for (int i = 0; i < 28; ++i) PutBytes(&longEntries.packets, {0xFF, 0x01});
  PutBytes(&longEntries.packets, {0x7F, 0x01});
  // Many sizes stand next to a limit: 46340 x 46340 is 2147395600 and fits in 31 bits, 46341 x
  // 46341 is 2147488281 and does not. In the QOI rows the byte 0xFD is a run of 62 pixels, so 1000
  // * 1000 / 62 / 10 = 1612 of them cover 99944 of a million pixels. Rows are built when the
  // function runs, so each holds its file complete.
  return {
      {"BMP huge width", &kBmp, Changed(Bmp24(), [](BmpFile* f) { f->width = kIntMax; })},
      {"BMP huge height", &kBmp, Changed(Bmp24(), [](BmpFile* f) { f->height = kIntMax; })},
      {"BMP width times height past 32 bits", &kBmp,
       Changed(Bmp24(), [](BmpFile* f) { f->width = f->height = 1 << 16; })},
      {"BMP negative width", &kBmp, Changed(Bmp24(), [](BmpFile* f) { f->width = -3; })},
      {"BMP most negative height", &kBmp,
       Changed(Bmp24(), [](BmpFile* f) { f->height = kIntMin; })},
      {"BMP most negative width", &kBmp, Changed(Bmp24(), [](BmpFile* f) { f->width = kIntMin; })},
      {"BMP zero width", &kBmp, Changed(Bmp24(), [](BmpFile* f) { f->width = 0; })},
      {"BMP zero height", &kBmp, Changed(Bmp24(), [](BmpFile* f) { f->height = 0; })},
      {"BMP 8-bit, zero height, widest rows", &kBmp,
       Changed(Bmp8(),
               [](BmpFile* f) {
                 // An empty picture whose rows would be 2147483647 bytes: a reader that allocates
                 // a row before it looks at the height breaks the heap bound.
                 f->width = kIntMax;
                 f->height = 0;
               })},
      {"BMP 32-bit, zero height, widest rows", &kBmp,
       Changed(Bmp24(),
               [](BmpFile* f) {
                 // At 4 bytes a pixel the row is 8589934588 bytes, which no longer fits in 32
                 // bits, while the height still makes the picture empty.
                 f->width = kIntMax;
                 f->height = 0;
                 f->bitsPerPixel = 32;
               })},
      {"BMP pixel offset past the end", &kBmp,
       Changed(Bmp24(), [](BmpFile* f) { f->pixelOffset = 0xFFFFFFFF; })},
      {"BMP pixel offset inside the header", &kBmp,
       Changed(Bmp24(), [](BmpFile* f) { f->pixelOffset = 20; })},
      {"BMP huge header size", &kBmp,
       Changed(Bmp24(), [](BmpFile* f) { f->headerSize = 0xFFFFFFFF; })},
      {"BMP header size past the end", &kBmp, Overwritten(BuildBmp(Bmp8()), 14, 2000)},
      {"BMP huge colours used", &kBmp,
       Changed(Bmp8(), [](BmpFile* f) { f->coloursUsed = 0xFFFFFFFF; })},
      {"BMP one colour used", &kBmp, Changed(Bmp8(), [](BmpFile* f) { f->coloursUsed = 1; })},
      {"BMP bit fields with 24 bits", &kBmp,
       Changed(Bmp24(), [](BmpFile* f) { f->compression = 3; })},
      {"BMP 4-bit, a table of 2 for indices up to 15", &kBmp,
       Changed(Bmp4(), [](BmpFile* f) { f->coloursUsed = 2; })},
      {"BMP masks of no bits", &kBmp,
       Changed(Bmp565(), [](BmpFile* f) { f->masks = Bytes(16, 0); })},
      {"BMP masks sharing bits", &kBmp, Changed(Bmp565(), [](BmpFile* f) { f->masks[4] = 0xFF; })},
      {"BMP 32-bit, a mask of every bit", &kBmp,
       Changed(BmpTrueColour(2, 2, 32, SequenceRows(2, 2, 4)),
               [](BmpFile* f) {
                 // The first mask takes all 32 bits and the other two none, so one channel is as
                 // wide as the pixel and the rest have no bits to scale.
                 f->compression = 3;
                 f->colourTable = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
               })},
      {"BMP RLE8 runs past the row's and the picture's end", &kBmp,
       Changed(Rle8(), [](BmpFile* f) { f->pixels = {0xFF, 0x01, 0xFF, 0x02, 0xFF, 0x03}; })},
      {"BMP RLE8 moves past the row's and the picture's end", &kBmp,
       Changed(Rle8(),
               [](BmpFile* f) {
                 // A move of 255 to the right, one pixel, a move of 255 rows, one pixel. The
                 // picture is 4 x 3, so both pixels fall outside it and must not be written.
                 f->pixels = {0x00, 0x02, 0xFF, 0x00, 0x01, 0x01,
                              0x00, 0x02, 0x00, 0xFF, 0x01, 0x01};
               })},
      {"BMP RLE4 indices as they are past the row's end", &kBmp,
       Changed(Rle4(),
               [](BmpFile* f) {
                 // 255 indices of 4 bits take 128 bytes, an even count that needs no filler, in a
                 // row of 5 pixels.
                 f->pixels = Join({{0x00, 0xFF}, Sequence(128), {0x00, 0x01}});
               })},
      {"BMP RLE8 largest picture, a few codes", &kBmp,
       Changed(Rle8(),
               [](BmpFile* f) {
                 // 400 million pixels from a handful of codes. At three channels that is 1.2
                 // billion bytes, still below 2^31, so a check for overflow alone does not stop
                 // it.
                 f->width = 20000;
                 f->height = 20000;
               })},
      {"BMP RLE8 widest row of codes that end it early", &kBmp,
       Changed(Rle8(),
               [](BmpFile* f) {
                 // 134217727 pixels in one row, or 402653181 bytes at three channels. The codes
                 // leave the row long before its end.
                 f->width = 0x7FFFFFF;
                 f->height = 1;
               })},
      {"BMP RLE8 top-down, a move past the end", &kBmp,
       Changed(Rle8(),
               [](BmpFile* f) {
                 // A negative height stores the rows from the top, three of them here. The codes
                 // write one pixel and then move 9 rows on, so the limit has to hold in this
                 // direction as well.
                 f->height = -3;
                 f->pixels = {0x01, 0x02, 0x00, 0x02, 0x00, 0x09};
               })},
      {"PCX widest picture", &kPcx, Changed(Pcx1(), [](PcxFile* f) { f->xmax = 0xFFFF; })},
      {"PCX widest picture and line", &kPcx,
       Changed(Pcx1(),
               [](PcxFile* f) {
                 // PCX bounds are inclusive, so from 0 to 0x7FFE is 32767 pixels, exactly what a
                 // line of 0x7FFF bytes holds. The line length agrees with the width and gives no
                 // reason for a refusal.
                 f->xmax = 0x7FFE;
                 f->bytesPerLine = 0x7FFF;
               })},
      {"PCX tallest picture", &kPcx, Changed(Pcx1(), [](PcxFile* f) { f->ymax = 0xFFFF; })},
      {"PCX largest picture", &kPcx,
       Changed(Pcx3(),
               [](PcxFile* f) {
                 // With both lower bounds 0 this is 32767 x 65536 = 2147418112 pixels, just under
                 // 2^31, but three planes bring it to 6442254336 bytes, past 32 bits.
                 f->xmax = 0x7FFE;
                 f->ymax = 0xFFFF;
                 f->bytesPerLine = 0x7FFF;
               })},
      {"PCX x bounds reversed", &kPcx, Changed(Pcx1(), [](PcxFile* f) { f->xmin = 9; })},
      {"PCX y bounds reversed", &kPcx, Changed(Pcx1(), [](PcxFile* f) { f->ymin = 9; })},
      {"PCX bytes per line below the width", &kPcx,
       Changed(Pcx1(), [](PcxFile* f) { f->bytesPerLine = 1; })},
      {"PCX zero bytes per line", &kPcx, Changed(Pcx3(), [](PcxFile* f) { f->bytesPerLine = 0; })},
      {"PCX negative bytes per line", &kPcx,
       Changed(Pcx1(), [](PcxFile* f) { f->bytesPerLine = 0x8000; })},
      {"PCX longest lines", &kPcx, Changed(Pcx3(), [](PcxFile* f) { f->bytesPerLine = 0x7FFF; })},
      {"PCX no planes", &kPcx, Changed(Pcx3(), [](PcxFile* f) { f->planes = 0; })},
      {"PCX 255 planes", &kPcx, Changed(Pcx3(), [](PcxFile* f) { f->planes = 255; })},
      {"PCX empty picture, 255 planes of the longest lines", &kPcx,
       Changed(Pcx3(),
               [](PcxFile* f) {
                 // Bounds of 1 to 0 make a height of 0 - 1 + 1 = 0, whereas one row of all planes
                 // would take 255 x 32767 = 8355585 bytes. A row buffer made before the height is
                 // looked at would break the heap bound.
                 f->ymin = 1;
                 f->ymax = 0;
                 f->planes = 255;
                 f->bytesPerLine = 0x7FFF;
               })},
      {"PCX zero width, longest lines", &kPcx,
       Changed(Pcx3(),
               [](PcxFile* f) {
                 // The same for the width: 2 to 1 is no pixel at all, with 3 x 32767 = 98301 bytes
                 // to a row.
                 f->xmin = 2;
                 f->xmax = 1;
                 f->bytesPerLine = 0x7FFF;
               })},
      {"PCX four planes of one bit, widest picture", &kPcx,
       Changed(PcxPlanes(), [](PcxFile* f) { f->xmax = 0xFFFF; })},
      {"PCX four planes of one bit, largest picture and lines", &kPcx,
       Changed(PcxPlanes(),
               [](PcxFile* f) {
                 // 65535 pixels of one bit need 8192 bytes, which is 0x2000, so the line length is
                 // right for the width. Four planes over 65536 rows then come to exactly 2^31
                 // bytes, one more than a signed 32-bit count can hold.
                 f->xmax = 0xFFFE;
                 f->ymax = 0xFFFF;
                 f->bytesPerLine = 0x2000;
               })},
      {"PCX one bit, bytes per line below the width", &kPcx,
       Changed(PcxPlanes(), [](PcxFile* f) { f->bytesPerLine = 1; })},
      {"PCX 4 bits in 4 planes", &kPcx,
       Changed(PcxPlanes(), [](PcxFile* f) { f->bitsPerPixel = 4; })},
      {"PCX one bit in 255 planes", &kPcx,
       Changed(PcxPlanes(), [](PcxFile* f) { f->planes = 255; })},
      {"TGA widest picture", &kTga, Changed(Tga2(), [](TgaFile* f) { f->width = 0xFFFF; })},
      {"TGA tallest picture", &kTga, Changed(Tga2(), [](TgaFile* f) { f->height = 0xFFFF; })},
      {"TGA largest picture", &kTga,
       Changed(Tga2(), [](TgaFile* f) { f->width = f->height = 0xFFFF; })},
      {"TGA largest run-length picture", &kTga,
       Changed(Tga10(), [](TgaFile* f) { f->width = f->height = 0xFFFF; })},
      {"TGA largest colour-mapped run-length picture", &kTga,
       Changed(Tga9(), [](TgaFile* f) { f->width = f->height = 0xFFFF; })},
      {"TGA largest grey run-length picture", &kTga,
       Changed(Tga(11, 3, 2, 16, Join({{0x83}, Sequence(2), {0x01}, Sequence(4, 50)})),
               [](TgaFile* f) { f->width = f->height = 0xFFFF; })},
      {"TGA 24-bit grey", &kTga,
       Changed(TgaTrueColour(3, 2, 2, 8, Sequence(4)), [](TgaFile* f) { f->pixelBits = 24; })},
      {"TGA zero width", &kTga, Changed(Tga2(), [](TgaFile* f) { f->width = 0; })},
      {"TGA zero height", &kTga, Changed(Tga10(), [](TgaFile* f) { f->height = 0; })},
      {"TGA ID length past the end", &kTga, Changed(Tga2(), [](TgaFile* f) { f->idLength = 255; })},
      {"TGA colour-map length 0, indices present", &kTga,
       Changed(Tga1(), [](TgaFile* f) { f->mapLength = 0; })},
      {"TGA colour-map length 0, run-length indices", &kTga,
       Changed(Tga9(), [](TgaFile* f) { f->mapLength = 0; })},
      {"TGA longest colour map", &kTga, Changed(Tga1(), [](TgaFile* f) { f->mapLength = 0xFFFF; })},
      {"TGA 8-bit map entries", &kTga,
       Changed(Tga1(),
               [](TgaFile* f) {
                 // Four entries of one byte use 4 of the 12 bytes the map was given, so the rest
                 // of it stands where the indices are expected.
                 f->mapLength = 4;
                 f->mapEntryBits = 8;
               })},
      {"TGA 16-bit map entries", &kTga,
       Changed(Tga1(),
               [](TgaFile* f) {
                 f->mapLength = 4;
                 f->mapEntryBits = 16;
               })},
      {"TGA 255-bit map entries", &kTga,
       Changed(Tga1(),
               [](TgaFile* f) {
                 // 255 bits are 31 bytes rounded down or 32 rounded up. Either way four entries
                 // need more than the 12 bytes of map in the file.
                 f->mapLength = 4;
                 f->mapEntryBits = 255;
               })},
      {"TGA 0-bit map entries", &kTga,
       Changed(Tga9(),
               [](TgaFile* f) {
                 // Entries of no bits take no room in the file and give pixels without channels,
                 // so a size computed from them is 0 for any picture.
                 f->mapLength = 4;
                 f->mapEntryBits = 0;
               })},
      {"TGA 0-bit pixels", &kTga, Changed(Tga2(), [](TgaFile* f) { f->pixelBits = 0; })},
      {"TGA 4-bit pixels", &kTga, Changed(Tga10(), [](TgaFile* f) { f->pixelBits = 4; })},
      {"TGA 16-bit pixels", &kTga, Changed(Tga2(), [](TgaFile* f) { f->pixelBits = 16; })},
      {"TGA 255-bit pixels", &kTga, Changed(Tga10(), [](TgaFile* f) { f->pixelBits = 255; })},
      {"TGA 4-bit indices", &kTga, Changed(Tga1(), [](TgaFile* f) { f->pixelBits = 4; })},
      {"TGA 16-bit indices", &kTga, Changed(Tga9(), [](TgaFile* f) { f->pixelBits = 16; })},
      {"TGA 248-bit map entries, run-length, cut short", &kTga, BuildTga(longEntries)},
      {"PNG widest picture", &kPng, PngClaiming(0x7fffffff, 1, 8, 6)},
      {"PNG width past 2^31 - 1", &kPng, PngClaiming(0xffffffff, 1, 8, 6)},
      {"PNG largest picture of grey", &kPng, PngClaiming(46340, 46340, 8, 0)},
      {"PNG large interlaced picture, little data", &kPng, PngClaiming(20000, 20000, 1, 0, {}, 1)},
      {"PNG large 16-bit picture, little data", &kPng, PngClaiming(8000, 8000, 16, 6)},
      {"PNG 1-bit palette, large with little data", &kPng,
       PngClaiming(30000, 17000, 1, 3, {kPngPalette, {"tRNS", {9}, false}})},
      {"PNG palette index past the palette", &kPng,
       Png(4, 1, 8, 3, 0, {{"PLTE", {1, 2, 3}, false}})},
      {"PNG 256-entry tRNS for a 5-entry palette", &kPng,
       Png(4, 1, 8, 3, 0, {kPngPalette, {"tRNS", Bytes(256, 7), false}})},
      {"PNG zero height", &kPng, PngClaiming(3, 0, 8, 2)},
      {"QOI widest picture", &kQoi, QoiFile(0xFFFFFFFF, 1, 4, 0, {0xFD})},
      {"QOI largest picture", &kQoi, QoiFile(46341, 46341, 3, 0, {0xFD})},
      {"QOI large picture, one run", &kQoi, QoiFile(8000, 8000, 4, 0, {0xFD})},
      {"QOI large picture, runs for a tenth of it", &kQoi,
       QoiFile(1000, 1000, 4, 0, Bytes(1000 * 1000 / 62 / 10, 0xFD))},
      {"PNM widest picture", &kPnm, Text("P6 4294967295 1 255 abc")},
      {"PNM largest picture", &kPnm, Text("P5 46341 46341 255 abc")},
      {"PNM large plain picture, a few samples", &kPnm, Text("P2 3000 3000 255 1 2 3 4")},
      {"PNM large bitmap, a few bytes", &kPnm, Text("P4 30000 30000 \x01\x02")},
      {"GIF largest screen", &kGif,
       GifFile(0xFFFF, 0xFFFF, {1, 2, 3}, GifImage(0, 0, 1, 1, false, {}, 2, {0}))},
      {"GIF largest frame, a run of codes", &kGif,
       GifFile(1, 1, {1, 2, 3},
               Join({{0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2},
                     GifSubBlocks(PackGifCodes(2, std::vector<unsigned>(300, 0)))}))},
      {"GIF frame past a large screen, codes cut short", &kGif,
       GifFile(3000, 3000, {1, 2, 3},
               Join({{0x2C, 0xFF, 0xFF, 0, 0, 0x10, 0, 0xFF, 0x0F, 0, 8},
                     GifSubBlocks(Bytes(40, 0xFF))}))},
      {"WebP large lossy picture, a few bytes", &kWebp,
       WebpFile(WebpChunk("VP8 ", WebpLossyFrame(16383, 16383, Bytes(50, 0x33))))},
      {"WebP largest picture, cut short", &kWebp,
       Cut(WebpFile(WebpChunk("VP8L", WebpOneColourLossless(16383, 16383, true, 1, 2, 3, 4))), 30)},
      {"WebP large lossless picture, its codes damaged", &kWebp,
       [] {
         // A colour cache of 15 bits, where VP8L allows 11.
         Bytes file =
             WebpFile(WebpChunk("VP8L", WebpOneColourLossless(8000, 8000, false, 1, 2, 3, 4)));
         // Byte 25 is the first behind the RIFF header (12), the chunk header (8), the signature
         // (1) and the packed size (4). 0x3E sets bits 1 to 5: the flag for a colour cache and its
         // four size bits, which together read 15. Bit 0, the flag for a transform, stays as it
         // was.
         file[25] |= 0x3E;
         return file;
       }()},
      {"PSD largest picture, raw, no data", &kPsd,
       [] {
         PsdFile f;
         // 30000 is the greatest side a PSD may have. Four channels of it make 3600000000 bytes,
         // which fits in 32 bits unsigned but not signed.
         f.width = f.height = 30000;
         f.channels = 4;
         return BuildPsd(f);
       }()},
      {"PSD large picture, run-length table only", &kPsd,
       [] {
         PsdFile f;
         f.width = f.height = 8000;
         f.compression = 1;
         // The table has a count of 2 bytes for each row of each channel: 3 x 8000 x 2 = 48000
         // bytes, all that the file offers for the picture.
         f.data = Bytes(3 * 8000 * 2, 0);  // every row's count 0
         return BuildPsd(f);
       }()},
      {"PSD large picture, rows of the least counts, nothing after", &kPsd,
       [] {
         PsdFile f;
         f.width = f.height = 8000;
         f.channels = 1;
         f.mode = 1;
         f.compression = 1;
         // 126 is the least a row of 8000 can take: a run covers up to 128 pixels in 2 bytes, and
         // 8000 pixels need 63 runs. The counts are thus believable, and the missing rows show up
         // only when the data is read.
         for (int i = 0; i < 8000; ++i) PutBytes(&f.data, {0, 126});
         return BuildPsd(f);
       }()},
  };
}

TEST(HostileFiles, SingleFieldMutations) {
  for (const Mutation& m : Mutations()) {
    // No result is expected of a mutation: a reader may refuse it or make a picture of it, as long
    // as the contract holds and both ways of reading agree.
    CheckHostile(*m.format, m.file, m.name);
    if (HasFailure()) break;
  }
  printf("worst heap ratio: %.2f, %s\n", g_worstRatio, g_worstCase.c_str());
}

// The check itself, against reads made up to break one rule each: a check
// that let one of them through would pass every hostile file as well.
struct FakeRead {
  const char* name;
  int result;
  size_t bufferBytes;     // 0: no buffer
  size_t unwrittenBytes;  // bytes at the end left as the fill
  int64_t extraBlocks;    // held besides the buffer
  uint64_t extraPeak;     // heap beyond the buffer at the peak
  const char* broken;     // what the check must say; "" for a read that keeps the contract
  // Has an effect on refusals alone, since Fake fills in the sizes for any other result anyway.
  bool refusalWritesSizes;
};

// The picture is 300 bytes, so 300 is a full buffer and 200 a short one. The two good rows use 100
// bytes beyond it, within the slack of 4096. The last row adds the factor times 300 plus the slack
// on top of the buffer, so its peak exceeds that amount by the buffer itself.
const FakeRead kFakeReads[] = {
    {"a good picture", 1, 300, 0, 0, 100, "", false},
    {"a good refusal", 0, 0, 0, 0, 100, "", false},
    {"result 2", 2, 0, 0, 0, 0, "result 2", false},
    {"a refusal with a buffer", 0, 300, 0, 0, 0, "a refused file handed over a buffer", false},
    {"a refusal that writes its sizes", 0, 0, 0, 0, 0, "a refused file wrote its out-parameters",
     true},
    {"a refusal that leaks", 0, 0, 0, 1, 0, "a refused file kept 1 blocks", false},
    {"a success without a buffer", 1, 0, 0, 0, 0, "success without a buffer", false},
    {"a short buffer", 1, 200, 0, 0, 0, "a buffer of", false},
    {"a success that leaks", 1, 300, 0, 1, 0, "a read kept 1 blocks", false},
    {"a byte never written", 1, 300, 1, 0, 0, "the buffer holds bytes the decoder never wrote",
     false},
    {"heap past the bound", 1, 300, 0, 0, kReaderHeapFactor * 300 + kHeapSlack,
     "bytes of heap for a file of 100", false},
};

// Keeps the buffer of a fake refusal within reach of the test, which frees it after the check.
unsigned char* g_refusedBuffer = nullptr;

// A picture of 100 x 1 x 3 from a file of 100 bytes.
WatchedRead Fake(void* context, uint8_t fill) {
  const FakeRead& f = *static_cast<const FakeRead*>(context);
  WatchedRead r = {};
  r.result = f.result;
  r.width = r.height = r.channels = kUntouched;
  // A refusal that keeps the contract leaves the sizes alone.
  if (f.result != 0 || f.refusalWritesSizes) {
    r.width = 100;
    r.height = 1;
    r.channels = 3;
  }
  if (f.bufferBytes) {
    r.pixels = static_cast<unsigned char*>(malloc(f.bufferBytes));
    // The buffer is filled first and then written from the front, up to unwrittenBytes before its
    // end: with 300 and 1, byte 299 keeps the fill. The sum in the loop condition avoids a
    // subtraction that would wrap if more bytes were left out than the buffer has.
    memset(r.pixels, fill, f.bufferBytes);
    for (size_t i = 0; i + f.unwrittenBytes < f.bufferBytes; ++i)
      r.pixels[i] = static_cast<uint8_t>(i);
  }
  // The allocator may give more than was asked for, so the figures use the block's real size, not
  // bufferBytes. Extra blocks exist in the numbers alone, at 16 bytes each, and so need no
  // freeing.
  size_t buffer = r.pixels ? malloc_usable_size(r.pixels) : 0;
  r.heldBlocks = (r.pixels ? 1 : 0) + f.extraBlocks;
  r.heldBytes = static_cast<int64_t>(buffer) + 16 * f.extraBlocks;
  r.peakBytes = buffer + f.extraPeak;
  // The check must not free what a refusal claims not to hand over.
  if (f.result == 0 && r.pixels) g_refusedBuffer = r.pixels;
  return r;
}

TEST(ReaderContract, CatchesEachBrokenRule) {
  for (const FakeRead& f : kFakeReads) {
    // The context is a void pointer, hence the cast; Fake turns it back into a pointer to const
    // and writes nothing through it. The file size of 100 is what the last row's message quotes.
    ContractCheck check = CheckReaderContract(Fake, const_cast<FakeRead*>(&f), 100, kHeapSlack);
    // For rows other than a refusal with a buffer the pointer is null, which free ignores.
    // Clearing it afterwards keeps the next round from freeing the same block again.
    free(g_refusedBuffer);
    g_refusedBuffer = nullptr;
    // A row that keeps the contract must give an empty message. The others are searched for their
    // text, because a message may carry figures around it, and each must be caught for its own
    // rule and not for another.
    if (f.broken[0] == 0) {
      EXPECT_EQ(check.broken, "") << f.name;
    } else {
      EXPECT_NE(check.broken.find(f.broken), std::string::npos)
          << f.name << ": the check said \"" << check.broken << "\"";
    }
  }
}

}  // namespace
