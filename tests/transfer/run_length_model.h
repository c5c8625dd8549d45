// run_length_model.h - the one decoder of RLE8 and RLE4 streams that the tests' model and the
// fuzz targets' checks share, written from the format apart from the module's code.
#pragma once

#include <cstdint>

// Decodes the stream in bytes[start .. end - 1] of a picture of width x height, bottom row first,
// and calls set(x, y, index) for each pixel it sets inside the picture; a run or a delta past a
// row or the last row is clipped there. It stops at an end-of-picture escape, after the last row,
// or at the end of the bytes; a pixel it never sets is left to the caller. Returns whether the
// stream is whole: it reached the picture's last pixel (set or moved past), or its end-of-picture
// code ended the picture early, as a move past the last row would. ImageMagick and Pillow both
// refuse a stream whose bytes, read to the end of the file, run out before either.
template <typename Set>
bool decode_run_length_stream(const uint8_t* bytes, uint64_t start, uint64_t end, bool four,
                              uint64_t width, uint64_t height, Set set) {
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t at = start;
    const auto put = [&](uint32_t index) {
        if (x < width && y < height)
            set(x, y, index);
        ++x;
    };
    const auto reached = [&] { return y >= height || (y + 1 == height && x >= width); };
    while (at + 1 < end && y < height) {
        const uint32_t count = bytes[at];
        const uint32_t value = bytes[at + 1];
        at += 2;
        if (count != 0) {
            // A run: RLE4 alternates the value's two indices, the high one first.
            for (uint32_t i = 0; i < count; ++i)
                put(!four ? value : i % 2 == 0 ? value >> 4 : value & 15);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return true;
        } else if (value == 2) {
            if (at + 1 >= end)
                return reached();
            x += bytes[at];
            y += bytes[at + 1];
            at += 2;
        } else {
            // An absolute run of `value` indices, padded to a 16-bit word; one that the end of
            // the bytes cuts ends the stream after the indices it holds.
            const bool cut = at + (four ? (value + 1) / 2 : value) > end;
            for (uint32_t i = 0; i < value && at + (four ? i / 2 : i) < end; ++i) {
                const uint32_t byte = bytes[at + (four ? i / 2 : i)];
                put(!four ? byte : i % 2 == 0 ? byte >> 4 : byte & 15);
            }
            if (cut)
                return reached();
            at += uint64_t{((four ? (value + 1) / 2 : value) + 1) / 2} * 2;
        }
    }
    return reached();
}
