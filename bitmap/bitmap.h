// bitmap.h - load, edit and save uncompressed 24- and 32-bit BMP images, byte-exact.
//
// File layout. Only these bytes of the header are read; multi-byte fields are unsigned
// little-endian. Every other byte (file size field, header size, planes, compression, colour
// table, anything between the header and the pixel array or after it) is kept as read.
//
//   offset  size  content
//   0       1     'B' (0x42)                      signature
//   1       1     'M' (0x4D)                      signature
//   10      4     offset of the pixel array       pixel_offset
//   18      4     width in pixels                 width
//   22      4     height in rows                  height (a negative, top-down height is refused)
//   28      2     bits per pixel                  bits_per_pixel, 24 or 32
//
// Pixel array: `height` rows in stored order, each `width` pixels of bits_per_pixel / 8 bytes
// (blue, green, red, and at 32 bits a fourth byte, alpha), then fill bytes up to the stride:
//
//   stride            = ((bits_per_pixel * width + 31) / 32) * 4
//   channel k of (x,y) at pixel_offset + (y * width + x) * bytes_per_pixel + y * row_padding + k
//
// Rows are never flipped: y = 0 is the first stored row (the bottom row of the usual file).
// Decoded pixels live in `pixels`, four bytes each: red, green, blue, alpha. For a 24-bit image
// the fourth byte is 0 and never written back.
//
// Errors are not returned: the operation that meets one prints one line on standard error and
// ends the process with status 1.
#pragma once

#include <cstdint>

struct Bitmap {
    uint32_t file_size;      // length of file_bytes, always below 2 GiB
    uint8_t* file_bytes;     // the whole file as read; saving rewrites only the pixel array
    uint32_t pixel_offset;   // header bytes 10..13
    uint32_t width;          // header bytes 18..21
    uint32_t height;         // header bytes 22..25, at most INT32_MAX
    uint32_t bits_per_pixel; // header bytes 28..29, 24 or 32
    uint8_t* pixels;         // width * height * 4 bytes: red, green, blue, alpha per pixel
};

// Called once for each channel k (0 .. bytes_per_pixel - 1) of each pixel of the pixel array.
// `index` is y * width + x; `position` is the byte offset of the pixel's first channel in
// file_bytes.
using ChannelVisitor = void (*)(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);

// Reads, validates and decodes the file at `path`. Returns only on success; the caller owns the
// record and gives it back with bitmap_free.
Bitmap* bitmap_load(const char* path);

uint32_t bitmap_width(const Bitmap* bitmap);
uint32_t bitmap_height(const Bitmap* bitmap);
uint32_t bitmap_depth(const Bitmap* bitmap);

// Outside the image, get yields 0, 0, 0 and set does nothing.
void bitmap_get_pixel(const Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t* red, uint8_t* green,
                      uint8_t* blue);
void bitmap_set_pixel(Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t red, uint8_t green,
                      uint8_t blue);

// Encodes the pixels back into file_bytes and writes them whole to `path`. A regular file is
// replaced atomically (written beside it, then renamed over it), so a failed save leaves the
// old file as it was.
void bitmap_save(Bitmap* bitmap, const char* path);

// A deep copy that shares nothing with the original.
Bitmap* bitmap_copy(const Bitmap* bitmap);

// Gives back pixels, then file_bytes, then the record. Accepts a null pointer.
void bitmap_free(Bitmap* bitmap);
