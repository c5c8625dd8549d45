// Printing the benchmark's tables.
#include "report.h"

#include <algorithm>
#include <cstdio>

// Reduces repeated timings to a median and prints the table lines for a pair. The column widths of
// print_header and print_rows match, so a change to one format needs the same change in the other.
// print_rows goes through the rows twice, first to find the reference times and then to print each
// row against them.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Sorted values 1, 2, 3, 10 have middle 2 and give (2 + 3) / 2 = 2.5; with three values,
    // middle is 1, the exact centre.
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_header(const char* title) {
    std::printf("\n%s\n%-22s %5s %9s %10s %8s %8s %9s %8s %10s %12s\n", title, "tool", "depth",
                "megapix", "median s", "x limit", "x floor", "x overlap", "x opencv", "peak MB",
                "minor flt");
}

void print_rows(const std::vector<Row>& rows, const Pair& pair) {
    double limit_seconds = 0;
    double floor_seconds = 0;
    double overlap_seconds = 0;
    double opencv_seconds = 0;
    for (const Row& row : rows) {
        // rfind from position 0 tests for a prefix, so "overlap floor" is not taken for "floor".
        // The first matching row with a nonzero time becomes the base.
        if (row.name.rfind("limit", 0) == 0 && limit_seconds == 0)
            limit_seconds = row.seconds;
        if (row.name.rfind("floor", 0) == 0 && floor_seconds == 0)
            floor_seconds = row.seconds;
        if (row.name.rfind("overlap floor", 0) == 0 && overlap_seconds == 0)
            overlap_seconds = row.seconds;
        if (row.name.rfind("opencv", 0) == 0 && opencv_seconds == 0)
            opencv_seconds = row.seconds;
    }
    // A base still at 0 means no row supplied a time for it, and the dash avoids the division.
    const auto ratio = [](double seconds, double base, int width = 8) {
        if (base > 0)
            std::printf(" %*.2f", width, seconds / base);
        else
            std::printf(" %*s", width, "-");
    };
    for (const Row& row : rows) {
        std::printf("%-22s %5d %9.2f %10.3f", row.name.c_str(), pair.depth, pair.megapixels,
                    row.seconds);
        ratio(row.seconds, limit_seconds);
        ratio(row.seconds, floor_seconds);
        ratio(row.seconds, overlap_seconds, 9);
        ratio(row.seconds, opencv_seconds);
        std::printf(" %10.1f %12.0f\n", row.peak_kilobytes / 1024.0, row.minor_faults);
    }
    std::printf(
        "%-22s %5d %9.2f   the record road's design memory (files + 4 bytes a pixel): %.1f MB\n",
        "", pair.depth, pair.megapixels, pair.design_megabytes);
    if (pair.coverage >= 0)
        std::printf("%-22s %5d %9.2f   the source's matches: about %g %% of the pixels\n", "",
                    pair.depth, pair.megapixels, pair.coverage * 100);
    std::fflush(stdout);
}
