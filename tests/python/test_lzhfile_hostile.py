"""Hostile archives: the fuzz regressions, cut and random bytes, names that
climb out of the target and paths through symbolic links. Each raises
BadLzhFile (or LzhError for a refused name), the process goes on, and
nothing is written outside the target."""

import os
import pathlib

import pytest

import zorv
from conftest import FUZZ_INPUTS
import lzh_builder as lzh


def files_under(directory: pathlib.Path) -> set:
    return {str(p.relative_to(directory)) for p in directory.rglob("*")}


def read_everything(lzhfile) -> None:
    # Every member read, streamed and tested; only the module's errors may
    # come of it.
    for info in lzhfile.infolist():
        for read in (lambda: lzhfile.read(info), lambda: lzhfile.open(info).read()):
            try:
                read()
            except zorv.BadLzhFile:
                pass
    lzhfile.testlzh()


def hostile_inputs() -> list:
    inputs = sorted(FUZZ_INPUTS.glob("*.lzh"))
    valid = lzh.archive(lzh.file("a", b"alpha\n" * 50), lzh.file("d/b", os.urandom(300)))
    inputs += [("cut at %d" % n, valid[:n]) for n in (1, 5, 21, 26, 40, len(valid) - 200, len(valid) - 1)]
    inputs += [("random %d" % n, os.urandom(1000)) for n in range(3)]
    return inputs


@pytest.mark.parametrize("source", hostile_inputs(), ids=lambda s: s.name if isinstance(s, pathlib.Path) else s[0])
def test_hostile_input_raises_the_modules_errors(tmp_path, source):
    archive = tmp_path / "hostile.lzh"
    archive.write_bytes(source.read_bytes() if isinstance(source, pathlib.Path) else source[1])
    try:
        with zorv.LzhFile(archive) as lzhfile:
            read_everything(lzhfile)
    except zorv.BadLzhFile as error:
        assert str(error)


CLIMBING = ["../x", "a/../b", "a/..", "/../x", "a//../x", "a/../../x", "../"]


@pytest.mark.parametrize("name", CLIMBING)
def test_names_that_climb_out_are_refused(tmp_path, extracting, name):
    archive = tmp_path / "arc.lzh"
    archive.write_bytes(lzh.archive(lzh.file(name, b"data\n"), lzh.file("later", b"more\n")))
    target = tmp_path / "target" / "in"
    target.mkdir(parents=True)
    before = files_under(tmp_path)
    with zorv.LzhFile(archive) as lzhfile:
        with pytest.raises(zorv.LzhError, match="traversal"):
            lzhfile.extractall(target)
        with pytest.raises(zorv.LzhError, match="traversal"):
            lzhfile.extract(lzhfile.infolist()[0], target)
    assert files_under(tmp_path) - before <= {"target/in/later"}


def test_paths_through_symbolic_links_are_refused(tmp_path, extracting):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "target"
    target.mkdir()
    cases = [
        # A link the archive makes, then a member through it.
        lzh.archive(lzh.symlink("a", "../outside"), lzh.file("a/x", b"through the link\n")),
        # A link that was there before, in the target.
        lzh.archive(lzh.file("b/x", b"through the old link\n")),
    ]
    (target / "b").symlink_to("../outside")
    for index, content in enumerate(cases):
        archive = tmp_path / f"links{index}.lzh"
        archive.write_bytes(content)
        with zorv.LzhFile(archive) as lzhfile:
            with pytest.raises(zorv.LzhError, match="symlink"):
                lzhfile.extractall(target)
        assert list(outside.iterdir()) == []


def test_absolute_names_land_inside_the_target(tmp_path, extracting):
    archive = tmp_path / "arc.lzh"
    archive.write_bytes(lzh.archive(lzh.file("/etc/x", b"abs\n"), lzh.file("//twice", b"2\n")))
    target = tmp_path / "target"
    with zorv.LzhFile(archive) as lzhfile:
        made = lzhfile.extract("/etc/x", target)
        lzhfile.extractall(target)
    assert pathlib.Path(made) == target / "etc" / "x"
    assert (target / "etc" / "x").read_bytes() == b"abs\n"
    assert (target / "twice").read_bytes() == b"2\n"


def test_the_library_prints_nothing(tmp_path, capfd):
    for index, source in enumerate(hostile_inputs()):
        archive = tmp_path / f"hostile{index}.lzh"
        archive.write_bytes(source.read_bytes() if isinstance(source, pathlib.Path) else source[1])
        try:
            with zorv.LzhFile(archive) as lzhfile:
                read_everything(lzhfile)
        except zorv.BadLzhFile:
            pass
    assert capfd.readouterr() == ("", "")
