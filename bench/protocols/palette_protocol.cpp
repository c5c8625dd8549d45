// The palette protocol: pairs with colour tables (8, 4 and 1 bits, both files) and an RLE8
// source with a 24-bit target, beside 24-bit pairs, each at the sizes of the run. The limit and
// colour-transfer run interleaved, one after the other, and so do the pairs of one size, so that
// all meet the same machine; the medians and their ratio are printed. OpenCV, which reads all of
// them, runs after them.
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

// One pair's runs: the limit, colour-transfer (with its peaks) and OpenCV.
struct PalettePair {
    std::string coding;
    Pair pair;
    std::vector<double> limit_seconds, transfer_seconds, transfer_peaks, opencv_seconds;
};

// One run of `tool` on the pair into a new output; false where it failed.
bool time_run(const Tool& tool, const Pair& pair, Measurement* measurement) {
    const std::string output = pair.stem + "_out.bmp";
    std::remove(output.c_str());
    *measurement = run(tool.command(tool, pair.source, pair.target, output), Placement::unpinned);
    std::remove(output.c_str());
    return measurement->ok;
}

// The pairs of one size, written first and then run round by round, each round going through
// every pair: a pair and the 24-bit pair of its file size meet the same machine, as the limit
// and colour-transfer of one pair do, even where its speed drifts.
// The medians of the pairs with colour tables and of the RLE8 source are figures for the charts,
// beside the warm protocol's 24- and 32-bit pairs.
bool palette_size(const std::vector<Tool>& tools, const Settings& settings, double megapixels,
                  std::vector<Figure>* figures) {
    // A 24-bit pair of the 8-bit pair's file size too: a third of its pixels.
    std::vector<PalettePair> pairs;
    for (const auto& [coding, pixels] :
         {std::pair{"24", megapixels}, std::pair{"24", megapixels / 3}, std::pair{"8", megapixels},
          std::pair{"4", megapixels}, std::pair{"1", megapixels}, std::pair{"rle8", megapixels}}) {
        PalettePair& entry = pairs.emplace_back();
        entry.coding = coding;
        if (!write_coded_pair(settings.directory, pixels, coding, &entry.pair)) {
            std::fprintf(stderr, "could not write the %s pair\n", coding);
            for (const PalettePair& written : pairs)
                remove_pair(written.pair);
            return false;
        }
    }
    const Tool* limit = find_tool(tools, "limit");
    const Tool* transfer = find_tool(tools, "colour-transfer");
    const Tool* opencv = find_tool(tools, "opencv");
    bool ok = true;
    // One untimed round, then the repetitions.
    for (int repetition = 0; repetition <= settings.repetitions && ok; ++repetition)
        for (PalettePair& entry : pairs) {
            Measurement a;
            Measurement b;
            ok = time_run(*limit, entry.pair, &a) && time_run(*transfer, entry.pair, &b) && ok;
            if (repetition == 0)
                continue;
            entry.limit_seconds.push_back(a.seconds);
            entry.transfer_seconds.push_back(b.seconds);
            entry.transfer_peaks.push_back(static_cast<double>(b.peak_kilobytes) / 1024);
        }
    if (opencv != nullptr)
        for (int repetition = 0; repetition < settings.repetitions; ++repetition)
            for (PalettePair& entry : pairs) {
                Measurement c;
                if (time_run(*opencv, entry.pair, &c))
                    entry.opencv_seconds.push_back(c.seconds);
            }
    for (const PalettePair& entry : pairs) {
        const Pair& pair = entry.pair;
        const double limit_median = median(entry.limit_seconds);
        const double transfer_median = median(entry.transfer_seconds);
        std::printf("%-6s %9.2f %9.1f %9.1f %9.4f %9.4f %9.2f %9.1f %9.4f\n", entry.coding.c_str(),
                    pair.megapixels, static_cast<double>(file_size(pair.source)) / 1e6,
                    static_cast<double>(file_size(pair.target)) / 1e6, limit_median,
                    transfer_median, limit_median > 0 ? transfer_median / limit_median : 0,
                    median(entry.transfer_peaks), median(entry.opencv_seconds));
        if (entry.coding != "24") {
            const std::string name =
                entry.coding == "rle8" ? "RLE8 onto 24-bit" : entry.coding + "-bit palette";
            figures->push_back({"limit", pair.depth, pair.megapixels, limit_median, 0, name});
            figures->push_back({"colour-transfer", pair.depth, pair.megapixels, transfer_median,
                                median(entry.transfer_peaks), name});
            if (!entry.opencv_seconds.empty())
                figures->push_back(
                    {"opencv", pair.depth, pair.megapixels, median(entry.opencv_seconds), 0, name});
        }
        remove_pair(pair);
    }
    return ok;
}

} // namespace

bool run_palette(const Settings& settings, const std::vector<Tool>& tools,
                 std::vector<Figure>* figures) {
    print_header("palette: colour tables and an RLE8 source beside a 24-bit pair, the limit and "
                 "colour-transfer interleaved, and the pairs of a size, medians (every CPU)");
    std::printf("%-6s %9s %9s %9s %9s %9s %9s %9s %9s\n", "pair", "MP", "source MB", "target MB",
                "limit s", "ct s", "x limit", "peak MB", "opencv s");
    bool all_ok = true;
    for (const double megapixels : settings.sizes)
        all_ok = palette_size(tools, settings, megapixels, figures) && all_ok;
    return all_ok;
}
