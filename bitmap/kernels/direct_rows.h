// direct_rows.h - the kernels of 24- and 32-bit pixels: compared and painted where they lie in a
// file's layout, under its colour masks (the colour's code in colour_code.h).
#pragma once

#include "codec/colour_code.h"

#include <cstdint>

// The kernels below work on `rows` rows of `pixels` pixels each in a buffer, row r starting at
// first + r * step: the step is negative where the rows lie in the buffer in the other order.
// Taking many rows in one call keeps the cost per row small for narrow images.

// The first row (from 0) that holds a pixel of the code's colour, or `rows` where none does; and
// the last, searched from the end, where `last` is not null.
uint64_t find_matching_row(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                           PixelCode code, uint64_t* last);

// How many pixels of the rows have the code's colour: a plain loop, for a report of the run.
uint64_t count_matching_pixels(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                               PixelCode code);

// Pixel i of each target row gets the target code's colour under its mask wherever pixel i of the
// same source row has the source code's colour; every other bit of the target is kept.
void paint_matching_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                         uint8_t* target, int64_t target_step, PixelCode target_code,
                         uint64_t pixels, uint64_t rows);

// The same in two steps, for a source that must be read before the target is written. Row r's
// pixel i is bit first_bit + r * bits_per_row + i of `bits`: set where the source pixel matches
// (the bits start cleared), and the target pixel painted where it is set.
void mark_matching_rows(const uint8_t* source, int64_t step, PixelCode code, uint64_t pixels,
                        uint64_t rows, uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row);
uint64_t find_marked_row(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                         uint64_t pixels, uint64_t rows, uint64_t* last);
void paint_marked_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                       uint8_t* target, int64_t step, PixelCode code, uint64_t pixels,
                       uint64_t rows);
