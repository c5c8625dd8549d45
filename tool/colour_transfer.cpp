#include "colour_transfer.h"

#include <algorithm>

int32_t parse_colour_argument(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Accumulated as a magnitude that stops growing once it passes the range.
    const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        magnitude = std::min(magnitude * 10 + (*text - '0'), limit);
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void paint_matching_pixels(const Bitmap* source, Bitmap* target, int32_t red, int32_t green,
                           int32_t blue) {
    // Only the overlap of the two images can change: both are anchored at the first stored row
    // and the first pixel of each row.
    const uint32_t width = std::min(bitmap_width(source), bitmap_width(target));
    const uint32_t height = std::min(bitmap_height(source), bitmap_height(target));
    // Every position is independent, so they are visited in memory order.
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t r = 0;
            uint8_t g = 0;
            uint8_t b = 0;
            bitmap_get_pixel(source, x, y, &r, &g, &b);
            if (r == red && g == green && b == blue)
                bitmap_set_pixel(target, x, y, r, g, b);
        }
    }
}
