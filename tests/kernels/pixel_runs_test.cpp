// The kernels that match, mark and paint many rows in one call, against a plain loop a pixel at a
// time: every width from 1 to 17 (the loops for rows of a few pixels, for rows of one pixel four
// bytes apart, and the vector loops), 24 and 32 bits both ways, rows in either order in either
// buffer, about half the rows matching at random.
#include "kernels/direct_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// 24-bit BGR and 32-bit BGRX, red in the high byte of the colour bits.
PixelCode red_code(uint32_t bytes) {
    return {bytes, 0x00FFFFFF, 0x00FF0000};
}

uint32_t pixel_at(const uint8_t* at, uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t k = 0; k < bytes; ++k)
        value |= uint32_t{at[k]} << (8 * k);
    return value;
}

// Rows of `pixels` pixels in a buffer whose row r starts at first + r * step, with fill bytes
// between rows that no kernel may change; the buffer ends with the last row's pixels, as a piece
// read without that row's fill does, so that AddressSanitizer finds a kernel that reads past it.
struct Rows {
    std::vector<uint8_t> bytes;
    int64_t step = 0;
    uint64_t first = 0; // offset of row 0

    Rows(uint64_t pixels, uint64_t rows, uint32_t depth_bytes, bool backwards, std::mt19937* random,
         bool with_matches) {
        const uint64_t stride = (pixels * depth_bytes + 3) / 4 * 4;
        bytes.resize(stride * (rows - 1) + pixels * depth_bytes);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>((*random)());
        step = backwards ? -static_cast<int64_t>(stride) : static_cast<int64_t>(stride);
        first = backwards ? stride * (rows - 1) : 0;
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t i = 0; i < pixels; ++i) {
                uint8_t* pixel = row(r) + i * depth_bytes;
                // Never red by chance; red in about half the rows where asked, at one pixel or all.
                pixel[2] = static_cast<uint8_t>(pixel[2] % 255);
                if (with_matches && (*random)() % 2 == 0 && (i == 0 || (*random)() % 3 == 0)) {
                    pixel[0] = 0;
                    pixel[1] = 0;
                    pixel[2] = 255;
                }
            }
    }
    uint8_t* row(uint64_t r) { return bytes.data() + first + static_cast<int64_t>(r) * step; }
};

bool model_matches(Rows& rows, uint64_t r, uint64_t i, PixelCode code) {
    return (pixel_at(rows.row(r) + i * code.bytes_per_pixel, code.bytes_per_pixel) & code.mask) ==
           code.colour;
}

void model_paint(Rows& target, uint64_t r, uint64_t i, PixelCode code) {
    uint8_t* at = target.row(r) + i * code.bytes_per_pixel;
    const uint32_t painted = (pixel_at(at, code.bytes_per_pixel) & ~code.mask) | code.colour;
    for (uint32_t k = 0; k < code.bytes_per_pixel; ++k)
        at[k] = static_cast<uint8_t>(painted >> (8 * k));
}

struct Case {
    uint64_t pixels, rows;
    uint32_t source_bytes, target_bytes;
    bool source_backwards, target_backwards;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (uint64_t pixels = 1; pixels <= 17; ++pixels)
        for (const uint64_t rows : {uint64_t{1}, uint64_t{7}, uint64_t{100}})
            for (const uint32_t source_bytes : {3u, 4u})
                for (const uint32_t target_bytes : {3u, 4u})
                    for (const int order : {0, 1, 2, 3})
                        all.push_back({pixels, rows, source_bytes, target_bytes, (order & 1) != 0,
                                       (order & 2) != 0});
    return all;
}

std::string name_of(const Case& c) {
    return std::to_string(c.pixels) + " x " + std::to_string(c.rows) + ", " +
           std::to_string(c.source_bytes * 8) + " to " + std::to_string(c.target_bytes * 8) +
           (c.source_backwards ? ", source backwards" : "") +
           (c.target_backwards ? ", target backwards" : "");
}

TEST(PixelRuns, MatchingRowsArePaintedAsAPixelAtATimeAndNothingElseChanges) {
    std::mt19937 random(7);
    for (const Case& c : cases()) {
        SCOPED_TRACE(name_of(c));
        Rows source(c.pixels, c.rows, c.source_bytes, c.source_backwards, &random, true);
        Rows target(c.pixels, c.rows, c.target_bytes, c.target_backwards, &random, false);
        Rows expected = target;
        const PixelCode s = red_code(c.source_bytes);
        const PixelCode t = red_code(c.target_bytes);
        for (uint64_t r = 0; r < c.rows; ++r)
            for (uint64_t i = 0; i < c.pixels; ++i)
                if (model_matches(source, r, i, s))
                    model_paint(expected, r, i, t);
        paint_matching_rows(source.row(0), source.step, s, target.row(0), target.step, t, c.pixels,
                            c.rows);
        EXPECT_EQ(target.bytes, expected.bytes);
    }
}

TEST(PixelRuns, TheFirstAndLastMatchingRowsAreFound) {
    std::mt19937 random(8);
    for (const Case& c : cases()) {
        if (c.target_bytes != 3 || c.target_backwards)
            continue; // the target plays no part
        for (const bool with_matches : {true, false}) {
            SCOPED_TRACE(name_of(c) + (with_matches ? "" : ", no match"));
            Rows source(c.pixels, c.rows, c.source_bytes, c.source_backwards, &random,
                        with_matches);
            const PixelCode s = red_code(c.source_bytes);
            uint64_t first = c.rows;
            uint64_t last = c.rows;
            for (uint64_t r = 0; r < c.rows; ++r)
                for (uint64_t i = 0; i < c.pixels; ++i)
                    if (model_matches(source, r, i, s)) {
                        first = std::min(first, r);
                        last = r;
                    }
            uint64_t found_last = c.rows;
            EXPECT_EQ(find_matching_row(source.row(0), source.step, c.pixels, c.rows, s, nullptr),
                      first);
            EXPECT_EQ(
                find_matching_row(source.row(0), source.step, c.pixels, c.rows, s, &found_last),
                first);
            EXPECT_EQ(found_last, last);
        }
    }
}

// A column is searched by blocks of rows: one match, or two, wherever they lie among many rows,
// at the ends and at either side of a block's bounds.
TEST(PixelRuns, FewMatchingRowsAreFoundWhereverTheyLie) {
    std::mt19937 random(10);
    const uint64_t rows = 300;
    const uint64_t places[] = {0, 1, 2, 63, 64, 65, 66, 128, 129, 200, 236, 237, 297, 298, 299};
    for (const uint64_t pixels : {uint64_t{1}, uint64_t{2}, uint64_t{9}})
        for (const uint32_t bytes : {3u, 4u})
            for (const bool backwards : {false, true})
                for (const uint64_t a : places)
                    for (const uint64_t b : places) {
                        if (b < a)
                            continue;
                        SCOPED_TRACE(std::to_string(pixels) + " pixels, " +
                                     std::to_string(bytes * 8) + " bits" +
                                     (backwards ? ", backwards" : "") + ", rows " +
                                     std::to_string(a) + " and " + std::to_string(b));
                        Rows source(pixels, rows, bytes, backwards, &random, false);
                        for (const uint64_t r : {a, b}) {
                            uint8_t* pixel = source.row(r) + (pixels - 1) * bytes;
                            pixel[0] = 0;
                            pixel[1] = 0;
                            pixel[2] = 255;
                        }
                        uint64_t found_last = rows;
                        EXPECT_EQ(find_matching_row(source.row(0), source.step, pixels, rows,
                                                    red_code(bytes), &found_last),
                                  a);
                        EXPECT_EQ(found_last, b);
                    }
}

// The mask's rows as the transfer lays them out: whole bytes a row, from a bit on a byte, or
// packed rows from a bit within a byte.
TEST(PixelRuns, MatchesAreMarkedFoundInTheMaskAndPaintedFromIt) {
    std::mt19937 random(9);
    for (const Case& c : cases())
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(name_of(c) + (packed ? ", packed mask" : ""));
            Rows source(c.pixels, c.rows, c.source_bytes, c.source_backwards, &random, true);
            Rows target(c.pixels, c.rows, c.target_bytes, c.target_backwards, &random, false);
            const PixelCode s = red_code(c.source_bytes);
            const PixelCode t = red_code(c.target_bytes);
            const uint64_t bits_per_row = packed ? c.pixels : (c.pixels + 7) / 8 * 8;
            const uint64_t first_bit = packed ? 3 : 16;
            std::vector<uint8_t> bits((first_bit + bits_per_row * c.rows + 7) / 8 + 1, 0);
            mark_matching_rows(source.row(0), source.step, s, c.pixels, c.rows, bits.data(),
                               first_bit, bits_per_row);
            std::vector<uint8_t> expected_bits(bits.size(), 0);
            uint64_t first = c.rows;
            uint64_t last = c.rows;
            for (uint64_t r = 0; r < c.rows; ++r)
                for (uint64_t i = 0; i < c.pixels; ++i)
                    if (model_matches(source, r, i, s)) {
                        const uint64_t bit = first_bit + r * bits_per_row + i;
                        expected_bits[bit / 8] =
                            static_cast<uint8_t>(expected_bits[bit / 8] | 1u << (bit % 8));
                        first = std::min(first, r);
                        last = r;
                    }
            EXPECT_EQ(bits, expected_bits);
            uint64_t found_last = c.rows;
            EXPECT_EQ(find_marked_row(bits.data(), first_bit, bits_per_row, c.pixels, c.rows,
                                      &found_last),
                      first);
            if (first != c.rows) {
                EXPECT_EQ(found_last, last);
            }
            Rows expected = target;
            for (uint64_t r = 0; r < c.rows; ++r)
                for (uint64_t i = 0; i < c.pixels; ++i)
                    if (model_matches(source, r, i, s))
                        model_paint(expected, r, i, t);
            paint_marked_rows(bits.data(), first_bit, bits_per_row, target.row(0), target.step, t,
                              c.pixels, c.rows);
            EXPECT_EQ(target.bytes, expected.bytes);
        }
}

} // namespace
