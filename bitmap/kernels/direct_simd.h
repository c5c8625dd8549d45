// direct_simd.h - the row loops of direct_rows.h compiled for each processor: the plain loops
// that every processor runs, the baseline (SSE2 on x86-64, the plain loops elsewhere), and AVX2
// on x86-64. kernel_table.cpp holds them, by the choice of cpu_dispatch.h.
#pragma once

#include "codec/colour_code.h"
#include "kernels/cpu_dispatch.h"

#include <cstdint>

uint64_t find_portable(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                       PixelCode code, uint64_t* last);
uint64_t find_baseline(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                       PixelCode code, uint64_t* last);
#if defined(__x86_64__)
BITMAP_AVX2 uint64_t find_avx2(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                               PixelCode code, uint64_t* last);
#endif

void paint_portable(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                    int64_t target_step, PixelCode t, uint64_t pixels, uint64_t rows);
void paint_baseline(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                    int64_t target_step, PixelCode t, uint64_t pixels, uint64_t rows);
#if defined(__x86_64__)
BITMAP_AVX2 void paint_avx2(const uint8_t* source, int64_t source_step, PixelCode s,
                            uint8_t* target, int64_t target_step, PixelCode t, uint64_t pixels,
                            uint64_t rows);
#endif
