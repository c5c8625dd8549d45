// The stream's codec: runs of pixels matched and painted in their own layout, under the colour
// masks, without decoding them. Every call takes many rows, so that a narrow image costs little
// more per byte than a wide one.
#include "pixel_runs.h"

#include "cpu_dispatch.h"
#include "narrow_rows.h"

#include <bit>
#include <cstring>

// Matches and recolours pixels by comparing their raw words: pixel_code turns a layout and a
// colour into a mask over the three colour channels and the value expected under it, and the other
// calls work from such codes. A match is either painted straight into a target or recorded as a
// bit by mark_matching_rows, in the addressing that find_marked_row and paint_marked_rows read.
// Rows under narrow_row_pixels go to separate narrow-row functions, wider ones to the loops here.
// Of those, the direct search and paint are handed to fastest in two builds of the same code.
// Nothing is kept between calls.
PixelCode pixel_code(const Layout* layout, uint8_t red, uint8_t green, uint8_t blue) {
    const uint8_t colour[3] = {red, green, blue};
    PixelCode code{layout->bits_per_pixel / 8, 0, 0};
    for (uint32_t c = 0; c < 3; ++c) {
        // With shifts 16, 8 and 0 for red, green and blue, the colour 0x12, 0x34, 0x56 gives mask
        // 0x00FFFFFF and colour 0x00123456. A pixel word 0xFF123456 then matches too, since its
        // top byte lies outside the mask. The colour has no bits outside the mask, which the
        // comparisons and the painting below rely on.
        code.mask |= uint32_t{0xFF} << layout->colour_shift[c];
        code.colour |= uint32_t{colour[c]} << layout->colour_shift[c];
    }
    return code;
}

namespace {

// A pixel's bytes as a little-endian number, and back; `bytes` is 3 or 4, known at compile time.
template <uint32_t bytes> [[gnu::always_inline]] inline uint32_t load_pixel(const uint8_t* at) {
    return read_le(bytes, 0, at);
}
template <uint32_t bytes>
[[gnu::always_inline]] inline void store_pixel(uint8_t* at, uint32_t word) {
    write_le(bytes, at, word);
}

// Every value arrives as a parameter: the byte stores could alias a caller's variables, which
// would make the compiler reload them for each pixel and keep the loops from vectorising.
template <uint32_t source_bytes>
[[gnu::always_inline]] inline bool any_of(const uint8_t* pixels, uint64_t count, uint32_t mask,
                                          uint32_t colour) {
    // Counted without an early exit, so that the loop vectorises; runs are short.
    uint32_t found = 0;
    // An empty run leaves found at 0 and so matches nothing.
    for (uint64_t i = 0; i < count; ++i)
        found |= (load_pixel<source_bytes>(pixels + i * source_bytes) & mask) == colour ? 1 : 0;
    return found != 0;
}

// Every target pixel is stored, with its own bits where the source does not match: the
// unconditional store is what lets the loop vectorise.
template <uint32_t source_bytes, uint32_t target_bytes>
[[gnu::always_inline]] inline void
paint(const uint8_t* source, uint32_t source_mask, uint32_t source_colour, uint8_t* target,
      uint32_t target_mask, uint32_t target_colour, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t pixel = load_pixel<source_bytes>(source + i * source_bytes);
        // The mask is taken whole or not at all, which replaces a branch. With target mask
        // 0x00FFFFFF and colour 0x00112233, a target word 0x80AABBCC becomes 0x80112233 on a
        // match, keeping its top byte; with a select of 0 it is written back unchanged.
        const uint32_t select = (pixel & source_mask) == source_colour ? target_mask : 0;
        uint32_t painted = load_pixel<target_bytes>(target + i * target_bytes);
        painted = (painted & ~select) | (target_colour & select);
        store_pixel<target_bytes>(target + i * target_bytes, painted);
    }
}

// Returns the first row holding a match, or rows if there is none; in that case *last is left
// untouched. The early exit that any_of avoids within a row is taken here, between rows.
template <uint32_t source_bytes>
[[gnu::always_inline]] inline uint64_t first_row_of(const uint8_t* first, int64_t step,
                                                    uint64_t pixels, uint64_t rows, uint32_t mask,
                                                    uint32_t colour, uint64_t* last) {
    uint64_t found = rows;
    // The row index is made signed before the multiplication so that a negative step works: with a
    // step of -12, row 2 starts 24 bytes before first.
    for (uint64_t r = 0; r < rows; ++r)
        if (any_of<source_bytes>(first + static_cast<int64_t>(r) * step, pixels, mask, colour)) {
            found = r;
            break;
        }
    if (last != nullptr && found < rows) {
        *last = found;
        // Searches backwards, so the rows between the two ends are not read. With matches in rows
        // 2, 5 and 7 of 10, found is 2 and this loop tests 9, 8 and 7, then stops. It ends above
        // found, whose match is already known, and rows - 1 cannot wrap because found < rows.
        for (uint64_t r = rows - 1; r > found; --r)
            if (any_of<source_bytes>(first + static_cast<int64_t>(r) * step, pixels, mask,
                                     colour)) {
                *last = r;
                break;
            }
    }
    return found;
}

template <uint32_t source_bytes, uint32_t target_bytes>
[[gnu::always_inline]] inline void paint_rows(const uint8_t* source, int64_t source_step,
                                              PixelCode s, uint8_t* target, int64_t target_step,
                                              PixelCode t, uint64_t pixels, uint64_t rows) {
    for (uint64_t r = 0; r < rows; ++r)
        paint<source_bytes, target_bytes>(source + static_cast<int64_t>(r) * source_step, s.mask,
                                          s.colour, target + static_cast<int64_t>(r) * target_step,
                                          t.mask, t.colour, pixels);
}

// Turns the run-time pixel size into a template constant once per call, so the loops carry no test
// of it. Any size other than 4 is read as 3 bytes, so the code must hold one or the other.
[[gnu::always_inline]] inline uint64_t find_by_depth(const uint8_t* first, int64_t step,
                                                     uint64_t pixels, uint64_t rows, PixelCode code,
                                                     uint64_t* last) {
    if (code.bytes_per_pixel == 4)
        return first_row_of<4>(first, step, pixels, rows, code.mask, code.colour, last);
    return first_row_of<3>(first, step, pixels, rows, code.mask, code.colour, last);
}

[[gnu::always_inline]] inline void paint_by_depth(const uint8_t* source, int64_t source_step,
                                                  PixelCode s, uint8_t* target, int64_t target_step,
                                                  PixelCode t, uint64_t pixels, uint64_t rows) {
    if (s.bytes_per_pixel == 4 && t.bytes_per_pixel == 4)
        paint_rows<4, 4>(source, source_step, s, target, target_step, t, pixels, rows);
    else if (s.bytes_per_pixel == 4)
        paint_rows<4, 3>(source, source_step, s, target, target_step, t, pixels, rows);
    else if (t.bytes_per_pixel == 4)
        paint_rows<3, 4>(source, source_step, s, target, target_step, t, pixels, rows);
    else
        paint_rows<3, 3>(source, source_step, s, target, target_step, t, pixels, rows);
}

// Both compiled for the baseline processor and for AVX2 (cpu_dispatch.h).
uint64_t find_baseline(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                       PixelCode code, uint64_t* last) {
    return find_by_depth(first, step, pixels, rows, code, last);
}
// The helpers are forced inline so that their loops are compiled again inside this function, under
// its own instruction set, rather than shared with the baseline one.
BITMAP_AVX2 uint64_t find_avx2(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                               PixelCode code, uint64_t* last) {
    return find_by_depth(first, step, pixels, rows, code, last);
}
void paint_baseline(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                    int64_t target_step, PixelCode t, uint64_t pixels, uint64_t rows) {
    paint_by_depth(source, source_step, s, target, target_step, t, pixels, rows);
}
BITMAP_AVX2 void paint_avx2(const uint8_t* source, int64_t source_step, PixelCode s,
                            uint8_t* target, int64_t target_step, PixelCode t, uint64_t pixels,
                            uint64_t rows) {
    paint_by_depth(source, source_step, s, target, target_step, t, pixels, rows);
}

// Bits count from the lowest of each byte: bit 10 is the 0x04 bit of byte 1.
bool is_marked(const uint8_t* bits, uint64_t bit) {
    return (bits[bit / 8] >> (bit % 8) & 1) != 0;
}

// Tests single bits up to a byte boundary, then whole bytes, then the remaining bits. For first 5
// and count 20 that is bits 5 to 7, bytes 1 and 2, then bit 24.
bool any_bit_set(const uint8_t* bits, uint64_t first, uint64_t count) {
    uint64_t bit = first;
    const uint64_t end = first + count;
    for (; bit < end && bit % 8 != 0; ++bit)
        if (is_marked(bits, bit))
            return true;
    // Whole bytes at a time between the ends.
    for (; bit + 8 <= end; bit += 8)
        if (bits[bit / 8] != 0)
            return true;
    // At most seven bits are left. Testing their byte whole would also see bits past the run,
    // which may belong to the next row.
    for (; bit < end; ++bit)
        if (is_marked(bits, bit))
            return true;
    return false;
}

} // namespace

uint64_t find_matching_row(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                           PixelCode code, uint64_t* last) {
    if (pixels < narrow_row_pixels)
        return find_matching_narrow_row(first, step, pixels, rows, code, last);
    return fastest(find_avx2, find_baseline, first, step, pixels, rows, code, last);
}

// Pixel i of source row r decides pixel i of target row r. Each side has its own step and code, so
// the two may differ in row direction, pixel size and channel order.
void paint_matching_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                         uint8_t* target, int64_t target_step, PixelCode target_code,
                         uint64_t pixels, uint64_t rows) {
    if (pixels < narrow_row_pixels)
        return paint_matching_narrow_rows(source, source_step, source_code, target, target_step,
                                          target_code, pixels, rows);
    fastest(paint_avx2, paint_baseline, source, source_step, source_code, target, target_step,
            target_code, pixels, rows);
}

// Bits are only ever set here, not cleared: the caller must start from zeroed bits to get this
// colour alone, and calls with several colours add up to their union. Rows need not start on a
// byte boundary, so neighbouring rows can share a byte, and two threads must not mark into the
// same one.
void mark_matching_rows(const uint8_t* source, int64_t step, PixelCode code, uint64_t pixels,
                        uint64_t rows, uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row) {
    if (pixels < narrow_row_pixels)
        return mark_matching_narrow_rows(source, step, code, pixels, rows, bits, first_bit,
                                         bits_per_row);
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = source + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i) {
            const uint32_t pixel =
                code.bytes_per_pixel == 4 ? load_pixel<4>(row + i * 4) : load_pixel<3>(row + i * 3);
            if ((pixel & code.mask) == code.colour) {
                // With first_bit 3 and 100 bits per row, pixel 5 of row 2 is bit 208, the lowest
                // bit of byte 26.
                const uint64_t bit = row_bit + i;
                bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | 1u << (bit % 8));
            }
        }
    }
}

// Gives the same answers as first_row_of, but from recorded bits: rows means none, and *last is
// then not written. Bits between the end of a row's pixels and the start of the next row are not
// looked at.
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
        for (uint64_t r = rows - 1; r > found; --r)
            if (any_bit_set(bits, first_bit + r * bits_per_row, pixels)) {
                *last = r;
                break;
            }
    }
    return found;
}

void paint_marked_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                       uint8_t* target, int64_t step, PixelCode code, uint64_t pixels,
                       uint64_t rows) {
    if (pixels < narrow_row_pixels)
        return paint_marked_narrow_rows(bits, first_bit, bits_per_row, target, step, code, pixels,
                                        rows);
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = target + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i) {
            // Unmarked pixels are not stored to at all, unlike in paint, which rewrites every
            // target pixel.
            if (!is_marked(bits, row_bit + i))
                continue;
            uint8_t* pixel = row + i * code.bytes_per_pixel;
            // Clearing the masked bits first lets the colour be put in with a plain OR, while the
            // bits outside the mask, such as a fourth channel, keep their value.
            if (code.bytes_per_pixel == 4)
                store_pixel<4>(pixel, (load_pixel<4>(pixel) & ~code.mask) | code.colour);
            else
                store_pixel<3>(pixel, (load_pixel<3>(pixel) & ~code.mask) | code.colour);
        }
    }
}
