// packed_pixels.h - the stream's codec for pixels of 1 to 16 bits: indices into a colour table
// (1, 2, 4 and 8 bits, the leftmost pixel in the highest bits of its byte) and 16-bit pixels
// under masks of 1 to 8 bits a channel. They are matched into a mask of one bit a pixel and
// painted from one, a row at a time.
#pragma once

#include "layout.h"

#include <cstdint>

struct KernelTable;

// The colour as one layout of 1 to 16 bits holds it.
struct PackedCode {
    uint32_t bits = 0;      // bits a pixel: 1, 2, 4, 8 or 16
    bool holds = false;     // the layout can hold the colour: a table entry, or a 16-bit value
    bool matches[256] = {}; // indices: those whose table entry is the colour
    uint32_t index = 0;     // indices: the first of them, which a painted pixel takes
    // Indices below 8 bits: for each byte of pixels, the bits of those that match, the leftmost
    // pixel lowest.
    uint8_t byte_matches[256] = {};
    uint32_t matching = 0; // indices: how many match
    uint32_t mask = 0;     // 16 bits: the colour bits
    uint32_t colour = 0;   // 16 bits: the colour under them
};

// The colour in a 16-bit layout: each channel takes the one value that widens to it
// (widen_channel), and a channel with none leaves the colour out of reach.
PackedCode sixteen_bit_code(const Layout& layout, uint8_t red, uint8_t green, uint8_t blue);

// The colour among the indices of a colour table of `entries` entries (blue, green, red and, but
// under the core header, a reserved byte that is ignored), `entry_bytes` apart. An index past
// the table has no colour.
PackedCode index_code(uint32_t bits, const uint8_t* table, uint32_t entries, uint32_t entry_bytes,
                      uint8_t red, uint8_t green, uint8_t blue);

// Marks the pixels of the code's colour, as mark_matching_rows does: `rows` rows of `pixels`
// pixels, each row starting on a byte, row r at source + r * step.
void mark_packed_rows(const uint8_t* source, int64_t step, const PackedCode& code, uint64_t pixels,
                      uint64_t rows, uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row);

// Paints the marked pixels, as paint_marked_rows does: an index takes the code's index unless
// its entry already has the colour, a 16-bit pixel takes the colour under the masks; every other
// bit, of the pixel and of the pixels that share its byte, is kept.
void paint_packed_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                       uint8_t* target, int64_t step, const PackedCode& code, uint64_t pixels,
                       uint64_t rows);

// The same two with the loops of `kernels` (kernel_table.h), for tests that run every choice.
void mark_packed_rows_with(const KernelTable& kernels, const uint8_t* source, int64_t step,
                           const PackedCode& code, uint64_t pixels, uint64_t rows, uint8_t* bits,
                           uint64_t first_bit, uint64_t bits_per_row);
void paint_packed_rows_with(const KernelTable& kernels, const uint8_t* bits, uint64_t first_bit,
                            uint64_t bits_per_row, uint8_t* target, int64_t step,
                            const PackedCode& code, uint64_t pixels, uint64_t rows);
