// The start-up protocol: the command linked to the static archive against the same command
// linked to the shared library, in interleaved runs, so that a drift of the machine meets both
// alike: on a pair of the first size (a new output each run), and `--version` alone, which is
// start-up and nothing else (loading, relocation, the process's setup).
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
    std::vector<double> seconds;
};

// Each round runs both links, the one that goes first taking turns; one untimed round first.
bool interleave(Link* links, int runs, const std::vector<std::string>& arguments,
                const std::string& output) {
    bool all_ok = true;
    for (int round = 0; round <= runs; ++round)
        for (int turn = 0; turn < 2; ++turn) {
            Link& link = links[(round + turn) % 2];
            std::vector<std::string> command = {link.program};
            command.insert(command.end(), arguments.begin(), arguments.end());
            if (!output.empty())
                std::remove(output.c_str());
            const Measurement measured = run(command, Placement::unpinned);
            all_ok = all_ok && measured.ok;
            if (round > 0)
                link.seconds.push_back(measured.seconds);
        }
    return all_ok;
}

void print_links(const char* workload, Link* links) {
    const double base = median(links[0].seconds);
    for (int i = 0; i < 2; ++i) {
        const std::vector<double>& seconds = links[i].seconds;
        const double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) /
                            static_cast<double>(std::max<size_t>(1, seconds.size()));
        const double fastest =
            seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
        std::printf("%-22s %-16s %6zu %12.3f %12.3f %12.3f %9.3f\n", links[i].name, workload,
                    seconds.size(), median(seconds) * 1e3, mean * 1e3, fastest * 1e3,
                    base > 0 ? median(seconds) / base : 0.0);
    }
    std::fflush(stdout);
}

} // namespace

bool run_startup(const Settings& settings, const std::vector<Tool>& tools, std::vector<Figure>*) {
    std::printf("\nstartup: the command linked to the static archive and to the shared library, "
                "interleaved runs, unpinned\n");
    if (std::strlen(SHARED_COMMAND_PROGRAM) == 0) {
        std::printf("startup skipped: no shared library in this build\n");
        return true;
    }
    const Tool& transfer = *find_tool(tools, "colour-transfer");
    Pair pair;
    if (settings.sizes.empty() ||
        !write_pair(settings.directory, settings.sizes.front(), 24, &pair))
        return false;
    std::printf("%-22s %-16s %6s %12s %12s %12s %9s\n", "link", "run", "runs", "median ms",
                "mean ms", "fastest ms", "x static");
    Link transfers[2] = {{"static archive", transfer.program, {}},
                         {"shared library", SHARED_COMMAND_PROGRAM, {}}};
    const std::string output = pair.stem + "_startup.bmp";
    const std::string shared_output = pair.stem + "_startup_shared.bmp";
    bool all_ok = interleave(transfers, settings.startup_runs,
                             {pair.source, pair.target, output, "255", "0", "0"}, output);
    // Both links write the same bytes.
    all_ok = all_ok &&
             run({SHARED_COMMAND_PROGRAM, pair.source, pair.target, shared_output, "255", "0", "0"})
                 .ok &&
             run({"cmp", "-s", output, shared_output}).ok;
    char workload[32];
    std::snprintf(workload, sizeof workload, "%.2f MP, 24-bit", pair.megapixels);
    print_links(workload, transfers);
    Link versions[2] = {{"static archive", transfer.program, {}},
                        {"shared library", SHARED_COMMAND_PROGRAM, {}}};
    // The version lines go to /dev/null rather than into the report.
    std::fflush(stdout);
    const int report = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        return false;
    all_ok = interleave(versions, settings.startup_runs, {"--version"}, "") && all_ok;
    dup2(report, STDOUT_FILENO);
    close(report);
    close(null);
    print_links("--version", versions);
    std::remove(output.c_str());
    std::remove(shared_output.c_str());
    remove_pair(pair);
    if (!all_ok)
        std::printf("startup: a run failed, or the two links wrote different bytes\n");
    return all_ok;
}
