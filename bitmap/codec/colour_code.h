// colour_code.h - one colour as each layout holds it: the bits under a 24- or 32-bit pixel's
// masks, the indices of a colour table whose entry is the colour, or a 16-bit value under masks
// of 1 to 8 bits a channel. The kernels compare and paint pixels against these codes.
#pragma once

#include "codec/layout.h"

#include <cstdint>

// A layout's colour bits. A pixel is its bytes_per_pixel bytes read as a little-endian number;
// its colour is the bits under `mask`, and `colour` is one colour encoded there.
struct PixelCode {
    uint32_t bytes_per_pixel; // 3 or 4
    uint32_t mask;            // the red, green and blue masks together
    uint32_t colour;          // the colour, under `mask`
};

PixelCode pixel_code(const Layout* layout, uint8_t red, uint8_t green, uint8_t blue);

// The colour as one layout of 1 to 16 bits holds it.
struct PackedCode {
    uint32_t bits = 0;      // bits a pixel: 1, 2, 4, 8 or 16
    bool holds = false;     // the layout can hold the colour: a table entry, or a 16-bit value
    bool matches[256] = {}; // indices: those whose table entry is the colour
    uint32_t index = 0;     // indices: the first of them, which a painted pixel takes
    // Indices below 8 bits: for each byte of pixels, the bits of those that match, the leftmost
    // pixel lowest.
    uint8_t byte_matches[256] = {};
    uint32_t matching = 0; // indices: how many match
    uint32_t mask = 0;     // 16 bits: the colour bits
    uint32_t colour = 0;   // 16 bits: the colour under them
};

// The colour in a 16-bit layout: each channel takes the one value that widens to it
// (widen_channel), and a channel with none leaves the colour out of reach.
PackedCode sixteen_bit_code(const Layout& layout, uint8_t red, uint8_t green, uint8_t blue);

// The colour among the indices of a colour table of `entries` entries (blue, green, red and, but
// under the core header, a reserved byte that is ignored), `entry_bytes` apart. An index past
// the table has no colour.
PackedCode index_code(uint32_t bits, const uint8_t* table, uint32_t entries, uint32_t entry_bytes,
                      uint8_t red, uint8_t green, uint8_t blue);

// Whether a pixel whose bits are all zero has the colour already, in a layout of `kind` whose
// code is `direct` (24 and 32 bits) or `packed`: black under masks, or an index whose table
// entry is the colour. Never for a run-length layout, which is not painted.
bool zero_has_colour(PixelKind kind, const PixelCode& direct, const PackedCode& packed);
