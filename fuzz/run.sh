#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $FUZZ_BUILD_DIR),
# makes their seed corpora, and fuzzes each target for a while.
#
#   fuzz/run.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default 30); TARGET among the formats' endings that
# have a dictionary in fuzz/dict (avif bmp gif jpeg jxl pcx png pnm psd qoi tga webp), memory_file and
# load_texture (default all). Targets run side by side, as many at once as there are
# processors. New inputs collect in build-fuzz/work/TARGET, crashes in
# build-fuzz/artifacts/. Exits non-zero when any target found a crash, a
# leak, a timeout or a broken reader contract.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${1:-30}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for dict in "$ROOT"/fuzz/dict/*.dict; do TARGETS+=("$(basename "$dict" .dict)"); done
  TARGETS+=(memory_file load_texture)
fi

[ -f "$BUILD/build.ninja" ] ||
  cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" >/dev/null
rm -rf "$BUILD/corpus"
/usr/bin/python3 "$ROOT/fuzz/make_corpus.py" "$BUILD/corpus"
mkdir -p "$BUILD/artifacts"

# One target: new inputs go to the first folder, the seeds stay as made.
fuzz_one() {
  local target=$1 dict=()
  [ -f "$ROOT/fuzz/dict/$target.dict" ] && dict=(-dict="$ROOT/fuzz/dict/$target.dict")
  mkdir -p "$BUILD/work/$target"
  "$BUILD/${target}_fuzzer" "${dict[@]}" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" \
    "$BUILD/work/$target" "$BUILD/corpus/$target" >"$BUILD/$target.log" 2>&1
}

status=0
running=0
pids=()
names=()
for target in "${TARGETS[@]}"; do
  # A reader whose library the build did not find has no target.
  [ -x "$BUILD/${target}_fuzzer" ] || { echo "fuzz $target: not built, skipped"; continue; }
  fuzz_one "$target" &
  pids+=($!)
  names+=("$target")
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' \
      "$BUILD/${names[$i]}.log" | tail -1), no fault"
  else
    echo "fuzz ${names[$i]}: FAILED, see $BUILD/${names[$i]}.log" >&2
    grep -E 'ERROR|CONTRACT|SUMMARY|Test unit written' "$BUILD/${names[$i]}.log" >&2 || true
    status=1
  fi
done
exit $status
