#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small files crafted here for
every kind each reader takes, and files written by real encoders
(ImageMagick 6, netpbm, Pillow, cjpeg) from one small picture; JPEG seeds
come from the encoders only.

    make_corpus.py OUT_DIR

makes OUT_DIR/bmp, OUT_DIR/pcx, OUT_DIR/tga, OUT_DIR/jpeg, OUT_DIR/png, OUT_DIR/qoi, OUT_DIR/pnm,
OUT_DIR/gif, OUT_DIR/webp, OUT_DIR/psd, OUT_DIR/avif, OUT_DIR/jxl (one file each per seed),
OUT_DIR/dds, OUT_DIR/ktx, OUT_DIR/ktx2 (texture files, crafted and from
nvcompress, ImageMagick and the zstd tool),
OUT_DIR/load_texture (the same files behind the two bytes that pick the
name's ending and the flags) and OUT_DIR/memory_file (every file behind the
byte that picks its format). An encoder that is missing is passed over.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    from PIL import Image
except ImportError:  # crafted seeds and command-line encoders only
    Image = None

IMAGEMAGICK = "convert-im6.q16"


# --- crafted files -----------------------------------------------------------

def bmp(width, height, bits, rows, table=b"", info_bytes=40, compression=0, extra=b""):
    info = struct.pack("<IiiHHIIiiII", info_bytes, width, height, 1, bits, compression,
                       len(rows), 2835, 2835, len(table) // 4, 0)
    info += extra + bytes(max(0, info_bytes - 40 - len(extra)))
    offset = 14 + len(info) + len(table)
    head = b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset)
    return head + info + table + rows


def padded(row):
    return row + bytes(-len(row) % 4)


def crafted_bmp():
    grey = b"".join(bytes([i, i, i, 0]) for i in range(256))
    colours = b"".join(bytes([i, 255 - i, i ^ 0x5A, 0]) for i in range(256))
    yield bmp(2, 2, 24, padded(b"\x01\x02\x03\x04\x05\x06") * 2)
    yield bmp(3, -2, 24, padded(bytes(range(9))) * 2)  # top-down
    yield bmp(2, 2, 32, bytes(range(16)))
    yield bmp(5, 3, 8, padded(bytes([0, 1, 2, 3, 4])) * 3, grey)
    yield bmp(3, 2, 8, padded(bytes([9, 200, 7])) * 2, colours)
    yield bmp(3, 1, 8, padded(bytes([0, 1, 2])), colours[:16])  # short table
    masks = struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    yield bmp(2, 1, 32, bytes(range(8)), info_bytes=124, compression=3, extra=masks)
    yield bmp(0, 4, 24, b"")
    yield bmp(1, 1, 64, bytes(8))  # refused depth
    yield bmp(1, 1, 24, b"\x00\x00\x00\x00", compression=4)  # JPEG, refused
    # Indices below 8 bits, and 16 bits with and without masks.
    yield bmp(9, 2, 1, padded(b"\xb2\x80") * 2, colours[:8])
    yield bmp(5, 1, 2, padded(b"\x1b\x80"), colours[:16])
    yield bmp(3, 2, 4, padded(b"\x1f\x70") * 2, colours[:64])
    yield bmp(3, 1, 16, padded(b"\xff\x7f\x00\xfc\x21\x04"))
    m565 = struct.pack("<IIII", 0xF800, 0x07E0, 0x001F, 0)
    yield bmp(2, 2, 16, padded(b"\xff\xff\xe0\x07") * 2, info_bytes=56, compression=3,
              extra=m565)
    # Masks after a 40-byte header, where a colour table would be.
    yield bmp(1, 2, 16, padded(b"\x34\x12") * 2, m565[:12], compression=3)
    yield bmp(1, 1, 16, padded(b"\x34\x12"),
              struct.pack("<IIII", 0x0F00, 0x00F0, 0x000F, 0xF000), compression=6)
    yield bmp(1, 1, 32, b"\x00\x00\xf8\xff", info_bytes=108, compression=6,
              extra=struct.pack("<IIII", 0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000))
    # Run-length codes: runs, indices as they are, moves, early ends.
    yield bmp(5, 2, 8, bytes([2, 1, 0, 3, 4, 5, 6, 0, 0, 0, 5, 7, 0, 1]), colours, compression=1)
    yield bmp(4, 3, 8, bytes([1, 5, 0, 2, 2, 1, 1, 6, 0, 0, 255, 3, 0, 1]), grey, compression=1)
    yield bmp(3, -2, 8, bytes([0, 2, 9, 0, 1, 1, 0, 0, 1, 2, 0, 1]), colours, compression=1)
    yield bmp(5, 2, 4, bytes([0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 2, 0x67, 0, 1]), colours[:64],
              compression=2)
    yield bmp(4, 2, 4, bytes([1, 0x90, 0, 2, 2, 1, 2, 0xAB, 0, 1]), colours[:64], compression=2)
    # OS/2: the 12-byte header of 16-bit sizes and 3-byte entries, and 2.x's 64.
    core = struct.pack("<IHHHH", 12, 3, 2, 1, 8) + bytes(range(48))
    yield b"BM" + struct.pack("<IHHI", 26 + 48 + 8, 0, 0, 26 + 48) + core + padded(b"\x01\x02\x0f") * 2
    core = struct.pack("<IHHHH", 12, 2, 1, 1, 24)
    yield b"BM" + struct.pack("<IHHI", 26 + 8, 0, 0, 26) + core + padded(b"\x01\x02\x03\x04\x05\x06")
    yield bmp(2, 1, 4, padded(b"\x5a"), colours[:64], info_bytes=64)


def pcx_header(width, height, planes, bytes_per_line, version=5, encoding=1, bits=8):
    head = struct.pack("<BBBBHHHHHH", 10, version, encoding, bits, 0, 0, width - 1, height - 1,
                       72, 72)
    head += bytes(48) + struct.pack("<BBHHHH", 0, planes, bytes_per_line, 1, 0, 0)
    return head + bytes(128 - len(head))


def pcx_rle(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 63 and data[i + run] == data[i]:
            run += 1
        if run > 1 or data[i] >= 0xC0:
            out += bytes([0xC0 | run, data[i]])
        else:
            out.append(data[i])
        i += run
    return bytes(out)


def crafted_pcx():
    palette = b"\x0c" + b"".join(bytes([i, 255 - i, i // 2]) for i in range(256))
    grey = b"\x0c" + b"".join(bytes([i, i, i]) for i in range(256))
    yield pcx_header(3, 2, 1, 4) + pcx_rle(bytes([1, 2, 3, 0, 4, 5, 6, 0])) + palette
    yield pcx_header(3, 2, 1, 4) + pcx_rle(bytes([1, 2, 3, 0, 4, 5, 6, 0])) + grey
    yield pcx_header(4, 2, 1, 4) + bytes([0xC8, 7])  # one run over both lines
    yield pcx_header(2, 2, 3, 2) + pcx_rle(bytes(range(12)))
    yield pcx_header(3, 2, 4, 4) + pcx_rle(bytes(range(32)))
    yield pcx_header(2, 1, 2, 2) + pcx_rle(bytes([1, 2, 3, 4]))
    yield pcx_header(5, 3, 3, 6) + bytes([0xFF, 0xAA]) + bytes([0xC9, 1])  # runs past lines
    yield pcx_header(1, 1, 0, 2)
    # Below 8 bits: black and white, 2 and 4 bits in one plane, bit planes.
    yield pcx_header(8, 1, 1, 1, bits=1) + b"\x5a"
    yield pcx_header(9, 2, 1, 2, bits=1, version=2) + bytes([0xA5, 0x80, 0xC2, 0x11])
    yield pcx_header(5, 2, 1, 2, bits=2, version=3) + bytes([0x1B, 0x80, 0xC2, 0x99])
    yield pcx_header(3, 2, 1, 2, bits=4) + bytes([0x1F, 0x70, 0x03, 0xB0])
    yield pcx_header(9, 2, 4, 2, bits=1) + bytes([0x81, 0x40, 0xC3, 0x10, 0x22, 0x05, 0xC2,
                                                  0x30, 0x07, 0xA0, 0xC5, 0x01])
    yield pcx_header(2, 1, 3, 1, bits=1, version=0) + bytes([0x80, 0x80, 0x40])
    yield pcx_header(4, 1, 2, 1, bits=2) + b"\x00\x00"  # refused: 2 bits in 2 planes


def tga(image_type, width, height, pixel_bits, body, id_bytes=b"", map_length=0, map_bits=0,
        map_type=None, descriptor=0):
    if map_type is None:
        map_type = 1 if map_length else 0
    head = struct.pack("<BBBHHBHHHHBB", len(id_bytes), map_type, image_type, 0, map_length,
                       map_bits, 0, 0, width, height, pixel_bits, descriptor)
    return head + id_bytes + body


def crafted_tga():
    map24 = bytes(range(3 * 4))
    map32 = bytes(range(4 * 4))
    map16 = bytes([0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0x7F])
    yield tga(2, 2, 2, 24, bytes(range(12)))
    yield tga(2, 2, 1, 32, bytes(range(8)), descriptor=0x28)
    yield tga(2, 3, 1, 8, b"\x01\x02\x03", id_bytes=b"id")
    yield tga(2, 2, 1, 16, map16[:4])
    yield tga(1, 2, 2, 8, bytes([0, 1, 2, 3]), map_length=4, map_bits=24, id_bytes=b"x") + map24
    tga1 = tga(1, 2, 2, 8, b"", map_length=4, map_bits=24)
    yield tga1 + map24 + bytes([3, 2, 1, 0])
    yield tga(1, 2, 1, 8, b"", map_length=4, map_bits=32) + map32 + b"\x00\x03"
    yield tga(1, 3, 1, 8, b"", map_length=4, map_bits=16) + map16 + b"\x00\x01\x03"
    yield tga(9, 4, 2, 8, b"", map_length=4, map_bits=24) + map24 + b"\x83\x01\x03\x00\x01\x02\x03"
    yield tga(10, 3, 2, 24, b"\x81\x01\x02\x03\x83\x04\x05\x06")  # run across a row end
    yield tga(10, 2, 2, 32, b"\x01" + bytes(8) + b"\x81\xff\xee\xdd\xcc")
    yield tga(10, 5, 1, 8, b"\x84\x07")
    yield tga(10, 2, 1, 16, b"\x81\x1f\x7c")
    yield tga(10, 2, 2, 24, b"\xff\x01\x02\x03")  # a run past the end of the picture
    yield tga(3, 3, 2, 8, bytes(range(6)))  # grey
    yield tga(3, 2, 2, 16, bytes(range(8)), descriptor=0x08)  # grey and alpha
    yield tga(11, 3, 2, 8, b"\x83\x09\x01\x07\x08")
    yield tga(11, 3, 2, 16, b"\x81\x09\xc8\x03" + bytes(range(8)), descriptor=0x28)
    for refused in (0, 32, 33, 4):
        yield tga(refused, 1, 1, 8, b"\x00")
    yield tga(3, 1, 1, 24, b"\x00\x00\x00")  # refused: grey of 24 bits


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + \
        struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width, height, depth, colour, rows, before=b"", interlace=0, split=0):
    """A PNG of already filtered rows, its stream split in IDATs of split bytes."""
    head = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0,
                                          interlace))
    stream = zlib.compress(rows)
    split = split or len(stream)
    data = b"".join(png_chunk(b"IDAT", stream[i:i + split]) for i in range(0, len(stream), split))
    return b"\x89PNG\r\n\x1a\n" + head + before + data + png_chunk(b"IEND", b"")


def crafted_png():
    rgb = bytes([4]) + bytes(range(9)) + bytes([1]) + bytes(range(9, 0, -1))  # Paeth, Sub
    yield png(3, 2, 8, 2, rgb)
    yield png(3, 2, 8, 2, rgb, split=2)
    yield png(2, 2, 16, 6, bytes([3]) + bytes(range(16)) + bytes([2]) + bytes(range(16)))
    yield png(5, 1, 2, 0, b"\x00\x1b\x40", png_chunk(b"tRNS", b"\x00\x02"))
    palette = png_chunk(b"PLTE", bytes(range(15))) + png_chunk(b"tRNS", b"\x00\x80")
    yield png(4, 2, 4, 3, b"\x00\x01\x23\x00\x44\x10", palette)
    # Interlaced 3 x 3 grey: passes 2 and 3 are empty, 6 has two rows.
    passes = b"\x00\x10" + b"\x00\x20" + b"\x00\x30\x31" + b"\x00\x40\x00\x41" + \
        b"\x00\x50\x51\x52"
    yield png(3, 3, 8, 0, passes, interlace=1)
    yield png(1, 1, 8, 2, b"\x05\x00\x00\x00")  # filter type 5: refused


def qoi(width, height, channels, ops, colour_space=0):
    return b"qoif" + struct.pack(">IIBB", width, height, channels, colour_space) + ops + \
        bytes(7) + b"\x01"


def qoi_encode(width, height, channels, pixels):
    """Every operation QOI has, chosen as an encoder chooses them."""
    ops = bytearray()
    index = [(0, 0, 0, 0)] * 64
    prev = (0, 0, 0, 255)
    run = 0
    count = width * height
    for i in range(count):
        px = tuple(pixels[i * channels:i * channels + channels])
        if channels == 3:
            px += (prev[3],)
        if px == prev:
            run += 1
            if run == 62 or i + 1 == count:
                ops.append(0xC0 | (run - 1))
                run = 0
            continue
        if run:
            ops.append(0xC0 | (run - 1))
            run = 0
        h = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64
        if index[h] == px:
            ops.append(h)
        else:
            index[h] = px
            d = [((px[c] - prev[c] + 128) & 0xFF) - 128 for c in range(3)]
            if px[3] != prev[3]:
                ops += bytes([0xFF]) + bytes(px)
            elif all(-2 <= v <= 1 for v in d):
                ops.append(0x40 | (d[0] + 2) << 4 | (d[1] + 2) << 2 | (d[2] + 2))
            elif -32 <= d[1] <= 31 and -8 <= d[0] - d[1] <= 7 and -8 <= d[2] - d[1] <= 7:
                ops += bytes([0x80 | (d[1] + 32), (d[0] - d[1] + 8) << 4 | (d[2] - d[1] + 8)])
            else:
                ops += bytes([0xFE]) + bytes(px[:3])
        prev = px
    return qoi(width, height, channels, bytes(ops))


def crafted_qoi():
    yield qoi_encode(7, 5, 3, picture(7, 5))
    rgba = bytes(v for i, p in enumerate(picture(9, 4)) for v in
                 ((p,) if i % 3 < 2 else (p, (i * 37) & 0xFF)))
    yield qoi_encode(9, 4, 4, rgba)
    yield qoi_encode(300, 3, 4, bytes(300 * 3 * 4))  # runs over row ends
    yield qoi(3, 2, 3, b"\xfe\x01\x02\x03\xff\x09\x08\x07\x06\x2f\xc2")
    yield qoi(1, 1, 4, b"\xfe\x01\x02\x03", colour_space=1)
    yield qoi(2, 1, 5, b"\xc1")  # refused: five channels


def crafted_pnm():
    rgb = picture(7, 5)
    yield b"P6\n7 5\n255\n" + rgb
    yield b"P5 #grey\n7 5 255\n" + rgb[:35]
    yield b"P5 3 2 4000\n" + bytes(range(12))
    yield b"P6 2 1 65535\n" + bytes(range(12))
    yield b"P4 11 2\n\xa5\xe0\x5a\x1f"
    yield b"P3\n2 2\n40\n1 2 3 4 5 6\n7 8 9 40 0 39\n"
    yield b"P2 3 1 255 0 128 255"
    yield b"P1 3 2 0 1 1\n101"
    yield b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x01"  # refused


def gif_codes(indices):
    """Codes of 9 bits, a clear code before every index: LZW that any
    decoder takes, with no table to keep."""
    bits, held, out = 0, 0, bytearray()
    for code in [c for i in indices for c in (256, i)] + [257]:
        bits |= code << held
        held += 9
        while held >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            held -= 8
    if held:
        out.append(bits)
    return bytes(out)


def gif(screen, frame, indices, table=b"", local=b"", control=b"", interlaced=False):
    def flags(t):
        return 0x80 | (len(t) // 3).bit_length() - 2 if t else 0
    data = gif_codes(indices)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255)) + b"\x00"
    head = b"GIF89a" + struct.pack("<HHBBB", screen[0], screen[1], flags(table), 0, 0) + table
    image = b"\x2c" + struct.pack("<HHHHB", *frame, flags(local) | (0x40 if interlaced else 0))
    return head + control + image + local + b"\x08" + blocks + b"\x3b"


def crafted_gif():
    table = bytes(range(48))  # 16 entries
    yield gif((3, 2), (0, 0, 3, 2), [0, 1, 2, 3, 4, 5], table)
    yield gif((4, 9), (0, 0, 4, 9), list(range(36)), table, interlaced=True)
    yield gif((5, 5), (1, 2, 2, 2), [1, 2, 3, 4], table,
              control=b"\x21\xf9\x04\x01\x00\x00\x02\x00")
    yield gif((2, 1), (0, 0, 2, 1), [7, 9], b"", local=bytes(range(6, 18)))
    yield gif((2, 2), (0, 0, 2, 2), [0, 100, 200, 255])  # no table: grey


def webp_bits(fields):
    """VP8L's fields, packed from the low bit of each byte up."""
    out, used = bytearray(), 0
    for value, bits in fields:
        for i in range(bits):
            if used == 0:
                out.append(0)
            out[-1] |= ((value >> i) & 1) << used
            used = (used + 1) % 8
    return bytes(out)


def webp_chunk(name, payload):
    return name + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")


def webp(chunks):
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WEBP" + chunks


def webp_one_colour(width, height, alpha, colour):
    """Lossless, no transform, five prefix codes of one symbol each."""
    fields = [(0x2F, 8), (width - 1, 14), (height - 1, 14), (alpha, 1), (0, 3), (0, 1), (0, 1),
              (0, 1)]
    for symbol in colour + (0,):
        fields += [(1, 1), (0, 1), (1, 1), (symbol, 8)]
    return webp(webp_chunk(b"VP8L", webp_bits(fields)))


def crafted_webp():
    yield webp_one_colour(7, 5, 0, (1, 2, 3, 4))  # green, red, blue, alpha
    yield webp_one_colour(3, 9, 1, (200, 100, 50, 128))
    # A VP8X header (alpha, 9 x 4), then the lossless picture.
    vp8x = webp_chunk(b"VP8X", bytes([0x10, 0, 0, 0, 8, 0, 0, 3, 0, 0]))
    yield webp(vp8x + webp_one_colour(9, 4, 1, (9, 9, 9, 9))[12:])
    # A lossy frame header for 5 x 5 and bytes that are no frame.
    yield webp(webp_chunk(b"VP8 ", bytes([0x30, 0, 0, 0x9D, 0x01, 0x2A, 5, 0, 5, 0]) +
                          bytes(range(40))))


def pack_bits(row):
    """PackBits as a writer codes it: repeats of 3 or more, literals between."""
    out, i = bytearray(), 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            out += bytes([257 - run, row[i]])
            i += run
            continue
        start = i
        while i < len(row) and i - start < 128 and row[i:i + 3] != bytes([row[i]]) * 3:
            i += 1
        out += bytes([i - start - 1]) + row[start:i]
    return bytes(out)


def psd(width, height, depth, mode, planes, run_length, layers=b""):
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, len(planes), height, width, depth, mode)
    head += struct.pack(">II", 0, 0) + struct.pack(">I", len(layers)) + layers
    row = width * depth // 8
    if not run_length:
        return head + b"\0\0" + b"".join(planes)
    rows = [pack_bits(p[y * row:(y + 1) * row]) for p in planes for y in range(height)]
    return head + b"\0\1" + b"".join(struct.pack(">H", len(r)) for r in rows) + b"".join(rows)


def crafted_psd():
    rgb = picture(7, 5)
    planes = [rgb[c::3] for c in range(3)]
    yield psd(7, 5, 8, 3, planes, True)
    yield psd(7, 5, 8, 3, planes + [bytes(range(35))], False, layers=bytes(20))
    yield psd(7, 5, 16, 1, [bytes(v for b in planes[0] for v in (b, 255 - b))], True)
    yield psd(7, 5, 8, 4, planes + [bytes(35)], True)
    yield psd(300, 1, 8, 1, [bytes(140) + bytes(range(160))], True)


# --- real encoders -----------------------------------------------------------

def picture(width, height):
    """A w x h RGB picture with colours that tell pixels apart, rows top first."""
    return bytes(v for y in range(height) for x in range(width)
                 for v in (x * 255 // max(1, width - 1), y * 255 // max(1, height - 1),
                           (x * 7 + y * 13) & 0xFF))


def write_ppm(path, width, height, rgb):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + rgb)


def run(command, out):
    """Runs an encoder; the file it wrote, or None."""
    try:
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()
    except (subprocess.CalledProcessError, OSError):
        return None


def encoded(scratch):
    """(format, bytes) for every encoder run that works on this machine."""
    ppm = os.path.join(scratch, "in.ppm")
    write_ppm(ppm, 7, 5, picture(7, 5))
    big = os.path.join(scratch, "big.ppm")
    # Larger than the readers' 64 KiB stream buffer, also as 8-bit indices.
    write_ppm(big, 272, 256, bytes((i * 2654435761 >> 13) & 0xFF for i in range(272 * 256 * 3)))
    im = [
        ("bmp", "-define bmp:format=bmp3"), ("bmp", ""), ("bmp", "-alpha on"),
        ("bmp", "-colors 200 -type Palette -compress none"),
        ("bmp", "-colorspace Gray -type Grayscale -compress none"),
        ("bmp", "-colors 60 -type Palette -compress RLE BMP3:"),
        ("bmp", "-colors 9 -type Palette -compress none BMP3:"),
        ("bmp", "-type bilevel BMP3:"),
        ("bmp", "-define bmp:subtype=RGB565"), ("bmp", "-alpha on -define bmp:subtype=ARGB4444"),
        ("pcx", ""), ("pcx", "-colorspace Gray"), ("pcx", "-alpha on"),
        ("pcx", "-colors 100 -type Palette"),
        ("tga", ""), ("tga", "-compress RLE"), ("tga", "-depth 5"),
        ("tga", "-type Palette"), ("tga", "-type Palette -compress RLE"), ("tga", "-alpha on"),
        ("tga", "-colorspace Gray"),
        ("png", ""), ("png", "-interlace PNG"), ("png", "-colors 12 PNG8:"),
        ("png", "-depth 16 -alpha on PNG64:"), ("png", "-colorspace Gray -depth 2"),
        ("gif", ""), ("gif", "-interlace GIF"), ("gif", "-colors 3 -transparent black"),
        ("psd", "-compress RLE"), ("psd", "-compress none -alpha on"),
        ("psd", "-colorspace CMYK -compress RLE"), ("psd", "-colorspace Gray -depth 16"),
    ]
    if shutil.which(IMAGEMAGICK):
        for i, (fmt, options) in enumerate(im):
            out = os.path.join(scratch, "im%d.%s" % (i, fmt))
            # An option ending in "NAME:" names the output's own form.
            form = options.split()[-1] if options.endswith(":") else ""
            options = options[:len(options) - len(form)]
            data = run("%s %s %s %s%s" % (IMAGEMAGICK, ppm, options, form, out), out)
            if data:
                yield fmt, data
        for fmt, options in (("pcx", ""), ("tga", "-compress RLE"),
                             ("bmp", "-define bmp:format=bmp3"),
                             ("bmp", "-colors 200 -type Palette -compress none")):
            out = os.path.join(scratch, "imbig." + fmt)
            data = run("%s %s %s %s" % (IMAGEMAGICK, big, options, out), out)
            if data:
                yield fmt, data
    png = os.path.join(scratch, "avif-in.png")
    if shutil.which("avifenc") and shutil.which(IMAGEMAGICK) and \
            run("%s %s %s" % (IMAGEMAGICK, ppm, png), png):
        for i, options in enumerate(["-y 420", "-y 444 -d 10", "-y 400", "-l"]):
            out = os.path.join(scratch, "avif%d.avif" % i)
            data = run("avifenc -s 10 %s %s %s >/dev/null" % (options, png, out), out)
            if data:
                yield "avif", data
    if shutil.which("cjxl"):
        for i, options in enumerate(["-d 1", "-d 0", "-d 2 -e 1 --container=1"]):
            out = os.path.join(scratch, "jxl%d.jxl" % i)
            data = run("cjxl --quiet %s %s %s" % (options, ppm, out), out)
            if data:
                yield "jxl", data
    netpbm = [("pcx", "ppmtopcx -8bit"), ("pcx", "ppmtopcx -24bit"), ("pcx", "ppmtopcx"),
              ("pcx", "ppmtopcx -packed"),
              ("tga", "ppmtotga -rgb"), ("tga", "ppmtotga -rgb -norle"), ("tga", "ppmtotga -cmap"),
              ("tga", "ppmtotga -cmap16"), ("tga", "ppmtotga -cmap -norle"),
              ("bmp", "ppmtobmp -bpp 24"), ("bmp", "ppmtobmp -bpp 8"),
              ("pnm", "pnmtoplainpnm"), ("pnm", "pamdepth 1000"), ("pnm", "pamdepth 7"),
              ("pnm", "ppmtopgm")]
    for i, (fmt, command) in enumerate(netpbm):
        if shutil.which(command.split()[0]):
            out = os.path.join(scratch, "netpbm%d.%s" % (i, fmt))
            data = run("%s %s > %s" % (command, ppm, out), out)
            if data:
                yield fmt, data
    # JPEG: every sampling, progressive, restarts, grey, RGB, CMYK and YCCK.
    cjpeg = ["", "-grayscale", "-sample 1x1", "-sample 2x1", "-sample 1x2",
             "-sample 1x2,2x1,1x1", "-progressive", "-progressive -grayscale",
             "-restart 1", "-sample 1x1 -restart 2B", "-progressive -restart 1", "-rgb",
             "-optimize -quality 100"]
    if shutil.which("cjpeg"):
        for i, options in enumerate(cjpeg):
            for j, source in enumerate((ppm, big)):
                out = os.path.join(scratch, "cjpeg%d-%d.jpg" % (i, j))
                data = run("cjpeg %s %s > %s" % (options, source, out), out)
                if data:
                    yield "jpeg", data
    if shutil.which(IMAGEMAGICK):
        out = os.path.join(scratch, "im-ycck.jpg")
        data = run("%s %s -colorspace CMYK %s" % (IMAGEMAGICK, ppm, out), out)
        if data:
            yield "jpeg", data
    if Image is not None:
        base = Image.open(ppm)
        for i, (mode, options) in enumerate([("RGB", {"quality": 90}), ("L", {}),
                                             ("CMYK", {}), ("RGB", {"progressive": True}),
                                             ("RGB", {"subsampling": 0})]):
            out = os.path.join(scratch, "pil%d.jpg" % i)
            base.convert(mode).save(out, "JPEG", **options)
            with open(out, "rb") as f:
                yield "jpeg", f.read()
        modes = [("bmp", "RGB", {}), ("bmp", "L", {}), ("bmp", "P", {}), ("bmp", "RGBA", {}),
                 ("bmp", "1", {}),
                 ("pcx", "RGB", {}), ("pcx", "L", {}), ("pcx", "P", {}), ("pcx", "1", {}),
                 ("tga", "RGB", {}), ("tga", "RGBA", {}), ("tga", "L", {}), ("tga", "P", {}),
                 ("tga", "LA", {}), ("tga", "LA", {"compression": "tga_rle"}),
                 ("tga", "L", {"compression": "tga_rle"}),
                 ("tga", "RGB", {"compression": "tga_rle"}),
                 ("tga", "P", {"compression": "tga_rle"}),
                 ("tga", "RGBA", {"compression": "tga_rle", "orientation": 1}),
                 ("png", "RGB", {}), ("png", "RGBA", {}), ("png", "L", {}), ("png", "LA", {}),
                 ("png", "P", {"transparency": 2}), ("png", "1", {}),
                 ("png", "P", {"bits": 4}), ("png", "I", {}),
                 ("gif", "P", {}), ("gif", "L", {"interlace": False}),
                 ("gif", "P", {"transparency": 1}),
                 ("webp", "RGB", {"quality": 60}), ("webp", "RGBA", {"quality": 30}),
                 ("webp", "RGB", {"lossless": True}), ("webp", "RGBA", {"lossless": True}),
                 ("webp", "RGB", {"save_all": True, "append_images": [base.rotate(90)]})]
        for i, (fmt, mode, options) in enumerate(modes):
            out = os.path.join(scratch, "pil%d.%s" % (i, fmt))
            image = base.convert(mode, palette=Image.ADAPTIVE) if mode == "P" else \
                base.convert(mode)
            try:
                image.save(out, **options)
                with open(out, "rb") as f:
                    yield fmt, f.read()
            except (OSError, ValueError, TypeError):
                pass


# --- texture files -----------------------------------------------------------

def dds(width, height, levels, pixel_flags, fourcc, data, bits=0, masks=(0, 0, 0, 0), caps2=0,
        dx10=None):
    flags = 0x1007 | (0x20000 if levels > 1 else 0)
    head = struct.pack("<7I", 124, flags, height, width, 0, 0, levels) + bytes(44)
    head += struct.pack("<8I", 32, pixel_flags, fourcc, bits, *masks)
    head += struct.pack("<5I", 0x1000 | (0x400008 if levels > 1 else 0), caps2, 0, 0, 0)
    extra = struct.pack("<5I", dx10[0], 3, dx10[1], 1, 0) if dx10 else b""
    return b"DDS " + head + extra + data


def fourcc(code):
    return struct.unpack("<I", code)[0]


def ktx(internal, fmt, gl_type, width, height, levels, images, faces=1, key_values=b""):
    """images: per level, one face's stored bytes (rows already padded)."""
    head = b"\xabKTX 11\xbb\r\n\x1a\n" + struct.pack(
        "<13I", 0x04030201, gl_type, 1, fmt, internal, fmt or 0x1907, width, height, 0, 0, faces,
        levels, len(key_values))
    body = b""
    for image in images:
        body += struct.pack("<I", len(image)) + (image + bytes(-len(image) % 4)) * faces
    return head + key_values + body


def key_value(key, value):
    pair = key + b"\0" + value + b"\0"
    return struct.pack("<I", len(pair)) + pair + bytes(-len(pair) % 4)


def ktx2(vk_format, width, height, levels, faces=1, scheme=0, key_values=b"", model=128):
    """levels: each level's bytes as stored (compressed already for scheme 2), with its
    uncompressed length: (stored, length)."""
    dfd = struct.pack("<3I", 28, 0, 2 | 24 << 16) + bytes([model, 1, 1, 0]) + bytes(12)
    dfd_offset = 80 + 24 * len(levels)
    kvd_offset = dfd_offset + len(dfd)
    at = kvd_offset + len(key_values)
    offsets = [0] * len(levels)
    for i in reversed(range(len(levels))):
        offsets[i] = at
        at += len(levels[i][0])
    head = b"\xabKTX 20\xbb\r\n\x1a\n" + struct.pack(
        "<9I", vk_format, 1, width, height, 0, 0, faces, len(levels), scheme)
    head += struct.pack("<4I2Q", dfd_offset, len(dfd), kvd_offset if key_values else 0,
                        len(key_values), 0, 0)
    for offset, (stored, length) in zip(offsets, levels):
        head += struct.pack("<3Q", offset, len(stored), length)
    return head + dfd + key_values + b"".join(stored for stored, _ in reversed(levels))


def zstd(data):
    try:
        return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True,
                              capture_output=True).stdout
    except (subprocess.CalledProcessError, OSError):
        return None


def crafted_containers():
    blocks8 = bytes(range(8))
    blocks16 = bytes(range(16))
    yield dds(4, 4, 1, 4, fourcc(b"DXT1"), blocks8)
    yield dds(8, 4, 4, 4, fourcc(b"DXT5"), blocks16 * 2 + blocks16 * 3)
    for code in (b"DXT3", b"ATI1", b"ATI2", b"BC4S", b"BC5S"):
        yield dds(4, 4, 1, 4, fourcc(code), blocks16)
    yield dds(3, 2, 2, 0x41, 0, bytes(range(28)), 32, (0xFF0000, 0xFF00, 0xFF, 0xFF000000))
    yield dds(3, 2, 2, 0x40, 0, bytes(range(21)), 24, (0xFF0000, 0xFF00, 0xFF, 0))
    yield dds(3, 2, 1, 0x20000, 0, bytes(range(6)), 8, (0xFF, 0, 0, 0))
    yield dds(4, 4, 2, 4, fourcc(b"DX10"), blocks16 * 2, dx10=(98, 0))
    yield dds(4, 4, 1, 4, fourcc(b"DX10"), blocks16 * 6, caps2=0xFE00, dx10=(95, 4))
    yield dds(4, 4, 3, 4, fourcc(b"DXT1"), blocks8 * 18, caps2=0xFE00)
    yield ktx(0x83F0, 0, 0, 8, 8, 2, [blocks8 * 4, blocks8])
    yield ktx(0x8051, 0x1907, 0x1401, 3, 2, 2, [bytes(range(9)) + b"\0\0\0" + bytes(9) +
                                                  b"\0\0\0", bytes(3) + b"\0"],
              key_values=key_value(b"KTXorientation", b"S=r,T=u"))
    yield ktx(0x8E8C, 0, 0, 4, 4, 1, [blocks16], faces=6)
    yield ktx2(131, 8, 8, [(blocks8 * 4, 32), (blocks8, 8)],
               key_values=key_value(b"KTXorientation", b"ru"))
    yield ktx2(37, 2, 2, [(bytes(range(16)), 16), (bytes(4), 4)])
    yield ktx2(145, 4, 4, [(blocks16 * 6, 96)], faces=6)
    yield ktx2(0, 4, 4, [(blocks16, 16)], model=166)
    packed = zstd(blocks16 * 8)
    if packed:
        yield ktx2(145, 8, 16, [(packed, 128)], scheme=2)


def texture_ending(data):
    if data.startswith(b"DDS "):
        return "dds"
    return "ktx2" if data[5:7] == b"20" else "ktx"


def encoded_containers(scratch):
    png = os.path.join(scratch, "in.png")
    if not shutil.which(IMAGEMAGICK):
        return
    if subprocess.run([IMAGEMAGICK, "-size", "12x8", "gradient:red-blue", png]).returncode:
        return
    commands = [("nvcompress -fast -%s %s OUT" % (bc, png)) for bc in
                ("bc1", "bc2", "bc3", "bc4", "bc5")] + [
        "%s %s -define dds:compression=dxt1 OUT" % (IMAGEMAGICK, png),
        "%s %s -define dds:compression=none OUT" % (IMAGEMAGICK, png)]
    for i, command in enumerate(commands):
        if shutil.which(command.split()[0]):
            out = os.path.join(scratch, "tex%d.dds" % i)
            data = run(command.replace("OUT", out) + " >/dev/null 2>&1", out)
            if data:
                yield data


# --- output ------------------------------------------------------------------

# The first byte of a load_texture input picks the name's ending: its index
# in load_texture_fuzzer.cpp's list, seven names for every ending of the
# format table in the table's order (BMP bmp, PCX pcx, JPEG jpg and jpeg,
# PNG png, TGA tga, QOI qoi, PNM pnm ppm pgm pbm, GIF gif, WebP webp, PSD psd, AVIF avif and
# JPEG XL jxl where the build has them): ".x", ".X", ".mixed", "x", ".x.txt", ".mixed ",
# ".changed"; then "". Those picked here: the lower-case and bare or
# upper-case names of each reader, and one unsupported.
LOAD_TEXTURE_ENDINGS = {"bmp": [0, 3], "pcx": [7, 10], "jpeg": [14, 22], "png": [28, 29],
                        "tga": [35, 38], "qoi": [42, 43], "pnm": [49, 56], "gif": [77, 78],
                        "webp": [84, 87], "psd": [91, 94], "avif": [98, 101], "jxl": [105, 108],
                        "none": [4]}
# The first byte of a memory_file input picks the row of the format table.
MEMORY_FILE_FORMATS = {"bmp": 0, "pcx": 1, "jpeg": 2, "png": 3, "tga": 4, "qoi": 5, "pnm": 6, "gif": 7,
                      "webp": 8, "psd": 9, "avif": 10, "jxl": 11}


def save(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    seeds = [("bmp", d) for d in crafted_bmp()] + [("pcx", d) for d in crafted_pcx()] + \
        [("tga", d) for d in crafted_tga()] + [("png", d) for d in crafted_png()] + \
        [("qoi", d) for d in crafted_qoi()] + [("pnm", d) for d in crafted_pnm()] + \
        [("gif", d) for d in crafted_gif()] + [("webp", d) for d in crafted_webp()] + \
        [("psd", d) for d in crafted_psd()]
    scratch = tempfile.mkdtemp(prefix="quillmere-corpus-")
    containers = list(crafted_containers())
    try:
        seeds += list(encoded(scratch))
        containers += list(encoded_containers(scratch))
    finally:
        shutil.rmtree(scratch)
    for data in containers:
        save(os.path.join(out, texture_ending(data)), data)
    counts = {}
    for fmt, data in seeds:
        save(os.path.join(out, fmt), data)
        counts[fmt] = counts.get(fmt, 0) + 1
        save(os.path.join(out, "memory_file"), bytes([MEMORY_FILE_FORMATS[fmt]]) + data)
        # The registry target gets the small seeds, each behind one ending
        # that reaches its reader, with compression asked and S3TC offered.
        if len(data) <= 4096:
            for pick in LOAD_TEXTURE_ENDINGS[fmt]:
                save(os.path.join(out, "load_texture"), bytes([pick, 3]) + data)
    save(os.path.join(out, "load_texture"), bytes([LOAD_TEXTURE_ENDINGS["none"][0], 0]) + b"BM")
    save(os.path.join(out, "load_texture"), bytes([0xF1, 1]))  # a name of two characters
    for data in containers:
        counts[texture_ending(data)] = counts.get(texture_ending(data), 0) + 1
    print("seeds: " + ", ".join("%s %d" % item for item in sorted(counts.items())))


if __name__ == "__main__":
    main()
