// narrow_rows.h - the kernels of direct_rows.h for rows of a few pixels (a narrow, tall image),
// where a vector loop over each row would be all set-up and tail, and its tail would branch on
// every pixel's match: one loop over the rows instead, each pixel matched, marked and painted
// without a branch, so that a row costs a few instructions whatever its matches.
#pragma once

#include "codec/colour_code.h"

#include <cstdint>

struct KernelTable;

// Rows of fewer pixels than this are run here: the vector loops start at 8 pixels.
inline constexpr uint64_t narrow_row_pixels = 8;

// The same calls, with the same results, as direct_rows.h's of the same names without `narrow`;
// a column runs the loop of `kernels` (kernel_table.h).
uint64_t find_matching_narrow_row(const KernelTable& kernels, const uint8_t* first, int64_t step,
                                  uint64_t pixels, uint64_t rows, PixelCode code, uint64_t* last);
void paint_matching_narrow_rows(const KernelTable& kernels, const uint8_t* source,
                                int64_t source_step, PixelCode source_code, uint8_t* target,
                                int64_t target_step, PixelCode target_code, uint64_t pixels,
                                uint64_t rows);
void mark_matching_narrow_rows(const KernelTable& kernels, const uint8_t* source, int64_t step,
                               PixelCode code, uint64_t pixels, uint64_t rows, uint8_t* bits,
                               uint64_t first_bit, uint64_t bits_per_row);
uint64_t find_marked_narrow_row(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                                uint64_t pixels, uint64_t rows, uint64_t* last);
void paint_marked_narrow_rows(const KernelTable& kernels, const uint8_t* bits, uint64_t first_bit,
                              uint64_t bits_per_row, uint8_t* target, int64_t step, PixelCode code,
                              uint64_t pixels, uint64_t rows);
