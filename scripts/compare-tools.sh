#!/bin/bash
# Runs two builds of vantoril-balance over the same pictures, damaged copies and options, and
# lists every difference in what they give: standard output, standard error, exit status and
# every file written (the result picture, the report's folder), byte for byte.
#
#   scripts/compare-tools.sh OLD_TOOL NEW_TOOL [WORK_DIR]
#
# The pictures are written by other programs (ImageMagick, netpbm, cjxl, opj_compress) into
# WORK_DIR/corpus, with the public suites beside the tree where they are. Exit status 0 when
# the two agree everywhere, 1 when they differ (the differences are listed), 2 on bad usage.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 OLD_TOOL NEW_TOOL [WORK_DIR]" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
work=${3:-$(mktemp -d)}
mkdir -p "$work"
work=$(realpath "$work")
here=$(cd "$(dirname "$0")/.." && pwd)
# Copies of the two programs with their decoding helpers, so that a rebuild while this runs
# changes nothing.
for side in old new; do
  rm -rf "$work/$side-bin"
  mkdir -p "$work/$side-bin"
  from=$old
  [ "$side" = new ] && from=$new
  cp "$from" "$work/$side-bin/vantoril-balance"
  [ -x "$(dirname "$from")/vantoril-decode" ] && cp "$(dirname "$from")/vantoril-decode" "$work/$side-bin/"
done
old=$work/old-bin/vantoril-balance
new=$work/new-bin/vantoril-balance
corpus=$work/corpus
rm -rf "$corpus" "$work/run"
mkdir -p "$corpus/made" "$corpus/damaged" "$work/run"

# Pictures of every format and form we read, from one scene with edges, gradients and
# transparency.
make_corpus() {
  local m=$corpus/made src=$work/scene.png
  convert -size 97x61 gradient:'#f04020'-'#2040a0' \
    -fill black -draw 'circle 30,30 30,12' -fill '#fff0' -draw 'rectangle 60,5 80,25' \
    -alpha on -channel A -fx 'i<10?0.4:1' +channel "$src" 2>/dev/null || return 1
  local opaque=$work/opaque.png
  convert "$src" -background white -flatten "$opaque"
  convert "$opaque" -type truecolor BMP3:"$m/rgb24.bmp"
  convert "$src" BMP:"$m/argb32.bmp"
  convert "$opaque" -colors 200 -type palette BMP3:"$m/pal8.bmp"
  convert "$opaque" -colors 200 -type palette -compress RLE BMP3:"$m/rle8.bmp"
  convert "$opaque" -colors 12 -type palette BMP3:"$m/pal4.bmp"
  convert "$opaque" -monochrome BMP3:"$m/mono.bmp"
  convert "$opaque" "$m/rgb.png"
  convert "$src" "$m/rgba.png"
  convert "$src" -depth 16 PNG64:"$m/rgba16.png"
  convert "$opaque" -colorspace gray "$m/grey.png"
  convert "$src" -colorspace gray PNG32:"$m/greya.png"
  convert "$opaque" -colors 30 PNG8:"$m/pal.png"
  convert "$src" -interlace PNG "$m/interlaced.png"
  convert "$opaque" -quality 90 "$m/baseline.jpg"
  convert "$opaque" -interlace JPEG "$m/progressive.jpg"
  convert "$opaque" -colorspace gray "$m/grey.jpg"
  convert "$opaque" -colorspace CMYK "$m/cmyk.jpg"
  convert "$opaque" -define jpeg:restart-interval=1 "$m/restart.jpg"
  convert "$opaque" -orient RightTop "$m/rotated.jpg"
  convert "$opaque" -compress none "$m/plain.tif"
  convert "$src" -compress lzw "$m/lzw-alpha.tif"
  convert "$src" -compress zip -depth 16 "$m/zip16.tif"
  convert "$opaque" -define tiff:tile-geometry=32x32 "$m/tiled.tif"
  convert "$opaque" -colorspace gray -depth 8 "$m/grey.tif"
  convert "$src" -define tiff:alpha=associated "$m/assoc.tif"
  convert "$src" -define tiff:alpha=unassociated "$m/unassoc.tif"
  convert "$opaque" -quality 80 "$m/lossy.webp"
  convert "$src" -define webp:lossless=true "$m/lossless.webp"
  convert "$src" "$m/alpha.gif"
  convert "$opaque" -interlace GIF "$m/interlaced.gif"
  convert "$opaque" "$m/p6.ppm"
  convert "$opaque" -compress none "$m/p3.ppm"
  convert "$opaque" -colorspace gray "$m/p5.pgm"
  convert "$opaque" -monochrome "$m/p4.pbm"
  convert "$src" "$m/rgba.pam"
  convert "$opaque" -depth 16 "$m/p6-16.ppm"
  pngtopnm "$opaque" 2>/dev/null | pnmdepth 1023 >"$m/max1023.ppm" 2>/dev/null
  pngtopnm "$opaque" 2>/dev/null | pnmdepth 7 >"$m/max7.ppm" 2>/dev/null
  pngtopnm "$opaque" 2>/dev/null | ppmtopgm | pnmdepth 2 >"$m/max2.pgm" 2>/dev/null
  cjxl -q 90 "$src" "$m/lossy.jxl" >/dev/null 2>&1
  cjxl -d 0 "$src" "$m/lossless.jxl" >/dev/null 2>&1
  convert "$opaque" "$work/opaque.ppm"
  opj_compress -i "$work/opaque.ppm" -o "$m/whole.jp2" >/dev/null 2>&1
  opj_compress -i "$work/opaque.ppm" -o "$m/tiles.j2k" -t 32,32 >/dev/null 2>&1
  convert "$opaque" -quality 80 "$m/photo.heic" 2>/dev/null
  convert "$opaque" -quality 80 "$m/photo.avif" 2>/dev/null
  printf 'not a picture\n' >"$m/notes.bmp"
  : >"$m/empty.jpg"
  # Damaged copies: cut at a half and at nine tenths, and bytes overwritten in the middle.
  local f b size
  for f in "$m"/*; do
    b=$(basename "$f")
    size=$(stat -c %s "$f")
    [ "$size" -gt 8 ] || continue
    head -c $((size / 2)) "$f" >"$corpus/damaged/half-$b"
    head -c $((size * 9 / 10)) "$f" >"$corpus/damaged/cut-$b"
    cp "$f" "$corpus/damaged/flipped-$b"
    printf '\377\000\377\000\377\000\377\000' |
      dd of="$corpus/damaged/flipped-$b" bs=1 seek=$((size / 2)) conv=notrunc status=none
  done
  local suite
  for suite in bmpsuite pngsuite; do
    [ -d "$here/../shared/$suite" ] && cp -r "$here/../shared/$suite" "$corpus/$suite"
  done
  return 0
}

if ! make_corpus; then
  echo "$0: ImageMagick's convert is needed to write the pictures" >&2
  exit 2
fi

differences=0
# run NAME OUTPUT... -- ARGS...: runs both tools in the same folder with the same arguments;
# compares their standard output, standard error, status and the files or folders named.
run() {
  local name=$1
  shift
  local outputs=()
  while [ "$1" != "--" ]; do
    outputs+=("$1")
    shift
  done
  shift
  local d=$work/run side
  for side in old new; do
    local tool=$old
    [ "$side" = new ] && tool=$new
    (cd "$d" && rm -rf "${outputs[@]}" &&
      timeout 120 "$tool" "$@" >"$work/$side.out" 2>"$work/$side.err" </dev/null
    echo $? >"$work/$side.status")
    rm -rf "$work/$side.files"
    mkdir -p "$work/$side.files"
    local o
    for o in "${outputs[@]}"; do
      [ -e "$d/$o" ] && mv "$d/$o" "$work/$side.files/"
    done
  done
  local what
  for what in out err status; do
    if ! cmp -s "$work/old.$what" "$work/new.$what"; then
      echo "DIFFERENT $what: $name"
      diff "$work/old.$what" "$work/new.$what" | head -6
      differences=$((differences + 1))
    fi
  done
  if ! diff -r "$work/old.files" "$work/new.files" >/dev/null 2>&1; then
    echo "DIFFERENT files: $name"
    diff -r "$work/old.files" "$work/new.files" | head -6
    differences=$((differences + 1))
  fi
}

runs=0
for f in $(find "$corpus" -type f | sort); do
  run "$f" -- "$f"
  run "--json --measures all $f" -- --json --measures all "$f"
  run "--csv --crop 10%,10%,60%,50% $f" -- --csv --crop 10%,10%,60%,50% "$f"
  run "-o out.bmp $f" out.bmp -- -o out.bmp "$f"
  runs=$((runs + 4))
done
run "--csv -r corpus" -- --csv -r "$corpus"
run "--json --measures all -r corpus" -- --json --measures all -r "$corpus"
run "--report made" report -- --report report -r "$corpus/made"
run "--report --measures all -r corpus" report -- --report report --measures all -r "$corpus"
run "-o out.png --crop" out.png -- -o out.png --crop 5,5,40,30 "$corpus/made/rgba.png"
run "--help" -- --help
run "--version" -- --version
run "no arguments" --
run "bad option" -- --nonsense
run "missing file" -- "$corpus/none.bmp"
runs=$((runs + 10))

echo "$runs runs over $(find "$corpus" -type f | wc -l) files: $differences differences"
[ "$differences" -eq 0 ]
