// run_bench [--sizes 1,16,100] [--densities 0,0.1,24,100] [--reps 5] [--dir DIRECTORY]
//           [--only TOOL,...]
//           [--protocols warm,existing,narrow,palette,run-length,filesystems,cold,batch,huge,
//            startup,paint]
//           [--pause SECONDS] [--rounds N] [--cold-sizes 100] [--batches 1:300,16:45,100:15]
//           [--narrow PIXELS] [--run-length-scale 1] [--filesystem-size MEGAPIXELS]
//           [--huge-gib 3] [--startup-runs 300] [--cpus N,...] [--charts DIRECTORY]
//           [--chart-figures FILE]
//
// Times colour-transfer against the limit (`cat SOURCE >/dev/null && cp TARGET OUTPUT`: reading
// one file and copying the other, as cp copies, in the kernel), the floor (a program that reads
// both files whole and writes the target's bytes once), the overlap floor (four threads pread
// both files whole while one pwrites a hot buffer into a new, allocated file of the target's
// size: one buffered write stream overlapped with the reads), the record's road (both images
// decoded whole, painted and encoded back), and the tools a user would pick instead, on generated
// 24- and 32-bit pairs of the given sizes in megapixels. Every output path is removed before each
// run, so that all tools create a new file. A peer whose output pixels differ from
// colour-transfer's is reported, not timed, and makes the run fail: one of the two is wrong.
//
// Protocols:
//   warm      on pairs whose source matches at each of --densities (percent of the pixels): each
//             command once untimed, then --reps rounds of every command in turn, as a user runs
//             them (default threads); the median. The figures of the density nearest 20 % are
//             drawn as SVG charts (--charts), one a size, with the palette protocol's.
//   existing  the output is an existing file, replaced and synced: colour-transfer against cp
//             to a temporary file, sync and rename.
//   narrow    1 x --narrow and 8 x --narrow / 8 pixels (24-bit source, 32-bit target), where the
//             cost is per row: a new output, and onto the source's own file, overwritten.
//   run-length  an RLE8 source of 255-pixel runs (make_pair's `runs`) beside its uncompressed
//             8-bit twin, onto one 1-bit target: 20,000 x 20,000 and the wide run-length pair of
//             400,000 x 3,000 (each side times --run-length-scale), at 1 and at 4 threads
//             (COLOUR_TRANSFER_THREADS); the limit and the two sources interleaved, --reps rounds,
//             the medians, and the two outputs checked to be the same bytes.
//   filesystems  on loop-mounted XFS (reflink) and btrfs, as root: sparse, band and disc sources
//             against cat && cp --reflink=always and --reflink=never, with the output's shared
//             blocks, and each file system's own overlap floor; and the write floor and the
//             overlap floor of the data's own file system.
//   cold      what a user meets: every run after an idle pause of --pause seconds, the tools in
//             an order that rotates each round, each run both unpinned and pinned to one CPU;
//             the median of --rounds rounds. colour-transfer is also run in place (output =
//             target), with the cost of the sync of the replaced file measured apart.
//   batch     many runs at once, as `xargs -P $(nproc)` gives them: by default 300 runs on the
//             1-megapixel pair, 45 on the 16-megapixel one and 15 on the 100-megapixel one, each
//             writing a new file; colour-transfer with its automatic thread count and with
//             COLOUR_TRANSFER_THREADS=1; the median of --rounds rounds, and the sum of the
//             runs' peak memory.
//   huge      a pair of about --huge-gib GiB a file, painted once, with a sampled check of the
//             output against both inputs.
//   startup   the command against a C program that opens the three files, and against its
//             other links (the static archive with the system's C library, where this build
//             links it whole; the shared library): --startup-runs interleaved runs of each on a
//             tiny 24-bit pair and one of the first of --sizes, and of --version alone.
//   paint     the pixel kernels alone, pinned to one CPU: nanoseconds a pixel to paint and to
//             search each pair of 24- and 32-bit depths, with every kernel the processor runs,
//             the median of 5 x --rounds rounds.
#include "charts.h"
#include "process.h"
#include "protocols.h"
#include "tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

const Protocol all_protocols[11] = {
    {"warm", run_warm},       {"existing", run_existing},     {"narrow", run_narrow},
    {"palette", run_palette}, {"run-length", run_run_length}, {"filesystems", run_filesystems},
    {"cold", run_cold},       {"batch", run_batch},           {"huge", run_huge},
    {"startup", run_startup}, {"paint", run_paint},
};

namespace {

const char usage[] =
    "Usage: run_bench [--sizes 1,16,100] [--densities 0,0.1,24,100] [--reps 5]\n"
    "                 [--dir DIRECTORY] [--only TOOL,...]\n"
    "                 [--protocols "
    "warm,existing,narrow,palette,run-length,filesystems,cold,batch,\n"
    "                              huge,startup,paint]\n"
    "                 [--pause SECONDS] [--rounds N] [--cold-sizes 100]\n"
    "                 [--batches 1:300,16:45,100:15] [--narrow PIXELS] [--run-length-scale 1]\n"
    "                 [--filesystem-size MEGAPIXELS] [--huge-gib 3] [--startup-runs 300]\n"
    "                 [--cpus N,...] [--charts DIRECTORY] [--chart-figures FILE]\n"
    "\n"
    "  --densities  the warm protocol's pairs: percent of the source's pixels that match\n"
    "  --charts     draw a chart of each size's warm and palette figures into DIRECTORY\n"
    "  --chart-figures  draw the charts of figures recorded in FILE (tool, pair, megapixels,\n"
    "               seconds, tab-separated), and run nothing\n"
    "  --cpus       run the protocols once for each count, every measured run (the tool, each\n"
    "               peer, each floor) pinned to that many CPUs, the last of the benchmark's own;\n"
    "               counts the machine lacks are skipped with a note. Unpinned without it.";

// The charts of `figures` into `directory`, each path printed: false after a report where one
// could not be written.
bool draw_charts(const std::string& directory, const std::vector<Figure>& figures) {
    std::vector<std::string> written;
    if (!write_charts(directory, figures, &written)) {
        std::fprintf(stderr, "run_bench: cannot write the charts in %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return false;
    }
    for (const std::string& path : written)
        std::printf("chart written to %s\n", path.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::string only; // comma-separated tool names, or all
    std::string protocols =
        ",warm,existing,narrow,palette,run-length,filesystems,cold,batch,huge,startup,paint,";
    std::string charts;
    std::string chart_figures;   // recorded figures to draw, instead of a run
    std::vector<int> cpu_counts; // empty: unpinned
    const auto list_of = [](const char* text) {
        std::vector<double> values;
        std::string list = text;
        for (char* part = std::strtok(list.data(), ","); part != nullptr;
             part = std::strtok(nullptr, ","))
            values.push_back(std::strtod(part, nullptr));
        return values;
    };
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--sizes" && value != nullptr) {
            settings.sizes = list_of(value);
        } else if (option == "--densities" && value != nullptr) {
            settings.densities = list_of(value);
        } else if (option == "--cpus" && value != nullptr) {
            for (const double count : list_of(value))
                cpu_counts.push_back(std::max(1, static_cast<int>(count)));
        } else if (option == "--cold-sizes" && value != nullptr) {
            settings.cold_sizes = list_of(value);
        } else if (option == "--reps" && value != nullptr) {
            settings.repetitions = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (option == "--rounds" && value != nullptr) {
            settings.rounds = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (option == "--pause" && value != nullptr) {
            settings.pause = std::max(0.0, std::strtod(value, nullptr));
        } else if (option == "--huge-gib" && value != nullptr) {
            settings.huge_gib = std::max(0.001, std::strtod(value, nullptr));
        } else if (option == "--startup-runs" && value != nullptr) {
            settings.startup_runs = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (option == "--charts" && value != nullptr) {
            charts = value;
        } else if (option == "--chart-figures" && value != nullptr) {
            chart_figures = value;
        } else if (option == "--dir" && value != nullptr) {
            settings.directory = value;
        } else if (option == "--only" && value != nullptr) {
            only = "," + std::string(value) + ",";
        } else if (option == "--protocols" && value != nullptr) {
            protocols = "," + std::string(value) + ",";
        } else if (option == "--batches" && value != nullptr) {
            // MEGAPIXELS:RUNS,...
            settings.batches.clear();
            std::string list = value;
            for (char* part = std::strtok(list.data(), ","); part != nullptr;
                 part = std::strtok(nullptr, ",")) {
                char* runs = std::strchr(part, ':');
                settings.batches.emplace_back(
                    std::strtod(part, nullptr),
                    runs != nullptr ? static_cast<int>(std::strtol(runs + 1, nullptr, 10)) : 10);
            }
        } else if (option == "--filesystem-size" && value != nullptr) {
            settings.filesystem_megapixels = std::strtod(value, nullptr);
        } else if (option == "--run-length-scale" && value != nullptr) {
            settings.run_length_scale = std::max(1e-6, std::strtod(value, nullptr));
        } else if (option == "--narrow" && value != nullptr) {
            settings.narrow_pixels = std::strtod(value, nullptr);
        } else {
            // Asked for, the usage is the output; after a wrong option, it is the error.
            const bool asked = option == "--help" || option == "-h";
            std::fprintf(asked ? stdout : stderr, "%s\n", usage);
            return asked ? 0 : 1;
        }
    }
    if (!chart_figures.empty()) {
        std::vector<Figure> recorded;
        if (!read_figures(chart_figures, &recorded)) {
            std::fprintf(stderr, "run_bench: cannot read the figures of %s: %s\n",
                         chart_figures.c_str(), std::strerror(errno));
            return 1;
        }
        return draw_charts(charts.empty() ? "." : charts, recorded) ? 0 : 1;
    }
    mkdir(settings.directory.c_str(), 0755);

    std::vector<std::string> notes;
    const std::vector<Tool> tools = find_tools(only, &notes);
    std::vector<Figure> figures;
    bool all_ok = true;
    if (cpu_counts.empty())
        cpu_counts.push_back(0);
    bool charted = false; // the charts are drawn from the first pass
    for (const int count : cpu_counts) {
        std::string chosen;
        if (!pin_runs(count, &chosen)) {
            notes.push_back("--cpus " + std::to_string(count) +
                            " skipped: the benchmark may use only " +
                            std::to_string(started_cpus()) + " CPUs here");
            continue;
        }
        if (count > 0)
            std::printf("\n--cpus %d: every run pinned to CPUs %s\n", count, chosen.c_str());
        std::vector<Figure> pass_figures;
        for (const Protocol& protocol : all_protocols) {
            // Built up in place: g++ 12 at -O3 warns, wrongly, of an overlap in "," + name + ",".
            std::string listed = ",";
            listed += protocol.name;
            listed += ',';
            if (protocols.find(listed) != std::string::npos)
                all_ok = protocol.run(settings, tools, &pass_figures) && all_ok;
        }
        if (!charted)
            figures = pass_figures;
        charted = true;
    }
    if (!charts.empty())
        all_ok = draw_charts(charts, figures) && all_ok;
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    return all_ok ? 0 : 1;
}
