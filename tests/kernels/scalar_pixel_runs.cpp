// The reference loops of scalar_pixel_runs.h: a pixel is its bytes read least significant first.
#include "scalar_pixel_runs.h"

namespace {

// Going byte by byte needs no alignment and touches nothing past the pixel. Bytes 10, 20, 30 (hex)
// give 0x302010; `bytes` may be at most 4, or the shift would reach the width of the value.
uint32_t read_pixel(const uint8_t* at, uint32_t bytes) {
    uint32_t value = 0;
    for (uint32_t k = 0; k < bytes; ++k)
        value |= uint32_t{at[k]} << (8 * k);
    return value;
}

void write_pixel(uint8_t* at, uint32_t bytes, uint32_t value) {
    for (uint32_t k = 0; k < bytes; ++k)
        at[k] = static_cast<uint8_t>(value >> (8 * k));
}

// A colour with bits outside the mask can match no pixel, and a row of zero pixels never matches.
bool row_matches(const uint8_t* row, uint64_t pixels, PixelCode code) {
    for (uint64_t i = 0; i < pixels; ++i)
        if ((read_pixel(row + i * code.bytes_per_pixel, code.bytes_per_pixel) & code.mask) ==
            code.colour)
            return true;
    return false;
}

} // namespace

uint64_t scalar_find_matching_row(const uint8_t* first, int64_t step, uint64_t pixels,
                                  uint64_t rows, PixelCode code, uint64_t* last) {
    // `rows` doubles as the answer for no match, in which case `*last` is left unwritten.
    uint64_t found = rows;
    for (uint64_t r = 0; r < rows; ++r)
        if (row_matches(first + static_cast<int64_t>(r) * step, pixels, code)) {
            // With matches in rows 2 and 5, `found` stays 2 while `*last` moves on to 5.
            if (found == rows)
                found = r;
            if (last != nullptr)
                *last = r;
        }
    return found;
}

void scalar_paint_matching_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                                uint8_t* target, int64_t target_step, PixelCode target_code,
                                uint64_t pixels, uint64_t rows) {
    for (uint64_t r = 0; r < rows; ++r) {
        // The signed row number lets a negative step walk back through memory: at step -12, row 2
        // starts 24 bytes before row 0.
        const uint8_t* source_row = source + static_cast<int64_t>(r) * source_step;
        uint8_t* target_row = target + static_cast<int64_t>(r) * target_step;
        for (uint64_t i = 0; i < pixels; ++i) {
            const uint32_t pixel = read_pixel(source_row + i * source_code.bytes_per_pixel,
                                              source_code.bytes_per_pixel);
            if ((pixel & source_code.mask) != source_code.colour)
                continue;
            uint8_t* at = target_row + i * target_code.bytes_per_pixel;
            // Bits outside the mask survive: 0xAB123456 with mask 0x00FFFFFF and colour 0x00FF0000
            // becomes 0xABFF0000.
            const uint32_t old = read_pixel(at, target_code.bytes_per_pixel);
            write_pixel(at, target_code.bytes_per_pixel,
                        (old & ~target_code.mask) | target_code.colour);
        }
    }
}
