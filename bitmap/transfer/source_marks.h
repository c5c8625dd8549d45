// source_marks.h - the source's matches found into a mask of one bit a pixel, for every layout a
// source may have: read from the file's rows, or decoded from a run-length stream through its
// index (rle_stream.h).
#pragma once

#include "transfer/state.h"

// Reads the bytes of an uncoded source's picture rows first_y .. first_y + rows - 1, pixels
// first_x .. first_x + pixels - 1 (first_x on a byte), which lie together in the file in either
// order, into `buffer`; *first_row is where picture row first_y's pixel first_x lies there.
BitmapStatus read_source_rows(const InputImage& source, uint8_t* buffer, uint64_t first_y,
                              uint64_t rows, uint64_t first_x, uint64_t pixels,
                              const uint8_t** first_row);

// Marks the source's matches among picture rows first_y .. first_y + rows - 1, pixels first_x ..
// first_x + pixels - 1 (first_x on a byte of the source), into `bits`: row r from first_bit + r *
// bits_per_row. Those bits must start cleared. The rows are read through the band's buffers, whose
// source buffer holds the transfer's piece_bytes and so the source's rows of any piece or chunk of
// the cut.
BitmapStatus mark_source_rows(const Transfer& transfer, const BandBuffers& buffers,
                              uint64_t first_y, uint64_t rows, uint64_t first_x, uint64_t pixels,
                              uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row);

// Marks the source's matches among picture rows first_y .. first_y + rows - 1, pixels first_x ..
// first_x + pixels - 1, into `marks`, a mask of their own whose rows are mask_row_bits
// (match_mask.h) apart: it is cleared first. The rows are read through `buffers`, as above.
BitmapStatus mark_into_own_mask(const Transfer& transfer, const BandBuffers& buffers,
                                uint64_t first_y, uint64_t rows, uint64_t first_x, uint64_t pixels,
                                uint8_t* marks);

// The overlap's rows cut into chunks whose source rows fit a buffer of the transfer's
// piece_bytes (runs of one row where a row is larger), for marking the source alone.
RowCut source_chunks(const Transfer& transfer);

// Whether a source pixel of the overlap has the colour, by a pass over the source; for a target
// that cannot hold the colour (no table entry, or no 16-bit value, of it), before anything is
// written.
BitmapStatus find_source_match(const Transfer& transfer, bool* found);
