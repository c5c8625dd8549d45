// The row codecs: how pixels are read and written where they lie in a file's layout. For the
// record, the walk over the pixel array and its decoding and encoding visitors, with fast paths
// per depth; for the streaming transfer, matching and painting runs of pixels in their own
// layout, under the colour masks, without decoding them.
#include "codec.h"

#include "bands.h"
#include "buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The bytes that a pixel of this depth has follow the standard order.
bool is_standard_mapping(const Bitmap* bitmap) {
    return bitmap->byte_aligned != 0 &&
           std::equal(bitmap->buffer_byte, bitmap->buffer_byte + bitmap->bits_per_pixel / 8,
                      standard_buffer_byte);
}

// Any visitor, called through its pointer, over picture rows first_row .. end_row - 1.
void walk_rows(Bitmap* bitmap, ChannelVisitor visit, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint32_t stride =
        static_cast<uint32_t>(row_stride(bitmap->bits_per_pixel, bitmap->width));
    for (uint32_t y = first_row; y < end_row; ++y) {
        const uint32_t row_index = y * bitmap->width;
        const uint32_t row_position = bitmap->pixel_offset + stored_row(bitmap, y) * stride;
        for (uint32_t x = 0; x < bitmap->width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(bitmap, row_index + x, row_position + x * bytes_per_pixel, k);
    }
}

void decode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    bitmap->pixels[uint64_t{index} * 4 + standard_buffer_byte[k]] =
        bitmap->file_bytes[uint64_t{position} + k];
    if (k == 2 && bitmap->bits_per_pixel == 24)
        bitmap->pixels[uint64_t{index} * 4 + 3] = 0;
}

// The fourth byte of a 32-bit pixel is kept as the file has it. Byte stores that skip every
// fourth byte do not vectorise, so on a little-endian machine a 32-bit pixel is rewritten as one
// word, at its first byte, with its fourth byte read back from the file.
void encode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    uint8_t* pixel = bitmap->file_bytes + uint64_t{position};
    const uint8_t* colours = bitmap->pixels + uint64_t{index} * 4;
    if (std::endian::native == std::endian::little && bitmap->bits_per_pixel == 32) {
        if (k == 0) {
            // Buffer red, green, blue, fourth as a word; the file wants blue, green, red.
            uint32_t word = 0;
            uint32_t colour = 0;
            std::memcpy(&word, pixel, 4);
            std::memcpy(&colour, colours, 4);
            word = (word & 0xFF000000u) | (colour & 0xFFu) << 16 | (colour & 0xFF00u) |
                   (colour >> 16 & 0xFFu);
            std::memcpy(pixel, &word, 4);
        }
        return;
    }
    if (standard_buffer_byte[k] != fourth_buffer_byte)
        pixel[k] = colours[standard_buffer_byte[k]];
}

// The walk, specialised for a depth and a visitor known at compile time, so that the visitor is
// inlined and the loop over a row vectorises. Each row is handed to the visitor as a view of the
// record whose two buffers start at that row, so that index and position are small offsets
// within the row: the visitor's addresses are the same, but the compiler can see that they
// advance by a fixed step and never wrap.
template <uint32_t bytes_per_pixel, ChannelVisitor visit>
[[gnu::always_inline]] inline void walk_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    // The visitors write through byte pointers, which may alias anything; private copies of the
    // record let the compiler keep its fields in registers.
    const Bitmap view = *bitmap;
    const uint64_t stride = row_stride(view.bits_per_pixel, view.width);
    // A loaded record always passes this test; made here, it lets the compiler prove that
    // x * bytes_per_pixel does not wrap.
    if (view.width > max_row_bits / (uint64_t{bytes_per_pixel} * 8)) {
        walk_rows(bitmap, visit, first_row, end_row);
        return;
    }
    for (uint32_t y = first_row; y < end_row; ++y) {
        Bitmap row = view;
        row.file_bytes = view.file_bytes + view.pixel_offset + stored_row(&view, y) * stride;
        row.pixels = view.pixels + uint64_t{y} * view.width * 4;
        for (uint32_t x = 0; x < view.width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(&row, x, x * bytes_per_pixel, k);
    }
}

template <ChannelVisitor visit>
[[gnu::always_inline]] inline void walk_by_depth(Bitmap* bitmap, uint32_t first_row,
                                                 uint32_t end_row) {
    if (bitmap->bits_per_pixel == 32)
        walk_rows<4, visit>(bitmap, first_row, end_row);
    else
        walk_rows<3, visit>(bitmap, first_row, end_row);
}

#if defined(__x86_64__)
// The same walks compiled for AVX2 as well, and chosen at run time: moving 3-byte pixels to
// 4-byte ones needs byte shuffles that baseline x86-64 lacks, so that build runs them a byte at
// a time.
template <ChannelVisitor visit>
[[gnu::target("avx2")]] void walk_by_depth_avx2(Bitmap* bitmap, uint32_t first_row,
                                                uint32_t end_row) {
    walk_by_depth<visit>(bitmap, first_row, end_row);
}
#endif

template <ChannelVisitor visit>
void walk_fastest(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        walk_by_depth_avx2<visit>(bitmap, first_row, end_row);
        return;
    }
#endif
    walk_by_depth<visit>(bitmap, first_row, end_row);
}

// Layouts whose colour masks lie off byte boundaries: each pixel is read as one little-endian
// number and its colours taken out, or put back under their masks, bit for bit. Bits outside
// the three masks are never changed.
void decode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint64_t stride = row_stride(bitmap->bits_per_pixel, bitmap->width);
    for (uint32_t y = first_row; y < end_row; ++y) {
        const uint8_t* file_row =
            bitmap->file_bytes + bitmap->pixel_offset + stored_row(bitmap, y) * stride;
        uint8_t* buffer_row = bitmap->pixels + uint64_t{y} * bitmap->width * 4;
        for (uint64_t x = 0; x < bitmap->width; ++x) {
            const uint32_t word =
                read_le(bytes_per_pixel, static_cast<uint32_t>(x * bytes_per_pixel), file_row);
            for (uint32_t c = 0; c < 3; ++c)
                buffer_row[x * 4 + c] = static_cast<uint8_t>(word >> bitmap->colour_shift[c]);
            buffer_row[x * 4 + 3] = 0;
        }
    }
}

void encode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint64_t stride = row_stride(bitmap->bits_per_pixel, bitmap->width);
    for (uint32_t y = first_row; y < end_row; ++y) {
        uint8_t* file_row =
            bitmap->file_bytes + bitmap->pixel_offset + stored_row(bitmap, y) * stride;
        const uint8_t* buffer_row = bitmap->pixels + uint64_t{y} * bitmap->width * 4;
        for (uint64_t x = 0; x < bitmap->width; ++x) {
            uint8_t* pixel = file_row + x * bytes_per_pixel;
            uint32_t word = read_le(bytes_per_pixel, 0, pixel);
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t mask = uint32_t{0xFF} << bitmap->colour_shift[c];
                word =
                    (word & ~mask) | (uint32_t{buffer_row[x * 4 + c]} << bitmap->colour_shift[c]);
            }
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                pixel[k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
}

} // namespace

void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    const uint8_t m = bitmap->buffer_byte[k];
    if (m != no_buffer_byte)
        bitmap->pixels[uint64_t{index} * 4 + m] = bitmap->file_bytes[uint64_t{position} + k];
    // A 24-bit pixel has no fourth byte; clearing it with the last byte keeps the buffer
    // deterministic without a separate pass.
    if (k == 2 && bitmap->bits_per_pixel == 24)
        bitmap->pixels[uint64_t{index} * 4 + 3] = 0;
}

void encode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    const uint8_t m = bitmap->buffer_byte[k];
    // Only colour bytes go back: the fourth buffer byte is a copy for reading.
    if (m < fourth_buffer_byte)
        bitmap->file_bytes[uint64_t{position} + k] = bitmap->pixels[uint64_t{index} * 4 + m];
}

namespace {

// The whole walk over picture rows first_row .. end_row - 1, on the fastest path that gives the
// visitor's bytes.
void walk_band(Bitmap* bitmap, ChannelVisitor visitor, uint32_t first_row, uint32_t end_row) {
    const bool ours = visitor == decode_channel || visitor == encode_channel;
    const bool known_depth = is_supported_depth(bitmap->bits_per_pixel);
    if (ours && known_depth && bitmap->byte_aligned == 0) {
        if (visitor == decode_channel)
            decode_shifted_rows(bitmap, first_row, end_row);
        else
            encode_shifted_rows(bitmap, first_row, end_row);
    } else if (ours && known_depth && is_standard_mapping(bitmap)) {
        if (visitor == decode_channel)
            walk_fastest<decode_standard>(bitmap, first_row, end_row);
        else
            walk_fastest<encode_standard>(bitmap, first_row, end_row);
    } else {
        walk_rows(bitmap, visitor, first_row, end_row);
    }
}

} // namespace

void for_each_channel(Bitmap* bitmap, ChannelVisitor visitor) {
    // An empty image has no pixels, however many rows it claims.
    if (bitmap->width == 0 || bitmap->height == 0)
        return;
    // Any other visitor may keep state of its own, so it is called from this thread alone.
    if (visitor != decode_channel && visitor != encode_channel) {
        walk_band(bitmap, visitor, 0, bitmap->height);
        return;
    }
    // Bands of rows touch rows of their own in both buffers, so they run side by side. The
    // decoder fills a pixel buffer that has never been touched: each band makes its part
    // resident in bulk first.
    const uint64_t pixel_bytes = uint64_t{bitmap->width} * bitmap->height * 4;
    const uint64_t row_bytes = uint64_t{bitmap->width} * 4;
    const uint64_t file_bytes = row_stride(bitmap->bits_per_pixel, bitmap->width) * bitmap->height;
    const bool decoding = visitor == decode_channel;
    for_each_band(
        bitmap->height, band_count(bitmap->height, pixel_bytes + file_bytes),
        [&](uint64_t first, uint64_t end) {
            if (decoding)
                buffer_populate(bitmap->pixels, pixel_bytes, first * row_bytes, end * row_bytes);
            walk_band(bitmap, visitor, static_cast<uint32_t>(first), static_cast<uint32_t>(end));
        });
}

// ---- Matching and painting in a layout ----

PixelCode pixel_code(const Bitmap* layout, uint8_t red, uint8_t green, uint8_t blue) {
    const uint8_t colour[3] = {red, green, blue};
    PixelCode code{layout->bits_per_pixel / 8, 0, 0};
    for (uint32_t c = 0; c < 3; ++c) {
        code.mask |= uint32_t{0xFF} << layout->colour_shift[c];
        code.colour |= uint32_t{colour[c]} << layout->colour_shift[c];
    }
    return code;
}

namespace {

// A pixel's bytes as a little-endian number, and back; `bytes` is 3 or 4.
template <uint32_t bytes> [[gnu::always_inline]] inline uint32_t load_pixel(const uint8_t* at) {
    if constexpr (bytes == 4 && std::endian::native == std::endian::little) {
        uint32_t word = 0;
        std::memcpy(&word, at, 4);
        return word;
    } else {
        uint32_t word = 0;
        for (uint32_t k = 0; k < bytes; ++k)
            word |= uint32_t{at[k]} << (8 * k);
        return word;
    }
}

template <uint32_t bytes>
[[gnu::always_inline]] inline void store_pixel(uint8_t* at, uint32_t word) {
    if constexpr (bytes == 4 && std::endian::native == std::endian::little) {
        std::memcpy(at, &word, 4);
    } else {
        for (uint32_t k = 0; k < bytes; ++k)
            at[k] = static_cast<uint8_t>(word >> (8 * k));
    }
}

// Every value arrives as a parameter: the byte stores could alias a caller's variables, which
// would make the compiler reload them for each pixel and keep the loops from vectorising.
template <uint32_t source_bytes>
[[gnu::always_inline]] inline bool any_of(const uint8_t* pixels, uint64_t count, uint32_t mask,
                                          uint32_t colour) {
    // Counted without an early exit, so that the loop vectorises; runs are short.
    uint32_t found = 0;
    for (uint64_t i = 0; i < count; ++i)
        found |= (load_pixel<source_bytes>(pixels + i * source_bytes) & mask) == colour ? 1 : 0;
    return found != 0;
}

// Every target pixel is stored, with its own bits where the source does not match: the
// unconditional store is what lets the loop vectorise.
template <uint32_t source_bytes, uint32_t target_bytes>
[[gnu::always_inline]] inline void
paint(const uint8_t* source, uint32_t source_mask, uint32_t source_colour, uint8_t* target,
      uint32_t target_mask, uint32_t target_colour, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t pixel = load_pixel<source_bytes>(source + i * source_bytes);
        const uint32_t select = (pixel & source_mask) == source_colour ? target_mask : 0;
        uint32_t painted = load_pixel<target_bytes>(target + i * target_bytes);
        painted = (painted & ~select) | (target_colour & select);
        store_pixel<target_bytes>(target + i * target_bytes, painted);
    }
}

template <uint32_t source_bytes>
[[gnu::always_inline]] inline uint64_t first_row_of(const uint8_t* first, int64_t step,
                                                    uint64_t pixels, uint64_t rows, uint32_t mask,
                                                    uint32_t colour, uint64_t* last) {
    uint64_t found = rows;
    for (uint64_t r = 0; r < rows; ++r)
        if (any_of<source_bytes>(first + static_cast<int64_t>(r) * step, pixels, mask, colour)) {
            found = r;
            break;
        }
    if (last != nullptr && found < rows) {
        *last = found;
        for (uint64_t r = rows - 1; r > found; --r)
            if (any_of<source_bytes>(first + static_cast<int64_t>(r) * step, pixels, mask,
                                     colour)) {
                *last = r;
                break;
            }
    }
    return found;
}

template <uint32_t source_bytes, uint32_t target_bytes>
[[gnu::always_inline]] inline void paint_rows(const uint8_t* source, int64_t source_step,
                                              PixelCode s, uint8_t* target, int64_t target_step,
                                              PixelCode t, uint64_t pixels, uint64_t rows) {
    for (uint64_t r = 0; r < rows; ++r)
        paint<source_bytes, target_bytes>(source + static_cast<int64_t>(r) * source_step, s.mask,
                                          s.colour, target + static_cast<int64_t>(r) * target_step,
                                          t.mask, t.colour, pixels);
}

[[gnu::always_inline]] inline uint64_t find_by_depth(const uint8_t* first, int64_t step,
                                                     uint64_t pixels, uint64_t rows, PixelCode code,
                                                     uint64_t* last) {
    if (code.bytes_per_pixel == 4)
        return first_row_of<4>(first, step, pixels, rows, code.mask, code.colour, last);
    return first_row_of<3>(first, step, pixels, rows, code.mask, code.colour, last);
}

[[gnu::always_inline]] inline void paint_by_depth(const uint8_t* source, int64_t source_step,
                                                  PixelCode s, uint8_t* target, int64_t target_step,
                                                  PixelCode t, uint64_t pixels, uint64_t rows) {
    if (s.bytes_per_pixel == 4 && t.bytes_per_pixel == 4)
        paint_rows<4, 4>(source, source_step, s, target, target_step, t, pixels, rows);
    else if (s.bytes_per_pixel == 4)
        paint_rows<4, 3>(source, source_step, s, target, target_step, t, pixels, rows);
    else if (t.bytes_per_pixel == 4)
        paint_rows<3, 4>(source, source_step, s, target, target_step, t, pixels, rows);
    else
        paint_rows<3, 3>(source, source_step, s, target, target_step, t, pixels, rows);
}

#if defined(__x86_64__)
// As the walks above: 3-byte pixels need byte shuffles that baseline x86-64 lacks.
[[gnu::target("avx2")]] uint64_t find_by_depth_avx2(const uint8_t* first, int64_t step,
                                                    uint64_t pixels, uint64_t rows, PixelCode code,
                                                    uint64_t* last) {
    return find_by_depth(first, step, pixels, rows, code, last);
}
[[gnu::target("avx2")]] void paint_by_depth_avx2(const uint8_t* source, int64_t source_step,
                                                 PixelCode s, uint8_t* target, int64_t target_step,
                                                 PixelCode t, uint64_t pixels, uint64_t rows) {
    paint_by_depth(source, source_step, s, target, target_step, t, pixels, rows);
}
#endif

bool is_marked(const uint8_t* bits, uint64_t bit) {
    return (bits[bit / 8] >> (bit % 8) & 1) != 0;
}

bool any_bit_set(const uint8_t* bits, uint64_t first, uint64_t count) {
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

} // namespace

uint64_t find_matching_row(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                           PixelCode code, uint64_t* last) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return find_by_depth_avx2(first, step, pixels, rows, code, last);
#endif
    return find_by_depth(first, step, pixels, rows, code, last);
}

void paint_matching_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                         uint8_t* target, int64_t target_step, PixelCode target_code,
                         uint64_t pixels, uint64_t rows) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        paint_by_depth_avx2(source, source_step, source_code, target, target_step, target_code,
                            pixels, rows);
        return;
    }
#endif
    paint_by_depth(source, source_step, source_code, target, target_step, target_code, pixels,
                   rows);
}

void mark_matching_rows(const uint8_t* source, int64_t step, PixelCode code, uint64_t pixels,
                        uint64_t rows, uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row) {
    for (uint64_t r = 0; r < rows; ++r) {
        const uint8_t* row = source + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i) {
            const uint32_t pixel =
                code.bytes_per_pixel == 4 ? load_pixel<4>(row + i * 4) : load_pixel<3>(row + i * 3);
            if ((pixel & code.mask) == code.colour) {
                const uint64_t bit = row_bit + i;
                bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | 1u << (bit % 8));
            }
        }
    }
}

uint64_t find_marked_row(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                         uint64_t pixels, uint64_t rows, uint64_t* last) {
    uint64_t found = rows;
    for (uint64_t r = 0; r < rows && found == rows; ++r)
        if (any_bit_set(bits, first_bit + r * bits_per_row, pixels))
            found = r;
    if (last != nullptr && found < rows) {
        *last = found;
        for (uint64_t r = rows - 1; r > found; --r)
            if (any_bit_set(bits, first_bit + r * bits_per_row, pixels)) {
                *last = r;
                break;
            }
    }
    return found;
}

void paint_marked_rows(const uint8_t* bits, uint64_t first_bit, uint64_t bits_per_row,
                       uint8_t* target, int64_t step, PixelCode code, uint64_t pixels,
                       uint64_t rows) {
    for (uint64_t r = 0; r < rows; ++r) {
        uint8_t* row = target + static_cast<int64_t>(r) * step;
        const uint64_t row_bit = first_bit + r * bits_per_row;
        for (uint64_t i = 0; i < pixels; ++i) {
            if (!is_marked(bits, row_bit + i))
                continue;
            uint8_t* pixel = row + i * code.bytes_per_pixel;
            if (code.bytes_per_pixel == 4)
                store_pixel<4>(pixel, (load_pixel<4>(pixel) & ~code.mask) | code.colour);
            else
                store_pixel<3>(pixel, (load_pixel<3>(pixel) & ~code.mask) | code.colour);
        }
    }
}
