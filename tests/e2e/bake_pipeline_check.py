"""End-to-end checks of quillmere-bake as build pipelines use it, the real
binary on pictures made here: both forms of options and the names it
suggests, the same bytes on any number of threads and from any folder,
--version and the KTX2 writer keys, the cache (hits, misses, broken entries,
two processes writing one entry), inputs from folders, -r and @lists, output
names that keep endings apart, the mip options, and --report's JSON.
"""
import argparse
import json
import math
import os
import random
import shutil
import struct
import subprocess
import time

from e2e_support import check, finish

from PIL import Image

parser = argparse.ArgumentParser()
parser.add_argument("--bake", required=True)
parser.add_argument("--out", required=True)
args = parser.parse_args()
BAKE = os.path.abspath(args.bake)
OUT = args.out
shutil.rmtree(OUT, ignore_errors=True)
os.makedirs(OUT)


def run(*arguments, **options):
    return subprocess.run([BAKE, *arguments], capture_output=True, text=True, **options)


def path(*names):
    return os.path.join(OUT, *names)


def scratch(name):
    folder = path(name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def read(name):
    with open(name, "rb") as f:
        return f.read()


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(root, n), folder)
                  for root, _, names in os.walk(folder) for n in names)


def smooth(width, height, seed=0):
    """A smooth picture, as photos are to an encoder, one unlike another by seed."""
    img = Image.new("RGB", (width, height))
    img.putdata([(int(127 + 127 * math.sin(x / 9.0 + y / 13.0 + seed)),
                  int(127 + 127 * math.sin(x / 7.0 - seed) * math.cos(y / 11.0)),
                  int(127 + 127 * math.cos((x + y) / 15.0 + seed)))
                 for y in range(height) for x in range(width)])
    return img


smooth(96, 64).save(path("smooth.png"))
smooth(96, 64, 1).save(path("other.png"))
smooth(256, 256, 2).save(path("square.png"))


def texture_shape(name):
    """(width, height, levels) of a DDS or KTX2 file."""
    data = read(name)
    if data[:4] == b"DDS ":
        height, width = struct.unpack_from("<2I", data, 12)
        return width, height, struct.unpack_from("<I", data, 28)[0] or 1
    width, height = struct.unpack_from("<2I", data, 20)
    return width, height, struct.unpack_from("<I", data, 40)[0]


def ktx2_keys(name):
    data = read(name)
    offset, length = struct.unpack_from("<2I", data, 56)
    kvd, keys = data[offset:offset + length], {}
    while kvd:
        size = struct.unpack_from("<I", kvd)[0]
        key, value = kvd[4:4 + size].split(b"\0")[:2]
        keys[key.decode()] = value.decode()
        kvd = kvd[(4 + size + 3) // 4 * 4:]
    return keys


def rgba8_levels(name):
    """Each level of an RGBA8 DDS as (width, height, bytes)."""
    data = read(name)
    width, height, levels = texture_shape(name)
    offset = 148 if data[84:88] == b"DX10" else 128
    out = []
    for _ in range(levels):
        size = width * height * 4
        out.append((width, height, data[offset:offset + size]))
        offset += size
        width, height = max(1, width // 2), max(1, height // 2)
    return out


# ---- Options in both forms, and the names suggested for misspelt ones ----

FORMS = [
    (["--format", "bc3"], ["--format=bc3"]),
    (["--mip-levels", "3", "--linear"], ["--mip-levels=3", "--linear"]),
    (["--max-size", "32"], ["--max-size=32"]),
    (["--mip-filter", "mitchell", "--quality", "high"], ["--mip-filter=mitchell", "--quality=high"]),
]
for spaced, joined in FORMS:
    a, b = path("form-a.dds"), path("form-b.dds")
    first, second = run(*spaced, path("smooth.png"), "-o", a), run(*joined, path("smooth.png"), "-o", b)
    check(first.returncode == 0 and second.returncode == 0 and read(a) == read(b),
          "%s and %s: %d %d, same bytes %s" % (spaced, joined, first.returncode, second.returncode,
                                               os.path.exists(b) and read(a) == read(b)))

# (arguments, a piece of the one [ERROR] line)
MISSPELT = [
    (["--formt", "bc3"], "unknown option --formt (--format?)"),
    (["--format", "bc6"], "--format bc6: no such format (bc1?); one of bc1, bc3, bc4, bc5"),
    (["--format=rgb8"], "(rgba8?)"),
    (["--mip-levles=3"], "(--mip-levels?)"),
    (["--no-mipmap"], "(--no-mipmaps?)"),
    (["--verbos"], "(--verbose?)"),
    (["--quiet=yes"], "--quiet takes no value"),
    (["--threads", "0"], "--threads 0: not a whole number of 1 to"),
    (["--threads=many"], "--threads many"),
    (["--mip-levels", "18"], "--mip-levels 18: not a whole number of 1 to 17"),
    (["--keep-coverage", "1.5"], "--keep-coverage 1.5"),
    (["--keep-coverage", "0.5", "--format", "bc1"], "bc1 keeps no alpha"),
    (["--format"], "--format needs F"),
    (["--quality", "hgh"], "--quality hgh: no such quality (high?)"),
    (["--mip-filter=mitchel"], "--mip-filter mitchel: no such filter (mitchell?)"),
]
for arguments, piece in MISSPELT:
    result = run(path("smooth.png"), "-o", path("misspelt.dds"), *arguments)
    lines = [l for l in result.stderr.splitlines() if l.startswith("[ERROR] ")]
    check(result.returncode == 2 and len(lines) == 1 and piece in lines[0] and
          not os.path.exists(path("misspelt.dds")),
          "%s: status %d, %r" % (arguments, result.returncode, result.stderr))

# The usage text lists the formats from the table the parser reads.
usage = run("--help").stdout
check(all(" %s " % f in usage for f in ("bc1", "bc3", "bc4", "bc5", "rgba8")) and
      "--name=VALUE" in usage, "--help: %r" % usage[-600:])

# ---- The same bytes on any number of threads, from any folder ----

for ending in ("dds", "ktx2"):
    outputs = []
    for number, threads in enumerate(("1", "3", "16")):
        folder = scratch("same%d-%s" % (number, ending))
        shutil.copy(path("square.png"), os.path.join(folder, "in.png"))
        result = run("--threads", threads, "in.png", "-o", "out." + ending, cwd=folder)
        check(result.returncode == 0, "--threads %s: %r" % (threads, result.stderr))
        outputs.append(read(os.path.join(folder, "out." + ending)))
    check(outputs[0] == outputs[1] == outputs[2],
          "%s: other bytes on other thread counts or folders" % ending)
    check(b"same" not in outputs[0] and b"in.png" not in outputs[0] and OUT.encode() not in outputs[0],
          "%s: a path in the file" % ending)

# ---- --version, and the writer's keys in KTX2 files ----

result = run("--version")
lines = result.stdout.splitlines()
check(result.returncode == 0 and len(lines) == 2 and lines[0].startswith("quillmere-bake ") and
      lines[1].startswith("encode library "), "--version: %r" % result.stdout)
version, library = lines[0].split()[-1], lines[1].split()[-1]
for options, params in ((["--linear"], "--format bc1 --linear"),
                        (["--format=bc3", "--mip-levels=2", "--flip"],
                         "--format bc3 --srgb --flip --mip-levels 2"),
                        (["--format=bc7", "--quality=high", "--mip-filter=mitchell"],
                         "--format bc7 --srgb --mip-filter mitchell --quality high")):
    run(*options, path("smooth.png"), "-o", path("keys.ktx2"))
    keys = ktx2_keys(path("keys.ktx2"))
    check(keys.get("KTXwriter") == "quillmere-bake %s (encode library %s)" % (version, library) and
          keys.get("KTXwriterScParams") == params,
          "%s: the KTX2 keys are %r" % (options, keys))

# ---- The cache ----

cache = path("cache")
reference = path("reference.dds")
run(path("square.png"), "-o", reference)


def bake_cached(output, *extra, env=None):
    report = path("cache-report.json")
    result = run("--cache", cache, "--report", report, *extra, path("square.png"), "-o", output,
                 env=env)
    state = None
    if result.returncode == 0:
        state = json.load(open(report))["outputs"][0]["cache"]
    return result, state


def entries():
    return [n for n in files_under(cache) if n.endswith(".qbc")]


shutil.rmtree(cache, ignore_errors=True)
result, state = bake_cached(path("c1.dds"))
check(result.returncode == 0 and state == "miss" and len(entries()) == 1,
      "the first bake: %d %s %s" % (result.returncode, state, entries()))
result, state = bake_cached(path("c2.dds"))
check(state == "hit" and read(path("c2.dds")) == read(reference), "the second bake: %s" % state)
# Another option is another entry; the environment names the cache too.
result, state = bake_cached(path("c3.dds"), "--linear")
check(state == "miss" and len(entries()) == 2, "another option: %s %s" % (state, entries()))
environment = dict(os.environ, QUILLMERE_BAKE_CACHE=cache)
result = run("--report", path("env.json"), path("square.png"), "-o", path("c4.dds"), env=environment)
check(json.load(open(path("env.json")))["outputs"][0]["cache"] == "hit",
      "QUILLMERE_BAKE_CACHE: %r" % result.stderr)

# A hit links the entry's output into place (one file system here), made
# now as far as a build system can tell.
shutil.rmtree(cache, ignore_errors=True)
bake_cached(path("c5.dds"))
header = os.path.join(cache, entries()[0])
stored = header[:-len(".qbc")] + ".out"
before = time.time() - 1
result, state = bake_cached(path("c6.dds"))
check(state == "hit" and os.stat(path("c6.dds")).st_ino == os.stat(stored).st_ino and
      os.stat(path("c6.dds")).st_mtime >= before, "a hit: %s, not the entry's file or not new" % state)
# Written over in place, as a linked output may be, the entry is no entry.
with open(path("c6.dds"), "r+b") as f:
    f.seek(200)
    f.write(b"\xff\xff")
result, state = bake_cached(path("c7.dds"))
check(state == "miss" and read(path("c7.dds")) == read(reference) and read(stored) == read(reference),
      "an entry written over through its link: %s" % state)

# A broken entry is no entry: baked again, the output right, the entry
# whole again.
whole = {header: read(header), stored: read(stored)}
BROKEN = [
    (header, "short", whole[header][:len(whole[header]) // 2]),
    (header, "empty", b""),
    (header, "of another header", b"XBAKE" + whole[header][5:]),
    (header, "failing its notes' check", whole[header][:-3] + b"?" + whole[header][-2:]),
    (header, "longer", whole[header] + b"\0"),
    (stored, "short", whole[stored][:len(whole[stored]) // 2]),
    (stored, "failing its check", whole[stored][:-10] + bytes([whole[stored][-10] ^ 1]) +
     whole[stored][-9:]),
    (stored, "longer", whole[stored] + b"\0"),
    (stored, "missing", None),
]
for name, what, damaged in BROKEN:
    os.remove(name)
    if damaged is not None:
        with open(name, "wb") as f:
            f.write(damaged)
    result, state = bake_cached(path("c8.dds"))
    check(result.returncode == 0 and state == "miss" and read(path("c8.dds")) == read(reference) and
          all(read(n) == whole[n] for n in whole),
          "a cache entry %s (%s): %d %s, rewritten %s" % (
              what, os.path.basename(name)[-3:], result.returncode, state,
              all(os.path.exists(n) and read(n) == whole[n] for n in whole)))

# Two processes baking one input into one cache at once: both write the
# right file, one entry stays, and no temporary.
for attempt in range(8):
    shutil.rmtree(cache, ignore_errors=True)
    processes = [subprocess.Popen([BAKE, "--cache", cache, "--threads", "2", path("square.png"),
                                   "-o", path("both%d.dds" % n)], stderr=subprocess.PIPE)
                 for n in range(2)]
    said = [p.communicate()[1] for p in processes]
    statuses = [p.returncode for p in processes]
    names = files_under(cache)
    check(statuses == [0, 0] and said == [b"", b""] and read(path("both0.dds")) ==
          read(reference) == read(path("both1.dds")) and
          [n.rsplit(".", 1)[1] for n in names] == ["out", "qbc"],
          "two writers at once: %s %s, the cache holds %s" % (statuses, said, names))

# ---- Inputs: folders, -r, @lists ----

tree = scratch("tree")
os.makedirs(os.path.join(tree, "sub", "deeper"))
shutil.copy(path("smooth.png"), os.path.join(tree, "a.png"))
shutil.copy(path("other.png"), os.path.join(tree, "sub", "a.png"))
shutil.copy(path("smooth.png"), os.path.join(tree, "sub", "deeper", "b.png"))
with open(os.path.join(tree, "notes.txt"), "w") as f:
    f.write("no picture\n")
out = path("tree-out")
result = run("-r", tree, "-o", out)
check(result.returncode == 0 and files_under(out) == ["a.dds", "sub/a.dds", "sub/deeper/b.dds"],
      "-r: %d %r, wrote %s" % (result.returncode, result.stderr, files_under(out)))
check(texture_shape(os.path.join(out, "sub/a.dds"))[:2] == (96, 64), "-r: sub/a.dds")
shutil.rmtree(out)
result = run(tree, "-o", out)
check(result.returncode == 0 and files_under(out) == ["a.dds"],
      "a folder without -r: %d %r, wrote %s" % (result.returncode, result.stderr,
                                                 files_under(out)))
# Into the folder of the pictures, twice: the textures written there are
# never taken as inputs.
for attempt in range(2):
    result = run("-r", "--keep-ending", tree, "-o", tree)
    check(result.returncode == 0 and result.stdout == "" and files_under(tree) == [
        "a.png", "a.png.dds", "notes.txt", "sub/a.png", "sub/a.png.dds", "sub/deeper/b.png",
        "sub/deeper/b.png.dds"], "baked into its own folder (%d): %r, %s" % (
            attempt, result.stderr, files_under(tree)))

listed = path("list.txt")
with open(listed, "w") as f:
    f.write("%s\n\n%s\n" % (path("smooth.png"), path("other.png")))
out = path("list-out")
result = run("@" + listed, "-o", out)
check(result.returncode == 0 and files_under(out) == ["other.dds", "smooth.dds"],
      "@list: %d %r, wrote %s" % (result.returncode, result.stderr,
                                  files_under(out) if os.path.isdir(out) else None))
result = run("@" + path("no-such-list"), "-o", out)
check(result.returncode == 2 and "no-such-list cannot be read" in result.stderr,
      "a missing @list: %d %r" % (result.returncode, result.stderr))

# One input's output in a folder not there yet.
result = run(path("smooth.png"), "-o", path("made", "for", "it.dds"))
check(result.returncode == 0 and os.path.exists(path("made", "for", "it.dds")),
      "-o into missing folders: %r" % result.stderr)

# a.png and a.jpg: refused naming both, or kept apart by --keep-ending.
endings = scratch("endings")
Image.open(path("smooth.png")).save(os.path.join(endings, "a.png"))
Image.open(path("other.png")).save(os.path.join(endings, "a.jpg"), quality=95)
out = path("endings-out")
result = run(endings, "-o", out)
check(result.returncode == 2 and "%s/a.jpg and %s/a.png would both be written to %s/a.dds" % (
    endings, endings, out) in result.stderr and "--keep-ending" in result.stderr and
    not os.path.exists(os.path.join(out, "a.dds")),
    "a.png and a.jpg: %d %r" % (result.returncode, result.stderr))
result = run("--keep-ending", endings, "-o", out)
check(result.returncode == 0 and files_under(out) == ["a.jpg.dds", "a.png.dds"],
      "--keep-ending: %d %r" % (result.returncode, result.stderr))

# ---- Mip options: levels counted in the output ----

# (options, input, (width, height, levels) written)
MIPS = [
    ([], "smooth.png", (96, 64, 7)),
    (["--mip-levels", "3"], "smooth.png", (96, 64, 3)),
    (["--mip-levels", "17"], "smooth.png", (96, 64, 7)),
    (["--mip-min-size", "16"], "smooth.png", (96, 64, 3)),  # 96x64, 48x32, 24x16
    (["--mip-min-size", "100"], "smooth.png", (96, 64, 1)),
    (["--max-size", "32"], "smooth.png", (24, 16, 5)),
    (["--max-size", "100"], "square.png", (64, 64, 7)),  # a power of two stays one
    (["--max-size", "256"], "square.png", (256, 256, 9)),
    (["--max-size", "64", "--mip-levels", "2"], "square.png", (64, 64, 2)),
    (["--no-mipmaps", "--max-size", "128"], "square.png", (128, 128, 1)),
]
for options, source, shape in MIPS:
    for ending in ("dds", "ktx2"):
        name = path("mips." + ending)
        result = run(*options, path(source), "-o", name)
        check(result.returncode == 0 and texture_shape(name) == shape,
              "%s %s -> %s: %d %r, %s" % (options, source, ending, result.returncode,
                                          result.stderr, result.returncode == 0 and
                                          texture_shape(name)))
# --max-size filters as the chain does: its level 0 is the chain's level 2.
run("--format", "rgba8", path("square.png"), "-o", path("chain.dds"))
run("--format", "rgba8", "--max-size", "64", path("square.png"), "-o", path("shrunk.dds"))
check(rgba8_levels(path("shrunk.dds"))[0] == rgba8_levels(path("chain.dds"))[2],
      "--max-size 64: level 0 is not the chain's 64x64 level")

# --keep-coverage: alpha-tested leaves, a third of the texels opaque, with
# edges a texel or two soft; filtered, the smaller levels lose them, kept,
# they cover a third all the way down.
random.seed(7)
phases = [random.uniform(0, 6.3) for _ in range(3)]
field = [math.sin(x * 0.7 + phases[0]) * math.sin(y * 0.9 + phases[1]) +
         0.5 * math.sin((x + y) * 0.45 + phases[2]) for y in range(64) for x in range(64)]
edge = sorted(field)[int(len(field) * 0.67)]
dots = Image.new("RGBA", (64, 64))
dots.putdata([(40, 160, 40, max(0, min(255, int(128 + 600 * (f - edge))))) for f in field])
dots.save(path("dots.png"))


def coverages(name, reference=0.5):
    """Each level's coverage down to 4x4, and the texels it has."""
    threshold = int(reference * 255 + 0.999)
    return [(sum(1 for i in range(3, len(data), 4) if data[i] >= threshold) / (w * h), w * h)
            for w, h, data in rgba8_levels(name)[:5]]


run("--format", "rgba8", "--linear", path("dots.png"), "-o", path("faded.dds"))
run("--format", "rgba8", "--linear", "--keep-coverage", "0.5", path("dots.png"), "-o",
    path("kept.dds"))
faded, kept = coverages(path("faded.dds")), coverages(path("kept.dds"))
# Within a texel of level 0's coverage, and a little more.
check(abs(faded[0][0] - 0.33) < 0.03 and
      all(abs(c - kept[0][0]) <= 0.02 + 1 / texels for c, texels in kept),
      "--keep-coverage 0.5: coverage by level %s" % kept)
check(any(abs(c - faded[0][0]) > 0.1 for c, _ in faded),
      "leaves without --keep-coverage: %s" % faded)
# In BC3 too, chosen for it where no format is given, and sRGB.
result = run("--keep-coverage=0.5", "--report", path("dots.json"), path("dots.png"), "-o",
             path("dots.dds"))
check(result.returncode == 0 and
      json.load(open(path("dots.json")))["outputs"][0]["format"] == "BC3 sRGB",
      "--keep-coverage alone: %d %r" % (result.returncode, result.stderr))

# ---- --report and --verbose ----

Image.new("RGBA", (32, 32), (200, 100, 50, 128)).save(path("translucent.png"))
report = path("report.json")
result = run("--report", report, "--cache", path("report-cache"), path("smooth.png"),
             path("translucent.png"), path("missing.png"), "-o", path("report-out"))
check(result.returncode == 1, "a report with a missing input: status %d" % result.returncode)
outputs = {os.path.basename(o["input"]): o for o in json.load(open(report))["outputs"]}
first = outputs.get("smooth.png", {})
check(first.get("format") == "BC1 sRGB" and first.get("container") == "DDS (DX10)" and
      first.get("levels") == 7 and (first.get("width"), first.get("height")) == (96, 64) and
      first.get("bytes") == os.path.getsize(path("report-out", "smooth.dds")) and
      first.get("cache") == "miss" and first.get("seconds", -1) >= 0 and
      len(first.get("psnr", [])) == 7 and all(set(p) == {"rgb"} for p in first["psnr"]) and
      first["psnr"][0]["rgb"] > 30,
      "the report of smooth.png: %r" % first)
second = outputs.get("translucent.png", {})
# One colour and one alpha: every level of blocks close to its source.
check(second.get("format") == "BC3 sRGB" and len(second.get("psnr", [])) == 6 and
      all(set(p) == {"rgb", "a"} for p in second["psnr"]) and
      all(v is None or v > 40 for p in second["psnr"] for v in p.values()),
      "the report of translucent.png: %r" % second)
check("missing.png" in outputs and "No such file" in outputs["missing.png"].get("error", ""),
      "the report of a missing input: %r" % outputs.get("missing.png"))
result = run("--report", report, "--verbose", "--cache", path("report-cache"),
             path("smooth.png"), "-o", path("report-out"))
again = json.load(open(report))["outputs"][0]
check(again.get("cache") == "hit" and again.get("psnr") == first.get("psnr"),
      "the report of a hit: %r" % again)
check("96x64 BC1 sRGB" in result.stdout and "level 6 rgb" in result.stdout and
      "from the cache" in result.stdout, "--verbose printed %r" % result.stdout)

# ---- Cube maps ----

FACES = [(255, 0, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (0, 0, 255), (255, 255, 0)]
# Where each face (+X, -X, +Y, -Y, +Z, -Z) lies in a layout, in faces, and
# whether it is turned half a turn.
LAYOUTS = {
    "horizontal cross": ((4, 3), [(2, 1), (0, 1), (1, 0), (1, 2), (1, 1), (3, 1)], None),
    "vertical cross": ((3, 4), [(2, 1), (0, 1), (1, 0), (1, 2), (1, 1), (1, 3)], 5),
    "strip": ((6, 1), [(i, 0) for i in range(6)], None),
    "column": ((1, 6), [(0, i) for i in range(6)], None),
}
SIDE = 8


def face_picture(colour, turned=False):
    """A face of one colour with a white texel at its top left (bottom right
    when turned), so that a face put in upside down is told."""
    face = Image.new("RGB", (SIDE, SIDE), colour)
    face.putpixel((SIDE - 1, SIDE - 1) if turned else (0, 0), (255, 255, 255))
    return face


def cube_faces(name):
    """Level 0 of each face of an RGBA8 cube map, DDS or KTX2, and the level count."""
    data = read(name)
    width, height, levels = texture_shape(name)
    sizes = [max(1, width >> l) * max(1, height >> l) * 4 for l in range(levels)]
    if data[:4] == b"DDS ":
        caps2 = struct.unpack_from("<I", data, 112)[0]
        assert caps2 == 0xFE00, hex(caps2)
        offset = 148 if data[84:88] == b"DX10" else 128
        return [data[offset + f * sum(sizes):offset + f * sum(sizes) + sizes[0]]
                for f in range(6)], levels
    assert struct.unpack_from("<I", data, 36)[0] == 6
    offset = struct.unpack_from("<Q", data, 80)[0]
    return [data[offset + f * sizes[0]:offset + (f + 1) * sizes[0]] for f in range(6)], levels


def expected_face(colour):
    return face_picture(colour).convert("RGBA").tobytes()


for f, colour in enumerate(FACES):
    face_picture(colour).save(path("face%d.png" % f))
six = [path("face%d.png" % f) for f in range(6)]
for ending in ("dds", "ktx2"):
    name = path("six." + ending)
    result = run("--cube", "--format", "rgba8", "--linear", *six, "-o", name)
    if check(result.returncode == 0, "--cube of six files: %d %r" % (result.returncode, result.stderr)):
        faces, levels = cube_faces(name)
        check(levels == 4 and faces == [expected_face(c) for c in FACES],
              "--cube of six files into %s: faces out of order or wrong, %d levels" % (ending, levels))
for layout, ((columns, rows), places, turned) in LAYOUTS.items():
    picture = Image.new("RGB", (columns * SIDE, rows * SIDE), (40, 40, 40))
    for f, (column, row) in enumerate(places):
        picture.paste(face_picture(FACES[f], f == turned), (column * SIDE, row * SIDE))
    picture.save(path("cross.png"))
    for ending in ("dds", "ktx2"):
        name = path("cross." + ending)
        result = run("--cube", "--format=rgba8", "--linear", path("cross.png"), "-o", name)
        if check(result.returncode == 0, "--cube of a %s: %d %r" % (layout, result.returncode,
                                                                    result.stderr)):
            faces, _ = cube_faces(name)
            wrong = [f for f in range(6) if faces[f] != expected_face(FACES[f])]
            check(not wrong, "--cube of a %s into %s: faces %s wrong" % (layout, ending, wrong))
# In BC1 by default, and its report.
result = run("--cube", "--report", path("cube.json"), *six, "-o", path("cube.dds"))
cube = json.load(open(path("cube.json")))["outputs"][0] if result.returncode == 0 else {}
check(cube.get("format") == "BC1 sRGB" and cube.get("container") == "DDS (DX10), cube map" and
      cube.get("levels") == 4, "--cube's report: %r %r" % (cube, result.stderr))
# What cannot be a cube map: status 2, or 1 for pictures of other shapes.
smooth(SIDE * 2, SIDE * 2).save(path("larger.png"))
smooth(SIDE * 5, SIDE).save(path("five.png"))
CUBE_REFUSALS = [
    (six[:5], 2, "--cube takes six pictures"),
    (six[:5] + [path("larger.png")], 1, "larger.png is 16x16: the faces of a cube map are squares"),
    ([path("five.png")], 1, "five.png is 40x8: no cross"),
    (["--array"] + six, 2, "--array: texture arrays are not made"),
]
for arguments, status, piece in CUBE_REFUSALS:
    result = run("--cube", *arguments, "-o", path("refused.dds"))
    check(result.returncode == status and piece in result.stderr and
          not os.path.exists(path("refused.dds")),
          "%s: %d %r" % (arguments[-1], result.returncode, result.stderr))

finish()
