"""The module-level functions: is_lzhfile, scan, compress and decompress,
and the module's version."""

import io
import os
import re

import pytest

import zorv
import lzh_builder as lzh

ARCHIVE = lzh.archive(lzh.file("a", b"alpha\n"), lzh.file("b", b"beta\n"))


def test_version_is_the_librarys():
    assert re.fullmatch(r"\d+\.\d+\.\d+", zorv.__version__)


def test_is_lzhfile(tmp_path):
    cases = {
        "archive": (ARCHIVE, True),
        "behind-a-program-part": (b"MZ" + bytes(1000) + ARCHIVE, True),
        "end-mark-alone": (b"\0", True),
        "empty": (b"", False),
        "text": (b"plain text, no archive\n" * 20, False),
    }
    for name, (content, expected) in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        assert zorv.is_lzhfile(path) is expected, name
        assert zorv.is_lzhfile(str(path)) is expected, name
        source = io.BytesIO(b"xy" + content)
        source.seek(2)
        assert zorv.is_lzhfile(source) is expected, name
        assert source.tell() == 2
    assert zorv.is_lzhfile(tmp_path / "missing") is False
    assert zorv.is_lzhfile(tmp_path) is False


def test_scan_finds_every_archive_with_its_end(tmp_path):
    image = os.urandom(3000) + ARCHIVE + bytes(500) + ARCHIVE + b"\xff" * 100
    first = 3000
    second = first + len(ARCHIVE) + 500
    expected = [(first, first + len(ARCHIVE)), (second, second + len(ARCHIVE))]
    path = tmp_path / "firmware.bin"
    path.write_bytes(image)
    assert list(zorv.scan(path)) == expected
    source = io.BytesIO(image)
    assert list(zorv.scan(source)) == expected
    for offset, end in expected:
        with zorv.LzhFile(io.BytesIO(image[offset:end])) as found:
            assert found.read("b") == b"beta\n"


@pytest.mark.parametrize("method", ["-lh1-", "-lh5-", "-lh6-", "-lh7-"])
def test_bare_streams_round_trip(method):
    data = (b"The quick brown fox jumps over the lazy dog. " * 2000) + os.urandom(3000)
    packed = zorv.compress(data, method)
    assert len(packed) < len(data)
    assert zorv.decompress(packed, method, len(data)) == data
    assert zorv.decompress(memoryview(packed), method, 100) == data[:100]
    assert zorv.decompress(zorv.compress(b"", method), method, 0) == b""


def test_bare_streams_of_the_stored_methods_and_errors():
    assert zorv.compress(b"abc") == zorv.compress(b"abc", "-lh5-")
    assert zorv.decompress(b"stored", "-lh0-", 6) == b"stored"
    packed = zorv.compress(os.urandom(10000), "-lh5-")
    with pytest.raises(zorv.BadLzhFile):
        zorv.decompress(packed[:100], "-lh5-", 10000)
    with pytest.raises(ValueError, match="method"):
        zorv.compress(b"abc", "-lh9-")
    with pytest.raises(ValueError, match="method"):
        zorv.decompress(b"abc", "lh5", 3)
    with pytest.raises(ValueError):
        zorv.decompress(b"abc", "-lh5-", -1)
