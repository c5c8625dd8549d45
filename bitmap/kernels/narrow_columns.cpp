// The columns of narrow_rows.h: rows of one pixel four bytes apart (24 and 32 bits), with steps
// known to the compiler, which can then take many rows in each vector; compiled for the baseline
// processor and for AVX2, each copy a row of kernel_table.h. `direction` is 1 where the rows of the
// pixels painted or marked advance through their buffer as the other buffer's rows do (the
// source's, or the mask's), -1 where they go back. Each row's pixel is moved as the four bytes of
// its row, a 24-bit pixel with its fill, which no mask covers and painting leaves as it is; but the
// row that lies last in either buffer is moved in its pixel's bytes alone, since its fill may not
// have been read.
#include "kernels/narrow_columns.h"

#include "codec/layout.h"
#include "kernels/cpu_dispatch.h"

namespace {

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

} // namespace

bool is_column(uint64_t pixels, int64_t step) {
    return pixels == 1 && (step == 4 || step == -4);
}

bool is_mask_column(uint64_t pixels, uint64_t first_bit, uint64_t bits_per_row) {
    return pixels == 1 && first_bit % 8 == 0 && bits_per_row == 8;
}

namespace {

// The copy of a loop that `avx2` names: its AVX2 copy, else its baseline copy.
template <bool avx2, typename Function>
[[gnu::always_inline]] inline Function copy_of(Function avx2_copy, Function baseline_copy) {
    return avx2 ? avx2_copy : baseline_copy;
}

template <bool avx2, uint32_t source_bytes, uint32_t target_bytes>
void paint_column_of_depths(const uint8_t* source, PixelCode s, uint8_t* target, bool forward,
                            PixelCode t, uint64_t rows) {
    if (forward)
        copy_of<avx2>(paint_column_avx2<source_bytes, target_bytes, 1>,
                      paint_column_baseline<source_bytes, target_bytes, 1>)(source, s, target, t,
                                                                            rows);
    else
        copy_of<avx2>(paint_column_avx2<source_bytes, target_bytes, -1>,
                      paint_column_baseline<source_bytes, target_bytes, -1>)(source, s, target, t,
                                                                             rows);
}

} // namespace

template <bool avx2>
uint64_t find_matching_column_row(const uint8_t* first, int64_t step, PixelCode code, uint64_t rows,
                                  uint64_t* last) {
    if (code.bytes_per_pixel == 4 && step > 0)
        return copy_of<avx2>(find_in_column_avx2<4, 1>, find_in_column_baseline<4, 1>)(first, code,
                                                                                       rows, last);
    if (code.bytes_per_pixel == 4)
        return copy_of<avx2>(find_in_column_avx2<4, -1>,
                             find_in_column_baseline<4, -1>)(first, code, rows, last);
    if (step > 0)
        return copy_of<avx2>(find_in_column_avx2<3, 1>, find_in_column_baseline<3, 1>)(first, code,
                                                                                       rows, last);
    return copy_of<avx2>(find_in_column_avx2<3, -1>, find_in_column_baseline<3, -1>)(first, code,
                                                                                     rows, last);
}

template <bool avx2>
void paint_matching_column(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                           int64_t target_step, PixelCode t, uint64_t rows) {
    // The rows may be painted in any order: from the source's lowest in memory.
    if (source_step < 0) {
        source += static_cast<int64_t>(rows - 1) * source_step;
        target += static_cast<int64_t>(rows - 1) * target_step;
        target_step = -target_step;
    }
    const bool forward = target_step > 0;
    if (s.bytes_per_pixel == 4 && t.bytes_per_pixel == 4)
        paint_column_of_depths<avx2, 4, 4>(source, s, target, forward, t, rows);
    else if (s.bytes_per_pixel == 4)
        paint_column_of_depths<avx2, 4, 3>(source, s, target, forward, t, rows);
    else if (t.bytes_per_pixel == 4)
        paint_column_of_depths<avx2, 3, 4>(source, s, target, forward, t, rows);
    else
        paint_column_of_depths<avx2, 3, 3>(source, s, target, forward, t, rows);
}

template <bool avx2>
void mark_matching_column(const uint8_t* source, int64_t step, PixelCode code, uint64_t rows,
                          uint8_t* column) {
    if (code.bytes_per_pixel == 4 && step > 0)
        copy_of<avx2>(mark_column_avx2<4, 1>, mark_column_baseline<4, 1>)(source, code, rows,
                                                                          column);
    else if (code.bytes_per_pixel == 4)
        copy_of<avx2>(mark_column_avx2<4, -1>, mark_column_baseline<4, -1>)(source, code, rows,
                                                                            column);
    else if (step > 0)
        copy_of<avx2>(mark_column_avx2<3, 1>, mark_column_baseline<3, 1>)(source, code, rows,
                                                                          column);
    else
        copy_of<avx2>(mark_column_avx2<3, -1>, mark_column_baseline<3, -1>)(source, code, rows,
                                                                            column);
}

template <bool avx2>
void paint_from_marked_column(const uint8_t* column, uint8_t* target, int64_t step, PixelCode code,
                              uint64_t rows) {
    if (code.bytes_per_pixel == 4 && step > 0)
        copy_of<avx2>(paint_marked_column_avx2<4, 1>,
                      paint_marked_column_baseline<4, 1>)(column, target, code, rows);
    else if (code.bytes_per_pixel == 4)
        copy_of<avx2>(paint_marked_column_avx2<4, -1>,
                      paint_marked_column_baseline<4, -1>)(column, target, code, rows);
    else if (step > 0)
        copy_of<avx2>(paint_marked_column_avx2<3, 1>,
                      paint_marked_column_baseline<3, 1>)(column, target, code, rows);
    else
        copy_of<avx2>(paint_marked_column_avx2<3, -1>,
                      paint_marked_column_baseline<3, -1>)(column, target, code, rows);
}

// The baseline's copies everywhere, and AVX2's on x86-64.
template uint64_t find_matching_column_row<false>(const uint8_t*, int64_t, PixelCode, uint64_t,
                                                  uint64_t*);
template void paint_matching_column<false>(const uint8_t*, int64_t, PixelCode, uint8_t*, int64_t,
                                           PixelCode, uint64_t);
template void mark_matching_column<false>(const uint8_t*, int64_t, PixelCode, uint64_t, uint8_t*);
template void paint_from_marked_column<false>(const uint8_t*, uint8_t*, int64_t, PixelCode,
                                              uint64_t);
#if defined(__x86_64__)
template uint64_t find_matching_column_row<true>(const uint8_t*, int64_t, PixelCode, uint64_t,
                                                 uint64_t*);
template void paint_matching_column<true>(const uint8_t*, int64_t, PixelCode, uint8_t*, int64_t,
                                          PixelCode, uint64_t);
template void mark_matching_column<true>(const uint8_t*, int64_t, PixelCode, uint64_t, uint8_t*);
template void paint_from_marked_column<true>(const uint8_t*, uint8_t*, int64_t, PixelCode,
                                             uint64_t);
#endif
