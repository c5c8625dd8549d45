"""The colour transfer (bitmap_transfer_colour_report) and its report."""

from __future__ import annotations

import ctypes
import enum
import operator
import os
import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from . import _library
from ._errors import CAUSES, OK, ROLES, failure
from ._paths import Path, encode_path


class Written(enum.Enum):
    """What a successful transfer wrote (BitmapWritten); the value is --verbose's words."""

    NOTHING = "nothing"  # the transfer failed
    NEW_FILE = "a new file"  # made where no file was
    REPLACEMENT = "a replacement"  # a new file renamed over the one that was there
    OVERWRITE = "an overwrite in place"  # an existing file overwritten where it lies
    CLONE = "a clone"  # a clone of the target, only the changed blocks written
    PIPE = "a pipe"
    SOCKET = "a socket"
    STREAM = "a stream"  # a terminal, device or other stream


_WRITTEN = list(Written)  # in BitmapWritten's order


@dataclass(frozen=True)
class Report:
    """What a transfer did, as the command's --verbose prints it.

    painted: the source pixels of the colour inside the target (painted, counting those already of
    the colour); written: how the output was written; blocks_written of blocks_total: the target's
    blocks that a clone (or an in-place overwrite that writes only changed blocks) wrote;
    threads: the threads the run used; kernels: the pixel kernels, "portable", "baseline" or
    "avx2", as COLOUR_TRANSFER_KERNELS names them.
    """

    painted: int
    written: Written
    blocks_written: int
    blocks_total: int
    threads: int
    kernels: str

    def __str__(self) -> str:
        wrote = self.written.value
        if self.written is Written.CLONE:
            wrote += f" with {self.blocks_written} of {self.blocks_total} blocks written"
        pixels = "pixel" if self.painted == 1 else "pixels"
        threads = "thread" if self.threads == 1 else "threads"
        return (f"painted {self.painted} {pixels}; wrote {wrote}; {self.threads} {threads}; "
                f"kernels {self.kernels}")


def colour_values(colour: Sequence[int]) -> tuple[int, int, int]:
    """Red, green and blue as the library takes them: three ints (anything with __index__ but a
    bool); a value outside 0..255 matches no pixel, and is passed on as one that matches none.
    Anything else is a TypeError."""
    if isinstance(colour, (str, bytes, bytearray)) or not isinstance(colour, Sequence):
        raise TypeError(f"colour must be a sequence of three ints, not {type(colour).__name__}")
    if len(colour) != 3:
        raise TypeError(f"colour must be three ints (red, green, blue), not {len(colour)} values")
    values = []
    for value in colour:
        if isinstance(value, bool):
            raise TypeError("colour values must be ints, not bool")
        try:
            number = operator.index(value)
        except TypeError:
            raise TypeError(f"colour values must be ints, not {type(value).__name__}") from None
        values.append(number if 0 <= number <= 255 else -1)
    return values[0], values[1], values[2]


class _ThreadSetting:
    """The library's thread count is the process's: a transfer that sets one runs alone, and the
    count is put back after it; transfers that set none run together."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._running = 0  # transfers with the count as it is
        self._setting = False  # a transfer or a set_thread_count that changes it
        self._count: int | None = None  # what set_thread_count last set

    def shared(self) -> "_Shared":
        return _Shared(self)

    def set(self, count: int) -> None:
        with self._condition:
            self._condition.wait_for(lambda: not self._setting and self._running == 0)
            _library.library.bitmap_set_thread_count(count)
            self._count = count

    def run_with(self, count: int, call: Callable[[], int]) -> int:
        with self._condition:
            self._condition.wait_for(lambda: not self._setting and self._running == 0)
            self._setting = True
        try:
            _library.library.bitmap_set_thread_count(count)
            return call()
        finally:
            _library.library.bitmap_set_thread_count(self._count if self._count is not None
                                                     else environment_thread_count())
            with self._condition:
                self._setting = False
                self._condition.notify_all()


class _Shared:
    def __init__(self, setting: _ThreadSetting) -> None:
        self._setting = setting

    def __enter__(self) -> None:
        with self._setting._condition:
            self._setting._condition.wait_for(lambda: not self._setting._setting)
            self._setting._running += 1

    def __exit__(self, *exception: object) -> None:
        with self._setting._condition:
            self._setting._running -= 1
            self._setting._condition.notify_all()


def environment_thread_count() -> int:
    """COLOUR_TRANSFER_THREADS as the library reads it: a decimal count, else 0 (automatic)."""
    text = os.environ.get("COLOUR_TRANSFER_THREADS", "")
    return min(int(text), 1 << 16) if text.isascii() and text.isdigit() else 0


_threads = _ThreadSetting()


def set_thread_count(count: int) -> None:
    """bitmap_set_thread_count: the threads that loading, decoding, encoding, transferring and
    writing may use for one image, for the whole process. 0 is automatic (one thread for each 8
    MiB of the image, at most 4, and no more than the CPUs of the process's affinity mask); a set
    number runs that many, lowered to those CPUs and to 64; 1 runs everything on the calling
    thread. Until it is called, COLOUR_TRANSFER_THREADS sets it. The bytes written never depend on
    the count."""
    count = operator.index(count)
    if not 0 <= count <= 0xFFFFFFFF:
        raise ValueError(f"a thread count is 0 to 4294967295, not {count}")
    _threads.set(count)


def transfer(source: Path, target: Path, output: Path, colour: Sequence[int], *,
             threads: int | None = None) -> Report:
    """Paints every pixel of the source whose red, green and blue equal colour, at the same picture
    position, into the target, and writes the target's bytes, so changed, to output, as the
    command does (bitmap_transfer_colour): any output, either input's own file included; every
    depth up to 32 bits (colour tables, 16-bit pixels, run-length sources); files of any size,
    streamed in pieces.

    Paths are str, bytes or os.PathLike, given to the library as their bytes (os.fsencode).
    colour is three ints; a value outside 0..255 matches nothing. threads, where given, is the
    thread count of this transfer alone (see set_thread_count); while it runs, other transfers
    wait.

    Raises the OSError subclass of the errno (FileNotFoundError, PermissionError, ...) where a
    file cannot be opened, read or written, with errno, strerror and filename (the path as given)
    set, as open() sets them, and status, role and text beside them; a BitmapError subclass where
    a file is refused; TypeError for a colour that is not three ints. Calls release the GIL and
    may run from many threads at once.
    """
    red, green, blue = colour_values(colour)
    paths = {"source": source, "target": target, "output": output}
    encoded = [encode_path(path) for path in paths.values()]
    if threads is not None:
        threads = operator.index(threads)
        if not 0 <= threads <= 0xFFFFFFFF:
            raise ValueError(f"a thread count is 0 to 4294967295, not {threads}")
    call = _library.transfer_colour_report()
    report = _library.TransferReport()

    def run() -> int:
        return int(call(*encoded, red, green, blue, ctypes.byref(report)))

    if threads is None:
        with _threads.shared():
            status = run()
    else:
        status = _threads.run_with(threads, run)
    if status != OK:
        role = ROLES.get(report.failed_role)
        raise failure(status, report.system_error, role, paths.get(role or ""), CAUSES.get(report.cause))
    return Report(painted=report.pixels_matched, written=_WRITTEN[report.written]
                  if 0 <= report.written < len(_WRITTEN) else Written.NOTHING,
                  blocks_written=report.blocks_written, blocks_total=report.blocks_total,
                  threads=report.threads, kernels=report.kernels.decode(errors="replace"))
