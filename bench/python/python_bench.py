#!/usr/bin/python3
"""import vantoril against what it stands beside, medians of paired runs in one process:

1. measure_many over 2000 pictures of 640 x 480 against vantoril-balance --csv on the same
   list (target: at most 1.1 x);
2. measure of an 8000 x 6000 x 3 array against the C++ measuring the same pixels in process
   (array_measure; target: at most 1.2 x);
3. measure of that array against the four figures in numpy, as a researcher writes them
   (target: at least 10 x faster).

Usage: bench/python/python_bench.py [PRESET] [PICTURES]   (default: default 2000)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

root = Path(__file__).resolve().parents[2]
preset = sys.argv[1] if len(sys.argv) > 1 else "default"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
build = root / "build" / preset
subprocess.run(["cmake", "--build", "--preset", preset, "-j", "4", "--target", "array_measure"],
               cwd=root, check=True, stdout=subprocess.DEVNULL)
sys.path.insert(0, str(build / "python"))

import numpy as np  # noqa: E402

import vantoril  # noqa: E402

tool = build / "tools" / "vantoril-balance"


def seconds(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def paired(a, b, runs):
    """Medians of a, of b and of a / b over runs taken in turn, after one of each not counted."""
    a()
    b()
    ta, tb = [], []
    for _ in range(runs):
        ta.append(seconds(a))
        tb.append(seconds(b))
    ratios = [x / y for x, y in zip(ta, tb)]
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios)


def numpy_peer(a):
    """The four figures as a researcher writes them in numpy."""
    rows, clms = a.shape[:2]
    k = 765 - a.sum(axis=2, dtype=np.int64)
    total = k.sum()
    i = np.arange(rows)[:, None]
    j = np.arange(clms)[None, :]
    x = (k * (2 * j - clms)).sum() / (clms * total)
    y = (k * (rows - 2 * i)).sum() / (rows * total)
    rect = (k * np.maximum(np.abs(2 * i - rows) * clms, np.abs(2 * j - clms) * rows)).sum()
    return x, y, rect / (rows * clms * total), 1 - total / (765 * rows * clms)


with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([build / "bench" / "report" / "make_photos", tmp, str(count)], check=True)
    paths = sorted(Path(tmp).glob("*.bmp"))
    listing = Path(tmp) / "list"
    listing.write_text("".join(f"{p}\n" for p in paths))
    records = []

    def many():
        records[:] = vantoril.measure_many(paths)

    def csv():
        subprocess.run([tool, "--csv", "--files-from", listing], stdout=subprocess.DEVNULL,
                       check=True)

    py, cpp, ratio = paired(many, csv, 7)
    assert len(records) == count and all(r["status"] == "measured" for r in records)
    print(f"measure_many, {count} pictures of 640 x 480: {py * 1e3:.1f} ms; "
          f"vantoril-balance --csv: {cpp * 1e3:.1f} ms; ratio {ratio:.3f} (at most 1.1)")

rows, clms = 8000, 6000
i = np.arange(rows, dtype=np.uint32)[:, None, None]
j = np.arange(clms, dtype=np.uint32)[None, :, None]
c = np.arange(3, dtype=np.uint32)[None, None, :]
array = ((7 * i + 3 * j + 11 * c) % 256).astype(np.uint8)
record = vantoril.measure(array)


def in_process():
    """The C++ figures of one round: medians of 15 runs each way, in milliseconds."""
    out = subprocess.run([build / "bench" / "python" / "array_measure", str(rows), str(clms),
                          "15"], capture_output=True, text=True, check=True).stdout.split("\n")
    assert record["x_balance"] == float(out[2].split()[1])
    return float(out[0].split()[2]), float(out[1].split()[2])


# Rounds of the C++ and of Python in turn, the ratio taken round by round: the machine's
# speed drifts.
rounds = []
for _ in range(7):
    decoder_ms, block_ms = in_process()
    measure_ms = statistics.median(seconds(lambda: vantoril.measure(array)) for _ in range(15)) * 1e3
    rounds.append((measure_ms, decoder_ms, block_ms, measure_ms / min(decoder_ms, block_ms)))
measure_ms, decoder_ms, block_ms, ratio = (statistics.median(r[k] for r in rounds)
                                           for k in range(4))
print(f"measure of an 8000 x 6000 x 3 array: {measure_ms:.1f} ms; C++ in process: "
      f"{decoder_ms:.1f} ms through the array decoder, {block_ms:.1f} ms as one block; "
      f"ratio to the faster {ratio:.3f} (at most 1.2)")

peer = numpy_peer(array)
want = (record["x_balance"], record["y_balance"], record["rect_balance"],
        record["average_brightness"])
assert np.allclose(peer, want, rtol=1e-12, atol=0), (peer, want)
peer_s = statistics.median(seconds(lambda: numpy_peer(array)) for _ in range(3))
print(f"numpy peer: {peer_s * 1e3:.0f} ms; measure {peer_s * 1e3 / measure_ms:.0f} x faster "
      f"(at least 10); cpus {vantoril._vantoril.cpus()}")
