// packed_rows.h - the stream's codec for pixels of 1 to 16 bits: indices into a colour table
// (1, 2, 4 and 8 bits, the leftmost pixel in the highest bits of its byte) and 16-bit pixels
// under masks of 1 to 8 bits a channel. They are matched into a mask of one bit a pixel and
// painted from one, a row at a time.
#pragma once

#include "codec/colour_code.h"

#include <cstdint>

struct KernelTable;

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
