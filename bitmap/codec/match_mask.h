// match_mask.h - the mask of matches: one bit a pixel, bit b in byte b / 8 at bit b % 8 (the
// leftmost pixel lowest), each row of a piece's own mask rounded up to whole bytes. The kernels
// set it from a source and paint a target from it.
#pragma once

#include <cstdint>
#include <cstring>

// Bit `bit` of the mask, as 0 or 1.
[[gnu::always_inline]] inline uint32_t bit_at(const uint8_t* bits, uint64_t bit) {
    return static_cast<uint32_t>(bits[bit / 8] >> (bit % 8)) & 1;
}

inline bool is_marked(const uint8_t* bits, uint64_t bit) {
    return bit_at(bits, bit) != 0;
}

// Sets bit `bit` where `match` is 1 (0 or 1), without a branch.
inline void mark_if(uint8_t* bits, uint64_t bit, uint32_t match) {
    bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | match << (bit % 8));
}

inline void mark(uint8_t* bits, uint64_t bit) {
    mark_if(bits, bit, 1);
}

// Sets bits first .. first + count - 1: the whole bytes between the ends at once.
inline void mark_range(uint8_t* bits, uint64_t first, uint64_t count) {
    uint64_t bit = first;
    const uint64_t end = first + count;
    for (; bit < end && bit % 8 != 0; ++bit)
        mark(bits, bit);
    if (end - bit >= 8) {
        std::memset(bits + bit / 8, 0xFF, (end - bit) / 8);
        bit += (end - bit) / 8 * 8;
    }
    for (; bit < end; ++bit)
        mark(bits, bit);
}

// Sets bits first, first + 2, ... before first + count: a byte at a time between the ends.
inline void mark_every_other(uint8_t* bits, uint64_t first, uint64_t count) {
    const uint64_t end = first + count;
    uint64_t bit = first;
    for (; bit < end && bit % 8 > 1; bit += 2)
        mark(bits, bit);
    if (bit >= end)
        return;
    // bit % 8 is now 0 or 1: the bits of each whole byte from here that it sets.
    const uint64_t offset = bit % 8;
    const uint8_t every_other = offset == 0 ? 0x55 : 0xAA;
    uint64_t byte_start = bit - offset;
    for (; byte_start + 8 <= end; byte_start += 8)
        bits[byte_start / 8] = static_cast<uint8_t>(bits[byte_start / 8] | every_other);
    for (bit = byte_start + offset; bit < end; bit += 2)
        mark(bits, bit);
}

// Whether any of bits first .. first + count - 1 is set.
inline bool any_bit_set(const uint8_t* bits, uint64_t first, uint64_t count) {
    uint64_t bit = first;
    const uint64_t end = first + count;
    for (; bit < end && bit % 8 != 0; ++bit)
        if (is_marked(bits, bit))
            return true;
    // Whole bytes at a time between the ends.
    for (; bit + 8 <= end; bit += 8)
        if (bits[bit / 8] != 0)
            return true;
    for (; bit < end; ++bit)
        if (is_marked(bits, bit))
            return true;
    return false;
}

// The set bits of a byte. Not std::popcount, which without a popcnt instruction calls libgcc's
// __popcountdi2: the command and the library would then load libgcc_s.
inline uint32_t bits_set_in(uint8_t byte) {
    constexpr uint8_t in_nibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return uint32_t{in_nibble[byte & 0xF]} + in_nibble[byte >> 4];
}

// How many of bits first .. first + count - 1 are set.
inline uint64_t count_marked(const uint8_t* bits, uint64_t first, uint64_t count) {
    uint64_t bit = first;
    const uint64_t end = first + count;
    uint64_t marked = 0;
    for (; bit < end && bit % 8 != 0; ++bit)
        marked += bit_at(bits, bit);
    for (; bit + 8 <= end; bit += 8)
        marked += bits_set_in(bits[bit / 8]);
    for (; bit < end; ++bit)
        marked += bit_at(bits, bit);
    return marked;
}

// The bits of a row of `pixels` pixels in a mask of its own: whole bytes.
inline uint64_t mask_row_bits(uint64_t pixels) {
    return (pixels + 7) / 8 * 8;
}
