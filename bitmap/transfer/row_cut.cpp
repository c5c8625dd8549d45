// Rows cut into parts of a given size: whole rows where a part holds one, else runs of whole
// pixels of one row, each a multiple of the granule.
#include "transfer/row_cut.h"

#include <algorithm>

uint64_t pixel_granule(const InputImage& a, const InputImage& b) {
    return std::min(a.layout.bits_per_pixel, b.layout.bits_per_pixel) < 8 ? 8 : 1;
}

RowCut cut_rows(uint64_t width, uint64_t height, uint64_t row_bytes, uint64_t pixel_bits,
                uint64_t budget, uint64_t granule) {
    RowCut cut;
    if (width == 0 || height == 0)
        return cut;
    // A row larger than the budget gives 0 here, and that 0 is what part_of and marks_size test to
    // tell runs within a row from parts of whole rows.
    cut.rows_per_part = budget / std::max<uint64_t>(row_bytes, 1);
    if (cut.rows_per_part != 0) {
        cut.parts = (height + cut.rows_per_part - 1) / cut.rows_per_part;
        return cut;
    }
    // Rounded down to whole granules: 10 bytes of 4-bit pixels hold 20, cut to 16 with a granule
    // of 8. The maximum keeps a run from being 0, by which the next line divides.
    cut.pixels_per_run = std::max<uint64_t>(granule, budget * 8 / pixel_bits / granule * granule);
    cut.runs_per_row = (width + cut.pixels_per_run - 1) / cut.pixels_per_run;
    cut.parts = cut.runs_per_row * height;
    return cut;
}

RowPart part_of(const RowCut& cut, uint64_t index, uint64_t width, uint64_t height) {
    if (cut.rows_per_part != 0) {
        const uint64_t first = index * cut.rows_per_part;
        return {first, std::min(height, first + cut.rows_per_part), 0, width};
    }
    // Runs are numbered along one row before the next begins: with 3 runs a row, index 7 is run 1
    // of row 2.
    const uint64_t row = index / cut.runs_per_row;
    const uint64_t first = index % cut.runs_per_row * cut.pixels_per_run;
    return {row, row + 1, first, std::min(width, first + cut.pixels_per_run)};
}

uint64_t marks_size(const RowCut& cut, uint64_t width) {
    if (cut.rows_per_part != 0)
        return cut.rows_per_part * ((width + 7) / 8);
    return (cut.pixels_per_run + 7) / 8;
}
