"""What the tests of the Python module share: where the program, the
sources and the sample archives are, archives made by the program, and the
skip of extraction tests while the library does not extract."""

import os
import pathlib
import subprocess

import pytest

import zorv

SOURCE_DIR = pathlib.Path(os.environ.get("ZORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# The sample archives live beside the project, never inside it.
FIXTURE_DIR = pathlib.Path(os.environ.get("ZORV_FIXTURE_DIR", SOURCE_DIR / ".." / "shared" / "fixtures" / "lzh"))
FUZZ_INPUTS = SOURCE_DIR / "tests" / "fuzz-inputs"


def zorv_binary() -> str:
    binary = os.environ.get("ZORV_BINARY")
    if not binary or not os.access(binary, os.X_OK):
        pytest.skip("the zorv program is not built (ZORV_BINARY)")
    return binary


def run_zorv(*args, cwd=None, check=True) -> subprocess.CompletedProcess:
    """Runs the program; its output as text."""
    result = subprocess.run([zorv_binary(), *map(str, args)], cwd=cwd, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"zorv {' '.join(map(str, args))}: status {result.returncode}\n{result.stderr}")
    return result


def make_files(directory: pathlib.Path, files: dict) -> None:
    """Writes the files (name: bytes) under directory."""
    for name, data in files.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


@pytest.fixture
def program_archive(tmp_path):
    """Makes an archive with the zorv program of the files (name: bytes),
    with the program's options: its path."""

    def make(files: dict, options: str = "a", name: str = "made.lzh") -> pathlib.Path:
        source = tmp_path / "source"
        source.mkdir(exist_ok=True)
        make_files(source, files)
        archive = tmp_path / name
        run_zorv(options + "q", archive, *sorted(files), cwd=source)
        return archive

    return make


@pytest.fixture
def extracting(tmp_path):
    """Skips a test of extraction while the library does not extract."""
    empty = tmp_path / "probe-empty.lzh"
    empty.write_bytes(b"\0")
    try:
        with zorv.LzhFile(empty) as archive:
            archive.extractall(tmp_path / "probe-target")
    except NotImplementedError as error:
        pytest.skip(f"the library does not extract yet ({error})")
    finally:
        empty.unlink()
