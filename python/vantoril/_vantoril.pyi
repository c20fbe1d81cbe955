# The native part's types; the package's functions are the ones to call.
from collections.abc import Iterator
from typing import Any, Optional, Union

import numpy
import numpy.typing

from . import Record

__version__: str

_Picture = Union[bytes, numpy.typing.NDArray[Any]]

def measure(source: _Picture, measures: Optional[str], crop: Optional[str]) -> Record: ...
def picture(
    source: _Picture, crossed: bool
) -> tuple[Optional[Record], Optional[numpy.typing.NDArray[numpy.uint8]]]: ...
def parse_size(text: str) -> Optional[int]: ...
def cpus() -> int: ...

class Batch(Iterator[Record]):
    def __init__(
        self,
        paths: list[bytes],
        threads: int,
        memory: Optional[int],
        measures: Optional[str],
        crop: Optional[str],
        manifest: Optional[bytes],
        command_line: list[str],
    ) -> None: ...
    def __iter__(self) -> Batch: ...
    def __next__(self) -> Record: ...
    def close(self) -> None: ...
    def __enter__(self) -> Batch: ...
    def __exit__(self, *args: object) -> None: ...
