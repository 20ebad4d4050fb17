"""Writing archives with LzhFile: round trips through the module, the zorv
program, bsdtar and 7zz; the commit's atomicity; file objects; modes "x" and
"a" with remove(); names the archive's encoding cannot hold."""

import io
import os
import shutil
import stat
import subprocess
import time

import pytest

import zorv
from conftest import make_files, run_zorv

TEXT = b"Line of text that packs well.\n" * 2000
DATA = bytes(range(256)) * 300
METHODS = ["-lh0-", "-lh1-", "-lh5-", "-lh6-", "-lh7-"]
# The methods that bsdtar and 7zz expand.
PEERS_READ = {"-lh0-", "-lh5-", "-lh6-", "-lh7-"}
PEERS = {
    "bsdtar": lambda archive, out: ["bsdtar", "-x", "-f", archive, "-C", out],
    "7zz": lambda archive, out: ["7zz", "x", "-y", "-o" + out, archive],
}


def tree_of(directory) -> dict:
    """Each entry under directory: "dir", ("link", target) or its bytes."""
    found = {}
    for root, directories, files in os.walk(directory):
        for name in directories + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[relative] = "dir"
            else:
                with open(path, "rb") as data:
                    found[relative] = data.read()
    return found


@pytest.fixture
def disk(tmp_path):
    """A directory, a file and a link on disk to add."""
    root = tmp_path / "disk"
    make_files(root, {"file.txt": TEXT})
    (root / "link").symlink_to("file.txt")
    os.utime(root / "file.txt", (1000000000, 1000000000))
    return root


@pytest.mark.parametrize("level", [0, 1, 2])
@pytest.mark.parametrize("method", METHODS)
def test_round_trip_through_the_module_the_program_and_the_peers(tmp_path, disk, method, level):
    path = tmp_path / "written.lzh"
    dated = zorv.LzhInfo("dated.bin", (2001, 2, 3, 4, 5, 6))
    dated.mode = stat.S_IFREG | 0o751
    with zorv.LzhFile(path, "w", method=method, header_level=level) as lzhfile:
        lzhfile.writestr("text.txt", TEXT)
        lzhfile.writestr(dated, DATA)
        lzhfile.write(disk, "disk")
        lzhfile.write(disk / "file.txt", "disk/file.txt")
        lzhfile.write(disk / "link", "disk/link")
        assert lzhfile.namelist() == ["text.txt", "dated.bin", "disk", "disk/file.txt", "disk/link"]
    expected = {"text.txt": TEXT, "dated.bin": DATA, "disk": "dir", "disk/file.txt": TEXT,
                "disk/link": ("link", "file.txt")}
    with zorv.LzhFile(path) as lzhfile:
        infos = {info.filename.rstrip("/"): info for info in lzhfile.infolist()}
        assert sorted(infos) == sorted(expected)
        for name, content in expected.items():
            info = infos[name]
            assert info.header_level == level
            if isinstance(content, bytes):
                assert lzhfile.read(info) == content
                assert info.compress_type == method
            elif content == "dir":
                assert info.is_dir()
            else:
                assert info.is_symlink() and info.link_target == content[1]
        assert infos["dated.bin"].date_time == (2001, 2, 3, 4, 5, 6)
        assert infos["disk/file.txt"].date_time == time.localtime(1000000000)[:6]
        if level > 0:
            assert stat.S_IMODE(infos["dated.bin"].mode) == 0o751
        assert lzhfile.testlzh() is None
    run_zorv("tq", path)
    if method not in PEERS_READ:
        return
    for peer, command in PEERS.items():
        if shutil.which(peer) is None:
            continue
        out = tmp_path / peer
        out.mkdir()
        subprocess.run(command(str(path), str(out)), check=True, capture_output=True)
        got = tree_of(out)
        for name in ("text.txt", "dated.bin", "disk/file.txt"):
            assert got[name] == expected[name], (peer, name)


def test_an_exception_inside_with_leaves_the_old_archive_and_no_temporary_file(tmp_path, program_archive):
    path = program_archive({"old": b"old data\n"}, name="arc.lzh")
    old = path.read_bytes()
    before = sorted(os.listdir(tmp_path))
    for mode in ("w", "a"):
        with pytest.raises(RuntimeError):
            with zorv.LzhFile(path, mode) as lzhfile:
                lzhfile.writestr("new", b"new data\n" * 1000)
                raise RuntimeError("stop")
        assert path.read_bytes() == old
        assert sorted(os.listdir(tmp_path)) == before
        # An LzhFile dropped without close() commits nothing either.
        lzhfile = zorv.LzhFile(path, mode)
        lzhfile.writestr("new", b"new data\n")
        del lzhfile
        assert path.read_bytes() == old
        assert sorted(os.listdir(tmp_path)) == before
    with zorv.LzhFile(path, "w") as lzhfile:
        lzhfile.writestr("new", b"new data\n")
    with zorv.LzhFile(path) as lzhfile:
        assert lzhfile.namelist() == ["new"]


def test_file_objects_get_the_archive_at_close_and_nothing_after_an_exception():
    target = io.BytesIO(b"head")
    target.seek(4)
    with zorv.LzhFile(target, "w") as lzhfile:
        lzhfile.writestr("a", TEXT)
        assert target.getvalue() == b"head"
    target.seek(4)
    with zorv.LzhFile(target) as lzhfile:
        assert lzhfile.read("a") == TEXT
    untouched = io.BytesIO()
    with pytest.raises(RuntimeError):
        with zorv.LzhFile(untouched, "w") as lzhfile:
            lzhfile.writestr("a", TEXT)
            raise RuntimeError("stop")
    assert untouched.getvalue() == b""
    # A stream that cannot seek (a pipe) gets the archive at close().
    class Pipe(io.RawIOBase):
        def __init__(self):
            super().__init__()
            self.received = bytearray()

        def writable(self):
            return True

        def write(self, data):
            self.received += data
            return len(data)

    pipe = Pipe()
    with zorv.LzhFile(pipe, "w") as lzhfile:
        lzhfile.writestr("a", TEXT)
    with zorv.LzhFile(io.BytesIO(pipe.received)) as lzhfile:
        assert lzhfile.read("a") == TEXT
    # Updating a file object: what follows its place is the new archive.
    target.seek(4)
    with zorv.LzhFile(target, "a") as lzhfile:
        lzhfile.writestr("b", DATA)
        lzhfile.remove("a")
    assert target.getvalue().startswith(b"head")
    target.seek(4)
    with zorv.LzhFile(target) as lzhfile:
        assert lzhfile.namelist() == ["b"] and lzhfile.read("b") == DATA


def test_mode_x_creates_and_never_replaces(tmp_path):
    path = tmp_path / "new.lzh"
    with zorv.LzhFile(path, "x") as lzhfile:
        lzhfile.writestr("a", b"1")
    with pytest.raises(FileExistsError):
        zorv.LzhFile(path, "x")
    with zorv.LzhFile(path) as lzhfile:
        assert lzhfile.read("a") == b"1"


def test_mode_a_adds_replaces_and_removes(tmp_path, program_archive):
    path = program_archive({"keep": b"kept\n", "replace": b"old\n", "drop": b"dropped\n"}, name="arc.lzh")
    with zorv.LzhFile(path, "a", method="-lh7-") as lzhfile:
        assert lzhfile.read("replace") == b"old\n"
        # Enough to pack: data that does not is stored as "-lh0-", as the
        # program stores it.
        lzhfile.writestr("replace", b"new\n" * 100)
        lzhfile.writestr("added", TEXT, method="-lh6-")
        lzhfile.remove("drop")
        with pytest.raises(KeyError):
            lzhfile.remove("never there")
        assert sorted(lzhfile.namelist()) == ["added", "keep", "replace"]
    with zorv.LzhFile(path) as lzhfile:
        assert sorted(lzhfile.namelist()) == ["added", "keep", "replace"]
        assert (lzhfile.read("keep"), lzhfile.read("replace"), lzhfile.read("added")) == (b"kept\n", b"new\n" * 100, TEXT)
        assert lzhfile.getinfo("added").compress_type == "-lh6-"
        assert lzhfile.getinfo("replace").compress_type == "-lh7-"
    run_zorv("tq", path)
    # An archive that does not exist yet is made.
    with zorv.LzhFile(tmp_path / "fresh.lzh", "a") as lzhfile:
        lzhfile.writestr("a", b"1")
    assert zorv.is_lzhfile(tmp_path / "fresh.lzh")


def test_names_the_archive_encoding_cannot_hold(tmp_path):
    path = tmp_path / "names.lzh"
    with pytest.raises(zorv.LzhError, match="encoding"):
        with zorv.LzhFile(path, "w") as lzhfile:
            lzhfile.writestr("café", b"x")
    assert not path.exists()
    with zorv.LzhFile(path, "w") as lzhfile:
        lzhfile.writestr("日本語.txt", b"sjis")
    with zorv.LzhFile(path) as lzhfile:
        assert lzhfile.getinfo("日本語.txt").orig_filename == "日本語.txt".encode("shift_jis")
    with zorv.LzhFile(path, "w", encoding="utf8") as lzhfile:
        lzhfile.writestr("café", b"x")
    with zorv.LzhFile(path, encoding="utf8") as lzhfile:
        assert lzhfile.getinfo("café").orig_filename == "café".encode("utf-8")


def test_misuse_raises(tmp_path, program_archive):
    path = program_archive({"a": b"1"})
    with zorv.LzhFile(path) as lzhfile:
        with pytest.raises(ValueError):
            lzhfile.writestr("b", b"2")
        with pytest.raises(ValueError):
            lzhfile.remove("a")
    lzhfile = zorv.LzhFile(tmp_path / "w.lzh", "w")
    with pytest.raises(FileNotFoundError):
        lzhfile.write(tmp_path / "missing")
    with pytest.raises(ValueError):
        lzhfile.remove("a")
    lzhfile.close()
    with pytest.raises(ValueError):
        lzhfile.writestr("b", b"2")
