// index_kernels.h - the loops of packed_rows.h for 8-bit indices of a colour table with one entry
// of the colour, in the three copies of cpu_dispatch.h: vectors of AVX2 then SSE2, of SSE2 alone,
// and the plain loops. kernel_table.h holds the copy that each choice runs.
#pragma once

#include <cstdint>

// Marks the 8-bit indices equal to `only`, a byte of marks for eight pixels, up to the last whole
// eight: how many pixels it marked.
uint64_t mark_one_index_portable(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out);

// Paints `index` into the 8-bit indices whose marks are set, the marks starting on a byte, up to
// the last whole eight: how many pixels it went through. Only for a table with one entry of the
// colour, where a marked pixel takes the index whatever it holds (an index of the colour is that
// one), so that the marked bytes are chosen without a look at what they hold.
uint64_t paint_one_index_portable(const uint8_t* marks, uint8_t* row, uint8_t index,
                                  uint64_t pixels);

#if defined(__x86_64__)
uint64_t mark_one_index_baseline(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out);
uint64_t mark_one_index_avx2(const uint8_t* row, uint8_t only, uint64_t pixels, uint8_t* out);
uint64_t paint_one_index_baseline(const uint8_t* marks, uint8_t* row, uint8_t index,
                                  uint64_t pixels);
uint64_t paint_one_index_avx2(const uint8_t* marks, uint8_t* row, uint8_t index, uint64_t pixels);
#endif
