// process.h - running and measuring the commands the benchmark times.
#pragma once

#include <string>
#include <vector>

struct Measurement {
    double seconds = 0;
    long peak_kilobytes = 0;
    long minor_faults = 0;
    bool ok = false;
};

// How a command is run: pinned to one CPU with its libraries held to one thread, or as a user
// runs it, on every CPU the benchmark may use (all, or those of pin_runs).
enum class Placement { pinned, unpinned };

// The CPUs the benchmark may run on (its affinity mask).
int usable_cpus();

// The CPUs the benchmark was started with, before any pin_runs.
int started_cpus();

// Pins the benchmark, and so every run it starts from now on, to the last `count` of the CPUs it
// was started with, or to all of them for 0: false where it has fewer. `chosen` gets the CPUs'
// numbers ("11,12,13,14").
bool pin_runs(int count, std::string* chosen);

// Runs the command through measured_run and waits for it: its time, peak memory and page faults,
// as measured_run reports them.
Measurement run(const std::vector<std::string>& command, Placement placement = Placement::pinned);

// Runs a shell command quietly: whether it succeeded.
bool command_works(const std::string& shell_command);

// Runs the commands `parallel` at a time, as `xargs -P` runs them: the seconds of the whole
// batch, and the sum of the peaks of the runs under way at once, in megabytes; negative seconds
// if a run failed. Each run gets `environment` (NAME=VALUE entries) on top of the benchmark's own.
struct BatchResult {
    double seconds = -1;
    double summed_peak_megabytes = 0;
};
BatchResult run_many(const std::vector<std::vector<std::string>>& commands, int parallel,
                     const std::vector<std::string>& environment = {});
