#!/usr/bin/env bash
# The budget of cores shared by the pictures measured at once: vantoril-balance against floors
# in the same run, warm cache.
#   under taskset -c 0,1, a folder of large bitmaps and JPEGs   at most 6 threads at once
#   120 JPEGs of 2400 x 1800                                    CPU at most 1.15 x djpeg on each
#     the same on N cores (all, then 4)                         at most 1.1 x xargs -P N djpeg
#   one 8000 x 6000 JPEG on all cores                           at most 1.0 x  djpeg
#     the same on one core                                      at most 1.05 x djpeg
# Each figure is the median of ROUNDS runs (bench/stream/race); threads are the most seen over
# ROUNDS runs, sampling /proc/PID/status (bench/stream/threadpeak).
# Usage: bench/stream/pool_bench.sh [PRESET] [ROUNDS] [TOOL]
# TOOL: another build of vantoril-balance to measure against the same floors.
# Pictures go to $VANTORIL_BENCH_DIR (default: the temporary folder) and are removed after.
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=${1:-default}
rounds=${2:-5}
cmake --preset "$preset" >/dev/null
b=build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance make_stream_pictures race \
  threadpeak >/dev/null
tool=${3:-$PWD/$b/tools/vantoril-balance}
make=$PWD/$b/bench/stream/make_stream_pictures
race=$PWD/$b/bench/stream/race
peak=$PWD/$b/bench/stream/threadpeak
cores=$(nproc)

dir=$(mktemp -d "${VANTORIL_BENCH_DIR:-${TMPDIR:-/tmp}}/vantoril-pool.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0

# Races the tool's command against the floor's and prints the ratio of the wall times (or,
# with WHAT cpu, of the CPU times) against its target.
#   compare NAME WHAT TARGET FLOOR_COMMAND TOOL_COMMAND
compare() {
  local name=$1 what=$2 target=$3 floor=$4 cmd=$5 out col
  col=2
  [ "$what" = cpu ] && col=5
  sh -c "$floor" >/dev/null 2>&1 || true # warm the cache
  sh -c "$cmd" >/dev/null 2>&1 || true
  out=$("$race" "$rounds" floor "$floor" tool "$cmd")
  local f t st
  f=$(awk -v c=$col '$1 == "floor" { print $c }' <<<"$out")
  t=$(awk -v c=$col '$1 == "tool" { print $c }' <<<"$out")
  st=$(awk '$1 == "tool" { print $4 }' <<<"$out")
  if [ "$st" != 0 ]; then
    printf '%-40s skipped: the tool failed on it\n' "$name"
    failed=1
    return
  fi
  awk -v n="$name" -v w="$what" -v f="$f" -v t="$t" -v g="$target" 'BEGIN {
    r = t / f
    printf "%-40s %-4s tool %9.1f ms  floor %9.1f ms  ratio %5.2f  target at most %.2f%s\n", n, w, t, f, r, g, r <= g ? "" : "  MISSED"
  }'
  if awk -v f="$f" -v t="$t" -v g="$target" 'BEGIN { exit !(t / f > g) }'; then failed=1; fi
}

echo "vantoril-balance's threads against the budget, $cores cores, median of $rounds runs"

# A folder of large pictures of both kinds, measured on two CPUs.
mkdir "$dir/large"
"$make" bmp 2730 8000 "$dir/large/a.bmp"
for k in b c d; do cp "$dir/large/a.bmp" "$dir/large/$k.bmp"; done
"$make" ppm 8000 6000 | cjpeg -quality 90 >"$dir/large/e.jpg"
for k in f g h; do cp "$dir/large/e.jpg" "$dir/large/$k.jpg"; done
most=0
for ((r = 0; r < rounds; r++)); do
  read -r n st < <(taskset -c 0,1 "$peak" "$tool" --csv -r "$dir/large" 2>/dev/null | tail -n 1)
  [ "$st" = 0 ] || failed=1
  [ "$n" -gt "$most" ] && most=$n
done
printf '%-40s most threads %d  target at most 6%s\n' "large folder under taskset -c 0,1" "$most" \
  "$([ "$most" -le 6 ] && echo "" || echo "  MISSED")"
[ "$most" -le 6 ] || failed=1
rm -rf "$dir/large"

# 120 camera-sized JPEGs.
mkdir "$dir/jpegs"
"$make" ppm 2400 1800 | cjpeg -quality 90 >"$dir/jpegs/p000.jpg"
for ((k = 1; k < 120; k++)); do cp "$dir/jpegs/p000.jpg" "$(printf '%s/jpegs/p%03d.jpg' "$dir" $k)"; done
compare "120 JPEGs of 2400 x 1800" cpu 1.15 \
  "for f in '$dir'/jpegs/*.jpg; do djpeg \"\$f\" >/dev/null; done" \
  "'$tool' --csv -r '$dir'/jpegs >/dev/null"
compare "120 JPEGs on $cores cores" wall 1.1 \
  "ls '$dir'/jpegs/*.jpg | xargs -P $cores -n 1 djpeg >/dev/null" \
  "'$tool' --csv -r '$dir'/jpegs >/dev/null"
if [ "$cores" -ge 4 ]; then
  compare "120 JPEGs on 4 cores" wall 1.1 \
    "ls '$dir'/jpegs/*.jpg | taskset -c 0-3 xargs -P 4 -n 1 djpeg >/dev/null" \
    "taskset -c 0-3 '$tool' --csv -r '$dir'/jpegs >/dev/null"
fi
rm -rf "$dir/jpegs"

# One large JPEG.
"$make" ppm 8000 6000 | cjpeg -quality 90 >"$dir/big.jpg"
compare "8000 x 6000 JPEG on $cores cores" wall 1.0 "djpeg '$dir/big.jpg' >/dev/null" \
  "'$tool' '$dir/big.jpg' >/dev/null"
compare "8000 x 6000 JPEG on one core" wall 1.05 "taskset -c 0 djpeg '$dir/big.jpg' >/dev/null" \
  "taskset -c 0 '$tool' '$dir/big.jpg' >/dev/null"
exit $failed
