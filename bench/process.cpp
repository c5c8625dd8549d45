// Running the benchmark's commands: one at a time, timed, with their peak memory, or many at
// once.
#include "process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives the highest-numbered CPU in the process's current affinity mask, or 0 where the mask can't
// be read. After pin_runs has narrowed the mask to CPUs 6 and 7, it returns 7.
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
    // Initialised once, on the first call. pin_runs calls this before it sets the affinity, so the
    // mask kept is the wide one and a later pin_runs can still choose from every starting CPU.
    static const cpu_set_t set = [] {
        cpu_set_t all;
        CPU_ZERO(&all);
        // With no readable mask, the online CPUs are taken to be numbered from 0, capped at what
        // the set can hold.
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            for (int cpu = 0; cpu < std::min<long>(CPU_SETSIZE, sysconf(_SC_NPROCESSORS_ONLN));
                 ++cpu)
                CPU_SET(cpu, &all);
        return all;
    }();
    return set;
}

} // namespace

// Reads the mask anew, so the count follows pin_runs, while started_cpus keeps the starting count.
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

// A `count` of 0 or less takes every starting CPU; more than there are returns false and leaves
// `chosen` untouched. Started on CPUs 0 to 7 with a count of 2, it picks 7, then 6, and prepending
// makes `chosen` "6,7". Later children inherit the mask through fork and exec.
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
            --left;
            *chosen = std::to_string(cpu) + (chosen->empty() ? "" : "," + *chosen);
        }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

Measurement run(const std::vector<std::string>& command, Placement placement) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    // exec takes pointers to non-const characters, so argv points into these copies, which must
    // stay unchanged until the fork.
    std::vector<std::string> copies = command;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int cpu = pinned_cpu();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (placement == Placement::pinned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            // Set in the child alone, so the parent's environment and later unpinned runs keep
            // their own thread counts.
            for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                     "MAGICK_THREAD_LIMIT", "OPENCV_FOR_THREADS_NUM"})
                setenv(name, "1", 1);
        }
        execvp(argv[0], argv.data());
        // Reached only if exec fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child, where RUSAGE_CHILDREN would mix in earlier runs.
    wait4(child, &status, 0, &usage);
    Measurement result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peak_kilobytes = usage.ru_maxrss;
    result.minor_faults = usage.ru_minflt;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// The parentheses make the redirection cover a whole list such as `a && b`, not just its last
// command.
bool command_works(const std::string& shell_command) {
    return std::system(("(" + shell_command + ") >/dev/null 2>&1").c_str()) == 0;
}

BatchResult run_many(const std::vector<std::vector<std::string>>& commands, int parallel,
                     const std::vector<std::string>& environment) {
    const int count = static_cast<int>(commands.size());
    BatchResult result;
    bool ok = true;
    int started = 0;
    int running = 0;
    long summed_kilobytes = 0;
    // Made before the first fork: the children only exec.
    std::vector<std::string> entries = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name keeps its '=', so a given "A=1" replaces an inherited "A=2" but leaves "AB=3"
        // alone.
        const std::string name = text.substr(0, text.find('=') + 1);
        if (std::none_of(environment.begin(), environment.end(), [&](const std::string& given) {
                return given.compare(0, name.size(), name) == 0;
            }))
            entries.push_back(text);
    }
    std::vector<char*> child_environment;
    child_environment.reserve(entries.size() + 1);
    for (std::string& entry : entries)
        child_environment.push_back(entry.data());
    child_environment.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    while (started < count || running > 0) {
        if (started < count && running < parallel) {
            std::vector<std::string> copies = commands[static_cast<size_t>(started)];
            std::vector<char*> argv;
            argv.reserve(copies.size() + 1);
            for (std::string& word : copies)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                execvpe(argv[0], argv.data(), child_environment.data());
                _exit(127);
            }
            ok = ok && child > 0;
            ++started;
            ++running;
            // Fills every free slot before waiting.
            continue;
        }
        int status = 0;
        struct rusage usage {};
        // Takes whichever child ends first, so the caller must have no other children outstanding.
        if (wait4(-1, &status, 0, &usage) <= 0)
            break;
        --running;
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Ten runs peaking at 51200 kilobytes each, four at once, sum to 500 megabytes and give
        // 500 * 4 / 10 = 200.
        summed_kilobytes += usage.ru_maxrss;
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The runs that were under way at once: their mean peak, times how many there were.
    result.summed_peak_megabytes = static_cast<double>(summed_kilobytes) / 1024.0 *
                                   std::min(parallel, count) / std::max(1, count);
    // One failure marks the whole batch, though the remaining commands still run.
    if (!ok)
        result.seconds = -1;
    return result;
}
