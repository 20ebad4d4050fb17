"""The exceptions of zorv."""

__all__ = ["LzhError", "BadLzhFile"]


class LzhError(Exception):
    """The base of zorv's errors: an archive, a member or a name that zorv
    cannot handle as asked (a name refused on extraction, a name that the
    archive's encoding cannot hold). Its text is the engine's message."""


class BadLzhFile(LzhError):
    """A damaged or foreign archive: not an LZH archive, a damaged or cut
    header, damaged compressed data, a method zorv cannot expand, or member
    data whose CRC differs from the header's."""
