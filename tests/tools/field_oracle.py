"""The balance measures of empirical aesthetics, from their definitions, on a picture held as
an H x W x 3 array of 8-bit red, green and blue: the oracle the tool is checked against."""

import math

import numpy as np


def grey(rgb):
    r, g, b = (rgb[..., k].astype(np.int64) for k in range(3))
    return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16


def mass(g, light_from):
    dark = int((g < 128).sum())
    light = int((g >= light_from).sum())
    return 255 - g if dark <= light else g


def dcm(g):
    m = mass(g, 128)
    n = int(m.sum())
    if n == 0:
        return None
    h, w = m.shape
    rh = round(float(int((m * np.arange(w)[None, :]).sum())) / float(n)) + 1
    rv = round(float(int((m * np.arange(h)[:, None]).sum())) / float(n)) + 1
    x = 0.5 - rh / w
    y = 0.5 - rv / h
    return 200 * math.sqrt(x * x + y * y), x, y


def axes(g):
    h, w = g.shape
    m = mass(g, 127)
    n = int(m.sum())
    if n == 0 or w < 4 or h < 4:
        return None
    r, c = np.indices((h, w))

    def s(cond):
        return int(m[cond].sum())

    p = 1.0 / math.sqrt(2.0)
    b1, b2 = h - int(h * p), w - int(w * p)
    rr, cc = w - 1 - c, r  # the picture turned a quarter turn counter-clockwise
    parts = [
        abs(s(c < w // 2) - s(c >= w - w // 2)),
        abs(n - 2 * (s(c < w // 4) + s(c >= w - w // 4))),
        abs(s(r < h // 2) - s(r >= h - h // 2)),
        abs(n - 2 * (s(r < h // 4) + s(r >= h - h // 4))),
        abs(s(c - r >= 1) - s(c - r <= -1)),
        abs(n - 2 * (s(c - r <= -b1) + s(c - r >= b2))),
        abs(s(cc - rr >= 1) - s(cc - rr <= -1)),
        abs(n - 2 * (s(cc - rr <= -b2) + s(cc - rr >= b1))),
    ]
    return 100 / n * (sum(parts) / 8)


def otsu(values):
    lo, hi = int(values.min()), int(values.max())
    if lo == hi:
        return lo
    hist = np.bincount((values - lo).ravel(), minlength=hi - lo + 1).astype(np.int64)
    best, t = None, lo
    for k in range(hi - lo):
        w1 = int(hist[: k + 1].sum())
        w2 = int(hist[k + 1 :].sum())
        s1 = int((hist[: k + 1] * np.arange(lo, lo + k + 1)).sum())
        s2 = int((hist[k + 1 :] * np.arange(lo + k + 1, hi + 1)).sum())
        d = s1 / w1 - s2 / w2
        score = float(w1 * w2) * (d * d)
        if best is None or score > best:
            best, t = score, lo + k
    return t


def _triangle(b):
    n = b.shape[0]
    total = 0.0
    for i in range(1, n):
        j = np.arange(i)
        total += float(((b[i, :i] & b[:i, i]) * (1 + (j + 1) / i)).sum())
    return 2 / (3 * n * (n - 1) / 2) * total


def symmetry(g):
    h, w = g.shape
    if w < 4 or h < 4:
        return None
    b = (g <= otsu(g)).astype(np.int64)
    h2, w2 = h // 2, w // 2
    sh = sum(float((b[j] & b[h - 1 - j]).sum()) * (1 + j / (h2 - 1)) for j in range(h2))
    sv = sum(float((b[:, j] & b[:, w - 1 - j]).sum()) * (1 + j / (w2 - 1)) for j in range(w2))
    parts = [2 / (3 * w * h2) * sh, 2 / (3 * h * w2) * sv]
    if w == h:
        parts += [_triangle(b), _triangle(np.rot90(b))]
    return 100 * sum(parts) / len(parts)


def homogeneity(g):
    h, w = g.shape
    if w < 10 or h < 10:
        return None
    i = mass(g, 127)
    b = (i > otsu(i)).astype(np.int64)
    total = int(b.sum())
    if total == 0:
        return None
    hinc, vinc = w // 10, h // 10
    edges_c = [hinc * k for k in range(10)] + [w]
    edges_r = [vinc * k for k in range(10)] + [h]

    def entropy(counts):
        e = 0.0
        for n in counts:
            if n:
                p = n / total
                e -= p * math.log2(p)
        return 100 * e / math.log2(10)

    by_column = [int(b[:, edges_c[k] : edges_c[k + 1]].sum()) for k in range(10)]
    by_row = [int(b[edges_r[k] : edges_r[k + 1], :].sum()) for k in range(10)]
    return (entropy(by_column) + entropy(by_row)) / 2


def measures(rgb):
    """The tool's keys, None where a measure is not defined."""
    g = grey(rgb)
    d = dcm(g)
    return {
        "dcm": d and d[0],
        "dcm_x": d and d[1],
        "dcm_y": d and d[2],
        "axes_balance": axes(g),
        "mirror_symmetry": symmetry(g),
        "homogeneity": homogeneity(g),
    }
