"""python3 -m colour_transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE

The command colour-transfer through this module: the same arguments, read the same way, the same
words on standard error and the same exit status (0 once OUTPUT is written, 1 after any error,
reported in one line). --verbose reports what was done, or where a failure stopped, in one line.
"""

from __future__ import annotations

import errno
import os
import sys

from . import _library
from ._errors import ERROR_OPENING_FILE, describe, failure
from ._transfer import transfer
from ._version import __version__

USAGE_LINE = "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE"
HELP_TEXT = (
    "Paints every pixel of SOURCE that has exactly the colour RED GREEN BLUE into TARGET at\n"
    "the same position, and writes the result to OUTPUT.\n"
    "\n"
    "  SOURCE  the BMP file whose pixels are searched: 1, 2, 4, 8, 16, 24 or 32 bits\n"
    "          a pixel, or run-length coded (RLE8, RLE4)\n"
    "  TARGET  the BMP file that is painted: 1, 2, 4, 8, 16, 24 or 32 bits a pixel,\n"
    "          not run-length coded\n"
    "  OUTPUT  where the painted target is written; it may name SOURCE or TARGET\n"
    "  RED     the colour's red value, 0 to 255\n"
    "  GREEN   the colour's green value, 0 to 255\n"
    "  BLUE    the colour's blue value, 0 to 255\n"
    "\n"
    "  --verbose  as the first argument: on standard error, an error's line names the file it\n"
    "             concerns and why, and a success says how many pixels were painted, what was\n"
    "             written, and by how many threads. A file named --verbose is ./--verbose.\n"
    "\n"
    "Exit status: 0 when OUTPUT has been written; 1 after any error, which is reported in one\n"
    "line on standard error.\n"
    "Manual: man colour-transfer\n"
)
PREFIX = b"colour-transfer: "

INT32_MIN = -(1 << 31)
INT32_MAX = (1 << 31) - 1


def parse_colour_argument(text: bytes) -> int:
    """Decimal text to a signed 32-bit number, as atoi reads it but never overflowing: leading
    white space is skipped, one sign is taken, digits are read up to the first other character,
    text without digits gives 0, and a number beyond the range gives the nearest end of it."""
    position = 0
    while position < len(text) and text[position] in b" \t\n\v\f\r":
        position += 1
    negative = text[position:position + 1] == b"-"
    if text[position:position + 1] in (b"-", b"+"):
        position += 1
    limit = -INT32_MIN if negative else INT32_MAX
    magnitude = 0
    while position < len(text) and 0x30 <= text[position] <= 0x39:
        magnitude = min(magnitude * 10 + text[position] - 0x30, limit)
        position += 1
    return -magnitude if negative else magnitude


def _write(descriptor: int, data: bytes) -> None:
    while data:
        data = data[os.write(descriptor, data):]


def _fill_closed_standard_descriptors() -> int:
    """The standard descriptors that were closed, one bit each; /dev/null is opened onto each, so
    that no file the library opens takes their numbers and no report lands in an input or
    output."""
    closed = 0
    for descriptor in range(3):
        try:
            os.fstat(descriptor)
            continue
        except OSError:
            closed |= 1 << descriptor
        try:
            null = os.open(os.devnull, os.O_RDWR)
        except OSError:
            continue
        if null != descriptor:
            os.close(null)
    return closed


def _print(text: str) -> int:
    try:
        _write(1, text.encode())
    except OSError:
        _write(2, b"There was a problem writing the file\n")
        return 1
    return 0


def _fail(error: BaseException, verbose: bool) -> int:
    if verbose:
        line = PREFIX + os.fsencode(describe(error))
    else:
        line = getattr(error, "text", str(error)).encode()
        if getattr(error, "status", None) == ERROR_OPENING_FILE and isinstance(error, OSError):
            line += b": " + os.strerror(error.errno or 0).encode()
    _write(2, line + b"\n")
    return 1


def main(arguments: list[bytes]) -> int:
    """The command on its arguments (without the program's name), as bytes; its exit status."""
    closed = _fill_closed_standard_descriptors()
    if arguments == [b"--help"]:
        return _print(f"{USAGE_LINE}\n{HELP_TEXT}")
    if arguments == [b"--version"]:
        return _print(f"colour-transfer {__version__}\n")
    # Before any argument is taken for a file.
    wanted = os.environb.get(b"COLOUR_TRANSFER_KERNELS", b"")
    if wanted and wanted != _library.kernels_in_use().encode():
        _write(2, b"Unsupported kernels: " + wanted + b"\n")
        return 1
    verbose = arguments[:1] == [b"--verbose"]
    if verbose:
        arguments = arguments[1:]
    if len(arguments) < 6:
        _write(2, USAGE_LINE.encode() + b"\n")
        return 1
    source, target, output = arguments[:3]
    # A path that names a standard descriptor that was closed reaches /dev/null now: it was never
    # handed over, and is refused before anything is read.
    named = _library.library.bitmap_path_descriptor(output)
    if 0 <= named <= 2 and closed >> named & 1:
        return _fail(failure(ERROR_OPENING_FILE, errno.EBADF, "output", output), verbose)
    colour = [parse_colour_argument(argument) for argument in arguments[3:6]]
    try:
        report = transfer(source, target, output, colour)
    except (OSError, ValueError, RuntimeError) as error:
        return _fail(error, verbose)
    if verbose:
        _write(2, PREFIX + str(report).encode() + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main([os.fsencode(argument) for argument in sys.argv[1:]]))
