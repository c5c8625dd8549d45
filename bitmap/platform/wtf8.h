// wtf8.h - names as Windows holds them (UTF-16, where a surrogate may stand unpaired) in bytes:
// WTF-8, which is UTF-8 for every valid name and encodes a lone surrogate as UTF-8 would encode
// its code point, so that every name survives the way from the command line to the API. Header
// only: the command's Windows entry and the Windows platform layer both use it. `Unit` is any
// 16-bit code unit type (wchar_t on Windows, char16_t in tests).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

// WTF-8 to UTF-16, ending in a zero, in `wide` (`capacity` units), with its length in *length.
// False with EILSEQ for bytes that no WTF-8 encoder writes (overlong forms, stray continuation
// bytes, beyond U+10FFFF), ENAMETOOLONG where it does not fit.
template <typename Unit>
bool decode_wtf8(const char* text, Unit* wide, size_t capacity, size_t* length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t out = 0;
    while (*bytes != 0) {
        const unsigned char lead = *bytes++;
        uint32_t point = lead;
        int continuation = 0;
        uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            point = lead & 0x1F;
            continuation = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            point = lead & 0x0F;
            continuation = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            point = lead & 0x07;
            continuation = 3;
            minimum = 0x10000;
        } else if (lead >= 0x80) {
            errno = EILSEQ;
            return false;
        }
        for (int i = 0; i < continuation; ++i, ++bytes) {
            if ((*bytes & 0xC0) != 0x80) {
                errno = EILSEQ;
                return false;
            }
            point = point << 6 | (*bytes & 0x3F);
        }
        if (point < minimum || point > 0x10FFFF) {
            errno = EILSEQ;
            return false;
        }
        const size_t units = point >= 0x10000 ? 2 : 1;
        if (out + units >= capacity) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (units == 2) {
            point -= 0x10000;
            wide[out++] = static_cast<Unit>(0xD800 | point >> 10);
            wide[out++] = static_cast<Unit>(0xDC00 | (point & 0x3FF));
        } else {
            wide[out++] = static_cast<Unit>(point);
        }
    }
    wide[out] = 0;
    *length = out;
    return true;
}

// UTF-16, ending in a zero, to WTF-8 in `text` (`capacity` bytes): a surrogate pair is one code
// point, a lone surrogate is kept as itself. False with ENAMETOOLONG where it does not fit.
template <typename Unit> bool encode_wtf8(const Unit* wide, char* text, size_t capacity) {
    size_t out = 0;
    for (size_t i = 0; wide[i] != 0; ++i) {
        uint32_t point = static_cast<uint16_t>(wide[i]);
        const uint32_t next = static_cast<uint16_t>(wide[i + 1]);
        if (point >= 0xD800 && point < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        }
        const size_t units = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
        if (out + units >= capacity) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (units == 1) {
            text[out++] = static_cast<char>(point);
            continue;
        }
        constexpr unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
        text[out++] = static_cast<char>(leads[units] | point >> (6 * (units - 1)));
        for (size_t shift = units - 1; shift-- > 0;)
            text[out++] = static_cast<char>(0x80 | ((point >> (6 * shift)) & 0x3F));
    }
    text[out] = 0;
    return true;
}

// The bytes that `wide` takes in WTF-8, with its terminating zero.
template <typename Unit> size_t wtf8_size(const Unit* wide) {
    size_t size = 1;
    for (size_t i = 0; wide[i] != 0; ++i) {
        const uint32_t point = static_cast<uint16_t>(wide[i]);
        const uint32_t next = static_cast<uint16_t>(wide[i + 1]);
        if (point >= 0xD800 && point < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            size += 4;
            ++i;
        } else {
            size += point < 0x80 ? 1 : point < 0x800 ? 2 : 3;
        }
    }
    return size;
}
