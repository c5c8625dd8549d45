// paint_kernel [--megapixels 0.35] [--rounds 15]
//
// The codec's kernels alone, on one CPU (run_bench pins it): nanoseconds a pixel to paint a
// piece's rows of a 24- or 32-bit source into a 24- or 32-bit target (24 % of the pixels
// matching, at random), and to search the rows of a source that holds no match, which reads every
// pixel. The buffers are the size of one piece of the transfer, so that they stay in the cache as
// the stream's do. "stream" is what the transfer calls: the fastest kernel this processor runs.
#include "kernels/direct_rows.h"
#include "kernels/kernel_choice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t width = 10003; // never a multiple of 4 or 8

struct Depths {
    const char* name;
    uint32_t source_bytes;
    uint32_t target_bytes;
};
const Depths all_depths[] = {
    {"24->24", 3, 3}, {"24->32", 3, 4}, {"32->24", 4, 3}, {"32->32", 4, 4}};

PixelCode red_code(uint32_t bytes) {
    // Blue lowest, then green, then red, as the standard layouts store them.
    return {bytes, 0xFFFFFF, 0xFF0000};
}

struct Rows {
    std::vector<uint8_t> bytes;
    uint64_t stride = 0;
    uint64_t count = 0;
};

// Random pixels, each of the colour with the chance given; the others differ from it.
Rows random_rows(std::mt19937& random, uint32_t bytes, uint64_t count, PixelCode code,
                 double matching) {
    Rows rows;
    rows.stride = (uint64_t{width} * bytes + 3) / 4 * 4;
    rows.count = count;
    rows.bytes.resize(rows.stride * count);
    std::uniform_real_distribution<double> chance(0, 1);
    for (uint64_t r = 0; r < count; ++r)
        for (uint64_t i = 0; i < width; ++i) {
            uint32_t value = static_cast<uint32_t>(random());
            if (chance(random) < matching)
                value = (value & ~code.mask) | code.colour;
            else if ((value & code.mask) == code.colour)
                value ^= 1;
            std::memcpy(rows.bytes.data() + r * rows.stride + i * bytes, &value, bytes);
        }
    return rows;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median over `rounds` of the nanoseconds a pixel of `work`, each round repeated to about
// 20 ms.
template <typename Work> double nanoseconds_a_pixel(int rounds, uint64_t pixels, Work work) {
    using Clock = std::chrono::steady_clock;
    work(); // warm
    const auto start = Clock::now();
    work();
    const double once = std::chrono::duration<double>(Clock::now() - start).count();
    const int repeats = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-9)));
    std::vector<double> figures;
    for (int round = 0; round < rounds; ++round) {
        const auto begin = Clock::now();
        for (int k = 0; k < repeats; ++k)
            work();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        figures.push_back(seconds * 1e9 / (static_cast<double>(pixels) * repeats));
    }
    return median(figures);
}

} // namespace

int main(int argc, char** argv) {
    double megapixels = 0.35; // about 1 MiB of 24-bit pixels, a piece of the transfer
    int rounds = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--megapixels") == 0)
            megapixels = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, static_cast<int>(std::strtol(argv[i + 1], nullptr, 10)));
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: paint_kernel [--megapixels 0.35] [--rounds 15]\n");
        return 1;
    }
    const uint64_t count = std::max<uint64_t>(1, static_cast<uint64_t>(megapixels * 1e6 / width));
    const uint64_t pixels = count * width;
    std::mt19937 random(28);
    std::printf("%-9s %-7s %14s %14s   (%.2f megapixels a call, median of %d rounds)\n", "kernel",
                "depths", "paint ns/px", "search ns/px", static_cast<double>(pixels) / 1e6, rounds);
    for (const Depths& depths : all_depths) {
        const PixelCode source_code = red_code(depths.source_bytes);
        const PixelCode target_code = red_code(depths.target_bytes);
        const Rows source = random_rows(random, depths.source_bytes, count, source_code, 0.24);
        const Rows unmatched = random_rows(random, depths.source_bytes, count, source_code, 0);
        Rows target = random_rows(random, depths.target_bytes, count, target_code, 0);
        const auto measure = [&](const char* name, auto paint, auto find) {
            const double paint_ns = nanoseconds_a_pixel(rounds, pixels, [&] {
                paint(source.bytes.data(), static_cast<int64_t>(source.stride), source_code,
                      target.bytes.data(), static_cast<int64_t>(target.stride), target_code, width,
                      count);
            });
            uint64_t found = 0;
            const double find_ns = nanoseconds_a_pixel(rounds, pixels, [&] {
                found += find(unmatched.bytes.data(), static_cast<int64_t>(unmatched.stride), width,
                              count, source_code, nullptr);
            });
            if (found == 0) // never: no row matches
                std::printf("(found a match in a source without one)\n");
            std::printf("%-9s %-7s %14.3f %14.3f\n", name, depths.name, paint_ns, find_ns);
        };
        measure("stream", paint_matching_rows, find_matching_row);
        for (const KernelChoice choice : all_kernel_choices) {
            if (!kernel_choice_runs_here(choice))
                continue;
            const KernelTable& kernels = kernel_table(choice);
            measure(
                kernel_choice_name(choice),
                [&kernels](const uint8_t* s, int64_t ss, PixelCode sc, uint8_t* t, int64_t ts,
                           PixelCode tc, uint64_t p, uint64_t r) {
                    paint_matching_rows_with(kernels, s, ss, sc, t, ts, tc, p, r);
                },
                [&kernels](const uint8_t* f, int64_t st, uint64_t p, uint64_t r, PixelCode c,
                           uint64_t* l) {
                    return find_matching_row_with(kernels, f, st, p, r, c, l);
                });
        }
    }
    return 0;
}
