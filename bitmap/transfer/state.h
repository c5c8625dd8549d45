// state.h - the streaming transfer's state: the two inputs, the overlap and the colour's codes in
// each layout, how the target's pixel array is cut into pieces (row_cut.h), the source's match
// mask where the source must be read before the output is written, and the buffers of a band.
// checks.cpp fills it, transfer.cpp runs a transfer, pieces.cpp plans and runs its pieces.
#pragma once

#include "codec/colour_code.h"
#include "codec/image.h"
#include "codec/rle_stream.h"
#include "transfer/row_cut.h"

#include <atomic>
#include <cstdint>

// A run that ends a row carries the row's fill, up to 3 bytes past its pixels.
inline constexpr uint64_t max_fill = 3;

// The blocks of shared_block_size (piece_writes.h) that one piece wrote, where only changed
// blocks are written: how many, and the first and last of them, so that a block that two pieces
// share is counted once.
struct PieceBlocks {
    uint64_t count = 0;
    uint64_t first = 0;
    uint64_t last = 0;
};

// What a run counts for its report (bitmap_transfer_colour_report), only where one is asked for.
struct RunTally {
    std::atomic<uint64_t> pixels_matched{0};
    // The file that the run's first failure concerns, as a BitmapRole.
    std::atomic<int> failed_role{BITMAP_ROLE_NONE};
    // One for each piece, where only changed blocks are written; null otherwise. Their sum, and
    // the target's blocks.
    PieceBlocks* piece_blocks = nullptr;
    uint64_t blocks_written = 0;
    uint64_t blocks_total = 0;
    BitmapWritten written = BITMAP_WROTE_NOTHING;
    uint32_t threads = 0;
};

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

    // The file that a failed check concerns, and why, where the status covers several causes.
    BitmapRole failed_role = BITMAP_ROLE_NONE;
    BitmapCause failure_cause = BITMAP_CAUSE_NONE;
    // Where the caller asked for a report; null otherwise.
    RunTally* tally = nullptr;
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
