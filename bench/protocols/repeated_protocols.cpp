// The protocols of runs back to back, page cache warm: warm (every tool, a new output), existing
// (an output replaced and synced), narrow (tall pairs where the cost is per row) and huge (a pair
// of gigabytes, with a sampled check).
#include "checks.h"
#include "pairs.h"
#include "process.h"
#include "protocols.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <unistd.h>

namespace {

// The medians of a command's timed runs, and whether every run, and every setup, succeeded.
struct Repeated {
    double seconds = 0;
    double peak_kilobytes = 0;
    double minor_faults = 0;
    bool ok = true;
};

// Runs the command that prepare() sets up (false: the setup failed) `repetitions` + 1 times, the
// first untimed.
template <typename Prepare> Repeated run_repeated(int repetitions, Prepare prepare) {
    Repeated result;
    std::vector<double> seconds;
    std::vector<double> peaks;
    std::vector<double> faults;
    for (int repetition = 0; repetition <= repetitions && result.ok; ++repetition) {
        std::vector<std::string> command;
        if (!prepare(&command)) {
            result.ok = false;
            break;
        }
        const Measurement measured = run(command, Placement::unpinned);
        result.ok = measured.ok;
        if (repetition == 0)
            continue; // untimed
        seconds.push_back(measured.seconds);
        peaks.push_back(static_cast<double>(measured.peak_kilobytes));
        faults.push_back(static_cast<double>(measured.minor_faults));
    }
    result.seconds = median(seconds);
    result.peak_kilobytes = median(peaks);
    result.minor_faults = median(faults);
    return result;
}

// The warm protocol on one pair: each tool once, untimed, its pixels checked against
// colour-transfer's, then `repetitions` rounds of every tool that passed, one after the other,
// so that a drift of the machine's speed reaches them alike. Figures for the charts only where
// `charted`.
bool warm(const std::vector<Tool>& tools, const Pair& pair, int repetitions, bool charted,
          std::vector<Figure>* figures) {
    bool all_ok = true;
    uint64_t reference = 0;
    struct Entry {
        const Tool* tool;
        std::string output;
        std::vector<std::string> command;
        std::vector<double> seconds;
        std::vector<double> peaks;
        std::vector<double> faults;
    };
    std::vector<Entry> entries;
    // The floors and colour-transfer must run; a peer may refuse (ImageMagick's default resource
    // policy refuses the largest images), which is shown but is no failure.
    const auto measured_tool = [](const Tool& tool) {
        return copies_only(tool.name) || tool.name == "colour-transfer";
    };
    for (const Tool& tool : tools) {
        const std::string output = pair.stem + "_out_" + tool.name + ".bmp";
        const auto command = tool.command(tool, pair.source, pair.target, output);
        std::remove(output.c_str());
        if (!run(command, Placement::unpinned).ok) {
            std::printf("%-22s %5d %9.2f   failed, not timed\n", tool.name.c_str(), pair.depth,
                        pair.megapixels);
            all_ok = all_ok && !measured_tool(tool);
            std::remove(output.c_str()); // a failing peer may still have written a file
            continue;
        }
        if (tool.name == "colour-transfer") {
            reference = pixels_of(output);
        } else if (!copies_only(tool.name) && pixels_of(output) != reference) {
            std::printf("%-22s %5d %9.2f   output pixels differ from colour-transfer's, not "
                        "timed\n",
                        tool.name.c_str(), pair.depth, pair.megapixels);
            all_ok = false;
            std::remove(output.c_str());
            continue;
        }
        std::remove(output.c_str());
        entries.push_back({&tool, output, command, {}, {}, {}});
    }
    for (int repetition = 0; repetition < repetitions; ++repetition)
        for (Entry& entry : entries) {
            std::remove(entry.output.c_str());
            const Measurement measured = run(entry.command, Placement::unpinned);
            all_ok = all_ok && (measured.ok || !measured_tool(*entry.tool));
            entry.seconds.push_back(measured.seconds);
            entry.peaks.push_back(static_cast<double>(measured.peak_kilobytes));
            entry.faults.push_back(static_cast<double>(measured.minor_faults));
        }
    std::vector<Row> rows;
    for (const Entry& entry : entries) {
        std::remove(entry.output.c_str());
        rows.push_back(
            {entry.tool->name, median(entry.seconds), median(entry.peaks), median(entry.faults)});
        if (charted)
            figures->push_back({entry.tool->name, pair.depth, pair.megapixels,
                                median(entry.seconds), median(entry.peaks) / 1024.0,
                                std::to_string(pair.depth) + "-bit"});
    }
    print_rows(rows, pair);
    return all_ok;
}

// The output is an existing file, which is replaced and synced: colour-transfer, and the limit
// of cp to a temporary file, sync and rename. The existing file is put back, untimed, before
// each run.
bool existing(const Tool& transfer, const Pair& pair, int repetitions) {
    const Tool limit = replace_limit();
    const std::string output = pair.stem + "_existing.bmp";
    std::vector<Row> rows;
    bool all_ok = true;
    for (const Tool* tool : {&limit, &transfer}) {
        // The existing file is put back, untimed, before each run.
        const Repeated measured = run_repeated(repetitions, [&](std::vector<std::string>* command) {
            *command = tool->command(*tool, pair.source, pair.target, output);
            if (!copy_file(pair.target, output))
                return false;
            sync();
            return true;
        });
        all_ok = all_ok && measured.ok;
        rows.push_back({tool == &transfer ? std::string("colour-transfer") : "limit",
                        measured.seconds, measured.peak_kilobytes, measured.minor_faults});
    }
    std::remove(output.c_str());
    print_rows(rows, pair);
    return all_ok;
}

// Narrow, tall pairs, where the cost is per row rather than per byte: a 24-bit source whose rows
// are red at random, half of them (make_pair's `rows`), and a 32-bit target of `width` x
// `height` pixels, painted into a new output
// and onto the source's own file (reached through a second name, so that it is overwritten,
// the source read first into its mask), against the limit.
bool narrow(const Tool& limit, const Tool& transfer, const std::string& directory, uint32_t width,
            uint32_t height, int repetitions) {
    Pair source_pair;
    Pair target_pair;
    const std::string stem =
        directory + "/narrow_" + std::to_string(width) + "x" + std::to_string(height);
    source_pair.source = stem + "_source.bmp";
    target_pair.target = stem + "_target.bmp";
    const std::string unused = stem + "_unused.bmp";
    if (!run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height), "24",
              source_pair.source, unused, "rows"})
             .ok ||
        !run({MAKE_PAIR_PROGRAM, std::to_string(width), std::to_string(height), "32", unused,
              target_pair.target})
             .ok)
        return false;
    std::remove(unused.c_str());
    const std::string output = stem + "_out.bmp";
    const std::string work = stem + "_work.bmp";
    const std::string other_name = stem + "_other_name.bmp";
    struct Way {
        const char* name;
        const Tool* tool;
        bool onto_source;
    };
    const Way ways[] = {{"limit", &limit, false},
                        {"colour-transfer", &transfer, false},
                        {"onto the source", &transfer, true}};
    bool all_ok = true;
    std::printf("%-22s %9s %10s %8s %10s\n", "narrow pair", "shape", "median s", "x limit",
                "peak MB");
    double limit_seconds = 0;
    for (const Way& way : ways) {
        const Repeated measured = run_repeated(repetitions, [&](std::vector<std::string>* command) {
            std::remove(output.c_str());
            if (!way.onto_source) {
                *command =
                    way.tool->command(*way.tool, source_pair.source, target_pair.target, output);
                return true;
            }
            std::remove(other_name.c_str());
            *command = way.tool->command(*way.tool, work, target_pair.target, other_name);
            return copy_file(source_pair.source, work) &&
                   link(work.c_str(), other_name.c_str()) == 0;
        });
        all_ok = all_ok && measured.ok;
        if (way.tool == &limit)
            limit_seconds = measured.seconds;
        std::printf("%-22s %4ux%-7u %10.3f %8.2f %10.1f\n", way.name, width, height,
                    measured.seconds, limit_seconds > 0 ? measured.seconds / limit_seconds : 0.0,
                    measured.peak_kilobytes / 1024.0);
    }
    std::fflush(stdout);
    for (const std::string& path :
         {source_pair.source, target_pair.target, output, work, other_name})
        std::remove(path.c_str());
    return all_ok;
}

bool huge(const Tool& limit, const Tool& transfer, const Pair& pair, std::vector<Figure>* figures) {
    std::vector<Row> rows;
    bool all_ok = true;
    for (const Tool* tool : {&limit, &transfer}) {
        const std::string output = pair.stem + "_out_" + tool->name + ".bmp";
        std::remove(output.c_str());
        const Measurement measured =
            run(tool->command(*tool, pair.source, pair.target, output), Placement::unpinned);
        all_ok = all_ok && measured.ok;
        rows.push_back({tool->name, measured.seconds, static_cast<double>(measured.peak_kilobytes),
                        static_cast<double>(measured.minor_faults)});
        figures->push_back({tool->name, pair.depth, pair.megapixels, measured.seconds,
                            static_cast<double>(measured.peak_kilobytes) / 1024.0, ""});
        if (tool == &transfer)
            all_ok = all_ok && sampled_check(pair, output, 2000);
        std::remove(output.c_str());
    }
    print_rows(rows, pair);
    return all_ok;
}

} // namespace

bool run_warm(const Settings& settings, const std::vector<Tool>& tools,
              std::vector<Figure>* figures) {
    print_header("warm: as a user runs it (default threads), page cache warm, the tools in turn, "
                 "median of the repetitions");
    std::vector<double> coverages;
    for (const double percent : settings.densities)
        coverages.push_back(percent / 100);
    // The charts show one density a pair: the one nearest the fifth that the other protocols'
    // pairs hold.
    double charted = coverages.empty() ? -1 : coverages.front();
    for (const double coverage : coverages)
        if (std::abs(coverage - 0.2) < std::abs(charted - 0.2))
            charted = coverage;
    return for_each_pair(
        settings.directory, settings.sizes,
        [&](const Pair& pair) {
            return warm(tools, pair, settings.repetitions, pair.coverage == charted, figures);
        },
        coverages.empty() ? std::vector<double>{-1} : coverages);
}

bool run_existing(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    print_header("existing: the output an existing file, replaced and synced; median of the "
                 "repetitions");
    return for_each_pair(settings.directory, settings.cold_sizes, [&](const Pair& pair) {
        return existing(*find_tool(tools, "colour-transfer"), pair, settings.repetitions);
    });
}

bool run_narrow(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    std::printf("\nnarrow: 24-bit source, 32-bit target, every CPU, median of the "
                "repetitions\n");
    const auto pixels = static_cast<uint32_t>(std::max(8.0, settings.narrow_pixels));
    bool all_ok = true;
    for (const uint32_t width : {1u, 8u})
        all_ok = narrow(*find_tool(tools, "limit"), *find_tool(tools, "colour-transfer"),
                        settings.directory, width, pixels / width, settings.repetitions) &&
                 all_ok;
    return all_ok;
}

bool run_huge(const Settings& settings, const std::vector<Tool>& tools,
              std::vector<Figure>* figures) {
    print_header("huge: one run each, unpinned");
    Pair pair;
    // 3 bytes a pixel.
    if (!write_pair(settings.directory, settings.huge_gib * 1024 * 1024 * 1024 / 3 / 1e6, 24,
                    &pair))
        return false;
    const bool ok =
        huge(*find_tool(tools, "limit"), *find_tool(tools, "colour-transfer"), pair, figures);
    remove_pair(pair);
    return ok;
}
