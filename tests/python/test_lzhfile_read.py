"""Reading archives with LzhFile: the members' records against the program's
JSON listing, their data by read() and open(), file objects, and errors."""

import base64
import io
import json
import os
import stat
import subprocess
import sys
import time

import pytest

import zorv
from conftest import run_zorv
import lzh_builder as lzh

FILES = {
    "notes.txt": b"Some notes.\n" * 300,
    "empty": b"",
    "src/bitio.cpp": bytes(range(256)) * 40,
    "src/deep/random.bin": os.urandom(5000),
}


def listing(archive) -> list:
    return json.loads(run_zorv("l", "--json", archive).stdout)["members"]


@pytest.mark.parametrize("options", ["a", "ao6", "ao7", "ao1", "az", "a0", "a1"])
def test_records_match_the_programs_listing(program_archive, options):
    archive = program_archive(FILES, options)
    with zorv.LzhFile(archive) as lzhfile:
        infos = lzhfile.infolist()
        assert lzhfile.namelist() == [info.filename for info in infos]
        for info, member in zip(infos, listing(archive), strict=True):
            assert info.filename == member["name"]
            assert info.orig_filename == base64.b64decode(member["name_bytes"])
            assert info.compress_type == member["method"]
            assert info.file_size == member["original_size"]
            assert info.compress_size == member["packed_size"]
            assert info.CRC == int(member["crc"], 16)
            assert info.header_level == member["header_level"]
            assert info.os == member["os_id"]
            assert info.mode == int(member["unix_mode"], 8)
            assert info.header_offset == member["header_offset"]
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.mktime(info.date_time + (0, 0, -1))))
            assert stamp == member["modified"].rstrip("Z")
            assert lzhfile.getinfo(info.filename) is info
            assert not info.is_dir() and not info.is_symlink()
            assert lzhfile.read(info.filename) == FILES[info.filename]
            assert lzhfile.read(info) == FILES[info.filename]
        assert lzhfile.testlzh() is None


def test_open_streams_members_in_pieces_and_at_once(program_archive):
    archive = program_archive(FILES)
    with zorv.LzhFile(archive) as lzhfile:
        streams = {name: lzhfile.open(name) for name in FILES}
        pieces = {name: [] for name in FILES}
        # The streams are read in turn, a few bytes at a time.
        while streams:
            for name in list(streams):
                piece = streams[name].read(777)
                if piece:
                    pieces[name].append(piece)
                else:
                    streams.pop(name).close()
        assert {name: b"".join(p) for name, p in pieces.items()} == FILES
        with lzhfile.open("src/bitio.cpp") as stream:
            assert stream.readable() and not stream.seekable()
            assert stream.read(1) == b"\0"
            assert stream.readline() == bytes(range(1, 11))
            buffer = bytearray(100)
            assert stream.readinto(buffer) == 100 and buffer == bytes(range(11, 111))
            assert stream.read() == FILES["src/bitio.cpp"][111:]
            assert stream.read() == b""
    # A stream outlives its LzhFile.
    lzhfile = zorv.LzhFile(archive)
    stream = lzhfile.open("notes.txt")
    lzhfile.close()
    assert stream.read() == FILES["notes.txt"]
    stream.close()
    with pytest.raises(ValueError):
        stream.read()
    with pytest.raises(ValueError):
        lzhfile.read("notes.txt")


def test_directories_and_links(tmp_path):
    archive = tmp_path / "tree.lzh"
    archive.write_bytes(lzh.archive(lzh.directory("d/", 0o40700), lzh.file("d/f", b"data\n"),
                                    lzh.symlink("d/l", "../f")))
    with zorv.LzhFile(archive) as lzhfile:
        d, f, link = lzhfile.infolist()
        assert (d.filename, d.is_dir(), d.is_symlink(), stat.S_IMODE(d.mode)) == ("d/", True, False, 0o700)
        assert (f.filename, f.is_dir(), f.link_target, f.comment) == ("d/f", False, None, "")
        assert (link.filename, link.is_symlink(), link.link_target) == ("d/l", True, "../f")
        assert lzhfile.read("d/") == b"" and lzhfile.read("d/l") == b""
        assert lzhfile.read("d/f") == b"data\n"
        assert f.date_time == time.localtime(1000000000)[:6]


def test_file_objects_are_read_from_where_they_stand(program_archive):
    data = program_archive(FILES).read_bytes()
    for source, start in ((io.BytesIO(data), 0), (io.BufferedReader(io.BytesIO(b"junk" + data)), 4)):
        source.seek(start)
        with zorv.LzhFile(source) as lzhfile:
            assert lzhfile.infolist()[0].header_offset == start
            assert sorted(lzhfile.namelist()) == sorted(FILES)
            assert lzhfile.testlzh() is None
            with lzhfile.open("src/deep/random.bin") as one, lzhfile.open("notes.txt") as two:
                assert (one.read(10), two.read(10)) == (FILES["src/deep/random.bin"][:10], FILES["notes.txt"][:10])
                assert (one.read(), two.read()) == (FILES["src/deep/random.bin"][10:], FILES["notes.txt"][10:])
            for name, content in FILES.items():
                assert lzhfile.read(name) == content
        assert not source.closed


def test_an_error_of_the_file_object_is_raised_as_it_was(program_archive):
    class Failing(io.BytesIO):
        fail = False

        def read(self, size=-1):
            if self.fail:
                raise RuntimeError("the device went away")
            return super().read(size)

    source = Failing(program_archive(FILES).read_bytes())
    with zorv.LzhFile(source) as lzhfile:
        source.fail = True
        with pytest.raises(RuntimeError, match="went away"):
            lzhfile.read("notes.txt")


def test_a_crc_that_differs_raises_on_read_and_is_named_by_testlzh(program_archive, tmp_path):
    # A stored member larger than what a stream reads ahead, with a byte
    # near its end changed.
    content = os.urandom(3 << 20)
    data = bytearray(program_archive({"x": content, "y": b"good"}, "az").read_bytes())
    data[data.index(content[-100:])] ^= 0x01
    archive = tmp_path / "bad.lzh"
    archive.write_bytes(data)
    with zorv.LzhFile(archive) as lzhfile:
        with pytest.raises(zorv.BadLzhFile, match="CRC"):
            lzhfile.read("x")
        with lzhfile.open("x") as stream:
            assert stream.read(1000) == content[:1000]
            with pytest.raises(zorv.BadLzhFile, match="CRC"):
                stream.read()
        assert lzhfile.read("y") == b"good"
        assert lzhfile.testlzh() == "x"


@pytest.mark.parametrize("content, error", [
    (b"this is no archive at all, only text" * 10, zorv.BadLzhFile),
    (None, zorv.BadLzhFile),  # a header cut short
    (b"", None),  # an empty file is an empty archive
    (b"\0", None),
])
def test_files_that_hold_no_archive(program_archive, tmp_path, content, error):
    if content is None:
        content = program_archive(FILES).read_bytes()[:30]
    archive = tmp_path / "odd.lzh"
    archive.write_bytes(content)
    if error is None:
        with zorv.LzhFile(archive) as lzhfile:
            assert lzhfile.namelist() == []
    else:
        with pytest.raises(error) as raised:
            zorv.LzhFile(archive)
        assert isinstance(raised.value, zorv.LzhError) and str(raised.value)


def test_system_failures_are_oserrors(tmp_path):
    with pytest.raises(FileNotFoundError):
        zorv.LzhFile(tmp_path / "missing.lzh")
    with pytest.raises(IsADirectoryError):
        zorv.LzhFile(tmp_path)


def test_names_in_the_default_encoding(tmp_path):
    archive = tmp_path / "names.lzh"
    sjis = "日本語.txt".encode("shift_jis")
    archive.write_bytes(lzh.archive(lzh.file("", b"x", raw_name=sjis), lzh.file("", b"y", raw_name=b"plain")))
    with zorv.LzhFile(archive) as lzhfile:
        first, second = lzhfile.infolist()
        assert (first.filename, first.orig_filename) == ("日本語.txt", sjis)
        assert (second.filename, second.orig_filename) == ("plain", b"plain")
    with pytest.raises(LookupError, match="encoding"):
        zorv.LzhFile(archive, encoding="no-such-encoding")


def test_names_in_another_encoding(tmp_path):
    archive = tmp_path / "names.lzh"
    archive.write_bytes(lzh.archive(lzh.file("", b"x", raw_name="café".encode("latin-1"))))
    with zorv.LzhFile(archive, encoding="latin1") as lzhfile:
        assert lzhfile.namelist() == ["café"]


@pytest.mark.parametrize("arguments, message", [
    ({"mode": "q"}, "mode"),
    ({"method": "-lh9-"}, "method"),
    ({"header_level": 3}, "header_level"),
    ({"threads": 0}, "threads"),
])
def test_bad_arguments(tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        zorv.LzhFile(tmp_path / "any.lzh", **arguments)


MEMORY_PROBE = """
import resource, sys, zorv
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
with zorv.LzhFile(sys.argv[1]) as lzhfile:
    before = peak()
    total = 0
    with lzhfile.open("big") as stream:
        while True:
            piece = stream.read(1 << 16)
            if not piece:
                break
            total += len(piece)
print(total, before, peak())
"""


def test_a_large_member_streams_in_bounded_memory(tmp_path):
    big = tmp_path / "source" / "big"
    big.parent.mkdir()
    size = 64 << 20
    # Data that packs poorly enough to be real work: random blocks repeated.
    block = os.urandom(1 << 16)
    with open(big, "wb") as out:
        for index in range(size >> 16):
            out.write(block if index % 3 else os.urandom(1 << 16))
    archive = tmp_path / "big.lzh"
    run_zorv("aq", archive, "big", cwd=big.parent)
    big.unlink()
    probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(archive)], capture_output=True, text=True,
                           check=True)
    total, before, after = map(int, probe.stdout.split())
    assert total == size
    # The member's data is 64 MiB; the stream holds a bounded part of it.
    assert after - before < 24 << 20, (before, after)
