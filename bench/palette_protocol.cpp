// The palette protocol: pairs with colour tables (8, 4 and 1 bits, both files) and an RLE8
// source with a 24-bit target, beside a 24-bit pair, each at the sizes of the run. The limit and
// colour-transfer run interleaved, one after the other, so that both meet the same machine; the
// medians and their ratio are printed. OpenCV, which reads all of them, runs after them.
#include "pairs.h"
#include "process.h"
#include "protocols.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Writes the pair of one coding with make_pair: "24", "8", "4", "1" or "rle8".
bool write_coded_pair(const std::string& directory, double megapixels, const std::string& coding,
                      Pair* pair) {
    pair->height = static_cast<uint32_t>(megapixels * 1e6 / 1003 + 1);
    pair->width = 1003; // never a multiple of 4
    pair->depth = coding == "rle8" ? 8 : static_cast<int>(std::strtol(coding.c_str(), nullptr, 10));
    pair->megapixels = static_cast<double>(pair->width) * pair->height / 1e6;
    pair->stem = directory + "/palette_" + coding + "_" + std::to_string(pair->height);
    pair->source = pair->stem + "_source.bmp";
    pair->target = pair->stem + "_target.bmp";
    return run({MAKE_PAIR_PROGRAM, std::to_string(pair->width), std::to_string(pair->height),
                coding, pair->source, pair->target})
        .ok;
}

long file_size(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    return size;
}

bool palette_pair(const std::vector<Tool>& tools, const Settings& settings, double megapixels,
                  const std::string& coding) {
    Pair pair;
    if (!write_coded_pair(settings.directory, megapixels, coding, &pair)) {
        std::fprintf(stderr, "could not write the %s pair\n", coding.c_str());
        return false;
    }
    const Tool* limit = find_tool(tools, "limit");
    const Tool* transfer = find_tool(tools, "colour-transfer");
    const Tool* opencv = find_tool(tools, "opencv");
    const std::string output = pair.stem + "_out.bmp";
    std::vector<double> limit_seconds, transfer_seconds, transfer_peaks, opencv_seconds;
    bool ok = true;
    // One untimed round, then the repetitions.
    for (int repetition = 0; repetition <= settings.repetitions && ok; ++repetition) {
        std::remove(output.c_str());
        const Measurement a =
            run(limit->command(*limit, pair.source, pair.target, output), Placement::unpinned);
        std::remove(output.c_str());
        const Measurement b = run(transfer->command(*transfer, pair.source, pair.target, output),
                                  Placement::unpinned);
        ok = a.ok && b.ok;
        if (repetition == 0)
            continue;
        limit_seconds.push_back(a.seconds);
        transfer_seconds.push_back(b.seconds);
        transfer_peaks.push_back(static_cast<double>(b.peak_kilobytes) / 1024);
    }
    if (opencv != nullptr)
        for (int repetition = 0; repetition < settings.repetitions; ++repetition) {
            std::remove(output.c_str());
            const Measurement c = run(opencv->command(*opencv, pair.source, pair.target, output),
                                      Placement::unpinned);
            if (c.ok)
                opencv_seconds.push_back(c.seconds);
        }
    std::remove(output.c_str());
    const double limit_median = median(limit_seconds);
    const double transfer_median = median(transfer_seconds);
    std::printf("%-6s %9.2f %9.1f %9.1f %9.4f %9.4f %9.2f %9.1f %9.4f\n", coding.c_str(),
                pair.megapixels, static_cast<double>(file_size(pair.source)) / 1e6,
                static_cast<double>(file_size(pair.target)) / 1e6, limit_median, transfer_median,
                limit_median > 0 ? transfer_median / limit_median : 0, median(transfer_peaks),
                median(opencv_seconds));
    remove_pair(pair);
    return ok;
}

} // namespace

bool run_palette(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    print_header("palette: colour tables and an RLE8 source beside a 24-bit pair, the limit and "
                 "colour-transfer interleaved, medians (every CPU)");
    std::printf("%-6s %9s %9s %9s %9s %9s %9s %9s %9s\n", "pair", "MP", "source MB", "target MB",
                "limit s", "ct s", "x limit", "peak MB", "opencv s");
    bool all_ok = true;
    // A 24-bit pair of the 8-bit pair's file size too: a third of its pixels.
    for (const double megapixels : settings.sizes) {
        all_ok = palette_pair(tools, settings, megapixels, "24") && all_ok;
        all_ok = palette_pair(tools, settings, megapixels / 3, "24") && all_ok;
        for (const char* coding : {"8", "4", "1", "rle8"})
            all_ok = palette_pair(tools, settings, megapixels, coding) && all_ok;
    }
    return all_ok;
}
