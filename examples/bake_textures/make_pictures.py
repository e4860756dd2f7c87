"""Writes the example's pictures into a folder: small TGA and BMP files made
here, in plain Python, so that the example needs nothing but the package.
Two folders hold a picture of the same name, as a game's assets often do.

    make_pictures.py FOLDER
"""
import math
import os
import struct
import sys


def pixels(width, height, seed, alpha):
    """Rows top first of (r, g, b, a): a smooth pattern unlike the others."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            r = int(127 + 127 * math.sin((x + seed) / 7.0 + y / 11.0))
            g = int(127 + 127 * math.cos((y - seed) / 5.0))
            b = (x * 3 + y * 5 + seed * 17) % 256
            # Leaves: opaque inside a wavy edge, clear outside it.
            a = 255 if not alpha else (255 if math.hypot(x - width / 2, y - height / 2) <
                                       width / 3 + 4 * math.sin(x / 3.0) else 0)
            row.append((r, g, b, a))
        rows.append(row)
    return rows


def write_tga(name, rows, alpha):
    width, height = len(rows[0]), len(rows)
    depth = 32 if alpha else 24
    # Uncompressed true colour, rows from the top (descriptor bit 5).
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, depth,
                         0x20 | (8 if alpha else 0))
    body = bytearray()
    for row in rows:
        for r, g, b, a in row:
            body += bytes((b, g, r, a) if alpha else (b, g, r))
    with open(name, "wb") as f:
        f.write(header + bytes(body))


def write_bmp(name, rows):
    width, height = len(rows[0]), len(rows)
    stride = (width * 3 + 3) // 4 * 4
    body = bytearray()
    for row in reversed(rows):  # bottom row first
        line = bytearray()
        for r, g, b, _ in row:
            line += bytes((b, g, r))
        body += line + b"\0" * (stride - len(line))
    header = b"BM" + struct.pack("<IHHI", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(name, "wb") as f:
        f.write(header + info + bytes(body))


PICTURES = [
    ("props/crate.tga", 64, 64, 1, False),
    ("props/barrel.bmp", 32, 64, 2, False),
    ("walls/crate.tga", 64, 64, 3, False),
    ("walls/brick.bmp", 64, 32, 4, False),
    ("foliage/leaves.tga", 64, 64, 5, True),
    ("sky.tga", 128, 64, 6, False),
]

folder = sys.argv[1]
for name, width, height, seed, alpha in PICTURES:
    target = os.path.join(folder, name)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    rows = pixels(width, height, seed, alpha)
    if name.endswith(".tga"):
        write_tga(target, rows, alpha)
    else:
        write_bmp(target, rows)
