// The streaming transfer's pieces. A piece is a band of the target's stored rows, or a run of
// whole pixels of one row where a row is larger than a piece. Its plan finds, from the source's
// rows or the mask, the first and last picture rows it paints; running it copies what is not
// painted and reads, paints and writes the rest (piece_writes.cpp moves the bytes).
#include "transfer/pieces.h"

#include "base/descriptor_io.h"
#include "codec/match_mask.h"
#include "kernels/direct_rows.h"
#include "kernels/packed_rows.h"
#include "transfer/source_marks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// What a piece may paint: the picture rows of the overlap among its rows, which are contiguous,
// and its pixels within the overlap.
struct PieceOverlap {
    uint64_t first_y = 0;
    uint64_t end_y = 0;
    uint64_t pixels = 0;
};

PieceOverlap overlap_in_piece(const Transfer& transfer, const RowPart& piece);
void find_painted_rows(const Transfer& transfer, const RowPart& piece, const PieceOverlap& overlap,
                       bool narrow_to_painted_rows, PiecePlan* plan);

} // namespace

void plan_pieces(Transfer* transfer, uint64_t piece_bytes) {
    const InputImage& source = transfer->source;
    const InputImage& target = transfer->target;
    // A run of pixels within a row holds whole bytes of either file, so at least 8 pixels of the
    // deeper one where a file has pixels of fewer than 8 bits.
    const uint64_t granule = pixel_granule(source, target);
    const uint64_t deepest = std::max(target.layout.bits_per_pixel, source.layout.bits_per_pixel);
    piece_bytes = std::max(piece_bytes, granule * ((deepest + 7) / 8));
    transfer->piece_bytes = piece_bytes;
    if (target.layout.width == 0 || target.layout.height == 0)
        return;
    // A piece's mask of matches takes a bit a pixel: where a file has fewer bits a pixel than
    // that, pieces are cut so that the mask takes at most a quarter of a piece.
    const uint64_t mask_row = transfer->marks_pieces ? (target.layout.width + 7) / 8 * 4 : 0;
    transfer->pieces =
        cut_rows(target.layout.width, target.layout.height,
                 std::max({target.stride, source.stride, mask_row}), deepest, piece_bytes, granule);
    if (transfer->marks_pieces)
        transfer->marks_bytes = marks_size(transfer->pieces, target.layout.width);
    transfer->pixel_array_end = std::min(target.file.size, target.row_start(target.layout.height));
}

RowPart piece_at(const Transfer& transfer, uint64_t index) {
    return part_of(transfer.pieces, index, transfer.target.layout.width,
                   transfer.target.layout.height);
}

ByteSpan piece_span(const Transfer& transfer, const RowPart& piece) {
    ByteSpan span = rows_span(transfer.target, piece.first_row, piece.end_row - 1,
                              piece.first_pixel, piece.end_pixel, true);
    // The last row's fill may lie past the end of the file.
    span.end = std::min(span.end, transfer.pixel_array_end);
    return span;
}

BitmapStatus read_and_plan_piece(const Transfer& transfer, const BandBuffers& buffers,
                                 const RowPart& piece, bool narrow_to_painted_rows,
                                 PiecePlan* plan) {
    const ByteSpan span = piece_span(transfer, piece);
    plan->start = span.start;
    plan->end = span.end;
    const PieceOverlap overlap = overlap_in_piece(transfer, piece);
    if (overlap.pixels == 0)
        return BITMAP_OK;
    if (transfer.match_mask != nullptr) {
        plan->marks = {transfer.match_mask, transfer.mask_row_bytes * 8, 0, 0};
    } else if (transfer.marks_pieces) {
        if (const BitmapStatus status = mark_into_own_mask(
                transfer, buffers, overlap.first_y, overlap.end_y - overlap.first_y,
                piece.first_pixel, overlap.pixels, buffers.marks))
            return status;
        plan->marks = {buffers.marks, mask_row_bits(overlap.pixels), overlap.first_y,
                       piece.first_pixel};
    } else if (const BitmapStatus status =
                   read_source_rows(transfer.source, buffers.source, overlap.first_y,
                                    overlap.end_y - overlap.first_y, piece.first_pixel,
                                    overlap.pixels, &plan->source_row)) {
        return status;
    }
    find_painted_rows(transfer, piece, overlap, narrow_to_painted_rows, plan);
    return BITMAP_OK;
}

bool paints_any(const Transfer& transfer, const RowPart& piece, const PiecePlan& plan, uint64_t r,
                uint64_t first, uint64_t end) {
    if (plan.marks.bits != nullptr)
        return find_marked_row(plan.marks.bits,
                               plan.marks.bit_of(plan.first_y + r, piece.first_pixel + first),
                               plan.marks.bits_per_row, end - first, 1, nullptr) == 0;
    const uint8_t* row = plan.source_row + static_cast<int64_t>(r) * row_step(transfer.source);
    return find_matching_row(row + first * transfer.source.bytes_per_pixel, 0, end - first, 1,
                             transfer.source_code, nullptr) == 0;
}

uint64_t count_matches(const Transfer& transfer, const RowPart& piece, const PiecePlan& plan) {
    if (!plan.painted)
        return 0;
    if (plan.marks.bits != nullptr) {
        uint64_t marked = 0;
        for (uint64_t r = 0; r < plan.rows; ++r)
            marked +=
                count_marked(plan.marks.bits,
                             plan.marks.bit_of(plan.first_y + r, piece.first_pixel), plan.pixels);
        return marked;
    }
    return count_matching_pixels(plan.source_row, row_step(transfer.source), plan.pixels, plan.rows,
                                 transfer.source_code);
}

BitmapStatus read_and_paint_piece(const Transfer& transfer, const BandBuffers& buffers,
                                  const RowPart& piece, const PiecePlan& plan, bool keep_original) {
    const InputImage& target = transfer.target;
    const uint64_t size = plan.write_end - plan.write_start;
    if (!read_exactly(target.file.fd, buffers.target, size, plan.write_start))
        return BITMAP_ERROR_READING_FILE;
    if (keep_original)
        std::memcpy(buffers.original, buffers.target, size);
    uint8_t* target_row =
        buffers.target + (target.row_start(stored_row(&target.layout, plan.first_y)) +
                          target.bytes_before(piece.first_pixel) - plan.write_start);
    const PieceMarks& marks = plan.marks;
    if (marks.bits != nullptr && target.direct())
        paint_marked_rows(marks.bits, marks.bit_of(plan.first_y, piece.first_pixel),
                          marks.bits_per_row, target_row, row_step(target), transfer.target_code,
                          plan.pixels, plan.rows);
    else if (marks.bits != nullptr)
        paint_packed_rows(marks.bits, marks.bit_of(plan.first_y, piece.first_pixel),
                          marks.bits_per_row, target_row, row_step(target), transfer.target_packed,
                          plan.pixels, plan.rows);
    else
        paint_matching_rows(plan.source_row, row_step(transfer.source), transfer.source_code,
                            target_row, row_step(target), transfer.target_code, plan.pixels,
                            plan.rows);
    return BITMAP_OK;
}

BitmapStatus run_piece(const Transfer& transfer, const OutputFile& output,
                       PaintedBytes painted_bytes, const BandBuffers& buffers, const RowPart& piece,
                       const PiecePlan& plan, PieceBlocks* blocks) {
    const auto unpainted = [&](uint64_t start, uint64_t end) {
        return copy_unless_held(transfer, output, painted_bytes, buffers.target, start, end);
    };
    const bool in_clone = painted_bytes == PaintedBytes::changed_in_clone;
    // The piece's whole blocks outside the rows it writes are left, and stay shared.
    const uint64_t written_bytes = plan.painted ? plan.write_end - plan.write_start : 0;
    if (in_clone)
        buffers.gap_credit += (plan.end - plan.start - written_bytes) / shared_block_size;
    if (!plan.painted)
        return unpainted(plan.start, plan.end);
    if (const BitmapStatus status = unpainted(plan.start, plan.write_start))
        return status;
    if (const BitmapStatus status = read_and_paint_piece(transfer, buffers, piece, plan,
                                                         painted_bytes != PaintedBytes::all))
        return status;
    const uint64_t start = plan.write_start;
    const uint64_t end = plan.write_end;
    bool written = false;
    switch (painted_bytes) {
    case PaintedBytes::all:
        written = output_write(&output, buffers.target, end - start, start);
        break;
    case PaintedBytes::changed:
    case PaintedBytes::changed_in_clone:
        written = write_changed_blocks(output, buffers, start, start, end, in_clone, blocks);
        break;
    case PaintedBytes::data_and_changed:
        written = write_keeping_holes(transfer, output, buffers, start, end);
        break;
    }
    if (!written)
        return BITMAP_ERROR_WRITING_FILE;
    return unpainted(plan.write_end, plan.end);
}

namespace {

// ---- Planning ----

PieceOverlap overlap_in_piece(const Transfer& transfer, const RowPart& piece) {
    PieceOverlap overlap;
    if (!transfer.may_paint || piece.first_pixel >= transfer.width)
        return overlap;
    const uint64_t a = stored_row(&transfer.target.layout, piece.first_row);
    const uint64_t b = stored_row(&transfer.target.layout, piece.end_row - 1);
    overlap.first_y = std::min(a, b);
    overlap.end_y = std::min(std::max(a, b) + 1, transfer.height);
    if (overlap.first_y >= overlap.end_y)
        return {};
    overlap.pixels = std::min(piece.end_pixel, transfer.width) - piece.first_pixel;
    return overlap;
}

// Finds the first painted row of the overlap, and the last where `narrow_to_painted_rows`, from
// the source's rows that plan->source_row points to or from the mask.
void find_painted_rows(const Transfer& transfer, const RowPart& piece, const PieceOverlap& overlap,
                       bool narrow_to_painted_rows, PiecePlan* plan) {
    const uint64_t rows = overlap.end_y - overlap.first_y;
    uint64_t last = rows - 1;
    uint64_t* wanted_last = narrow_to_painted_rows ? &last : nullptr;
    uint64_t found = 0;
    if (plan->marks.bits != nullptr) {
        found = find_marked_row(plan->marks.bits,
                                plan->marks.bit_of(overlap.first_y, piece.first_pixel),
                                plan->marks.bits_per_row, overlap.pixels, rows, wanted_last);
    } else {
        const int64_t step = row_step(transfer.source);
        found = find_matching_row(plan->source_row, step, overlap.pixels, rows,
                                  transfer.source_code, wanted_last);
        plan->source_row += static_cast<int64_t>(found) * step;
    }
    if (found == rows)
        return;
    plan->painted = true;
    plan->first_y = overlap.first_y + found;
    plan->rows = last + 1 - found;
    plan->pixels = overlap.pixels;
    plan->write_start = plan->start;
    plan->write_end = plan->end;
    if (narrow_to_painted_rows) {
        const Layout& layout = transfer.target.layout;
        const ByteSpan span = rows_span(transfer.target, stored_row(&layout, plan->first_y),
                                        stored_row(&layout, plan->first_y + plan->rows - 1),
                                        piece.first_pixel, piece.end_pixel, true);
        plan->write_start = span.start;
        plan->write_end = std::min(span.end, plan->end);
    }
}

} // namespace
