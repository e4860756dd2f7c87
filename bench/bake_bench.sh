#!/usr/bin/env bash
# quillmere-bake against nvcompress (libnvtt-bin), default and -fast, on the
# same pictures: a batch of 32 photo-like 1024x1024 PNG files (ImageMagick's
# fractal plasma, softened) to BC1 DDS with full chains, the same to BC3,
# and to BC5 as normal maps; and one 4096x4096 picture to BC1. "Parallel"
# is quillmere-bake once over the batch against nvcompress one file a
# process under xargs -P(CPUs); "one at a time" is one process a file,
# one after another, for both. PSNR: RGB (RG for BC5) of level 0 against
# the source, as Pillow decodes the DDS (bench/bake_psnr.py), the mean over
# the batch.
#
#   bench/bake_bench.sh [BAKE_BINARY]     BAKE_BENCH_SERIAL=0 leaves out the
#                                         one-at-a-time runs
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BAKE=${1:-$ROOT/build-bench/tools/bake/quillmere-bake}
WORK=${BAKE_BENCH_DIR:-$ROOT/build-bench/bake-bench}
CPUS=$(nproc)  # the CPUs this shell may run on
SERIAL=${BAKE_BENCH_SERIAL:-1}
PYTHON=/usr/bin/python3
mkdir -p "$WORK/in" "$WORK/big"

# Inputs, made once.
for i in $(seq -w 1 32); do
  [ -f "$WORK/in/photo$i.png" ] ||
    convert-im6.q16 -seed "$i" -size 1024x1024 plasma:fractal -blur 0x0.8 -depth 8 \
      "$WORK/in/photo$i.png"
done
[ -f "$WORK/big/big.png" ] ||
  convert-im6.q16 -seed 99 -size 4096x4096 plasma:fractal -blur 0x0.8 -depth 8 \
    "$WORK/big/big.png"

seconds() { date +%s.%N; }
elapsed() { "$PYTHON" -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$@"; }

# run NAME SOURCES: the command in "$@" after --, timed, its outputs in
# $WORK/out/NAME. Prints "seconds psnr".
measure() {
  local name=$1 sources=$2 bands=$3 start end
  shift 3
  rm -rf "$WORK/out/$name"
  mkdir -p "$WORK/out/$name"
  # Every file on disk first: quillmere-bake syncs each file it writes, and
  # a sync would otherwise wait for whatever the run before left unwritten.
  sync
  start=$(seconds)
  OUT="$WORK/out/$name" "$@" >/dev/null 2>&1
  end=$(seconds)
  echo "$(elapsed "$start" "$end") $("$PYTHON" "$ROOT/bench/bake_psnr.py" "$sources" \
    "$WORK/out/$name" "$bands")"
}
export BAKE

ours_parallel() { "$BAKE" $OURS "$SOURCES"/*.png -o "$OUT/"; }
ours_serial() { for f in "$SOURCES"/*.png; do "$BAKE" $OURS "$f" -o "$OUT/$(basename "$f" .png).dds"; done; }
nv_parallel() {
  ls "$SOURCES"/*.png | xargs -P"$CPUS" -I{} sh -c \
    'nvcompress '"$NV"' "$1" "$2/$(basename "$1" .png).dds"' - {} "$OUT"
}
nv_serial() { for f in "$SOURCES"/*.png; do nvcompress $NV "$f" "$OUT/$(basename "$f" .png).dds"; done; }

echo "Machine: $CPUS CPUs; $(nvcompress 2>&1 | head -1)"
printf '| input | format | run | quillmere-bake | nvcompress | nvcompress -fast | PSNR bake / nv / nv -fast (dB) | speed-up vs nv / nv -fast |\n'
printf '|---|---|---|---|---|---|---|---|\n'
row() {
  local input=$1 format=$2 run=$3 ours=$4 nv=$5 fast=$6
  local t1=${ours% *} p1=${ours#* } t2=${nv% *} p2=${nv#* } t3=${fast% *} p3=${fast#* }
  printf '| %s | %s | %s | %s s | %s s | %s s | %s / %s / %s | %s x / %s x |\n' "$input" "$format" \
    "$run" "$t1" "$t2" "$t3" "$p1" "$p2" "$p3" \
    "$("$PYTHON" -c "print('%.1f' % ($t2 / $t1))")" "$("$PYTHON" -c "print('%.1f' % ($t3 / $t1))")"
}
for batch in bc1 bc3 bc5; do
  case $batch in
    bc1) OURS="--format bc1" NVOPT="-bc1" BANDS=rgb ;;
    bc3) OURS="--format bc3" NVOPT="-bc3" BANDS=rgb ;;
    bc5) OURS="--normal" NVOPT="-bc5 -normal" BANDS=rg ;;
  esac
  export OURS SOURCES="$WORK/in"
  ours=$(measure ours-$batch "$SOURCES" $BANDS ours_parallel)
  NV="$NVOPT" nv=$(NV="$NVOPT" measure nv-$batch "$SOURCES" $BANDS nv_parallel)
  fast=$(NV="-fast $NVOPT" measure nvfast-$batch "$SOURCES" $BANDS nv_parallel)
  row "32 x 1024x1024" "${batch^^}" "parallel" "$ours" "$nv" "$fast"
  if [ "$SERIAL" != 0 ]; then
    ours=$(measure ours1-$batch "$SOURCES" $BANDS ours_serial)
    nv=$(NV="$NVOPT" measure nv1-$batch "$SOURCES" $BANDS nv_serial)
    fast=$(NV="-fast $NVOPT" measure nvfast1-$batch "$SOURCES" $BANDS nv_serial)
    row "32 x 1024x1024" "${batch^^}" "one at a time" "$ours" "$nv" "$fast"
  fi
done
OURS="--format bc1" SOURCES="$WORK/big"
export OURS SOURCES
ours=$(measure ours-big "$SOURCES" rgb ours_serial)
nv=$(NV="-bc1" measure nv-big "$SOURCES" rgb nv_serial)
fast=$(NV="-fast -bc1" measure nvfast-big "$SOURCES" rgb nv_serial)
row "1 x 4096x4096" "BC1" "one process" "$ours" "$nv" "$fast"
