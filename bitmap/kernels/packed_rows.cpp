// The stream's codec for pixels of 1 to 16 bits: colour-table indices and 16-bit bit fields,
// matched into a mask and painted from it.
#include "kernels/packed_rows.h"

#include "codec/match_mask.h"
#include "kernels/kernel_table.h"

namespace {

// Index i of a row of `bits`-bit indices, the leftmost in the highest bits of each byte.
template <uint32_t bits>
[[gnu::always_inline]] inline uint32_t index_at(const uint8_t* row, uint64_t i) {
    if constexpr (bits == 8)
        return row[i];
    constexpr uint32_t per_byte = 8 / bits;
    const uint32_t shift = 8 - bits - static_cast<uint32_t>(i % per_byte) * bits;
    return (row[i / per_byte] >> shift) & ((1u << bits) - 1);
}

// For pixels of fewer than 8 bits: the bits of a byte that the pixels of `marks` take, pixel k
// (the leftmost first) marked by bit k.
template <uint32_t bits> constexpr uint8_t pixel_bits(uint32_t marks) {
    constexpr uint32_t per_byte = 8 / bits;
    uint32_t byte = 0;
    for (uint32_t k = 0; k < per_byte; ++k)
        if ((marks >> k & 1) != 0)
            byte |= ((1u << bits) - 1) << (8 - bits - k * bits);
    return static_cast<uint8_t>(byte);
}

template <uint32_t bits> struct PixelBits {
    uint8_t of[1u << (8 / bits)] = {};
    constexpr PixelBits() {
        for (uint32_t marks = 0; marks < (1u << (8 / bits)); ++marks)
            of[marks] = pixel_bits<bits>(marks);
    }
};

// Paints a row of indices of fewer than 8 bits whose marks start on a byte, a byte of pixels at
// a time: the painted bits are those of the marked pixels but those whose index already has the
// colour (byte_matches), which keep it. Up to the last whole eight pixels: how many it went
// through.
template <uint32_t bits>
uint64_t paint_index_bytes(const uint8_t* marks, uint8_t* row, const PackedCode& code,
                           uint64_t pixels) {
    constexpr uint32_t per_byte = 8 / bits;
    static constexpr PixelBits<bits> pixel_bits_of;
    // The index in every pixel of a byte.
    const auto filled = static_cast<uint8_t>(code.index * (255 / ((1u << bits) - 1)));
    // A byte of marks a time: the `bits` bytes of its eight pixels, all skipped where it is 0.
    const uint64_t whole = pixels / 8;
    for (uint64_t m = 0; m < whole; ++m) {
        const uint32_t group = marks[m];
        if (group == 0)
            continue;
        for (uint32_t t = 0; t < bits; ++t) {
            const uint32_t byte_marks = (group >> (t * per_byte)) & ((1u << per_byte) - 1);
            const uint64_t at = m * bits + t;
            const auto painted = static_cast<uint8_t>(
                pixel_bits_of.of[byte_marks] & ~pixel_bits_of.of[code.byte_matches[row[at]]]);
            row[at] = static_cast<uint8_t>((row[at] & ~painted) | (filled & painted));
        }
    }
    return whole * 8;
}

// A row whose marks start on a byte, a byte of marks at a time: for 8-bit indices from eight
// table lookups, for fewer bits from byte_matches of each byte of pixels.
template <uint32_t bits>
void mark_index_bytes(const KernelTable& kernels, const uint8_t* row, const PackedCode& code,
                      uint64_t pixels, uint8_t* out) {
    if constexpr (bits == 8) {
        // One index of the colour, as a table most often has: compared.
        uint64_t i =
            code.matching == 1
                ? kernels.mark_one_index(row, static_cast<uint8_t>(code.index), pixels, out)
                : 0;
        for (; i + 8 <= pixels; i += 8) {
            uint32_t byte = 0;
            for (uint32_t k = 0; k < 8; ++k)
                byte |= uint32_t{code.matches[row[i + k]]} << k;
            out[i / 8] |= static_cast<uint8_t>(byte);
        }
        for (; i < pixels; ++i)
            if (code.matches[row[i]])
                mark(out, i);
    } else {
        // A byte of marks from the `bits` bytes of its eight pixels, stored once.
        const uint64_t whole = pixels / 8;
        for (uint64_t k = 0; k < whole; ++k) {
            uint32_t byte = 0;
            for (uint32_t t = 0; t < bits; ++t)
                byte |= uint32_t{code.byte_matches[row[k * bits + t]]} << (t * (8 / bits));
            out[k] = static_cast<uint8_t>(out[k] | byte);
        }
        for (uint64_t i = whole * 8; i < pixels; ++i)
            if (code.matches[index_at<bits>(row, i)])
                mark(out, i);
    }
}

template <uint32_t bits>
void mark_index_rows(const KernelTable& kernels, const uint8_t* source, int64_t step,
                     const PackedCode& code, uint64_t pixels, uint64_t rows, uint8_t* marks,
                     uint64_t first_bit, uint64_t bits_per_row) {
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = source + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        if (row_bit % 8 == 0) {
            mark_index_bytes<bits>(kernels, row, code, pixels, marks + row_bit / 8);
            continue;
        }
        for (uint64_t i = 0; i < pixels; ++i)
            if (code.matches[index_at<bits>(row, i)])
                mark(marks, row_bit + i);
    }
}

template <uint32_t bits>
void paint_index_rows(const KernelTable& kernels, const uint8_t* marks, uint64_t first_bit,
                      uint64_t bits_per_row, uint8_t* target, int64_t step, const PackedCode& code,
                      uint64_t pixels, uint64_t rows) {
    constexpr uint32_t per_byte = 8 / bits;
    constexpr uint32_t low = (1u << bits) - 1;
    const auto index = static_cast<uint8_t>(code.index);
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = target + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        uint64_t i = 0;
        if (row_bit % 8 == 0) {
            if constexpr (bits == 8) {
                if (code.matching == 1)
                    i = kernels.paint_one_index(marks + row_bit / 8, row, index, pixels);
            } else {
                i = paint_index_bytes<bits>(marks + row_bit / 8, row, code, pixels);
            }
        }
        for (; i < pixels; ++i) {
            // Eight pixels without a mark at once.
            if ((row_bit + i) % 8 == 0 && i + 8 <= pixels && marks[(row_bit + i) / 8] == 0) {
                i += 7;
                continue;
            }
            if (!is_marked(marks, row_bit + i) || code.matches[index_at<bits>(row, i)])
                continue;
            const uint32_t shift = 8 - bits - static_cast<uint32_t>(i % per_byte) * bits;
            uint8_t& byte = row[i / per_byte];
            byte = static_cast<uint8_t>((byte & ~(low << shift)) | code.index << shift);
        }
    }
}

} // namespace

void mark_packed_rows(const uint8_t* source, int64_t step, const PackedCode& code, uint64_t pixels,
                      uint64_t rows, uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row) {
    mark_packed_rows_with(kernels(), source, step, code, pixels, rows, bits, first_bit,
                          bits_per_row);
}

void mark_packed_rows_with(const KernelTable& kernels, const uint8_t* source, int64_t step,
                           const PackedCode& code, uint64_t pixels, uint64_t rows, uint8_t* bits,
                           uint64_t first_bit, uint64_t bits_per_row) {
    switch (code.bits) {
    case 1:
        return mark_index_rows<1>(kernels, source, step, code, pixels, rows, bits, first_bit,
                                  bits_per_row);
    case 2:
        return mark_index_rows<2>(kernels, source, step, code, pixels, rows, bits, first_bit,
                                  bits_per_row);
    case 4:
        return mark_index_rows<4>(kernels, source, step, code, pixels, rows, bits, first_bit,
                                  bits_per_row);
    case 8:
        return mark_index_rows<8>(kernels, source, step, code, pixels, rows, bits, first_bit,
                                  bits_per_row);
    default:
        break;
    }
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = source + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i)
            if ((read_le(2, i * 2, row) & code.mask) == code.colour)
                mark(bits, row_bit + i);
    }
}

void paint_packed_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                       uint8_t* target, int64_t step, const PackedCode& code, uint64_t pixels,
                       uint64_t rows) {
    paint_packed_rows_with(kernels(), bits, first_bit, bits_per_row, target, step, code, pixels,
                           rows);
}

void paint_packed_rows_with(const KernelTable& kernels, const uint8_t* bits, uint64_t first_bit,
                            uint64_t bits_per_row, uint8_t* target, int64_t step,
                            const PackedCode& code, uint64_t pixels, uint64_t rows) {
    switch (code.bits) {
    case 1:
        return paint_index_rows<1>(kernels, bits, first_bit, bits_per_row, target, step, code,
                                   pixels, rows);
    case 2:
        return paint_index_rows<2>(kernels, bits, first_bit, bits_per_row, target, step, code,
                                   pixels, rows);
    case 4:
        return paint_index_rows<4>(kernels, bits, first_bit, bits_per_row, target, step, code,
                                   pixels, rows);
    case 8:
        return paint_index_rows<8>(kernels, bits, first_bit, bits_per_row, target, step, code,
                                   pixels, rows);
    default:
        break;
    }
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = target + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i)
            if (is_marked(bits, row_bit + i))
                write_le(2, row + i * 2, (read_le(2, i * 2, row) & ~code.mask) | code.colour);
    }
}
