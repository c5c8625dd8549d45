// scalar_pixel_runs.h - the kernels' meaning as plain loops, one pixel at a time, compiled without
// vectorisation (tests/CMakeLists.txt): what every kernel of the codec must do byte for byte.
#pragma once

#include "kernels/direct_rows.h"

#include <cstdint>

uint64_t scalar_find_matching_row(const uint8_t* first, int64_t step, uint64_t pixels,
                                  uint64_t rows, PixelCode code, uint64_t* last);
void scalar_paint_matching_rows(const uint8_t* source, int64_t source_step, PixelCode source_code,
                                uint8_t* target, int64_t target_step, PixelCode target_code,
                                uint64_t pixels, uint64_t rows);
