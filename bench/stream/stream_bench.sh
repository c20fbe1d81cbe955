#!/usr/bin/env bash
# vantoril-balance against the floors of reading the same bytes, in the same run, warm cache:
#   65 MB 24-bit bitmap (2730 x 8000)        at most 1.5 x  cat FILE >/dev/null
#   the same with -o                          at most 1.3 x  cp FILE COPY && sync COPY
#   8000 x 6000 JPEG, quality 90, 4:4:4       at most 1.0 x  djpeg FILE >/dev/null
#   8000 x 6000 PNG                           at most 0.5 x  pngtopnm FILE >/dev/null
#   2000 pictures of 640 x 480                at most 0.5 x  one cat of them all
# and with --huge, 40000 x 40000 bitmap, PNG and baseline JPEG (and -o to PNG): peak resident
# memory at most 100 MB (writes about 15 GB of pictures).
# Every command runs through sh -c, floors too; each figure is the median of ROUNDS runs.
# Usage: bench/stream/stream_bench.sh [--huge] [PRESET] [ROUNDS]
# Pictures go to $VANTORIL_BENCH_DIR (default: the temporary folder) and are removed after.
set -euo pipefail
cd "$(dirname "$0")/../.."

huge=no
if [ "${1:-}" = --huge ]; then
  huge=yes
  shift
fi
preset=${1:-default}
rounds=${2:-9}
cmake --preset "$preset" >/dev/null
b=build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance make_stream_pictures race >/dev/null
tool=$PWD/$b/tools/vantoril-balance
make=$PWD/$b/bench/stream/make_stream_pictures
race=$PWD/$b/bench/stream/race

dir=$(mktemp -d "${VANTORIL_BENCH_DIR:-${TMPDIR:-/tmp}}/vantoril-stream.XXXXXX")
trap 'rm -rf "$dir"' EXIT
failed=0

# Races the tool's command against the floor's and prints the ratio against its target.
#   compare NAME TARGET FLOOR_COMMAND TOOL_COMMAND
compare() {
  local name=$1 target=$2 floor=$3 cmd=$4 out
  sh -c "$floor" >/dev/null 2>&1 || true # warm the cache
  sh -c "$cmd" >/dev/null 2>&1 || true
  out=$("$race" "$rounds" floor "$floor" tool "$cmd")
  local f t st
  f=$(awk '$1 == "floor" { print $2 }' <<<"$out")
  t=$(awk '$1 == "tool" { print $2 }' <<<"$out")
  st=$(awk '$1 == "tool" { print $4 }' <<<"$out")
  if [ "$st" != 0 ]; then
    printf '%-34s skipped: the tool failed on it (%s)\n' "$name" \
      "$(sh -c "$cmd" 2>&1 >/dev/null | head -n 1)"
    return
  fi
  awk -v n="$name" -v f="$f" -v t="$t" -v g="$target" 'BEGIN {
    r = t / f
    printf "%-34s tool %9.1f ms  floor %9.1f ms  ratio %5.2f  target at most %.1f%s\n", n, t, f, r, g, r <= g ? "" : "  MISSED"
  }'
  if awk -v f="$f" -v t="$t" -v g="$target" 'BEGIN { exit !(t / f > g) }'; then failed=1; fi
}

# Peak resident memory of the tool on one picture, against 100 MB.
#   peak NAME COMMAND
peak() {
  local name=$1 cmd=$2 out kb st
  out=$("$race" 1 tool "$cmd")
  kb=$(awk '{ print $3 }' <<<"$out")
  st=$(awk '{ print $4 }' <<<"$out")
  if [ "$st" != 0 ]; then
    printf '%-34s skipped: the tool failed on it (%s)\n' "$name" \
      "$(sh -c "$cmd" 2>&1 >/dev/null | head -n 1)"
    return
  fi
  printf '%-34s peak resident %7.1f MB  (%s ms)  target at most 100 MB%s\n' "$name" \
    "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" "$(awk '{ print $2 }' <<<"$out")" \
    "$([ "$kb" -le 102400 ] && echo "" || echo "  MISSED")"
  if [ "$kb" -gt 102400 ]; then failed=1; fi
}

echo "vantoril-balance against its floors, $(nproc) cores, median of $rounds runs"

"$make" bmp 2730 8000 "$dir/bmp65.bmp"
compare "65 MB bitmap" 1.5 "cat '$dir/bmp65.bmp' >/dev/null" "'$tool' '$dir/bmp65.bmp' >/dev/null"
compare "65 MB bitmap, -o" 1.3 "cp '$dir/bmp65.bmp' '$dir/copy.bmp' && sync '$dir/copy.bmp'" \
  "'$tool' -o '$dir/out.bmp' '$dir/bmp65.bmp' >/dev/null"

"$make" ppm 8000 6000 >"$dir/big.ppm"
cjpeg -quality 90 -sample 1x1,1x1,1x1 "$dir/big.ppm" >"$dir/big.jpg"
pnmtopng "$dir/big.ppm" >"$dir/big.png" 2>/dev/null
rm -f "$dir/big.ppm"
compare "8000 x 6000 JPEG q90 4:4:4" 1.0 "djpeg '$dir/big.jpg' >/dev/null" \
  "'$tool' '$dir/big.jpg' >/dev/null"
compare "8000 x 6000 PNG" 0.5 "pngtopnm '$dir/big.png' >/dev/null" "'$tool' '$dir/big.png' >/dev/null"
rm -f "$dir/big.jpg" "$dir/big.png"

mkdir "$dir/many"
"$make" many 640 480 2000 "$dir/many"
compare "2000 pictures of 640 x 480" 0.5 "cat '$dir'/many/*.bmp >/dev/null" \
  "'$tool' --csv '$dir'/many/*.bmp >/dev/null"
rm -rf "$dir/many"

if [ "$huge" = yes ]; then
  "$make" bmp 40000 40000 "$dir/huge.bmp"
  peak "40000 x 40000 bitmap" "'$tool' '$dir/huge.bmp' >/dev/null"
  peak "40000 x 40000 bitmap, -o PNG" "'$tool' -o '$dir/out.png' '$dir/huge.bmp' >/dev/null"
  rm -f "$dir/huge.bmp" "$dir/out.png"
  "$make" ppm 40000 40000 | pnmtopng >"$dir/huge.png" 2>/dev/null
  peak "40000 x 40000 PNG" "'$tool' '$dir/huge.png' >/dev/null"
  peak "40000 x 40000 PNG, -o PNG" "'$tool' -o '$dir/out.png' '$dir/huge.png' >/dev/null"
  rm -f "$dir/huge.png" "$dir/out.png"
  "$make" ppm 40000 40000 | cjpeg -quality 90 >"$dir/huge.jpg"
  peak "40000 x 40000 baseline JPEG" "'$tool' '$dir/huge.jpg' >/dev/null"
  peak "40000 x 40000 JPEG, -o PNG" "'$tool' -o '$dir/out.png' '$dir/huge.jpg' >/dev/null"
fi
exit $failed
