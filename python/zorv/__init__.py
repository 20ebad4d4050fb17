"""zorv: read and write LZH archives, in the manner of zipfile.

    import zorv

    with zorv.LzhFile("arc.lzh") as archive:
        for info in archive.infolist():
            print(info.filename, info.file_size, info.compress_type)
        data = archive.read("notes.txt")

    with zorv.LzhFile("new.lzh", "w", method="-lh7-") as archive:
        archive.write("notes.txt")
        archive.writestr("hello.txt", b"Hello\\n")

The module binds libzorv, the engine of the zorv program: it reads header
levels 0 to 3 and every method of the format, and writes "-lh0-", "-lh1-",
"-lh5-", "-lh6-" and "-lh7-" with header levels 0 to 2.
"""

from ._errors import BadLzhFile, LzhError
from . import _zorv
from ._info import LzhInfo
from ._lzhfile import LzhFile
from ._tools import compress, decompress, is_lzhfile, scan

__all__ = [
    "LzhFile",
    "LzhInfo",
    "LzhError",
    "BadLzhFile",
    "is_lzhfile",
    "scan",
    "compress",
    "decompress",
    "__version__",
]

__version__ = _zorv.version()
