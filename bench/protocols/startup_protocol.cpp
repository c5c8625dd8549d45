// The start-up protocol: the command against a C program that only opens the three files, and
// the command as this build links it against its other links (the packager's: the static
// archive and the system's C library, where this build links it whole; the shared library), in
// interleaved runs, so that a drift of the machine meets all alike: on a tiny pair and on a pair
// of the first size (a new output each run), and `--version` alone, which is start-up and
// nothing else (loading, relocation, the process's setup).
#include "pairs.h"
#include "process.h"
#include "protocols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Link {
    const char* name;
    std::string program;
    bool is_command;
    std::vector<double> seconds;
};

// Each round runs every link, the one that goes first taking turns; one untimed round first.
// The C program takes the three paths alone.
bool interleave(std::vector<Link>* links, int runs, const std::vector<std::string>& arguments,
                const std::string& output) {
    bool all_ok = true;
    const size_t count = links->size();
    for (int round = 0; round <= runs; ++round)
        for (size_t turn = 0; turn < count; ++turn) {
            Link& link = (*links)[(static_cast<size_t>(round) + turn) % count];
            std::vector<std::string> command = {link.program};
            const size_t taken =
                link.is_command ? arguments.size() : std::min<size_t>(arguments.size(), 3);
            command.insert(command.end(), arguments.begin(),
                           arguments.begin() + static_cast<std::ptrdiff_t>(taken));
            if (!output.empty())
                std::remove(output.c_str());
            const Measurement measured = run(command, Placement::unpinned);
            all_ok = all_ok && measured.ok;
            if (round > 0)
                link.seconds.push_back(measured.seconds);
        }
    return all_ok;
}

// Each link against the C program, the first line.
void print_links(const char* workload, const std::vector<Link>& links) {
    const double base = median(links.front().seconds);
    for (const Link& link : links) {
        const std::vector<double>& seconds = link.seconds;
        const double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) /
                            static_cast<double>(std::max<size_t>(1, seconds.size()));
        const double fastest =
            seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
        std::printf("%-24s %-16s %6zu %11.3f %11.3f %11.3f %9.3f %9.3f\n", link.name, workload,
                    seconds.size(), median(seconds) * 1e3, mean * 1e3, fastest * 1e3,
                    base > 0 ? median(seconds) / base : 0.0, (median(seconds) - base) * 1e3);
    }
    std::fflush(stdout);
}

std::vector<Link> startup_links(const Tool& transfer) {
    std::vector<Link> links = {{"C program (opens 3)", OPEN_THREE_PROGRAM, false, {}}};
    const bool whole = std::strlen(DYNAMIC_COMMAND_PROGRAM) > 0;
    links.push_back(
        {whole ? "command (static-pie)" : "command (archive)", transfer.program, true, {}});
    if (whole)
        links.push_back({"archive, dynamic libc", DYNAMIC_COMMAND_PROGRAM, true, {}});
    if (std::strlen(SHARED_COMMAND_PROGRAM) > 0)
        links.push_back({"shared library", SHARED_COMMAND_PROGRAM, true, {}});
    return links;
}

// The links on one pair, each writing a new output.
bool time_pair(const Settings& settings, const std::vector<Link>& prototype, const Pair& pair) {
    std::vector<Link> links = prototype;
    const std::string output = pair.stem + "_startup.bmp";
    bool all_ok = interleave(&links, settings.startup_runs,
                             {pair.source, pair.target, output, "255", "0", "0"}, output);
    // Every other command writes the first one's bytes.
    const std::string expected = pair.stem + "_startup_expected.bmp";
    for (size_t i = 1; i < links.size(); ++i) {
        std::remove(output.c_str());
        all_ok = all_ok &&
                 run({links[i].program, pair.source, pair.target, output, "255", "0", "0"}).ok &&
                 (i == 1 ? std::rename(output.c_str(), expected.c_str()) == 0
                         : run({"cmp", "-s", output, expected}).ok);
    }
    char workload[32];
    std::snprintf(workload, sizeof workload, "%ux%u, 24-bit", pair.width, pair.height);
    print_links(workload, links);
    std::remove(output.c_str());
    std::remove(expected.c_str());
    return all_ok;
}

} // namespace

bool run_startup(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    std::printf("\nstartup: the command against a C program that opens the three files, and "
                "against its other links, interleaved runs, unpinned\n");
    const std::vector<Link> links = startup_links(*find_tool(tools, "colour-transfer"));
    std::printf("%-24s %-16s %6s %11s %11s %11s %9s %9s\n", "link", "run", "runs", "median ms",
                "mean ms", "fastest ms", "x C", "- C ms");
    bool all_ok = true;
    // A tiny pair, where start-up is nearly all of a run, and a pair of the first size.
    std::vector<double> sizes = {0.00001};
    if (!settings.sizes.empty())
        sizes.push_back(settings.sizes.front());
    for (const double megapixels : sizes) {
        Pair pair;
        if (!write_pair(settings.directory, megapixels, 24, &pair))
            return false;
        all_ok = time_pair(settings, links, pair) && all_ok;
        remove_pair(pair);
    }
    std::vector<Link> versions = links;
    // The version lines go to /dev/null rather than into the report.
    std::fflush(stdout);
    const int report = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        return false;
    all_ok = interleave(&versions, settings.startup_runs, {"--version"}, "") && all_ok;
    dup2(report, STDOUT_FILENO);
    close(report);
    close(null);
    print_links("--version", versions);
    if (!all_ok)
        std::printf("startup: a run failed, or two links wrote different bytes\n");
    return all_ok;
}
