// transfer.h - the streaming transfer's state: the two inputs and where their rows lie, the
// overlap and the colour's codes in each layout, how the target's pixel array is cut into pieces,
// and the source's match mask where the source must be read before the output is written.
// transfer.cpp runs a transfer; pieces.cpp plans and runs its pieces.
#pragma once

#include "input_file.h"
#include "packed_pixels.h"
#include "pixel_runs.h"

#include <cstdint>

// A run that ends a row carries the row's fill, up to 3 bytes past its pixels.
inline constexpr uint64_t max_fill = 3;

// Places in a run-length coded source (rle_source.h).
struct RunPosition;
struct RunIndex {
    RunPosition* positions = nullptr; // in the stream's order, which is the pixels' order
    uint64_t count = 0;
};

// One input, with where its rows lie.
struct Image {
    InputFile file;
    Layout layout;
    uint64_t stride = 0;
    uint32_t bytes_per_pixel = 0;

    uint64_t row_start(uint64_t stored) const { return ::row_start(&layout, stored); }
    // The bytes of a row before pixel x, and those that pixels 0 .. x - 1 reach into.
    uint64_t bytes_before(uint64_t x) const { return x * layout.bits_per_pixel / 8; }
    uint64_t bytes_through(uint64_t x) const { return (x * layout.bits_per_pixel + 7) / 8; }
    // Stored as 24- or 32-bit pixels, which the kernels of pixel_runs.h take directly.
    bool direct() const { return layout.kind == PixelKind::direct; }
};

// Pixels that a cut of rows into runs keeps together, so that every run starts on a byte of
// either file: 8 where a file has pixels of fewer than 8 bits.
uint64_t pixel_granule(const Image& a, const Image& b);

// The bytes of stored rows row_a .. row_b (in either order) from pixel first_pixel of the lower
// row to the end of pixel end_pixel - 1 of the higher; with the higher row's fill where
// `with_fill` and the span reaches the end of the row.
struct ByteSpan {
    uint64_t start;
    uint64_t end;
};
ByteSpan rows_span(const Image& image, uint64_t row_a, uint64_t row_b, uint64_t first_pixel,
                   uint64_t end_pixel, bool with_fill);

// The direction in which picture rows advance through a file's stored rows, in bytes.
int64_t row_step(const Image& image);

// Rows of pixels cut into parts of at most a given number of bytes: runs of whole rows, or, where
// one row is larger, runs of whole pixels of one row.
struct RowCut {
    uint64_t rows_per_part = 0; // whole rows a part, or 0 where a row is cut in runs
    uint64_t pixels_per_run = 0;
    uint64_t runs_per_row = 0;
    uint64_t parts = 0;
};

// A part of a cut: rows first_row .. end_row - 1, pixels first_pixel .. end_pixel - 1 of each.
struct Piece {
    uint64_t first_row;
    uint64_t end_row;
    uint64_t first_pixel;
    uint64_t end_pixel;
};

// Cuts `height` rows of `width` pixels, `row_bytes` a row and `pixel_bits` a pixel, into parts of
// at most `budget` bytes; a run within a row holds a multiple of `granule` pixels.
RowCut cut_rows(uint64_t width, uint64_t height, uint64_t row_bytes, uint64_t pixel_bits,
                uint64_t budget, uint64_t granule = 1);
Piece part_of(const RowCut& cut, uint64_t index, uint64_t width, uint64_t height);

struct Transfer {
    Image source;
    Image target;
    uint64_t width = 0; // the overlap, in picture positions from the bottom-left corner
    uint64_t height = 0;
    bool may_paint = false;  // a colour in range and an overlap
    PixelCode source_code{}; // for 24- and 32-bit layouts
    PixelCode target_code{};
    PackedCode source_packed{}; // for the others
    PackedCode target_packed{};
    // The source's matches are found into a mask of one bit a pixel for each piece, rather than
    // by the kernels that take a pair of 24- and 32-bit layouts directly.
    bool marks_pieces = false;
    uint64_t marks_bytes = 0; // the mask of one piece

    uint64_t piece_bytes = 0;
    RowCut pieces{};              // the target's pixel array, in pieces of either file's bytes
    uint64_t pixel_array_end = 0; // where the target's pixel array ends in its file

    // The source's matches, one bit a pixel of the overlap and a whole number of bytes a row, when
    // the source must be read before the output is written.
    uint8_t* match_mask = nullptr;
    uint64_t mask_row_bytes = 0;

    // The target has holes, which a new output keeps where they stay unpainted.
    bool target_has_holes = false;
    // The unpainted bytes reach a regular output through a kernel copy (the run's policy, in
    // transfer.cpp); else through the threads' buffers.
    bool copies_in_kernel = false;

    // Where a run-length source's pieces begin decoding (rle_source.h).
    RunIndex run_index{};
};

// The buffers of one band: the target's piece and the source's rows for it.
struct Buffers {
    uint8_t* target = nullptr;
    uint8_t* source = nullptr;
    // The target's piece as read, where only the blocks that painting changes are written.
    uint8_t* original = nullptr;
    // The source's matches of a piece, one bit a pixel, where the transfer marks its pieces.
    uint8_t* marks = nullptr;
    // In a clone, the unchanged blocks that the band's pieces have left so far, less
    // unchanged_blocks_per_written_gap_block for each that a write between changed runs took
    // (pieces.cpp).
    mutable uint64_t gap_credit = 0;
};

// The bytes of a mask of matches, one bit a pixel with each row rounded up to whole bytes, that
// holds any part of a cut of rows `width` pixels wide.
uint64_t marks_size(const RowCut& cut, uint64_t width);

// The bit of the mask that holds picture pixel (x, y) of the overlap.
uint64_t mask_bit_of(const Transfer& transfer, uint64_t y, uint64_t x);
