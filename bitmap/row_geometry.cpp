// Where a transfer's rows lie in its files: the bytes that a span of rows takes, the direction in
// which picture rows advance, how rows are cut into parts of a given size, and where a pixel's
// bit lies in the match mask.
#include "transfer.h"

#include <algorithm>

// The two rows may come in either order. The span runs from first_pixel's byte in the lower one
// through end_pixel's byte in the higher, so it takes in everything stored between them.
ByteSpan rows_span(const Image& image, uint64_t row_a, uint64_t row_b, uint64_t first_pixel,
                   uint64_t end_pixel, bool with_fill) {
    const uint64_t low = std::min(row_a, row_b);
    const uint64_t high = std::max(row_a, row_b);
    const uint64_t start = image.row_start(low) + image.bytes_before(first_pixel);
    // The fill after the last row counts only when the span reaches the row's end; a part that
    // stops earlier ends at its own last pixel.
    if (with_fill && end_pixel == image.layout.width)
        return {start, image.row_start(high + 1)};
    return {start, image.row_start(high) + image.bytes_through(end_pixel)};
}

int64_t row_step(const Image& image) {
    const int64_t stride = static_cast<int64_t>(image.stride);
    // Picture rows count from the bottom, so in a top-down file the next picture row lies one
    // stride earlier.
    return image.layout.top_down != 0 ? -stride : stride;
}

uint64_t pixel_granule(const Image& a, const Image& b) {
    // Below 8 bits several pixels share a byte. Eight of them fill whole bytes (one at 1 bit, four
    // at 4 bits), so a cut never splits a byte in either file.
    return std::min(a.layout.bits_per_pixel, b.layout.bits_per_pixel) < 8 ? 8 : 1;
}

RowCut cut_rows(uint64_t width, uint64_t height, uint64_t row_bytes, uint64_t pixel_bits,
                uint64_t budget, uint64_t granule) {
    RowCut cut;
    if (width == 0 || height == 0)
        return cut;
    cut.rows_per_part = budget / std::max<uint64_t>(row_bytes, 1);
    if (cut.rows_per_part != 0) {
        // Rounded up: 10 rows at 4 a part make 3 parts, the last of 2 rows.
        cut.parts = (height + cut.rows_per_part - 1) / cut.rows_per_part;
        return cut;
    }
    // Not even one row fits, so rows are cut into runs, rounded down to the granule: 10 bytes at 4
    // bits hold 20 pixels, cut to 16 for a granule of 8. The lower bound keeps the divisor below
    // from being zero.
    cut.pixels_per_run = std::max<uint64_t>(granule, budget * 8 / pixel_bits / granule * granule);
    cut.runs_per_row = (width + cut.pixels_per_run - 1) / cut.pixels_per_run;
    cut.parts = cut.runs_per_row * height;
    return cut;
}

Piece part_of(const RowCut& cut, uint64_t index, uint64_t width, uint64_t height) {
    if (cut.rows_per_part != 0) {
        const uint64_t first = index * cut.rows_per_part;
        return {first, std::min(height, first + cut.rows_per_part), 0, width};
    }
    // Runs are numbered along a row before the next row begins: with 3 runs a row, index 7 is row
    // 2, run 1.
    const uint64_t row = index / cut.runs_per_row;
    const uint64_t first = index % cut.runs_per_row * cut.pixels_per_run;
    return {row, row + 1, first, std::min(width, first + cut.pixels_per_run)};
}

uint64_t marks_size(const RowCut& cut, uint64_t width) {
    if (cut.rows_per_part != 0)
        return cut.rows_per_part * ((width + 7) / 8);
    return (cut.pixels_per_run + 7) / 8;
}

uint64_t mask_bit_of(const Transfer& transfer, uint64_t y, uint64_t x) {
    return y * transfer.mask_row_bytes * 8 + x;
}
