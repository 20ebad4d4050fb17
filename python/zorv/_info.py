"""LzhInfo: what an archive's header tells of one member."""

from __future__ import annotations

import stat
import time
from typing import Tuple

__all__ = ["LzhInfo"]


def _text(raw: bytes) -> str:
    # Names come from the library in the system's encoding, UTF-8; bytes
    # that are not UTF-8 are kept as surrogates, as os.fsdecode keeps them.
    return raw.decode("utf-8", "surrogateescape")


class LzhInfo:
    """The header of one member of an archive.

    Instances are made by LzhFile.getinfo() and LzhFile.infolist(); one made
    by hand names a member for LzhFile.writestr(), which takes its
    filename, date_time and mode (and compress_type when it is not None).

    Attributes:
        filename: the member's name, with '/' separators.
        orig_filename: the name as stored in the header (bytes, in the
            archive's encoding and separators).
        date_time: (year, month, day, hour, minute, second), local time.
        file_size: the size of the member's data.
        compress_size: the size of its packed data.
        compress_type: the method, such as "-lh5-" ("-lhd-" for a directory
            or a link); None for an LzhInfo made by hand (the archive's).
        CRC: the CRC-16 of the data, or None when the header has none.
        header_level: 0 to 3; None for an LzhInfo made by hand (the
            archive's).
        os: the header's operating-system byte (ord("U") for UNIX, ord("M")
            for MS-DOS, ...; 0 when the header has none).
        mode: the Unix mode with its file-type bits.
        link_target: the target of a symbolic link, else None.
        comment: the member's comment (an Amiga file note), or "".
        header_offset: the offset of the member's header in the file.
    """

    __slots__ = (
        "filename",
        "orig_filename",
        "date_time",
        "file_size",
        "compress_size",
        "compress_type",
        "CRC",
        "header_level",
        "os",
        "mode",
        "link_target",
        "comment",
        "header_offset",
    )

    def __init__(self, filename: str = "NoName",
                 date_time: Tuple[int, int, int, int, int, int] = (1980, 1, 1, 0, 0, 0)) -> None:
        self.filename = filename
        self.orig_filename = b""
        self.date_time = tuple(date_time)
        self.file_size = 0
        self.compress_size = 0
        self.compress_type = None
        self.CRC = None
        self.header_level = None
        self.os = 0
        self.mode = (stat.S_IFDIR | 0o755) if filename.endswith("/") else (stat.S_IFREG | 0o600)
        self.link_target = None
        self.comment = ""
        self.header_offset = 0

    @classmethod
    def _from_fields(cls, fields: tuple) -> LzhInfo:
        # The fields of a header as the extension gives them.
        (name, stored, method, size, packed, crc, when, mode, level, system, offset, directory, link, target,
         comment) = fields
        info = cls.__new__(cls)
        info.filename = _text(name)
        info.orig_filename = stored
        info.date_time = time.localtime(when)[:6]
        info.file_size = size
        info.compress_size = packed
        info.compress_type = method
        info.CRC = crc
        info.header_level = level
        info.os = system
        # The file type as the header says it, whatever the mode bits hold.
        if directory:
            mode = stat.S_IFDIR | stat.S_IMODE(mode)
        elif link:
            mode = stat.S_IFLNK | stat.S_IMODE(mode)
        info.mode = mode
        info.link_target = _text(target) if link else None
        info.comment = _text(comment) if comment else ""
        info.header_offset = offset
        return info

    def is_dir(self) -> bool:
        """True for a directory member."""
        return stat.S_ISDIR(self.mode)

    def is_symlink(self) -> bool:
        """True for a symbolic link member."""
        return stat.S_ISLNK(self.mode)

    def __repr__(self) -> str:
        parts = [f"filename={self.filename!r}"]
        if self.compress_type is not None:
            parts.append(f"compress_type={self.compress_type!r}")
        parts.append(f"file_size={self.file_size}")
        if self.compress_size:
            parts.append(f"compress_size={self.compress_size}")
        if self.link_target is not None:
            parts.append(f"link_target={self.link_target!r}")
        return f"<LzhInfo {' '.join(parts)}>"
