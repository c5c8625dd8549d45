// The command's own conventions: its usage line, the conversion of its colour arguments, --help
// and --version, the kernels it is told to run (command.cpp), and its hold on the process: the
// standard descriptors and the signals (unix_process.cpp), or the console's events
// (windows_process.cpp).
#pragma once

#include "colour-transfer/bitmap.h"

#include <cstdint>

inline constexpr const char* usage_line =
    "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE";

// One line on standard error and exit status 1: the usage, or a failed status's text, with the
// system's reason after "Error opening file".
[[noreturn]] void report_usage();
[[noreturn]] void report_failure(BitmapStatus status);

// The paths of a run, by role, for the lines of --verbose.
struct RunPaths {
    const char* source;
    const char* target;
    const char* output;
};

// --verbose: the failure's one line on standard error, in place of report_failure's, then exit
// status 1: "colour-transfer: ", the role and path of the file it concerns (where one does), the
// status's text, the system's reason after an open or write failure, and the cause in brackets
// where the status covers several.
[[noreturn]] void report_failure_verbose(BitmapStatus status, const BitmapTransferReport& report,
                                         const RunPaths& paths);
// --verbose: the success's one line on standard error: the pixels painted, what was written, the
// threads and the kernels.
void report_success_verbose(const BitmapTransferReport& report);

// COLOUR_TRANSFER_KERNELS, where it is set and not empty, must name loops that this processor
// runs (cpu_dispatch.h): else one line, "Unsupported kernels: NAME", and exit status 1. The
// library would run its own choice instead; the user who set it is told.
void refuse_unsupported_kernels();

// Print to standard output and return the exit status: 0, or 1 after a report on standard
// error when the text could not be written.
int print_help();
int print_version();

// Unix: a closed pipe or a file size limit becomes a write error instead of a silent death (SIGPIPE
// and SIGXFSZ are ignored). SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU and SIGPWR first remove the temporary file of a save in progress,
// then end the process by the same signal; one that was ignored when the command started (nohup,
// a background job) stays ignored. Windows: Ctrl+C, Ctrl+Break and closing the console remove
// it, then end the process with STATUS_CONTROL_C_EXIT.
void install_signal_policy();

// The standard descriptors (0, 1, 2) that were closed when the command started, one bit each.
// /dev/null (NUL on Windows) is opened onto each of them, so that no file the command opens takes
// their numbers and no report lands in an input or output. On Windows all three are also put in
// binary mode, so that "\n" is written as it is.
unsigned fill_closed_standard_descriptors();

// Decimal text to a signed 32-bit number, as atoi reads it but never overflowing: leading white
// space is skipped, one sign is taken, digits are read up to the first other character, text
// without digits gives 0, and a number beyond the range gives the nearest end of the range.
int32_t parse_colour_argument(const char* text);

#if defined(_WIN32)
// The command line as UTF-16 arguments, in WTF-8, which keeps every name Windows can hold; null
// where there is no memory for them.
char** wide_arguments_as_wtf8(int argc, wchar_t** wide);
#endif
