#!/usr/bin/python3
"""Writes the photo-like colour-mapped TGA of the reader benchmark.

    quantized_tga.py SIZE OUT.tga OUT.rgb

A picture of soft gradients, blotches and fine grain, reduced to 256 colours
by Pillow and saved with its run-length encoder (TGA type 9), as a program
that keeps photos in a palette writes them. OUT.rgb receives the picture it
holds: R, G, B bytes, top row first.
"""
import sys

from PIL import Image, ImageChops, ImageFilter


def photo(size):
    scale = size / 1024
    ramps = [
        Image.linear_gradient("L").rotate(90).resize((size, size)),
        Image.linear_gradient("L").resize((size, size)),
        Image.radial_gradient("L").resize((size, size)),
    ]
    channels = []
    for ramp, blur in zip(ramps, (40, 52, 28)):
        # Blotches: coarse noise blurred and enlarged; grain: noise per pixel.
        blotches = (
            Image.effect_noise((size // 8, size // 8), 60)
            .filter(ImageFilter.GaussianBlur(blur * scale / 8))
            .resize((size, size), Image.BICUBIC)
        )
        base = ImageChops.multiply(ramp, Image.new("L", (size, size), 160))
        channel = ImageChops.add(base, blotches, offset=-60)
        channel = ImageChops.add(channel, Image.effect_noise((size, size), 4), offset=-128)
        channels.append(channel)
    return Image.merge("RGB", channels)


def main():
    size, tga_path, rgb_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    quantized = photo(size).quantize(256)
    quantized.save(tga_path, compression="tga_rle")
    with open(rgb_path, "wb") as out:
        out.write(quantized.convert("RGB").tobytes())


if __name__ == "__main__":
    main()
