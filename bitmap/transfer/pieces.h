// pieces.h - the streaming transfer's pieces: how the target's pixel array is cut, what each
// piece paints, and running it (its bytes reach the output through piece_writes.h). transfer.cpp
// runs them.
#pragma once

#include "output/output_file.h"
#include "transfer/piece_writes.h"
#include "transfer/state.h"

#include <algorithm>
#include <cstdint>

// Cuts the target's pixel array into pieces of at most `piece_bytes` bytes of either file.
void plan_pieces(Transfer* transfer, uint64_t piece_bytes);

RowPart piece_at(const Transfer& transfer, uint64_t index);

// The bytes of the target file a piece covers: its pixels, and the fill of each row it ends.
ByteSpan piece_span(const Transfer& transfer, const RowPart& piece);

// Where a piece's source matches are, where they are in a mask of one bit a pixel: the
// transfer's whole mask, or the piece's own, which starts at picture pixel (first_x, first_y).
struct PieceMarks {
    const uint8_t* bits = nullptr;
    uint64_t bits_per_row = 0;
    uint64_t first_y = 0;
    uint64_t first_x = 0;

    uint64_t bit_of(uint64_t y, uint64_t x) const {
        return (y - first_y) * bits_per_row + (x - first_x);
    }
};

// What one piece of the output needs, found from the source's rows (read into the buffers) or
// from the mask: nothing painted, or the picture rows from the first painted one to the last,
// and the bytes to read, paint and write for them.
struct PiecePlan {
    uint64_t start = 0; // the target bytes the piece covers
    uint64_t end = 0;
    bool painted = false;
    uint64_t first_y = 0; // the painted rows, as picture rows
    uint64_t rows = 0;
    uint64_t pixels = 0;      // from the piece's first pixel in each row
    uint64_t write_start = 0; // the bytes read, painted and written
    uint64_t write_end = 0;
    const uint8_t* source_row = nullptr; // row first_y's source pixels, in the buffers
    PieceMarks marks;                    // or the matches, where marks.bits is not null
};

// Reads the source's rows of a piece into the buffers (unless the mask holds its matches), and
// plans the piece from them. `narrow_to_painted_rows` narrows the bytes written to the stored
// rows from the first painted row to the last, where the rest must be left as it is (the
// target's own file, or a sparse target's holes); otherwise the whole piece is read and written,
// in one call each.
BitmapStatus read_and_plan_piece(const Transfer& transfer, const BandBuffers& buffers,
                                 const RowPart& piece, bool narrow_to_painted_rows,
                                 PiecePlan* plan);

// Calls visit(first_block, end_block) for each run of the target's blocks (shared_block_size,
// counted from the start of the file) among the plan's painted rows in which a source pixel of
// the colour falls, so in which painting may change a byte: a row at a time, adjacent blocks of
// one row in one run. The source's rows are those the plan read, or the mask.
template <typename Visit>
void for_each_painted_block_run(const Transfer& transfer, const RowPart& piece,
                                const PiecePlan& plan, Visit visit);

// Reads a painted piece's bytes write_start .. write_end - 1 into buffers.target and paints them;
// a copy as read goes to buffers.original where `keep_original`.
BitmapStatus read_and_paint_piece(const Transfer& transfer, const BandBuffers& buffers,
                                  const RowPart& piece, const PiecePlan& plan, bool keep_original);

// Writes a planned piece: its unpainted bytes copied, its painted rows read, painted and written
// as `painted_bytes` says. Where only changed blocks are written, those written are added to
// *blocks where it is not null.
BitmapStatus run_piece(const Transfer& transfer, const OutputFile& output,
                       PaintedBytes painted_bytes, const BandBuffers& buffers, const RowPart& piece,
                       const PiecePlan& plan, PieceBlocks* blocks);

// How many source pixels of the colour the plan's painted rows hold: for a report of the run.
uint64_t count_matches(const Transfer& transfer, const RowPart& piece, const PiecePlan& plan);

// ---- Definitions of the templates above ----

// Whether a source pixel of the colour falls in pixels first .. end - 1, from the piece's first
// pixel, of the plan's painted row `r`.
bool paints_any(const Transfer& transfer, const RowPart& piece, const PiecePlan& plan, uint64_t r,
                uint64_t first, uint64_t end);

template <typename Visit>
void for_each_painted_block_run(const Transfer& transfer, const RowPart& piece,
                                const PiecePlan& plan, Visit visit) {
    const InputImage& target = transfer.target;
    const uint64_t bits = target.layout.bits_per_pixel;
    for (uint64_t r = 0; r < plan.rows; ++r) {
        const uint64_t row_at = target.row_start(stored_row(&target.layout, plan.first_y + r)) +
                                target.bytes_before(piece.first_pixel);
        bool open = false;
        uint64_t run_first = 0;
        uint64_t run_end = 0;
        // The row's pixels, cut where the target's bytes cross into the next block; a pixel that
        // straddles the crossing counts for both blocks.
        for (uint64_t i = 0; i < plan.pixels;) {
            const uint64_t block = (row_at + i * bits / 8) / shared_block_size;
            const uint64_t next =
                (((block + 1) * shared_block_size - row_at) * 8 + bits - 1) / bits;
            const uint64_t end = std::min(plan.pixels, std::max(next, i + 1));
            if (paints_any(transfer, piece, plan, r, i, end)) {
                const uint64_t end_block = (row_at + (end * bits + 7) / 8 - 1) / shared_block_size;
                const uint64_t last_block =
                    end_block != block && paints_any(transfer, piece, plan, r, end - 1, end)
                        ? end_block
                        : block;
                if (open && block <= run_end) {
                    run_end = last_block + 1;
                } else {
                    if (open)
                        visit(run_first, run_end);
                    open = true;
                    run_first = block;
                    run_end = last_block + 1;
                }
            }
            i = end;
        }
        if (open)
            visit(run_first, run_end);
    }
}
