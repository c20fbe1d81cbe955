#!/usr/bin/env bash
# vantoril-balance --report over many 640 x 480 JPEG photos against --csv over the same ones
# (the report may take at most 2 x the CPU and 2 x the wall time), with cat of the files as
# the floor, timed as whole processes side by side; then the first page opened in a browser.
# Usage: [ROUNDS=3] bench/report/report_bench.sh [PRESET] [PICTURES]   (default: nogui 2000)
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=${1:-nogui}
n=${2:-2000}
cmake --preset "$preset" >/dev/null
b=$PWD/build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance make_photos race >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/vantoril-report-bench.XXXXXX")
# The bitmaps the photos are made from (1.8 GB) go to memory where there is a tmpfs: ext4
# without a journal passes over every inode freed in the last minute (six while its inode
# block is unwritten) on each create, so removing them from the disk would slow the runs below
# for a reason of the benchmark's own. For the same reason, a run within minutes of removing
# many files (an earlier run of this benchmark included) reads high into a new folder.
bmp=$(mktemp -d "$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "$dir")/vantoril-bmp.XXXXXX")
trap 'rm -rf "$dir" "$bmp"' EXIT
mkdir "$dir/p"
"$b/bench/report/make_photos" "$bmp" "$n"
# As a camera gives them: JPEG (cjpeg, from libjpeg-turbo-progs).
for f in "$bmp"/*.bmp; do
  g=${f##*/}
  cjpeg -quality 90 "$f" >"$dir/p/${g%.bmp}.jpg" && rm "$f"
done
sync -f "$dir/p"
echo "$n JPEG photos of 640 x 480, $(du -sh "$dir/p" | cut -f1)"
# Syncing and removing many small files costs what the file system makes of it (a tmpfs
# nothing, ext4 mounted with discard and without a journal most): say which one this is.
echo "in $dir on $(df -T "$dir" | awk 'NR == 2 { print $2 " (" $1 ")" }')" \
  "mounted $(findmnt -no OPTIONS -T "$dir" 2>/dev/null || echo '?')"

tool=$b/tools/vantoril-balance
race=$b/bench/stream/race
rounds=${ROUNDS:-3}
# Prints NAME's wall and CPU time against the floor's, as ratios against their target.
#   ratio NAME TARGET FLOOR_NAME FLOOR_COMMAND COMMAND
ratio() {
  local name=$1 target=$2 floorName=$3 floor=$4 cmd=$5 out
  sh -c "$floor" >/dev/null 2>&1 || true # warm the cache
  sh -c "$cmd" >/dev/null 2>&1 || true
  out=$("$race" "$rounds" floor "$floor" tool "$cmd")
  echo "$out" | awk -v name="$name" -v target="$target" -v floor="$floorName" '
    $1 == "floor" { fw = $2; fc = $5 } $1 == "tool" { tw = $2; tc = $5; st = $4 }
    END { printf "%s: wall %.0f ms against %s %.0f ms (%.2f x), cpu %.0f ms against %.0f ms (%.2f x); target %s x%s\n",
                 name, tw, floor, fw, tw / fw, tc, fc, tc / fc, target, st == 0 ? "" : " (status " st ")" }'
}
echo "== --report against --csv (at most 2 x in cpu and in wall)"
# Into a new folder each round (named by the shell's process id), and over the previous
# report, which then goes once the new one is in place.
mkdir "$dir/new"
ratio "--report into a new folder" 2 "--csv" "exec $tool --csv $dir/p/*.jpg >$dir/out.csv" \
  "exec $tool --report $dir/new/\$\$ $dir/p/*.jpg >/dev/null"
rm -rf "$dir/new"
ratio "--report replacing the previous one" 2 "--csv" "exec $tool --csv $dir/p/*.jpg >$dir/out.csv" \
  "exec $tool --report $dir/report $dir/p/*.jpg >/dev/null"
echo "== --csv --manifest against --csv (at most 1.05 x in cpu and in wall)"
ratio "--csv --manifest" 1.05 "--csv" "exec $tool --csv $dir/p/*.jpg >$dir/out.csv" \
  "exec $tool --csv --manifest $dir/manifest.json $dir/p/*.jpg >$dir/out.csv"
echo "== --csv against cat of the same files (the floor)"
ratio "--csv" - cat "exec cat $dir/p/*.jpg >/dev/null" "exec $tool --csv $dir/p/*.jpg >$dir/out.csv"
echo "first page: $(du -h "$dir/report/index.html" | cut -f1), thumbnails: $(du -sh "$dir/report/thumbs" | cut -f1)"

# The first page in a browser (under 2 s), against the same browser opening an empty page.
if command -v chromium >/dev/null; then
  flags="--headless --disable-gpu --no-first-run --disable-background-networking"
  flags+=" --disable-component-update --disable-sync --user-data-dir=$dir/profile"
  flags+=" --window-size=1280,1500 --screenshot=$dir/shot.png"
  [ "$(id -u)" -ne 0 ] || flags+=" --no-sandbox"
  echo "== the first page in headless Chromium against an empty page"
  ratio "the first page" - "about:blank" "chromium $flags about:blank >/dev/null 2>&1" \
    "chromium $flags file://$dir/report/index.html >/dev/null 2>&1"
fi
