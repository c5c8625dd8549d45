// codec.h - the row codecs: reading and writing pixels where they lie in a file's layout.
#pragma once

#include "layout.h"

#include <cstdint>

// ---- The record: a decoded copy of every pixel ----

// Visits every byte of every pixel of the pixel array: picture rows from the bottom, pixels
// from the left, bytes in file order. Fill bytes at the row ends are never visited. Layouts
// whose masks lie off byte boundaries are decoded and encoded a whole pixel at a time.
void for_each_channel(Bitmap* bitmap, ChannelVisitor visitor);

// File byte -> pixel buffer, and its inverse: byte k of the file pixel is byte buffer_byte[k]
// of the buffer pixel; a byte that no colour mask names goes to the fourth buffer byte, and
// encoding never writes it back.
void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);
void encode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);

// ---- The stream: pixels compared and painted in their own layout ----

// A layout's colour bits. A pixel is its bytes_per_pixel bytes read as a little-endian number;
// its colour is the bits under `mask`, and `colour` is one colour encoded there.
struct PixelCode {
    uint32_t bytes_per_pixel; // 3 or 4
    uint32_t mask;            // the red, green and blue masks together
    uint32_t colour;          // the colour, under `mask`
};

PixelCode pixel_code(const Bitmap* layout, uint8_t red, uint8_t green, uint8_t blue);

// Whether any of `count` pixels has the code's colour.
bool any_pixel_matches(const uint8_t* pixels, uint64_t count, PixelCode code);

// Pixel i of `target` gets the target code's colour under its mask wherever pixel i of `source`
// has the source code's colour; every other bit of the target is kept.
void paint_matching(const uint8_t* source, PixelCode source_code, uint8_t* target,
                    PixelCode target_code, uint64_t count);

// The same in two steps, for a source that must be read before the target is written: bit
// first_bit + i of `bits` is set where source pixel i matches (the bits start cleared), and
// target pixel i is painted where that bit is set.
void mark_matching(const uint8_t* source, PixelCode code, uint64_t count, uint8_t* bits,
                   uint64_t first_bit);
void paint_marked(const uint8_t* bits, uint64_t first_bit, uint8_t* target, PixelCode code,
                  uint64_t count);
