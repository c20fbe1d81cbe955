#!/usr/bin/env bash
# vantoril-balance --report over many 640 x 480 JPEG photos against --csv over the same ones
# (the report may take at most 2 x the CPU and 2 x the wall time), with cat of the files as
# the floor, timed as whole processes side by side; then the first page opened in a browser.
# Usage: bench/report/report_bench.sh [PRESET] [PICTURES]   (default: nogui 2000)
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=${1:-nogui}
n=${2:-2000}
cmake --preset "$preset" >/dev/null
b=$PWD/build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance make_photos >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/vantoril-report-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/p"
"$b/bench/report/make_photos" "$dir/p" "$n"
# As a camera gives them: JPEG (cjpeg, from libjpeg-turbo-progs).
for f in "$dir"/p/*.bmp; do cjpeg -quality 90 "$f" >"${f%.bmp}.jpg" && rm "$f"; done
echo "$n JPEG photos of 640 x 480, $(du -sh "$dir/p" | cut -f1)"

tool=$b/tools/vantoril-balance
runs=(-n 3 --warmup 1 --timeout 3000)
echo "== --report against --csv (ratio: report / csv; at most 2 in cpu and in wall)"
farm-bench "${runs[@]}" --vs "sh -c 'exec $tool --csv $dir/p/*.jpg >$dir/out.csv'" -- \
  sh -c "exec $tool --report $dir/report $dir/p/*.jpg >/dev/null"
echo "== --csv against cat of the same files (the floor)"
farm-bench "${runs[@]}" --vs "sh -c 'exec cat $dir/p/*.jpg >/dev/null'" -- \
  sh -c "exec $tool --csv $dir/p/*.jpg >$dir/out.csv"
echo "first page: $(du -h "$dir/report/index.html" | cut -f1), thumbnails: $(du -sh "$dir/report/thumbs" | cut -f1)"

# The first page in a browser (under 2 s), against the same browser opening an empty page.
if command -v chromium >/dev/null; then
  flags="--headless --disable-gpu --no-first-run --disable-background-networking"
  flags+=" --disable-component-update --disable-sync --user-data-dir=$dir/profile"
  flags+=" --window-size=1280,1500 --screenshot=$dir/shot.png"
  [ "$(id -u)" -ne 0 ] || flags+=" --no-sandbox"
  echo "== the first page in headless Chromium against an empty page"
  farm-bench -n 5 --timeout 600 --vs "chromium $flags about:blank" -- \
    chromium $flags "file://$dir/report/index.html"
fi
