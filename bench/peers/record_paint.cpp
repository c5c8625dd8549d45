// The record road of the transfer: both images decoded into the record's buffers, painted there,
// and the target encoded back. The command streams instead; this is kept to measure the two
// side by side, and as a second, independent transfer for tests.
#include "record_paint.h"

#include "base/threads.h"

#include <algorithm>
#include <cstring>

namespace {

// Paints rows [first, end) of the overlap. Every value arrives as a parameter, not through the
// caller's variables: the byte stores into the target could alias those, which would make the
// compiler reload them for each pixel and keep the loop from vectorising.
void paint_rows(const Bitmap* source, Bitmap* target, uint64_t width, uint32_t colour,
                uint32_t colour_mask, uint64_t first, uint64_t end) {
    const uint64_t source_width = bitmap_width(source);
    const uint64_t target_width = bitmap_width(target);
    for (uint64_t y = first; y < end; ++y) {
        const uint8_t* source_row = source->pixels + y * source_width * 4;
        uint8_t* target_row = target->pixels + y * target_width * 4;
        for (uint64_t x = 0; x < width; ++x) {
            uint32_t source_pixel = 0;
            uint32_t target_pixel = 0;
            std::memcpy(&source_pixel, source_row + x * 4, 4);
            std::memcpy(&target_pixel, target_row + x * 4, 4);
            const uint32_t select = (source_pixel & colour_mask) == colour ? colour_mask : 0;
            target_pixel = (target_pixel & ~select) | (colour & select);
            std::memcpy(target_row + x * 4, &target_pixel, 4);
        }
    }
}

} // namespace

void paint_matching_pixels(const Bitmap* source, Bitmap* target, int32_t red, int32_t green,
                           int32_t blue) {
    // A value outside 0..255 equals no 8-bit channel.
    const auto in_range = [](int32_t value) { return value >= 0 && value <= 255; };
    if (!in_range(red) || !in_range(green) || !in_range(blue))
        return;
    // Only the overlap of the two images can change: both are anchored at the first stored row
    // and the first pixel of each row.
    const uint32_t width = std::min(bitmap_width(source), bitmap_width(target));
    const uint32_t height = std::min(bitmap_height(source), bitmap_height(target));

    // Each buffer pixel is compared and rewritten as one 32-bit word: red, green and blue under
    // `colour_mask`, alpha outside it. Every target pixel in the overlap is stored, with its own
    // colour where the source does not match; the unconditional store is what lets the loop
    // vectorise. Built from bytes, so the layout holds on any byte order.
    const uint8_t colour_bytes[4] = {static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                                     static_cast<uint8_t>(blue), 0};
    const uint8_t mask_bytes[4] = {0xFF, 0xFF, 0xFF, 0};
    uint32_t colour = 0;
    uint32_t colour_mask = 0;
    std::memcpy(&colour, colour_bytes, 4);
    std::memcpy(&colour_mask, mask_bytes, 4);

    // Every position is independent, so they are visited in memory order, row by row, in bands
    // of rows side by side.
    const uint64_t traffic = uint64_t{width} * height * 8;
    for_each_band(height, band_count(height, traffic), [=](uint64_t first, uint64_t end) {
        paint_rows(source, target, width, colour, colour_mask, first, end);
    });
}
