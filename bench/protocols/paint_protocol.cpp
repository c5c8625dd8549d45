// The paint protocol: the pixel kernels alone, pinned to one CPU, in nanoseconds a pixel for each
// pair of 24- and 32-bit depths (paint_kernel.cpp prints the table).
#include "process.h"
#include "protocols.h"

#include <algorithm>
#include <cstdio>

bool run_paint(const Settings& settings, const std::vector<Tool>&, std::vector<Figure>*) {
    std::printf("\nPaint: the pixel kernels alone, on one CPU\n");
    std::fflush(stdout);
    const Measurement measured =
        run({PAINT_KERNEL_PROGRAM, "--rounds", std::to_string(std::max(5, settings.rounds * 5))},
            Placement::pinned);
    if (!measured.ok)
        std::fprintf(stderr, "paint_kernel failed\n");
    return measured.ok;
}
