#!/usr/bin/python3
"""vantoril-balance --measures all against the oracle (field_oracle.py), over generated
pictures of odd and even sides, square and not, light and dark, written in every lossless
format we read; --crop against the oracle on the cut pixels.

Usage: field_oracle_test.py TOOL. Exits 77 (skipped) without numpy."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    import numpy as np
except ImportError:
    print("skipped: numpy is not installed (Debian: python3-numpy)")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import field_oracle  # noqa: E402

try:
    from PIL import Image
except ImportError:
    Image = None

KEYS = ["dcm", "dcm_x", "dcm_y", "axes_balance", "mirror_symmetry", "homogeneity"]
EXACT = {"dcm", "dcm_x", "dcm_y"}


def write_bmp(path, rgb):
    h, w, _ = rgb.shape
    stride = (3 * w + 3) & ~3
    rows = b"".join(
        rgb[r, :, ::-1].tobytes() + b"\0" * (stride - 3 * w) for r in range(h - 1, -1, -1)
    )
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def write_png(path, rgb):
    h, w, _ = rgb.shape

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + rgb[r].tobytes() for r in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw)))
        f.write(chunk(b"IEND", b""))


def pictures():
    """(name, pixels): few enough colours for a GIF's palette."""
    rng = np.random.default_rng(17)
    palette = rng.integers(0, 256, (200, 3), dtype=np.uint8)
    palette[0], palette[1] = 255, 0
    sides = [(4, 4), (5, 5), (4, 7), (10, 10), (11, 13), (12, 9), (17, 17), (40, 64), (63, 31),
             (48, 48), (101, 57), (9, 120)]
    for h, w in sides:
        r, c = np.indices((h, w))
        shape = ((r - h * 0.3) ** 2 + (c - w * 0.6) ** 2) < (min(h, w) * 0.3) ** 2
        noise = palette[rng.integers(0, 200, (h, w))]
        light = np.where(shape[..., None], noise, palette[0])
        dark = np.where(shape[..., None], noise, palette[1])
        ramp = palette[(r * 7 + c * 3) % 200]
        yield f"light-{h}x{w}", light.astype(np.uint8)
        yield f"dark-{h}x{w}", dark.astype(np.uint8)
        yield f"noise-{h}x{w}", noise.astype(np.uint8)
        yield f"ramp-{h}x{w}", ramp.astype(np.uint8)
    # Sides long enough for the grey picture to be held in several blocks of rows.
    for h, w in [(6, 262147), (262147, 5)]:
        yield f"noise-{h}x{w}", palette[rng.integers(0, 200, (h, w))].astype(np.uint8)
    # Grey values at 127 and 128, where the two inversion rules part.
    g = np.where(np.indices((9, 14)).sum(0) % 3 == 0, 127, 128).astype(np.uint8)
    yield "edge-9x14", np.repeat(g[..., None], 3, 2)
    yield "white-12x12", np.full((12, 12, 3), 255, np.uint8)
    yield "grey-6x11", np.full((6, 11, 3), 90, np.uint8)


def writers():
    w = {"bmp": write_bmp, "png": write_png}
    if Image is not None:
        w["tif"] = lambda p, a: Image.fromarray(a).save(p, compression="tiff_deflate")
        w["webp"] = lambda p, a: Image.fromarray(a).save(p, lossless=True)
        # Lossy: measured against the pixels libjpeg decodes for Pillow, as for us.
        w["jpg"] = lambda p, a: Image.fromarray(a).save(p, quality=90)
        w["gif"] = lambda p, a: Image.fromarray(a).quantize(256, method=Image.Quantize.MAXCOVERAGE,
                                                            dither=Image.Dither.NONE).save(p)
    return w


def run(tool, args):
    out = subprocess.run([tool, "--json", "--measures", "all", *args], capture_output=True,
                         text=True, check=False)
    return [json.loads(line) for line in out.stdout.splitlines()]


def agree(key, got, want):
    if want is None or got is None:
        return got is None and want is None
    if key in EXACT:
        return got == want
    return abs(got - want) <= 1e-9 * max(1.0, abs(want))


def main():
    tool = sys.argv[1]
    failures = []
    compared = 0
    with tempfile.TemporaryDirectory() as d:
        files, wants = [], []
        for name, rgb in pictures():
            for ext, write in writers().items():
                if max(rgb.shape[:2]) > 16383 and ext in ("webp", "jpg", "gif"):
                    continue  # sides the format cannot hold
                path = os.path.join(d, f"{name}.{ext}")
                write(path, rgb)
                if ext == "gif":
                    # The palette must have kept every colour, or the pixels are not the same.
                    back = np.asarray(Image.open(path).convert("RGB"))
                    if not np.array_equal(back, rgb):
                        continue
                pixels = np.asarray(Image.open(path).convert("RGB")) if ext == "jpg" else rgb
                files.append(path)
                wants.append(field_oracle.measures(pixels))
        crops = []
        for name, rgb in pictures():
            h, w, _ = rgb.shape
            if h < 12 or w < 12:
                continue
            x, y, cw, ch = w // 5, h // 7, w - w // 5 - 1, h - h // 7 - 2
            crops.append((os.path.join(d, f"{name}.png"), f"{x},{y},{cw},{ch}",
                          field_oracle.measures(rgb[y:y + ch, x:x + cw])))
            crops.append((os.path.join(d, f"{name}.bmp"), "10%,20%,50%,75%",
                          field_oracle.measures(rgb[h * 20 // 100:h * 20 // 100 + h * 75 // 100,
                                                    w * 10 // 100:w * 10 // 100 + w * 50 // 100])))

        checks = list(zip(run(tool, files), files, wants))
        if len(checks) != len(files):
            failures.append(f"{len(checks)} records for {len(files)} files")
        for path, rect, want in crops:
            got = run(tool, ["--crop", rect, path])
            if len(got) != 1:
                failures.append(f"{path} --crop {rect}: no record")
                continue
            checks.append((got[0], f"{path} --crop {rect}", want))
        for got, what, want in checks:
            if got.get("status") == "error":
                failures.append(f"{what}: {got.get('message')}")
                continue
            for key in KEYS:
                compared += 1
                if not agree(key, got.get(key), want[key]):
                    failures.append(f"{os.path.basename(what)}: {key} {got.get(key)!r}, "
                                    f"oracle {want[key]!r}")
    formats = ", ".join(writers())
    for f in failures:
        print(f)
    print(f"{compared} figures compared over {len(checks)} records ({formats}): "
          f"{len(failures)} disagree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
