"""LzhInfo made by hand: what writestr() takes from it."""

import stat

import zorv


def test_an_info_made_by_hand():
    info = zorv.LzhInfo("notes.txt", (2001, 2, 3, 4, 5, 6))
    assert (info.filename, info.date_time, info.file_size, info.compress_type) == (
        "notes.txt", (2001, 2, 3, 4, 5, 6), 0, None)
    assert info.mode == stat.S_IFREG | 0o600 and not info.is_dir() and not info.is_symlink()
    assert (info.CRC, info.link_target, info.comment, info.orig_filename) == (None, None, "", b"")
    directory = zorv.LzhInfo("d/")
    assert directory.is_dir() and directory.date_time == (1980, 1, 1, 0, 0, 0)
    directory.mode = stat.S_IFLNK | 0o777
    assert directory.is_symlink() and not directory.is_dir()
    assert repr(info) == "<LzhInfo filename='notes.txt' file_size=0>"
