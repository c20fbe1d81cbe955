"""Typical calls of import vantoril, for mypy: every function, keyword and record key."""

import pathlib
from typing import Literal, Optional, assert_type

import numpy
import numpy.typing

import vantoril


def figures(record: vantoril.Record) -> tuple[float, float]:
    if record["status"] != "measured":
        return (0.0, 0.0)
    x, y = record["x_balance"], record["y_balance"]
    assert x is not None and y is not None
    return (x, y)


def calls(folder: pathlib.Path) -> None:
    assert_type(vantoril.__version__, str)
    record = vantoril.measure(folder / "a.png", measures=["dcm", "axes"], crop=(0, 0, "50%", 10))
    assert_type(record["file"], Optional[str])
    assert_type(record["status"], Literal["measured", "undefined", "error"])
    assert_type(record["rect_balance"], Optional[float])
    assert_type(record["average_brightness"], Optional[float])
    assert_type(record["centre_row"], Optional[int])
    assert_type(record["centre_column"], Optional[int])
    assert_type(record["message"], Optional[str])
    assert_type(record["reason"], Optional[str])
    assert_type(record["width"], Optional[int])
    assert_type(record["height"], Optional[int])
    assert_type(record["format"], Optional[str])
    assert_type(record.get("dcm"), Optional[float])
    for key in ("dcm_x", "dcm_y", "axes_balance", "mirror_symmetry", "homogeneity"):
        print(record.get(key))
    vantoril.measure(b"b.bmp", measures="all", crop="10,10,20,20")
    pixels = vantoril.read(str(folder / "a.png"))
    assert_type(pixels, numpy.typing.NDArray[numpy.uint8])
    vantoril.measure(pixels[10:20, 5:15])
    vantoril.measure(numpy.zeros((4, 4), numpy.uint16))
    assert_type(vantoril.result_picture(pixels), numpy.typing.NDArray[numpy.uint8])
    with vantoril.measure_many(sorted(folder.glob("*.png")), threads=4, memory="4G") as batch:
        print([figures(r) for r in batch])
    rows = list(vantoril.measure_many(["a.png", b"b.png"], memory=1 << 30, measures="dcm"))
    assert_type(rows, list[vantoril.Record])
    try:
        vantoril.measure("notes.txt")
    except vantoril.PictureError as e:
        assert_type(e.reason, str)
        assert_type(e.message, str)
        assert_type(e.file, Optional[str])
