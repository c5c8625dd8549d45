// The run-length protocol: a run-length source beside its uncompressed twin, the same pixels as
// a plain 8-bit file, each onto the same 1-bit target: a square of 20,000 x 20,000 pixels and the
// wide run-length pair of 400,000 x 3,000 (make_pair's `runs`: runs of 255 pixels, a fifth red),
// at 1 and at 4 threads. The limit, the run-length source and its twin run interleaved, round by
// round, so that a drift of the machine meets all three alike; the medians and the ratio of the
// two sources are printed. A stream a hundredth of its twin's size should cost no more to decode
// than the twin costs to read.
#include "pairs.h"
#include "process.h"
#include "protocols.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Whether two files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
    FILE* first = std::fopen(a.c_str(), "rb");
    FILE* second = std::fopen(b.c_str(), "rb");
    bool same = first != nullptr && second != nullptr;
    std::vector<char> one(1 << 20);
    std::vector<char> other(1 << 20);
    while (same) {
        const size_t got = std::fread(one.data(), 1, one.size(), first);
        same = std::fread(other.data(), 1, other.size(), second) == got &&
               std::equal(one.begin(), one.begin() + static_cast<long>(got), other.begin());
        if (got == 0)
            break;
    }
    if (first != nullptr)
        std::fclose(first);
    if (second != nullptr)
        std::fclose(second);
    return same;
}

// One shape: the run-length pair and its twin, written, run at each thread count, removed.
bool run_length_shape(const std::vector<Tool>& tools, const Settings& settings, const char* name,
                      uint32_t width, uint32_t height) {
    const std::string stem =
        settings.directory + "/run_length_" + std::to_string(width) + "x" + std::to_string(height);
    const std::string coded = stem + "_rle8.bmp";
    const std::string twin = stem + "_8.bmp";
    const std::string target = stem + "_target.bmp";
    const std::string twin_target = stem + "_twin_target.bmp";
    const auto remove_all = [&] {
        for (const std::string& path : {coded, twin, target, twin_target})
            std::remove(path.c_str());
    };
    const bool written = run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height),
                              "rle8", coded, target, "runs"})
                             .ok &&
                         run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height), "8",
                              twin, twin_target, "runs"})
                             .ok;
    std::remove(twin_target.c_str());
    if (!written) {
        std::fprintf(stderr, "could not write the %s pair\n", name);
        remove_all();
        return false;
    }
    const Tool* limit = find_tool(tools, "limit");
    const Tool* transfer = find_tool(tools, "colour-transfer");
    struct Entry {
        const Tool* tool;
        std::string source;
        std::string output;
        std::vector<double> seconds, peaks;
    };
    bool ok = true;
    for (const char* threads : {"1", "4"}) {
        setenv("COLOUR_TRANSFER_THREADS", threads, 1);
        std::vector<Entry> entries = {{limit, coded, stem + "_out_limit.bmp", {}, {}},
                                      {transfer, coded, stem + "_out_rle8.bmp", {}, {}},
                                      {transfer, twin, stem + "_out_8.bmp", {}, {}}};
        // One untimed round, whose outputs of the two sources must be the same bytes, then the
        // repetitions.
        for (int repetition = 0; repetition <= settings.repetitions && ok; ++repetition)
            for (Entry& entry : entries) {
                std::remove(entry.output.c_str());
                const Measurement measured =
                    run(entry.tool->command(*entry.tool, entry.source, target, entry.output),
                        Placement::unpinned);
                ok = measured.ok && ok;
                if (repetition != 0) {
                    entry.seconds.push_back(measured.seconds);
                    entry.peaks.push_back(static_cast<double>(measured.peak_kilobytes) / 1024);
                }
                if (repetition == 0 && &entry == &entries.back() &&
                    !same_bytes(entries[1].output, entries[2].output)) {
                    std::printf("%s: the run-length source's output differs from its twin's\n",
                                name);
                    ok = false;
                }
            }
        unsetenv("COLOUR_TRANSFER_THREADS");
        for (const Entry& entry : entries)
            std::remove(entry.output.c_str());
        if (!ok)
            break;
        const double coded_seconds = median(entries[1].seconds);
        const double twin_seconds = median(entries[2].seconds);
        const std::string shape = std::to_string(width) + " x " + std::to_string(height);
        std::printf("%-16s %-15s %7s %9.1f %9.1f %9.4f %9.4f %9.4f %8.2f %8.1f %8.1f\n", name,
                    shape.c_str(), threads, static_cast<double>(file_size(coded)) / 1e6,
                    static_cast<double>(file_size(twin)) / 1e6, median(entries[0].seconds),
                    coded_seconds, twin_seconds,
                    twin_seconds > 0 ? coded_seconds / twin_seconds : 0, median(entries[1].peaks),
                    median(entries[2].peaks));
        std::fflush(stdout);
    }
    remove_all();
    return ok;
}

} // namespace

bool run_run_length(const Settings& settings, const std::vector<Tool>& tools,
                    std::vector<Figure>*) {
    std::printf("\nrun-length: an RLE8 source of 255-pixel runs beside its uncompressed 8-bit "
                "twin, onto a 1-bit target, the limit and both interleaved, medians (every CPU)\n");
    std::printf("%-16s %-15s %7s %9s %9s %9s %9s %9s %8s %8s %8s\n", "pair", "shape", "threads",
                "rle8 MB", "8-bit MB", "limit s", "rle8 s", "8-bit s", "x 8-bit", "peak MB",
                "peak MB");
    const double scale = settings.run_length_scale;
    const auto side = [&](double pixels) {
        return static_cast<uint32_t>(std::max(1.0, std::round(pixels * scale)));
    };
    bool all_ok = run_length_shape(tools, settings, "run-length", side(20000), side(20000));
    all_ok =
        run_length_shape(tools, settings, "wide run-length", side(400000), side(3000)) && all_ok;
    return all_ok;
}
