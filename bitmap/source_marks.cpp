// The source's matches in a mask of one bit a pixel, for sources of every layout, and the colour's
// codes in each file's own layout: 24 and 32 bits under masks, colour-table indices, 16-bit bit
// fields.
#include "source_marks.h"

#include "bands.h"
#include "descriptor_io.h"
#include "rle_source.h"

#include <algorithm>
#include <cstring>

namespace {

// The colour in the layout of an image of up to 16 bits a pixel.
BitmapStatus packed_code(const Image& image, uint8_t red, uint8_t green, uint8_t blue,
                         PackedCode* code) {
    // A 16-bit code follows from the layout alone; an indexed image needs its colour table read
    // from the file first.
    const Layout& layout = image.layout;
    if (layout.kind == PixelKind::sixteen) {
        *code = sixteen_bit_code(layout, red, green, blue);
        return BITMAP_OK;
    }
    // At most 256 entries of 4 bytes, all within the file (read_header cut the count).
    uint8_t table[256 * 4];
    const uint64_t bytes = uint64_t{layout.table_entries} * layout.table_entry_bytes;
    // The product is checked before the read, since the read fills the fixed array on the stack.
    if (bytes > sizeof table)
        return BITMAP_INVALID_FILE_HEADER;
    if (!read_exactly(image.file.fd, table, bytes, layout.table_offset))
        return BITMAP_ERROR_READING_FILE;
    *code = index_code(layout.bits_per_pixel, table, layout.table_entries, layout.table_entry_bytes,
                       red, green, blue);
    return BITMAP_OK;
}

} // namespace

// Rows of fixed size are read in one call and then compared in memory; run-length rows have no
// fixed place in the file, so they are decoded through the run index, which must have been built
// by then.
BitmapStatus mark_source_rows(const Transfer& transfer, uint8_t* buffer, uint64_t first_y,
                              uint64_t rows, uint64_t first_x, uint64_t pixels, uint8_t* bits,
                              uint64_t first_bit, uint64_t bits_per_row) {
    const Image& source = transfer.source;
    if (source.layout.kind == PixelKind::rle8 || source.layout.kind == PixelKind::rle4)
        return mark_run_length_rows(source, transfer.run_index, transfer.source_packed, buffer,
                                    transfer.piece_bytes, first_y, rows, first_x, pixels, bits,
                                    first_bit, bits_per_row);
    // In a top-down file the stored row falls as the picture row rises, so a can be greater than
    // b; rows_span sorts them.
    const uint64_t a = stored_row(&source.layout, first_y);
    const uint64_t b = stored_row(&source.layout, first_y + rows - 1);
    const ByteSpan span = rows_span(source, a, b, first_x, first_x + pixels, false);
    if (!read_exactly(source.file.fd, buffer, span.end - span.start, span.start))
        return BITMAP_ERROR_READING_FILE;
    // Picture row first_y is not always at the buffer's start. With three whole top-down rows of
    // stride 100 it lies at byte 200, and the negative row step then walks back to 100 and 0.
    const uint8_t* first =
        buffer + (source.row_start(a) + source.bytes_before(first_x) - span.start);
    if (source.direct())
        mark_matching_rows(first, row_step(source), transfer.source_code, pixels, rows, bits,
                           first_bit, bits_per_row);
    else
        mark_packed_rows(first, row_step(source), transfer.source_packed, pixels, rows, bits,
                         first_bit, bits_per_row);
    return BITMAP_OK;
}

// Each file gets one form of the colour: a pixel code where its pixels are compared directly, else
// a packed code. The passes that mark or refuse pixels rely on these, so this comes before them.
BitmapStatus set_colour_codes(Transfer* transfer, uint8_t red, uint8_t green, uint8_t blue) {
    const Image& source = transfer->source;
    const Image& target = transfer->target;
    if (source.direct())
        transfer->source_code = pixel_code(&source.layout, red, green, blue);
    else if (const BitmapStatus status =
                 packed_code(source, red, green, blue, &transfer->source_packed))
        return status;
    if (target.direct())
        transfer->target_code = pixel_code(&target.layout, red, green, blue);
    else if (const BitmapStatus status =
                 packed_code(target, red, green, blue, &transfer->target_packed))
        return status;
    // One packed file on either side is enough to send the pieces through the mask.
    transfer->marks_pieces = !source.direct() || !target.direct();
    // may_paint is only ever cleared here, so a transfer already known to paint nothing stays that
    // way.
    if (!source.direct() && !transfer->source_packed.holds)
        transfer->may_paint = false;
    return BITMAP_OK;
}

BitmapStatus index_run_length_source(Transfer* transfer) {
    const Image& source = transfer->source;
    // Run whatever the colour, since a stream that ends short is refused.
    if (source.layout.kind != PixelKind::rle8 && source.layout.kind != PixelKind::rle4)
        return BITMAP_OK;
    Buffers buffers;
    // Only the source buffer is needed: this pass follows the codes and marks no pixel.
    if (!allocate_buffers(&buffers, transfer->piece_bytes, false, 0))
        return BITMAP_NOT_ENOUGH_MEMORY;
    // The index outlives the buffer and belongs to the transfer. Its positions may be allocated
    // even when the status is a failure, and free_run_index releases them.
    const BitmapStatus status =
        index_run_lengths(source, buffers.source, transfer->piece_bytes, &transfer->run_index);
    release_buffers(&buffers);
    return status;
}

// Needs the results of set_colour_codes and, for a run-length source, of index_run_length_source,
// because the marking below starts from the recorded positions.
BitmapStatus refuse_colour_out_of_reach(Transfer* transfer) {
    const Image& source = transfer->source;
    const Image& target = transfer->target;
    // No search is needed when nothing will be painted or when the target can hold the colour.
    if (!transfer->may_paint || target.direct() || transfer->target_packed.holds)
        return BITMAP_OK;
    // Nothing of the target is read here, so the cut follows the source's row size and granule
    // alone.
    const RowCut chunks =
        cut_rows(transfer->width, transfer->height, source.stride, source.layout.bits_per_pixel,
                 transfer->piece_bytes, pixel_granule(source, source));
    Buffers buffers;
    if (!allocate_buffers(&buffers, transfer->piece_bytes, false,
                          marks_size(chunks, transfer->width)))
        return BITMAP_NOT_ENOUGH_MEMORY;
    BitmapStatus status = BITMAP_OK;
    bool found = false;
    // The first match settles the answer, so the pass stops there; only a source without a match
    // is read to its end.
    for (uint64_t part = 0; part < chunks.parts && status == BITMAP_OK && !found; ++part) {
        const Piece chunk = part_of(chunks, part, transfer->width, transfer->height);
        const uint64_t rows = chunk.end_row - chunk.first_row;
        const uint64_t pixels = chunk.end_pixel - chunk.first_pixel;
        // Each row of marks starts on a byte of its own: 13 pixels take 16 bits, so 3 rows clear 6
        // bytes. Clearing is repeated for every chunk because marking only sets bits, and an old
        // mark would count as a match.
        const uint64_t row_bits = (pixels + 7) / 8 * 8;
        std::memset(buffers.marks, 0, rows * row_bits / 8);
        status = mark_source_rows(*transfer, buffers.source, chunk.first_row, rows,
                                  chunk.first_pixel, pixels, buffers.marks, 0, row_bits);
        // A result equal to rows means that no row holds a mark. The marks are looked at only
        // after a successful read.
        found = status == BITMAP_OK &&
                find_marked_row(buffers.marks, 0, row_bits, pixels, rows, nullptr) != rows;
    }
    release_buffers(&buffers);
    if (status != BITMAP_OK)
        return status;
    // A source pixel would have to be painted in a colour the target lacks; the status tells a
    // missing 16-bit value from a missing table entry.
    if (found)
        return target.layout.kind == PixelKind::sixteen ? BITMAP_COLOUR_NOT_REPRESENTABLE
                                                        : BITMAP_COLOUR_NOT_IN_PALETTE;
    // Nothing to paint: the output is the target's bytes.
    transfer->may_paint = false;
    return BITMAP_OK;
}
