// bitmap_format.h - the pieces of the image module below its public operations: limits,
// header field readers, the walk over the pixel array and its two visitors, and the exits.
#pragma once

#include "bitmap.h"

#include <cstddef>
#include <cstdint>

// The signature and the four fields read end at byte 30 (bits per pixel is bytes 28..29).
inline constexpr uint32_t header_bytes_read = 30;

// Positions in the file are unsigned 32-bit and the file size is told as a signed 32-bit
// number, so a file must stay below 2 GiB.
inline constexpr uint64_t max_file_size = INT32_MAX;

// bits_per_pixel * width + 31 is computed as a signed 32-bit number for the stride.
inline constexpr uint64_t max_row_bits = INT32_MAX;

// The pixel buffer size width * height * 4 is a 32-bit number, and buffer indexes are
// unsigned 32-bit.
inline constexpr uint64_t max_pixel_buffer_size = UINT32_MAX;

// Every error ends the process through one of these two. Each prints one line on standard
// error and exits with status 1. They live in a file of their own so that a fuzzing build can
// link replacements that return control to the fuzzer instead.
[[noreturn]] void fatal_error(const char* message);
// "Error opening file: " and the system's text for errno.
[[noreturn]] void report_open_error();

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
inline uint32_t header_width(const uint8_t* bytes) {
    return read_le(4, 18, bytes);
}
inline uint32_t header_height(const uint8_t* bytes) {
    return read_le(4, 22, bytes);
}
inline uint32_t header_depth(const uint8_t* bytes) {
    return read_le(2, 28, bytes);
}

// Bytes in one stored row, fill included. Valid for any depth up to 65535 and any width whose
// row bits fit max_row_bits.
inline uint64_t row_stride(uint32_t bits_per_pixel, uint32_t width) {
    return (uint64_t{bits_per_pixel} * width + 31) / 32 * 4;
}

// Visits every channel of every pixel: rows in stored order, pixels from the left, channels in
// file order. Fill bytes at the row ends are never visited.
void for_each_channel(Bitmap* bitmap, ChannelVisitor visitor);

// File byte -> pixel buffer, and its inverse: channel k of the file pixel is byte m of the buffer
// pixel, with k = 0, 1, 2, 3 (blue, green, red, alpha) giving m = 2, 1, 0, 3.
void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);
void encode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);

// Allocates the pixel buffer and fills it from file_bytes. If the memory cannot be had, the
// record is released and the process ends with "Not enough memory".
void bitmap_decode(Bitmap* bitmap);

// Buffers of any size, contents undefined. Returns nullptr when the memory cannot be had;
// release with the size that was allocated.
uint8_t* buffer_allocate(uint64_t size);
void buffer_release(uint8_t* buffer, uint64_t size);
