# The types of import vantoril, checked against the module by stubtest in the tests.
import os
from collections.abc import Iterable, Sequence
from typing import Any, Literal, Optional, TypedDict, Union

import numpy
import numpy.typing

from ._vantoril import Batch as _Batch

__version__: str
__all__ = [
    "PictureError",
    "Record",
    "measure",
    "measure_many",
    "read",
    "result_picture",
    "__version__",
]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# uint8 or uint16 of shape (H, W), (H, W, 3) or (H, W, 4); others raise at run time.
_Array = numpy.typing.NDArray[Any]
_Source = Union[_Path, _Array]
# "dcm,axes", "all", or the names as a list.
_MeasureNames = Union[str, Sequence[str]]
# "X,Y,W,H", or four sides, each pixels or a percentage such as "25%".
_Side = Union[int, str]
_Crop = Union[str, Sequence[_Side]]

class _Measures(TypedDict, total=False):
    dcm: Optional[float]
    dcm_x: Optional[float]
    dcm_y: Optional[float]
    axes_balance: Optional[float]
    mirror_symmetry: Optional[float]
    homogeneity: Optional[float]

class Record(_Measures):
    file: Optional[str]
    status: Literal["measured", "undefined", "error"]
    x_balance: Optional[float]
    y_balance: Optional[float]
    rect_balance: Optional[float]
    average_brightness: Optional[float]
    centre_row: Optional[int]
    centre_column: Optional[int]
    message: Optional[str]
    reason: Optional[str]
    width: Optional[int]
    height: Optional[int]
    format: Optional[str]

class PictureError(Exception):
    message: str
    reason: str
    file: Optional[str]
    def __init__(self, message: str, reason: str, file: Optional[str] = None) -> None: ...

def measure(
    source: _Source, *, measures: Optional[_MeasureNames] = None, crop: Optional[_Crop] = None
) -> Record: ...
def measure_many(
    paths: Iterable[_Path],
    *,
    measures: Optional[_MeasureNames] = None,
    crop: Optional[_Crop] = None,
    threads: Optional[int] = None,
    memory: Union[int, str, None] = None,
    manifest: Optional[_Path] = None,
) -> _Batch: ...
def result_picture(source: _Source) -> numpy.typing.NDArray[numpy.uint8]: ...
def read(source: _Source) -> numpy.typing.NDArray[numpy.uint8]: ...
