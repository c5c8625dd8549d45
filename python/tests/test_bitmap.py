"""The record: load, size, pixels, save, the context manager; 24 and 32 bits as in C; every path
type; the errors of load and save. Expectations are hand-built bytes."""

from __future__ import annotations

import errno
import os
import pathlib
import struct

import pytest

from conftest import bitmap_bytes

ROWS_24 = [[(1, 2, 3), (4, 5, 6), (7, 8, 9)], [(10, 11, 12), (13, 14, 15), (16, 17, 18)]]
ROWS_32 = [[(1, 2, 3, 0x41), (4, 5, 6, 0x42)], [(7, 8, 9, 0x43), (10, 11, 12, 0x44)]]


@pytest.mark.parametrize("bits, rows", [(24, ROWS_24), (32, ROWS_32)])
def test_pixels_read_set_and_saved_with_every_other_byte_kept(tmp_path, bits, rows):
    import colour_transfer

    width, height = len(rows[0]), len(rows)
    (tmp_path / "in.bmp").write_bytes(bitmap_bytes(width, height, bits, rows))
    with colour_transfer.Bitmap.load(tmp_path / "in.bmp") as image:
        assert (image.width, image.height, image.depth) == (width, height, bits)
        for y in range(height):
            for x in range(width):
                assert image[x, y] == rows[y][x][:3]
        image[1, 1] = (200, 100, 50)
        assert image[1, 1] == (200, 100, 50)
        image.save(tmp_path / "out.bmp")
    # The painted pixel alone changes; the fourth byte and the row fill stay as they were.
    expected = [list(row) for row in rows]
    expected[1][1] = (200, 100, 50) + tuple(rows[1][1][3:])
    assert (tmp_path / "out.bmp").read_bytes() == bitmap_bytes(width, height, bits, expected)


def test_positions_outside_the_image_and_bad_colours_are_refused(tmp_path):
    import colour_transfer

    (tmp_path / "in.bmp").write_bytes(bitmap_bytes(3, 2, 24, ROWS_24))
    with colour_transfer.Bitmap.load(tmp_path / "in.bmp") as image:
        for position in [(3, 0), (0, 2), (-1, 0)]:
            with pytest.raises(IndexError):
                image[position]
            with pytest.raises(IndexError):
                image[position] = (0, 0, 0)
        with pytest.raises(TypeError):
            image[0] = (0, 0, 0)
        for colour in [(0, 0), (0, 0, 0, 0), "abc", (0, 0, 1.5), (True, 0, 0)]:
            with pytest.raises(TypeError):
                image[0, 0] = colour
        for colour in [(256, 0, 0), (0, -1, 0)]:
            with pytest.raises(ValueError):
                image[0, 0] = colour
        assert image[0, 0] == (1, 2, 3)


def test_a_closed_bitmap_is_refused_and_closing_twice_does_nothing(tmp_path):
    import colour_transfer

    (tmp_path / "in.bmp").write_bytes(bitmap_bytes(3, 2, 24, ROWS_24))
    image = colour_transfer.Bitmap.load(str(tmp_path / "in.bmp"))
    with image:
        pass
    image.close()
    for use in [lambda: image.width, lambda: image[0, 0], lambda: image.save(tmp_path / "x.bmp")]:
        with pytest.raises(ValueError, match="closed"):
            use()
    assert not (tmp_path / "x.bmp").exists()


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlib", "not utf-8"])
def test_every_path_type_names_its_file(tmp_path, kind):
    import colour_transfer

    folder = os.fsencode(tmp_path)
    name = b"\xff\xfe-image.bmp" if kind == "not utf-8" else b"image.bmp"
    with open(folder + b"/" + name, "wb") as file:
        file.write(bitmap_bytes(3, 2, 24, ROWS_24))
    path = {"str": os.fsdecode(folder + b"/" + name), "bytes": folder + b"/" + name,
            "pathlib": pathlib.Path(os.fsdecode(folder + b"/" + name)),
            "not utf-8": os.fsdecode(folder + b"/" + name)}[kind]
    out = {"bytes": folder + b"/out-" + name, "pathlib": tmp_path / "out.bmp"}.get(
        kind, os.fsdecode(folder + b"/out-" + name))
    with colour_transfer.Bitmap.load(path) as image:
        image[0, 0] = (9, 9, 9)
        image.save(out)
    rows = [list(row) for row in ROWS_24]
    rows[0][0] = (9, 9, 9)
    with open(os.fsencode(out), "rb") as file:
        assert file.read() == bitmap_bytes(3, 2, 24, rows)


def test_a_nul_in_a_path_is_refused_as_open_refuses_it(tmp_path):
    import colour_transfer

    with pytest.raises(ValueError, match="null"):
        colour_transfer.Bitmap.load(str(tmp_path) + "/a\0b.bmp")


def header_with(**fields: int) -> bytes:
    """A 2 x 2 24-bit file with fields of its header changed."""
    data = bytearray(bitmap_bytes(2, 2, 24, [[(1, 1, 1)] * 2] * 2))
    offsets = {"width": (18, "<i"), "bits": (28, "<H"), "compression": (30, "<I"),
               "header_size": (14, "<I")}
    for name, value in fields.items():
        offset, form = offsets[name]
        struct.pack_into(form, data, offset, value)
    return bytes(data)


REFUSED = [
    ("InvalidFileType", 4, "Invalid file type", b"not a bitmap"),
    ("InvalidFileHeader", 5, "Invalid file header", header_with(header_size=7)),
    ("InvalidFileDepth", 6, "Invalid file depth", header_with(bits=8)),
    ("UnsupportedCompression", 7, "Unsupported compression", header_with(compression=4)),
    ("InvalidFileDimensions", 9, "Invalid file dimensions", header_with(width=-2)),
    ("TruncatedPixelArray", 10, "Truncated pixel array", header_with()[:-3]),
]


@pytest.mark.parametrize("name, status, text, data", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_refused_file_raises_the_error_of_its_status(tmp_path, name, status, text, data):
    import colour_transfer

    path = tmp_path / "refused.bmp"
    path.write_bytes(data)
    with pytest.raises(getattr(colour_transfer, name)) as raised:
        colour_transfer.Bitmap.load(path)
    error = raised.value
    assert isinstance(error, colour_transfer.BitmapError) and isinstance(error, ValueError)
    assert (error.status, error.text, error.path, error.role) == (status, text, path, None)


def test_a_bit_field_file_with_overlapping_masks_is_refused(tmp_path):
    import colour_transfer

    # A 56-byte header, compression 3, whose red and green masks overlap.
    pixels = b"\0" * 8
    header = b"BM" + struct.pack("<IHHI", 14 + 56 + len(pixels), 0, 0, 14 + 56)
    info = struct.pack("<IiiHHIIiiIIIIII", 56, 2, 1, 1, 32, 3, len(pixels), 0, 0, 0, 0,
                       0x00FF0000, 0x00FFFF00, 0x000000FF, 0)
    (tmp_path / "masks.bmp").write_bytes(header + info + pixels)
    with pytest.raises(colour_transfer.UnsupportedColourMasks) as raised:
        colour_transfer.Bitmap.load(tmp_path / "masks.bmp")
    assert raised.value.status == 8


def test_a_file_of_2_gib_is_too_large_for_the_record(tmp_path):
    import colour_transfer

    path = tmp_path / "large.bmp"
    with open(path, "wb") as file:
        file.write(header_with())
        try:
            file.truncate(2 << 30)
        except OSError as error:
            pytest.skip(f"this file system cannot hold a sparse 2 GiB file: {error}")
    with pytest.raises(colour_transfer.FileTooLarge) as raised:
        colour_transfer.Bitmap.load(path)
    assert raised.value.status == 11


@pytest.mark.parametrize("case", ["missing", "folder", "no folder"])
def test_system_failures_are_the_oserror_of_their_errno_as_open_raises(tmp_path, case):
    import colour_transfer

    (tmp_path / "folder.bmp").mkdir()
    path = {"missing": tmp_path / "missing.bmp", "folder": tmp_path / "folder.bmp",
            "no folder": tmp_path / "none" / "x.bmp"}[case]
    with pytest.raises(OSError) as raised:
        colour_transfer.Bitmap.load(path)
    with pytest.raises(OSError) as opened:
        open(path, "rb")
    assert type(raised.value) is type(opened.value)
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
        opened.value.errno, opened.value.strerror, opened.value.filename)
    assert raised.value.status == 1 and raised.value.text == "Error opening file"


def test_a_save_that_cannot_open_its_output_is_the_oserror_of_its_errno(tmp_path):
    import colour_transfer

    (tmp_path / "in.bmp").write_bytes(bitmap_bytes(3, 2, 24, ROWS_24))
    with colour_transfer.Bitmap.load(tmp_path / "in.bmp") as image:
        with pytest.raises(FileNotFoundError) as raised:
            image.save(tmp_path / "none" / "out.bmp")
    assert raised.value.errno == errno.ENOENT
    assert raised.value.filename == str(tmp_path / "none" / "out.bmp")


def test_an_unreadable_file_is_a_permission_error(tmp_path):
    import colour_transfer

    if os.geteuid() == 0:
        pytest.skip("root reads a file of mode 000: no permission error to see")
    path = tmp_path / "closed.bmp"
    path.write_bytes(bitmap_bytes(3, 2, 24, ROWS_24))
    path.chmod(0)
    with pytest.raises(PermissionError) as raised:
        colour_transfer.Bitmap.load(path)
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, str(path))
