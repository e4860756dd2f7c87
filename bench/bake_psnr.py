"""Mean PSNR of the DDS files in a folder against the pictures they were
baked from, as Pillow decodes them: over R, G and B, or R and G (BC5).

    bake_psnr.py SOURCES OUTPUTS [rgb|rg]

Each OUTPUTS/NAME.dds is compared with SOURCES/NAME.png. Pillow 9.4 reads no
DX10 header of BC1 or BC3, so those (the sRGB files) are handed to it with
the legacy header of the same blocks.
"""
import io
import math
import os
import struct
import sys

from PIL import Image, ImageChops, ImageStat


def open_dds(name):
    data = open(name, "rb").read()
    if data[84:88] == b"DX10":
        code = {71: b"DXT1", 72: b"DXT1", 77: b"DXT5", 78: b"DXT5"}.get(
            struct.unpack_from("<I", data, 128)[0])
        if code:
            data = data[:84] + code + data[88:128] + data[148:]
    return Image.open(io.BytesIO(data))


def psnr(dds, png, bands):
    a = open_dds(dds).convert("RGB")
    b = Image.open(png).convert("RGB")
    stat = ImageStat.Stat(ImageChops.difference(a, b))
    pixels = a.size[0] * a.size[1]
    mse = sum(stat.sum2[band] for band in bands) / (pixels * len(bands))
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def main():
    sources, outputs = sys.argv[1], sys.argv[2]
    bands = [0, 1] if len(sys.argv) > 3 and sys.argv[3] == "rg" else [0, 1, 2]
    values = []
    for name in sorted(os.listdir(outputs)):
        if name.endswith(".dds"):
            values.append(psnr(os.path.join(outputs, name),
                               os.path.join(sources, name[:-4] + ".png"), bands))
    print("%.2f" % (sum(values) / len(values)))


main()
