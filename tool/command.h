// The command's own conventions: its usage line, --help and --version, and what it does with
// signals. Kept apart from the transfer, which tests and fuzzing drive in-process.
#pragma once

inline constexpr const char* usage_line =
    "Usage: colour-transfer SOURCE TARGET OUTPUT RED GREEN BLUE";

// Print to standard output and return the exit status: 0, or 1 after a report on standard
// error when the text could not be written.
int print_help();
int print_version();

// A closed pipe or a file size limit becomes a write error instead of a silent death (SIGPIPE
// and SIGXFSZ are ignored). SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU and SIGPWR first remove the temporary file of a save in progress,
// then end the process by the same signal; one that was ignored when the command started (nohup,
// a background job) stays ignored.
void install_signal_policy();
