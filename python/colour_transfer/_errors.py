"""The library's failures as Python raises them.

A file that cannot be opened, read or written is the OSError subclass of its errno, as open()
raises it; a file that is refused is a BitmapError (a ValueError), one subclass for each status.
"""

from __future__ import annotations

import os
from . import _library
from ._paths import Path

# BitmapStatus of bitmap.h.
OK = 0
ERROR_OPENING_FILE = 1
ERROR_READING_FILE = 2
ERROR_WRITING_FILE = 3
SYSTEM_STATUSES = (ERROR_OPENING_FILE, ERROR_READING_FILE, ERROR_WRITING_FILE)

# BitmapRole of bitmap.h, by the names the command's --verbose prints.
ROLES = {0: None, 1: "source", 2: "target", 3: "output"}

# BitmapCause of bitmap.h: the texts that --verbose prints in brackets.
CAUSES = {
    0: None,
    1: "a compression this tool does not read",
    2: "a top-down run-length source",
    3: "a run-length coded target is not painted",
}


class BitmapError(ValueError):
    """A file that the library refuses: its header, depth, compression, masks, size or pixels, or
    a colour that the target cannot hold. Each status has its own subclass; a status this module
    does not know is a BitmapError itself.

    status: the BitmapStatus number; role: "source", "target" or "output" of a transfer, None for
    the record's calls and for failures of no one file; path: that file's path as given; text: the
    status's text (bitmap_status_text); cause: of a status that covers several causes, which one
    (its text), else None.
    """

    status: int = -1

    def __init__(self, status: int, role: str | None = None, path: Path | None = None,
                 cause: str | None = None) -> None:
        self.status = status
        self.role = role
        self.path = path
        self.text = _library.status_text(status)
        self.cause = cause
        super().__init__(self.text)

    def __str__(self) -> str:
        return describe(self)


def _status_class(name: str, status: int, doc: str, *bases: type) -> type[BitmapError]:
    return type(name, (BitmapError, *bases), {"__doc__": doc, "status": status,
                                               "__module__": __package__})


InvalidFileType = _status_class("InvalidFileType", 4, "Not a BMP file: no \"BM\" signature.")
InvalidFileHeader = _status_class(
    "InvalidFileHeader", 5, "A header that is short, names an unknown header size, or places the "
    "pixel array where it cannot be.")
InvalidFileDepth = _status_class(
    "InvalidFileDepth", 6, "A depth not read: the record takes 24 and 32 bits alone, the "
    "transfer every depth up to 32.")
UnsupportedCompression = _status_class(
    "UnsupportedCompression", 7, "A compression not read (Huffman, JPEG, PNG), a top-down "
    "run-length source, or a run-length coded target (see cause).")
UnsupportedColourMasks = _status_class(
    "UnsupportedColourMasks", 8, "Colour masks that are not 8 contiguous bits each (1 to 8 at 16 "
    "bits), or that overlap.")
InvalidFileDimensions = _status_class(
    "InvalidFileDimensions", 9, "A width or height of 0, or beyond what the file's layout can "
    "hold; for the record, 2^30 pixels or more.")
TruncatedPixelArray = _status_class(
    "TruncatedPixelArray", 10, "A pixel array that ends before its last row, or a run-length "
    "stream that ends before its picture's last pixel.")
FileTooLarge = _status_class(
    "FileTooLarge", 11, "A file of 2 GiB or more, which the record does not take (the transfer "
    "takes any size).")
NotEnoughMemory = _status_class(
    "NotEnoughMemory", 12, "The memory for a record or a transfer's buffers could not be had; a "
    "MemoryError too.", MemoryError)
ColourNotInPalette = _status_class(
    "ColourNotInPalette", 13, "A source pixel of the colour lies inside a target whose colour "
    "table has no entry of the colour.")
ColourNotRepresentable = _status_class(
    "ColourNotRepresentable", 14, "A source pixel of the colour lies inside a 16-bit target none "
    "of whose values widens to the colour.")

STATUS_CLASSES: dict[int, type[BitmapError]] = {
    error.status: error
    for error in (InvalidFileType, InvalidFileHeader, InvalidFileDepth, UnsupportedCompression,
                  UnsupportedColourMasks, InvalidFileDimensions, TruncatedPixelArray, FileTooLarge,
                  NotEnoughMemory, ColourNotInPalette, ColourNotRepresentable)
}


def failure(status: int, system_error: int, role: str | None, path: Path | None,
            cause: str | None = None) -> Exception:
    """The exception of a failed call: the OSError of system_error for an open, read or write
    failure (filename os.fspath of the path given, as open() sets it; and status, role, text and cause beside errno and
    strerror), else the BitmapError of the status."""
    if status in SYSTEM_STATUSES:
        text = _library.status_text(status)
        # As open() names it: os.fspath of the path given.
        filename = None if path is None else os.fspath(path)
        if system_error:
            error = OSError(system_error, os.strerror(system_error), filename)
        else:
            error = OSError(None, text, filename)
        error.status = status  # type: ignore[attr-defined]
        error.role = role  # type: ignore[attr-defined]
        error.text = text  # type: ignore[attr-defined]
        error.cause = cause  # type: ignore[attr-defined]
        return error
    return STATUS_CLASSES.get(status, BitmapError)(status, role, path, cause)


def describe(error: BaseException) -> str:
    """The failure as the command's --verbose reports it, without "colour-transfer: ": ROLE
    'PATH': STATUS TEXT, then the system's reason of an open or write failure, then the
    cause in brackets. Without a role, the status's text and what follows alone."""
    status = getattr(error, "status", None)
    line = getattr(error, "text", None) or str(error)
    # As the command says it: the reason of an open or a write; a read's may be none of the
    # system's (an input that is not a file), and is not said.
    if (status in (ERROR_OPENING_FILE, ERROR_WRITING_FILE) and isinstance(error, OSError)
            and error.errno):
        line += ": " + os.strerror(error.errno)
    cause = getattr(error, "cause", None)
    if cause:
        line += f" ({cause})"
    role = getattr(error, "role", None)
    path = getattr(error, "filename", None) if isinstance(error, OSError) else getattr(error, "path", None)
    if role and path is not None:
        line = f"{role} '{os.fsdecode(path)}': {line}"
    return line
