// The record's codec: the walk over the pixel array, and its decoding and encoding visitors,
// with fast paths per depth, that turn the file's pixels into four bytes a pixel and back.
#include "record/record_codec.h"

#include "base/threads.h"
#include "kernels/cpu_dispatch.h"
#include "record/large_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// A 24-bit pixel has no fourth byte; clearing it with the last byte keeps the buffer
// deterministic without a separate pass. Every decoder of a 24-bit pixel ends with this.
[[gnu::always_inline]] inline void clear_missing_fourth_byte(Bitmap* bitmap, uint32_t index,
                                                             uint32_t k) {
    if (k == 2 && bitmap->bits_per_pixel == 24)
        bitmap->pixels[uint64_t{index} * 4 + fourth_buffer_byte] = 0;
}

bool is_standard_mapping(const Bitmap* bitmap);
void visit_rows(Bitmap* bitmap, ChannelVisitor visit, uint32_t first_row, uint32_t end_row);
void decode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);
void encode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);
void decode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row);
void encode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row);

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
    // A loaded record always passes this test; made here, it lets the compiler prove that
    // x * bytes_per_pixel does not wrap.
    if (view.width > max_row_bits / (uint64_t{bytes_per_pixel} * 8)) {
        visit_rows(bitmap, visit, first_row, end_row);
        return;
    }
    for (uint32_t y = first_row; y < end_row; ++y) {
        Bitmap row = view;
        row.file_bytes = view.file_bytes + row_start(&view, stored_row(&view, y));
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

// The walks, compiled for the baseline processor and for AVX2: the copy that chosen_kernels()
// names, the baseline's under `portable` too (cpu_dispatch.h).
template <ChannelVisitor visit>
void walk_baseline(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    walk_by_depth<visit>(bitmap, first_row, end_row);
}
#if defined(__x86_64__)
template <ChannelVisitor visit>
BITMAP_AVX2 void walk_avx2(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    walk_by_depth<visit>(bitmap, first_row, end_row);
}
#endif

template <ChannelVisitor visit>
void walk_chosen(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
#if defined(__x86_64__)
    if (chosen_kernels() == KernelChoice::avx2)
        return walk_avx2<visit>(bitmap, first_row, end_row);
#endif
    walk_baseline<visit>(bitmap, first_row, end_row);
}

} // namespace

void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    const uint8_t m = bitmap->buffer_byte[k];
    if (m != no_buffer_byte)
        bitmap->pixels[uint64_t{index} * 4 + m] = bitmap->file_bytes[uint64_t{position} + k];
    clear_missing_fourth_byte(bitmap, index, k);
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
    const bool known_depth = is_record_depth(bitmap->bits_per_pixel);
    if (ours && known_depth && bitmap->byte_aligned == 0) {
        if (visitor == decode_channel)
            decode_shifted_rows(bitmap, first_row, end_row);
        else
            encode_shifted_rows(bitmap, first_row, end_row);
    } else if (ours && known_depth && is_standard_mapping(bitmap)) {
        if (visitor == decode_channel)
            walk_chosen<decode_standard>(bitmap, first_row, end_row);
        else
            walk_chosen<encode_standard>(bitmap, first_row, end_row);
    } else {
        visit_rows(bitmap, visitor, first_row, end_row);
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

namespace {

// The bytes that a pixel of this depth has follow the standard order.
bool is_standard_mapping(const Bitmap* bitmap) {
    return bitmap->byte_aligned != 0 &&
           std::equal(bitmap->buffer_byte, bitmap->buffer_byte + bitmap->bits_per_pixel / 8,
                      standard_buffer_byte);
}

// Any visitor, called through its pointer, over picture rows first_row .. end_row - 1: the walk
// as the record's API defines it, for visitors the module does not know.
void visit_rows(Bitmap* bitmap, ChannelVisitor visit, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    for (uint32_t y = first_row; y < end_row; ++y) {
        const uint32_t row_index = y * bitmap->width;
        const auto row_position = static_cast<uint32_t>(row_start(bitmap, stored_row(bitmap, y)));
        for (uint32_t x = 0; x < bitmap->width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(bitmap, row_index + x, row_position + x * bytes_per_pixel, k);
    }
}

void decode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    bitmap->pixels[uint64_t{index} * 4 + standard_buffer_byte[k]] =
        bitmap->file_bytes[uint64_t{position} + k];
    clear_missing_fourth_byte(bitmap, index, k);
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

// Layouts whose colour masks lie off byte boundaries: each pixel is read as one little-endian
// number and its colours taken out, or put back under their masks, bit for bit. Bits outside
// the three masks are never changed.
void decode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    for (uint32_t y = first_row; y < end_row; ++y) {
        const uint8_t* file_row = bitmap->file_bytes + row_start(bitmap, stored_row(bitmap, y));
        uint8_t* buffer_row = bitmap->pixels + uint64_t{y} * bitmap->width * 4;
        for (uint64_t x = 0; x < bitmap->width; ++x) {
            const uint32_t word = read_le(bytes_per_pixel, x * bytes_per_pixel, file_row);
            for (uint32_t c = 0; c < 3; ++c)
                buffer_row[x * 4 + c] = static_cast<uint8_t>(word >> bitmap->colour_shift[c]);
            // No file byte maps to the fourth buffer byte here.
            buffer_row[x * 4 + fourth_buffer_byte] = 0;
        }
    }
}

void encode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    for (uint32_t y = first_row; y < end_row; ++y) {
        uint8_t* file_row = bitmap->file_bytes + row_start(bitmap, stored_row(bitmap, y));
        const uint8_t* buffer_row = bitmap->pixels + uint64_t{y} * bitmap->width * 4;
        for (uint64_t x = 0; x < bitmap->width; ++x) {
            uint8_t* pixel = file_row + x * bytes_per_pixel;
            uint32_t word = read_le(bytes_per_pixel, 0, pixel);
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t mask = uint32_t{0xFF} << bitmap->colour_shift[c];
                word =
                    (word & ~mask) | (uint32_t{buffer_row[x * 4 + c]} << bitmap->colour_shift[c]);
            }
            write_le(bytes_per_pixel, pixel, word);
        }
    }
}

} // namespace
