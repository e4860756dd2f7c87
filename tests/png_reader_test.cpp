// The PNG reader: files that Pillow and ImageMagick write here, of every
// colour type and bit depth, interlaced or not, with tRNS and without, each
// read from a file and from memory and compared byte for byte with what
// Pillow decodes; small files built here for what encoders never write (a
// 16-bit key, every filter on short rows, IDATs of one byte) and for every
// way a file can be broken. The row filters' fast forms against the rows
// they were made from, at the pixel level in use (scripts/test runs this
// suite at each), and the heap a read holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_watch.h"
#include "pixel_ops.h"
#include "png_files.h"
#include "png_filters.h"
#include "read_both.h"
#include "test_support.h"

using quillmere::PixelLevelInUse;
using quillmere::PixelLevelName;
using quillmere::UnfilterPngRow;
using quillmere::UnfilterPngRowPlain;

namespace {

// ---- Pillow as the judge ----

// Decodes a PNG with Pillow into what the reader hands out: the channels
// the reader's header names, rows top first. The colour type and depth come
// from IHDR, so that Pillow's mode does not decide them. Writes
// "width height channels\n" and the bytes.
const char* const kPillowDecode = R"(
import struct, sys
from PIL import Image
path, out = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
depth, colour = data[24], data[25]
im = Image.open(path)
im.load()
key = im.info.get('transparency')
w, h = im.size
if colour == 0:
    values = list(im.getdata())
    if depth == 16:
        high, raw = [v >> 8 for v in values], values
    else:
        high, raw = values, [v * ((1 << depth) - 1) // 255 for v in values]
    if key is None:
        pixels, channels = bytes(high), 1
    else:
        pixels = b''.join(bytes([g, g, g, 0 if r == key else 255]) for g, r in zip(high, raw))
        channels = 4
elif colour == 2:
    rgb = im.convert('RGB').tobytes()
    if key is None:
        pixels, channels = rgb, 3
    else:
        # Pillow keeps 8 bits of a 16-bit picture: its key is matched on them.
        k = tuple(v >> 8 for v in key) if depth == 16 else tuple(key)
        pixels = b''.join(rgb[i:i + 3] + bytes([0 if tuple(rgb[i:i + 3]) == k else 255])
                          for i in range(0, len(rgb), 3))
        channels = 4
elif colour == 3:
    if key is None:
        pixels, channels = im.convert('RGB').tobytes(), 3
    else:
        pixels, channels = im.convert('RGBA').tobytes(), 4
elif colour == 4:
    la = im.convert('LA').tobytes()
    pixels = b''.join(bytes([la[i], la[i], la[i], la[i + 1]]) for i in range(0, len(la), 2))
    channels = 4
else:
    pixels, channels = im.convert('RGBA').tobytes(), 4
with open(out, 'wb') as f:
    f.write(b'%d %d %d\n' % (w, h, channels))
    f.write(pixels)
)";

// What Pillow makes of a file, rows bottom first as the reader hands them.
Decoded PillowDecode(const std::string& path) {
  // The lambda behind this static runs on the first call alone, so the decoder script is written
  // once per process and later calls reuse its path.
  static const std::string script = [] {
    std::string p = TempPath("pillow_decode.py");
    FILE* f = fopen(p.c_str(), "w");
    fputs(kPillowDecode, f);
    fclose(f);
    return p;
  }();
  // One output name serves each call, so the pixels must be read back into memory before the next
  // call overwrites them.
  std::string out = TempPath("pillow-decoded");
  // All fields start at zero, so the early returns below hand back result 0, which callers check
  // for before they look at the size or pixels.
  Decoded d = {};
  if (RunCommand(std::string(kPillowPython) + " " + script + " " + path + " " + out) != 0) {
    return d;
  }
  Bytes raw = ReadWholeFile(out);
  int consumed = 0;
  // sscanf does not count %n among its conversions, so three is the full count: width, height and
  // channels.
  if (sscanf(reinterpret_cast<const char*>(raw.data()), "%d %d %d\n%n", &d.width, &d.height,
             &d.channels, &consumed) != 3) {
    return d;
  }
  Bytes top(raw.begin() + consumed, raw.end());
  d.pixels = FlipRows(top, d.width, d.height, d.channels);
  // Set last, once the pixels are in place: a script that failed or a header that did not parse
  // never reaches this.
  d.result = 1;
  return d;
}

// ---- Files built here ----

// Rows behind filter byte 0.
Bytes Unfiltered(const Bytes& rows, size_t rowBytes) {
  // A pixel size of 1 does for any layout here, because filter 0 stores bytes as they are and
  // never looks back at a neighbouring pixel.
  return FilterPngRows(rows, rowBytes, 1, 0);
}

// A linear congruential generator modulo 2^32, the wrap coming from unsigned arithmetic. The same
// seed gives the same bytes on every run, so a failing case can be repeated. The top byte is taken
// because the low bits of such a generator repeat after short periods.
Bytes Noise(size_t count, uint32_t seed) {
  Bytes out(count);
  for (uint8_t& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

// Tests pass a fixed name and write it again for each case, so the returned path stands for one
// case's file only until the next write under that name.
std::string WritePng(const std::string& name, const Bytes& file) {
  return WriteTempFile(name + ".png", file);
}

// ---- Files from real encoders ----

struct EncoderCase {
  const char* name;
  const char* tool;
  const char* command;  // {in} a 37x23 PPM, {out} the PNG to write
  int depth, colour;
  bool interlaced, transparency;
};

// The pieces join as adjacent string literals, so code must be a literal too. It sits inside the
// shell's double quotes and so keeps to single quotes for Python strings. It finds the opened
// picture in im and must itself save to out.
#define PILLOW(code)                                          \
  "/usr/bin/python3 -c \"import sys; from PIL import Image; " \
  "im = Image.open(sys.argv[1]); out = sys.argv[2]; " code "\" {in} {out}"
// The options have to name {out} themselves, since many cases need a prefix such as PNG24:
// directly before it to settle the kind of PNG written.
#define MAGICK(options) "convert-im6.q16 {in} " options

// The two numbers after each command are bit depth and colour type, then come interlaced and
// transparency. The test checks them against the written file, so a new row must state what the
// encoder really produces, not merely what its options ask for.
const EncoderCase kEncoderCases[] = {
    {"Pillow RGB", "/usr/bin/python3", PILLOW("im.save(out)"), 8, 2, false, false},
    {"Pillow RGB, level 9", "/usr/bin/python3", PILLOW("im.save(out, compress_level=9)"), 8, 2,
     false, false},
    {"Pillow RGB, stored blocks", "/usr/bin/python3", PILLOW("im.save(out, compress_level=0)"), 8,
     2, false, false},
    {"Pillow RGB with a key", "/usr/bin/python3",
     PILLOW("im.save(out, transparency=im.getpixel((3, 2)))"), 8, 2, false, true},
    {"Pillow RGBA", "/usr/bin/python3", PILLOW("im.putalpha(im.getchannel('B')); im.save(out)"), 8,
     6, false, false},
    {"Pillow grey", "/usr/bin/python3", PILLOW("im.convert('L').save(out)"), 8, 0, false, false},
    {"Pillow grey with a key", "/usr/bin/python3",
     PILLOW("g = im.convert('L'); g.save(out, transparency=g.getpixel((5, 5)))"), 8, 0, false,
     true},
    {"Pillow grey 1-bit", "/usr/bin/python3", PILLOW("im.convert('1').save(out)"), 1, 0, false,
     false},
    {"Pillow grey 16-bit", "/usr/bin/python3",
     PILLOW("im.convert('L').convert('I').point(lambda v: v * 257 - 3).save(out)"), 16, 0, false,
     false},
    {"Pillow grey and alpha", "/usr/bin/python3",
     PILLOW("Image.merge('LA', (im.convert('L'), im.getchannel('R'))).save(out)"), 8, 4, false,
     false},
    {"Pillow palette 8-bit", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=200).save(out)"), 8, 3, false, false},
    {"Pillow palette 4-bit", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=16).save(out, bits=4)"), 4, 3, false,
     false},
    {"Pillow palette 2-bit", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=4).save(out, bits=2)"), 2, 3, false,
     false},
    {"Pillow palette 1-bit", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=2).save(out, bits=1)"), 1, 3, false,
     false},
    {"Pillow palette, one entry transparent", "/usr/bin/python3",
     PILLOW("im.convert('P', palette=Image.ADAPTIVE, colors=60).save(out, transparency=3)"), 8, 3,
     false, true},
    {"Pillow palette, alpha table", "/usr/bin/python3",
     PILLOW("p = im.convert('P', palette=Image.ADAPTIVE, colors=60); "
            "p.save(out, transparency=bytes(range(0, 250, 9)))"),
     8, 3, false, true},
    {"Pillow RGB with an ICC profile and text", "/usr/bin/python3",
     PILLOW("from PIL import PngImagePlugin; i = PngImagePlugin.PngInfo(); "
            "i.add_text('Comment', 'x' * 3000, zip=True); "
            "im.save(out, icc_profile=bytes(range(256)) * 4, pnginfo=i)"),
     8, 2, false, false},
    {"ImageMagick RGB interlaced", kImageMagick, MAGICK("-interlace PNG PNG24:{out}"), 8, 2, true,
     false},
    {"ImageMagick RGBA interlaced", kImageMagick,
     MAGICK("-alpha set -channel A -fx 'i/w' -interlace PNG PNG32:{out}"), 8, 6, true, false},
    {"ImageMagick RGB with a key", kImageMagick, MAGICK("-transparent 'rgb(0,0,0)' PNG24:{out}"), 8,
     2, false, true},
    {"ImageMagick RGB 16-bit", kImageMagick, MAGICK("-depth 16 PNG48:{out}"), 16, 2, false, false},
    {"ImageMagick RGB 16-bit interlaced with a key", kImageMagick,
     MAGICK("-depth 16 -transparent 'rgb(0,0,0)' -interlace PNG -define png:color-type=2 "
            "-define png:bit-depth=16 {out}"),
     16, 2, true, true},
    {"ImageMagick RGBA 16-bit", kImageMagick,
     MAGICK("-depth 16 -alpha set -channel A -fx 'i/w' PNG64:{out}"), 16, 6, false, false},
    {"ImageMagick grey and alpha 16-bit", kImageMagick,
     MAGICK("-colorspace Gray -depth 16 -alpha set -channel A -fx 'j/h' -define png:color-type=4 "
            "-define png:bit-depth=16 {out}"),
     16, 4, false, false},
    {"ImageMagick grey and alpha interlaced", kImageMagick,
     MAGICK("-colorspace Gray -alpha set -channel A -fx 'j/h' -interlace PNG "
            "-define png:color-type=4 -define png:bit-depth=8 {out}"),
     8, 4, true, false},
    {"ImageMagick grey 16-bit interlaced", kImageMagick,
     MAGICK("-colorspace Gray -depth 16 -interlace PNG -define png:color-type=0 "
            "-define png:bit-depth=16 {out}"),
     16, 0, true, false},
    {"ImageMagick grey 16-bit with a key", kImageMagick,
     MAGICK("-colorspace Gray -depth 16 -transparent 'rgb(0,0,0)' -define png:color-type=0 "
            "-define png:bit-depth=16 {out}"),
     16, 0, false, true},
    {"ImageMagick grey 8-bit with a key", kImageMagick,
     MAGICK("-colorspace Gray -transparent 'rgb(0,0,0)' -define png:color-type=0 "
            "-define png:bit-depth=8 {out}"),
     8, 0, false, true},
    {"ImageMagick grey 4-bit interlaced", kImageMagick,
     MAGICK("-colorspace Gray -depth 4 -interlace PNG -define png:color-type=0 "
            "-define png:bit-depth=4 {out}"),
     4, 0, true, false},
    {"ImageMagick grey 2-bit", kImageMagick,
     MAGICK("-colorspace Gray -depth 2 -define png:color-type=0 -define png:bit-depth=2 {out}"), 2,
     0, false, false},
    {"ImageMagick grey 2-bit with a key", kImageMagick,
     MAGICK("-colorspace Gray -depth 2 -transparent 'rgb(0,0,0)' -define png:color-type=0 "
            "-define png:bit-depth=2 {out}"),
     2, 0, false, true},
    {"ImageMagick grey 1-bit interlaced", kImageMagick,
     MAGICK("-colorspace Gray -depth 1 -interlace PNG -define png:color-type=0 "
            "-define png:bit-depth=1 {out}"),
     1, 0, true, false},
    {"ImageMagick palette 4-bit", kImageMagick,
     MAGICK("-colors 12 -define png:bit-depth=4 -define png:color-type=3 {out}"), 4, 3, false,
     false},
    {"ImageMagick palette 2-bit interlaced", kImageMagick,
     MAGICK("-colors 3 -interlace PNG -define png:bit-depth=2 -define png:color-type=3 {out}"), 2,
     3, true, false},
    {"ImageMagick palette 8-bit interlaced, transparent", kImageMagick,
     MAGICK("-alpha set -channel A -fx 'i<5?0:1' +channel -colors 90 -interlace PNG PNG8:{out}"), 8,
     3, true, true},
};

// Replaces each placeholder wherever it occurs, on its own copy of the command. Each loop searches
// again from the start after a replacement, so it ends only because the paths do not contain the
// placeholder themselves.
std::string Fill(std::string command, const std::string& in, const std::string& out) {
  for (size_t at; (at = command.find("{in}")) != std::string::npos;) command.replace(at, 4, in);
  for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, out);
  return command;
}

// IHDR's depth, colour type and interlace, and whether tRNS is there: what
// the case says it makes is what the encoder wrote.
struct Written {
  int depth, colour;
  bool interlaced, transparency;
};
// The fixed offsets follow from the format: 8 bytes of signature, 4 of length and 4 of type put
// IHDR's data at 16. Width and height take 8 bytes, so depth is at 24, colour type at 25 and,
// after the compression and filter methods, interlace at 28. The file must therefore hold at least
// 29 bytes, which the caller ensures by first asserting that the encoder succeeded.
Written WhatWasWritten(const Bytes& file) {
  Written w = {file[24], file[25], file[28] == 1, false};
  // Starts behind the signature and goes on while a whole length and type still fit, so the read
  // of the eight bytes below stays inside the file.
  for (size_t at = 8; at + 8 <= file.size();) {
    // Chunk lengths are big-endian. The first byte is widened to unsigned before the shift,
    // because a value of 128 or more shifted by 24 would not fit a signed int.
    uint32_t length =
        uint32_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
    if (memcmp(&file[at + 4], "tRNS", 4) == 0) w.transparency = true;
    // Besides its data a chunk has 12 bytes: length, type and CRC, 4 each. IHDR with 13 bytes of
    // data takes the walk from 8 to 33.
    at += 12 + length;
  }
  return w;
}

// Each case runs an encoder, confirms from the header that it wrote the intended kind of PNG, lets
// Pillow decode the file for reference and then compares the reader's answer with that.
TEST(PngReader, ReadsEncoderFilesAsPillowDoes) {
  REQUIRE_TOOL(kPillowPython);
  REQUIRE_TOOL(kImageMagick);
  // One source picture serves every case. Its width of 37 is no multiple of 8, so rows of packed
  // samples end inside a byte: at 1 bit per pixel a row takes 5 bytes, with 3 bits left over.
  std::string in = WritePpm("png-in.ppm", 37, 23, MakePicture(37, 23));
  for (const EncoderCase& c : kEncoderCases) {
    SCOPED_TRACE(c.name);
    std::string out = TempPath("encoded.png");
    ASSERT_EQ(RunCommand(Fill(c.command, in, out)), 0);
    // Encoders may choose another depth or colour type than the options suggest. Without this
    // check such a case would still pass, while the form it is named for went untested.
    Written w = WhatWasWritten(ReadWholeFile(out));
    ASSERT_EQ(w.depth, c.depth);
    ASSERT_EQ(w.colour, c.colour);
    ASSERT_EQ(w.interlaced, c.interlaced);
    ASSERT_EQ(w.transparency, c.transparency);

    Decoded expected = PillowDecode(out);
    // An ASSERT, because without a reference the comparisons below would only measure the reader
    // against an empty result.
    ASSERT_EQ(expected.result, 1) << "Pillow could not read it";
    Decoded got = DecodeBoth(FormatNamed("PNG"), out);
    ASSERT_EQ(got.result, 1) << got.printed;
    // A file that is read without trouble must also print nothing, so a stray warning fails the
    // case even when its pixels are right.
    EXPECT_EQ(got.printed, "");
    EXPECT_EQ(got.width, 37);
    EXPECT_EQ(got.height, 23);
    // The expected count comes from the script's rules, not from the table: a grey picture has 1
    // channel, but 4 once it has a key, and a palette picture has 3, or 4 with tRNS.
    EXPECT_EQ(got.channels, expected.channels);
    EXPECT_TRUE(got.pixels == expected.pixels) << "pixels differ from Pillow's";
  }
}

// Larger pictures than the table's, of noise that the encoder filters
// with every filter: the fast unfilter forms run their full loops.
TEST(PngReader, ReadsLargeFilteredPicturesAsPillowDoes) {
  REQUIRE_TOOL(kPillowPython);
  // The four 8-bit layouts, of 3, 4, 1 and 2 bytes per pixel, which is the distance the filters
  // look back by.
  const char* const kModes[] = {"RGB", "RGBA", "L", "LA"};
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    std::string out = TempPath("large.png");
    // The random seed is set inside the command, so each mode and each run starts from the same
    // picture. At 301 pixels an RGB row is 903 bytes, long enough for loops that take many bytes
    // at a time, and odd enough to leave a remainder.
    std::string command = std::string(kPillowPython) +
                          " -c \"import sys, random; from PIL import Image; random.seed(5); "
                          "im = Image.new('RGB', (301, 203)); "
                          "im.putdata([(x ^ y, (x * y) % 251, random.randrange(40) + x) "
                          "for y in range(203) for x in range(301)]); "
                          "im.convert(sys.argv[1]).save(sys.argv[2])\" " +
                          mode + " " + out;
    ASSERT_EQ(RunCommand(command), 0);
    Decoded expected = PillowDecode(out);
    ASSERT_EQ(expected.result, 1);
    Decoded got = DecodeBoth(FormatNamed("PNG"), out);
    ASSERT_EQ(got.result, 1) << got.printed;
    EXPECT_EQ(got.channels, expected.channels);
    EXPECT_TRUE(got.pixels == expected.pixels) << "pixels differ from Pillow's";
  }
}

// An animated PNG hands out its default image, whether or not it is the
// animation's first frame.
TEST(PngReader, AnimatedPngGivesItsDefaultImage) {
  REQUIRE_TOOL(kPillowPython);
  // With False the saved picture is also the animation's first frame; with True it stands apart
  // from the animation. The picture handed out must be the same either way.
  for (const char* defaultImage : {"False", "True"}) {
    SCOPED_TRACE(std::string("default_image=") + defaultImage);
    std::string out = TempPath("animated.png");
    std::string command = std::string(kPillowPython) +
                          " -c \"import sys; from PIL import Image; "
                          "f = [Image.new('RGB', (9, 4), c) for c in ((10, 20, 30), (200, 0, 0), "
                          "(0, 200, 0))]; "
                          "f[0].save(sys.argv[1], save_all=True, append_images=f[1:], "
                          "default_image=" +
                          defaultImage + ")\" " + out;
    ASSERT_EQ(RunCommand(command), 0);
    Bytes file = ReadWholeFile(out);
    // Frames after the default image are stored in fdAT chunks. Finding one proves that the file
    // really is animated; a plain PNG would pass the rest of the test without showing anything.
    ASSERT_NE(std::string(file.begin(), file.end()).find("fdAT"), std::string::npos);
    Decoded got = DecodeBoth(FormatNamed("PNG"), out);
    ASSERT_EQ(got.result, 1) << got.printed;
    ASSERT_EQ(got.channels, 3);
    // The first picture has a single colour, so its rows look alike and the expected bytes need no
    // flipping to bottom first.
    Bytes expected;
    for (int i = 0; i < 9 * 4; ++i) expected.insert(expected.end(), {10, 20, 30});
    EXPECT_TRUE(got.pixels == expected);
  }
}

// ---- Built here ----

// Every filter on 3- and 4-byte pixels (and 6 and 8, and 1 and 2) with
// rows of 1, 2, 3, 5 and 17 pixels: the ends of the fast forms' rows, where
// a wide load or store could pass the row, and the 3-byte pixel undone in
// place.
TEST(PngReader, UndoesEveryFilterOnShortAndLongRows) {
  struct Kind {
    // Here bpp is the whole pixel in bytes, as the filters count it, so 16-bit RGB has 6 and not
    // 3.
    int depth, colour, bpp;
  };
  const Kind kinds[] = {{8, 2, 3}, {8, 6, 4}, {16, 2, 6}, {16, 6, 8}, {8, 0, 1}, {8, 4, 2}};
  for (const Kind& k : kinds) {
    for (uint32_t width : {1u, 2u, 3u, 5u, 17u}) {
      for (int filter = 0; filter <= 4; ++filter) {
        SCOPED_TRACE("bpp " + std::to_string(k.bpp) + ", width " + std::to_string(width) +
                     ", filter " + std::to_string(filter));
        // Several rows are needed because filters 2 to 4 use the row above. The first row has none
        // and takes zeros instead, so both situations occur in one picture.
        const uint32_t height = 4;
        size_t rowBytes = width * k.bpp;
        // The seed differs for each pair of width and filter, since the filter adds at most 4 and
        // the widths are 31 apart: width 2 with filter 4 gives 66, width 3 with filter 0 gives 93.
        Bytes rows = Noise(rowBytes * height, width * 31 + filter);
        Bytes file = BuildPng({PngHeader(width, height, k.depth, k.colour),
                               PngData(FilterPngRows(rows, rowBytes, k.bpp, filter)), kPngEnd});
        Decoded got = DecodeBoth(FormatNamed("PNG"), WritePng("filters", file));
        ASSERT_EQ(got.result, 1) << got.printed;
        // Plain 8-bit samples come out as stored; the others are checked
        // through the unfiltered-file twin, which no filter touches.
        Bytes plain = BuildPng({PngHeader(width, height, k.depth, k.colour),
                                PngData(Unfiltered(rows, rowBytes)), kPngEnd});
        Decoded reference = DecodeBoth(FormatNamed("PNG"), WritePng("unfiltered", plain));
        // The twin has to be readable before it can serve as the reference for the filtered file.
        ASSERT_EQ(reference.result, 1);
        // Only these kinds come out byte for byte as stored. 16-bit samples lose their low byte,
        // and grey with alpha grows from 2 bytes to 4, the grey repeated three times. For the
        // three kinds here, this ties the twin itself to known bytes, so that both files being
        // decoded wrongly alike would show.
        if (k.depth == 8 && (k.colour == 2 || k.colour == 6 || k.colour == 0)) {
          EXPECT_TRUE(reference.pixels == FlipRows(rows, width, height, k.bpp));
        }
        EXPECT_TRUE(got.pixels == reference.pixels);
      }
    }
  }
}

// ---- The row filters ----

// row filtered with filter under prior (none for a first row), without
// the filter byte.
Bytes FilterOneRow(const Bytes& prior, const Bytes& row, size_t bytesPerPixel, int filter) {
  Bytes both = prior;
  both.insert(both.end(), row.begin(), row.end());
  Bytes filtered = FilterPngRows(both, row.size(), bytesPerPixel, filter);
  return Bytes(filtered.end() - row.size(), filtered.end());
}

// size bytes of one pixel over and over.
Bytes Repeated(size_t size, size_t bytesPerPixel, uint32_t seed) {
  Bytes pixel = Noise(bytesPerPixel, seed), out(size);
  for (size_t i = 0; i < size; ++i) out[i] = pixel[i % bytesPerPixel];
  return out;
}

// The kinds of row above and row that the fast forms take apart: noise; a
// row that repeats the one above (zero residuals for Up and Paeth); a row
// above of one pixel repeated (Paeth reduces to Sub), under a row of
// another pixel or of noise; and rows where flat runs and noise take
// turns, some runs a few pixels long, some longer than the forms' blocks
// and their tries.
struct RowPair {
  Bytes prior, row;
};
struct RowKind {
  const char* name;
  std::function<RowPair(size_t rowBytes, size_t bytesPerPixel, uint32_t seed)> make;
};

// noise with runs copied from copy: run lengths cycle through lengths.
Bytes Runs(const Bytes& noise, const Bytes& copy, std::initializer_list<size_t> lengths) {
  Bytes out = noise;
  bool flat = true;
  for (size_t at = 0, k = 0; at < out.size(); flat = !flat, ++k) {
    size_t length = *(lengths.begin() + k % lengths.size());
    for (size_t i = at; i < at + length && i < out.size(); ++i) out[i] = flat ? copy[i] : noise[i];
    at += length;
  }
  return out;
}

const RowKind kRowKinds[] = {
    {"noise",
     [](size_t n, size_t, uint32_t seed) {
       return RowPair{Noise(n, seed), Noise(n, seed + 1)};
     }},
    {"the row above again",
     [](size_t n, size_t, uint32_t seed) {
       Bytes prior = Noise(n, seed);
       return RowPair{prior, prior};
     }},
    {"one pixel above, the same pixel",
     [](size_t n, size_t bpp, uint32_t seed) {
       return RowPair{Repeated(n, bpp, seed), Repeated(n, bpp, seed)};
     }},
    {"one pixel above, another pixel",
     [](size_t n, size_t bpp, uint32_t seed) {
       return RowPair{Repeated(n, bpp, seed), Repeated(n, bpp, seed + 1)};
     }},
    {"one pixel above, noise",
     [](size_t n, size_t bpp, uint32_t seed) {
       return RowPair{Repeated(n, bpp, seed), Noise(n, seed + 1)};
     }},
    {"noise above, runs of it",
     [](size_t n, size_t, uint32_t seed) {
       Bytes prior = Noise(n, seed);
       return RowPair{prior, Runs(Noise(n, seed + 1), prior, {40, 3, 100, 17, 9, 300, 1})};
     }},
    {"flat above in runs, runs of it",
     [](size_t n, size_t bpp, uint32_t seed) {
       Bytes prior = Runs(Noise(n, seed), Repeated(n, bpp, seed + 2), {70, 20, 500, 5});
       return RowPair{prior, Runs(Noise(n, seed + 1), prior, {90, 7, 33, 260})};
     }},
};

// Where UnfilterPngRow's dest lies: apart from the stored row, the stored
// row itself, or before it in the same block by some bytes, as the reader
// undoes rows in its output.
const struct {
  const char* name;
  bool apart;
  size_t before;
} kPlacements[] = {{"apart", true, 0},
                   {"in place", false, 0},
                   {"1 byte before", false, 1},
                   {"3 bytes before", false, 3},
                   {"17 bytes before", false, 17}};

// Every filter at every pixel size, on rows around the fast forms' block
// widths and longer, each kind of row, dest in each place: the row comes
// out as it was before it was filtered, as the plain twin gives it, and
// nothing outside dest's row changes (the bytes of the stored row that
// dest does not cover included).
TEST(PngFilters, UndoEveryFilterWhereverDestLies) {
  SCOPED_TRACE(std::string("pixel level ") + PixelLevelName(PixelLevelInUse()));
  const size_t kGuard = 32;
  for (size_t bpp = 1; bpp <= 8; ++bpp) {
    for (size_t pixels : {1, 2, 3, 5, 6, 7, 11, 16, 17, 21, 33, 64, 101, 700}) {
      size_t rowBytes = pixels * bpp;
      for (const RowKind& kind : kRowKinds) {
        RowPair pair = kind.make(rowBytes, bpp, static_cast<uint32_t>(pixels * 8 + bpp));
        for (int filter = 0; filter <= 4; ++filter) {
          for (bool first : {false, true}) {
            const Bytes stored = FilterOneRow(first ? Bytes() : pair.prior, pair.row, bpp, filter);
            const unsigned char* prior = first ? nullptr : pair.prior.data();
            for (const auto& place : kPlacements) {
              SCOPED_TRACE(std::to_string(bpp) + " bytes a pixel, " + std::to_string(pixels) +
                           " pixels, " + kind.name + ", filter " + std::to_string(filter) +
                           (first ? ", first row" : "") + ", dest " + place.name);
              // One block: guard, then dest's row or the stored row, guard.
              Bytes block(kGuard + place.before + rowBytes + kGuard, 0xA5);
              memcpy(&block[kGuard + place.before], stored.data(), rowBytes);
              Bytes apart(kGuard + rowBytes + kGuard, 0x5A);
              unsigned char* dest = place.apart ? &apart[kGuard] : &block[kGuard];
              Bytes blockBefore = block, apartBefore = apart;
              UnfilterPngRow(dest, &block[kGuard + place.before], prior, rowBytes, bpp,
                             static_cast<unsigned>(filter));
              Bytes plain(rowBytes);
              UnfilterPngRowPlain(plain.data(), stored.data(), prior, rowBytes, bpp,
                                  static_cast<unsigned>(filter));
              ASSERT_TRUE(plain == pair.row);
              ASSERT_TRUE(Bytes(dest, dest + rowBytes) == plain);
              // What lies outside dest's row is as it was.
              Bytes& around = place.apart ? apart : block;
              const Bytes& was = place.apart ? apartBefore : blockBefore;
              size_t end = kGuard + rowBytes;
              ASSERT_TRUE(std::equal(around.begin(), around.begin() + kGuard, was.begin()));
              ASSERT_TRUE(std::equal(around.begin() + end, around.end(), was.begin() + end));
              if (place.apart) {
                ASSERT_TRUE(block == blockBefore);
              }
            }
          }
        }
      }
    }
  }
}

// ---- Rows undone in the output ----

// Rows of rowBytes, each filtered with its own filter under the one above.
Bytes FilterEachRow(const Bytes& rows, size_t rowBytes, size_t bytesPerPixel,
                    const std::vector<int>& filters) {
  Bytes out;
  for (size_t y = 0; y * rowBytes < rows.size(); ++y) {
    Bytes prior =
        y > 0 ? Bytes(rows.begin() + (y - 1) * rowBytes, rows.begin() + y * rowBytes) : Bytes();
    Bytes row(rows.begin() + y * rowBytes, rows.begin() + (y + 1) * rowBytes);
    out.push_back(static_cast<uint8_t>(filters[y % filters.size()]));
    Bytes filtered = FilterOneRow(prior, row, bytesPerPixel, filters[y % filters.size()]);
    out.insert(out.end(), filtered.begin(), filtered.end());
  }
  return out;
}

// Rows that take turns: noise, a copy of the row above, one pixel
// repeated, runs of the row above in noise.
Bytes MixedRows(size_t rowBytes, size_t bytesPerPixel, uint32_t height) {
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes above = y > 0 ? Bytes(rows.end() - rowBytes, rows.end()) : Noise(rowBytes, 1);
    switch (y % 4) {
      case 0:
        above = Noise(rowBytes, y + 5);
        break;
      case 1:
        break;
      case 2:
        above = Repeated(rowBytes, bytesPerPixel, y);
        break;
      default:
        above = Runs(Noise(rowBytes, y), above, {20, 5});
        break;
    }
    rows.insert(rows.end(), above.begin(), above.end());
  }
  return rows;
}

// 8-bit grey, RGB and RGBA are undone in the output's own block, the upper
// rows moved to the bottom as the lower ones are undone: every height from
// one row (and odd ones, whose middle row stays) and every filter on the
// rows in turn, from a file and from memory, one IDAT or several.
TEST(PngReader, UndoesRowsInTheOutputAtEveryHeight) {
  const struct { int colour, bpp; } kinds[] = {{0, 1}, {2, 3}, {6, 4}};
  for (const auto& k : kinds) {
    for (uint32_t width : {1u, 5u, 16u, 37u}) {
      for (uint32_t height : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 24u}) {
        for (size_t split : {size_t{0}, size_t{50}}) {
          SCOPED_TRACE("colour " + std::to_string(k.colour) + ", " + std::to_string(width) + " x " +
                       std::to_string(height) + (split ? ", IDATs of 50 bytes" : ""));
          size_t rowBytes = width * k.bpp;
          Bytes rows = MixedRows(rowBytes, k.bpp, height);
          Bytes stream = ZlibOf(FilterEachRow(rows, rowBytes, k.bpp, {4, 0, 1, 4, 2, 3, 4}));
          std::vector<PngChunk> chunks = {PngHeader(width, height, 8, k.colour)};
          for (size_t at = 0; at < stream.size(); at += split ? split : stream.size()) {
            size_t end = split && at + split < stream.size() ? at + split : stream.size();
            chunks.push_back({"IDAT", Bytes(stream.begin() + at, stream.begin() + end), false});
          }
          chunks.push_back(kPngEnd);
          Decoded got = DecodeBoth(FormatNamed("PNG"), WritePng("in-output", BuildPng(chunks)));
          ASSERT_EQ(got.result, 1) << got.printed;
          EXPECT_TRUE(got.pixels ==
                      FlipRows(rows, static_cast<int>(width), static_cast<int>(height), k.bpp));
        }
      }
    }
  }
}

// A read holds one block the size of the picture, its output, which the
// rows are inflated into: besides it only a row, and the stream when it is
// gathered from several IDATs (here under a megabyte). Pictures of a
// megabyte and more, whose block starts on a huge page, among them;
// afterwards the output is all the read holds.
TEST(PngReader, HoldsOnePictureSizedBlock) {
  const struct {
    const char* name;
    uint32_t width, height;
    int colour, bpp;
    bool split;
  } cases[] = {
      {"RGB, one IDAT", 256, 256, 2, 3, false},
      {"RGB, many IDATs", 256, 256, 2, 3, true},
      {"grey, one IDAT", 300, 200, 0, 1, false},
      {"RGBA of 1.9 MB", 700, 700, 6, 4, false},
      {"RGBA of 2 MiB and a row", 1024, 512, 6, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t rowBytes = size_t{c.width} * c.bpp;
    Bytes rows = MixedRows(rowBytes, c.bpp, c.height);
    Bytes stream = ZlibOf(FilterEachRow(rows, rowBytes, c.bpp, {1, 2, 4}));
    std::vector<PngChunk> chunks = {PngHeader(c.width, c.height, 8, c.colour)};
    size_t piece = c.split ? 8192 : stream.size();
    for (size_t at = 0; at < stream.size(); at += piece) {
      size_t end = at + piece < stream.size() ? at + piece : stream.size();
      chunks.push_back({"IDAT", Bytes(stream.begin() + at, stream.begin() + end), false});
    }
    chunks.push_back(kPngEnd);
    Bytes file = BuildPng(chunks);
    unsigned char* pixels = nullptr;
    int32_t width = 0, height = 0, channels = 0;
    StartAllocWatch();
    int result =
        ReadPngFromMemory("held", file.data(), file.size(), &pixels, &width, &height, &channels);
    AllocWatch heap = StopAllocWatch();
    ASSERT_EQ(result, 1);
    EXPECT_TRUE(Bytes(pixels, pixels + rowBytes * c.height) ==
                FlipRows(rows, static_cast<int>(c.width), static_cast<int>(c.height), c.bpp));
    int64_t output = static_cast<int64_t>(HeapBlockBytes(pixels));
    int64_t allowed = static_cast<int64_t>(2 * rowBytes + (c.split ? stream.size() : 0) + 4096);
    EXPECT_LE(heap.peakLive - output, allowed);
    EXPECT_EQ(heap.live, output);
    EXPECT_EQ(heap.liveBlocks, 1);
    free(pixels);
  }
}

// A 16-bit key is matched on all 16 bits of every sample: a pixel whose
// high bytes equal the key's but whose low byte differs stays opaque.
TEST(PngReader, SixteenBitKeyMatchesWholeSamples) {
  const Bytes rows = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,   // the key
                      0x12, 0x35, 0x56, 0x78, 0x9A, 0xBC,   // one low byte off
                      0x01, 0x00, 0x02, 0x00, 0x03, 0x00};  // another colour
  // For RGB the tRNS chunk holds one colour as three big-endian 16-bit samples, here 0x1234,
  // 0x5678 and 0x9ABC, the first pixel exactly.
  Bytes key = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  Bytes file = BuildPng(
      {PngHeader(3, 1, 16, 2), {"tRNS", key, false}, PngData(Unfiltered(rows, 18)), kPngEnd});
  Decoded got = DecodeBoth(FormatNamed("PNG"), WritePng("key16", file));
  ASSERT_EQ(got.result, 1) << got.printed;
  ASSERT_EQ(got.channels, 4);
  // Only the high bytes are handed out, so the first two pixels get the same colour, 12 56 9A, and
  // differ in alpha alone: 0 for the key, 255 where the low byte was 35 and not 34. With a single
  // row, bottom first and top first are the same.
  EXPECT_TRUE(got.pixels == Bytes({0x12, 0x56, 0x9A, 0, 0x12, 0x56, 0x9A, 255, 1, 2, 3, 255}));

  // The grey key is a single sample, 0x0102. The second pixel, 0x0103, shares its high byte and
  // must stay opaque.
  Bytes greyKey = {0x01, 0x02};
  const Bytes greyRows = {0x01, 0x02, 0x01, 0x03};
  file = BuildPng({PngHeader(2, 1, 16, 0),
                   {"tRNS", greyKey, false},
                   PngData(Unfiltered(greyRows, 4)),
                   kPngEnd});
  got = DecodeBoth(FormatNamed("PNG"), WritePng("greykey16", file));
  ASSERT_EQ(got.result, 1) << got.printed;
  // Grey with a key widens to four channels, the high byte 1 standing three times before the
  // alpha.
  EXPECT_TRUE(got.pixels == Bytes({1, 1, 1, 0, 1, 1, 1, 255}));
}

// tRNS as libpng takes it (the pixels are those libpng 1.6 gives with
// png_set_expand): a key keeps only the bits of the depth, so a 1-bit key
// of 0x00FF is 1; a palette's table that is empty or longer than the
// palette is dropped, leaving three channels. One row each.
TEST(PngReader, TakesTransparencyAsLibpngDoes) {
  const PngChunk palette = {"PLTE", {10, 20, 30, 40, 50, 60}, false};
  const struct {
    const char* name;
    int depth, colour;
    Bytes row;  // unfiltered
    uint32_t width;
    std::vector<PngChunk> before;  // chunks between IHDR and IDAT
    int32_t channels;
    Bytes pixels;
  } cases[] = {
      {"1-bit grey, key 0x00FF",
       1,
       0,
       {0x50},
       4,
       {{"tRNS", {0x00, 0xFF}, false}},
       4,
       {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0}},
      {"2-bit grey, key 0x0106",
       2,
       0,
       {0x1B},
       4,
       {{"tRNS", {0x01, 0x06}, false}},
       4,
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 0, 255, 255, 255, 255}},
      {"4-bit grey, key 0x00F3",
       4,
       0,
       {0x3F},
       2,
       {{"tRNS", {0x00, 0xF3}, false}},
       4,
       {51, 51, 51, 0, 255, 255, 255, 255}},
      {"8-bit grey, key 0x0180",
       8,
       0,
       {0x80, 0x81},
       2,
       {{"tRNS", {0x01, 0x80}, false}},
       4,
       {128, 128, 128, 0, 129, 129, 129, 255}},
      {"8-bit RGB, key 0x0101 0x0202 0xFF03",
       8,
       2,
       {1, 2, 3, 1, 2, 4},
       2,
       {{"tRNS", {0x01, 0x01, 0x02, 0x02, 0xFF, 0x03}, false}},
       4,
       {1, 2, 3, 0, 1, 2, 4, 255}},
      {"palette, tRNS as long as the palette",
       8,
       3,
       {0, 1},
       2,
       {palette, {"tRNS", {0x00, 0x80}, false}},
       4,
       {10, 20, 30, 0, 40, 50, 60, 128}},
      {"palette, tRNS an entry longer than the palette",
       8,
       3,
       {0, 1},
       2,
       {palette, {"tRNS", {0x00, 0x80, 0x40}, false}},
       3,
       {10, 20, 30, 40, 50, 60}},
      {"palette, empty tRNS",
       8,
       3,
       {0, 1},
       2,
       {palette, {"tRNS", {}, false}},
       3,
       {10, 20, 30, 40, 50, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PngChunk> chunks = {PngHeader(c.width, 1, c.depth, c.colour)};
    chunks.insert(chunks.end(), c.before.begin(), c.before.end());
    chunks.push_back(PngData(Unfiltered(c.row, c.row.size())));
    chunks.push_back(kPngEnd);
    Decoded got = DecodeBoth(FormatNamed("PNG"), WritePng("trns", BuildPng(chunks)));
    ASSERT_EQ(got.result, 1) << got.printed;
    EXPECT_EQ(got.channels, c.channels);
    EXPECT_TRUE(got.pixels == c.pixels);
  }
}

// The zlib stream in many IDATs (here one byte each) is the same stream,
// gathered from memory and from a file alike: noise, whose stream is larger
// than the picture and gathered apart, and a gradient, whose stream the
// output holds until the rows replace it.
TEST(PngReader, ReadsAStreamSplitOverManyIdats) {
  const uint32_t width = 13, height = 7;
  Bytes gradient;
  // Each value is repeated five times, rising from 0 to 54 over the 273 bytes, which deflate
  // shrinks well, unlike the noise.
  for (size_t i = 0; i < width * 3 * height; ++i) gradient.push_back(static_cast<uint8_t>(i / 5));
  for (const Bytes& rows : {Noise(width * 3 * height, 9), gradient}) {
    // Filter 4 looks back 3 bytes and up one row, so a single byte lost or swapped while gathering
    // the stream would spread through the picture.
    Bytes stream = ZlibOf(FilterPngRows(rows, width * 3, 3, 4));
    // The length tells which of the two pictures failed: the noise gives the longer stream.
    SCOPED_TRACE(std::to_string(stream.size()) + " bytes of stream");
    std::vector<PngChunk> chunks = {PngHeader(width, height, 8, 2), {"tEXt", {'a', 0, 'b'}, false}};
    // Each chunk carries its own length and CRC around one byte, so the reader has to step over 12
    // bytes of framing between any two bytes of the stream.
    for (uint8_t b : stream) chunks.push_back({"IDAT", {b}, false});
    // The lower-case first letter is what marks it as one to skip; the upper-case ZZZZ among the
    // broken files is refused. It stands after the last IDAT, because a chunk between them would
    // make the file invalid.
    chunks.push_back({"zzZz", {1, 2, 3}, false});  // an ancillary chunk nobody knows
    chunks.push_back(kPngEnd);
    Decoded got = DecodeBoth(FormatNamed("PNG"), WritePng("split", BuildPng(chunks)));
    ASSERT_EQ(got.result, 1) << got.printed;
    EXPECT_TRUE(got.pixels == FlipRows(rows, width, height, 3));
  }
}

// Every way to break a file, and the cause each is refused with.
struct BrokenCase {
  const char* name;
  Bytes file;
  // The exact cause expected, so a file refused for another reason than the one it was built for
  // fails its case.
  ImageError cause;
};

std::vector<BrokenCase> BrokenCases() {
  const Bytes rows = Noise(4 * 3 * 3, 4);  // 4 x 3 RGB
  const Bytes raw = Unfiltered(rows, 12);
  const PngChunk ihdr = PngHeader(4, 3, 8, 2);
  const PngChunk idat = PngData(raw);
  const Bytes good = BuildPng({ihdr, idat, kPngEnd});
  Bytes flippedStream = raw;
  PngChunk flippedIdat = idat;
  flippedIdat.data[flippedIdat.data.size() / 2] ^= 0x10;
  Bytes badFilter = raw;
  badFilter[13] = 5;  // the second row's filter byte
  Bytes longer = raw;
  longer.push_back(0);
  Bytes shorter(raw.begin(), raw.end() - 1);
  // The same rows, their zlib stream's Adler-32 changed, and the stream cut
  // before its end (each IDAT's own CRC right).
  PngChunk wrongAdler = idat;
  wrongAdler.data.back() ^= 0x01;
  PngChunk cutStream = {"IDAT", Bytes(idat.data.begin(), idat.data.end() - 6), false};
  const PngChunk palette = {"PLTE", {1, 2, 3, 4, 5, 6}, false};
  const PngChunk paletteIdat = PngData(Unfiltered({0, 1, 1, 0}, 2));
  Bytes cutInIdat(good.begin(), good.end() - 12 - 6);
  Bytes noIend(good.begin(), good.end() - 12);
  Bytes cutInIend(good.begin(), good.end() - 2);
  Bytes cutInIhdr(good.begin(), good.begin() + 20);
  Bytes badSignature = good;
  badSignature[1] = 'Q';
  PngChunk huge = PngHeader(0x80000000u, 1, 8, 2);
  PngChunk largest = PngHeader(40000, 40000, 8, 6);
  return {
      {"a wrong signature", badSignature, kImageNotThisFormat},
      // Damaged data: a CRC that does not match, a stream that does not
      // decompress.
      {"IHDR's CRC wrong", BuildPng({{"IHDR", ihdr.data, true}, idat, kPngEnd}), kImageCorrupt},
      {"an IDAT's CRC wrong", BuildPng({ihdr, {"IDAT", idat.data, true}, kPngEnd}), kImageCorrupt},
      {"an ancillary chunk's CRC wrong",
       BuildPng({ihdr, {"tEXt", {'k', 0, 'v'}, true}, idat, kPngEnd}), kImageCorrupt},
      {"IEND's CRC wrong", BuildPng({ihdr, idat, {"IEND", {}, true}}), kImageCorrupt},
      {"a zlib stream's Adler-32 wrong", BuildPng({ihdr, wrongAdler, kPngEnd}), kImageCorrupt},
      {"a zlib stream cut before its end", BuildPng({ihdr, cutStream, kPngEnd}), kImageCorrupt},
      {"not a zlib stream", BuildPng({ihdr, {"IDAT", raw, false}, kPngEnd}), kImageCorrupt},
      // Data the header disagrees with, and headers that cannot be right. (A
      // stream that decodes to more than the picture is not decoded further:
      // damaged or not, it is too long.)
      {"a bit flipped in the zlib stream, which then holds more",
       BuildPng({ihdr, flippedIdat, kPngEnd}), kImageBadHeader},
      {"filter type 5", BuildPng({ihdr, PngData(badFilter), kPngEnd}), kImageBadHeader},
      {"a stream a byte longer than the picture", BuildPng({ihdr, PngData(longer), kPngEnd}),
       kImageBadHeader},
      {"a stream a byte shorter than the picture", BuildPng({ihdr, PngData(shorter), kPngEnd}),
       kImageBadHeader},
      {"no IDAT", BuildPng({ihdr, kPngEnd}), kImageBadHeader},
      {"IDATs apart",
       BuildPng({ihdr,
                 {"IDAT", Bytes(idat.data.begin(), idat.data.begin() + 5), false},
                 {"tEXt", {'k', 0}, false},
                 {"IDAT", Bytes(idat.data.begin() + 5, idat.data.end()), false},
                 kPngEnd}),
       kImageBadHeader},
      {"a chunk before IHDR", BuildPng({{"tEXt", {'k', 0}, false}, ihdr, idat, kPngEnd}),
       kImageBadHeader},
      {"two IHDRs", BuildPng({ihdr, ihdr, idat, kPngEnd}), kImageBadHeader},
      {"a palette picture without PLTE", BuildPng({PngHeader(2, 2, 8, 3), paletteIdat, kPngEnd}),
       kImageBadHeader},
      {"PLTE after IDAT", BuildPng({PngHeader(2, 2, 8, 3), paletteIdat, palette, kPngEnd}),
       kImageBadHeader},
      {"tRNS before PLTE",
       BuildPng({PngHeader(2, 2, 8, 3), {"tRNS", {0}, false}, palette, paletteIdat, kPngEnd}),
       kImageBadHeader},
      {"tRNS after IDAT", BuildPng({ihdr, idat, {"tRNS", {0, 0, 0, 0, 0, 0}, false}, kPngEnd}),
       kImageBadHeader},
      {"an RGB key of 4 bytes", BuildPng({ihdr, {"tRNS", {0, 0, 0, 0}, false}, idat, kPngEnd}),
       kImageBadHeader},
      {"PLTE of 4 bytes",
       BuildPng({PngHeader(2, 2, 8, 3), {"PLTE", {1, 2, 3, 4}, false}, paletteIdat, kPngEnd}),
       kImageBadHeader},
      {"IHDR of 12 bytes",
       BuildPng({{"IHDR", Bytes(ihdr.data.begin(), ihdr.data.end() - 1), false}, idat, kPngEnd}),
       kImageBadHeader},
      {"RGB of 4 bits", BuildPng({PngHeader(4, 3, 4, 2), idat, kPngEnd}), kImageBadHeader},
      {"colour type 5", BuildPng({PngHeader(4, 3, 8, 5), idat, kPngEnd}), kImageBadHeader},
      {"zero width", BuildPng({PngHeader(0, 3, 8, 2), idat, kPngEnd}), kImageBadHeader},
      {"a chunk type that is no word", BuildPng({ihdr, {"ID@T", idat.data, false}, kPngEnd}),
       kImageBadHeader},
      {"interlace method 2", BuildPng({PngHeader(4, 3, 8, 2, 2), idat, kPngEnd}),
       kImageUnsupported},
      {"a critical chunk nobody knows", BuildPng({ihdr, {"ZZZZ", {1}, false}, idat, kPngEnd}),
       kImageUnsupported},
      {"a width past 2^31 - 1", BuildPng({huge, idat, kPngEnd}), kImageTooLarge},
      {"40000 x 40000 RGBA", BuildPng({largest, idat, kPngEnd}), kImageTooLarge},
      {"cut inside IHDR", cutInIhdr, kImageTruncated},
      {"cut inside IDAT", cutInIdat, kImageTruncated},
      {"cut before IEND", noIend, kImageTruncated},
      {"cut inside IEND", cutInIend, kImageTruncated},
  };
}

TEST(PngReader, RefusesBrokenFilesWithTheirCause) {
  for (const BrokenCase& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    ImageError cause = kImageOk;
    std::string path = WritePng("broken", c.file);
    Decoded got = DecodeBoth(FormatNamed("PNG"), path, &cause);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(cause, c.cause) << GetImageErrorText(cause);
    EXPECT_EQ(got.printed, "[ERROR] The file " + path + " " + GetImageErrorText(c.cause) + "\n");
  }
}

// Damage has a line of its own, and a cause added after the others, which
// keep the numbers programs were built with.
TEST(PngReader, DamagedDataIsSaidToBe) {
  static_assert(kImageOutOfMemory == 7 && kImageCorrupt == 8, "the causes keep their numbers");
  PngChunk idat = PngData(Unfiltered(Noise(4 * 3 * 3, 4), 12));
  idat.badCrc = true;
  std::string path = WritePng("damaged", BuildPng({PngHeader(4, 3, 8, 2), idat, kPngEnd}));
  ImageError cause = kImageOk;
  Decoded got = DecodeBoth(FormatNamed("PNG"), path, &cause);
  EXPECT_EQ(cause, kImageCorrupt);
  EXPECT_EQ(got.printed, "[ERROR] The file " + path + " is damaged\n");
}

// A real encoder's file cut anywhere is refused as cut, and a bit flipped
// anywhere past the signature is refused for a cause (most by a CRC).
TEST(PngReader, RefusesEncoderFilesCutOrFlipped) {
  REQUIRE_TOOL(kPillowPython);
  std::string in = WritePpm("png-cut-in.ppm", 37, 23, MakePicture(37, 23));
  std::string out = TempPath("to-cut.png");
  ASSERT_EQ(RunCommand(Fill(PILLOW("im.save(out)"), in, out)), 0);
  Bytes file = ReadWholeFile(out);
  // The first cut leaves just the signature, so the file is still known as a PNG and must be
  // called truncated. Steps of 7 make the cuts land in lengths, types, data and CRCs alike, and
  // the whole file is left out.
  for (size_t size = 8; size < file.size(); size += 7) {
    SCOPED_TRACE("cut to " + std::to_string(size));
    ImageError cause = kImageOk;
    Decoded got = DecodeBoth(FormatNamed("PNG"),
                             WritePng("cut", Bytes(file.begin(), file.begin() + size)), &cause);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(cause, kImageTruncated);
  }
  for (size_t at = 8; at < file.size(); at += 5) {
    SCOPED_TRACE("bit flipped at " + std::to_string(at));
    Bytes flipped = file;
    // One bit changes per file. At offset 8 it is in the top byte of IHDR's length, which turns 13
    // into 134217741.
    flipped[at] ^= 0x08;
    ImageError cause = kImageOk;
    Decoded got = DecodeBoth(FormatNamed("PNG"), WritePng("flipped", flipped), &cause);
    EXPECT_EQ(got.result, 0);
    // The cause depends on where the bit lies: a changed length can look like a cut file, changed
    // data like a bad CRC. So the test only asks that there is one.
    EXPECT_NE(cause, kImageOk);
  }
}

}  // namespace
