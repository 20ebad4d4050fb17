"""LzhFile objects used from several threads at once: each thread its own
objects, over one archive file, over file objects of its own (whose reads
the library calls back on its threads), and writing archives of its own."""

import hashlib
import io
import os
import threading


import zorv
from conftest import run_zorv

THREADS = 6
FILES = {f"member{index}": os.urandom(20000) + bytes(300000 + index) for index in range(4)}


def in_threads(work) -> list:
    """Runs work(index) on THREADS threads started together: their results,
    and the first exception raised again."""
    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def run(index):
        try:
            start.wait()
            results[index] = work(index)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def digests(lzhfile) -> dict:
    found = {}
    for name in lzhfile.namelist():
        with lzhfile.open(name) as stream:
            digest = hashlib.sha256()
            while piece := stream.read(50000):
                digest.update(piece)
        found[name] = digest.hexdigest()
        assert lzhfile.read(name) == FILES[name]
    assert lzhfile.testlzh() is None
    return found


EXPECTED = {name: hashlib.sha256(data).hexdigest() for name, data in FILES.items()}


def test_readers_of_one_archive_on_several_threads(program_archive):
    archive = program_archive(FILES)
    content = archive.read_bytes()

    def work(index):
        source = archive if index % 2 else io.BytesIO(content)
        with zorv.LzhFile(source, threads=1 + index % 3) as lzhfile:
            return digests(lzhfile)

    assert in_threads(work) == [EXPECTED] * THREADS


def test_bare_streams_on_several_threads():
    data = b"".join(FILES.values())

    def work(index):
        method = ("-lh5-", "-lh6-", "-lh7-")[index % 3]
        return zorv.decompress(zorv.compress(data, method), method, len(data)) == data

    assert in_threads(work) == [True] * THREADS


def test_writers_on_several_threads(tmp_path):
    def work(index):
        path = tmp_path / f"written{index}.lzh"
        with zorv.LzhFile(path, "w", method=("-lh5-", "-lh6-", "-lh7-")[index % 3]) as lzhfile:
            for name, data in FILES.items():
                lzhfile.writestr(name, data)
        with zorv.LzhFile(path) as lzhfile:
            return digests(lzhfile)

    assert in_threads(work) == [EXPECTED] * THREADS
    for index in range(THREADS):
        run_zorv("tq", tmp_path / f"written{index}.lzh")
