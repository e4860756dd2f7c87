"""End-to-end checks of quillmere-bake, the real binary on pictures made
here: what each option writes (read back by a DDS and KTX2 parser of this
file's own, and by Pillow), its refusals and exit statuses, its output on a
terminal and off one, and that a run killed part-way leaves no partial file
under a final name.
"""
import argparse
import io
import math
import os
import pty
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time

from e2e_support import check, finish

from PIL import Image

parser = argparse.ArgumentParser()
parser.add_argument("--bake", required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()
BAKE = args.bake
OUT = args.out
shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT)


def run(*arguments, **options):
    return subprocess.run([BAKE, *arguments], capture_output=True, text=True, **options)


def path(name):
    return os.path.join(OUT, name)


# ---- Pictures ----


def plasma(width, height, alpha=False):
    """A smooth picture, as photos are to an encoder; translucent where asked."""
    img = Image.new("RGBA" if alpha else "RGB", (width, height))
    px = img.load()
    for y in range(height):
        for x in range(width):
            rgb = (
                int(127 + 127 * math.sin(x / 9.0 + y / 13.0)),
                int(127 + 127 * math.sin(x / 7.0) * math.cos(y / 11.0)),
                int(127 + 127 * math.cos((x + y) / 15.0)),
            )
            px[x, y] = rgb + ((x * 255 // max(1, width - 1)),) if alpha else rgb
    return img


SMOOTH = plasma(96, 64)
SMOOTH.save(path("smooth.png"))
SMOOTH.save(path("smooth.bmp"))
SMOOTH.save(path("smooth.jpg"), quality=95)
TRANSLUCENT = plasma(64, 64, alpha=True)
TRANSLUCENT.save(path("translucent.png"))
# Odd sides: partial blocks at the edges, levels of 37x21, 18x10, ...
ODD = plasma(37, 21)
ODD.save(path("odd.png"))


# ---- Reading what the tool wrote ----

DX10_NAMES = {71: "BC1", 72: "BC1 sRGB", 77: "BC3", 78: "BC3 sRGB", 80: "BC4", 83: "BC5",
              28: "RGBA8", 29: "RGBA8 sRGB"}
FOURCC_NAMES = {b"DXT1": "BC1", b"DXT5": "BC3", b"ATI1": "BC4", b"ATI2": "BC5"}
BLOCK_BYTES = {"BC1": 8, "BC3": 16, "BC4": 8, "BC5": 16}


def level_bytes(kind, width, height):
    base = kind.split()[0]
    if base == "RGBA8":
        return width * height * 4
    return ((width + 3) // 4) * ((height + 3) // 4) * BLOCK_BYTES[base]


def chain(width, height, levels):
    sizes = []
    for _ in range(levels):
        sizes.append((width, height))
        width, height = max(1, width // 2), max(1, height // 2)
    return sizes


def read_dds(name):
    """(kind, header form, [(w, h, bytes)] a level), checked against the file's length."""
    data = open(name, "rb").read()
    assert data[:4] == b"DDS ", name
    height, width = struct.unpack_from("<2I", data, 12)
    levels = struct.unpack_from("<I", data, 28)[0] or 1
    flags, fourcc = struct.unpack_from("<I4s", data, 80)
    offset = 128
    if fourcc == b"DX10":
        kind = DX10_NAMES[struct.unpack_from("<I", data, 128)[0]]
        form = "DX10"
        offset += 20
    elif flags & 0x4:
        kind, form = FOURCC_NAMES[fourcc], "legacy"
    else:
        masks = struct.unpack_from("<5I", data, 88)
        assert masks == (32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000), masks
        kind, form = "RGBA8", "legacy"
    images = []
    for w, h in chain(width, height, levels):
        size = level_bytes(kind, w, h)
        images.append((w, h, data[offset:offset + size]))
        offset += size
    assert offset == len(data), "%s: %d bytes, levels end at %d" % (name, len(data), offset)
    return kind, form, images


def dds_header(name):
    """The header fields that say what a DDS holds besides its format: flags,
    mipMapCount, caps, and the DX10 header's alpha mode (None without one)."""
    data = open(name, "rb").read()
    flags = struct.unpack_from("<I", data, 8)[0]
    mip_count = struct.unpack_from("<I", data, 28)[0]
    caps = struct.unpack_from("<I", data, 108)[0]
    alpha = struct.unpack_from("<I", data, 144)[0] if data[84:88] == b"DX10" else None
    return flags, mip_count, caps, alpha


DDSD_MIPMAPCOUNT = 0x20000
DDSCAPS_COMPLEX, DDSCAPS_TEXTURE, DDSCAPS_MIPMAP = 0x8, 0x1000, 0x400000
# The DX10 header's alpha modes.
STRAIGHT, PREMULTIPLIED, OPAQUE = 1, 2, 3


KTX2_NAMES = {131: "BC1", 132: "BC1 sRGB", 137: "BC3", 138: "BC3 sRGB", 139: "BC4", 141: "BC5",
              37: "RGBA8", 43: "RGBA8 sRGB"}


def read_ktx2(name):
    """(kind, orientation, [(w, h, bytes)]), each level where the index says, aligned."""
    data = open(name, "rb").read()
    assert data[:12] == b"\xabKTX 20\xbb\r\n\x1a\n", name
    vk, _, width, height, _, _, faces, levels, scheme = struct.unpack_from("<9I", data, 12)
    assert faces == 1 and scheme == 0
    kvd_offset, kvd_length = struct.unpack_from("<2I", data, 56)
    kvd, orientation = data[kvd_offset:kvd_offset + kvd_length], None
    while kvd:
        length = struct.unpack_from("<I", kvd)[0]
        key, value = kvd[4:4 + length].split(b"\0")[:2]
        if key == b"KTXorientation":
            orientation = value.decode()
        kvd = kvd[(4 + length + 3) // 4 * 4:]
    kind = KTX2_NAMES[vk]
    images = []
    for level, (w, h) in enumerate(chain(width, height, levels)):
        offset, length, _ = struct.unpack_from("<3Q", data, 80 + 24 * level)
        assert length == level_bytes(kind, w, h) and offset % 4 == 0
        images.append((w, h, data[offset:offset + length]))
    return kind, orientation, images


def for_pillow(name):
    """The DDS as Pillow 9.4 reads it: it takes no DX10 header of BC1 or BC3, so
    those (the sRGB ones) are handed over with the legacy header of the same
    blocks."""
    data = open(name, "rb").read()
    if data[84:88] == b"DX10":
        dxgi = struct.unpack_from("<I", data, 128)[0]
        code = {71: b"DXT1", 72: b"DXT1", 77: b"DXT5", 78: b"DXT5"}.get(dxgi)
        if code:
            data = data[:84] + code + data[88:128] + data[148:]
    return Image.open(io.BytesIO(data))


def psnr(a, b, channels):
    a, b = a.convert("RGBA").tobytes(), b.convert("RGBA").tobytes()
    total = count = 0
    for i in range(0, len(a), 4):
        for c in channels:
            d = a[i + c] - b[i + c]
            total += d * d
            count += 1
    return float("inf") if total == 0 else 10 * math.log10(255 * 255 * count / total)


def bc4_block(block):
    """The 16 values of one BC4 block."""
    v = [block[0], block[1]]
    if v[0] > v[1]:
        v += [((7 - i) * v[0] + i * v[1]) // 7 for i in range(1, 7)]
    else:
        v += [((5 - i) * v[0] + i * v[1]) // 5 for i in range(1, 5)] + [0, 255]
    bits = int.from_bytes(block[2:8], "little")
    return [v[(bits >> (3 * i)) & 7] for i in range(16)]


# ---- What each option writes ----

# (arguments, input, output ending, kind, DDS header form, levels, the DX10
# header's alpha mode)
CASES = [
    ([], "smooth.png", "dds", "BC1 sRGB", "DX10", 7, OPAQUE),
    (["--linear"], "smooth.png", "dds", "BC1", "legacy", 7, None),
    ([], "translucent.png", "dds", "BC3 sRGB", "DX10", 7, STRAIGHT),
    (["--srgb"], "translucent.png", "dds", "BC3 sRGB", "DX10", 7, STRAIGHT),
    (["--linear"], "translucent.png", "dds", "BC3", "legacy", 7, None),
    (["--format", "bc3", "--linear"], "smooth.bmp", "dds", "BC3", "legacy", 7, None),
    # BC1 as stored has no transparent texel, whatever the picture's alpha.
    (["--format", "bc1"], "translucent.png", "dds", "BC1 sRGB", "DX10", 7, OPAQUE),
    (["--format", "bc4"], "smooth.jpg", "dds", "BC4", "legacy", 7, None),
    (["--format", "bc5"], "smooth.png", "dds", "BC5", "legacy", 7, None),
    (["--normal"], "smooth.png", "dds", "BC5", "legacy", 7, None),
    (["--format", "rgba8", "--linear"], "smooth.png", "dds", "RGBA8", "legacy", 7, None),
    (["--format", "rgba8"], "translucent.png", "dds", "RGBA8 sRGB", "DX10", 7, STRAIGHT),
    (["--premultiply", "--linear"], "translucent.png", "dds", "BC3", "DX10", 7, PREMULTIPLIED),
    (["--premultiply"], "translucent.png", "dds", "BC3 sRGB", "DX10", 7, PREMULTIPLIED),
    (["--premultiply", "--no-mipmaps"], "translucent.png", "dds", "BC3 sRGB", "DX10", 1,
     PREMULTIPLIED),
    (["--no-mipmaps"], "odd.png", "dds", "BC1 sRGB", "DX10", 1, OPAQUE),
    (["--no-mipmaps", "--linear"], "smooth.png", "dds", "BC1", "legacy", 1, None),
    ([], "odd.png", "dds", "BC1 sRGB", "DX10", 6, OPAQUE),
    ([], "smooth.png", "ktx2", "BC1 sRGB", None, 7, None),
    (["--format", "bc5"], "odd.png", "ktx2", "BC5", None, 6, None),
    (["--format", "rgba8", "--linear"], "translucent.png", "ktx2", "RGBA8", None, 7, None),
    (["--quality", "high", "--linear"], "smooth.png", "dds", "BC1", "legacy", 7, None),
    (["--quality", "default"], "translucent.png", "dds", "BC3 sRGB", "DX10", 7, STRAIGHT),
]

for number, (options, source, ending, kind, form, levels, alpha) in enumerate(CASES):
    name = path("case%d.%s" % (number, ending))
    what = "%s %s -> %s" % (" ".join(options), source, ending)
    result = run(*options, path(source), "-o", name)
    if not check(result.returncode == 0 and result.stdout == "" and result.stderr == "",
                 "%s: status %d, printed %r %r" % (what, result.returncode, result.stdout,
                                                    result.stderr)):
        continue
    if ending == "dds":
        got_kind, got_form, images = read_dds(name)
        check((got_kind, got_form) == (kind, form),
              "%s: stored as %s (%s), not %s (%s)" % (what, got_kind, got_form, kind, form))
        # A chain says so in the flags and caps, and counts its levels; one
        # level says neither.
        flags, mip_count, caps, got_alpha = dds_header(name)
        chained = DDSD_MIPMAPCOUNT if levels > 1 else 0
        check(flags & DDSD_MIPMAPCOUNT == chained,
              "%s: flags 0x%x for %d levels" % (what, flags, levels))
        chained = DDSCAPS_COMPLEX | DDSCAPS_MIPMAP if levels > 1 else 0
        check(caps & (DDSCAPS_COMPLEX | DDSCAPS_MIPMAP) == chained and caps & DDSCAPS_TEXTURE,
              "%s: caps 0x%x for %d levels" % (what, caps, levels))
        check(levels == 1 or mip_count == levels,
              "%s: mipMapCount %d for %d levels" % (what, mip_count, levels))
        check(got_alpha == alpha, "%s: alpha mode %s, not %s" % (what, got_alpha, alpha))
    else:
        got_kind, orientation, images = read_ktx2(name)
        check(got_kind == kind and orientation == "rd",
              "%s: stored as %s, %s" % (what, got_kind, orientation))
    check(len(images) == levels, "%s: %d levels, not %d" % (what, len(images), levels))
    # Level 0 within the encoder's usual error of the source, as Pillow
    # decodes it (rows top first, as the source).
    if ending == "dds":
        decoded = for_pillow(name)
        original = Image.open(path(source))
        channels = {"BC4": [0], "BC5": [0, 1]}.get(kind, [0, 1, 2])
        if kind == "BC4":
            original = original.convert("RGB").getchannel("R")
        if "premultiply" not in " ".join(options):
            value = psnr(decoded, original, channels)
            check(value > 30, "%s: PSNR %.1f dB against the source" % (what, value))

# Uncompressed levels are the source exactly; --flip stores the bottom row first.
for flip in (False, True):
    name = path("flip%d.ktx2" % flip)
    run("--format", "rgba8", "--linear", *(["--flip"] if flip else []), path("translucent.png"),
        "-o", name)
    _, orientation, images = read_ktx2(name)
    w, h, level0 = images[0]
    picture = Image.frombytes("RGBA", (w, h), level0)
    if flip:
        picture = picture.transpose(Image.FLIP_TOP_BOTTOM)
    check(picture.tobytes() == TRANSLUCENT.tobytes(), "--flip=%s: level 0 is not the source" % flip)
    check(orientation == ("ru" if flip else "rd"), "--flip=%s: orientation %s" % (flip, orientation))

# Premultiplied: colour times alpha, in linear light for sRGB.
def to_linear(c):
    c /= 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def to_srgb(v):
    c = v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return int(min(255.0, max(0.0, c * 255 + 0.5)))


for srgb in (False, True):
    name = path("premultiplied%d.dds" % srgb)
    run("--format", "rgba8", "--premultiply", "--srgb" if srgb else "--linear",
        path("translucent.png"), "-o", name)
    _, form, images = read_dds(name)
    level0 = images[0][2]
    source = TRANSLUCENT.tobytes()
    wrong = 0
    for i in range(0, len(source), 4):
        a = source[i + 3]
        for c in range(3):
            v = source[i + c]
            want = to_srgb(to_linear(v) * a / 255.0) if srgb else (v * a + 127) // 255
            if abs(level0[i + c] - want) > (1 if srgb else 0) or level0[i + 3] != a:
                wrong += 1
    check(wrong == 0, "--premultiply (sRGB %s): %d values off" % (srgb, wrong))
    check(form == "DX10", "--premultiply: no DX10 header to say so")

# Levels of sRGB pictures are filtered in linear light: one-pixel black and
# white stripes give 188 at level 1 (half the light), 127 or 128 in --linear.
stripes = Image.new("RGB", (16, 16))
stripes.putdata([(255, 255, 255) if x % 2 else (0, 0, 0) for y in range(16) for x in range(16)])
stripes.save(path("stripes.png"))
for option, wanted in (("--srgb", (187, 189)), ("--linear", (127, 128))):
    name = path("stripes%s.dds" % option)
    run("--format", "rgba8", option, path("stripes.png"), "-o", name)
    level1 = read_dds(name)[2][1][2]
    # Away from the edges, where the filter's reach is clamped.
    values = {level1[(y * 8 + x) * 4] for y in range(8) for x in range(2, 6)}
    check(all(wanted[0] <= v <= wanted[1] for v in values),
          "%s: level 1 of the stripes holds %s" % (option, sorted(values)))

# --normal: a smaller level of two directions filtered is unit length again.
# Columns alternate between (1, 0, 0) and (0, 1, 0): their mean (0.5, 0.5, 0)
# is 0.71 long, renormalised (0.71, 0.71, 0); BC5 keeps x and y, whose
# squares then add up to 1.
normals = Image.new("RGB", (16, 16))
normals.putdata([(255, 128, 128) if x % 2 == 0 else (128, 255, 128)
                 for y in range(16) for x in range(16)])
normals.save(path("normals.png"))
for renormalise in (True, False):
    name = path("normals%d.dds" % renormalise)
    run(*(["--normal"] if renormalise else ["--format", "bc5"]), path("normals.png"), "-o", name)
    _, _, images = read_dds(name)
    block = images[1][2][:16]
    lengths = [(r / 127.5 - 1) ** 2 + (g / 127.5 - 1) ** 2
               for r, g in zip(bc4_block(block[:8]), bc4_block(block[8:]))]
    mean = sum(lengths) / len(lengths)
    if renormalise:
        check(0.95 <= mean <= 1.05, "--normal: level 1 normals %.2f long squared, not 1" % mean)
    else:
        check(mean < 0.8, "bc5 without --normal: level 1 renormalised (%.2f)" % mean)

# ---- Refusals ----

with open(path("broken.png"), "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + b"\0\0\0\rIHDR" + b"\xff" * 20)
with open(path("notes.txt"), "w") as f:
    f.write("no picture here\n")
batch = path("batch")
inputs = ["smooth.png", "missing.png", "broken.png", "notes.txt", "translucent.png", "odd.png"]
result = run(*[path(n) for n in inputs], "-o", batch)
check(result.returncode == 1, "a batch with unreadable inputs: status %d" % result.returncode)
errors = result.stderr.splitlines()
check(len(errors) == 2 and all(line.startswith("[ERROR] ") for line in errors),
      "a batch with unreadable inputs printed %r" % result.stderr)
for bad, cause in (("missing.png", "No such file"), ("broken.png", "")):
    check(any(bad in line and cause in line for line in errors),
          "no line naming %s with its cause: %r" % (bad, errors))
# What is no picture at all is passed over, as a wildcard sweeps such files up.
check(result.stdout == "The file %s is skipped: not a picture of a kind this program reads\n"
      % path("notes.txt"), "notes.txt among pictures: %r" % result.stdout)
for bad in ("missing.png", "broken.png", "notes.txt"):
    check(not os.path.exists(os.path.join(batch, bad.rsplit(".", 1)[0] + ".dds")),
          "%s left an output" % bad)
for good in ("smooth", "translucent", "odd"):
    written = os.path.join(batch, good + ".dds")
    check(os.path.exists(written) and read_dds(written)[2], "the good input %s was not written" % good)
check(sorted(os.listdir(batch)) == ["odd.dds", "smooth.dds", "translucent.dds"],
      "the batch folder holds %s" % os.listdir(batch))

# Two inputs of one output name: refused, naming both, before anything is
# written.
os.makedirs(path("a"), exist_ok=True)
os.makedirs(path("b"), exist_ok=True)
shutil.copy(path("smooth.png"), path("a/same.png"))
shutil.copy(path("odd.png"), path("b/same.png"))
result = run(path("a/same.png"), path("b/same.png"), "-o", path("same"))
check(result.returncode == 2 and "a/same.png and %s" % path("b/same.png") in result.stderr and
      not os.path.exists(path("same/same.dds")),
      "two inputs of one output name: %d %r" % (result.returncode, result.stderr))

# KTX2 in a folder.
result = run(path("smooth.png"), path("odd.png"), "-o", path("ktx") + "/*.ktx2")
check(result.returncode == 0 and sorted(os.listdir(path("ktx"))) == ["odd.ktx2", "smooth.ktx2"],
      "FOLDER/*.ktx2: %d %s" % (result.returncode, os.listdir(path("ktx"))))

# Arguments that cannot be right: status 2, one line, nothing written.
BAD = [
    ["--format", "bc6h"],
    ["--quality", "best"],
    ["--quality"],
    ["--srgb", "--linear"],
    ["--normal", "--format", "bc1"],
    ["--srgb", "--format", "bc4"],
    ["--premultiply", "--format", "bc5"],
    ["--quiet", "--verbose"],
    ["--sharpen"],
    ["--mip-filter", "lanczos"],
    ["--quality", "best"],
]
for options in BAD:
    result = run(*options, path("smooth.png"), "-o", path("bad.dds"))
    check(result.returncode == 2 and result.stderr.startswith("[ERROR] ") and
          not os.path.exists(path("bad.dds")),
          "%s: status %d, %r" % (" ".join(options), result.returncode, result.stderr))
for arguments in ([path("smooth.png")], ["-o", path("bad.dds")],
                  [path("smooth.png"), "-o", path("bad.png")]):
    result = run(*arguments)
    check(result.returncode == 2 and not os.path.exists(path("bad.png")),
          "%s: status %d" % (arguments, result.returncode))
result = run("--help")
check(result.returncode == 0 and "--no-mipmaps" in result.stdout, "--help")

# ---- Inputs and outputs that cannot be right ----


def scratch(name):
    folder = path(name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def leftovers(folder):
    """Temporaries anywhere under folder."""
    return [os.path.join(root, n) for root, _, names in os.walk(folder) for n in names
            if n.startswith(".")]


def error_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[ERROR] ")]


def limited(address_space=None, file_size=None):
    """For Popen's preexec_fn: one CPU, so that the workers' stacks and heaps
    come to the same on any machine, and the limits asked for."""
    cpu = min(os.sched_getaffinity(0))

    def apply():
        os.sched_setaffinity(0, {cpu})
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if file_size:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
    return apply


# AddressSanitizer reserves terabytes of address space, so no address-space
# limit can be set under it, and its operator new ends the program where
# memory runs out rather than throw.
SANITIZED = b"__asan_init" in open(BAKE, "rb").read()
# Against reading without end: far more than any run here needs.
NO_RUNAWAY = None if SANITIZED else 2 << 30

PNG = open(path("smooth.png"), "rb").read()
FOLDER = object()
WIDE = "w" * 251 + ".dds"  # NAME_MAX, 255 bytes
WIDE_KTX2 = "k" * 250 + ".ktx2"

# (what, the files made in a fresh folder the tool runs in (bytes, FOLDER, or
# ("link", name) for a hard link), its arguments, its status, a piece of each
# [ERROR] line, and what the folder holds after: "same" for a file as it was
# made, "dds" or "ktx2" for one the tool wrote, None for no such name)
PLACES = [
    ("a PNG named .dds onto itself", {"self.dds": PNG}, ["self.dds", "-o", "self.dds"], 1,
     ["The file self.dds would be written over the input self.dds: left out"],
     {"self.dds": "same"}),
    ("onto itself by another name", {"self.dds": PNG}, ["self.dds", "-o", "./self.dds"], 1,
     ["over the input ./self.dds"], {"self.dds": "same"}),
    ("onto a hard link of itself", {"self.dds": PNG, "link.dds": ("link", "self.dds")},
     ["self.dds", "-o", "link.dds"], 1, ["over the input link.dds"],
     {"self.dds": "same", "link.dds": "same"}),
    ("an input among others onto itself", {"a.png": PNG, "b.dds": PNG},
     ["a.png", "b.dds", "-o", "./"], 1, ["The file b.dds would be written over the input ./b.dds"],
     {"a.dds": "dds", "b.dds": "same"}),
    ("several inputs into one DDS file", {"a.png": PNG, "b.png": PNG, "out": FOLDER},
     ["a.png", "b.png", "-o", "out/t8.dds"], 2,
     ["2 inputs cannot all be written to the one file out/t8.dds"],
     {"out/t8.dds": None, "out/a.dds": None}),
    ("several inputs into one KTX2 file", {"a.png": PNG, "b.png": PNG, "c.png": PNG},
     ["a.png", "b.png", "c.png", "-o", "T8.KTX2"], 2, ["3 inputs"], {"T8.KTX2": None}),
    ("a folder with missing ones above it", {"a.png": PNG}, ["a.png", "-o", "deep/er/est/"], 0, [],
     {"deep/er/est/a.dds": "dds"}),
    ("KTX2 files in missing folders", {"a.png": PNG, "b.png": PNG},
     ["a.png", "b.png", "-o", "k/l/*.ktx2"], 0, [], {"k/l/a.ktx2": "ktx2", "k/l/b.ktx2": "ktx2"}),
    ("-o '' for one input", {"a.png": PNG}, ["a.png", "-o", ""], 2, ["-o ''"], {"a.dds": None}),
    ("-o '' for several", {"a.png": PNG, "b.png": PNG}, ["a.png", "b.png", "-o", ""], 2, ["-o ''"],
     {"a.dds": None, "b.dds": None}),
    ("a DDS name of 255 bytes", {"a.png": PNG}, ["a.png", "-o", WIDE], 0, [], {WIDE: "dds"}),
    ("a KTX2 name of 255 bytes", {"a.png": PNG, "sub": FOLDER}, ["a.png", "-o", "sub/" + WIDE_KTX2],
     0, [], {"sub/" + WIDE_KTX2: "ktx2"}),
]

for number, (what, files, arguments, status, errors, after) in enumerate(PLACES):
    folder = scratch("place%d" % number)
    for name, content in files.items():
        if content is FOLDER:
            os.makedirs(os.path.join(folder, name), exist_ok=True)
        elif isinstance(content, tuple):
            os.link(os.path.join(folder, content[1]), os.path.join(folder, name))
        else:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
    result = run(*arguments, cwd=folder)
    lines = error_lines(result.stderr)
    check(result.returncode == status and len(lines) == len(errors) and
          all(any(piece in line for line in lines) for piece in errors),
          "%s: status %d, %r" % (what, result.returncode, result.stderr))
    for name, state in after.items():
        full = os.path.join(folder, name)
        if state is None:
            check(not os.path.exists(full), "%s: %s was made" % (what, name))
        elif state is FOLDER:
            check(os.path.isdir(full), "%s: no folder %s" % (what, name))
        elif state == "same":
            check(open(full, "rb").read() == PNG, "%s: %s was written over" % (what, name))
        else:
            try:
                (read_dds if state == "dds" else read_ktx2)(full)
            except Exception as error:  # noqa: BLE001 - missing or unreadable alike
                check(False, "%s: no %s file %s (%s)" % (what, state, name, error))
    check(not leftovers(folder), "%s: temporaries left: %s" % (what, leftovers(folder)))

# Baked again into the folder of its pictures, by a wildcard: the texture
# files there (the last run's, and a KTX2 from elsewhere) and the notes are
# passed over with a line each, and the pictures baked anew.
tex = scratch("rebake")
for name in ("smooth.png", "odd.png", "notes.txt"):
    shutil.copy(path(name), os.path.join(tex, name))
shutil.copy(os.path.join(path("ktx"), "odd.ktx2"), os.path.join(tex, "old.ktx2"))
skipped = {"notes.txt": "not a picture of a kind this program reads",
           "old.ktx2": "a KTX2 file, not a picture"}
for attempt in range(2):
    names = sorted(os.listdir(tex))
    for name in names:
        if name.endswith(".dds"):
            os.utime(os.path.join(tex, name), (0, 0))
    result = run(*[os.path.join(tex, n) for n in names], "-o", tex + "/")
    wanted = ["The file %s is skipped: %s" % (os.path.join(tex, n), skipped[n])
              for n in names if n in skipped]
    check(result.returncode == 0 and result.stderr == "" and result.stdout.splitlines() == wanted,
          "baked again (%d): status %d, %r %r" % (attempt, result.returncode, result.stdout,
                                                 result.stderr))
    check(sorted(os.listdir(tex)) == ["notes.txt", "odd.dds", "odd.png", "old.ktx2", "smooth.dds",
                                      "smooth.png"] and
          all(os.stat(os.path.join(tex, n)).st_mtime > 0 for n in ("odd.dds", "smooth.dds")),
          "baked again (%d): the folder holds %s" % (attempt, sorted(os.listdir(tex))))
    skipped.update({n: "a DDS file, not a picture" for n in ("odd.dds", "smooth.dds")})
result = run("--quiet", *[os.path.join(tex, n) for n in sorted(os.listdir(tex))], "-o", tex + "/")
check(result.returncode == 0 and result.stdout == "" and result.stderr == "",
      "--quiet baked again: %d %r %r" % (result.returncode, result.stdout, result.stderr))

# Inputs that are not regular files are refused unread, each with a line,
# and the others go on: a FIFO no one writes to, endless zeros. (A folder
# is an input of its pictures.)
fifo = os.path.join(scratch("special"), "pipe.png")
os.mkfifo(fifo)
SPECIALS = [(fifo, "a FIFO"), ("/dev/zero", "a character device")]
for number, (special, kind) in enumerate(SPECIALS):
    out = path("special%d" % number)
    process = subprocess.Popen([BAKE, special, path("smooth.png"), "-o", out],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=limited(address_space=NO_RUNAWAY))
    try:
        stdout, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
    check(process.returncode == 1 and
          stderr == "[ERROR] The file %s cannot be read: %s, not a regular file\n" % (special, kind)
          and os.path.exists(os.path.join(out, "smooth.dds")),
          "%s as an input: status %d, %r" % (kind, process.returncode, stderr))

# A reader's refusal names the file: put before a line that does not.
with open(path("jpeg.bmp"), "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 14 + 40 + 16, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 4, 16, 0, 0, 0, 0) + b"\0" * 16)
with open(path("three-bit.bmp"), "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 14 + 40 + 16, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 3, 0, 16, 0, 0, 0, 0) + b"\0" * 16)
with open(path("version3.pcx"), "wb") as f:
    header = bytearray(128)
    header[0:4] = b"\x0a\x03\x01\x08"
    struct.pack_into("<4H", header, 4, 0, 0, 1, 1)
    header[65] = 3
    struct.pack_into("<H", header, 66, 2)
    f.write(bytes(header) + b"\0" * 16)
with open(path("words.pcx"), "wb") as f:
    f.write(b"these are words, not a picture")
with open(path("short.png"), "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xff")
READER_LINES = [
    ("jpeg.bmp", "{0}: This bitmap loader does not support compressed files (yet)"),
    ("three-bit.bmp", "{0}: bitmap loader does not support this bit depth"),
    ("version3.pcx", "{0}: Only version 5 of the pcx file format is supported...."),
    # Lines that name the file already stay as they are.
    ("words.pcx", "{0} is not a pcx file!!"),
    ("short.png", "The file {0} ends too soon"),
]
for name, line in READER_LINES:
    result = run(path(name), "-o", path("reader.dds"))
    check(result.returncode == 1 and result.stderr == "[ERROR] %s\n" % line.format(path(name)),
          "%s: status %d, %r" % (name, result.returncode, result.stderr))

# Writes that fail end no run by a signal: a pipe whose reader is gone
# (SIGPIPE), a file larger than the limit on one (SIGXFSZ). Each is an
# error line, the other files are written, and no temporary is left.
Image.linear_gradient("L").resize((512, 512)).convert("RGB").save(path("large.png"))


def closed_pipe():
    """The writing end of a pipe whose reading end is closed."""
    reading, writing = os.pipe()
    os.close(reading)
    return writing


WRITE_FAULTS = [
    ("standard output a closed pipe", ["--verbose"], closed_pipe, None,
     "Standard output cannot be written: Broken pipe", ["large.dds", "smooth.dds"]),
    ("a limit on a file's size", [], lambda: subprocess.DEVNULL, 64 << 10,
     "The file {0}/large.dds cannot be written: cannot write it: File too large", ["smooth.dds"]),
]
for what, options, stdout, file_size, line, outputs in WRITE_FAULTS:
    out = scratch("fault-" + what.split()[-1])
    target = stdout()
    process = subprocess.Popen([BAKE, *options, path("large.png"), path("smooth.png"), "-o", out],
                               stdout=target, stderr=subprocess.PIPE, text=True,
                               preexec_fn=limited(file_size=file_size))
    if isinstance(target, int) and target > 0:
        os.close(target)
    _, stderr = process.communicate(timeout=120)
    check(process.returncode == 1 and stderr == "[ERROR] %s\n" % line.format(out),
          "%s: status %d, %r" % (what, process.returncode, stderr))
    check(sorted(os.listdir(out)) == outputs, "%s: the folder holds %s" % (what, os.listdir(out)))

# Memory that runs out fails the file it ran out for, and the others go on:
# a file of 1 GiB (sparse) under an address space of 256 MiB.
if SANITIZED:
    print("skipped under AddressSanitizer: running out of memory")
else:
    huge = path("huge.png")
    with open(huge, "wb") as f:
        f.truncate(1 << 30)
    out = scratch("memory")
    result = run(huge, path("smooth.png"), path("odd.png"), "-o", out,
                 preexec_fn=limited(address_space=256 << 20))
    check(result.returncode == 1 and
          result.stderr == "[ERROR] The file %s cannot be baked: ran out of memory\n" % huge,
          "out of memory: status %d, %r" % (result.returncode, result.stderr))
    check(sorted(os.listdir(out)) == ["odd.dds", "smooth.dds"],
          "out of memory: the folder holds %s" % os.listdir(out))
    os.remove(huge)

# ---- What it prints ----

result = run("--verbose", path("smooth.png"), path("translucent.png"), "-o", path("verbose"))
lines = result.stdout.splitlines()
check(len(lines) == 2 and all("PSNR" in line and "bytes" in line for line in lines) and
      any("BC3 sRGB" in line and "64x64" in line for line in lines),
      "--verbose printed %r" % result.stdout)


def on_terminal(*arguments):
    """What the tool prints on a terminal, and its status."""
    master, slave = pty.openpty()
    process = subprocess.Popen([BAKE, *arguments], stdout=slave, stderr=slave)
    os.close(slave)
    output = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    return process.wait(), output.decode(errors="replace")


status, output = on_terminal(path("smooth.png"), path("odd.png"), "-o", path("tty"))
check(status == 0 and "2 of 2 files written" in output, "on a terminal: %r" % output)
status, output = on_terminal("--quiet", path("smooth.png"), "-o", path("tty/quiet.dds"))
check(status == 0 and output == "", "--quiet on a terminal printed %r" % output)

# ---- Killed part-way: no partial file under a final name ----

def written(folder):
    """Whether a file is in folder under its final name."""
    return os.path.isdir(folder) and any(not n.startswith(".") for n in os.listdir(folder))


big = plasma(512, 512)
big.save(path("big.png"))
killed = path("killed")
random.seed(19)
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
    for attempt in range(3):
        shutil.rmtree(killed, ignore_errors=True)
        os.makedirs(killed)
        names = []
        for i in range(80):
            names.append(os.path.join(killed, "in%02d.png" % i))
            if not os.path.exists(names[-1]):
                os.link(path("big.png"), names[-1])
        out = os.path.join(killed, "out")
        # One CPU, so that the batch (about 2 s) is surely stopped part-way.
        process = subprocess.Popen(["taskset", "-c", "0", BAKE, *names, "-o", out],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Stopped once the first file is in, however busy the machine.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process.poll() is None and not written(out):
            time.sleep(0.01)
        time.sleep(random.uniform(0.0, 0.2))
        process.send_signal(sig)
        _, stderr = process.communicate()
        status = process.returncode
        finals = [n for n in os.listdir(out) if not n.startswith(".")]
        temporaries = [n for n in os.listdir(out) if n.startswith(".")]
        partial = []
        for name in finals:
            try:
                read_dds(os.path.join(out, name))
            except Exception:  # noqa: BLE001 - any failure to parse is partial
                partial.append(name)
        check(status == -sig, "%s: status %d" % (sig.name, status))
        check(not partial, "%s: partial files under final names: %s" % (sig.name, partial))
        check(0 < len(finals) < 80 or sig == signal.SIGKILL,
              "%s: %d files written, the kill came outside the run" % (sig.name, len(finals)))
        if sig != signal.SIGKILL:
            check(not temporaries, "%s left temporaries: %s" % (sig.name, temporaries))

finish()
