// The tests' own BMP writer, independent of the module, with a model of where each byte of what
// it writes belongs, and the file that a correct transfer writes by that model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Red first; black and yellow are what 256 and -1 would become if a value were cut to 8 bits.
std::vector<Rgb> default_palette();

// Red, green, blue and alpha masks of the usual byte order: blue, green, red, alpha.
inline constexpr std::array<uint32_t, 4> standard_masks = {0x00FF0000, 0x0000FF00, 0x000000FF,
                                                           0xFF000000};

// The bytes of one stored row: its pixels' bits, filled up to a multiple of 4 bytes.
constexpr uint64_t row_stride(uint64_t bits_per_pixel, uint64_t width) {
    return (bits_per_pixel * width + 31) / 32 * 4;
}

// What to put in a test file. Pixels are drawn from `palette` by a seeded generator, picture
// pixel (0, 0) always from its first entry; every bit that is not a colour bit (fill, alpha or
// unused pixel bits, gap, trailer, unread header fields) gets a seeded nonzero value, so that
// any bit the tool wrongly rewrites shows.
struct BmpSpec {
    uint32_t width = 3;
    uint32_t height = 2;
    uint16_t depth = 24;
    // 12 is the OS/2 core header (16-bit width and height); any other size has the usual fields.
    uint32_t info_header_size = 40;
    uint32_t colour_table_entries = 0;
    uint32_t compression = 0;
    // With compression 3 or 6: red, green, blue and alpha masks, written at byte 54 (after a
    // 40-byte header, inside a larger one), alpha only where the header or compression has it.
    std::array<uint32_t, 4> masks = standard_masks;
    bool top_down = false; // a negative height: the top row stored first
    uint32_t gap = 0;      // bytes between the colour table and the pixel array
    uint32_t trailing = 0; // bytes after the pixel array
    uint32_t seed = 1;
    std::vector<Rgb> palette = default_palette();
};

BmpSpec bmp_spec(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed);

// A test file and an independent model of where its colour bits are.
struct BmpImage {
    Bytes bytes;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;
    uint32_t offset = 0;
    uint32_t stride = 0;
    bool top_down = false;
    std::array<uint32_t, 3> colour_masks = {standard_masks[0], standard_masks[1],
                                            standard_masks[2]};

    // The first byte of picture pixel (x, y), counted from the bottom-left corner.
    uint64_t channel_at(uint32_t x, uint32_t y) const {
        const uint64_t row = top_down ? height - 1 - y : y;
        return offset + row * stride + uint64_t{x} * bytes_per_pixel;
    }
    uint32_t pixel_word(uint32_t x, uint32_t y) const;
    Rgb rgb(uint32_t x, uint32_t y) const;
    void set_rgb(uint32_t x, uint32_t y, Rgb colour);
};

BmpImage make_bmp(const BmpSpec& spec);

// The model of a file written elsewhere, from the layout its own header declares (core or usual
// header, top-down rows, bit-field masks). Only for files that this model can draw: 24 or 32
// bits, 8-bit masks.
BmpImage parse_bmp(const Bytes& bytes);

// The file a correct run must write: `target` with every position inside both images where
// `source` has `colour` set to that colour, and nothing else changed.
Bytes expected_transfer(const BmpImage& source, const BmpImage& target, Rgb colour);

void put_le(Bytes& bytes, size_t at, uint32_t value, int count);

// A plain bottom-up file of width x height pixels written as its header alone and then extended,
// sparse, to its full size: every pixel black, no disk used. Returns the header.
Bytes write_sparse_bmp(const std::string& path, uint32_t width, uint32_t height, uint16_t depth);
