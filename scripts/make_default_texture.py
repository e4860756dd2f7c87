#!/usr/bin/env python3
"""Writes assets/texture.bmp: the demo's default texture.

A 256x256, 24-bit bitmap of bold coloured and pale checks on a dark grid,
with one marked corner, so that the projection, the slide and the turn are easy to
see on the teapots.
"""
import struct
import sys

SIZE = 256
CHECK = 64
COLOURS = [(230, 40, 40), (250, 200, 30), (40, 170, 70), (40, 90, 220)]


def pixel(x, y):
    """Colour of the pixel x, y counted from the top-left corner."""
    if x % CHECK < 3 or y % CHECK < 3:
        return (25, 25, 25)
    if x < CHECK and y < CHECK:
        return (160, 40, 200)  # marks the corner, so turns are visible
    cx, cy = x // CHECK, y // CHECK
    if (cx + cy) % 2:
        return (240, 240, 230)
    return COLOURS[(cx // 2 + cy) % len(COLOURS)]


def main(path):
    row_bytes = SIZE * 3  # a multiple of 4: no row filler
    pixels = bytearray()
    for y in reversed(range(SIZE)):  # bottom row first
        for x in range(SIZE):
            r, g, b = pixel(x, y)
            pixels += bytes((b, g, r))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 24, 0, row_bytes * SIZE,
                       2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + info + pixels)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/texture.bmp")
