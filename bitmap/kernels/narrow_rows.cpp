// The kernels for rows of a few pixels. Each match is all ones or zero, which the loops combine
// with arithmetic, never a branch: in a narrow image whose rows match at random, a branch a pixel
// is mispredicted every other row. Rows of one pixel, the narrowest and most common, get loops
// of their own, compiled with that count, each a function of its own, so that its registers
// hold the loop's values rather than the spills of a larger function; where those rows lie four
// bytes apart, they are one column (narrow_columns.cpp).
#include "kernels/narrow_rows.h"

#include "codec/match_mask.h"
#include "kernels/kernel_table.h"
#include "kernels/narrow_columns.h"

namespace {

// All ones where the pixel of `bytes` bytes at `at` has the colour under the mask, else 0: worked
// out in arithmetic, since a compiler turns a comparison's result into a branch where it guesses
// that one is cheaper, and in a narrow image whose rows match at random it is not.
template <uint32_t bytes>
[[gnu::always_inline]] inline uint32_t match_of(const uint8_t* at, uint32_t mask, uint32_t colour) {
    const uint64_t difference = (read_le(bytes, 0, at) & mask) ^ colour;
    // Below zero, so all ones above bit 32, only where the difference is 0.
    return static_cast<uint32_t>((difference - 1) >> 32);
}

// The pixels of a row: `fixed` where it is not 0, so that the compiler knows the count.
template <uint64_t fixed> [[gnu::always_inline]] inline uint64_t count_of(uint64_t pixels) {
    return fixed != 0 ? fixed : pixels;
}

// The first row (from 0) for which row_has(r) holds, or `rows`; and the last, where `last` is not
// null.
template <typename RowHas>
[[gnu::always_inline]] inline uint64_t first_and_last(uint64_t rows, uint64_t* last,
                                                      RowHas row_has) {
    uint64_t found = 0;
    while (found < rows && !row_has(found))
        ++found;
    if (last != nullptr && found < rows) {
        uint64_t r = rows - 1;
        while (r > found && !row_has(r))
            --r;
        *last = r;
    }
    return found;
}

template <uint32_t bytes, uint64_t fixed>
[[gnu::noinline]] uint64_t find_rows(const uint8_t* first, int64_t step, uint64_t pixels,
                                     uint64_t rows, PixelCode code, uint64_t* last) {
    const uint64_t count = count_of<fixed>(pixels);
    return first_and_last(rows, last, [&](uint64_t r) {
        const uint8_t* row = first + static_cast<int64_t>(r) * step;
        uint32_t found = 0;
        for (uint64_t i = 0; i < count; ++i)
            found |= match_of<bytes>(row + i * bytes, code.mask, code.colour);
        return found != 0;
    });
}

template <uint32_t source_bytes, uint32_t target_bytes, uint64_t fixed>
[[gnu::noinline]] void paint_rows(const uint8_t* source, int64_t source_step, PixelCode s,
                                  uint8_t* target, int64_t target_step, PixelCode t,
                                  uint64_t pixels, uint64_t rows) {
    const uint64_t count = count_of<fixed>(pixels);
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* source_row = source + static_cast<int64_t>(r) * source_step;
        uint8_t* target_row = target + static_cast<int64_t>(r) * target_step;
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t* at = target_row + i * target_bytes;
            const uint32_t select =
                match_of<source_bytes>(source_row + i * source_bytes, s.mask, s.colour) & t.mask;
            const uint32_t pixel = read_le(target_bytes, 0, at);
            write_le(target_bytes, at, (pixel & ~select) | (t.colour & select));
        }
    }
}

template <uint32_t bytes, uint64_t fixed>
[[gnu::noinline]] void mark_rows(const uint8_t* source, int64_t step, PixelCode code,
                                 uint64_t pixels, uint64_t rows, uint8_t* bits, uint64_t first_bit,
                                 uint64_t bits_per_row) {
    const uint64_t count = count_of<fixed>(pixels);
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = source + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < count; ++i) {
            mark_if(bits, row_bit + i,
                    match_of<bytes>(row + i * bytes, code.mask, code.colour) & 1);
        }
    }
}

template <uint64_t fixed>
[[gnu::noinline]] uint64_t find_marked_rows(const uint8_t* bits, uint64_t first_bit,
                                            uint64_t bits_per_row, uint64_t pixels, uint64_t rows,
                                            uint64_t* last) {
    const uint64_t count = count_of<fixed>(pixels);
    return first_and_last(rows, last, [&](uint64_t r) {
        uint32_t found = 0;
        for (uint64_t i = 0; i < count; ++i)
            found |= bit_at(bits, first_bit + r * bits_per_row + i);
        return found != 0;
    });
}

template <uint32_t bytes, uint64_t fixed>
[[gnu::noinline]] void paint_marked_rows(const uint8_t* bits, uint64_t first_bit,
                                         uint64_t bits_per_row, uint8_t* target, int64_t step,
                                         PixelCode code, uint64_t pixels, uint64_t rows) {
    const uint64_t count = count_of<fixed>(pixels);
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = target + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t* at = row + i * bytes;
            const uint32_t select = (0u - bit_at(bits, row_bit + i)) & code.mask;
            const uint32_t pixel = read_le(bytes, 0, at);
            write_le(bytes, at, (pixel & ~select) | (code.colour & select));
        }
    }
}

template <uint32_t source_bytes, uint32_t target_bytes>
void paint_rows_of_any_count(const uint8_t* source, int64_t source_step, PixelCode s,
                             uint8_t* target, int64_t target_step, PixelCode t, uint64_t pixels,
                             uint64_t rows) {
    if (pixels == 1)
        paint_rows<source_bytes, target_bytes, 1>(source, source_step, s, target, target_step, t,
                                                  pixels, rows);
    else
        paint_rows<source_bytes, target_bytes, 0>(source, source_step, s, target, target_step, t,
                                                  pixels, rows);
}

} // namespace

uint64_t find_matching_narrow_row(const KernelTable& kernels, const uint8_t* first, int64_t step,
                                  uint64_t pixels, uint64_t rows, PixelCode code, uint64_t* last) {
    if (is_column(pixels, step))
        return kernels.find_column_row(first, step, code, rows, last);
    if (code.bytes_per_pixel == 4)
        return pixels == 1 ? find_rows<4, 1>(first, step, pixels, rows, code, last)
                           : find_rows<4, 0>(first, step, pixels, rows, code, last);
    return pixels == 1 ? find_rows<3, 1>(first, step, pixels, rows, code, last)
                       : find_rows<3, 0>(first, step, pixels, rows, code, last);
}

void paint_matching_narrow_rows(const KernelTable& kernels, const uint8_t* source,
                                int64_t source_step, PixelCode source_code, uint8_t* target,
                                int64_t target_step, PixelCode target_code, uint64_t pixels,
                                uint64_t rows) {
    if (rows != 0 && is_column(pixels, source_step) && is_column(pixels, target_step))
        return kernels.paint_column(source, source_step, source_code, target, target_step,
                                    target_code, rows);
    const bool source_four = source_code.bytes_per_pixel == 4;
    const bool target_four = target_code.bytes_per_pixel == 4;
    if (source_four && target_four)
        paint_rows_of_any_count<4, 4>(source, source_step, source_code, target, target_step,
                                      target_code, pixels, rows);
    else if (source_four)
        paint_rows_of_any_count<4, 3>(source, source_step, source_code, target, target_step,
                                      target_code, pixels, rows);
    else if (target_four)
        paint_rows_of_any_count<3, 4>(source, source_step, source_code, target, target_step,
                                      target_code, pixels, rows);
    else
        paint_rows_of_any_count<3, 3>(source, source_step, source_code, target, target_step,
                                      target_code, pixels, rows);
}

void mark_matching_narrow_rows(const KernelTable& kernels, const uint8_t* source, int64_t step,
                               PixelCode code, uint64_t pixels, uint64_t rows, uint8_t* bits,
                               uint64_t first_bit, uint64_t bits_per_row) {
    if (is_column(pixels, step) && is_mask_column(pixels, first_bit, bits_per_row))
        return kernels.mark_column(source, step, code, rows, bits + first_bit / 8);
    if (code.bytes_per_pixel == 4 && pixels == 1)
        mark_rows<4, 1>(source, step, code, pixels, rows, bits, first_bit, bits_per_row);
    else if (code.bytes_per_pixel == 4)
        mark_rows<4, 0>(source, step, code, pixels, rows, bits, first_bit, bits_per_row);
    else if (pixels == 1)
        mark_rows<3, 1>(source, step, code, pixels, rows, bits, first_bit, bits_per_row);
    else
        mark_rows<3, 0>(source, step, code, pixels, rows, bits, first_bit, bits_per_row);
}

uint64_t find_marked_narrow_row(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                                uint64_t pixels, uint64_t rows, uint64_t* last) {
    return pixels == 1 ? find_marked_rows<1>(bits, first_bit, bits_per_row, pixels, rows, last)
                       : find_marked_rows<0>(bits, first_bit, bits_per_row, pixels, rows, last);
}

void paint_marked_narrow_rows(const KernelTable& kernels, const uint8_t* bits, uint64_t first_bit,
                              uint64_t bits_per_row, uint8_t* target, int64_t step, PixelCode code,
                              uint64_t pixels, uint64_t rows) {
    if (is_column(pixels, step) && is_mask_column(pixels, first_bit, bits_per_row))
        return kernels.paint_from_marked_column(bits + first_bit / 8, target, step, code, rows);
    if (code.bytes_per_pixel == 4 && pixels == 1)
        paint_marked_rows<4, 1>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
    else if (code.bytes_per_pixel == 4)
        paint_marked_rows<4, 0>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
    else if (pixels == 1)
        paint_marked_rows<3, 1>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
    else
        paint_marked_rows<3, 0>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
}
