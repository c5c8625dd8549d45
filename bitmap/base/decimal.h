// decimal.h - the strict decimal numbers that the module reads from the environment and from
// paths: digits alone, at least one, no sign or white space.
#pragma once

#include <algorithm>
#include <cstdint>

// False for any other text. The value stops growing at `limit`, so that a long number cannot
// wrap around: a caller tells a value beyond its range by a value above it.
inline bool parse_decimal(const char* text, uint64_t limit, uint64_t* value) {
    if (*text == '\0')
        return false;
    uint64_t number = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        number = std::min(number * 10 + static_cast<uint64_t>(*digit - '0'), limit);
    }
    *value = number;
    return true;
}
