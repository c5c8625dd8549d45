// The colour transfer: argument conversion and the paint walk, apart from main so that tests and
// fuzzing drive the same code as the command.
#pragma once

#include "bitmap.h"

#include <cstdint>

// Decimal text to a signed 32-bit number, as atoi reads it but never overflowing: leading white
// space is skipped, one sign is taken, digits are read up to the first other character, text
// without digits gives 0, and a number beyond the range gives the nearest end of the range.
int32_t parse_colour_argument(const char* text);

// Paints every pixel of `source` whose red, green and blue equal the three values into `target`
// at the same (x, y). Positions outside the target are skipped; a value outside 0..255 matches
// nothing.
void paint_matching_pixels(const Bitmap* source, Bitmap* target, int32_t red, int32_t green,
                           int32_t blue);
