#!/usr/bin/env python3
"""Writes the PNG files of the PNG benchmark with Pillow's encoder.

    png_files.py OUT_DIR SIZE...

For each SIZE, OUT_DIR gets photo_rgb_SIZE.png and photo_rgba_SIZE.png (a
photograph-like picture: smooth light, texture at several scales and grain;
zlib level 6), screen_SIZE.png (a screenshot: flat panels, lines and text;
level 9) and palette_SIZE.png (the photograph in 256 colours, level 6).
A file already there is kept.
"""

import os
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter


def texture(size, sigma, blur, seed):
    """Noise blurred to features of about blur pixels."""
    small = max(8, size // max(1, blur))
    noise = Image.effect_noise((small, small), sigma)
    if seed % 2:
        noise = noise.transpose(Image.Transpose.ROTATE_90)
    return noise.resize((size, size), Image.Resampling.BICUBIC)


def photo(size):
    channels = []
    for c in range(3):
        light = Image.linear_gradient("L").rotate(40 + 70 * c).resize((size, size))
        coarse = texture(size, 60, 64, c)
        fine = texture(size, 40, 6, c + 1)
        grain = Image.effect_noise((size, size), 6 + 2 * c)
        mixed = ImageChops.add(ImageChops.multiply(light, coarse), fine, scale=1.6, offset=-20)
        channels.append(ImageChops.add(mixed, grain, scale=1.5, offset=-60))
    return Image.merge("RGB", channels)


def screen(size):
    im = Image.new("RGB", (size, size), (236, 236, 236))
    draw = ImageDraw.Draw(im)
    unit = max(1, size // 64)
    colours = [(255, 255, 255), (52, 101, 164), (204, 0, 0), (78, 154, 6), (250, 250, 210)]
    for i in range(24):
        x, y = (i * 37 % 48) * unit, (i * 23 % 50) * unit
        w, h = (10 + i % 7 * 3) * unit, (8 + i % 5 * 2) * unit
        draw.rectangle([x, y, x + w, y + h], fill=colours[i % len(colours)], outline=(0, 0, 0))
        draw.rectangle([x, y, x + w, y + 2 * unit], fill=(60, 60, 80))
    line = 0
    for y in range(0, size, 14):
        text = "void LoadTexture(const char* name) { return %d; } // line %d" % (line * 7, line)
        draw.text((8 + (line % 5) * 40, y), text * (size // 400 + 1), fill=(20, 20, 20))
        line += 1
    return im


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for size in map(int, sys.argv[2:]):
        paths = {k: os.path.join(out, "%s_%d.png" % (k, size))
                 for k in ("photo_rgb", "photo_rgba", "screen", "palette")}
        if all(os.path.exists(p) for p in paths.values()):
            continue
        rgb = photo(size)
        rgb.save(paths["photo_rgb"], compress_level=6)
        rgba = rgb.copy()
        alpha = Image.radial_gradient("L").resize((size, size))
        rgba.putalpha(ImageChops.add(alpha, texture(size, 50, 32, 3), scale=1.3))
        rgba.save(paths["photo_rgba"], compress_level=6)
        screen(size).save(paths["screen"], compress_level=9)
        rgb.quantize(256).save(paths["palette"], compress_level=6)


if __name__ == "__main__":
    main()
