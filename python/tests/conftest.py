"""What the module's tests share: the build under test, found from the environment that CTest
gives (COLOUR_TRANSFER_LIBRARY, COLOUR_TRANSFER_COMMAND, COLOUR_TRANSFER_BUILD), the module from
this checkout, hand-built bitmaps, and runs of the command and of `python3 -m colour_transfer`.
Every test skips, saying why, where the shared library or the command is missing."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE_FOLDER = Path(__file__).resolve().parent.parent
SOURCE_FOLDER = PACKAGE_FOLDER.parent
SHARED_FOLDER = SOURCE_FOLDER.parent / "shared"
BMPSUITE = SHARED_FOLDER / "bmpsuite"
GEN_BMP = SHARED_FOLDER / "tools" / "gen_bmp.py"


def _skip_reason() -> str | None:
    library = os.environ.get("COLOUR_TRANSFER_LIBRARY")
    if not library or not os.path.exists(library):
        return ("no shared library: COLOUR_TRANSFER_LIBRARY does not name a built "
                "libcolour_transfer_bitmap.so.1 (run through ctest, in a build with "
                "COLOUR_TRANSFER_SHARED=ON)")
    command = os.environ.get("COLOUR_TRANSFER_COMMAND")
    if not command or not os.access(command, os.X_OK):
        return "no command: COLOUR_TRANSFER_COMMAND does not name the built colour-transfer"
    return None


SKIP_REASON = _skip_reason()
if SKIP_REASON is None:
    sys.path.insert(0, str(PACKAGE_FOLDER))


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if SKIP_REASON is not None:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=SKIP_REASON))


@pytest.fixture
def command() -> str:
    return os.environ["COLOUR_TRANSFER_COMMAND"]


@pytest.fixture
def library() -> str:
    return os.environ["COLOUR_TRANSFER_LIBRARY"]


@pytest.fixture
def build_folder() -> Path:
    folder = os.environ.get("COLOUR_TRANSFER_BUILD")
    if not folder:
        pytest.skip("COLOUR_TRANSFER_BUILD does not name the build folder (run through ctest)")
    return Path(folder)


def module_environment(**changes: str | None) -> dict[str, str]:
    """This process's environment, with the module of this checkout on PYTHONPATH, and changes
    (None removes a variable)."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(PACKAGE_FOLDER)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    for name, value in changes.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def run(arguments: list, cwd: Path | None = None, environment: dict[str, str] | None = None
        ) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(arguments, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300, check=False)


def run_module(arguments: list, cwd: Path | None = None, **changes: str | None
               ) -> subprocess.CompletedProcess[bytes]:
    return run([sys.executable, "-m", "colour_transfer", *arguments], cwd,
               module_environment(**changes))


def bitmap_bytes(width: int, height: int, bits: int, rows: list[list[tuple[int, ...]]],
                 fill: int = 0xA5) -> bytes:
    """A BMP file of a 40-byte header, 24 or 32 bits a pixel, uncompressed, bottom-up: rows[y][x]
    is (red, green, blue) or (red, green, blue, fourth) at picture row y, from the bottom. Row
    fill bytes are `fill`, so that a writer that changes them is caught."""
    size = bits // 8
    stride = (bits * width + 31) // 32 * 4
    pixels = bytearray()
    for y in range(height):
        row = bytearray()
        for pixel in rows[y]:
            red, green, blue = pixel[:3]
            row += bytes([blue, green, red])
            if size == 4:
                row.append(pixel[3] if len(pixel) > 3 else 0)
        row += bytes([fill]) * (stride - len(row))
        pixels += row
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + bytes(pixels)
