// depth_checks.h - the transfer target's checks of the layouts that the record does not take
// (colour tables of 1 to 8 bits, 16-bit pixels, run-length sources), where the record's road
// cannot be the reference: its own small decoder of source pixels, apart from the module's, with
// the tests' model's decoder of run-length streams.
#pragma once

#include "codec/layout.h"
#include "colour-transfer/bitmap.h"
#include "run_length_model.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A target of a layout the record does not take (1 to 16 bits): every byte outside its pixels is
// unchanged, and a pixel that changed now has the colour (its new table entry, or its channels
// widened) where it had another before, with only its colour bits changed.
inline void check_painted_depths(const std::string& original, const std::string& written,
                                 const uint8_t colour[3]) {
    const auto* before = reinterpret_cast<const uint8_t*>(original.data());
    const auto* after = reinterpret_cast<const uint8_t*>(written.data());
    Layout layout;
    if (written.size() != original.size() ||
        read_header(before, original.size(), stream_max_pixels, &layout,
                    HeaderRules::stream_source) != BITMAP_OK ||
        layout.bits_per_pixel > 16)
        std::abort();
    const uint64_t depth = layout.bits_per_pixel;
    const uint64_t stride = row_stride(layout.bits_per_pixel, layout.width);
    std::string rest = written;
    const auto colour_of = [&](const uint8_t* bytes, uint64_t bit, uint32_t* rgb) {
        if (depth <= 8) {
            const uint32_t index = bytes[bit / 8] >> (8 - depth - bit % 8) & ((1u << depth) - 1);
            if (index >= layout.table_entries)
                return false;
            const uint8_t* entry =
                bytes + layout.table_offset + uint64_t{index} * layout.table_entry_bytes;
            *rgb = uint32_t{entry[2]} << 16 | uint32_t{entry[1]} << 8 | entry[0];
            return true;
        }
        const uint32_t word = read_le(2, bit / 8, bytes);
        *rgb = 0;
        for (uint32_t c = 0; c < 3; ++c)
            *rgb = *rgb << 8 | widen_channel(word >> layout.colour_shift[c] &
                                                 ((1u << layout.channel_bits[c]) - 1),
                                             layout.channel_bits[c]);
        return true;
    };
    const uint32_t wanted = uint32_t{colour[0]} << 16 | uint32_t{colour[1]} << 8 | colour[2];
    for (uint64_t row = 0; row < layout.height && layout.width != 0; ++row)
        for (uint64_t x = 0; x < layout.width; ++x) {
            const uint64_t bit = (layout.pixel_offset + row * stride) * 8 + x * depth;
            uint32_t old_rgb = 0;
            uint32_t new_rgb = 0;
            const bool had = colour_of(before, bit, &old_rgb);
            const uint64_t first = bit / 8;
            // The pixel's own bits within its byte (or the colour bits of a 16-bit pixel).
            uint32_t own = 0;
            if (depth <= 8) {
                own = ((1u << depth) - 1) << (8 - depth - bit % 8);
            } else {
                for (uint32_t c = 0; c < 3; ++c)
                    own |= ((1u << layout.channel_bits[c]) - 1) << layout.colour_shift[c];
            }
            const uint32_t old_bits =
                (depth <= 8 ? before[first] : read_le(2, first, before)) & own;
            const uint32_t new_bits = (depth <= 8 ? after[first] : read_le(2, first, after)) & own;
            if (old_bits != new_bits && (!colour_of(after, bit, &new_rgb) || new_rgb != wanted ||
                                         (had && old_rgb == wanted)))
                std::abort();
            // Its own bits are checked; every other bit is compared below.
            for (uint64_t k = 0; k < (depth <= 8 ? 1u : 2u); ++k) {
                const uint32_t mask = own >> (8 * k) & 0xFF;
                rest[first + k] = static_cast<char>(
                    (static_cast<uint8_t>(rest[first + k]) & ~mask) | (before[first + k] & mask));
            }
        }
    // Every bit that is not a pixel's colour bit (fill, alpha, headers) must be the target's.
    if (rest != original)
        std::abort();
}

// The colours of a file's pixels as 0xRRGGBB, picture row 0 first, -1 where a pixel has none (an
// index past the table, a pixel a run-length stream never sets): decoded here from the format,
// with only the header's fields taken from the module.
inline std::vector<int64_t> decoded_colours(const std::string& file, const Layout& layout,
                                            bool* ends_short = nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    const uint64_t width = layout.width;
    const uint64_t height = layout.height;
    const uint64_t depth = layout.bits_per_pixel;
    std::vector<int64_t> colours(width * height, -1);
    const auto entry = [&](uint32_t index) -> int64_t {
        if (index >= layout.table_entries)
            return -1;
        const uint8_t* at =
            bytes + layout.table_offset + uint64_t{index} * layout.table_entry_bytes;
        return int64_t{at[2]} << 16 | int64_t{at[1]} << 8 | at[0];
    };
    if (layout.kind == PixelKind::rle8 || layout.kind == PixelKind::rle4) {
        const bool four = layout.kind == PixelKind::rle4;
        decode_run_length_stream(
            bytes, layout.pixel_offset, layout.stream_end, four, width, height,
            [&](uint64_t x, uint64_t y, uint32_t index) { colours[y * width + x] = entry(index); });
        // Whether it is whole, reaching the picture's end or ended by its end-of-picture code,
        // is read to the end of the file.
        if (ends_short != nullptr)
            *ends_short =
                !decode_run_length_stream(bytes, layout.pixel_offset, file.size(), four, width,
                                          height, [](uint64_t, uint64_t, uint32_t) {});
        return colours;
    }
    const uint64_t stride = row_stride(layout.bits_per_pixel, layout.width);
    for (uint64_t y = 0; y < height; ++y) {
        const uint64_t row = layout.top_down != 0 ? height - 1 - y : y;
        for (uint64_t x = 0; x < width; ++x) {
            const uint64_t bit = (layout.pixel_offset + row * stride) * 8 + x * depth;
            if (depth <= 8) {
                colours[y * width + x] =
                    entry(bytes[bit / 8] >> (8 - depth - bit % 8) & ((1u << depth) - 1));
                continue;
            }
            const uint32_t word = read_le(static_cast<uint32_t>(depth / 8), bit / 8, bytes);
            int64_t rgb = 0;
            for (uint32_t c = 0; c < 3; ++c)
                rgb = rgb << 8 | widen_channel(word >> layout.colour_shift[c] &
                                                   ((1u << layout.channel_bits[c]) - 1),
                                               layout.channel_bits[c]);
            colours[y * width + x] = rgb;
        }
    }
    return colours;
}

// Where the source or the target has a layout that the record does not take: the run's status
// and output against the decoded source. Every source pixel of the colour inside the overlap is
// of the colour in the output; a refusal for the colour has such a pixel to paint; a run-length
// target is refused, and so is a run-length source whose stream's bytes run out before its last
// pixel without an end-of-picture code.
inline void check_every_match(const std::string& source, const std::string& target,
                              const std::string& written, BitmapStatus streamed,
                              const uint8_t colour[3]) {
    Layout s;
    Layout t;
    const auto* source_bytes = reinterpret_cast<const uint8_t*>(source.data());
    const auto* target_bytes = reinterpret_cast<const uint8_t*>(target.data());
    if (read_header(source_bytes, source.size(), stream_max_pixels, &s,
                    HeaderRules::stream_source) != BITMAP_OK ||
        read_header(target_bytes, target.size(), stream_max_pixels, &t,
                    HeaderRules::stream_source) != BITMAP_OK)
        return;
    if (s.bits_per_pixel > 16 && t.bits_per_pixel > 16)
        return; // the record's road is the reference
    // Small images only: the decoder here holds every pixel.
    if (uint64_t{s.width} * s.height > (1u << 20) || uint64_t{t.width} * t.height > (1u << 20))
        return;
    if (is_run_length(t.kind)) {
        // Refused, unless the source's first pass, which comes before the target is opened,
        // refused the source.
        const bool source_first = is_run_length(s.kind) && streamed == BITMAP_TRUNCATED_PIXEL_ARRAY;
        if (streamed != BITMAP_UNSUPPORTED_COMPRESSION && !source_first)
            std::abort();
        return;
    }
    bool ends_short = false;
    const std::vector<int64_t> source_colours = decoded_colours(source, s, &ends_short);
    // A run-length stream whose bytes run out before the picture's last pixel, without the code
    // that ends a picture early, is refused, whatever the colour, and only such a stream.
    if (ends_short != (streamed == BITMAP_TRUNCATED_PIXEL_ARRAY))
        std::abort();
    if (streamed != BITMAP_OK && streamed != BITMAP_COLOUR_NOT_IN_PALETTE &&
        streamed != BITMAP_COLOUR_NOT_REPRESENTABLE && streamed != BITMAP_ERROR_READING_FILE)
        return; // refusals of other kinds are checked with the record's
    const int64_t wanted = int64_t{colour[0]} << 16 | int64_t{colour[1]} << 8 | colour[2];
    const uint64_t width = std::min(s.width, t.width);
    const uint64_t height = std::min(s.height, t.height);
    bool any = false;
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            any = any || source_colours[y * s.width + x] == wanted;
    if (streamed == BITMAP_COLOUR_NOT_IN_PALETTE || streamed == BITMAP_COLOUR_NOT_REPRESENTABLE) {
        if (!any || t.bits_per_pixel > 16)
            std::abort();
        return;
    }
    if (streamed != BITMAP_OK)
        return;
    const std::vector<int64_t> painted = decoded_colours(written, t);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            if (source_colours[y * s.width + x] == wanted && painted[y * t.width + x] != wanted)
                std::abort();
}

} // namespace
