// Running the command as a process, as itself or under strace, and the other programs that the
// tests call; what a run must have printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bmp_model.h"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

struct RunResult {
    int exit_status = -1; // -1 if killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

#if !defined(_WIN32)
// Starts the colour-transfer executable with its output streams sent to the two paths, and
// waits for it.
pid_t spawn_tool(const std::vector<std::string>& arguments,
                 const std::function<void()>& in_child = {},
                 const std::string& out_path = "/dev/null",
                 const std::string& err_path = "/dev/null");
RunResult wait_tool(pid_t child);

// Starts the tool with its standard output on `descriptor` (a pipe or socket end the caller
// holds; the child closes `other_end`) and its errors to `err_path`.
pid_t spawn_tool_onto(const std::vector<std::string>& arguments, int descriptor, int other_end,
                      const std::string& err_path);

// Runs the colour-transfer executable with `arguments` (argv[1] onward), standard input from
// /dev/null. `in_child` runs in the child just before exec (to set limits, a umask, a user).
RunResult run_tool(const std::vector<std::string>& arguments,
                   const std::function<void()>& in_child = {});

// strace, for tests that trace the tool's system calls or inject faults into them: "" where it
// can trace here, or why not.
std::string strace_problem();

// Starts the tool as spawn_tool does, but under `strace -f -qq -o trace_log OPTIONS -- tool
// ARGUMENTS`. strace ends as the tool does: with its exit status, or by its signal.
pid_t spawn_traced(const std::vector<std::string>& strace_options,
                   const std::vector<std::string>& arguments, const std::string& trace_log,
                   const std::function<void()>& in_child = {},
                   const std::string& out_path = "/dev/null",
                   const std::string& err_path = "/dev/null");
RunResult run_traced(const std::vector<std::string>& strace_options,
                     const std::vector<std::string>& arguments, const std::string& trace_log,
                     const std::function<void()>& in_child = {});

// Runs another program, `words` (its name, found on the PATH, and its arguments), with no shell
// between, so that paths are words as they are, whatever they hold; standard input from
// /dev/null, its output and errors kept in the result.
RunResult run_program(const std::vector<std::string>& words);

// For `in_child`: a resource limit (RLIMIT_FSIZE, RLIMIT_AS, ...), soft and hard; exits with 125
// where it cannot be set.
void set_limit(int resource, unsigned long long value);

#endif

// The tool's six arguments: three paths, and the colour's three values as text (red unless
// given).
std::vector<std::string> colour_arguments(Rgb colour);
std::vector<std::string> arguments(const std::string& source, const std::string& target,
                                   const std::string& output,
                                   const std::vector<std::string>& colour = {"255", "0", "0"});

// A run that succeeded silently, and one that failed with exactly one line.
void expect_success(const RunResult& result);
void expect_failure(const RunResult& result, const std::string& message);

#define SKIP_WITHOUT_STRACE()                                                                      \
    if (const std::string problem = strace_problem(); !problem.empty()) {                          \
        GTEST_SKIP() << problem;                                                                   \
    }
