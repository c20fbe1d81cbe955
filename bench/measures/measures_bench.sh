#!/usr/bin/env bash
# The field's balance measures on 120 JPEGs of 2400 x 1800, warm cache, in the same run:
#   vantoril-balance --csv --measures all    at most 1.3 x  vantoril-balance --csv
#   the same on the first PEER pictures      at least 100 x faster than the Python peer
#                                            (bench/measures/toolbox_peer.py) on them
# and, for comparison only, both ratios with the tool held to one core (taskset -c 0).
# Each tool figure is the median of ROUNDS runs; the peer runs once (seconds a picture).
# Usage: bench/measures/measures_bench.sh [PRESET] [ROUNDS] [PEER]
# Pictures go to $VANTORIL_BENCH_DIR (default: the temporary folder) and are removed after.
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=${1:-default}
rounds=${2:-5}
peerPictures=${3:-2}
cmake --preset "$preset" >/dev/null
b=build/$preset
cmake --build --preset "$preset" -j 4 --target vantoril-balance make_measure_photos race >/dev/null
tool=$PWD/$b/tools/vantoril-balance
race=$PWD/$b/bench/stream/race
python=/usr/bin/python3
if ! "$python" -c 'import numpy, PIL' 2>/dev/null; then
  echo "measures_bench: the peer needs Debian's python3-numpy and python3-pil" >&2
  exit 1
fi

dir=$(mktemp -d "${VANTORIL_BENCH_DIR:-${TMPDIR:-/tmp}}/vantoril-measures.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$PWD/$b/bench/measures/make_measure_photos" "$dir" 120 2400 1800
failed=0

# Median milliseconds of our figures alone and with every measure.
#   race2 PREFIX FILES...
race2() {
  local prefix=$1
  shift
  sh -c "$prefix '$tool' --csv --measures all $* >/dev/null"  # warm the cache
  "$race" "$rounds" csv "$prefix '$tool' --csv $* >/dev/null" \
    all "$prefix '$tool' --csv --measures all $* >/dev/null"
}
ms() { awk -v n="$1" '$1 == n { print $2 }' <<<"$2"; }

echo "the field's measures, $(nproc) cores, median of $rounds runs"
files=$(printf "'%s' " "$dir"/photo*.jpg)
out=$(race2 "" "$files")
one=$(race2 "taskset -c 0" "$files")
awk -v c="$(ms csv "$out")" -v a="$(ms all "$out")" -v c1="$(ms csv "$one")" -v a1="$(ms all "$one")" 'BEGIN {
  r = a / c
  printf "120 JPEGs 2400 x 1800: --csv %8.1f ms  --measures all %8.1f ms  ratio %5.2f  target at most 1.3%s\n", c, a, r, r <= 1.3 ? "" : "  MISSED"
  printf "  on one core:          --csv %8.1f ms  --measures all %8.1f ms  ratio %5.2f\n", c1, a1, a1 / c1
}'
if awk -v c="$(ms csv "$out")" -v a="$(ms all "$out")" 'BEGIN { exit !(a / c > 1.3) }'; then failed=1; fi

peerFiles=$(printf "'%s' " $(ls "$dir"/photo*.jpg | head -n "$peerPictures"))
peer=$(sh -c "'$python' bench/measures/toolbox_peer.py $peerFiles" | awk '$1 == "seconds" { print $2 * 1000 }')
ours=$(race2 "" "$peerFiles")
ours1=$(race2 "taskset -c 0" "$peerFiles")
awk -v p="$peer" -v t="$(ms all "$ours")" -v t1="$(ms all "$ours1")" -v n="$peerPictures" 'BEGIN {
  r = p / t
  printf "%d of them, --measures all %8.1f ms  Python peer %9.1f ms  %6.0f x faster  target at least 100%s\n", n, t, p, r, (r >= 100 ? "" : "  MISSED")
  printf "  on one core:          %8.1f ms                        %6.0f x faster\n", t1, p / t1
}'
if awk -v p="$peer" -v t="$(ms all "$ours")" 'BEGIN { exit !(p / t < 100) }'; then failed=1; fi
exit "$failed"
