// layout.h - the header and the layouts it declares: the limits, the field readers, the one
// header check, and where each row and pixel lies. Shared by the record and the streaming
// transfer, so that both read every file alike.
#pragma once

#include "bitmap.h"

#include <cstddef>
#include <cstdint>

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

// The unsigned value of `count` (1 to 4) bytes at bytes + offset, least significant first.
uint32_t read_le(uint32_t count, uint32_t offset, const uint8_t* bytes);

inline bool is_bitmap_signature(const uint8_t* bytes) {
    return bytes[0] == 'B' && bytes[1] == 'M';
}
inline bool is_supported_depth(uint32_t bits) {
    return bits == 24 || bits == 32;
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

// The layout fields of a record (everything but the two buffers and the file size) from the
// first bytes of a file of `size` bytes, or the first problem, in the order of the checks.
// `bytes` holds at least min(size, header_prefix_size) bytes; nothing past them is read.
// Allocates nothing, and checks every size and offset against `size` in 64-bit arithmetic. An
// image of more than `max_pixels` pixels is refused as "Invalid file dimensions".
BitmapStatus read_header(const uint8_t* bytes, uint64_t size, uint64_t max_pixels, Bitmap* layout);

// The stored row that holds picture row y.
inline uint32_t stored_row(const Bitmap* layout, uint32_t y) {
    return layout->top_down != 0 ? layout->height - 1 - y : y;
}
