// The streaming transfer's pieces. A piece is a band of the target's stored rows, or a run of
// whole pixels of one row where a row is larger than a piece. Its plan finds, from the source's
// rows or the mask, the first and last picture rows it paints; running it copies what is not
// painted (in the kernel into a regular file where that may share the blocks) and reads, paints
// and writes the rest.
#include "pieces.h"

#include "descriptor_io.h"
#include "platform/platform.h"
#include "source_marks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A clone's scattered writes cost far more than their bytes: on btrfs each run of blocks written
// apart from the others becomes an extent of its own, whose metadata is reserved as it is
// written, and a few thousand of them (a 100-megapixel target with 5 % of its blocks changed in
// single blocks, a row apart) stall the writes while the file system flushes. So the shortest
// gaps between changed runs are written too, and the runs are fewer: of the unchanged blocks that
// a band of pieces has left so far, at most one in twelve, so that more than nine in ten stay
// shared whatever the pieces' edges count twice. Gaps wider than this are never written.
constexpr uint64_t widest_merged_gap = 64;
constexpr uint64_t unchanged_blocks_per_written_gap_block = 12;

// What a piece may paint: the picture rows of the overlap among its rows, which are contiguous,
// and its pixels within the overlap.
struct PieceOverlap {
    uint64_t first_y = 0;
    uint64_t end_y = 0;
    uint64_t pixels = 0;
};

PieceOverlap overlap_in_piece(const Transfer& transfer, const Piece& piece);
BitmapStatus read_source_rows(const Transfer& transfer, const Buffers& buffers, const Piece& piece,
                              const PieceOverlap& overlap, const uint8_t** first_row);
void find_painted_rows(const Transfer& transfer, const Piece& piece, const PieceOverlap& overlap,
                       bool narrow_to_painted_rows, PiecePlan* plan);
uint64_t next_hole_after_data(int fd, uint64_t data, uint64_t end);
BitmapStatus copy_through(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                          uint64_t start, uint64_t end);
BitmapStatus copy_in_kernel(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end);
bool write_changed_blocks(const OutputFile& output, const Buffers& buffers, uint64_t base,
                          uint64_t start, uint64_t end, bool merge_small_gaps);
bool write_keeping_holes(const Transfer& transfer, const OutputFile& output, const Buffers& buffers,
                         uint64_t start, uint64_t end);

} // namespace

void plan_pieces(Transfer* transfer, uint64_t piece_bytes) {
    const Image& source = transfer->source;
    const Image& target = transfer->target;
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

Piece piece_at(const Transfer& transfer, uint64_t index) {
    return part_of(transfer.pieces, index, transfer.target.layout.width,
                   transfer.target.layout.height);
}

ByteSpan piece_span(const Transfer& transfer, const Piece& piece) {
    ByteSpan span = rows_span(transfer.target, piece.first_row, piece.end_row - 1,
                              piece.first_pixel, piece.end_pixel, true);
    // The last row's fill may lie past the end of the file.
    span.end = std::min(span.end, transfer.pixel_array_end);
    return span;
}

// A new file from a sparse target, sized but not yet written, keeps the target's holes: only its
// data is copied, as cp copies a sparse file.
BitmapStatus copy_unpainted(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end) {
    if (output.kind == OutputKind::overwritten)
        return copy_in_kernel(transfer, output, buffer, start, end);
    if (output.kind != OutputKind::new_file)
        return copy_through(transfer, output, buffer, start, end);
    if (!transfer.target_has_holes)
        return copy_in_kernel(transfer, output, buffer, start, end);
    const int fd = transfer.target.file.fd;
    for (uint64_t at = start; at < end;) {
        const uint64_t data = os_next_data(fd, at, end);
        const uint64_t hole = next_hole_after_data(fd, data, end);
        if (const BitmapStatus status = copy_in_kernel(transfer, output, buffer, data, hole))
            return status;
        at = hole;
    }
    return BITMAP_OK;
}

BitmapStatus read_and_plan_piece(const Transfer& transfer, const Buffers& buffers,
                                 const Piece& piece, bool narrow_to_painted_rows, PiecePlan* plan) {
    const ByteSpan span = piece_span(transfer, piece);
    plan->start = span.start;
    plan->end = span.end;
    const PieceOverlap overlap = overlap_in_piece(transfer, piece);
    if (overlap.pixels == 0)
        return BITMAP_OK;
    if (transfer.match_mask != nullptr) {
        plan->marks = {transfer.match_mask, transfer.mask_row_bytes * 8, 0, 0};
    } else if (transfer.marks_pieces) {
        const uint64_t rows = overlap.end_y - overlap.first_y;
        const uint64_t row_bits = (overlap.pixels + 7) / 8 * 8;
        std::memset(buffers.marks, 0, rows * row_bits / 8);
        if (const BitmapStatus status =
                mark_source_rows(transfer, buffers.source, overlap.first_y, rows, piece.first_pixel,
                                 overlap.pixels, buffers.marks, 0, row_bits))
            return status;
        plan->marks = {buffers.marks, row_bits, overlap.first_y, piece.first_pixel};
    } else if (const BitmapStatus status =
                   read_source_rows(transfer, buffers, piece, overlap, &plan->source_row)) {
        return status;
    }
    find_painted_rows(transfer, piece, overlap, narrow_to_painted_rows, plan);
    return BITMAP_OK;
}

bool paints_any(const Transfer& transfer, const Piece& piece, const PiecePlan& plan, uint64_t r,
                uint64_t first, uint64_t end) {
    if (plan.marks.bits != nullptr)
        return find_marked_row(plan.marks.bits,
                               plan.marks.bit_of(plan.first_y + r, piece.first_pixel + first),
                               plan.marks.bits_per_row, end - first, 1, nullptr) == 0;
    const uint8_t* row = plan.source_row + static_cast<int64_t>(r) * row_step(transfer.source);
    return find_matching_row(row + first * transfer.source.bytes_per_pixel, 0, end - first, 1,
                             transfer.source_code, nullptr) == 0;
}

BitmapStatus read_and_paint_piece(const Transfer& transfer, const Buffers& buffers,
                                  const Piece& piece, const PiecePlan& plan, bool keep_original) {
    const Image& target = transfer.target;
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
                       PaintedBytes painted_bytes, const Buffers& buffers, const Piece& piece,
                       const PiecePlan& plan) {
    const bool changed_only = output_holds_target(painted_bytes);
    const auto unpainted = [&](uint64_t start, uint64_t end) {
        return changed_only || start >= end
                   ? BITMAP_OK
                   : copy_unpainted(transfer, output, buffers.target, start, end);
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
        written = write_changed_blocks(output, buffers, start, start, end, in_clone);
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

PieceOverlap overlap_in_piece(const Transfer& transfer, const Piece& piece) {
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

// Reads the source's rows of the overlap, which lie together in the source file in either order,
// into the buffers; *first_row is the overlap's first picture row there.
BitmapStatus read_source_rows(const Transfer& transfer, const Buffers& buffers, const Piece& piece,
                              const PieceOverlap& overlap, const uint8_t** first_row) {
    const Image& source = transfer.source;
    const uint64_t a = stored_row(&source.layout, overlap.first_y);
    const uint64_t b = stored_row(&source.layout, overlap.end_y - 1);
    const ByteSpan span =
        rows_span(source, a, b, piece.first_pixel, piece.first_pixel + overlap.pixels, false);
    if (!read_exactly(source.file.fd, buffers.source, span.end - span.start, span.start))
        return BITMAP_ERROR_READING_FILE;
    *first_row = buffers.source +
                 (source.row_start(a) + piece.first_pixel * source.bytes_per_pixel - span.start);
    return BITMAP_OK;
}

// Finds the first painted row of the overlap, and the last where `narrow_to_painted_rows`, from
// the source's rows that plan->source_row points to or from the mask.
void find_painted_rows(const Transfer& transfer, const Piece& piece, const PieceOverlap& overlap,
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

// ---- Moving bytes ----

// Where the data that begins at `data` ends. A hole found at once contradicts a call that took
// `data` for data where it could not tell: the rest is then taken as data.
uint64_t next_hole_after_data(int fd, uint64_t data, uint64_t end) {
    const uint64_t hole = os_next_hole(fd, data, end);
    return hole == data ? end : hole;
}

// Reads the target's bytes start .. end - 1 into `buffer`, and writes them.
BitmapStatus copy_through(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                          uint64_t start, uint64_t end) {
    while (start < end) {
        const uint64_t part = std::min(end - start, transfer.piece_bytes);
        if (!read_exactly(transfer.target.file.fd, buffer, part, start))
            return BITMAP_ERROR_READING_FILE;
        if (!output_write(&output, buffer, part, start))
            return BITMAP_ERROR_WRITING_FILE;
        start += part;
    }
    return BITMAP_OK;
}

// Copies the target's bytes start .. end - 1 to the same place in a regular output, in the
// kernel where it may share their blocks (transfer.copies_in_kernel). XFS and btrfs share only
// whole blocks, and copy any range that begins or ends within one, so the kernel gets the whole
// blocks alone (a range may end at the end of the file) and the parts at either end go through
// the buffer. copy_file_range may copy less than asked, or nothing (across file systems, on some
// kernels); whatever it leaves is read and written here, and only a read that finds the end of
// the file is an error.
BitmapStatus copy_in_kernel(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end) {
    if (!transfer.copies_in_kernel)
        return copy_through(transfer, output, buffer, start, end);
    const uint64_t whole_start =
        std::min(end, (start + shared_block_size - 1) / shared_block_size * shared_block_size);
    const uint64_t whole_end =
        end == transfer.target.file.size
            ? end
            : std::max(whole_start, end / shared_block_size * shared_block_size);
    if (const BitmapStatus status = copy_through(transfer, output, buffer, start, whole_start))
        return status;
    const uint64_t copied =
        os_copy_range(transfer.target.file.fd, output.fd, whole_start, whole_end);
    return copy_through(transfer, output, buffer, whole_start + copied, end);
}

// Which gaps of unchanged blocks between two changed runs a clone's writes span: every gap of
// at most `width` blocks, and the first `wider_count` gaps of width + 1.
struct GapsWritten {
    uint64_t width = 0;
    uint64_t wider_count = 0;
};

// The gaps written among blocks start .. end - 1, whose unchanged blocks are added to *credit:
// the shortest first, as long as their blocks together are at most one in
// unchanged_blocks_per_written_gap_block of the credit.
template <typename Changed, typename BlockEnd>
GapsWritten choose_gaps_written(uint64_t start, uint64_t end, uint64_t* credit, Changed changed,
                                BlockEnd block_end) {
    uint64_t gaps_of_width[widest_merged_gap + 1] = {};
    uint64_t gap = 0;
    bool after_run = false;
    for (uint64_t at = start; at < end; at = block_end(at)) {
        if (!changed(at)) {
            ++*credit;
            ++gap;
            continue;
        }
        if (after_run && gap != 0 && gap <= widest_merged_gap)
            ++gaps_of_width[gap];
        after_run = true;
        gap = 0;
    }
    uint64_t budget = *credit / unchanged_blocks_per_written_gap_block;
    GapsWritten written;
    for (uint64_t width = 1; width <= widest_merged_gap; ++width) {
        if (gaps_of_width[width] * width > budget) {
            written.wider_count = budget / width;
            break;
        }
        budget -= gaps_of_width[width] * width;
        written.width = width;
    }
    return written;
}

// Writes, of the painted bytes start .. end - 1 (buffers.target holds them from `base` on), only
// the runs of whole file blocks (clipped to the range) in which painting changed a byte: a block
// left as it was is never written, so that one shared with another file stays shared, and one in
// a hole stays a hole. Where `merge_small_gaps` (a clone), the shortest gaps of unchanged blocks
// between two runs are written too, so that the runs are fewer, as the band's buffers.gap_credit
// allows (choose_gaps_written).
bool write_changed_blocks(const OutputFile& output, const Buffers& buffers, uint64_t base,
                          uint64_t start, uint64_t end, bool merge_small_gaps) {
    const auto block_end = [&](uint64_t at) {
        return std::min(end, (at / shared_block_size + 1) * shared_block_size);
    };
    const auto changed = [&](uint64_t at) {
        return std::memcmp(buffers.target + (at - base), buffers.original + (at - base),
                           block_end(at) - at) != 0;
    };
    GapsWritten gaps;
    if (merge_small_gaps)
        gaps = choose_gaps_written(start, end, &buffers.gap_credit, changed, block_end);
    for (uint64_t at = start; at < end;) {
        if (!changed(at)) {
            at = block_end(at);
            continue;
        }
        uint64_t run_end = block_end(at);
        for (;;) {
            uint64_t next = run_end;
            uint64_t gap = 0;
            while (next < end && gap <= gaps.width + 1 && !changed(next)) {
                next = block_end(next);
                ++gap;
            }
            if (next >= end || gap > gaps.width + 1 ||
                (gap == gaps.width + 1 && gaps.wider_count == 0))
                break;
            if (gap == gaps.width + 1)
                --gaps.wider_count;
            buffers.gap_credit -= gap * unchanged_blocks_per_written_gap_block;
            run_end = block_end(next);
        }
        if (!output_write(&output, buffers.target + (at - base), run_end - at, at))
            return false;
        at = run_end;
    }
    return true;
}

// Writes the painted bytes start .. end - 1 of a sparse target into a new file, sized but not
// written: where the target has data, all of it; in its holes, which the new file has too, only
// the blocks that painting changed.
bool write_keeping_holes(const Transfer& transfer, const OutputFile& output, const Buffers& buffers,
                         uint64_t start, uint64_t end) {
    const int fd = transfer.target.file.fd;
    for (uint64_t at = start; at < end;) {
        const uint64_t data = os_next_data(fd, at, end);
        if (!write_changed_blocks(output, buffers, start, at, data, false))
            return false;
        const uint64_t hole = next_hole_after_data(fd, data, end);
        if (data < hole &&
            !output_write(&output, buffers.target + (data - start), hole - data, data))
            return false;
        at = hole;
    }
    return true;
}

} // namespace
