"""LzhFile: an LZH archive read and written as zipfile.ZipFile does."""

from __future__ import annotations

import io
import os
import shutil
import stat
import tempfile
import time
from typing import IO, BinaryIO, Iterable, Optional, Union

from . import _zorv
from ._errors import BadLzhFile
from ._info import LzhInfo, _text

__all__ = ["LzhFile"]

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_MODES = ("r", "w", "x", "a")
# Bytes given at once by the streams of open() and copied by close() for
# an archive written to a file object.
_CHUNK = 1 << 20
# Members up to this size are read by read() straight into the bytes it
# returns, expanded on the calling thread.
_WHOLE = 1 << 32


def _name_bytes(name: str) -> bytes:
    # Names go to the library in the system's encoding, UTF-8.
    return name.encode("utf-8", "surrogateescape")


def _is_path(file) -> bool:
    return isinstance(file, (str, bytes, os.PathLike))


def _arcname(filename, arcname) -> str:
    # The member's name for a file added by write(), as zipfile makes it:
    # the path without a drive and without leading separators.
    name = os.fsdecode(arcname if arcname is not None else filename)
    name = os.path.normpath(os.path.splitdrive(name)[1])
    while name and name[0] in (os.sep, os.altsep):
        name = name[1:]
    if os.sep != "/":
        name = name.replace(os.sep, "/")
    return name


class _Source:
    """The archive that an LzhFile reads: a descriptor of its own (for a
    path) or the caller's file object, shared by the LzhFile and the member
    streams it opened, and closed after the last of them."""

    def __init__(self, file, options) -> None:
        self._options = options
        self._fd = -1
        self._file = None
        self._users = 1
        self.first = _zorv.Reader(options)
        if _is_path(file):
            self._fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
            try:
                self.first.open_fd(self._fd)
            except BaseException:
                os.close(self._fd)
                raise
        else:
            if not file.seekable():
                raise ValueError("LzhFile needs a seekable file object to read an archive")
            self._file = file
            self.first.open_file(file)

    def reader(self, options=None):
        """A new reader over the archive, which holds the source open until
        release()."""
        reader = _zorv.Reader(options or self._options)
        if self._file is not None:
            reader.open_same_file(self.first)
        else:
            reader.open_fd(self._fd)
        self._users += 1
        return reader

    def release(self) -> None:
        self._users -= 1
        if self._users == 0:
            self.first.close()
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1


class _MemberStream(io.RawIOBase):
    """The data of one member, expanded as it is read."""

    def __init__(self, source: _Source, info: LzhInfo) -> None:
        super().__init__()
        self.name = info.filename
        self._source = source
        self._reader = source.reader()
        try:
            self._reader.seek(info.header_offset)
            self._reader.next()
        except BaseException:
            self._reader.close()
            source.release()
            raise

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        self._checkClosed()
        return self._reader.readinto(buffer)

    def readall(self) -> bytes:
        self._checkClosed()
        pieces = []
        while True:
            piece = self._reader.read(_CHUNK)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def close(self) -> None:
        if not self.closed:
            self._reader.close()
            self._source.release()
        super().close()


class LzhFile:
    """An LZH archive, opened to read ("r"), to write anew ("w"), to create
    ("x": the archive must not exist) or to update ("a").

    file is a path (str, bytes or os.PathLike) or a binary file object,
    which must be seekable for reading. A path written ("w", "x", "a") gets
    the new archive when close() commits it: it is built in a temporary file
    beside the old one and moved into place, so that an exception inside a
    with block, or an LzhFile dropped without close(), leaves the old
    archive as it was and no temporary file. A file object written gets the
    whole archive at close(), from where it stood when opened (one that
    cannot seek: where it stands then), and nothing after an exception ("a"
    replaces what follows that place).

    method ("-lh5-", "-lh6-", "-lh7-", "-lh1-" or "-lh0-") and header_level
    (0, 1 or 2) are those of the members written. encoding is the archive's
    encoding of names: None for the defaults (names read as Shift_JIS, or as
    UTF-8 where they are not valid Shift_JIS; written as Shift_JIS), or
    "sjis", "utf8", "euc", "latin1", "cap" or a name that iconv knows; a
    name the encoding cannot hold raises LzhError. threads is the number of
    threads that code members (None: as many as the processors, at most 16).

    An LzhFile is used by one thread at a time; different ones may be used
    by many threads at once. The library works without the interpreter's
    lock.
    """

    def __init__(self, file: Union[StrPath, IO[bytes]], mode: str = "r", *, method: str = "-lh5-",
                 header_level: int = 2, encoding: Optional[str] = None, threads: Optional[int] = None) -> None:
        if mode not in _MODES:
            raise ValueError("LzhFile requires mode 'r', 'w', 'x', or 'a'")
        self.mode = mode
        self._method = method
        self._header_level = header_level
        self._encoding = encoding
        self._threads = threads
        self._options = _zorv.Options(encoding, method, header_level, threads)
        self._source = None
        self._writer = None
        self._spool = None
        self._scratch = None
        self._file = None
        self._members = []
        self._by_name = {}
        self.filename = None
        if _is_path(file):
            self.filename = os.fspath(file)
        else:
            self._file = file
            name = getattr(file, "name", None)
            self.filename = name if isinstance(name, (str, bytes)) else None
        try:
            if mode == "r":
                self._open_source(file)
            else:
                self._open_writer(file)
        except BaseException:
            self._abandon()
            raise

    # ------------------------------------------------------------ opening

    def _open_source(self, file) -> None:
        self._source = _Source(file, self._options)
        reader = self._source.first
        members = []
        while True:
            fields = reader.next()
            if fields is None:
                break
            members.append(LzhInfo._from_fields(fields))
        self._members = members
        # The last member of a name is the one a name gives.
        self._by_name = {info.filename: info for info in members}

    def _open_writer(self, file) -> None:
        writer = _zorv.Writer(self._options)
        self._writer = writer
        if self._file is None:
            if self.mode == "a" and os.path.exists(file):
                self._open_source(file)
            flags = {"w": 0, "x": _zorv.WRITE_EXCLUSIVE, "a": _zorv.WRITE_UPDATE}[self.mode]
            writer.open_path(os.fsencode(file), flags)
        elif self.mode == "a":
            # The archive of a file object is updated in a private copy,
            # which the file gets back at close().
            self._start = file.tell()
            self._scratch = tempfile.mkdtemp(prefix="zorv-")
            copy = os.path.join(self._scratch, "archive.lzh")
            with open(copy, "wb") as out:
                shutil.copyfileobj(file, out, _CHUNK)
            if os.path.getsize(copy) > 0:
                self._open_source(copy)
            writer.open_path(os.fsencode(copy), _zorv.WRITE_UPDATE)
        else:
            # A file object that cannot seek gets the archive where it
            # stands at close().
            seekable = getattr(file, "seekable", None)
            self._start = file.tell() if seekable is not None and seekable() else None
            self._spool = tempfile.TemporaryFile(prefix="zorv-")
            writer.open_fd(self._spool.fileno())

    # ------------------------------------------------------------ reading

    def namelist(self) -> list[str]:
        """The members' names, in archive order."""
        return [info.filename for info in self._members]

    def infolist(self) -> list[LzhInfo]:
        """An LzhInfo for each member, in archive order."""
        return list(self._members)

    def getinfo(self, name: str) -> LzhInfo:
        """The LzhInfo of the member of that name (the last one, when the
        archive holds several); KeyError when there is none."""
        info = self._by_name.get(name)
        if info is not None:
            return info
        raise KeyError(f"There is no item named {name!r} in the archive")

    def _info(self, member: Union[str, LzhInfo]) -> LzhInfo:
        return member if isinstance(member, LzhInfo) else self.getinfo(member)

    def _check_reading(self) -> None:
        if self._source is None:
            if self._writer is None and self.mode == "r":
                raise ValueError("Attempt to read LZH archive that was already closed")
            raise ValueError("the archive has no members to read yet (it is being written)")

    def open(self, name: Union[str, LzhInfo], mode: str = "r") -> BinaryIO:
        """A readable binary stream of a member's data (name or LzhInfo),
        expanded as it is read, in bounded memory whatever the member's
        size. A CRC that differs raises BadLzhFile from the read that
        reaches the end. In mode "a", members written are readable only
        after close()."""
        if mode != "r":
            raise ValueError('open() requires mode "r"')
        self._check_reading()
        info = self._info(name)
        return io.BufferedReader(_MemberStream(self._source, info), _CHUNK)

    def read(self, name: Union[str, LzhInfo]) -> bytes:
        """The whole data of a member (name or LzhInfo); BadLzhFile when it
        is damaged or its CRC differs."""
        self._check_reading()
        info = self._info(name)
        reader = self._source.first
        reader.seek(info.header_offset)
        reader.next()
        if info.file_size <= _WHOLE:
            return reader.read_all(info.file_size)
        # A size past any that a member's header gives honestly: the data
        # is taken as it comes, so that memory follows what is expanded.
        pieces = [reader.read(info.file_size)]
        while pieces[-1]:
            pieces.append(reader.read(_CHUNK))
        return b"".join(pieces)

    def testlzh(self) -> Optional[str]:
        """Expands every member and checks its CRC: the name of the first
        bad member, or None."""
        self._check_reading()
        reader = self._source.first
        for info in self._members:
            try:
                reader.seek(info.header_offset)
                reader.next()
                reader.test()
            except BadLzhFile:
                return info.filename
        return None

    def extract(self, member: Union[str, LzhInfo], path: Optional[StrPath] = None) -> str:
        """Extracts a member (name or LzhInfo) into the directory path (the
        current one by default) and returns the path made. Every safety rule
        of the zorv program holds: a name that would lead outside the
        directory, or through a symbolic link, is refused with LzhError and
        nothing is written outside it; an existing file is replaced through
        a new file moved into place; modes and times are restored."""
        info = self._info(member)
        made = self._extract(path, [info.filename])
        for name, where in made:
            if name == info.filename:
                return where
        return os.path.join(self._directory(path), info.filename)

    def extractall(self, path: Optional[StrPath] = None,
                   members: Optional[Iterable[Union[str, LzhInfo]]] = None) -> None:
        """Extracts every member, or those named (names or LzhInfo), into
        the directory path (the current one by default), as extract() does.
        Members refused or failed raise LzhError (or OSError) once the
        others have been extracted, for the first of them."""
        names = [] if members is None else [self._info(m).filename for m in members]
        if members is not None and not names:
            return
        self._extract(path, names)

    @staticmethod
    def _directory(path) -> str:
        return os.getcwd() if path is None else os.fsdecode(os.fspath(path))

    def _extract(self, path, names) -> list:
        self._check_reading()
        directory = self._directory(path)
        options = _zorv.Options(self._encoding, self._method, self._header_level, self._threads, overwrite=True)
        reader = self._source.reader(options)
        try:
            records, status, message, error_number = reader.extract(
                os.fsencode(directory), [_name_bytes(n) for n in names], _zorv.EXTRACT_EXACT_NAMES)
        finally:
            reader.close()
            self._source.release()
        made = []
        failure = None
        for name, where, outcome, record_status, reason in records:
            name = _text(name)
            if outcome == _zorv.OUTCOME_EXTRACTED:
                made.append((name, _text(where)))
            elif outcome not in (_zorv.OUTCOME_OK, _zorv.OUTCOME_NOT_EXTRACTED) and failure is None:
                failure = (record_status, f"{name}: {reason}")
        if failure is not None:
            _zorv.raise_status(failure[0], failure[1], error_number)
        if status < 0:
            _zorv.raise_status(status, message, error_number)
        return made

    # ------------------------------------------------------------ writing

    def _check_writing(self) -> None:
        if self._writer is None:
            if self.mode == "r":
                raise ValueError("write() requires mode 'w', 'x', or 'a'")
            raise ValueError("Attempt to write to LZH archive that was already closed")

    def _add(self, info: LzhInfo, method, add) -> None:
        writer = self._writer
        if method is not None and method != self._method:
            writer.set_method(method)
            try:
                add()
            finally:
                writer.set_method(self._method)
        else:
            add()
        info.compress_type = method or self._method
        info.header_level = self._header_level
        if info.filename in self._by_name:
            self._members = [m for m in self._members if m.filename != info.filename]
        self._members.append(info)
        self._by_name[info.filename] = info

    def write(self, filename: StrPath, arcname: Optional[StrPath] = None, method: Optional[str] = None) -> None:
        """Adds the file filename as the member arcname (by default
        filename without a leading '/'), with the archive's method or
        method. A directory is added as a directory member alone (not its
        tree), a symbolic link as a link; a member of the same name is
        replaced."""
        self._check_writing()
        name = _arcname(filename, arcname)
        status = os.lstat(filename)
        info = LzhInfo(name, time.localtime(status.st_mtime)[:6])
        info.mode = status.st_mode
        if stat.S_ISDIR(status.st_mode):
            name = name.rstrip("/")
            info.filename = name
            self._add(info, None, lambda: self._writer.add_directory(
                _name_bytes(name), int(status.st_mtime), stat.S_IMODE(status.st_mode)))
        else:
            if stat.S_ISREG(status.st_mode):
                info.file_size = status.st_size
            if stat.S_ISLNK(status.st_mode):
                info.link_target = os.readlink(filename)
            self._add(info, method, lambda: self._writer.add_path(os.fsencode(filename), _name_bytes(name)))

    def writestr(self, name_or_info: Union[str, LzhInfo], data: Union[bytes, bytearray, memoryview, str],
                 method: Optional[str] = None) -> None:
        """Adds a member of the bytes data (str is written as UTF-8), named
        by name_or_info: a name (the time now, mode 0o600; a name ending in
        '/' is a directory) or an LzhInfo (its filename, date_time, mode,
        and its compress_type unless method is given)."""
        self._check_writing()
        if isinstance(data, str):
            data = data.encode("utf-8")
        if isinstance(name_or_info, LzhInfo):
            info = name_or_info
            when = int(time.mktime(tuple(info.date_time) + (0, 0, -1)))
            method = method or info.compress_type
        else:
            when = int(time.time())
            info = LzhInfo(name_or_info, time.localtime(when)[:6])
        view = memoryview(data)
        info.file_size = view.nbytes
        mode = stat.S_IMODE(info.mode)
        if info.is_dir():
            name = info.filename.rstrip("/")
            info.filename = name
            self._add(info, None, lambda: self._writer.add_directory(_name_bytes(name), when, mode))
        else:
            name = info.filename
            self._add(info, method, lambda: self._writer.add_memory(_name_bytes(name), view, when, mode))

    def remove(self, name: Union[str, LzhInfo]) -> None:
        """Removes the members of the name (or LzhInfo) from the archive
        being updated (mode "a"); KeyError when it holds none."""
        if self.mode != "a":
            raise ValueError("remove() requires mode 'a'")
        self._check_writing()
        info = self._info(name)
        self._writer.remove(_name_bytes(info.filename))
        self._members = [m for m in self._members if m.filename != info.filename]
        del self._by_name[info.filename]

    # ------------------------------------------------------------ closing

    def close(self) -> None:
        """Commits a written archive and closes the file. Nothing is
        committed when the commit fails: the old archive stays."""
        try:
            if self._writer is not None:
                self._writer.commit()
                if self._file is not None:
                    self._deliver()
        finally:
            self._abandon()

    def _deliver(self) -> None:
        # The archive written for a file object goes to it whole.
        if self._spool is not None:
            self._spool.seek(0)
            if self._start is not None:
                self._file.seek(self._start)
            shutil.copyfileobj(self._spool, self._file, _CHUNK)
        else:
            self._file.seek(self._start)
            with open(os.path.join(self._scratch, "archive.lzh"), "rb") as built:
                shutil.copyfileobj(built, self._file, _CHUNK)
            self._file.truncate()

    def _abandon(self) -> None:
        # Drops an uncommitted writer (its temporary archive with it) and
        # closes what the LzhFile holds.
        writer, self._writer = self._writer, None
        if writer is not None:
            writer.close()
        source, self._source = self._source, None
        if source is not None:
            source.release()
        spool, self._spool = self._spool, None
        if spool is not None:
            spool.close()
        scratch, self._scratch = self._scratch, None
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)

    def __enter__(self) -> LzhFile:
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        if exc_type is None:
            self.close()
        else:
            self._abandon()

    def __del__(self) -> None:
        try:
            self._abandon()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._source is None and self._writer is None else f"mode={self.mode!r}"
        return f"<zorv.LzhFile filename={self.filename!r} {state}>"
