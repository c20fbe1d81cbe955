#!/usr/bin/env bash
# vantoril-balance over many small pictures keeps its resident memory flat: its peak over
# 5000 pictures may exceed its peak over 500 by at most 10 % + 2 MB, beside the names
# themselves (the command line and the tool's copies of it, 256 bytes a name allowed).
# Nothing of a picture may stay once its record is out: one picture's rows left behind per
# file would be tens of megabytes here.
# With the window built, the window opening and measuring 200 pictures one after another
# keeps its resident memory flat too (bench/memory/window_rss.cpp).
# Usage: bench/memory/flat_rss.sh [PRESET] [PICTURES]   (default: default 5000)
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=${1:-default}
many=${2:-5000}
few=$((many / 10))
cmake --preset "$preset" >/dev/null
b=build/$preset
targets=(vantoril-balance peak_rss make_pictures)
window=no
if cmake --build "$b" --target help | grep -q '^window_rss:'; then
  targets+=(window_rss)
  window=yes
fi
cmake --build --preset "$preset" -j 4 --target "${targets[@]}" >/dev/null

dir=$(mktemp -d "${TMPDIR:-/tmp}/vantoril-rss.XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$b/bench/memory/make_pictures" "$dir" "$many"
mapfile -t all < <(find "$dir" -name 'pic*.bmp' | sort)

# Peak resident memory (kB) of the tool over the first n pictures; every picture must measure.
peak() {
  local n=$1 out
  out=$("$b/bench/memory/peak_rss" "$b/tools/vantoril-balance" --csv "${all[@]:0:n}" 2>&1 >"$dir/report.csv")
  local lines
  lines=$(($(wc -l <"$dir/report.csv") - 1))
  if [ "$lines" -ne "$n" ] || grep -q ',error,' "$dir/report.csv"; then
    echo "flat_rss: $n pictures gave $lines report lines or errors" >&2
    exit 1
  fi
  sed -n 's/^peak_rss_kb //p' <<<"$out"
}

p_few=$(peak "$few")
p_many=$(peak "$many")
names=$(((many - few) * 256 / 1024))
limit=$((p_few * 11 / 10 + 2048 + names))
echo "vantoril-balance peak resident memory: $few pictures ${p_few} kB, $many pictures ${p_many} kB" \
  "(limit ${limit} kB, of it ${names} kB for the names)"
if [ "$p_many" -gt "$limit" ]; then
  echo "flat_rss: resident memory grows with the number of pictures" >&2
  exit 1
fi

if [ "$window" = yes ]; then
  QT_QPA_PLATFORM=offscreen "$b/bench/memory/window_rss" 200 2>&1 | grep -v '^QStandardPaths\|propagateSizeHints'
  exit "${PIPESTATUS[0]}"
fi
