"""python3 -m colour_transfer beside the command, word for word: the same standard output and
error, exit status and output bytes, over the usage, --help, --version, the colour arguments as
the command reads them, and the table of errors, plain and under --verbose."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BMPSUITE, bitmap_bytes, module_environment, run, run_module


@pytest.fixture
def files(tmp_path: pathlib.Path) -> pathlib.Path:
    if not BMPSUITE.exists():
        pytest.skip(f"the bmpsuite is not at {BMPSUITE}")
    for name in ["g/rgb24.bmp", "g/pal1.bmp", "g/rgb16.bmp", "g/pal8rle.bmp", "g/pal8nonsquare.bmp",
                 "q/rgb24jpeg.bmp"]:
        shutil.copyfile(BMPSUITE / name, tmp_path / pathlib.Path(name).name)
    (tmp_path / "text.bmp").write_bytes(b"not a bitmap")
    (tmp_path / "folder.bmp").mkdir()
    (tmp_path / "short.bmp").write_bytes((tmp_path / "rgb24.bmp").read_bytes()[:200])
    # The target that each runner paints in place, its own copy.
    for runner in ["command", "module"]:
        shutil.copyfile(tmp_path / "pal8nonsquare.bmp", tmp_path / f"in-place-{runner}.bmp")
    return tmp_path


def side_by_side(command: str, folder: pathlib.Path, arguments: list[str],
                 **environment: str | None) -> tuple:
    """Runs both on the arguments, "@" in an argument standing for each one's own name, with the
    environment's changes, and holds their results alike: the exit status, standard output and
    error, and the files named with "@", which the result gives."""
    results = {}
    for runner in ["command", "module"]:
        own = [argument.replace("@", runner) for argument in arguments]
        done = (run([command, *own], cwd=folder, environment=module_environment(**environment))
                if runner == "command" else run_module(own, cwd=folder, **environment))
        written = {argument: (folder / name).read_bytes()
                   for argument, name in zip(arguments, own)
                   if "@" in argument and (folder / name).is_file()}
        # A path in --verbose's line is said with "@" again, as the other's is.
        said = done.stderr
        for argument, name in zip(arguments, own):
            if "@" in argument:
                said = said.replace(f"'{name}'".encode(), f"'{argument}'".encode())
        results[runner] = (done.returncode, done.stdout, said, written)
    assert results["module"] == results["command"], (
        f"{arguments}: module {results['module'][:3]} / command {results['command'][:3]}")
    return results["command"]


CASES = [
    [],
    ["rgb24.bmp", "pal1.bmp", "out-@.bmp", "0", "0"],
    ["--help"],
    ["--version"],
    ["--help", "extra"],
    ["rgb24.bmp", "pal1.bmp", "out-@.bmp", "255", "255", "255"],
    ["rgb24.bmp", "pal8nonsquare.bmp", "out-@.bmp", "0", "0", "0", "extra"],
    ["missing.bmp", "pal1.bmp", "out-@.bmp", "0", "0", "0"],
    ["text.bmp", "pal1.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24.bmp", "text.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24.bmp", "folder.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24.bmp", "pal1.bmp", "folder.bmp", "0", "0", "0"],
    ["rgb24.bmp", "pal1.bmp", "none/out-@.bmp", "0", "0", "0"],
    ["short.bmp", "pal1.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24jpeg.bmp", "pal1.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24.bmp", "pal8rle.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24.bmp", "pal1.bmp", "out-@.bmp", "0", "0", "0"],
    ["rgb24.bmp", "in-place-@.bmp", "in-place-@.bmp", "255", "255", "255"],
    ["pal8rle.bmp", "pal1.bmp", "out-@.bmp", "153", "128", "153"],
    ["pal8rle.bmp", "rgb16.bmp", "out-@.bmp", "153", "128", "153"],
]


@pytest.mark.parametrize("verbose", [[], ["--verbose"]], ids=["plain", "verbose"])
@pytest.mark.parametrize("arguments", CASES, ids=[" ".join(case) or "no arguments" for case in CASES])
def test_the_module_does_what_the_command_does(command, files, verbose, arguments):
    side_by_side(command, files, verbose + arguments)


# Colour arguments as parse_colour_argument reads them: white space, one sign, the digits up to
# the first other character, held to 32 bits. Each paints white, or nothing, as the command does.
COLOUR_WORDS = [" 255", "\t\n\v\f\r255", "+255", "255abc", "255 1", "0255", "-255", "--255",
                "+-255", "abc", "", " ", "4294967551", "99999999999999999999", "-2147483648",
                "-2147483649", "2147483647", "0x10", "25\u00b35", "\u0663"]


@pytest.mark.parametrize("word", COLOUR_WORDS, ids=[repr(word) for word in COLOUR_WORDS])
def test_colour_arguments_are_read_as_the_command_reads_them(command, files, word):
    side_by_side(command, files, ["rgb24.bmp", "pal8nonsquare.bmp", "out-@.bmp", "255", word, "255"])


# The red's word; the reds of the source's two pixels: the first the red that the command reads
# from the word where that is within 0..255, the second a red that a wrong reading would give
# (int()'s refusal, a reading stopped at a space or a sign, 255 for a number wrapped to 32 bits, or
# for one held to 0..255); and whether the first is painted. The output, from hand-built bytes, is
# the target with its first pixel painted, or the target as it was.
PAINTED_WORDS = [("abc", 0x00, 0xFF, True), (" 7", 0x07, 0x00, True), ("+3", 0x03, 0x00, True),
                 ("12x", 0x0C, 0x00, True), ("99999999999", 0xFF, 0x00, False),
                 ("4294967551", 0x00, 0xFF, False)]


@pytest.mark.parametrize("word, first, second, painted", PAINTED_WORDS,
                         ids=[repr(case[0]) for case in PAINTED_WORDS])
def test_a_colour_word_paints_what_its_reading_says(command, tmp_path, word, first, second,
                                                    painted):
    target_rows = [[(0x33, 0x22, 0x11), (0x66, 0x55, 0x44)]]
    (tmp_path / "target.bmp").write_bytes(bitmap_bytes(2, 1, 24, target_rows))
    (tmp_path / "source.bmp").write_bytes(bitmap_bytes(2, 1, 24, [[(first, 0, 0), (second, 0, 0)]]))
    expected = bitmap_bytes(2, 1, 24, [[(first, 0, 0), target_rows[0][1]]] if painted
                            else target_rows)
    status, out, err, _ = side_by_side(command, tmp_path,
                                       ["source.bmp", "target.bmp", "out-@.bmp", word, "0", "0"])
    assert (status, out, err) == (0, b"", b""), word
    for runner in ["command", "module"]:
        assert (tmp_path / f"out-{runner}.bmp").read_bytes() == expected, f"{word!r}: {runner}"


def test_one_pixel_and_one_thread_are_said_in_the_singular(command, tmp_path):
    (tmp_path / "source.bmp").write_bytes(bitmap_bytes(2, 1, 24, [[(255, 0, 0), (0, 0, 0)]]))
    (tmp_path / "target.bmp").write_bytes(bitmap_bytes(2, 1, 24, [[(1, 2, 3), (4, 5, 6)]]))
    status, _, err, _ = side_by_side(command, tmp_path, ["--verbose", "source.bmp", "target.bmp",
                                                         "out-@.bmp", "255", "0", "0"],
                                     COLOUR_TRANSFER_THREADS="1")
    assert status == 0, err
    assert err.startswith(b"colour-transfer: painted 1 pixel; wrote a new file; 1 thread; "), err


# COLOUR_TRANSFER_KERNELS: a name this processor does not run is refused before the arguments are
# read; the loops that every processor runs are taken, and --verbose names them.
@pytest.mark.parametrize("kernels", ["no-such-kernels", "portable", ""])
@pytest.mark.parametrize("arguments", [[], ["--verbose", "rgb24.bmp", "pal1.bmp", "out-@.bmp",
                                              "0", "0", "0"]], ids=["no arguments", "a transfer"])
def test_the_kernels_setting_is_taken_as_the_command_takes_it(command, files, kernels, arguments):
    status, _, err, _ = side_by_side(command, files, arguments, COLOUR_TRANSFER_KERNELS=kernels)
    if kernels == "no-such-kernels":
        assert (status, err) == (1, b"Unsupported kernels: no-such-kernels\n")
    elif kernels == "portable" and arguments:
        assert status == 0 and err.endswith(b"; kernels portable\n"), err


def test_parse_colour_argument_holds_to_32_bits():
    from colour_transfer.__main__ import parse_colour_argument

    for text, number in [(b" \t+12x", 12), (b"-0", 0), (b"", 0), (b"-", 0), (b"+ 1", 0),
                         (b"2147483648", 2**31 - 1), (b"-2147483649", -2**31),
                         (b"-2147483648", -2**31), (b"\xff12", 0), (b"007", 7)]:
        assert parse_colour_argument(text) == number, text


def test_a_closed_standard_output_is_refused_as_the_command_refuses_it(command, files):
    results = []
    for runner in [[command], [sys.executable, "-m", "colour_transfer"]]:
        done = subprocess.run([*runner, "rgb24.bmp", "pal1.bmp", "/dev/stdout", "0", "0", "0"],
                              cwd=files, env=module_environment(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, pass_fds=(), close_fds=True, timeout=60,
                              preexec_fn=lambda: os.close(1))
        results.append((done.returncode, done.stderr))
    assert results[0] == results[1] == (1, b"Error opening file: Bad file descriptor\n")


def test_a_name_that_is_not_utf_8_reaches_the_library_as_its_bytes(command, files):
    name = b"out-\xff-@.bmp"
    results = []
    for runner, tag in [([command], b"command"), ([sys.executable, "-m", "colour_transfer"], b"module")]:
        done = subprocess.run([*runner, b"rgb24.bmp", b"pal8nonsquare.bmp", name.replace(b"@", tag),
                               b"0", b"0", b"0"], cwd=files, env=module_environment(),
                              capture_output=True, timeout=60)
        with open(os.fsencode(files) + b"/" + name.replace(b"@", tag), "rb") as file:
            results.append((done.returncode, done.stderr, file.read()))
    assert results[0] == results[1]
