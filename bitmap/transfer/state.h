// state.h - the streaming transfer's state: the two inputs, the overlap and the colour's codes in
// each layout, how the target's pixel array is cut into pieces (row_cut.h), the source's match
// mask where the source must be read before the output is written, and the buffers of a band.
// checks.cpp fills it, transfer.cpp runs a transfer, pieces.cpp plans and runs its pieces.
#pragma once

#include "codec/colour_code.h"
#include "codec/image.h"
#include "codec/rle_stream.h"
#include "transfer/row_cut.h"

#include <cstdint>

// A run that ends a row carries the row's fill, up to 3 bytes past its pixels.
inline constexpr uint64_t max_fill = 3;

struct Transfer {
    InputImage source;
    InputImage target;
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
    // The unpainted bytes reach a regular output through a kernel copy (chosen with the run's
    // policy, write_plan.cpp); else through the threads' buffers.
    bool copies_in_kernel = false;

    // Where a run-length source's pieces begin decoding (rle_stream.h).
    RunIndex run_index{};
};

// The buffers of one band: the target's piece and the source's rows for it.
struct BandBuffers {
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
    // A run-length source's reads through `source`, kept from one of the band's pieces to the
    // next (rle_stream.h).
    mutable RunReader run_reader{};
};

// The bit of the transfer's mask that holds picture pixel (x, y) of the overlap.
inline uint64_t mask_bit_of(const Transfer& transfer, uint64_t y, uint64_t x) {
    return y * transfer.mask_row_bytes * 8 + x;
}
