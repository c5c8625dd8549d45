// The source's matches in a mask of one bit a pixel, for sources of every layout: the rows read
// from the file and marked in its own layout, or a run-length stream decoded from the last place
// of its index before them (rle_stream.cpp); the overlap cut in chunks for marking the source
// alone; and the search for a source pixel of a colour that the target cannot hold.
#include "transfer/source_marks.h"

#include "base/descriptor_io.h"
#include "codec/match_mask.h"
#include "codec/rle_stream.h"
#include "kernels/direct_rows.h"
#include "kernels/packed_rows.h"
#include "transfer/bands.h"

#include <algorithm>
#include <cstring>

BitmapStatus read_source_rows(const InputImage& source, uint8_t* buffer, uint64_t first_y,
                              uint64_t rows, uint64_t first_x, uint64_t pixels,
                              const uint8_t** first_row) {
    // Where the file stores rows in the opposite order to the picture's, a is the later stored row
    // and b the earlier, though first_y is the first picture row asked for.
    const uint64_t a = stored_row(&source.layout, first_y);
    const uint64_t b = stored_row(&source.layout, first_y + rows - 1);
    // The buffer starts at the span's lowest file offset, not at row first_y. With 100-byte rows,
    // a = 5 and b = 3, row first_y lies 200 bytes into the buffer, which is why *first_row is
    // worked out from file offsets.
    const ByteSpan span = rows_span(source, a, b, first_x, first_x + pixels, false);
    if (!read_exactly(source.file.fd, buffer, span.end - span.start, span.start))
        return BITMAP_ERROR_READING_FILE;
    *first_row = buffer + (source.row_start(a) + source.bytes_before(first_x) - span.start);
    return BITMAP_OK;
}

BitmapStatus mark_source_rows(const Transfer& transfer, const BandBuffers& buffers,
                              uint64_t first_y, uint64_t rows, uint64_t first_x, uint64_t pixels,
                              uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row) {
    const InputImage& source = transfer.source;
    // A run-length row has no fixed place in the file, so it is decoded through run_index instead
    // of read by offset. The call updates buffers.run_reader even though buffers is const, so
    // bands running side by side each need a set of their own.
    if (is_run_length(source.layout.kind))
        return mark_run_length_rows(source, transfer.run_index, transfer.source_packed,
                                    buffers.source, transfer.piece_bytes, &buffers.run_reader,
                                    first_y, rows, first_x, pixels, bits, first_bit, bits_per_row);
    const uint8_t* first = nullptr;
    if (const BitmapStatus status =
            read_source_rows(source, buffers.source, first_y, rows, first_x, pixels, &first))
        return status;
    // Both kernels start at picture row first_y and move by row_step, so they go up the picture
    // whichever way the rows lie in the buffer; only the form of the colour code differs.
    if (source.direct())
        mark_matching_rows(first, row_step(source), transfer.source_code, pixels, rows, bits,
                           first_bit, bits_per_row);
    else
        mark_packed_rows(first, row_step(source), transfer.source_packed, pixels, rows, bits,
                         first_bit, bits_per_row);
    return BITMAP_OK;
}

BitmapStatus mark_into_own_mask(const Transfer& transfer, const BandBuffers& buffers,
                                uint64_t first_y, uint64_t rows, uint64_t first_x, uint64_t pixels,
                                uint8_t* marks) {
    const uint64_t row_bits = mask_row_bits(pixels);
    // Marking relies on bits that start cleared, and the buffer is reused from piece to piece, so
    // an earlier piece's matches would otherwise count again.
    std::memset(marks, 0, rows * row_bits / 8);
    return mark_source_rows(transfer, buffers, first_y, rows, first_x, pixels, marks, 0, row_bits);
}

RowCut source_chunks(const Transfer& transfer) {
    const InputImage& source = transfer.source;
    // Only the source is read here, so its layout alone sets the granule: 8 for pixels under 8
    // bits, which starts each run on a byte as read_source_rows needs.
    return cut_rows(transfer.width, transfer.height, source.stride, source.layout.bits_per_pixel,
                    transfer.piece_bytes, pixel_granule(source, source));
}

BitmapStatus find_source_match(const Transfer& transfer, bool* found) {
    *found = false;
    const RowCut chunks = source_chunks(transfer);
    BandBuffers buffers;
    if (!allocate_buffers(&buffers, transfer.piece_bytes, false,
                          marks_size(chunks, transfer.width)))
        return BITMAP_NOT_ENOUGH_MEMORY;
    BitmapStatus status = BITMAP_OK;
    // Ends at the first chunk with a match, or at the first failure, which leaves *found false. An
    // empty overlap has no parts, so the answer is false with BITMAP_OK.
    for (uint64_t part = 0; part < chunks.parts && status == BITMAP_OK && !*found; ++part) {
        const RowPart chunk = part_of(chunks, part, transfer.width, transfer.height);
        const uint64_t rows = chunk.end_row - chunk.first_row;
        const uint64_t pixels = chunk.end_pixel - chunk.first_pixel;
        // The mask holds this chunk alone, numbered from row 0, and a find_marked_row result equal
        // to rows means that no row is marked.
        status = mark_into_own_mask(transfer, buffers, chunk.first_row, rows, chunk.first_pixel,
                                    pixels, buffers.marks);
        *found = status == BITMAP_OK && find_marked_row(buffers.marks, 0, mask_row_bits(pixels),
                                                        pixels, rows, nullptr) != rows;
    }
    release_buffers(&buffers);
    return status;
}
