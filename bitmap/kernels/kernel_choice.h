// kernel_choice.h - the codec's calls with the loops of a choice given, for tests and the
// benchmark: not in the installed header. The stream calls direct_rows.h, which runs the loops
// chosen once for the process (kernel_table.h); packed_rows.h has the same for its two calls.
#pragma once

#include "codec/colour_code.h"
#include "kernels/kernel_table.h"

// The calls of direct_rows.h of the same names without `_with`, narrow rows and columns included,
// with the loops of `kernels`.
uint64_t find_matching_row_with(const KernelTable& kernels, const uint8_t* first, int64_t step,
                                uint64_t pixels, uint64_t rows, PixelCode code, uint64_t* last);
void paint_matching_rows_with(const KernelTable& kernels, const uint8_t* source,
                              int64_t source_step, PixelCode source_code, uint8_t* target,
                              int64_t target_step, PixelCode target_code, uint64_t pixels,
                              uint64_t rows);
void mark_matching_rows_with(const KernelTable& kernels, const uint8_t* source, int64_t step,
                             PixelCode code, uint64_t pixels, uint64_t rows, uint8_t* bits,
                             uint64_t first_bit, uint64_t bits_per_row);
void paint_marked_rows_with(const KernelTable& kernels, const uint8_t* bits, uint64_t first_bit,
                            uint64_t bits_per_row, uint8_t* target, int64_t step, PixelCode code,
                            uint64_t pixels, uint64_t rows);
