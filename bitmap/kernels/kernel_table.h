// kernel_table.h - the stream's loops of one choice of cpu_dispatch.h, in one table, chosen once:
// each caller looks its loop up here rather than asking the processor.
#pragma once

#include "codec/colour_code.h"
#include "kernels/cpu_dispatch.h"

#include <cstdint>

struct KernelTable {
    KernelChoice choice;
    // Rows of narrow_row_pixels pixels or more (direct_simd.h).
    uint64_t (*find_rows)(const uint8_t* first, int64_t step, uint64_t pixels, uint64_t rows,
                          PixelCode code, uint64_t* last);
    void (*paint_rows)(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                       int64_t target_step, PixelCode t, uint64_t pixels, uint64_t rows);
    // Columns of pixels four bytes apart (narrow_columns.h).
    uint64_t (*find_column_row)(const uint8_t* first, int64_t step, PixelCode code, uint64_t rows,
                                uint64_t* last);
    void (*paint_column)(const uint8_t* source, int64_t source_step, PixelCode s, uint8_t* target,
                         int64_t target_step, PixelCode t, uint64_t rows);
    void (*mark_column)(const uint8_t* source, int64_t step, PixelCode code, uint64_t rows,
                        uint8_t* column);
    void (*paint_from_marked_column)(const uint8_t* column, uint8_t* target, int64_t step,
                                     PixelCode code, uint64_t rows);
    // 8-bit indices of a table with one entry of the colour (index_kernels.h).
    uint64_t (*mark_one_index)(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out);
    uint64_t (*paint_one_index)(const uint8_t* marks, uint8_t* row, uint8_t index, uint64_t pixels);
};

// The loops of a choice that runs here (kernel_choice_runs_here), for tests and the benchmark.
const KernelTable& kernel_table(KernelChoice choice);

// The loops of chosen_kernels().
const KernelTable& kernels();
