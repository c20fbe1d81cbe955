#!/usr/bin/env bash
# One large JPEG measured by vantoril-balance against `djpeg -outfile /dev/null` of the same
# file, as whole processes: CPU (user + system of the finished child) and wall time, each the
# median of the ratios of interleaved pairs (A B A B ...). Two 8000 x 6000 photograph-like
# pictures: one without restart markers (decoded on one thread) and one with a marker every
# row of MCUs (`cjpeg -restart 1`, decoded in bands), on idle cores and at a load of one busy
# process per core (started here and ended by their process ids). The load average is written
# beside each figure. Targets: CPU at most 1.1 x, wall at most 1.0 x idle and 1.1 x loaded.
# Usage: bench/decode/jpeg_bands.sh [BUILD_DIR [RUNS]]   (default build/default, 7 runs)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/default}
runs=${2:-7}
tool=$build/tools/vantoril-balance
py=/usr/bin/python3
[ -x "$py" ] || py=python3  # Debian's, with numpy (a python3 earlier on PATH may lack it)
for p in cjpeg djpeg "$py"; do
  command -v "$p" >/dev/null || { echo "jpeg_bands: $p is not on PATH" >&2; exit 2; }
done
work=$(mktemp -d /tmp/vantoril-jpeg-bands.XXXXXX)
busy=()
finish() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

# A photograph-like picture: smooth gradients and some grain.
"$py" - "$work" <<'PY'
import sys, numpy as np
from pathlib import Path
w, h = 8000, 6000
rng = np.random.default_rng(1)
y, x = np.mgrid[0:h, 0:w]
rgb = np.stack([x * 255 // w, y * 200 // h, (x + y) * 120 // (w + h)], -1)
rgb = np.clip(rgb + rng.integers(0, 16, (h, w, 3)), 0, 255).astype(np.uint8)
(Path(sys.argv[1]) / "photo.ppm").write_bytes(b"P6 %d %d 255\n" % (w, h) + rgb.tobytes())
PY
cjpeg -quality 90 -outfile "$work/plain.jpg" "$work/photo.ppm"
cjpeg -quality 90 -restart 1 -outfile "$work/restart.jpg" "$work/photo.ppm"
rm "$work/photo.ppm"

# Interleaved pairs; prints the medians of A, B and A/B for CPU and wall seconds.
pairs() {
  "$py" - "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
a, b = sys.argv[2], sys.argv[3]
def once(cmd):
    t = time.monotonic()
    p = subprocess.Popen(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t
    if status != 0:
        sys.exit(f"jpeg_bands: {cmd} failed ({status})")
    return ru.ru_utime + ru.ru_stime, wall
once(a), once(b)  # warm the page cache
ra, rb = [], []
for _ in range(runs):
    ra.append(once(a))
    rb.append(once(b))
med = statistics.median
for k, name in ((0, "cpu"), (1, "wall")):
    ratio = med(x[k] / y[k] for x, y in zip(ra, rb))
    print(f"  {name:4} s  tool {med(x[k] for x in ra):.3f}  djpeg {med(y[k] for y in rb):.3f}"
          f"  tool/djpeg {ratio:.3f}")
print(f"  load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
PY
}

cores=$(nproc)
for load in idle loaded; do
  if [ "$load" = loaded ]; then
    for _ in $(seq "$cores"); do
      sh -c 'while :; do :; done' &
      busy+=($!)
    done
    sleep 2
  fi
  for f in plain restart; do
    echo "== $f.jpg, $load"
    pairs "$tool $work/$f.jpg" "djpeg -outfile /dev/null $work/$f.jpg"
  done
done
