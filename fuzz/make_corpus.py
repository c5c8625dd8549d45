"""Writes the seed corpora of the fuzz targets: small valid 24- and 32-bit bitmaps and near
misses for the load target, and pairs of them for the transfer target, with the layouts that only
the transfer reads: colour tables of 1, 2, 4 and 8 bits, 16-bit pixels, RLE8 and RLE4 sources.

    python3 fuzz/make_corpus.py fuzz/corpus
"""
import os
import struct
import sys


def bitmap(width, height, depth, info_size=40, table=0, gap=0, trailing=0, seed=1,
           compression=0, masks=None, top_down=False):
    stride = (depth * width + 31) // 32 * 4
    after_header = b""
    if masks is not None and info_size == 40:
        after_header = struct.pack("<%dI" % len(masks), *masks)
    pixel_offset = 14 + info_size + len(after_header) + 4 * table + gap
    pixels = bytearray()
    for y in range(height):
        row = bytearray((seed * 31 + y * 7 + x * 13) % 256 for x in range(stride))
#Some pure red pixels so that painting has something to do.
        for x in range(0, width, 2):
            at = x * (depth // 8)
            row[at:at + 3] = b"\x00\x00\xff"
        pixels += row
    header = b"BM" + struct.pack("<IHHI", 0, 0, 0, pixel_offset)
    if info_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, depth)
    else:
        info = struct.pack("<IiiHHIIiiII", info_size, width, -height if top_down else height, 1,
                           depth, compression, len(pixels), 2835, 2835, table, 0)
        extra = bytearray((i * 5) % 256 for i in range(info_size - 40))
        if masks is not None and info_size > 40:
            struct.pack_into("<%dI" % len(masks), extra, 0, *masks)
        info += bytes(extra)
    return bytes(header + info + after_header + bytes(4 * table) + bytes(range(gap)) + pixels +
                 bytes(range(trailing)))


def indexed(width, height, depth, colours, info_size=40, used=None, seed=1, compression=0,
            stream=None):
    """A file of colour-table indices (or an RLE stream of them): red among the colours."""
    entry = 3 if info_size == 12 else 4
    table = b"".join(bytes([b, g, r] + ([seed] if entry == 4 else [])) for r, g, b in colours)
    stride = (depth * width + 31) // 32 * 4
    if stream is None:
        stream = bytes((seed * 29 + i * 11) % 256 for i in range(stride * height))
    pixel_offset = 14 + info_size + len(table)
    header = b"BM" + struct.pack("<IHHI", 0, 0, 0, pixel_offset)
    if info_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, depth)
    else:
        info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, depth, compression,
                           len(stream), 2835, 2835, len(colours) if used is None else used, 0)
        info += bytes(info_size - 40)
    return header + info + table + stream


def sixteen(width, height, masks=None, seed=1):
    """A 16-bit file: 5-5-5 without masks, else bit fields."""
    stride = (16 * width + 31) // 32 * 4
    pixels = bytearray((seed * 31 + i * 7) % 256 for i in range(stride * height))
    red = 0x7C00 if masks is None else masks[0]
    for y in range(height):
        for x in range(0, width, 2):
            struct.pack_into("<H", pixels, y * stride + 2 * x, red)
    info_size = 40 if masks is None else 56
    compression = 0 if masks is None else 3
    pixel_offset = 14 + info_size
    header = b"BM" + struct.pack("<IHHI", 0, 0, 0, pixel_offset)
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, 16, compression, len(pixels),
                       0, 0, 0, 0)
    extra = bytearray(info_size - 40)
    if masks is not None:
        struct.pack_into("<4I", extra, 0, *masks)
    return header + info + bytes(extra) + bytes(pixels)


def patched(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


def main():
    root = sys.argv[1]
    valid = {
        "24_1x1": bitmap(1, 1, 24),
        "24_3x2": bitmap(3, 2, 24, seed=2),
        "24_5x3_extras": bitmap(5, 3, 24, info_size=124, table=2, gap=3, trailing=5, seed=3),
        "24_2x2_v4": bitmap(2, 2, 24, info_size=108, seed=4),
        "32_2x2": bitmap(2, 2, 32, seed=5),
        "32_4x1_extras": bitmap(4, 1, 32, info_size=124, trailing=3, seed=6),
        "24_0x5": bitmap(0, 5, 24),
        "32_3x2_rgba_masks": bitmap(3, 2, 32, compression=3,
                                    masks=[0xFF, 0xFF00, 0xFF0000, 0xFF000000], info_size=56),
        "32_3x2_abgr_alpha_fields": bitmap(3, 2, 32, compression=6,
                                           masks=[0xFF000000, 0xFF0000, 0xFF00, 0xFF]),
        "32_2x2_green_off_boundary": bitmap(2, 2, 32, compression=3,
                                            masks=[0xFF000000, 0xFF0, 0xFF0000], seed=7),
        "24_2x2_rgb_masks": bitmap(2, 2, 24, compression=3, masks=[0xFF, 0xFF00, 0xFF0000],
                                   info_size=124, seed=8),
        "24_3x3_top_down": bitmap(3, 3, 24, top_down=True, seed=9),
        "32_2x3_top_down": bitmap(2, 3, 32, top_down=True, info_size=108, seed=10),
        "24_3x2_core": bitmap(3, 2, 24, info_size=12, seed=11),
        "32_2x2_core": bitmap(2, 2, 32, info_size=12, seed=12),
        "24_2x2_os2_v2": bitmap(2, 2, 24, info_size=64, seed=13),
        "pal1_9x3": indexed(9, 3, 1, [(0, 0, 255), (255, 0, 0)], seed=14),
        "pal2_7x2": indexed(7, 2, 2, [(0, 0, 255), (255, 0, 0), (255, 0, 0)], seed=15),
        "pal4_5x3_core": indexed(5, 3, 4, [(255, 0, 0)] * 3 + [(0, 255, 0)] * 13, info_size=12,
                                 seed=16),
        "pal8_6x2": indexed(6, 2, 8, [(0, 255, 0), (255, 0, 0)] * 3, seed=17),
        "pal8_3x3_used_300": indexed(3, 3, 8, [(255, 0, 0)] * 4, used=300, seed=18),
        "rgb555_4x3": sixteen(4, 3, seed=19),
        "rgb565_3x2": sixteen(3, 2, masks=[0xF800, 0x07E0, 0x001F, 0], seed=20),
        "rgba4444_3x3": sixteen(3, 3, masks=[0x0F00, 0x00F0, 0x000F, 0xF000], seed=21),
        "rle8_7x4": indexed(7, 4, 8, [(0, 0, 255), (255, 0, 0)], compression=1,
                            stream=bytes([3, 1, 4, 0, 0, 0, 0, 3, 1, 0, 1, 0, 0, 2, 2, 1, 5, 1,
                                          0, 0, 9, 1, 0, 1])),
        "rle4_7x3": indexed(7, 3, 4, [(0, 0, 255), (255, 0, 0)], compression=2,
                            stream=bytes([5, 0x10, 0, 0, 0, 5, 0x01, 0x10, 0x10, 0, 0, 2, 1, 0,
                                          3, 0x11])),
    }
    near_misses = {
        "reversed_signature": b"MB" + valid["24_3x2"][2:],
        "depth_16": patched(valid["24_3x2"], 28, "<H", 16),
        "header_29": valid["24_3x2"][:29],
        "one_short": valid["24_3x2"][:-1],
        "negative_height": patched(valid["24_3x2"], 22, "<i", -2),
        "offset_past_end": patched(valid["24_3x2"], 10, "<I", 0xFFFFFFFF),
        "empty_claims_rows": patched(valid["24_0x5"], 22, "<I", 0x7FFFFFFF),
        "rle8": patched(valid["24_3x2"], 30, "<I", 1),
        "masks_11_11_10": bitmap(2, 2, 32, compression=3,
                                 masks=[0xFFE00000, 0x1FFC00, 0x3FF]),
        "height_minus_2_31": patched(valid["24_3x2"], 22, "<I", 0x80000000),
        "header_size_13": patched(valid["24_3x2"], 14, "<I", 13),
    }
    load = os.path.join(root, "load")
    run = os.path.join(root, "run")
    os.makedirs(load, exist_ok=True)
    os.makedirs(run, exist_ok=True)
    for name, data in {**valid, **near_misses}.items():
        with open(os.path.join(load, name + ".bmp"), "wb") as out:
            out.write(data)
    pairs = [("24_3x2", "24_3x2"), ("24_5x3_extras", "32_2x2"), ("32_2x2", "24_5x3_extras"),
             ("32_4x1_extras", "24_1x1"), ("24_1x1", "depth_16"),
             ("32_3x2_rgba_masks", "32_2x2_green_off_boundary"),
             ("24_3x3_top_down", "32_3x2_abgr_alpha_fields"), ("24_3x2_core", "32_2x3_top_down"),
             ("32_2x2_green_off_boundary", "24_2x2_rgb_masks"),
             ("pal1_9x3", "pal8_6x2"), ("pal8_6x2", "pal2_7x2"), ("pal2_7x2", "pal1_9x3"),
             ("pal4_5x3_core", "rgb555_4x3"), ("rgb555_4x3", "rgb565_3x2"),
             ("rgb565_3x2", "rgba4444_3x3"), ("rgba4444_3x3", "pal4_5x3_core"),
             ("pal8_3x3_used_300", "24_3x2"), ("24_3x2", "pal8_6x2"), ("32_2x2", "rgb565_3x2"),
             ("rle8_7x4", "32_2x2"), ("rle4_7x3", "pal4_5x3_core"), ("24_3x2", "rle8_7x4"),
             ("rle8_7x4", "rgb555_4x3")]
    every = {
    **valid, **near_misses}
#Red, the piece size(0 for the default, else small pieces), the source's length, the files.
    for source, target in pairs:
        a, b = every[source], every[target]
        for piece, suffix in ((0, ""), (5, "__small_pieces")):
            with open(os.path.join(run, source + "__" + target + suffix), "wb") as out:
                out.write(bytes([255, 0, 0, piece]) + struct.pack("<H", len(a)) + a + b)


if __name__ == "__main__":
    main()
