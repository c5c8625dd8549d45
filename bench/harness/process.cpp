// Running the benchmark's commands: one at a time, timed, with their peak memory, or many at
// once.
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts commands as child processes through the measured_run program and collects the figures it
// sends back over a pipe. run() handles one command and run_many() keeps several going at a time;
// both build the argument list before forking, let the report descriptor survive the exec, and
// turn the text read back into Report values. CPU masks are inherited by children, so pin_runs
// narrows the benchmark's own mask to steer later runs, while started_with keeps the first mask
// for pin_runs and started_cpus to count from.
int pinned_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            last = cpu;
    return last;
}

// The CPUs the benchmark was started with, kept before the first pin_runs narrows them.
cpu_set_t started_with() {
    // The lambda runs on the first call alone, and later calls get the same stored mask. That
    // first call has to come before the affinity is changed, which pin_runs ensures by calling
    // this at its top.
    static const cpu_set_t set = [] {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            for (int cpu = 0; cpu < std::min<long>(CPU_SETSIZE, sysconf(_SC_NPROCESSORS_ONLN));
                 ++cpu)
                CPU_SET(cpu, &all);
        return all;
    }();
    return set;
}

// measured_run's line for each run: see measured_run.c.
struct Report {
    double seconds = 0;
    long peak_kilobytes = 0;
    long minor_faults = 0;
    // Kept in the form wait gives, to be decoded with WIFEXITED. The -1 start value does not
    // decode as a normal exit, so an unfilled report would count as failed.
    int status = -1;
};

std::vector<std::string> measured_command(int report, const std::vector<std::string>& command) {
    std::vector<std::string> words = {MEASURED_RUN_PROGRAM, std::to_string(report)};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

// Pointers into `words`, which must outlive them, ended by the null that exec wants.
std::vector<char*> word_pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads what the pipe holds: to its end, or, where it does not block, to what is there.
void read_reports(int pipe, std::string* lines) {
    char buffer[4096];
    for (;;) {
        // An interrupted read is tried again. End of file and other errors end the loop, among
        // them the EAGAIN of an empty non-blocking pipe, and what arrived so far is kept.
        const ssize_t got = read(pipe, buffer, sizeof buffer);
        if (got > 0)
            lines->append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            return;
    }
}

std::vector<Report> parse_reports(const std::string& lines) {
    std::vector<Report> reports;
    std::istringstream in(lines);
    Report report;
    // Four numbers make one report; extraction stops at the first incomplete or malformed one, so
    // callers compare the number of reports with the number of runs.
    while (in >> report.seconds >> report.peak_kilobytes >> report.minor_faults >> report.status)
        reports.push_back(report);
    return reports;
}

} // namespace

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    return std::max(1, CPU_COUNT(&set));
}

int started_cpus() {
    const cpu_set_t all = started_with();
    return CPU_COUNT(&all);
}

bool pin_runs(int count, std::string* chosen) {
    const cpu_set_t all = started_with();
    if (count > CPU_COUNT(&all))
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    int left = count > 0 ? count : CPU_SETSIZE;
    chosen->clear();
    // The last ones: runs pinned by hand mostly take the first.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && left > 0; --cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &set);
            // Counting down while prepending keeps the text ascending: with CPUs 0 to 7 and a
            // count of 2, 7 is taken first, then 6, giving "6,7".
            --left;
            *chosen = std::to_string(cpu) + (chosen->empty() ? "" : "," + *chosen);
        }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

Measurement run(const std::vector<std::string>& command, Placement placement) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return {};
    std::vector<std::string> words = measured_command(report[1], command);
    std::vector<char*> argv = word_pointers(words);
    const int cpu = pinned_cpu();
    const pid_t child = fork();
    if (child == 0) {
        if (placement == Placement::pinned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                     "MAGICK_THREAD_LIMIT", "OPENCV_FOR_THREADS_NUM"})
                setenv(name, "1", 1);
        }
        // The report's end stays open across the exec; measured_run closes it to the command.
        fcntl(report[1], F_SETFD, 0);
        execv(argv[0], argv.data());
        // Reached only if exec failed. _exit leaves without flushing the stdio buffers copied from
        // the parent, which could otherwise print its pending output twice.
        _exit(127);
    }
    // The parent's write end must go before reading: while it stays open, the blocking read below
    // would never see end of file.
    close(report[1]);
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    std::string lines;
    read_reports(report[0], &lines);
    close(report[0]);
    Measurement result;
    const std::vector<Report> reports = parse_reports(lines);
    // Two statuses are checked: here measured_run's own exit, and further down the one it reported
    // for the command. A failure at this point returns the default Measurement, with ok false and
    // zero figures.
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || reports.size() != 1)
        return result;
    result.seconds = reports[0].seconds;
    result.peak_kilobytes = reports[0].peak_kilobytes;
    result.minor_faults = reports[0].minor_faults;
    result.ok = WIFEXITED(reports[0].status) && WEXITSTATUS(reports[0].status) == 0;
    return result;
}

bool command_works(const std::string& shell_command) {
    return std::system(("(" + shell_command + ") >/dev/null 2>&1").c_str()) == 0;
}

BatchResult run_many(const std::vector<std::vector<std::string>>& commands, int parallel,
                     const std::vector<std::string>& environment) {
    const int count = static_cast<int>(commands.size());
    BatchResult result;
    // One pipe for every run's report, read as the runs end, so that it never fills.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0 || fcntl(report[0], F_SETFL, O_NONBLOCK) != 0)
        return result;
    bool ok = true;
    int started = 0;
    int running = 0;
    std::string lines;
    // Made before the first fork: the children only exec.
    std::vector<std::string> entries = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name keeps its equals sign, so a given entry OMP=1 replaces an inherited OMP=4 but
        // leaves OMPX=4 alone.
        const std::string name = text.substr(0, text.find('=') + 1);
        if (std::none_of(environment.begin(), environment.end(), [&](const std::string& given) {
                return given.compare(0, name.size(), name) == 0;
            }))
            entries.push_back(text);
    }
    std::vector<char*> child_environment = word_pointers(entries);
    std::vector<std::vector<std::string>> words;
    words.reserve(commands.size());
    for (const std::vector<std::string>& command : commands)
        words.push_back(measured_command(report[1], command));
    const auto start = std::chrono::steady_clock::now();
    while (started < count || running > 0) {
        // Free slots are filled before any waiting. With 3 commands and parallel 2, two start, the
        // loop waits for one to end, and then the third starts.
        if (started < count && running < parallel) {
            std::vector<char*> argv = word_pointers(words[static_cast<size_t>(started)]);
            const pid_t child = fork();
            if (child == 0) {
                fcntl(report[1], F_SETFD, 0);
                execve(argv[0], argv.data(), child_environment.data());
                _exit(127);
            }
            ok = ok && child > 0;
            ++started;
            ++running;
            continue;
        }
        int status = 0;
        if (waitpid(-1, &status, 0) <= 0)
            break;
        --running;
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        read_reports(report[0], &lines);
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(report[1]);
    read_reports(report[0], &lines);
    close(report[0]);
    const std::vector<Report> reports = parse_reports(lines);
    // Four runs of 102400 KB each sum to 400 MB; at 2 in parallel that is scaled by 2/4 to 200 MB,
    // the mean peak of 100 MB times two.
    long summed_kilobytes = 0;
    for (const Report& run : reports) {
        summed_kilobytes += run.peak_kilobytes;
        ok = ok && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    }
    ok = ok && static_cast<int>(reports.size()) == count;
    // The runs that were under way at once: their mean peak, times how many there were.
    result.summed_peak_megabytes = static_cast<double>(summed_kilobytes) / 1024.0 *
                                   std::min(parallel, count) / std::max(1, count);
    if (!ok)
        result.seconds = -1;
    return result;
}
