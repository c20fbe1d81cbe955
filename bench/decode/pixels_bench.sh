#!/usr/bin/env bash
# The pixel layer in whole processes, warm cache, interleaved runs (farm-bench; medians):
#   vantoril-balance over a picture of each converted form against a baseline build of the tool
#   (BASE=path/to/vantoril-balance; its vantoril-decode beside it), ratio wall and cpu;
#   8000 x 8000 8-bit RGB TIFF, uncompressed, strips and 512 x 512 tiles: at most 2 x
#   `cat FILE >/dev/null`; LZW and deflate strips: at most 0.9 x `tifftopnm FILE >/dev/null`.
# The load average is written beside the figures.
# Usage: [BASE=...] bench/decode/pixels_bench.sh [PRESET] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-default}
rounds=${2:-7}
cmake --preset "$preset" >/dev/null
b=build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance vantoril_decode make_pixel_pictures \
  >/dev/null
tool=$PWD/$b/tools/vantoril-balance
make=$PWD/$b/bench/decode/make_pixel_pictures

dir=$(mktemp -d "${VANTORIL_BENCH_DIR:-${TMPDIR:-/tmp}}/vantoril-pixels.XXXXXX")
trap 'rm -rf "$dir"' EXIT

# The median of A/B's line `what` (cpu or wall) in farm-bench's output.
median() { awk -v w="A/B $1" 'index($0, w) == 1 { print $4 }'; }
# race NAME A B: A against B, ratio of wall and cpu.
race() {
  local out
  out=$(farm-bench -n "$rounds" --timeout 900 --vs "$3" -- $2 2>&1)
  printf '%-34s wall %s  cpu %s  (load %s)\n' "$1" "$(median wall <<<"$out")" \
    "$(median cpu <<<"$out")" "$(cut -d' ' -f1 /proc/loadavg)"
}

"$make" tiff-strips 8000 8000 "$dir/strips.tif"
"$make" tiff-tiles 8000 8000 "$dir/tiles.tif"
"$make" tiff-lzw 8000 6000 "$dir/lzw.tif"
"$make" tiff-deflate 8000 6000 "$dir/deflate.tif"
echo "the floors: the tool over each TIFF against cat and tifftopnm"
race "8-bit RGB TIFF, strips / cat" "$tool $dir/strips.tif" "sh -c 'cat $dir/strips.tif >/dev/null'"
race "8-bit RGB TIFF, tiles / cat" "$tool $dir/tiles.tif" "sh -c 'cat $dir/tiles.tif >/dev/null'"
race "LZW TIFF / tifftopnm" "$tool $dir/lzw.tif" "sh -c 'tifftopnm $dir/lzw.tif >/dev/null'"
race "deflate TIFF / tifftopnm" "$tool $dir/deflate.tif" "sh -c 'tifftopnm $dir/deflate.tif >/dev/null'"

[ -n "${BASE:-}" ] || exit 0
"$make" tiff-rgba16 4000 3000 "$dir/rgba16.tif"
"$make" pam-rgba16 4000 3000 "$dir/rgba16.pam"
"$make" png-rgba 4000 3000 "$dir/rgba.png"
"$make" webp-rgba 4000 3000 "$dir/rgba.webp"
cjxl -q 100 -e 1 "$dir/rgba.png" "$dir/rgba.jxl" >/dev/null 2>&1
heif-enc -q 90 "$dir/rgba.png" -o "$dir/rgba.heic" >/dev/null 2>&1
opj_compress -i "$dir/rgba.png" -o "$dir/rgba.jp2" >/dev/null 2>&1
echo "the tool built here against $BASE"
for f in strips.tif tiles.tif lzw.tif rgba16.tif rgba16.pam rgba.png rgba.webp rgba.jxl rgba.heic \
  rgba.jp2; do
  race "$f" "$tool $dir/$f" "$BASE $dir/$f"
done
