// The colour's code in each layout: under 24- and 32-bit masks, among a colour table's indices,
// and under 16-bit masks, where each channel must take the one value that widens to it.
#include "codec/colour_code.h"

PixelCode pixel_code(const Layout* layout, uint8_t red, uint8_t green, uint8_t blue) {
    const uint8_t colour[3] = {red, green, blue};
    PixelCode code{layout->bits_per_pixel / 8, 0, 0};
    for (uint32_t c = 0; c < 3; ++c) {
        code.mask |= uint32_t{0xFF} << layout->colour_shift[c];
        code.colour |= uint32_t{colour[c]} << layout->colour_shift[c];
    }
    return code;
}

PackedCode sixteen_bit_code(const Layout& layout, uint8_t red, uint8_t green, uint8_t blue) {
    const uint8_t colour[3] = {red, green, blue};
    PackedCode code;
    code.bits = 16;
    code.holds = true;
    for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t bits = layout.channel_bits[c];
        // Widening is one to one, so at most one value gives the channel.
        bool found = false;
        for (uint32_t value = 0; value < (1u << bits) && !found; ++value)
            if (widen_channel(value, bits) == colour[c]) {
                found = true;
                code.colour |= value << layout.colour_shift[c];
            }
        code.mask |= ((1u << bits) - 1) << layout.colour_shift[c];
        code.holds = code.holds && found;
    }
    if (!code.holds) {
        // Out of reach: no pixel matches.
        code.mask = 0;
        code.colour = 1;
    }
    return code;
}

PackedCode index_code(uint32_t bits, const uint8_t* table, uint32_t entries, uint32_t entry_bytes,
                      uint8_t red, uint8_t green, uint8_t blue) {
    PackedCode code;
    code.bits = bits;
    for (uint32_t i = entries; i-- > 0;) {
        const uint8_t* entry = table + uint64_t{i} * entry_bytes;
        if (entry[0] == blue && entry[1] == green && entry[2] == red) {
            code.matches[i] = true;
            code.index = i;
            code.holds = true;
            ++code.matching;
        }
    }
    if (bits < 8) {
        const uint32_t per_byte = 8 / bits;
        for (uint32_t byte = 0; byte < 256; ++byte)
            for (uint32_t k = 0; k < per_byte; ++k)
                if (code.matches[(byte >> (8 - bits - k * bits)) & ((1u << bits) - 1)])
                    code.byte_matches[byte] =
                        static_cast<uint8_t>(code.byte_matches[byte] | 1u << k);
    }
    return code;
}

bool zero_has_colour(PixelKind kind, const PixelCode& direct, const PackedCode& packed) {
    switch (kind) {
    case PixelKind::direct:
        return direct.colour == 0;
    case PixelKind::sixteen:
        return packed.colour == 0;
    case PixelKind::indexed:
        return packed.matches[0];
    default:
        return false;
    }
}
