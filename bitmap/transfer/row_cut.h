// row_cut.h - rows of pixels cut into parts of a given size: the target's pieces, and the chunks
// in which a source alone is marked; the pixels a cut keeps together, and the bytes of a mask of
// matches that holds any part.
#pragma once

#include "codec/image.h"

#include <cstdint>

// Rows of pixels cut into parts of at most a given number of bytes: runs of whole rows, or, where
// one row is larger, runs of whole pixels of one row.
struct RowCut {
    uint64_t rows_per_part = 0; // whole rows a part, or 0 where a row is cut in runs
    uint64_t pixels_per_run = 0;
    uint64_t runs_per_row = 0;
    uint64_t parts = 0;
};

// A part of a cut, a piece of the output or a chunk of the source's rows for the mask: rows
// first_row .. end_row - 1, pixels first_pixel .. end_pixel - 1 of each.
struct RowPart {
    uint64_t first_row;
    uint64_t end_row;
    uint64_t first_pixel;
    uint64_t end_pixel;
};

// Cuts `height` rows of `width` pixels, `row_bytes` a row and `pixel_bits` a pixel, into parts of
// at most `budget` bytes; a run within a row holds a multiple of `granule` pixels.
RowCut cut_rows(uint64_t width, uint64_t height, uint64_t row_bytes, uint64_t pixel_bits,
                uint64_t budget, uint64_t granule = 1);
RowPart part_of(const RowCut& cut, uint64_t index, uint64_t width, uint64_t height);

// Pixels that a cut of rows into runs keeps together, so that every run starts on a byte of
// either file: 8 where a file has pixels of fewer than 8 bits.
uint64_t pixel_granule(const InputImage& a, const InputImage& b);

// The bytes of a mask of matches, one bit a pixel with each row rounded up to whole bytes, that
// holds any part of a cut of rows `width` pixels wide.
uint64_t marks_size(const RowCut& cut, uint64_t width);
