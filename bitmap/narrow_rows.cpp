// The kernels for rows of a few pixels. Each match is all ones or zero, which the loops combine
// with arithmetic, never a branch: in a narrow image whose rows match at random, a branch a pixel
// is mispredicted every other row. Rows of one pixel, the narrowest and most common, get loops
// of their own, compiled with that count, each a function of its own, so that its registers
// hold the loop's values rather than the spills of a larger function.
#include "narrow_rows.h"

#include "cpu_dispatch.h"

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

// Bit `bit` of a mask, as 0 or 1.
[[gnu::always_inline]] inline uint32_t bit_at(const uint8_t* bits, uint64_t bit) {
    return static_cast<uint32_t>(bits[bit / 8] >> (bit % 8)) & 1;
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
            const uint64_t bit = row_bit + i;
            const uint32_t match = match_of<bytes>(row + i * bytes, code.mask, code.colour) & 1;
            bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | match << (bit % 8));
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

// Columns: rows of one pixel four bytes apart (24 and 32 bits), with steps known to the
// compiler, which can then take many rows in each vector; compiled for the baseline processor and
// for AVX2 (cpu_dispatch.h). `direction` is 1 where the rows of the pixels painted or marked
// advance through their buffer as the other buffer's rows do (the source's, or the mask's), -1
// where they go back. Each row's pixel is moved as the four bytes of its row, a 24-bit pixel with
// its fill, which no mask covers and painting leaves as it is; but the row that lies last in
// either buffer is moved in its pixel's bytes alone, since its fill may not have been read.

// All ones where the pixel has the colour under the mask, else 0, in 32-bit lanes.
[[gnu::always_inline]] inline uint32_t all_if_match(uint32_t pixel, uint32_t mask,
                                                    uint32_t colour) {
    const uint32_t difference = (pixel & mask) ^ colour;
    // The sign of difference | -difference is set for every difference but 0.
    return ~static_cast<uint32_t>(static_cast<int32_t>(difference | (0u - difference)) >> 31);
}

// Calls row(r, whole_slot) for every row: whole_slot where the four bytes of the row may be
// moved in both buffers.
template <int64_t direction, typename Row>
[[gnu::always_inline]] inline void for_column_rows(uint64_t rows, Row row) {
    if (rows == 0)
        return;
    for (uint64_t r = direction < 0 ? 1 : 0; r + 1 < rows; ++r)
        row(r, true);
    row(rows - 1, false);
    if (direction < 0 && rows > 1)
        row(0, false);
}

template <uint32_t bytes>
[[gnu::always_inline]] inline uint32_t load_slot(const uint8_t* at, bool whole_slot) {
    return whole_slot ? read_le(4, 0, at) : read_le(bytes, 0, at);
}
template <uint32_t bytes>
[[gnu::always_inline]] inline void store_slot(uint8_t* at, bool whole_slot, uint32_t value) {
    if (whole_slot)
        write_le(4, at, value);
    else
        write_le(bytes, at, value);
}

template <uint32_t source_bytes, uint32_t target_bytes, int64_t direction>
[[gnu::always_inline]] inline void paint_column(const uint8_t* source, PixelCode s, uint8_t* target,
                                                PixelCode t, uint64_t rows) {
    for_column_rows<direction>(rows, [&](uint64_t r, bool whole_slot) {
        uint8_t* at = target + direction * 4 * static_cast<int64_t>(r);
        const uint32_t select =
            all_if_match(load_slot<source_bytes>(source + 4 * r, whole_slot), s.mask, s.colour) &
            t.mask;
        const uint32_t pixel = load_slot<target_bytes>(at, whole_slot);
        store_slot<target_bytes>(at, whole_slot, (pixel & ~select) | (t.colour & select));
    });
}
template <uint32_t source_bytes, uint32_t target_bytes, int64_t direction>
[[gnu::noinline]] void paint_column_baseline(const uint8_t* source, PixelCode s, uint8_t* target,
                                             PixelCode t, uint64_t rows) {
    paint_column<source_bytes, target_bytes, direction>(source, s, target, t, rows);
}
template <uint32_t source_bytes, uint32_t target_bytes, int64_t direction>
BITMAP_AVX2 [[gnu::noinline]] void paint_column_avx2(const uint8_t* source, PixelCode s,
                                                     uint8_t* target, PixelCode t, uint64_t rows) {
    paint_column<source_bytes, target_bytes, direction>(source, s, target, t, rows);
}

// The mask's rows are a byte each: row r's bit is bit 0 of bits[r]. The matches of a block of
// rows are found first, and stored only where the block has one: the mask is allocated cleared,
// and pages of it that are never written take no memory.
template <uint32_t bytes, int64_t direction>
[[gnu::always_inline]] inline void mark_column(const uint8_t* source, PixelCode code, uint64_t rows,
                                               uint8_t* bits) {
    constexpr uint64_t block = 64;
    const auto match = [&](uint64_t r, bool whole_slot) {
        const uint8_t* at = source + direction * 4 * static_cast<int64_t>(r);
        return static_cast<uint8_t>(
            all_if_match(load_slot<bytes>(at, whole_slot), code.mask, code.colour) & 1);
    };
    if (rows == 0)
        return;
    // The blocks stay clear of both ends, whose rows move their pixel's bytes alone.
    bits[0] = static_cast<uint8_t>(bits[0] | match(0, false));
    uint64_t r = 1;
    for (; r + block < rows; r += block) {
        uint8_t matches[block];
        uint8_t any = 0;
        for (uint64_t i = 0; i < block; ++i) {
            matches[i] = match(r + i, true);
            any = static_cast<uint8_t>(any | matches[i]);
        }
        if (any != 0)
            for (uint64_t i = 0; i < block; ++i)
                bits[r + i] = static_cast<uint8_t>(bits[r + i] | matches[i]);
    }
    for (; r < rows; ++r)
        bits[r] = static_cast<uint8_t>(bits[r] | match(r, r + 1 < rows));
}
template <uint32_t bytes, int64_t direction>
[[gnu::noinline]] void mark_column_baseline(const uint8_t* source, PixelCode code, uint64_t rows,
                                            uint8_t* bits) {
    mark_column<bytes, direction>(source, code, rows, bits);
}
template <uint32_t bytes, int64_t direction>
BITMAP_AVX2 [[gnu::noinline]] void mark_column_avx2(const uint8_t* source, PixelCode code,
                                                    uint64_t rows, uint8_t* bits) {
    mark_column<bytes, direction>(source, code, rows, bits);
}

template <uint32_t bytes, int64_t direction>
[[gnu::always_inline]] inline void paint_marked_column(const uint8_t* bits, uint8_t* target,
                                                       PixelCode code, uint64_t rows) {
    for_column_rows<direction>(rows, [&](uint64_t r, bool whole_slot) {
        uint8_t* at = target + direction * 4 * static_cast<int64_t>(r);
        const uint32_t select = (0u - (bits[r] & 1u)) & code.mask;
        const uint32_t pixel = load_slot<bytes>(at, whole_slot);
        store_slot<bytes>(at, whole_slot, (pixel & ~select) | (code.colour & select));
    });
}
template <uint32_t bytes, int64_t direction>
[[gnu::noinline]] void paint_marked_column_baseline(const uint8_t* bits, uint8_t* target,
                                                    PixelCode code, uint64_t rows) {
    paint_marked_column<bytes, direction>(bits, target, code, rows);
}
template <uint32_t bytes, int64_t direction>
BITMAP_AVX2 [[gnu::noinline]] void paint_marked_column_avx2(const uint8_t* bits, uint8_t* target,
                                                            PixelCode code, uint64_t rows) {
    paint_marked_column<bytes, direction>(bits, target, code, rows);
}

// The first row of a column with the colour, or `rows`; and the last, where `last` is not null.
// Blocks of rows are tested whole, without an early exit, so that they vectorise; the block that
// holds a match is then searched a row at a time.
template <uint32_t bytes, int64_t direction>
[[gnu::always_inline]] inline uint64_t find_in_column(const uint8_t* first, PixelCode code,
                                                      uint64_t rows, uint64_t* last) {
    constexpr uint64_t block = 64;
    const auto match = [&](uint64_t r, bool whole_slot) {
        const uint8_t* at = first + direction * 4 * static_cast<int64_t>(r);
        return all_if_match(load_slot<bytes>(at, whole_slot), code.mask, code.colour) & 1;
    };
    // Rows 1 .. rows - 2, clear of both ends, may move the four bytes of their row.
    const auto inner = [&](uint64_t r) { return match(r, true) != 0; };
    const auto block_has = [&](uint64_t from) {
        uint32_t any = 0;
        for (uint64_t i = 0; i < block; ++i)
            any |= match(from + i, true);
        return any != 0;
    };
    if (rows == 0)
        return 0;
    uint64_t found = rows;
    if (match(0, false) != 0) {
        found = 0;
    } else {
        uint64_t r = 1;
        while (r + block < rows && !block_has(r))
            r += block;
        while (r + 1 < rows && !inner(r))
            ++r;
        found = r + 1 < rows || match(rows - 1, false) != 0 ? r : rows;
    }
    if (last == nullptr || found == rows)
        return found;
    if (found == rows - 1 || match(rows - 1, false) != 0) {
        *last = rows - 1;
        return found;
    }
    // Rows found + 1 .. rows - 2, from the end.
    uint64_t end = rows - 1;
    while (end > found + block && !block_has(end - block))
        end -= block;
    while (end > found + 1 && !inner(end - 1))
        --end;
    *last = end - 1;
    return found;
}
template <uint32_t bytes, int64_t direction>
[[gnu::noinline]] uint64_t find_in_column_baseline(const uint8_t* first, PixelCode code,
                                                   uint64_t rows, uint64_t* last) {
    return find_in_column<bytes, direction>(first, code, rows, last);
}
template <uint32_t bytes, int64_t direction>
BITMAP_AVX2 [[gnu::noinline]] uint64_t find_in_column_avx2(const uint8_t* first, PixelCode code,
                                                           uint64_t rows, uint64_t* last) {
    return find_in_column<bytes, direction>(first, code, rows, last);
}

// Whether rows of `pixels` pixels `step` bytes apart form a column.
bool is_column(uint64_t pixels, int64_t step) {
    return pixels == 1 && (step == 4 || step == -4);
}

// Whether a mask's rows of `pixels` bits form a column: each row's bit the first of the byte
// after the row before's, as in the masks of an image one pixel wide.
bool is_mask_column(uint64_t pixels, uint64_t first_bit, uint64_t bits_per_row) {
    return pixels == 1 && first_bit % 8 == 0 && bits_per_row == 8;
}

template <uint32_t source_bytes, uint32_t target_bytes>
void paint_rows_of_any_count(const uint8_t* source, int64_t source_step, PixelCode s,
                             uint8_t* target, int64_t target_step, PixelCode t, uint64_t pixels,
                             uint64_t rows) {
    if (rows != 0 && is_column(pixels, source_step) && is_column(pixels, target_step)) {
        // The rows may be painted in any order: from the source's lowest in memory.
        if (source_step < 0) {
            source += static_cast<int64_t>(rows - 1) * source_step;
            target += static_cast<int64_t>(rows - 1) * target_step;
            target_step = -target_step;
        }
        if (target_step > 0)
            fastest(paint_column_avx2<source_bytes, target_bytes, 1>,
                    paint_column_baseline<source_bytes, target_bytes, 1>, source, s, target, t,
                    rows);
        else
            fastest(paint_column_avx2<source_bytes, target_bytes, -1>,
                    paint_column_baseline<source_bytes, target_bytes, -1>, source, s, target, t,
                    rows);
        return;
    }
    if (pixels == 1)
        paint_rows<source_bytes, target_bytes, 1>(source, source_step, s, target, target_step, t,
                                                  pixels, rows);
    else
        paint_rows<source_bytes, target_bytes, 0>(source, source_step, s, target, target_step, t,
                                                  pixels, rows);
}

} // namespace

uint64_t find_matching_narrow_row(const uint8_t* first, int64_t step, uint64_t pixels,
                                  uint64_t rows, PixelCode code, uint64_t* last) {
    if (is_column(pixels, step)) {
        if (code.bytes_per_pixel == 4 && step > 0)
            return fastest(find_in_column_avx2<4, 1>, find_in_column_baseline<4, 1>, first, code,
                           rows, last);
        if (code.bytes_per_pixel == 4)
            return fastest(find_in_column_avx2<4, -1>, find_in_column_baseline<4, -1>, first, code,
                           rows, last);
        if (step > 0)
            return fastest(find_in_column_avx2<3, 1>, find_in_column_baseline<3, 1>, first, code,
                           rows, last);
        return fastest(find_in_column_avx2<3, -1>, find_in_column_baseline<3, -1>, first, code,
                       rows, last);
    }
    if (code.bytes_per_pixel == 4)
        return pixels == 1 ? find_rows<4, 1>(first, step, pixels, rows, code, last)
                           : find_rows<4, 0>(first, step, pixels, rows, code, last);
    return pixels == 1 ? find_rows<3, 1>(first, step, pixels, rows, code, last)
                       : find_rows<3, 0>(first, step, pixels, rows, code, last);
}

void paint_matching_narrow_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                                uint8_t* target, int64_t target_step, PixelCode target_code,
                                uint64_t pixels, uint64_t rows) {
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

void mark_matching_narrow_rows(const uint8_t* source, int64_t step, PixelCode code, uint64_t pixels,
                               uint64_t rows, uint8_t* bits, uint64_t first_bit,
                               uint64_t bits_per_row) {
    if (is_column(pixels, step) && is_mask_column(pixels, first_bit, bits_per_row)) {
        uint8_t* column = bits + first_bit / 8;
        if (code.bytes_per_pixel == 4 && step > 0)
            fastest(mark_column_avx2<4, 1>, mark_column_baseline<4, 1>, source, code, rows, column);
        else if (code.bytes_per_pixel == 4)
            fastest(mark_column_avx2<4, -1>, mark_column_baseline<4, -1>, source, code, rows,
                    column);
        else if (step > 0)
            fastest(mark_column_avx2<3, 1>, mark_column_baseline<3, 1>, source, code, rows, column);
        else
            fastest(mark_column_avx2<3, -1>, mark_column_baseline<3, -1>, source, code, rows,
                    column);
        return;
    }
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

void paint_marked_narrow_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                              uint8_t* target, int64_t step, PixelCode code, uint64_t pixels,
                              uint64_t rows) {
    if (is_column(pixels, step) && is_mask_column(pixels, first_bit, bits_per_row)) {
        const uint8_t* column = bits + first_bit / 8;
        if (code.bytes_per_pixel == 4 && step > 0)
            fastest(paint_marked_column_avx2<4, 1>, paint_marked_column_baseline<4, 1>, column,
                    target, code, rows);
        else if (code.bytes_per_pixel == 4)
            fastest(paint_marked_column_avx2<4, -1>, paint_marked_column_baseline<4, -1>, column,
                    target, code, rows);
        else if (step > 0)
            fastest(paint_marked_column_avx2<3, 1>, paint_marked_column_baseline<3, 1>, column,
                    target, code, rows);
        else
            fastest(paint_marked_column_avx2<3, -1>, paint_marked_column_baseline<3, -1>, column,
                    target, code, rows);
        return;
    }
    if (code.bytes_per_pixel == 4 && pixels == 1)
        paint_marked_rows<4, 1>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
    else if (code.bytes_per_pixel == 4)
        paint_marked_rows<4, 0>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
    else if (pixels == 1)
        paint_marked_rows<3, 1>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
    else
        paint_marked_rows<3, 0>(bits, first_bit, bits_per_row, target, step, code, pixels, rows);
}
