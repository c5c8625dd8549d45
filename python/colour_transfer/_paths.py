"""Paths as the library takes them: bytes, on Unix the name's own."""

from __future__ import annotations

import os
from typing import Union

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def encode_path(path: Path) -> bytes:
    """The path's bytes (os.fsencode, so that a name that is not UTF-8 keeps its bytes); a
    ValueError for a NUL inside it, which a C string cannot hold, as open() raises."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded
