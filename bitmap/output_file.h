// output_file.h - writing a finished file to a path without losing what was there. Knows
// nothing of bitmaps: it takes a path and the bytes.
#pragma once

#include "bitmap.h"

#include <cstdint>

// Writes `size` bytes to `path` (the cases are in output_file.cpp). Returns BITMAP_OK,
// BITMAP_ERROR_OPENING_FILE or BITMAP_ERROR_WRITING_FILE, with the system's reason in errno.
BitmapStatus write_output_file(const char* path, const uint8_t* bytes, uint64_t size);
