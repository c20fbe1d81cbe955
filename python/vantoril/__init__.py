"""Vantoril: how a picture's blackness is distributed, measured from Python.

A pixel's blackness is 765 minus the sum of its three 8-bit colour values. For every
picture the figures are those of ``vantoril-balance --json``, bit for bit:

- ``x_balance``, ``y_balance``: where the centre of blackness lies relative to the middle
  of the picture, each from -1 to +1, x to the right, y upward;
- ``rect_balance``: how far from the middle the blackness lies on average, on rectangles of
  the picture's own proportions: 0 at the middle, 1 on the border;
- ``average_brightness``: 0 black, 1 white;
- ``centre_row``, ``centre_column``: the pixel of the centre of blackness.

A record is a dict with exactly the keys of one ``--json`` record: ``file``, ``status``
("measured", "undefined" for a totally black or white picture, or "error"), the six
figures above (None unless measured, but for the brightness of a totally black or white
picture), ``message`` and ``reason`` (None unless an error),
then the field's balance measures asked for with ``measures=`` (as ``--measures``), then
``width``, ``height`` and ``format``: the size measured (orientation applied, or the crop)
and the file's format (None for an array, and all three None where a file's header could
not be read).
``crop=`` measures a rectangle as ``--crop`` does.

Pictures are files of any format the tool reads (BMP, PNG, JPEG, TIFF, WebP, GIF, Netpbm,
JPEG XL, HEIC, AVIF and JPEG 2000: known by their content), given as str, bytes or
os.PathLike, or numpy arrays:

- uint8 of shape (H, W) grey, (H, W, 3) RGB or (H, W, 4) RGBA; transparent pixels are
  measured as they show on white paper (alpha composited over white);
- uint16 of the same shapes, each sample scaled to 8 bits by rounding (v x 255 / 65535);
- any strides (slices, transposes, Fortran order): read where they lie, without a copy,
  where the layout allows.

Example, measuring a folder into a table::

    import pathlib, pandas, vantoril
    paths = sorted(p for p in pathlib.Path("scans").rglob("*") if p.is_file())
    table = pandas.DataFrame(vantoril.measure_many(paths))
    table[table.status == "measured"].plot.scatter("x_balance", "y_balance")

    pixels = vantoril.read("scans/a.jpg")            # H x W x 3 uint8
    vantoril.measure(pixels[100:900, 200:1400])       # the figures of a crop

Pictures are read and measured without the interpreter's lock, so Python threads measure
at once; Ctrl+C stops a picture within a block of its rows and raises KeyboardInterrupt.
"""

import os as _os
import sys as _sys

from . import _vantoril

__version__ = _vantoril.__version__

__all__ = ["PictureError", "Record", "measure", "measure_many", "read", "result_picture",
           "__version__"]


class Record(dict):
    """The type of a record in annotations, whose keys the stub gives type checkers.

    Records themselves are plain dicts.
    """


class PictureError(Exception):
    """A picture that could not be measured or read.

    ``reason`` is the stable code of ``--csv`` and ``--json`` (``cannot_open``,
    ``not_picture``, ``truncated``, ``unsupported``...), ``message`` says why in words and
    ``file`` is the path as os.fsdecode gives it (None for an array).
    """

    def __init__(self, message, reason, file=None):
        super().__init__(message, reason, file)
        self.message = message
        self.reason = reason
        self.file = file

    def __str__(self):
        return self.message if self.file is None else f"{self.file}: {self.message}"


def _path(source):
    """The path as bytes, or None when source is not a path."""
    if not isinstance(source, (str, bytes, _os.PathLike)):
        return None
    path = _os.fsencode(source)
    if b"\0" in path:
        raise ValueError(f"a path holds no NUL byte: {source!r}")
    return path


def _picture(source, what):
    """A path as bytes or an array, as the native part takes them."""
    path = _path(source)
    if path is not None:
        return path
    if type(source).__module__ == "numpy" or hasattr(source, "__array_interface__"):
        import numpy

        return numpy.asarray(source)
    raise TypeError(
        f"{what} takes a path (str, bytes, os.PathLike) or a numpy array, "
        f"not {type(source).__name__}"
    )


def _measures(measures):
    """measures= as --measures takes it: "dcm,axes", "all", or a list of the names."""
    if measures is None or isinstance(measures, str):
        return measures
    try:
        names = list(measures)
    except TypeError:
        raise TypeError(f"measures is a string or a list of names, not {type(measures).__name__}") from None
    if not all(isinstance(n, str) for n in names):
        raise TypeError("measures names dcm, axes, symmetry, homogeneity or all, as strings")
    return ",".join(names)


def _crop(crop):
    """crop= as --crop takes it: "X,Y,W,H" or four ints or strings such as "10%"."""
    if crop is None or isinstance(crop, str):
        return crop
    try:
        sides = list(crop)
    except TypeError:
        raise TypeError(f"crop is (x, y, w, h) or a string 'X,Y,W,H', not {type(crop).__name__}") from None
    if len(sides) != 4 or not all(isinstance(v, (int, str)) and not isinstance(v, bool) for v in sides):
        raise ValueError(f"crop is (x, y, w, h), each an int or a string such as '25%', not {crop!r}")
    return ",".join(str(v) for v in sides)


def _raise_for(record):
    if record["status"] == "error":
        raise PictureError(record["message"], record["reason"], record["file"])


def measure(source, *, measures=None, crop=None):
    """The record of one picture: a path (str, bytes, os.PathLike) or a numpy array.

    Returns a dict with the keys and values of one ``vantoril-balance --json`` record
    (``file`` None for an array). A picture that cannot be measured raises PictureError
    with its reason; an array of another dtype or shape raises TypeError or ValueError.

    ``measures`` adds the field's balance measures as ``--measures`` does: "dcm", "axes",
    "symmetry", "homogeneity" or "all", comma-separated or as a list; their keys
    (``dcm``, ``dcm_x``, ``dcm_y``, ``axes_balance``, ``mirror_symmetry``,
    ``homogeneity``) follow ours, None where a measure is not defined on the picture.
    ``crop`` measures a rectangle as ``--crop`` does: (x, y, w, h) or "X,Y,W,H", each in
    pixels or a percentage ("25%": x and w of the width, y and h of the height, rounded
    down), as if the picture were cut; a rectangle outside the picture is its PictureError
    with reason "bad_size".

    >>> vantoril.measure("g/rgb24.bmp")["x_balance"]
    -0.057085341027358134
    """
    record = _vantoril.measure(_picture(source, "measure"), _measures(measures), _crop(crop))
    _raise_for(record)
    return record


def measure_many(paths, *, measures=None, crop=None, threads=None, memory=None, manifest=None):
    """The records of many pictures, in the order of ``paths``, as an iterator of dicts.

    Pictures are measured in parallel by the tool's scheduler: ``threads`` (an int of at
    least 1; by default the CPUs the process may use) and ``memory`` (the bytes the
    pictures measured at once may hold, as an int or a string with ``--memory``'s
    suffixes K, M, G, T; by default half of the memory the process may use). A picture
    that cannot be measured is a record with status "error" and its reason, as in
    ``--json``: the batch goes on. ``measures`` and ``crop`` as for measure(), for every
    picture (a rectangle outside one picture is that record's error).

    The iterator runs a few pictures ahead of the records taken; ``close()`` (or leaving
    a ``with`` block) stops it.

    ``manifest`` (a path) writes, once the last record is taken, the JSON document
    ``vantoril-balance --manifest`` writes: the version, this process's command line, the
    options, the times, and each picture's size, modification time, SHA-256 and status. A
    batch stopped before its end writes none; one that cannot be written raises OSError
    (where it cannot be made, before any picture is read).

    >>> table = pandas.DataFrame(vantoril.measure_many(paths, threads=8))
    """
    measures, crop = _measures(measures), _crop(crop)
    if isinstance(paths, (str, bytes, _os.PathLike)):
        raise TypeError("measure_many takes a list of paths; measure() takes one")
    encoded = []
    for p in paths:
        path = _path(p)
        if path is None:
            raise TypeError(f"measure_many takes paths (str, bytes, os.PathLike), not {type(p).__name__}")
        encoded.append(path)
    if threads is None:
        threads = 0
    elif isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads is an int, not {type(threads).__name__}")
    elif threads < 1:
        raise ValueError(f"threads is at least 1, not {threads}")
    if memory is None or isinstance(memory, int) and not isinstance(memory, bool):
        if memory is not None and memory < 0:
            raise ValueError(f"memory is a number of bytes, not {memory}")
    elif isinstance(memory, str):
        size = _vantoril.parse_size(memory)
        if size is None:
            raise ValueError(f"invalid memory size {memory!r} (digits, then K, M, G or T)")
        memory = size
    else:
        raise TypeError(f"memory is an int or a string such as '4G', not {type(memory).__name__}")
    if manifest is not None:
        manifest_path = _path(manifest)
        if manifest_path is None:
            raise TypeError(f"manifest is a path (str, bytes, os.PathLike), not {type(manifest).__name__}")
        manifest = manifest_path
    command_line = [_sys.executable] + [str(a) for a in _sys.argv]
    return _vantoril.Batch(encoded, min(threads, 1 << 16), memory, measures, crop, manifest, command_line)


def result_picture(source):
    """The result picture of a path or an array: an H x W x 3 uint8 RGB array.

    What ``vantoril-balance -o`` writes: the picture's pixels as measured with a red cross
    on the centre of blackness, or black for a totally black or white picture. A picture
    that cannot be measured raises PictureError.
    """
    record, pixels = _vantoril.picture(_picture(source, "result_picture"), True)
    if pixels is None:
        raise PictureError(record["message"], record["reason"], record["file"])
    return pixels


def read(source):
    """The pixels of a picture as they are measured: an H x W x 3 uint8 RGB array.

    The decoding rules of the measurement applied: orientation, 16-bit samples rounded to
    8 bits, alpha over white, palettes and grey as RGB. A picture that cannot be read
    raises PictureError. ``measure(read(path))`` equals ``measure(path)`` but for ``file``.
    """
    record, pixels = _vantoril.picture(_picture(source, "read"), False)
    if pixels is None:
        _raise_for(record)
    return pixels
