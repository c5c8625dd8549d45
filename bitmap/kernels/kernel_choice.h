// kernel_choice.h - the codec's kernels by name, for tests and the benchmark: not in the
// installed header. The stream calls the fastest one the processor runs (direct_rows.h).
#pragma once

#include "codec/colour_code.h"

enum class PixelKernel : uint8_t {
    avx2,     // x86-64 processors with AVX2
    baseline, // every x86-64 processor (SSE2); elsewhere the portable loops
    portable, // plain loops, as processors without a kernel of their own run them
};

inline constexpr PixelKernel all_pixel_kernels[] = {PixelKernel::avx2, PixelKernel::baseline,
                                                    PixelKernel::portable};

const char* pixel_kernel_name(PixelKernel kernel);

// Whether this processor runs the kernel: AVX2 only on x86-64 processors that have it.
bool pixel_kernel_runs_here(PixelKernel kernel);

// find_matching_row and paint_matching_rows with the kernel given, which must run here.
uint64_t find_matching_row_with(PixelKernel kernel, const uint8_t* first, int64_t step,
                                uint64_t pixels, uint64_t rows, PixelCode code, uint64_t* last);
void paint_matching_rows_with(PixelKernel kernel, const uint8_t* source, int64_t source_step,
                              PixelCode source_code, uint8_t* target, int64_t target_step,
                              PixelCode target_code, uint64_t pixels, uint64_t rows);
