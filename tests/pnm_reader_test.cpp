// The PNM reader: files that Pillow and netpbm write here (P1 to P6, maxval
// from 1 to 65535, pictures of 1 x 1 up to widths that end inside a PBM
// byte), each read from a file and from memory and compared at every pixel
// with what netpbm itself decodes; small files built here for the header's
// corners (comments, line ends, a second picture); and every refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "read_both.h"
#include "test_support.h"

namespace {

const ImageFormat& Pnm() {
  return FormatNamed("PNM");
}

// The bytes of a literal, zeros among them.
template <size_t n>
Bytes Text(const char (&text)[n]) {
  // The compiler ends a literal with a zero that n counts, so n - 1 drops that one byte and keeps
  // zeros written in the text. A strlen here would cut the P4 and 16-bit cases at their first zero
  // sample.
  return Bytes(text, text + n - 1);
}

// netpbm's plain form of any PNM file: the magic, the sizes, the maxval
// (none for PBM), then every sample as a decimal number.
struct PlainPicture {
  // The digit after the P in pnmtoplainpnm's output: 1 for bits, 2 for grey, 3 for RGB. It decides
  // how ReadPlain splits the digits and how many samples it takes for a pixel.
  int magic;  // 1, 2 or 3
  int width, height, maxval;
  std::vector<long> samples;
};

// Runs pnmtoplainpnm through a pipe, gathers its whole output and then picks the numbers out in
// order. It returns false when the pipe cannot be opened, the tool fails, the output does not
// begin with P, or the samples run out early.
bool ReadPlain(const std::string& path, PlainPicture* p) {
  std::string text;
  FILE* f = popen(("pnmtoplainpnm " + path + " 2>/dev/null").c_str(), "r");
  if (!f) return false;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
  // pclose stands first so that the pipe is closed whichever of the later checks fails; its result
  // is also the tool's exit status.
  if (pclose(f) != 0 || text.size() < 2 || text[0] != 'P') return false;
  p->magic = text[1] - '0';
  size_t at = 2;
  // Skips to the next digit and reads a decimal number from there, moving the shared position on.
  // At the end of the text it returns -1.
  auto number = [&]() {
    while (at < text.size() && !isdigit(static_cast<unsigned char>(text[at]))) ++at;
    long value = -1;
    // A PBM sample is one digit, with or without space after it.
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
      // The -1 stands for no digit yet, so the first digit starts from 0: "37" goes from -1 to 3
      // to 37.
      value = (value < 0 ? 0 : value * 10) + (text[at++] - '0');
      // Netpbm may run bits together, so "011" is three samples. The maxval test keeps this rule
      // off the header, where a width of 37 must still be read as one number.
      if (p->magic == 1 && p->maxval == 1) break;
    }
    return value;
  };
  // number() reads maxval, so it has to hold something other than 1 before the sizes of a plain
  // PBM are read.
  p->maxval = 0;
  p->width = static_cast<int>(number());
  p->height = static_cast<int>(number());
  // A plain PBM has no maxval to read; setting 1 here is also what switches number() to one digit
  // a sample.
  p->maxval = p->magic == 1 ? 1 : static_cast<int>(number());
  size_t count = size_t(p->width) * p->height * (p->magic == 3 ? 3 : 1);
  for (size_t i = 0; i < count; ++i) p->samples.push_back(number());
  // Once the text is used up, number() returns -1 on every later call, so looking at the last
  // sample shows whether any was missing.
  return p->samples.empty() || p->samples.back() >= 0;
}

// What netpbm makes of a file, as the reader hands it out (rows bottom
// first): pamdepth's own scaling to maxval 255, but for maxval 65535, whose
// samples keep their high byte (as 16-bit PNG samples do).
Decoded NetpbmDecode(const std::string& path) {
  // The zeroed result means failure, and each early return below hands it back as it is; result
  // becomes 1 only at the end.
  Decoded d = {};
  PlainPicture plain;
  if (!ReadPlain(path, &plain)) return d;
  d.width = plain.width;
  d.height = plain.height;
  d.channels = plain.magic == 3 ? 3 : 1;
  Bytes top;
  if (plain.maxval == 65535) {
    // Taking the high byte differs from scaling: 4296 (16 * 256 + 200) gives 16 here, while 4296 *
    // 255 / 65535 is 16.7 and would round to 17.
    for (long v : plain.samples) top.push_back(static_cast<uint8_t>(v >> 8));
  } else {
    std::string scaled = TempPath("netpbm-255.pnm");
    if (RunCommand("pamdepth 255 " + path + " 2>/dev/null | pamtopnm > " + scaled) != 0) return d;
    int w, h, c;
    top = ReadNetpbm(scaled, &w, &h, &c);
    // The scaled copy must agree with the plain one in size and channels, so a conversion that
    // went wrong counts as a failed decode and not as a yardstick.
    if (top.empty() || w != d.width || h != d.height || c != d.channels) return d;
  }
  // Netpbm files store the top row first, while the reader's rows are compared bottom first.
  d.pixels = FlipRows(top, d.width, d.height, d.channels);
  d.result = 1;
  return d;
}

// One way to write a PNM file. The test is run only where the tool is present, and the command
// goes through a shell once its two placeholders are filled in.
struct EncoderCase {
  const char* name;
  const char* tool;
  const char* command;  // {in} a PPM of 255, {out} the file to write
};

// Adjacent literals join into one shell command. The Python program sits inside double quotes, so
// the code passed in must use single quotes for its own strings.
#define PILLOW(code)                                          \
  "/usr/bin/python3 -c \"import sys; from PIL import Image; " \
  "im = Image.open(sys.argv[1]); out = sys.argv[2]; " code "\" {in} {out}"

// The 16-bit Pillow row stores v * 256 + 200, so dark samples tell a reader that keeps the high
// byte from one that rounds: v = 16 must come back as 16, not 17.
const EncoderCase kEncoderCases[] = {
    {"Pillow PPM", "/usr/bin/python3", PILLOW("im.save(out, format='PPM')")},
    {"Pillow PGM", "/usr/bin/python3", PILLOW("im.convert('L').save(out, format='PPM')")},
    {"Pillow PBM", "/usr/bin/python3", PILLOW("im.convert('1').save(out, format='PPM')")},
    {"Pillow PGM 16-bit", "/usr/bin/python3",
     PILLOW("im.convert('L').convert('I').point(lambda v: v * 256 + 200).save(out, format='PPM')")},
    {"netpbm plain PPM", "pnmtoplainpnm", "pnmtoplainpnm {in} > {out}"},
    {"netpbm plain PGM", "pnmtoplainpnm", "ppmtopgm {in} | pnmtoplainpnm > {out}"},
    {"netpbm plain PBM", "pnmtoplainpnm",
     "ppmtopgm {in} | pgmtopbm -threshold 2>/dev/null | pnmtoplainpnm > {out}"},
    {"netpbm PBM", "pgmtopbm", "ppmtopgm {in} | pgmtopbm 2>/dev/null > {out}"},
    {"netpbm PPM maxval 1", "pamdepth", "pamdepth 1 {in} > {out}"},
    {"netpbm PPM maxval 7", "pamdepth", "pamdepth 7 {in} > {out}"},
    {"netpbm PGM maxval 100", "pamdepth", "ppmtopgm {in} | pamdepth 100 > {out}"},
    {"netpbm PPM maxval 1000", "pamdepth", "pamdepth 1000 {in} > {out}"},
    {"netpbm PPM maxval 65535", "pamdepth", "pamdepth 65535 {in} > {out}"},
    {"netpbm PGM maxval 65535", "pamdepth", "ppmtopgm {in} | pamdepth 65535 > {out}"},
    {"netpbm plain PPM maxval 3", "pamdepth", "pamdepth 3 {in} | pnmtoplainpnm > {out}"},
    {"netpbm plain PGM maxval 65535", "pamdepth",
     "ppmtopgm {in} | pamdepth 65535 | pnmtoplainpnm > {out}"},
    {"netpbm plain PPM maxval 40000", "pamdepth", "pamdepth 40000 {in} | pnmtoplainpnm > {out}"},
};

struct SizedCase {
  EncoderCase encoder;
  int width, height;
  std::string name;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const SizedCase& c) {
  return out << c.name;
}

std::vector<SizedCase> SizedCases() {
  std::vector<SizedCase> cases;
  // In PBM, widths 37, 9 and 1 leave unused bits in a row's last byte (37 bits take 5 bytes, 3
  // bits spare), while 16 fills its two bytes exactly.
  const int sizes[][2] = {{37, 23}, {1, 1}, {1, 9}, {9, 1}, {16, 3}};
  for (const EncoderCase& e : kEncoderCases) {
    for (const auto& s : sizes) {
      cases.push_back(
          {e, s[0], s[1],
           std::string(e.name) + " " + std::to_string(s[0]) + "x" + std::to_string(s[1])});
    }
  }
  return cases;
}

struct PnmFromEncoder : testing::TestWithParam<SizedCase> {};

TEST_P(PnmFromEncoder, DecodesAsNetpbmDoes) {
  const SizedCase& c = GetParam();
  REQUIRE_TOOL(c.encoder.tool);
  // The encoder's own tool may be Python or another netpbm program, but NetpbmDecode needs
  // pamdepth for each maxval other than 65535.
  REQUIRE_TOOL("pamdepth");
  std::string in = WritePpm("pnm-in.ppm", c.width, c.height, MakePicture(c.width, c.height));
  std::string out = TempPath("encoded.pnm");
  ASSERT_EQ(RunCommand(Fill(c.encoder.command, in, out)), 0);
  Decoded want = NetpbmDecode(out);
  // Stops here when the yardstick itself is missing, so that a failure of netpbm is not taken for
  // one of the reader.
  ASSERT_EQ(want.result, 1) << "netpbm does not read " << out;
  Decoded got = DecodeBoth(Pnm(), out);
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.channels, want.channels);
  EXPECT_TRUE(got.pixels == want.pixels);
  EXPECT_EQ(GetImageTopRowFirst(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PnmFromEncoder, testing::ValuesIn(SizedCases()),
                         CaseName<SizedCase>);

// Headers and rasters no encoder above writes.
struct CraftedCase {
  const char* name;
  Bytes file;
  int32_t width, height, channels;
  Bytes pixels;  // bottom row first
};

std::ostream& operator<<(std::ostream& out, const CraftedCase& c) {
  return out << c.name;
}

// Expected values follow from round(sample * 255 / maxval): 4 of 9 gives 113.3, so 113, and 1 of 2
// gives 127.5, so 128. In PBM a 1 is black: the top row 011 becomes 255, 0, 0 and comes second in
// the list. In the 9-bit case each row takes two bytes, and only the top bit of the second is a
// pixel.
std::vector<CraftedCase> CraftedCases() {
  return {
      {"comments between every token",
       Text("P5#a\n#b\r3#c\n 2 # d\n255\n\x01\x02\x03\x04\x05\x06"),
       3,
       2,
       1,
       {4, 5, 6, 1, 2, 3}},
      {"tabs and carriage returns", Text("P6\t1\r1\r255\r\x07\x08\x09"), 1, 1, 3, {7, 8, 9}},
      {"the whitespace after maxval is a byte of 10",
       Text("P5 2 1 255\n\n\x0B"),
       2,
       1,
       1,
       {10, 11}},
      {"a second picture after the first", Text("P5 1 1 255 \x01P5 1 1 255 \x02"), 1, 1, 1, {1}},
      {"plain PBM without spaces", Text("P1 3 2 011\n100"), 3, 2, 1, {0, 255, 255, 255, 0, 0}},
      {"plain samples with comments", Text("P2 2 1 9 4#x\n 9"), 2, 1, 1, {113, 255}},
      {"maxval 2, rounding up", Text("P2 3 1 2 0 1 2"), 3, 1, 1, {0, 128, 255}},
      {"16-bit, high bytes", Text("P5 2 1 65535 \x12\x34\xFF\x00"), 2, 1, 1, {0x12, 0xFF}},
      {"raw PBM, 9 bits a row",
       Text("P4 9 2 \x80\x80\x7F\x00"),
       9,
       2,
       1,
       {255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 255, 255, 255, 255, 255, 255, 255, 0}},
  };
}

struct PnmCrafted : testing::TestWithParam<CraftedCase> {};

TEST_P(PnmCrafted, Decodes) {
  const CraftedCase& c = GetParam();
  Decoded got = DecodeBoth(Pnm(), WriteTempFile("crafted.pnm", c.file));
  ASSERT_EQ(got.result, 1) << got.printed;
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.height, c.height);
  EXPECT_EQ(got.channels, c.channels);
  EXPECT_EQ(got.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Table, PnmCrafted, testing::ValuesIn(CraftedCases()),
                         CaseName<CraftedCase>);

struct RefusalCase {
  const char* name;
  Bytes file;
  ImageError cause;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
  return out << c.name;
}

// Many rows sit just past a limit. Eleven digits are a bad header, but 2147483648, with ten, is
// too large. 2 x 2 RGB needs 12 bytes and gets 11; two 16-bit samples need 4 and get 3. The byte
// 0x65 is 101 against a maxval of 100, and 0x03E9 is 1001 against 1000. A lone P counts as cut
// short, whereas an empty file is not this format.
std::vector<RefusalCase> RefusalCases() {
  return {
      {"empty", {}, kImageNotThisFormat},
      {"P8", Text("P8 1 1 255 \x01"), kImageNotThisFormat},
      {"PAM", Text("P7\nWIDTH 1\n"), kImageUnsupported},
      {"cut after the P", Text("P"), kImageTruncated},
      {"cut inside the header", Text("P6 2 2"), kImageTruncated},
      {"no whitespace after the magic", Text("P61 1 255 abc"), kImageBadHeader},
      {"a word for the width", Text("P6 w 1 255 abc"), kImageBadHeader},
      {"zero width", Text("P5 0 1 255 "), kImageBadHeader},
      {"zero height", Text("P5 1 0 255 "), kImageBadHeader},
      {"maxval 0", Text("P5 1 1 0 \x00"), kImageBadHeader},
      {"maxval 65536", Text("P5 1 1 65536 \x00\x00"), kImageBadHeader},
      {"a width of eleven digits", Text("P5 10000000000 1 255 "), kImageBadHeader},
      {"a width past 2^31 - 1", Text("P5 2147483648 1 255 "), kImageTooLarge},
      {"larger than any buffer", Text("P6 65536 65536 255 "), kImageTooLarge},
      {"no byte after maxval", Text("P5 1 1 255"), kImageTruncated},
      {"a letter after maxval", Text("P5 1 1 255x\x01"), kImageBadHeader},
      {"raw rows cut short", Text("P6 2 2 255 \x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B"),
       kImageTruncated},
      {"16-bit rows cut short", Text("P5 2 1 1000 \x01\x02\x03"), kImageTruncated},
      {"large, too short for its rows", Text("P6 4000 4000 255 \x01"), kImageTruncated},
      {"a raw sample above maxval", Text("P5 2 1 100 \x10\x65"), kImageCorrupt},
      {"a 16-bit sample above maxval", Text("P5 1 1 1000 \x03\xE9"), kImageCorrupt},
      {"plain samples cut short", Text("P2 2 2 9 1 2 3   "), kImageTruncated},
      {"a plain sample above maxval", Text("P3 1 1 9 1 10 1"), kImageCorrupt},
      {"a letter among plain samples", Text("P2 2 1 9 1 x"), kImageCorrupt},
      {"a PBM digit of 2", Text("P1 2 1 12"), kImageCorrupt},
  };
}

struct PnmRefused : testing::TestWithParam<RefusalCase> {};

TEST_P(PnmRefused, PrintsOneLineAndHandsOverNothing) {
  const RefusalCase& c = GetParam();
  std::string path = WriteTempFile("refused.pnm", c.file);
  // No row of the table expects kImageOk, so a refusal that leaves the cause unset fails the
  // comparison below.
  ImageError cause = kImageOk;
  Decoded d = DecodeBoth(Pnm(), path, &cause);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
  // Compares the whole printed text, so a second message or a missing line end fails as well as a
  // wrong cause.
  EXPECT_EQ(d.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, PnmRefused, testing::ValuesIn(RefusalCases()),
                         CaseName<RefusalCase>);

// Rows larger than the stream's buffer, straight from the file and through
// the scaling.
TEST(PnmReader, RowsLongerThanTheStreamBuffer) {
  REQUIRE_TOOL("pamdepth");
  // A row takes 90000 bytes at maxval 255, and 180000 at maxval 1000, where each raw sample has
  // two bytes.
  const int w = 30000, h = 3;
  std::string in = WritePpm("wide.ppm", w, h, Noise(size_t(w) * h * 3, 5));
  std::string deep = TempPath("wide-1000.ppm");
  ASSERT_EQ(RunCommand("pamdepth 1000 " + in + " > " + deep), 0);
  // The first file has samples that need no scaling; the second makes the reader bring 0 to 1000
  // down to 0 to 255 over the same long rows.
  for (const std::string& path : {in, deep}) {
    Decoded want = NetpbmDecode(path);
    ASSERT_EQ(want.result, 1);
    Decoded got = DecodeBoth(Pnm(), path);
    ASSERT_EQ(got.result, 1) << got.printed;
    EXPECT_TRUE(got.pixels == want.pixels) << path;
  }
}

}  // namespace
