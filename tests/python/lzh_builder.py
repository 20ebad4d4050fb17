"""A small test-side LZH writer: members with level-2 headers whose data is
given as it stands in the archive (stored "-lh0-" data, or any bytes under
any method identifier), built byte by byte so that tests can make
well-formed and deliberately odd archives alike."""

import struct


def crc16(data: bytes, crc: int = 0) -> int:
    """CRC-16/ARC, bit by bit."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def _record(kind: int, payload: bytes) -> bytes:
    return bytes([kind]) + payload


def member(name: str, data: bytes = b"", *, method: str = "-lh0-", mode: int = 0o100644,
           link_target: str = "", mtime: int = 1000000000, crc=None, original_size=None,
           raw_name=None) -> bytes:
    """The bytes of one member: a level-2 header with a header CRC, the
    name and directory records and the Unix mode and ids, then data. A
    directory ends in '/'; a link is stored as "name|target". raw_name, when
    given, is the name record's bytes as they stand."""
    directory, _, filename = name.rpartition("/")
    stored = filename.encode("utf-8") if raw_name is None else raw_name
    if link_target:
        stored += b"|" + link_target.replace("/", "\xff").encode("latin-1", "ignore")
    records = [_record(0x00, b"\0\0"), _record(0x01, stored)]
    if directory:
        records.append(_record(0x02, directory.encode("utf-8").replace(b"/", b"\xff") + b"\xff"))
    records.append(_record(0x50, struct.pack("<H", mode)))
    records.append(_record(0x51, struct.pack("<HH", 0, 0)))
    header = bytearray(struct.pack("<H5sIII", 0, method.encode("ascii"), len(data),
                                   len(data) if original_size is None else original_size, mtime))
    header += b" \x02" + struct.pack("<HB", crc16(data) if crc is None else crc, ord("U"))
    header += struct.pack("<H", len(records[0]) + 2)
    for index, record in enumerate(records):
        header += record
        following = len(records[index + 1]) + 2 if index + 1 < len(records) else 0
        header += struct.pack("<H", following)
    if len(header) & 0xFF == 0:
        header += b"\0"
    header[0:2] = struct.pack("<H", len(header))
    header[27:29] = struct.pack("<H", crc16(bytes(header)))
    return bytes(header) + data


def file(name: str, data: bytes, mode: int = 0o100644, **fields) -> bytes:
    return member(name, data, mode=mode, **fields)


def directory(name: str, mode: int = 0o40755) -> bytes:
    return member(name, method="-lhd-", mode=mode)


def symlink(name: str, target: str) -> bytes:
    return member(name, method="-lhd-", mode=0o120777, link_target=target)


def archive(*members: bytes) -> bytes:
    """The members and the end mark."""
    return b"".join(members) + b"\0"
