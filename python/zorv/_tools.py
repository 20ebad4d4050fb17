"""The module-level functions: archives recognised and found in a file,
and bare method streams."""

from __future__ import annotations

import os
from typing import IO, Iterator, Tuple, Union

from . import _zorv
from ._errors import LzhError

__all__ = ["is_lzhfile", "scan", "compress", "decompress"]


def _reader_over(file):
    # A reader over a path or a seekable file object, and what puts the file
    # object back where it stood.
    reader = _zorv.Reader(_zorv.Options(None, "-lh5-", 2, None))
    if isinstance(file, (str, bytes, os.PathLike)):
        reader.open_path(os.fsencode(file))
        return reader, None
    position = file.tell()
    reader.open_file(file)
    return reader, lambda: file.seek(position)


def _is_empty(file) -> bool:
    if isinstance(file, (str, bytes, os.PathLike)):
        return os.path.getsize(file) == 0
    position = file.tell()
    try:
        return file.seek(0, os.SEEK_END) == position
    finally:
        file.seek(position)


def is_lzhfile(file: Union[str, bytes, os.PathLike, IO[bytes]]) -> bool:
    """True when file (a path or a seekable binary file object, read from
    where it stands and put back there) is an LZH archive, also one behind a
    self-extracting program part: its first header reads, or it holds the
    end mark alone. A file of no bytes is not an archive."""
    try:
        if _is_empty(file):
            return False
        reader, restore = _reader_over(file)
    except (OSError, ValueError):
        return False
    try:
        reader.next()
        return True
    except (LzhError, OSError, ValueError):
        return False
    finally:
        reader.close()
        if restore is not None:
            restore()


def scan(file: Union[str, bytes, os.PathLike, IO[bytes]]) -> Iterator[Tuple[int, int]]:
    """Yields (offset, end) for each LZH archive found anywhere in file (a
    path or a seekable binary file object): firmware, disk images and
    programs that hold archives. offset is that of the archive's first
    header and end the offset just past it. An archive found is read with
    LzhFile(io.BytesIO(data[offset:end]))."""
    reader, restore = _reader_over(file)
    try:
        found = reader.scan()
    finally:
        reader.close()
        if restore is not None:
            restore()
    yield from found


def compress(data: Union[bytes, bytearray, memoryview], method: str = "-lh5-") -> bytes:
    """Compresses the bytes data into a bare stream of method ("-lh1-",
    "-lh5-", "-lh6-" or "-lh7-"), with no header: the packed data of a
    member, which decompress() expands given the original size."""
    return _zorv.compress(method, data)


def decompress(data: Union[bytes, bytearray, memoryview], method: str, size: int) -> bytes:
    """Expands the bare stream data of method (any method zorv reads: the
    stored ones copy) into exactly size bytes; BadLzhFile when the stream is
    damaged or ends first."""
    return _zorv.decompress(method, data, size)
