"""colour_transfer: the colour-transfer library (libcolour_transfer_bitmap.so.1) for Python.

transfer() paints every source pixel of one exact colour into the target and writes the changed
target to the output, every other byte of the target kept, for BMP images of every depth up to
32 bits; it returns a Report. Bitmap loads, edits and saves 24- and 32-bit images byte-exact.
Failures are the OSError of their errno where a file cannot be opened, read or written, and a
BitmapError (a ValueError), one subclass for each status, where a file is refused.

The library is loaded from the path in COLOUR_TRANSFER_LIBRARY, else by its versioned name
libcolour_transfer_bitmap.so.1, else by ctypes.util.find_library's name; `python3 -m
colour_transfer` is the command colour-transfer.
"""

from ._bitmap import Bitmap
from ._errors import (BitmapError, ColourNotInPalette, ColourNotRepresentable, FileTooLarge,
                      InvalidFileDepth, InvalidFileDimensions, InvalidFileHeader, InvalidFileType,
                      NotEnoughMemory, TruncatedPixelArray, UnsupportedColourMasks,
                      UnsupportedCompression)
from ._library import library_path
from ._transfer import Report, Written, set_thread_count, transfer
from ._version import __version__

__all__ = [
    "Bitmap",
    "BitmapError",
    "ColourNotInPalette",
    "ColourNotRepresentable",
    "FileTooLarge",
    "InvalidFileDepth",
    "InvalidFileDimensions",
    "InvalidFileHeader",
    "InvalidFileType",
    "NotEnoughMemory",
    "Report",
    "TruncatedPixelArray",
    "UnsupportedColourMasks",
    "UnsupportedCompression",
    "Written",
    "__version__",
    "library_path",
    "set_thread_count",
    "transfer",
]
