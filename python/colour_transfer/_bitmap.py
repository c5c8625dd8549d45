"""The record: a 24- or 32-bit BMP image loaded whole, its pixels read and set, saved byte-exact."""

from __future__ import annotations

import ctypes
import operator
from collections.abc import Sequence
from types import TracebackType

from . import _library
from ._errors import OK, failure
from ._paths import Path, encode_path


class Bitmap:
    """A BMP image of 24 or 32 bits a pixel, loaded whole (bitmap_try_load), as the C record is.

    Its header is read, and every byte that is not a colour bit of a pixel (the rest of the header,
    colour tables, gaps, row fill, alpha or unused pixel bits, trailing data) is written back by
    save exactly as read. It takes files below 2 GiB (else FileTooLarge) and images of fewer than
    2^30 pixels (else InvalidFileDimensions); other depths are InvalidFileDepth (transfer reads
    them). Positions are picture positions in every file: x from the left, y from the bottom row.

    bitmap[x, y] is the pixel's (red, green, blue); bitmap[x, y] = (red, green, blue) sets it, each
    0..255. A position outside the image is an IndexError (C's calls read 0, 0, 0 and set
    nothing there). As a context manager, or by close(), the record is freed; a closed one raises
    ValueError. One Bitmap must not be used by two threads while either changes it; distinct ones
    may be used on different threads at once.
    """

    def __init__(self, handle: ctypes.c_void_p) -> None:
        """Takes a record that bitmap_try_load made; use Bitmap.load."""
        self._handle: int | None = handle.value

    @classmethod
    def load(cls, path: Path) -> "Bitmap":
        """Reads, validates and decodes the file at path. Raises the OSError of the errno where
        it cannot be opened or read (filename: path), else the BitmapError of its status."""
        handle = ctypes.c_void_p()
        status = _library.library.bitmap_try_load(encode_path(path), ctypes.byref(handle))
        if status != OK:
            raise failure(status, ctypes.get_errno(), None, path)
        return cls(handle)

    def _record(self) -> int:
        if self._handle is None:
            raise ValueError("the bitmap is closed")
        return self._handle

    @property
    def width(self) -> int:
        """Pixels per row."""
        return int(_library.library.bitmap_width(self._record()))

    @property
    def height(self) -> int:
        """Rows, a positive count whatever the stored order."""
        return int(_library.library.bitmap_height(self._record()))

    @property
    def depth(self) -> int:
        """Bits per pixel: 24 or 32."""
        return int(_library.library.bitmap_depth(self._record()))

    def _position(self, position: tuple[int, int]) -> tuple[int, int]:
        try:
            x, y = position
            x, y = operator.index(x), operator.index(y)
        except (TypeError, ValueError):
            raise TypeError("a pixel position is [x, y], two ints") from None
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"pixel [{x}, {y}] is outside the {self.width} x {self.height} image")
        return x, y

    def __getitem__(self, position: tuple[int, int]) -> tuple[int, int, int]:
        x, y = self._position(position)
        red, green, blue = ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint8()
        _library.library.bitmap_get_pixel(self._record(), x, y, ctypes.byref(red), ctypes.byref(green),
                                          ctypes.byref(blue))
        return red.value, green.value, blue.value

    def __setitem__(self, position: tuple[int, int], colour: Sequence[int]) -> None:
        x, y = self._position(position)
        if isinstance(colour, (str, bytes, bytearray)) or not isinstance(colour, Sequence) or len(colour) != 3:
            raise TypeError("a pixel's colour is three ints: red, green, blue")
        values = []
        for value in colour:
            if isinstance(value, bool):
                raise TypeError("colour values must be ints, not bool")
            number = operator.index(value)
            if not 0 <= number <= 255:
                raise ValueError(f"a colour value is 0 to 255, not {number}")
            values.append(number)
        _library.library.bitmap_set_pixel(self._record(), x, y, *values)

    def save(self, path: Path) -> None:
        """Encodes the pixels and writes the file whole to path (bitmap_try_save): a new file is
        made whole and then given its name; an existing regular file is replaced atomically and
        durably, keeping its mode, owner and attributes, or overwritten where it lies where a
        replacement would lose something; pipes, terminals and devices are written through. Raises
        the OSError of the errno where it cannot be opened or written (filename: path), else the
        BitmapError of its status."""
        status = _library.library.bitmap_try_save(self._record(), encode_path(path))
        if status != OK:
            raise failure(status, ctypes.get_errno(), None, path)

    def close(self) -> None:
        """Frees the record (bitmap_free); closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle is not None:
            _library.library.bitmap_free(handle)

    def __enter__(self) -> "Bitmap":
        self._record()
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self) -> str:
        if self._handle is None:
            return "<colour_transfer.Bitmap closed>"
        return f"<colour_transfer.Bitmap {self.width} x {self.height}, {self.depth} bits>"
