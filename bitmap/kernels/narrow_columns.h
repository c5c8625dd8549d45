// narrow_columns.h - the narrowest rows of narrow_rows.h: an image one pixel wide, whose rows lie
// four bytes apart (24 and 32 bits), run as one column of pixels, so that a vector takes many rows.
#pragma once

#include "codec/colour_code.h"

#include <cstdint>

// Whether rows of `pixels` pixels `step` bytes apart form a column.
bool is_column(uint64_t pixels, int64_t step);

// Whether a mask's rows of `pixels` bits form a column: each row's bit the first of the byte
// after the row before's, as in the masks of an image one pixel wide.
bool is_mask_column(uint64_t pixels, uint64_t first_bit, uint64_t bits_per_row);

// The calls of narrow_rows.h for a column (is_column of the steps, and is_mask_column of a mask,
// whose rows are then a byte each from `column`), in two copies: the AVX2 copy where `avx2`,
// on x86-64 alone, else the baseline's. kernel_table.h holds the copy that each choice runs.
template <bool avx2>
uint64_t find_matching_column_row(const uint8_t* first, int64_t step, PixelCode code, uint64_t rows,
                                  uint64_t* last);
template <bool avx2>
void paint_matching_column(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                           int64_t target_step, PixelCode t, uint64_t rows);
template <bool avx2>
void mark_matching_column(const uint8_t* source, int64_t step, PixelCode code, uint64_t rows,
                          uint8_t* column);
template <bool avx2>
void paint_from_marked_column(const uint8_t* column, uint8_t* target, int64_t step, PixelCode code,
                              uint64_t rows);
