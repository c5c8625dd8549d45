// layout.h - the header and the layouts it declares: the limits, the field readers, the one
// header check, and where each row lies. Shared by the record and the streaming
// transfer, so that both read every file alike.
#pragma once

#include "colour-transfer/bitmap.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The signature, pixel offset and header size end at byte 18: the header size is needed to
// know where the other fields are.
inline constexpr uint32_t header_size_field_end = 18;

// The fields read from a 12-byte core header end at byte 26 (bits per pixel at 24..25), those
// of every other header at byte 30 (bits per pixel at 28..29).
inline constexpr uint32_t core_fields_end = 26;
inline constexpr uint32_t info_fields_end = 30;

// The compression field is bytes 30..33.
inline constexpr uint32_t compression_field_end = 34;

// Compression values of the information header.
inline constexpr uint32_t compression_none = 0;
inline constexpr uint32_t compression_bit_fields = 3;
inline constexpr uint32_t compression_alpha_bit_fields = 6;
inline constexpr uint32_t compression_rle8 = 1;
inline constexpr uint32_t compression_rle4 = 2;

// Where the colour masks are: red, green, blue, then alpha.
inline constexpr uint32_t masks_offset = 54;

// The header check reads no byte past the alpha mask, so this much of a file's start (or the
// whole of a shorter file) is all it needs.
inline constexpr uint32_t header_prefix_size = masks_offset + 16;

// Each of red, green and blue is exactly this many bits wide.
inline constexpr uint32_t colour_bits = 8;

// bits_per_pixel * width + 31 must fit a signed 32-bit number, as the stride formula of the
// format assumes.
inline constexpr uint64_t max_row_bits = INT32_MAX;

// The record: positions in file_bytes are unsigned 32-bit and a file is read whole, so it must
// stay below 2 GiB; the pixel buffer size width * height * 4 is a 32-bit number.
inline constexpr uint64_t record_max_file_size = INT32_MAX;
inline constexpr uint64_t max_pixel_buffer_size = UINT32_MAX;
inline constexpr uint64_t record_max_pixels = max_pixel_buffer_size / 4;

// The streaming transfer holds no whole file or image, and counts in 64 bits: only the row
// limit of the format and the file's own size bound it.
inline constexpr uint64_t stream_max_file_size = UINT64_MAX;
inline constexpr uint64_t stream_max_pixels = UINT64_MAX;

// No buffer byte: a file byte that no colour mask names, in a layout with masks off byte
// boundaries.
inline constexpr uint8_t no_buffer_byte = 0xFF;

// The buffer byte that holds the pixel byte no colour mask names (alpha, or unused). It is
// decoded for reading and never encoded back.
inline constexpr uint8_t fourth_buffer_byte = 3;

// The standard byte order, blue, green, red and a fourth byte, as buffer bytes: file byte k of a
// pixel is buffer byte standard_buffer_byte[k]. Known at compile time, unlike a record's.
inline constexpr uint8_t standard_buffer_byte[4] = {2, 1, 0, 3};

// The unsigned value of `count` (1 to 4) bytes at bytes + offset, least significant first: the
// one reader of the format's numbers, header fields and pixels alike. Inlined with a count known
// at compile time, four bytes on a little-endian machine are one load.
[[gnu::always_inline]] inline uint32_t read_le(uint32_t count, uint64_t offset,
                                               const uint8_t* bytes) {
    uint32_t value = 0;
    if (count == 4 && std::endian::native == std::endian::little) {
        std::memcpy(&value, bytes + offset, 4);
        return value;
    }
    for (uint32_t i = count; i-- > 0;)
        value = (value << 8) | bytes[offset + i];
    return value;
}

// Its inverse: `count` bytes of `value` at `at`, least significant first.
[[gnu::always_inline]] inline void write_le(uint32_t count, uint8_t* at, uint32_t value) {
    if (count == 4 && std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 4);
        return;
    }
    for (uint32_t k = 0; k < count; ++k)
        at[k] = static_cast<uint8_t>(value >> (8 * k));
}

inline bool is_bitmap_signature(const uint8_t* bytes) {
    return bytes[0] == 'B' && bytes[1] == 'M';
}
// The depths of the record, whose pixels take any colour.
inline bool is_record_depth(uint32_t bits) {
    return bits == 24 || bits == 32;
}
// The depths the streaming transfer reads and paints: also those of a colour table (1 to 8) and
// 16 bits.
inline bool is_stream_depth(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || is_record_depth(bits);
}

inline uint32_t header_pixel_offset(const uint8_t* bytes) {
    return read_le(4, 10, bytes);
}
inline uint32_t header_info_size(const uint8_t* bytes) {
    return read_le(4, 14, bytes);
}
// The fields of every header but the 12-byte core header; the core header's are read through
// its row of the layout table.
inline uint32_t header_width(const uint8_t* bytes) {
    return read_le(4, 18, bytes);
}
inline uint32_t header_height(const uint8_t* bytes) {
    return read_le(4, 22, bytes);
}
inline uint32_t header_depth(const uint8_t* bytes) {
    return read_le(2, 28, bytes);
}
inline uint32_t header_compression(const uint8_t* bytes) {
    return read_le(4, 30, bytes);
}

// Bytes in one stored row, fill included, for any depth up to 65535 and any width.
inline uint64_t row_stride(uint32_t bits_per_pixel, uint32_t width) {
    return (uint64_t{bits_per_pixel} * width + 31) / 32 * 4;
}

// How a file's pixels are stored.
enum class PixelKind : uint8_t {
    direct,  // 24 or 32 bits: colour bits under 8-bit masks
    indexed, // 1, 2, 4 or 8 bits: an index into the colour table, the leftmost pixel highest
    sixteen, // 16 bits: colour bits under masks of 1 to 8 bits each
    rle8,    // run-length coded 8-bit indices (compression 1)
    rle4,    // run-length coded 4-bit indices (compression 2)
};

// Pixels coded in runs, which are read only in the stream's order.
inline bool is_run_length(PixelKind kind) {
    return kind == PixelKind::rle8 || kind == PixelKind::rle4;
}

// Where a file's pixels lie and which of their bits are colour: what its header declares, shared
// by the record (which copies it into its public fields) and the stream.
struct Layout {
    uint32_t pixel_offset = 0;    // header bytes 10..13
    uint32_t width = 0;           // pixels per row
    uint32_t height = 0;          // rows, a positive count whatever the stored order
    uint32_t bits_per_pixel = 0;  // 24 or 32 (the stream: also 1, 2, 4, 8 and 16)
    uint32_t top_down = 0;        // 1 when the top row is stored first (a negative height)
    uint8_t colour_shift[3] = {}; // lowest bit of red, green and blue in the little-endian pixel
    uint8_t buffer_byte[4] = {};  // file byte k of a pixel is buffer byte buffer_byte[k]
    uint8_t byte_aligned = 0;     // 1 when every colour mask lies on a byte boundary

    // The stream's other layouts.
    PixelKind kind = PixelKind::direct;
    // Where read_header refused the compression, why: the report of a transfer names it.
    BitmapCause refused_compression = BITMAP_CAUSE_NONE;
    uint8_t channel_bits[3] = {8, 8, 8}; // width of the red, green and blue masks (16 bits: 1..8)
    uint64_t table_offset = 0;           // where the colour table starts
    uint32_t table_entries = 0;          // entries of the table that lie in the file
    uint32_t table_entry_bytes = 4;      // 4, or 3 under the core header
    uint64_t stream_end = 0;             // where a run-length stream ends
};

// Which depths and codings a reader takes: the record's (24 and 32 bits, uncompressed or bit
// fields), or the stream's (every depth up to 32): a source's, which may be run-length coded, or
// a target's, which may not, since painting one would code it anew and change its length.
enum class HeaderRules { record, stream_source, stream_target };

// The layout from the first bytes of a file of `size` bytes, or the first problem, in the order
// of the checks.
// `bytes` holds at least min(size, header_prefix_size) bytes; nothing past them is read.
// Allocates nothing, and checks every size and offset against `size` in 64-bit arithmetic. An
// image of more than `max_pixels` pixels is refused as "Invalid file dimensions".
BitmapStatus read_header(const uint8_t* bytes, uint64_t size, uint64_t max_pixels, Layout* layout,
                         HeaderRules rules = HeaderRules::record);

// An n-bit channel value (n from 1 to 8) widened to 8 bits by repeating its bits from the top:
// 5 bits abcde become abcdeabc, so that 0 stays 0 and the largest value becomes 255.
inline uint32_t widen_channel(uint32_t value, uint32_t bits) {
    uint32_t widened = 0;
    uint32_t filled = 0;
    for (; filled < 8; filled += bits)
        widened = (widened << bits) | value;
    return widened >> (filled - 8);
}

// A record takes its layout's fields as its own.
void set_layout(Bitmap* bitmap, const Layout& layout);

// The stored row that holds picture row y, of a Layout or a record; the map is its own
// inverse, so it also gives the picture row of a stored row.
template <typename Rows> inline uint64_t stored_row(const Rows* rows, uint64_t y) {
    return rows->top_down != 0 ? rows->height - 1 - y : y;
}

// Where stored row `row` begins in the file.
template <typename Rows> inline uint64_t row_start(const Rows* rows, uint64_t row) {
    return rows->pixel_offset + row * row_stride(rows->bits_per_pixel, rows->width);
}
