"""The sample archives of other archivers, read by the module, match their
MANIFEST.tsv: names, methods, header levels, systems, sizes, CRCs and the
data's SHA-256."""

import csv
import hashlib
import io

import pytest

import zorv
from conftest import FIXTURE_DIR

MANIFEST = FIXTURE_DIR / "MANIFEST.tsv"
pytestmark = pytest.mark.skipif(not MANIFEST.is_file(), reason=f"no sample archives at {FIXTURE_DIR}")


def manifest() -> dict:
    archives = {}
    if MANIFEST.is_file():
        with open(MANIFEST, newline="") as rows:
            for row in csv.DictReader(rows, delimiter="\t"):
                archives.setdefault(row["archive"], []).append(row)
    return archives


@pytest.mark.parametrize("archive, rows", sorted(manifest().items()))
def test_members_match_the_manifest(archive, rows):
    path = FIXTURE_DIR / archive
    for source in (path, io.BytesIO(path.read_bytes())):
        with zorv.LzhFile(source) as lzhfile:
            infos = lzhfile.infolist()
            assert [info.filename.rstrip("/") for info in infos] == [row["member"] for row in rows]
            for info, row in zip(infos, rows):
                assert info.compress_type == row["method"]
                assert info.header_level == int(row["header_level"])
                assert info.os == (0 if row["os_id"] == "-" else ord(row["os_id"]))
                assert (info.file_size, info.compress_size) == (int(row["original_size"]), int(row["packed_size"]))
                if row["sha256"] == "(directory)":
                    assert info.is_dir()
                    continue
                assert info.CRC == int(row["crc16"], 16)
                assert hashlib.sha256(lzhfile.read(info)).hexdigest() == row["sha256"]
                with lzhfile.open(info) as stream:
                    digest = hashlib.sha256()
                    while piece := stream.read(4096):
                        digest.update(piece)
                    assert digest.hexdigest() == row["sha256"]
            assert lzhfile.testlzh() is None
    assert zorv.is_lzhfile(path)
