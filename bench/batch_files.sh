#!/usr/bin/env bash
# The batch benchmark's pictures (bench/batch_bench.cpp): 64 files of
# 1024x1024, made once into the folder given, by real encoders. Each is
# ImageMagick's fractal plasma with a seed of its own, softened by a
# 0.8-pixel blur; the RGBA ones take their alpha from a second, blurrier
# plasma. The formats take turns in file order: PNG, JPEG (quality 90,
# 4:2:0), TGA (uncompressed), BMP (24-bit BMP3, or 32-bit with alpha), DDS
# (nvcompress, BC1 from RGB or BC3 from RGBA, its full chain), so 13 of each
# and 12 DDS; every other turn is RGBA (JPEG excepted). A file is made only
# where it is missing, so later runs read the same bytes.
#
#   bench/batch_files.sh DIR
set -euo pipefail
DIR=${1:?usage: batch_files.sh DIR}
mkdir -p "$DIR"

make_one() {
  local i=$1 dir=$2 formats=(png jpg tga bmp dds)
  local format=${formats[$(((i - 1) % 5))]} alpha=$((((i - 1) / 5) % 2))
  [ "$format" = jpg ] && alpha=0
  local kind=rgb
  [ "$alpha" = 1 ] && kind=rgba
  local name
  name=$(printf '%s/%02d-%s-%s.%s' "$dir" "$i" "$format" "$kind" "$format")
  [ -s "$name" ] && return 0
  local source="$name.source.png" temporary="$name.part.$format"
  if [ "$alpha" = 1 ]; then
    convert-im6.q16 -seed "$i" -size 1024x1024 plasma:fractal -blur 0x0.8 \
      \( -seed $((i + 1000)) -size 1024x1024 plasma:fractal -colorspace Gray -blur 0x4 \) \
      -alpha off -compose CopyOpacity -composite -depth 8 "PNG32:$source"
  else
    convert-im6.q16 -seed "$i" -size 1024x1024 plasma:fractal -blur 0x0.8 -depth 8 \
      "PNG24:$source"
  fi
  case $format in
    png) cp "$source" "$temporary" ;;
    jpg) convert-im6.q16 "$source" -quality 90 -sampling-factor 2x2 "JPEG:$temporary" ;;
    tga) convert-im6.q16 "$source" -compress none "TGA:$temporary" ;;
    bmp)
      if [ "$alpha" = 1 ]; then
        convert-im6.q16 "$source" "BMP:$temporary"
      else
        convert-im6.q16 "$source" -type TrueColor "BMP3:$temporary"
      fi
      ;;
    dds)
      local bc=-bc1
      [ "$alpha" = 1 ] && bc=-bc3
      nvcompress "$bc" "$source" "$temporary" >/dev/null 2>&1
      ;;
  esac
  mv "$temporary" "$name"
  rm -f "$source"
}
export -f make_one

# At most 8 at a time: the machine is shared.
# shellcheck disable=SC2016 # expanded by the inner shell
seq 1 64 | xargs -P8 -I{} bash -c 'make_one "$1" "$2"' - {} "$DIR"
