#!/usr/bin/env bash
# What decoding in the helper process costs, timed as whole processes with farm-bench (median
# of interleaved runs):
#   1. an 8000 x 6000 HEIC and JPEG XL measured by vantoril-balance (through vantoril-decode)
#      against the same tool with the decoders in its own process (at most 1.02 x);
#   2. 1000 HEICs of 640 x 480 by --csv against the tool of an earlier build given as BASE (at
#      most 1.05 x the wall time).
# Usage: bench/decode/helper_bench.sh [BUILD_DIR [BASE_TOOL]]   (default build/default)
# The pictures are made with heif-enc and cjxl (libheif-examples, libjxl-tools) in a temporary
# folder, removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
base=${2:-}
tool=$build/tools/vantoril-balance
inprocess=$build/bench/decode/vantoril-balance-inprocess
py=/usr/bin/python3
[ -x "$py" ] || py=python3  # Debian's, with numpy (a python3 earlier on PATH may lack it)
for p in farm-bench heif-enc cjxl "$py"; do
  command -v "$p" >/dev/null || { echo "helper_bench: $p is not on PATH" >&2; exit 2; }
done
work=$(mktemp -d /tmp/vantoril-helper-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A photograph-like picture: smooth gradients and some grain.
"$py" - "$work" <<'PY'
import sys, numpy as np
from pathlib import Path
work = Path(sys.argv[1])
def photo(w, h, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    rgb = np.stack([x * 255 // w, y * 200 // h, (x + y) * 120 // (w + h)], -1)
    rgb = rgb + rng.integers(0, 16, (h, w, 3))
    return np.clip(rgb, 0, 255).astype(np.uint8)
for name, (w, h) in {"large": (8000, 6000), "small": (640, 480)}.items():
    a = photo(w, h, 1)
    (work / f"{name}.ppm").write_bytes(b"P6 %d %d 255\n" % (w, h) + a.tobytes())
PY
# heif-enc reads PNG or JPEG, not PPM: our own tool writes the PNG.
"$tool" -o "$work/large.png" "$work/large.ppm" >/dev/null
"$tool" -o "$work/small.png" "$work/small.ppm" >/dev/null
heif-enc -q 85 "$work/large.png" -o "$work/large.heic" >/dev/null
cjxl -q 90 "$work/large.png" "$work/large.jxl" >/dev/null 2>&1
heif-enc -q 85 "$work/small.png" -o "$work/small.heic" >/dev/null
mkdir "$work/many"
for k in $(seq -w 1 1000); do cp "$work/small.heic" "$work/many/$k.heic"; done

echo "== 8000 x 6000, the helper (A) against the decoders in process (B)"
for f in large.heic large.jxl; do
  echo "-- $f"
  farm-bench -n 7 --timeout 900 --vs "$inprocess $work/$f" -- "$tool" "$work/$f"
done
if [ -n "$base" ]; then
  echo "== 1000 HEICs of 640 x 480, --csv: this build (A) against $base (B)"
  farm-bench -n 5 --timeout 1800 --vs "sh -c '$base --csv -r $work/many > /dev/null'" -- \
    sh -c "$tool --csv -r $work/many > /dev/null"
fi
