"""The shared library libcolour_transfer_bitmap.so.1, found and declared through ctypes.

It is loaded, in order, from the path in COLOUR_TRANSFER_LIBRARY, by its versioned name (which
the system's loader finds where the library is installed, or in LD_LIBRARY_PATH), and by the
name that ctypes.util.find_library gives. Where none loads, the ImportError names all three.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys

VERSIONED_NAME = "libcolour_transfer_bitmap.so.1"
LIBRARY_NAME = "colour_transfer_bitmap"
ENVIRONMENT_VARIABLE = "COLOUR_TRANSFER_LIBRARY"
# The first version of the library with bitmap_transfer_colour_report, and its package.
REPORT_VERSION = "1.1.0"
RUNTIME_PACKAGE = "libcolour-transfer-bitmap1"

# bitmap.h's enumerations are C ints.
c_enum = ctypes.c_int


class TransferReport(ctypes.Structure):
    """BitmapTransferReport of bitmap.h, field for field."""

    _fields_ = [
        ("failed_role", c_enum),  # BitmapRole: the file a failure concerns
        ("cause", c_enum),  # BitmapCause: which cause of a status that covers several
        ("system_error", ctypes.c_int32),  # errno of an open, read or write failure, else 0
        ("pixels_matched", ctypes.c_uint64),  # source pixels of the colour inside the target
        ("written", c_enum),  # BitmapWritten
        # Of a clone (or an in-place overwrite that writes only changed blocks), the blocks of
        # 4096 bytes written of the target's blocks; both 0 on the other roads.
        ("blocks_written", ctypes.c_uint64),
        ("blocks_total", ctypes.c_uint64),
        ("threads", ctypes.c_uint32),  # threads the run used
        ("kernels", ctypes.c_char * 16),  # "portable", "baseline" or "avx2"
    ]


def _attempts() -> list[tuple[str, str | None, str]]:
    """Each way to load the library, in order: what it is, the name or path it gives (None where
    it gives none), and what to say then."""
    configured = os.environ.get(ENVIRONMENT_VARIABLE) or None
    # Windows has no such file: the versioned name is a Linux library's.
    versioned = None if sys.platform == "win32" else VERSIONED_NAME
    return [
        (f"the path in {ENVIRONMENT_VARIABLE}", configured, "unset"),
        (f"the versioned name {VERSIONED_NAME}", versioned, "not on Windows"),
        (f"ctypes.util.find_library({LIBRARY_NAME!r})", ctypes.util.find_library(LIBRARY_NAME),
         "found none"),
    ]


def _load() -> tuple[ctypes.CDLL, str]:
    failures = []
    for described, name, absent in _attempts():
        if name is None:
            failures.append(f"{described}: {absent}")
            continue
        try:
            return ctypes.CDLL(name, use_errno=True), name
        except OSError as error:
            failures.append(f"{described}: {error}")
    if sys.platform == "win32":
        advice = ("On Windows no DLL of the library is built (colour-transfer links it as a "
                  "static archive there): this module runs where the shared library is built, "
                  "on Linux")
    else:
        advice = (f"Install the library ({RUNTIME_PACKAGE} {REPORT_VERSION} or later: "
                  f"apt-get install {RUNTIME_PACKAGE}, or cmake --install of a colour-transfer "
                  f"build), then set {ENVIRONMENT_VARIABLE} to the path of {VERSIONED_NAME}, or "
                  f"LD_LIBRARY_PATH to its folder where it is not in a system folder")
    raise ImportError("colour_transfer: the library libcolour_transfer_bitmap did not load from "
                      + "; ".join(failures) + ". " + advice + ".", name=__package__)


library, library_path = _load()

library.bitmap_status_text.argtypes = [c_enum]
library.bitmap_status_text.restype = ctypes.c_char_p

library.bitmap_try_load.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
library.bitmap_try_load.restype = c_enum
library.bitmap_try_save.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
library.bitmap_try_save.restype = c_enum
library.bitmap_free.argtypes = [ctypes.c_void_p]
library.bitmap_free.restype = None
for _name in ("bitmap_width", "bitmap_height", "bitmap_depth"):
    getattr(library, _name).argtypes = [ctypes.c_void_p]
    getattr(library, _name).restype = ctypes.c_uint32
library.bitmap_get_pixel.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32] + [
    ctypes.POINTER(ctypes.c_uint8)] * 3
library.bitmap_get_pixel.restype = None
library.bitmap_set_pixel.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32] + [
    ctypes.c_uint8] * 3
library.bitmap_set_pixel.restype = None
library.bitmap_set_thread_count.argtypes = [ctypes.c_uint32]
library.bitmap_set_thread_count.restype = None
library.bitmap_path_descriptor.argtypes = [ctypes.c_char_p]
library.bitmap_path_descriptor.restype = ctypes.c_int


def transfer_colour_report() -> "ctypes._CFuncPtr":
    """bitmap_transfer_colour_report, declared; a RuntimeError naming the version that has it
    where the library loaded is older."""
    try:
        call = library.bitmap_transfer_colour_report
    except AttributeError:
        raise RuntimeError(
            f"colour_transfer: {library_path} has no bitmap_transfer_colour_report: the transfer "
            f"needs libcolour_transfer_bitmap {REPORT_VERSION} or later ({RUNTIME_PACKAGE})"
        ) from None
    call.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_int32] * 3 + [ctypes.POINTER(TransferReport)]
    call.restype = c_enum
    return call


def kernels_in_use() -> str:
    """The pixel kernels that transfers run, by COLOUR_TRANSFER_KERNELS's names: those it names
    where this processor runs them, else the library's own choice. Asked of the report call with
    no paths, which fails before any file is opened and still names them."""
    report = TransferReport()
    transfer_colour_report()(None, None, None, 0, 0, 0, ctypes.byref(report))
    return report.kernels.decode(errors="replace")


def status_text(status: int) -> str:
    """bitmap_status_text: the fixed text of a status; "Unknown status" for any other number."""
    return library.bitmap_status_text(status).decode()
