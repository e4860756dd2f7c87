#!/usr/bin/env bash
# Baking in a build: 256 pictures of 1024x1024 (PNG, ImageMagick's fractal
# plasma, each of its own seed) to BC1 DDS with full chains, three ways:
#   tool         quillmere-bake once over the folder, on every CPU;
#   ninja        a project of quillmere_bake_textures() (one command a
#                picture, --threads 1 each) built with ninja -j(CPUs);
#   ninja, cache the same with --cache, built once to fill the cache, then
#                cleaned (ninja -t clean) and built again: hits only.
# Each is timed from a synced disk, the ways in turn, BAKE_BUILD_BENCH_ROUNDS
# times (default 3), and the medians printed. Also what a remote cache would trade
# for a file: its output's bytes against the CPU time of its bake.
#
#   bench/bake_build_bench.sh BUILD_DIR    (a build of this tree; installed
#                                           into BAKE_BUILD_BENCH_DIR/prefix)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: bench/bake_build_bench.sh BUILD_DIR}
WORK=${BAKE_BUILD_BENCH_DIR:-$BUILD/bake-build-bench}
mkdir -p "$WORK/in"
WORK=$(cd "$WORK" && pwd)
CPUS=$(nproc)
COUNT=256
ROUNDS=${BAKE_BUILD_BENCH_ROUNDS:-3}
PYTHON=/usr/bin/python3
mkdir -p "$WORK/in"

# Inputs, made once, on every CPU.
seq -w 1 "$COUNT" | xargs -P"$CPUS" -I{} sh -c \
  '[ -f "$1/in/p$2.png" ] || convert-im6.q16 -seed "$2" -size 1024x1024 plasma:fractal \
     -blur 0x0.8 -depth 8 "$1/in/p$2.png"' - "$WORK" {}

cmake --build "$BUILD" --target quillmere-bake >/dev/null
rm -rf "$WORK/prefix"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
BAKE=$WORK/prefix/bin/quillmere-bake

# The project: every picture of the folder, cached or not.
mkdir -p "$WORK/project"
cat >"$WORK/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(BakeBuildBench LANGUAGES C)
find_package(Quillmere CONFIG REQUIRED)
file(GLOB pictures "$WORK/in/*.png")
quillmere_bake_textures(TARGET textures OUTPUT_DIR textures BASE_DIR "$WORK/in"
  SOURCES \${pictures} OPTIONS \${BENCH_OPTIONS})
CMAKE

seconds() { date +%s.%N; }
# Runs "$@", from a synced disk; prints the seconds it took and the CPU
# seconds of it and its children (the machine is shared: the CPU time is
# what another load does not move).
timed() {
  local times
  sync
  /usr/bin/time -o "$WORK/time" -f "%e %U %S" "$@" >/dev/null 2>&1
  times=$(tail -1 "$WORK/time")
  "$PYTHON" -c "import sys; w, u, s = map(float, sys.argv[1:]); print('%.2f:%.2f' % (w, u + s))" \
    $times
}

configure() {
  rm -rf "$WORK/$1"
  cmake -S "$WORK/project" -B "$WORK/$1" -G Ninja -DCMAKE_PREFIX_PATH="$WORK/prefix" \
    -DBENCH_OPTIONS="$2" >/dev/null
}

# The ways in turn, ROUNDS times (the machine is shared: medians).
tool=() ninja=() filling=() hits=()
for round in $(seq "$ROUNDS"); do
  rm -rf "$WORK/tool-out"
  tool+=("$(timed "$BAKE" --quiet "$WORK/in" -o "$WORK/tool-out/")")
  configure plain ""
  ninja+=("$(timed ninja -C "$WORK/plain" -j"$CPUS")")
  rm -rf "$WORK/cache"
  configure cached "--cache;$WORK/cache"
  filling+=("$(timed ninja -C "$WORK/cached" -j"$CPUS")")
  ninja -C "$WORK/cached" -t clean >/dev/null
  hits+=("$(timed ninja -C "$WORK/cached" -j"$CPUS")")
done
entries=$(find "$WORK/cache" -name '*.qbc' | wc -l)
# One file's bake on one CPU, and its output's bytes.
one=$(timed "$BAKE" --threads 1 "$WORK/in/p001.png" -o "$WORK/one.dds")
bytes=$(stat -c %s "$WORK/one.dds")
if ! cmp -s "$WORK/one.dds" "$WORK/plain/textures/p001.dds" ||
  ! cmp -s "$WORK/one.dds" "$WORK/cached/textures/p001.dds" ||
  ! cmp -s "$WORK/one.dds" "$WORK/tool-out/p001.dds"; then
  echo "The three ways wrote other bytes" >&2
  exit 1
fi

"$PYTHON" - "${tool[*]}" "${ninja[*]}" "${filling[*]}" "${hits[*]}" "$entries" "$one" "$bytes" \
  "$COUNT" "$CPUS" "$(cut -d' ' -f1 /proc/loadavg)" <<'PY'
import statistics
import sys
def medians(runs):
    pairs = [tuple(map(float, r.split(":"))) for r in runs.split()]
    return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)
tool, ninja, filling, hits = (medians(a) for a in sys.argv[1:5])
rounds = len(sys.argv[1].split())
entries, one, size = int(sys.argv[5]), float(sys.argv[6].split(":")[0]), int(sys.argv[7])
count, cpus, load = int(sys.argv[8]), int(sys.argv[9]), sys.argv[10]
print("%d pictures of 1024x1024 to BC1 DDS, the median of %d rounds (load average %s at the end):"
      % (count, rounds, load))
print()
print("| way | seconds | CPU seconds | files/s | seconds against the tool |")
print("|---|---|---|---|---|")
for name, (wall, cpu) in (("quillmere-bake, every CPU", tool),
                          ("ninja -j%d, --threads 1 each" % cpus, ninja),
                          ("ninja, filling the cache", filling),
                          ("ninja after a clean, cache hits (%d entries)" % entries, hits)):
    print("| %s | %.2f | %.2f | %.0f | %.2fx |" % (name, wall, cpu, count / wall, wall / tool[0]))
print()
print("Cached rebuild %.1fx faster than the ninja bake (%.1fx less CPU time). One file baked on "
      "one CPU: %.0f ms for %d bytes of DDS: a remote cache saves that CPU time for a download of "
      "%.2f MB, worth it over a link faster than %.0f Mbit/s (%.1f MB/s)."
      % (ninja[0] / hits[0], ninja[1] / hits[1], one * 1000, size, size / 1e6,
         size * 8 / 1e6 / one, size / 1e6 / one))
PY
