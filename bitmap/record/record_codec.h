// record_codec.h - the record's codec: every pixel of the file decoded into four bytes a pixel,
// and encoded back.
#pragma once

#include "codec/layout.h"

#include <cstdint>

// Visits every byte of every pixel of the pixel array: picture rows from the bottom, pixels
// from the left, bytes in file order. Fill bytes at the row ends are never visited. Layouts
// whose masks lie off byte boundaries are decoded and encoded a whole pixel at a time.
void for_each_channel(Bitmap* bitmap, ChannelVisitor visitor);

// File byte -> pixel buffer, and its inverse: byte k of the file pixel is byte buffer_byte[k]
// of the buffer pixel; a byte that no colour mask names goes to the fourth buffer byte, and
// encoding never writes it back.
void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);
void encode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k);
