// source_marks.h - the source's matches found into a mask of one bit a pixel, for every layout a
// source may have, and the colour's codes in each file's layout.
#pragma once

#include "transfer.h"

// Marks the source's matches among picture rows first_y .. first_y + rows - 1, pixels first_x ..
// first_x + pixels - 1 (first_x on a byte of the source), into `bits`: row r from first_bit + r *
// bits_per_row. Those bits must start cleared. The rows are read through `buffer`, which holds
// the transfer's piece_bytes and so the source's rows of any piece or chunk of the cut.
BitmapStatus mark_source_rows(const Transfer& transfer, uint8_t* buffer, uint64_t first_y,
                              uint64_t rows, uint64_t first_x, uint64_t pixels, uint8_t* bits,
                              uint64_t first_bit, uint64_t bits_per_row);

// The colour encoded in the layouts of both files (reading their colour tables); a source that
// cannot hold the colour has no match, and the transfer then paints nothing.
BitmapStatus set_colour_codes(Transfer* transfer, uint8_t red, uint8_t green, uint8_t blue);

// The one ordered pass over a run-length source that records where its pieces begin decoding,
// whatever the colour: a stream whose bytes run out before the picture's end is refused.
BitmapStatus index_run_length_source(Transfer* transfer);

// Where the target cannot hold the colour (no table entry, or no 16-bit value, of it): its
// status if a source pixel of the overlap has the colour, found by a first pass over the source
// before anything is written; else the transfer paints nothing.
BitmapStatus refuse_colour_out_of_reach(Transfer* transfer);
