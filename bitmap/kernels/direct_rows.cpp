// The kernels of 24- and 32-bit pixels: runs of pixels matched and painted in their own layout,
// under the colour masks, without decoding them. Every call takes many rows, so that a narrow
// image costs little more per byte than a wide one. Each processor's kernels are in
// direct_simd.cpp, and the table of kernel_table.h chooses among them: this file sends each call
// to its loop (or to the loops of a choice that a test names, kernel_choice.h), and holds the road
// through a mask of marks.
#include "kernels/direct_rows.h"

#include "codec/match_mask.h"
#include "kernels/kernel_choice.h"
#include "kernels/kernel_table.h"
#include "kernels/narrow_rows.h"

// Finds, counts, marks and paints pixels that equal a colour under a mask, over rows a signed step
// apart. The plain entry points pass the process's kernel table to their `_with` twins, which send
// rows narrower than narrow_row_pixels to separate narrow loops and wider ones to the table or to
// a loop here. Source and target can differ in layout: either they are matched and painted in one
// pass, or matches are first recorded as bits and a later call paints from those bits alone.
uint64_t find_matching_row(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                           PixelCode code, uint64_t* last) {
    return find_matching_row_with(kernels(), first, step, pixels, rows, code, last);
}

// Takes no kernel table and has no narrow case: one plain loop serves each width, and zero rows or
// pixels give 0.
uint64_t count_matching_pixels(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                               PixelCode code) {
    uint64_t matches = 0;
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = first + static_cast<int64_t>(r) * step;
        for (uint64_t i = 0; i < pixels; ++i) {
            // Least significant byte first; a 24-bit pixel's three bytes alone.
            const uint8_t* at = row + i * code.bytes_per_pixel;
            uint32_t value = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16;
            if (code.bytes_per_pixel == 4)
                value |= uint32_t{at[3]} << 24;
            // Bits outside the mask are ignored, so code.colour must have none set there or
            // nothing could match. With mask 0x00FFFFFF and colour 0x00302010, the bytes 10 20 30
            // FF read as 0xFF302010 and count as one match.
            matches += (value & code.mask) == code.colour;
        }
    }
    return matches;
}

void paint_matching_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                         uint8_t* target, int64_t target_step, PixelCode target_code,
                         uint64_t pixels, uint64_t rows) {
    paint_matching_rows_with(kernels(), source, source_step, source_code, target, target_step,
                             target_code, pixels, rows);
}

void mark_matching_rows(const uint8_t* source, int64_t step, PixelCode code, uint64_t pixels,
                        uint64_t rows, uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row) {
    mark_matching_rows_with(kernels(), source, step, code, pixels, rows, bits, first_bit,
                            bits_per_row);
}

void paint_marked_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                       uint8_t* target, int64_t step, PixelCode code, uint64_t pixels,
                       uint64_t rows) {
    paint_marked_rows_with(kernels(), bits, first_bit, bits_per_row, target, step, code, pixels,
                           rows);
}

uint64_t find_matching_row_with(const KernelTable& kernels, const uint8_t* first, int64_t step,
                                uint64_t pixels, uint64_t rows, PixelCode code, uint64_t* last) {
    if (pixels < narrow_row_pixels)
        return find_matching_narrow_row(kernels, first, step, pixels, rows, code, last);
    return kernels.find_rows(first, step, pixels, rows, code, last);
}

void paint_matching_rows_with(const KernelTable& kernels, const uint8_t* source,
                              int64_t source_step, PixelCode source_code, uint8_t* target,
                              int64_t target_step, PixelCode target_code, uint64_t pixels,
                              uint64_t rows) {
    if (pixels < narrow_row_pixels)
        return paint_matching_narrow_rows(kernels, source, source_step, source_code, target,
                                          target_step, target_code, pixels, rows);
    kernels.paint_rows(source, source_step, source_code, target, target_step, target_code, pixels,
                       rows);
}

// The table is used only for narrow rows; wide rows take the loop below whichever table is given.
void mark_matching_rows_with(const KernelTable& kernels, const uint8_t* source, int64_t step,
                             PixelCode code, uint64_t pixels, uint64_t rows, uint8_t* bits,
                             uint64_t first_bit, uint64_t bits_per_row) {
    if (pixels < narrow_row_pixels)
        return mark_matching_narrow_rows(kernels, source, step, code, pixels, rows, bits, first_bit,
                                         bits_per_row);
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = source + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i) {
            const uint32_t pixel =
                code.bytes_per_pixel == 4 ? read_le(4, 0, row + i * 4) : read_le(3, 0, row + i * 3);
            // Only matches touch the mask here. A bit already set for a pixel that does not match
            // stays set, so the caller provides cleared bits if it wants this call's matches
            // alone.
            if ((pixel & code.mask) == code.colour) {
                // Rows of marks need not start on a byte: with first_bit 3 and bits_per_row 100,
                // pixel 5 of row 2 has bit 3 + 200 + 5 = 208.
                const uint64_t bit = row_bit + i;
                mark(bits, bit);
            }
        }
    }
}

// Returns the first row with a mark, or `rows` if there is none, in which case the wide path
// leaves *last unwritten. `last` may be null there when only the first row matters.
uint64_t find_marked_row(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                         uint64_t pixels, uint64_t rows, uint64_t* last) {
    if (pixels < narrow_row_pixels)
        return find_marked_narrow_row(bits, first_bit, bits_per_row, pixels, rows, last);
    uint64_t found = rows;
    for (uint64_t r = 0; r < rows && found == rows; ++r)
        if (any_bit_set(bits, first_bit + r * bits_per_row, pixels))
            found = r;
    if (last != nullptr && found < rows) {
        *last = found;
        // Searches from the end and stops above `found`, which *last already holds. With 5 rows
        // and marks in rows 1 and 3, found is 1, row 4 is passed over and *last becomes 3. Since
        // found < rows, rows - 1 cannot wrap.
        for (uint64_t r = rows - 1; r > found; --r)
            if (any_bit_set(bits, first_bit + r * bits_per_row, pixels)) {
                *last = r;
                break;
            }
    }
    return found;
}

// The marks alone decide what is painted; the target's old colour is not compared, so `code`
// describes the target's layout and new colour.
void paint_marked_rows_with(const KernelTable& kernels, const uint8_t* bits, uint64_t first_bit,
                            uint64_t bits_per_row, uint8_t* target, int64_t step, PixelCode code,
                            uint64_t pixels, uint64_t rows) {
    if (pixels < narrow_row_pixels)
        return paint_marked_narrow_rows(kernels, bits, first_bit, bits_per_row, target, step, code,
                                        pixels, rows);
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = target + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i) {
            if (!is_marked(bits, row_bit + i))
                continue;
            uint8_t* pixel = row + i * code.bytes_per_pixel;
            // Bits outside the mask survive: pixel 0xAA112233 with mask 0x00FFFFFF and colour
            // 0x00445566 becomes 0xAA445566. A 24-bit pixel is written as three bytes, because a
            // fourth would fall on the next pixel or past the row.
            if (code.bytes_per_pixel == 4)
                write_le(4, pixel, (read_le(4, 0, pixel) & ~code.mask) | code.colour);
            else
                write_le(3, pixel, (read_le(3, 0, pixel) & ~code.mask) | code.colour);
        }
    }
}
