// The protocols that space the runs out or crowd them together: cold (every run after an idle
// pause, as a user meets it) and batch (many runs at once, as xargs -P gives them).
#include "pairs.h"
#include "process.h"
#include "protocols.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The cold protocol on one pair: the limit, the floors, colour-transfer (new file and in place)
// and OpenCV.
bool cold(const std::vector<Tool>& tools, const Pair& pair, double pause, int rounds) {
    // One line of the tables: a tool under one placement, with one sample a round in each vector.
    // `tool` points into `tools`, which outlives the entries.
    struct Entry {
        std::string name;
        const Tool* tool;
        bool in_place;
        Placement placement;
        std::vector<double> seconds;
        std::vector<double> peaks;
        std::vector<double> faults;
    };
    std::vector<Entry> entries;
    // All unpinned entries come first, then the pinned ones. colour-transfer gives two entries
    // under each placement, the second writing over its own target.
    for (const Placement placement : {Placement::unpinned, Placement::pinned}) {
        const std::string where = placement == Placement::pinned ? ", 1 cpu" : "";
        for (const Tool& tool : tools) {
            // Other peers are skipped, since each entry costs a full pause in every round.
            if (!copies_only(tool.name) && tool.name != "colour-transfer" && tool.name != "opencv")
                continue;
            entries.push_back({tool.name + where, &tool, false, placement, {}, {}, {}});
            if (tool.name == "colour-transfer")
                entries.push_back({"in place" + where, &tool, true, placement, {}, {}, {}});
        }
    }
    bool all_ok = true;
    const std::string in_place = pair.stem + "_in_place.bmp";
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < entries.size(); ++i) {
            // Each round starts one entry later, so no entry keeps the same place or always
            // follows the same neighbour. With 5 entries, round 2 runs 2, 3, 4, 0, 1.
            Entry& entry = entries[(i + static_cast<size_t>(round)) % entries.size()];
            // The path comes from the tool's name without the placement, so pinned and unpinned
            // runs share it. They never overlap, and the file is removed around each run.
            const std::string output =
                entry.in_place ? in_place : pair.stem + "_out_" + entry.tool->name + ".bmp";
            std::remove(output.c_str());
            // An in-place run destroys its target, so it gets a fresh copy each time and
            // pair.target stays intact for the other entries.
            if (entry.in_place && !copy_file(pair.target, in_place))
                return false;
            // In place, the same path is passed as target and as output.
            const auto command = entry.tool->command(
                *entry.tool, pair.source, entry.in_place ? in_place : pair.target, output);
            std::fflush(stdout);
            // The copy just made, and whatever earlier runs left unwritten, goes to disk before
            // the pause, so that its write-back does not fall into the timed run.
            sync();
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            const Measurement measured = run(command, entry.placement);
            all_ok = all_ok && measured.ok;
            // A failed run still adds its sample. The failure shows only in the returned value.
            entry.seconds.push_back(measured.seconds);
            entry.peaks.push_back(static_cast<double>(measured.peak_kilobytes));
            entry.faults.push_back(static_cast<double>(measured.minor_faults));
            std::remove(output.c_str());
        }
    }
    std::vector<Row> unpinned;
    std::vector<Row> pinned;
    for (const Entry& entry : entries)
        (entry.placement == Placement::pinned ? pinned : unpinned)
            .push_back(
                {entry.name, median(entry.seconds), median(entry.peaks), median(entry.faults)});
    print_rows(unpinned, pair);
    print_rows(pinned, pair);
    // Bytes a row, padded to a multiple of 4 as BMP requires: 5 pixels of 24 bits are 120 bits,
    // (120 + 31) / 32 = 4 words, 16 bytes. The cast keeps the product in 64 bits for large images.
    const uint64_t stride = (static_cast<uint64_t>(pair.depth) * pair.width + 31) / 32 * 4;
    // The sync is timed in the pair's own directory (the stem up to its last slash), so on the
    // same file system, for a file of 54 header bytes plus the padded rows.
    std::printf("%-22s %5d %9.2f   of which the sync of the replaced file: %.3f s\n", "",
                pair.depth, pair.megapixels,
                sync_seconds(pair.stem.substr(0, pair.stem.rfind('/')), 54 + stride * pair.height));
    return all_ok;
}

// `count` runs of one tool on one pair, each writing a new file.
BatchResult batch(const Tool& tool, const Pair& pair, int count, int parallel,
                  const std::vector<std::string>& environment) {
    const std::string outputs = pair.stem + "_batch";
    // The result is not checked, as a directory that already exists serves as well.
    mkdir(outputs.c_str(), 0755);
    std::vector<std::vector<std::string>> commands;
    commands.reserve(static_cast<size_t>(count));
    // Each run has its own output name, since up to `parallel` of them write at the same time.
    for (int i = 0; i < count; ++i)
        commands.push_back(tool.command(tool, pair.source, pair.target,
                                        outputs + "/out" + std::to_string(i) + ".bmp"));
    const BatchResult result = run_many(commands, parallel, environment);
    // The outputs go only after run_many has returned its figures, so deleting them is not timed,
    // and the next batch again creates new files.
    command_works("rm -rf '" + outputs + "'");
    return result;
}

} // namespace

// Uses `cold_sizes` and `rounds`, not the sizes and repetitions of the warm protocol. A pair takes
// at least the pause times its entries times the rounds.
bool run_cold(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    char title[160];
    std::snprintf(title, sizeof title,
                  "cold: each run after %.0f s idle, rotating order, median of %d rounds; "
                  "unpinned, then pinned to one CPU",
                  settings.pause, settings.rounds);
    print_header(title);
    return for_each_pair(settings.directory, settings.cold_sizes, [&](const Pair& pair) {
        return cold(tools, pair, settings.pause, settings.rounds);
    });
}

// Returns false at once if a pair can't be written. A failed batch only marks the result, and the
// remaining sizes still run.
bool run_batch(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    bool all_ok = true;
    const int parallel = usable_cpus();
    std::printf("\nbatch: %d at a time, as xargs -P %d, each run a new file, median of %d; "
                "memory is the sum of %d runs' peaks\n%-26s %9s %6s %10s %14s\n",
                parallel, parallel, settings.rounds, parallel, "tool", "megapix", "runs", "total s",
                "peak MB at once");
    // Each size brings its own number of runs, while the number at once stays the same.
    for (const auto& [megapixels, count] : settings.batches) {
        Pair pair;
        if (!write_pair(settings.directory, megapixels, 24, &pair))
            return false;
        // colour-transfer twice: with its automatic thread count, and with one thread a run,
        // since the runs at once already fill the CPUs.
        struct Entry {
            std::string name;
            const Tool* tool;
            std::vector<std::string> environment;
            std::vector<double> seconds;
            std::vector<double> peaks;
        };
        std::vector<Entry> entries;
        for (const Tool& tool : tools) {
            // The record's road holds both images whole: 15 of them at 100 megapixels would
            // need most of the machine's memory.
            if (tool.name == "colour-transfer") {
                entries.push_back({tool.name, &tool, {"COLOUR_TRANSFER_THREADS="}, {}, {}});
                entries.push_back(
                    {tool.name + ", 1 thread", &tool, {"COLOUR_TRANSFER_THREADS=1"}, {}, {}});
            } else if (tool.name == "opencv" || (tool.name == "record road" && megapixels <= 20)) {
                // No variables are passed for these tools, as the thread setting is
                // colour-transfer's own.
                entries.push_back({tool.name, &tool, {}, {}, {}});
            }
        }
        // Round by round, so that a drift of the machine's speed reaches every entry alike.
        for (int round = 0; round < settings.rounds; ++round)
            for (Entry& entry : entries) {
                // One sample is a whole batch of `count` runs, so the medians below are over
                // rounds, not over single runs.
                const BatchResult result =
                    batch(*entry.tool, pair, count, parallel, entry.environment);
                entry.seconds.push_back(result.seconds);
                entry.peaks.push_back(result.summed_peak_megabytes);
            }
        for (const Entry& entry : entries) {
            // A negative time stands for a failed batch, and one is enough to fail the entry:
            // times of 12.1, -1 and 12.3 have the minimum -1, so the line shows -1.000 instead of
            // the median 12.1.
            const bool ok = *std::min_element(entry.seconds.begin(), entry.seconds.end()) >= 0;
            all_ok = all_ok && ok;
            std::printf("%-26s %9.2f %6d %10.3f %14.1f\n", entry.name.c_str(), pair.megapixels,
                        count, ok ? median(entry.seconds) : -1.0, median(entry.peaks));
        }
        std::fflush(stdout);
        // Removed before the next size is written, so that only one pair takes up disk space at a
        // time.
        remove_pair(pair);
    }
    return all_ok;
}
