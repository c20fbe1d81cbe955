#!/usr/bin/python3
"""What a researcher runs today for the four balance measures: Python with numpy and Pillow,
the picture read as grey by Pillow, dcm summed by a loop over columns and one over rows,
symmetry by a loop over pixels, axes by slices, homogeneity by Otsu and a grid.

Usage: toolbox_peer.py PICTURE...; prints one line of figures a picture, then the seconds."""

import math
import sys
import time

import numpy as np
from PIL import Image


def mass(img, light_from):
    dark = np.sum(img < 128)
    light = np.sum(img >= light_from)
    return 255 - img if dark <= light else img


def dcm(img):
    m = mass(img, 128).astype(np.float64)
    h, w = m.shape
    total = np.sum(m)
    if total == 0:
        return None
    across = 0.0
    for c in range(w):
        across += np.sum(m[:, c]) * c
    down = 0.0
    for r in range(h):
        down += np.sum(m[r, :]) * r
    rh = round(across / total) + 1
    rv = round(down / total) + 1
    x, y = 0.5 - rh / w, 0.5 - rv / h
    return 200 * math.sqrt(x**2 + y**2)


def axes(img):
    m = mass(img, 127).astype(np.float64)
    h, w = m.shape
    n = max(np.sum(m), 1)
    w2, w4, h2, h4 = w // 2, w // 4, h // 2, h // 4
    p = 1.0 / math.sqrt(2.0)
    b1, b2 = h - int(h * p), w - int(w * p)
    parts = [
        abs(np.sum(m[:, :w2]) - np.sum(m[:, w - w2:])),
        abs(n - 2 * (np.sum(m[:, :w4]) + np.sum(m[:, w - w4:]))),
        abs(np.sum(m[:h2, :]) - np.sum(m[h - h2:, :])),
        abs(n - 2 * (np.sum(m[:h4, :]) + np.sum(m[h - h4:, :]))),
        abs(np.sum(np.triu(m, 1)) - np.sum(np.tril(m, -1))),
        abs(n - 2 * (np.sum(np.tril(m, -b1)) + np.sum(np.triu(m, b2)))),
    ]
    q = np.rot90(m)
    parts += [
        abs(np.sum(np.triu(q, 1)) - np.sum(np.tril(q, -1))),
        abs(n - 2 * (np.sum(np.tril(q, -b2)) + np.sum(np.triu(q, b1)))),
    ]
    return 100 / n * np.mean(parts)


def otsu(img):
    lo, hi = int(img.min()), int(img.max())
    if lo == hi:
        return lo
    hist = np.bincount((img - lo).ravel().astype(np.int64), minlength=hi - lo + 1)
    centres = np.arange(lo, hi + 1)
    w1 = np.cumsum(hist)
    w2 = np.cumsum(hist[::-1])[::-1]
    m1 = np.cumsum(hist * centres) / w1
    m2 = (np.cumsum((hist * centres)[::-1]) / w2[::-1])[::-1]
    score = w1[:-1] * w2[1:] * (m1[:-1] - m2[1:]) ** 2
    return centres[np.argmax(score)]


def symmetry(img):
    h, w = img.shape
    b = (img <= otsu(img)).astype(np.uint8)
    h2, w2 = h // 2, w // 2
    sh = 0.0
    for j in range(h2):
        for c in range(w):
            sh += b[j, c] * b[h - 1 - j, c] * (1 + j / (h2 - 1))
    sv = 0.0
    for r in range(h):
        for j in range(w2):
            sv += b[r, j] * b[r, w - 1 - j] * (1 + j / (w2 - 1))
    parts = [2 / (3 * w * h2) * sh, 2 / (3 * h * w2) * sv]
    if w == h:
        for q in (b, np.rot90(b)):
            s = 0.0
            for i in range(1, h):
                for j in range(i):
                    s += q[i, j] * q[j, i] * (1 + (j + 1) / i)
            parts.append(2 / (3 * h * (w - 1) / 2) * s)
    return 100 * np.mean(parts)


def homogeneity(img):
    i = mass(img, 127)
    b = i > otsu(i)
    h, w = b.shape
    hinc, vinc = w // 10, h // 10
    total = np.sum(b)
    if total == 0:
        return None
    cols, rows = [], []
    for k in range(10):
        c1 = w if k == 9 else hinc * (k + 1)
        r1 = h if k == 9 else vinc * (k + 1)
        cols.append(np.sum(b[:, hinc * k:c1]))
        rows.append(np.sum(b[vinc * k:r1, :]))

    def entropy(counts):
        p = np.array(counts, dtype=np.float64) / total
        p = p[p > 0]
        return 100 * -np.sum(p * np.log2(p)) / math.log2(10)

    return (entropy(cols) + entropy(rows)) / 2


def main():
    start = time.perf_counter()
    for path in sys.argv[1:]:
        img = np.asarray(Image.open(path).convert("L"), dtype=np.int64)
        print(path, dcm(img), axes(img), symmetry(img), homogeneity(img))
    print(f"seconds {time.perf_counter() - start:.3f}")


if __name__ == "__main__":
    main()
