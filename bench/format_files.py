#!/usr/bin/env python3
"""Writes the files of the formats benchmark (bench/formats_bench.cpp) with
Pillow's encoders, from the pictures of the PNG benchmark (png_files.py).

    format_files.py OUT_DIR SIZE...

For each SIZE, OUT_DIR gets photo_SIZE.ppm and screen_SIZE.ppm (raw PPM),
grey_SIZE.pgm (raw PGM), photo_SIZE.gif (the photograph in 256 colours,
interlaced, as Pillow writes GIF by default) and screen_SIZE.gif (not
interlaced), photo_SIZE.webp (lossy), photo_rgba_SIZE.webp (lossy with
alpha) and screen_SIZE.webp (lossless), and photo_rgba_SIZE.png, from which the benchmark codes its
QOI files itself with the reference encoder. ImageMagick (which Pillow
cannot stand in for: it reads PSD but does not write it) writes
photo_SIZE.psd and screen_SIZE.psd (RGB, run-length), photoraw_SIZE.psd
(raw) and photo16_SIZE.psd (16 bits a sample, raw: stb_image reads 16-bit
run-length data as 8-bit). avifenc, where it is installed, writes
photo_SIZE.avif (4:2:0) and photo_rgba_SIZE.avif; cjxl photo_SIZE.jxl
(distance 1) and screen_SIZE.jxl (lossless). A file already there is
kept.
"""

import os
import shutil
import subprocess
import sys

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from png_files import photo, screen, texture  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for size in map(int, sys.argv[2:]):
        names = ["photo_%d.ppm", "screen_%d.ppm", "grey_%d.pgm", "photo_%d.gif", "screen_%d.gif",
                 "photo_rgba_%d.png", "photo_%d.webp", "photo_rgba_%d.webp", "screen_%d.webp"]
        paths = [os.path.join(out, name % size) for name in names]
        if all(os.path.exists(p) for p in paths):
            continue
        rgb = photo(size)
        shot = screen(size)
        rgb.save(paths[0])
        shot.save(paths[1])
        rgb.convert("L").save(paths[2])
        rgb.quantize(256).save(paths[3])
        shot.quantize(64).save(paths[4], interlace=False)
        rgba = rgb.copy()
        alpha = Image.radial_gradient("L").resize((size, size))
        rgba.putalpha(ImageChops.add(alpha, texture(size, 50, 32, 3), scale=1.3))
        rgba.save(paths[5], compress_level=1)
        rgb.save(paths[6], quality=80)
        rgba.save(paths[7], quality=80)
        shot.save(paths[8], lossless=True, method=4)
    # PSD by ImageMagick, from the PPMs: RGB only, since stb_image undoes a
    # white matte where alpha is partial and ours hands colours out as
    # stored.
    for size in map(int, sys.argv[2:]):
        for name, source, options in (("photo_%d.psd", "photo_%d.ppm", ["-compress", "RLE"]),
                                      ("screen_%d.psd", "screen_%d.ppm", ["-compress", "RLE"]),
                                      ("photoraw_%d.psd", "photo_%d.ppm", ["-compress", "none"]),
                                      ("photo16_%d.psd", "photo_%d.ppm",
                                       ["-depth", "16", "-compress", "none"])):
            path = os.path.join(out, name % size)
            if not os.path.exists(path):
                subprocess.run(["convert-im6.q16", os.path.join(out, source % size)] + options +
                               [path], check=True)
        if shutil.which("avifenc"):
            for name, source in (("photo_%d.avif", "photo_%d.ppm"),
                                 ("photo_rgba_%d.avif", "photo_rgba_%d.png")):
                path, png = os.path.join(out, name % size), os.path.join(out, "avif-in.png")
                if os.path.exists(path):
                    continue
                Image.open(os.path.join(out, source % size)).save(png, compress_level=1)
                subprocess.run(["avifenc", "-s", "8", "-j", "8", "-y", "420", png, path],
                               check=True, stdout=subprocess.DEVNULL)
                os.remove(png)
        if shutil.which("cjxl"):
            for name, source, options in (("photo_%d.jxl", "photo_%d.ppm", ["-d", "1"]),
                                          ("screen_%d.jxl", "screen_%d.ppm", ["-d", "0"])):
                path = os.path.join(out, name % size)
                if not os.path.exists(path):
                    subprocess.run(["cjxl", "--quiet", os.path.join(out, source % size), path] +
                                   options, check=True, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
