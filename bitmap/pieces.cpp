// The streaming transfer's pieces. A piece is a band of the target's stored rows, or a run of
// whole pixels of one row where a row is larger than a piece. Its plan finds, from the source's
// rows or the mask, the first and last picture rows it paints; running it copies what is not
// painted (in the kernel into a regular file) and reads, paints and writes the rest.
#include "pieces.h"

#include "descriptor_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

Piece piece_at(const Transfer& transfer, uint64_t index) {
    const uint64_t rows = transfer.target.layout.height;
    const uint64_t width = transfer.target.layout.width;
    if (transfer.rows_per_piece != 0) {
        const uint64_t first = index * transfer.rows_per_piece;
        return {first, std::min(rows, first + transfer.rows_per_piece), 0, width};
    }
    const uint64_t row = index / transfer.runs_per_row;
    const uint64_t first = index % transfer.runs_per_row * transfer.pixels_per_run;
    return {row, row + 1, first, std::min(width, first + transfer.pixels_per_run)};
}

void piece_bytes(const Transfer& transfer, const Piece& piece, uint64_t* start, uint64_t* end) {
    const Image& target = transfer.target;
    *start = target.row_start(piece.first_row) + piece.first_pixel * target.bytes_per_pixel;
    *end = piece.end_pixel == target.layout.width
               ? target.row_start(piece.end_row)
               : target.row_start(piece.first_row) + piece.end_pixel * target.bytes_per_pixel;
    // The last row's fill may lie past the end of the file.
    *end = std::min(*end, transfer.pixel_array_end);
}

namespace {

// What a piece may paint: the picture rows of the overlap among its rows, which are contiguous,
// and its pixels within the overlap.
struct Reach {
    uint64_t first_y = 0;
    uint64_t end_y = 0;
    uint64_t pixels = 0;
};

Reach reach_of(const Transfer& transfer, const Piece& piece) {
    Reach reach;
    if (!transfer.paints || piece.first_pixel >= transfer.width)
        return reach;
    const uint64_t a = stored_row(&transfer.target.layout, piece.first_row);
    const uint64_t b = stored_row(&transfer.target.layout, piece.end_row - 1);
    reach.first_y = std::min(a, b);
    reach.end_y = std::min(std::max(a, b) + 1, transfer.height);
    if (reach.first_y >= reach.end_y)
        return {};
    reach.pixels = std::min(piece.end_pixel, transfer.width) - piece.first_pixel;
    return reach;
}

} // namespace

int64_t row_step(const Image& image) {
    const int64_t stride = static_cast<int64_t>(image.stride);
    return image.layout.top_down != 0 ? -stride : stride;
}

// ---- Moving bytes ----

namespace {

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
// kernel where it can. copy_file_range may copy less than asked, or nothing (across file
// systems, on some kernels); whatever it leaves is read and written here, and only a read that
// finds the end of the file is an error.
BitmapStatus copy_in_kernel(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end) {
    start += os_copy_range(transfer.target.file.fd, output.fd, start, end);
    return copy_through(transfer, output, buffer, start, end);
}

} // namespace

// Copies the target's bytes start .. end - 1, unchanged, to the same place in the output. A new
// file from a sparse target, sized but not yet written, keeps the target's holes: only its data
// is copied, as cp copies a sparse file.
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

uint64_t first_bit_of(const Transfer& transfer, uint64_t y, uint64_t x) {
    return y * transfer.bits_row_bytes * 8 + x;
}

BitmapStatus plan_piece(const Transfer& transfer, const Buffers& buffers, const Piece& piece,
                        bool trim, PiecePlan* plan) {
    const Image& source = transfer.source;
    const Image& target = transfer.target;
    piece_bytes(transfer, piece, &plan->start, &plan->end);
    const Reach reach = reach_of(transfer, piece);
    if (reach.pixels == 0)
        return BITMAP_OK;
    const uint64_t rows = reach.end_y - reach.first_y;
    uint64_t found = 0;
    uint64_t last = rows - 1;
    if (transfer.bits != nullptr) {
        found = find_marked_row(
            transfer.bits, first_bit_of(transfer, reach.first_y, piece.first_pixel),
            transfer.bits_row_bytes * 8, reach.pixels, rows, trim ? &last : nullptr);
    } else {
        // The source rows of the reach lie together in the source file, in either order.
        const uint64_t a = stored_row(&source.layout, reach.first_y);
        const uint64_t b = stored_row(&source.layout, reach.end_y - 1);
        const uint64_t pixel_start = piece.first_pixel * source.bytes_per_pixel;
        const uint64_t source_start = source.row_start(std::min(a, b)) + pixel_start;
        const uint64_t source_end =
            source.row_start(std::max(a, b)) + pixel_start + reach.pixels * source.bytes_per_pixel;
        if (!read_exactly(source.file.fd, buffers.source, source_end - source_start, source_start))
            return BITMAP_ERROR_READING_FILE;
        plan->source_row = buffers.source + (source.row_start(a) + pixel_start - source_start);
        found = find_matching_row(plan->source_row, row_step(source), reach.pixels, rows,
                                  transfer.source_code, trim ? &last : nullptr);
        plan->source_row += static_cast<int64_t>(found) * row_step(source);
    }
    if (found == rows)
        return BITMAP_OK;
    plan->painted = true;
    plan->first_y = reach.first_y + found;
    plan->rows = last + 1 - found;
    plan->pixels = reach.pixels;
    plan->write_start = plan->start;
    plan->write_end = plan->end;
    if (trim) {
        const uint64_t a = stored_row(&target.layout, plan->first_y);
        const uint64_t b = stored_row(&target.layout, plan->first_y + plan->rows - 1);
        const uint64_t low = std::min(a, b);
        const uint64_t high = std::max(a, b);
        plan->write_start = target.row_start(low) + piece.first_pixel * target.bytes_per_pixel;
        plan->write_end = piece.end_pixel == target.layout.width
                              ? target.row_start(high + 1)
                              : target.row_start(high) + piece.end_pixel * target.bytes_per_pixel;
        plan->write_end = std::min(plan->write_end, plan->end);
    }
    return BITMAP_OK;
}

bool paints_any(const Transfer& transfer, const Piece& piece, const PiecePlan& plan, uint64_t r,
                uint64_t first, uint64_t end) {
    if (transfer.bits != nullptr)
        return find_marked_row(transfer.bits,
                               first_bit_of(transfer, plan.first_y + r, piece.first_pixel + first),
                               transfer.bits_row_bytes * 8, end - first, 1, nullptr) == 0;
    const uint8_t* row = plan.source_row + static_cast<int64_t>(r) * row_step(transfer.source);
    return find_matching_row(row + first * transfer.source.bytes_per_pixel, 0, end - first, 1,
                             transfer.source_code, nullptr) == 0;
}

namespace {

// Writes, of the painted bytes start .. end - 1 (buffers.target holds them from `base` on), only
// the runs of whole file blocks (clipped to the range) in which painting changed a byte: a block
// left as it was is never written, so that one shared with another file stays shared, and one in
// a hole stays a hole.
bool write_changed_blocks(const OutputFile& output, const Buffers& buffers, uint64_t base,
                          uint64_t start, uint64_t end) {
    const auto block_end = [&](uint64_t at) {
        return std::min(end, (at / shared_block_size + 1) * shared_block_size);
    };
    const auto changed = [&](uint64_t at) {
        return std::memcmp(buffers.target + (at - base), buffers.original + (at - base),
                           block_end(at) - at) != 0;
    };
    for (uint64_t at = start; at < end;) {
        if (!changed(at)) {
            at = block_end(at);
            continue;
        }
        uint64_t run_end = block_end(at);
        while (run_end < end && changed(run_end))
            run_end = block_end(run_end);
        if (!output_write(&output, buffers.target + (at - base), run_end - at, at))
            return false;
        at = run_end;
    }
    return true;
}

// Writes the painted bytes start .. end - 1 of a sparse target into a new file, sized but not
// written: where the target has data, all of it; in its holes, which the new file has too, only
// the blocks that painting changed.
bool write_keeping_holes(const Transfer& transfer, const OutputFile& output,
                         const Buffers& buffers, uint64_t start, uint64_t end) {
    const int fd = transfer.target.file.fd;
    for (uint64_t at = start; at < end;) {
        const uint64_t data = os_next_data(fd, at, end);
        if (!write_changed_blocks(output, buffers, start, at, data))
            return false;
        const uint64_t hole = next_hole_after_data(fd, data, end);
        if (data < hole && !output_write(&output, buffers.target + (data - start), hole - data, data))
            return false;
        at = hole;
    }
    return true;
}

} // namespace

BitmapStatus run_piece(const Transfer& transfer, const OutputFile& output,
                       PaintedBytes painted_bytes, const Buffers& buffers, const Piece& piece,
                       const PiecePlan& plan) {
    const bool changed_only = painted_bytes == PaintedBytes::changed;
    const auto unpainted = [&](uint64_t start, uint64_t end) {
        return changed_only || start >= end
                   ? BITMAP_OK
                   : copy_unpainted(transfer, output, buffers.target, start, end);
    };
    if (!plan.painted)
        return unpainted(plan.start, plan.end);
    if (const BitmapStatus status = unpainted(plan.start, plan.write_start))
        return status;
    if (const BitmapStatus status = paint_piece(transfer, buffers, piece, plan,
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
        written = write_changed_blocks(output, buffers, start, start, end);
        break;
    case PaintedBytes::data_and_changed:
        written = write_keeping_holes(transfer, output, buffers, start, end);
        break;
    }
    if (!written)
        return BITMAP_ERROR_WRITING_FILE;
    return unpainted(plan.write_end, plan.end);
}

BitmapStatus paint_piece(const Transfer& transfer, const Buffers& buffers, const Piece& piece,
                         const PiecePlan& plan, bool keep_original) {
    const Image& target = transfer.target;
    const uint64_t size = plan.write_end - plan.write_start;
    if (!read_exactly(target.file.fd, buffers.target, size, plan.write_start))
        return BITMAP_ERROR_READING_FILE;
    if (keep_original)
        std::memcpy(buffers.original, buffers.target, size);
    uint8_t* target_row =
        buffers.target + (target.row_start(stored_row(&target.layout, plan.first_y)) +
                          piece.first_pixel * target.bytes_per_pixel - plan.write_start);
    if (transfer.bits != nullptr)
        paint_marked_rows(transfer.bits, first_bit_of(transfer, plan.first_y, piece.first_pixel),
                          transfer.bits_row_bytes * 8, target_row, row_step(target),
                          transfer.target_code, plan.pixels, plan.rows);
    else
        paint_matching_rows(plan.source_row, row_step(transfer.source), transfer.source_code,
                            target_row, row_step(target), transfer.target_code, plan.pixels,
                            plan.rows);
    return BITMAP_OK;
}

void plan_pieces(Transfer* transfer, uint64_t piece_bytes) {
    const Image& source = transfer->source;
    const Image& target = transfer->target;
    transfer->piece_bytes = piece_bytes;
    if (target.layout.width == 0 || target.layout.height == 0)
        return;
    const uint64_t widest_row = std::max(target.stride, source.stride);
    transfer->rows_per_piece = transfer->piece_bytes / std::max<uint64_t>(widest_row, 1);
    if (transfer->rows_per_piece != 0) {
        transfer->piece_count =
            (target.layout.height + transfer->rows_per_piece - 1) / transfer->rows_per_piece;
    } else {
        const uint64_t widest_pixel = std::max(target.bytes_per_pixel, source.bytes_per_pixel);
        transfer->pixels_per_run = transfer->piece_bytes / widest_pixel;
        transfer->runs_per_row =
            (target.layout.width + transfer->pixels_per_run - 1) / transfer->pixels_per_run;
        transfer->piece_count = transfer->runs_per_row * target.layout.height;
    }
    transfer->pixel_array_end = std::min(target.file.size, target.row_start(target.layout.height));
}
