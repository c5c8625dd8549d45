"""The transfer against the command: byte-equal outputs, or the same refusal, over pairs of every
depth (24 and 32 bits, colour tables, 16 bits, run-length sources, palette targets); the report;
every path type; the colour as the library reads it; many transfers from many threads at once."""

from __future__ import annotations

import concurrent.futures
import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BMPSUITE, GEN_BMP, SOURCE_FOLDER, bitmap_bytes, run

HEADER = SOURCE_FOLDER / "bitmap" / "include" / "colour-transfer" / "bitmap.h"

SOURCES = ["g/rgb24.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "g/pal8.bmp", "g/pal4.bmp", "g/pal1.bmp",
           "q/pal2.bmp", "g/rgb16.bmp", "g/rgb16-565.bmp", "g/pal8rle.bmp", "g/pal4rle.bmp",
           "g/pal8topdown.bmp", "g/pal8os2.bmp"]
TARGETS = ["g/pal8nonsquare.bmp", "g/rgb24.bmp", "g/rgb32.bmp", "g/pal8.bmp", "g/pal4.bmp",
           "g/pal1.bmp", "q/pal2.bmp", "g/rgb16.bmp", "g/rgb16-565.bmp", "g/pal8os2.bmp", "g/pal8rle.bmp"]
# In every file of the suite (black, white), in the 4-bit and 8-bit tables, and in none. Its
# files are one picture, which pal8nonsquare.bmp alone draws otherwise: every source paints it.
COLOURS = [(0, 0, 0), (255, 255, 255), (0, 128, 0), (153, 128, 153), (1, 2, 3)]


def suite_file(name: str) -> pathlib.Path:
    path = BMPSUITE / name
    if not path.exists():
        pytest.skip(f"the bmpsuite is not at {BMPSUITE}")
    return path


def command_result(command, source, target, output, colour):
    """The command's exit status, standard error and output bytes (None where it wrote none)."""
    done = run([command, source, target, output, *map(str, colour)])
    written = pathlib.Path(output).read_bytes() if os.path.exists(output) else None
    return done.returncode, done.stderr, written


def module_result(source, target, output, colour):
    import colour_transfer

    try:
        colour_transfer.transfer(source, target, output, colour)
        status, failure = 0, None
    except (OSError, colour_transfer.BitmapError) as error:
        status, failure = 1, error
    written = pathlib.Path(output).read_bytes() if os.path.exists(output) else None
    return status, failure, written


@pytest.mark.parametrize("source", SOURCES)
def test_every_depth_pair_is_painted_as_the_command_paints_it(tmp_path, command, source):
    painted = 0
    for target in TARGETS:
        for colour in COLOURS:
            name = f"{pathlib.Path(target).stem}-{'-'.join(map(str, colour))}"
            by_command = command_result(command, suite_file(source), suite_file(target),
                                        tmp_path / f"command-{name}.bmp", colour)
            by_module = module_result(suite_file(source), suite_file(target),
                                      tmp_path / f"module-{name}.bmp", colour)
            case = f"{source} -> {target}, colour {colour}"
            assert by_module[0] == by_command[0], f"{case}: {by_module[1]!r} / {by_command[1]!r}"
            assert by_module[2] == by_command[2], f"{case}: the outputs differ"
            if by_command[0] != 0:
                # The same words as the command's line.
                assert by_command[1].decode().strip() == by_module[1].text, case
            elif by_command[2] != suite_file(target).read_bytes():
                painted += 1
    assert painted > 0, f"no pair from {source} painted anything: the colours miss its pixels"


def generated_pair(folder: pathlib.Path, bits: int, seed: int) -> tuple[pathlib.Path, pathlib.Path]:
    if not GEN_BMP.exists():
        pytest.skip(f"{GEN_BMP} is missing")
    source, target = folder / f"source-{bits}-{seed}.bmp", folder / f"target-{bits}-{seed}.bmp"
    done = run([sys.executable, GEN_BMP, "613", "419", source, target, "--bpp", str(bits),
                "--colour", "255,0,0", "--seed", str(seed)])
    if done.returncode != 0 and b"numpy" in done.stderr:
        pytest.skip(f"gen_bmp.py needs numpy (apt-get install python3-numpy): {done.stderr.decode()}")
    assert done.returncode == 0, done.stderr
    return source, target


def matching_pixels(source: bytes, colour: tuple[int, int, int]) -> int:
    """Pixels of the colour in a file of gen_bmp.py's layout (54-byte header, bottom-up, no
    masks), counted from its bytes."""
    width, height = int.from_bytes(source[18:22], "little"), int.from_bytes(source[22:26], "little")
    size = int.from_bytes(source[28:30], "little") // 8
    stride = (size * 8 * width + 31) // 32 * 4
    wanted = bytes(reversed(colour))
    return sum(source[54 + y * stride + x * size:54 + y * stride + x * size + 3] == wanted
               for y in range(height) for x in range(width))


@pytest.mark.parametrize("bits", [24, 32])
def test_the_report_tells_what_was_painted_and_written(tmp_path, command, bits):
    import colour_transfer

    source, target = generated_pair(tmp_path, bits, 1)
    report = colour_transfer.transfer(source, target, tmp_path / "new.bmp", [255, 0, 0])
    assert report.painted == matching_pixels(source.read_bytes(), (255, 0, 0)) > 0
    assert report.written is colour_transfer.Written.NEW_FILE
    assert report.threads >= 1
    assert report.kernels in ("portable", "baseline", "avx2")
    assert str(report).startswith(f"painted {report.painted} pixels; wrote a new file; ")
    # An existing output is replaced.
    again = colour_transfer.transfer(source, target, tmp_path / "new.bmp", (255, 0, 0), threads=1)
    assert again.written is colour_transfer.Written.REPLACEMENT and again.threads == 1
    assert command_result(command, source, target, tmp_path / "command.bmp", (255, 0, 0))[2] == (
        tmp_path / "new.bmp").read_bytes()


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib", "not utf-8"])
def test_every_path_type_names_its_files(tmp_path, command, kind):
    import colour_transfer

    source, target = suite_file("g/rgb24.bmp"), suite_file("g/pal8.bmp")
    folder = os.fsencode(tmp_path)
    names = [b"source", b"target", b"output"]
    if kind == "not utf-8":
        names = [name + b"-\xff\xfe" for name in names]
    shutil.copyfile(source, folder + b"/" + names[0])
    shutil.copyfile(target, folder + b"/" + names[1])
    paths = [folder + b"/" + name for name in names]
    given = {"str": [os.fsdecode(p) for p in paths], "bytes": paths,
             "pathlib": [pathlib.Path(os.fsdecode(p)) for p in paths],
             "not utf-8": [os.fsdecode(p) for p in paths]}[kind]
    colour_transfer.transfer(*given, (255, 255, 255))
    with open(paths[2], "rb") as file:
        assert file.read() == command_result(command, source, target, tmp_path / "c.bmp",
                                             (255, 255, 255))[2]


def test_a_colour_is_three_ints_and_a_value_outside_0_to_255_matches_nothing(tmp_path, command):
    import colour_transfer

    source, target = suite_file("g/rgb24.bmp"), suite_file("g/rgb24.bmp")
    for colour in [(0, 0), [0, 0, 0, 0], "abc", b"abc", (0, 0, 0.0), (True, 0, 0), 7, None,
                   {0: 0, 1: 0, 2: 0}]:
        with pytest.raises(TypeError):
            colour_transfer.transfer(source, target, tmp_path / "x.bmp", colour)  # type: ignore[arg-type]
    assert not (tmp_path / "x.bmp").exists()
    # The white of the suite's picture, but with a value past the range: nothing is painted, as
    # the command paints nothing for 255 255 256 (and for 2^40, read as a 32-bit number's end).
    for colour, words in [((255, 255, 256), ["255", "255", "256"]),
                          ((-1, 255, 255), ["-1", "255", "255"]),
                          ((1 << 40, 255, 255), [str(1 << 40), "255", "255"])]:
        report = colour_transfer.transfer(source, suite_file("g/pal8.bmp"), tmp_path / "m.bmp",
                                          colour)
        assert report.painted == 0
        done = run([command, source, suite_file("g/pal8.bmp"), tmp_path / "c.bmp", *words])
        assert done.returncode == 0
        assert (tmp_path / "m.bmp").read_bytes() == (tmp_path / "c.bmp").read_bytes()


def test_thirty_two_transfers_from_eight_threads_each_equal_the_commands(tmp_path, command):
    import colour_transfer

    pairs = [generated_pair(tmp_path, bits, seed) for bits in (24, 32) for seed in (1, 2)]
    expected = []
    for index, (source, target) in enumerate(pairs):
        done = run([command, source, target, tmp_path / f"command-{index}.bmp", "255", "0", "0"])
        assert done.returncode == 0, done.stderr
        expected.append((tmp_path / f"command-{index}.bmp").read_bytes())

    def one(number: int) -> tuple[int, bytes]:
        source, target = pairs[number % len(pairs)]
        output = tmp_path / f"module-{number}.bmp"
        colour_transfer.transfer(source, target, output, (255, 0, 0),
                                 threads=2 if number % 8 == 7 else None)
        return number, output.read_bytes()

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(one, range(32)))
    for number, written in results:
        assert written == expected[number % len(pairs)], f"transfer {number} differs"


def test_hand_built_pair_paints_exactly_the_pixels_of_the_colour(tmp_path):
    import colour_transfer

    red = (255, 0, 0)
    source = [[red, (1, 1, 1)], [(254, 0, 0), red]]
    target = [[(9, 9, 9, 0x71), (8, 8, 8, 0x72)], [(7, 7, 7, 0x73), (6, 6, 6, 0x74)]]
    (tmp_path / "s.bmp").write_bytes(bitmap_bytes(2, 2, 24, source))
    (tmp_path / "t.bmp").write_bytes(bitmap_bytes(2, 2, 32, target))
    report = colour_transfer.transfer(tmp_path / "s.bmp", tmp_path / "t.bmp", tmp_path / "o.bmp", red)
    painted = [[red + (0x71,), (8, 8, 8, 0x72)], [(7, 7, 7, 0x73), red + (0x74,)]]
    assert (tmp_path / "o.bmp").read_bytes() == bitmap_bytes(2, 2, 32, painted)
    assert report.painted == 2


def test_a_failed_transfer_names_its_file_its_role_and_its_cause(tmp_path):
    import colour_transfer

    (tmp_path / "text.bmp").write_bytes(b"not a bitmap")
    (tmp_path / "folder.bmp").mkdir()
    good, rle = suite_file("g/rgb24.bmp"), suite_file("g/pal8rle.bmp")
    none = tmp_path / "none" / "out.bmp"
    cases = [
        (tmp_path / "missing.bmp", good, tmp_path / "o.bmp", (0, 0, 0), FileNotFoundError,
         "source"),
        (tmp_path / "text.bmp", good, tmp_path / "o.bmp", (0, 0, 0),
         colour_transfer.InvalidFileType, "source"),
        (good, tmp_path / "folder.bmp", tmp_path / "o.bmp", (0, 0, 0), IsADirectoryError,
         "target"),
        (good, rle, tmp_path / "o.bmp", (0, 0, 0), colour_transfer.UnsupportedCompression,
         "target"),
        (good, good, none, (0, 0, 0), FileNotFoundError, "output"),
        (rle, suite_file("g/pal1.bmp"), tmp_path / "o.bmp", (153, 128, 153),
         colour_transfer.ColourNotInPalette, "target"),
        (rle, suite_file("g/rgb16.bmp"), tmp_path / "o.bmp", (153, 128, 153),
         colour_transfer.ColourNotRepresentable, "target"),
    ]
    for source, target, output, colour, kind, role in cases:
        given = {"source": source, "target": target, "output": output}[role]
        with pytest.raises(kind) as raised:
            colour_transfer.transfer(source, target, output, colour)
        error = raised.value
        assert error.role == role, (kind, error)
        if isinstance(error, OSError):
            with pytest.raises(OSError) as opened:
                open(given, "rb")
            assert (error.errno, error.strerror, error.filename) == (
                opened.value.errno, opened.value.strerror, opened.value.filename)
            assert (error.status, error.text) == (1, "Error opening file")
        else:
            assert error.path == given and error.text == colour_transfer.BitmapError(error.status).text
        assert not (tmp_path / "o.bmp").exists()
    # A FIFO is refused unread, with no system call failing: an OSError without an errno, not
    # the subclass of whatever errno the process held before.
    fifo = tmp_path / "fifo.bmp"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as raised:
        colour_transfer.transfer(fifo, good, tmp_path / "o.bmp", (0, 0, 0))
    assert type(raised.value) is OSError and raised.value.errno is None, raised.value
    assert (raised.value.status, raised.value.role, raised.value.filename) == (2, "source", str(fifo))
    assert not (tmp_path / "o.bmp").exists()
    with pytest.raises(colour_transfer.UnsupportedCompression) as raised:
        colour_transfer.transfer(good, rle, tmp_path / "o.bmp", (0, 0, 0))
    assert raised.value.cause == "a run-length coded target is not painted"
    assert str(raised.value) == (f"target '{rle}': Unsupported compression "
                                 "(a run-length coded target is not painted)")


def test_every_status_has_its_error_and_an_unknown_one_is_a_bitmap_error():
    import colour_transfer
    from colour_transfer._errors import failure

    names = {4: "InvalidFileType", 5: "InvalidFileHeader", 6: "InvalidFileDepth",
             7: "UnsupportedCompression", 8: "UnsupportedColourMasks", 9: "InvalidFileDimensions",
             10: "TruncatedPixelArray", 11: "FileTooLarge", 12: "NotEnoughMemory",
             13: "ColourNotInPalette", 14: "ColourNotRepresentable"}
    for status, name in names.items():
        error = failure(status, 0, "target", "t.bmp")
        assert type(error) is getattr(colour_transfer, name)
        assert isinstance(error, ValueError) and error.status == status
    assert isinstance(failure(12, 0, None, None), MemoryError)
    unknown = failure(99, 0, None, None)
    assert type(unknown) is colour_transfer.BitmapError and unknown.text == "Unknown status"
    for status, kind in [(1, PermissionError), (2, OSError), (3, OSError)]:
        error = failure(status, 13 if status == 1 else 5, "output", "o.bmp")
        assert isinstance(error, kind) and error.filename == "o.bmp" and error.role == "output"


def header_enumerators(enumeration: str) -> list[tuple[str, int, str]]:
    """The enumerators of one of bitmap.h's enumerations: name, number and comment, in order."""
    body = re.search(rf"typedef enum {enumeration} {{(.*?)}} {enumeration};", HEADER.read_text(),
                     re.S)
    assert body, f"no enum {enumeration} in {HEADER}"
    return [(name, int(number), comment.strip()) for name, number, comment in
            re.findall(r"(\w+) = (\d+),?\s*(?:/\*(.*?)\*/)?", body.group(1), re.S)]


def test_the_report_record_is_the_headers_field_for_field():
    from colour_transfer import _library

    body = re.search(r"typedef struct BitmapTransferReport {(.*?)} BitmapTransferReport;",
                     HEADER.read_text(), re.S)
    assert body, f"no BitmapTransferReport in {HEADER}"
    # A C enumeration of these small numbers is an int.
    c_types = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "uint64_t": ctypes.c_uint64,
               "char": ctypes.c_char, "BitmapRole": ctypes.c_int, "BitmapCause": ctypes.c_int,
               "BitmapWritten": ctypes.c_int}
    declared = [(name, c_types[kind], int(count or 0)) for kind, name, count in
                re.findall(r"(\w+)\s+(\w+)(?:\[(\d+)\])?;", re.sub(r"/\*.*?\*/", "", body.group(1),
                                                                  flags=re.S))]
    assert len(declared) == 9, declared
    module = [(name, getattr(kind, "_type_", kind) if hasattr(kind, "_length_") else kind,
               getattr(kind, "_length_", 0)) for name, kind in _library.TransferReport._fields_]
    assert module == declared


def test_the_roles_causes_ways_written_and_statuses_are_the_headers():
    import colour_transfer
    from colour_transfer._errors import CAUSES, ROLES
    from colour_transfer._transfer import _WRITTEN

    assert {number: name.removeprefix("BITMAP_ROLE_").lower()
            for name, number, _ in header_enumerators("BitmapRole")} == {
                number: role or "none" for number, role in ROLES.items()}
    assert {number: comment or None
            for _, number, comment in header_enumerators("BitmapCause")} == CAUSES
    assert [(number, name.removeprefix("BITMAP_WROTE_")) for name, number, _ in
            header_enumerators("BitmapWritten")] == [(number, way.name) for number, way in
                                                     enumerate(_WRITTEN)]
    for name, number, _ in header_enumerators("BitmapStatus"):
        if number > 3:
            kind = getattr(colour_transfer, name.removeprefix("BITMAP_").title().replace("_", ""))
            assert kind.status == number, name
