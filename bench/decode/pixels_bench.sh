#!/usr/bin/env bash
# The pixel layer in whole processes, warm cache, runs interleaved (medians of ROUNDS):
#   8000 x 8000 8-bit RGB TIFF, uncompressed, strips and 512 x 512 tiles: at most 2 x
#   `cat FILE >/dev/null`; 8000 x 6000 LZW and deflate strips: at most 0.9 x
#   `tifftopnm FILE >/dev/null`;
#   with BASE=path/to/vantoril-balance (a build from before, its vantoril-decode beside it):
#   the tool over a picture of each converted form against it, at most 1.0 x.
# The load average is written beside each figure.
# Usage: [BASE=...] bench/decode/pixels_bench.sh [PRESET] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:-default}
rounds=${2:-7}
cmake --preset "$preset" >/dev/null
b=build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance vantoril_decode make_pixel_pictures \
  race >/dev/null
tool=$PWD/$b/tools/vantoril-balance
make=$PWD/$b/bench/decode/make_pixel_pictures
race=$PWD/$b/bench/stream/race

dir=$(mktemp -d "${VANTORIL_BENCH_DIR:-${TMPDIR:-/tmp}}/vantoril-pixels.XXXXXX")
trap 'rm -rf "$dir"' EXIT

# compare NAME TARGET OTHER_COMMAND TOOL_COMMAND: median wall and CPU times and their ratios.
compare() {
  local out
  sh -c "$3" >/dev/null 2>&1 || true # warm the cache
  out=$("$race" "$rounds" other "$3" tool "$4")
  awk -v n="$1" -v g="$2" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    $1 == "other" { ow = $2; oc = $5 } $1 == "tool" { tw = $2; tc = $5 }
    END {
      r = tw / ow
      printf "%-32s %8.1f ms against %8.1f ms: wall %5.2f, cpu %5.2f, target at most %.1f%s (load %s)\n",
             n, tw, ow, r, tc / oc, g, r <= g ? "" : "  MISSED", load
    }' <<<"$out"
}

"$make" tiff-strips 8000 8000 "$dir/strips.tif"
"$make" tiff-tiles 8000 8000 "$dir/tiles.tif"
"$make" tiff-lzw 8000 6000 "$dir/lzw.tif"
"$make" tiff-deflate 8000 6000 "$dir/deflate.tif"
compare "8-bit RGB TIFF, strips / cat" 2 "cat $dir/strips.tif >/dev/null" "$tool $dir/strips.tif"
compare "8-bit RGB TIFF, tiles / cat" 2 "cat $dir/tiles.tif >/dev/null" "$tool $dir/tiles.tif"
compare "LZW TIFF / tifftopnm" 0.9 "tifftopnm $dir/lzw.tif >/dev/null 2>&1" "$tool $dir/lzw.tif"
compare "deflate TIFF / tifftopnm" 0.9 "tifftopnm $dir/deflate.tif >/dev/null 2>&1" \
  "$tool $dir/deflate.tif"

[ -n "${BASE:-}" ] || exit 0
"$make" tiff-rgba16 4000 3000 "$dir/rgba16.tif"
"$make" pam-rgba16 4000 3000 "$dir/rgba16.pam"
"$make" png-rgba 4000 3000 "$dir/rgba.png"
"$make" webp-rgba 4000 3000 "$dir/rgba.webp"
cjxl -q 100 -e 1 "$dir/rgba.png" "$dir/rgba.jxl" >/dev/null 2>&1
heif-enc -q 90 "$dir/rgba.png" -o "$dir/rgba.heic" >/dev/null 2>&1
opj_compress -i "$dir/rgba.png" -o "$dir/rgba.jp2" >/dev/null 2>&1
for f in strips.tif tiles.tif lzw.tif rgba16.tif rgba16.pam rgba.png rgba.webp rgba.jxl rgba.heic \
  rgba.jp2; do
  compare "$f / before" 1 "$BASE $dir/$f" "$tool $dir/$f"
done
