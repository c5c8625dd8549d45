// record_paint.h - the transfer on the record's road: paint the decoded pixels of one loaded
// image into another.
#pragma once

#include "colour-transfer/bitmap.h"

#include <cstdint>

// Paints every pixel of `source` whose red, green and blue equal the three values into `target`
// at the same (x, y). Positions outside the target are skipped; a value outside 0..255 matches
// nothing.
void paint_matching_pixels(const Bitmap* source, Bitmap* target, int32_t red, int32_t green,
                           int32_t blue);
