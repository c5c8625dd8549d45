// The three tables of loops, and the one that the process runs.
#include "kernels/kernel_table.h"

#include "kernels/direct_simd.h"
#include "kernels/index_kernels.h"
#include "kernels/narrow_columns.h"

#include <iterator>

namespace {

// In the order of KernelChoice; off x86-64 the portable loops alone.
constexpr KernelTable tables[] = {
    {KernelChoice::portable, find_portable, paint_portable, find_matching_column_row<false>,
     paint_matching_column<false>, mark_matching_column<false>, paint_from_marked_column<false>,
     mark_one_index_portable, paint_one_index_portable},
#if defined(__x86_64__)
    {KernelChoice::baseline, find_baseline, paint_baseline, find_matching_column_row<false>,
     paint_matching_column<false>, mark_matching_column<false>, paint_from_marked_column<false>,
     mark_one_index_baseline, paint_one_index_baseline},
    {KernelChoice::avx2, find_avx2, paint_avx2, find_matching_column_row<true>,
     paint_matching_column<true>, mark_matching_column<true>, paint_from_marked_column<true>,
     mark_one_index_avx2, paint_one_index_avx2},
#endif
};

} // namespace

const KernelTable& kernel_table(KernelChoice choice) {
    const auto at = static_cast<size_t>(choice);
    return tables[at < std::size(tables) ? at : 0];
}

const KernelTable& kernels() {
    return kernel_table(chosen_kernels());
}
