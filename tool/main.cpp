// colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE
//
// Paints every pixel of SOURCE that has exactly the colour RED GREEN BLUE into TARGET at the same
// position and writes the result to OUTPUT, streaming both files through small buffers. OUTPUT
// may name either of them.
#include "colour-transfer/bitmap.h"
#include "command.h"

#include <cerrno>
#include <cstring>

namespace {

int run_command(int argc, char** argv) {
    const unsigned closed = fill_closed_standard_descriptors();
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return print_help();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return print_version();
    // Before any argument is taken for a file.
    refuse_unsupported_kernels();
    // Only as the first argument: any other is a path or a colour, and a file of that name is
    // ./--verbose.
    const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
    char** const words = verbose ? argv + 1 : argv;
    if (argc - (verbose ? 1 : 0) < 7)
        report_usage();
    const RunPaths paths{words[1], words[2], words[3]};
    // A path that names a standard descriptor that was closed reaches /dev/null now: it was never
    // handed over, and is refused before anything is read.
    const int named = bitmap_path_descriptor(paths.output);
    if (named >= 0 && named <= 2 && (closed >> named & 1) != 0) {
        errno = EBADF;
        if (verbose) {
            BitmapTransferReport report{};
            report.failed_role = BITMAP_ROLE_OUTPUT;
            report.system_error = EBADF;
            report_failure_verbose(BITMAP_ERROR_OPENING_FILE, report, paths);
        }
        report_failure(BITMAP_ERROR_OPENING_FILE);
    }
    install_signal_policy();
    const int32_t red = parse_colour_argument(words[4]);
    const int32_t green = parse_colour_argument(words[5]);
    const int32_t blue = parse_colour_argument(words[6]);
    if (!verbose) {
        if (const BitmapStatus status =
                bitmap_transfer_colour(paths.source, paths.target, paths.output, red, green, blue))
            report_failure(status);
        return 0;
    }
    BitmapTransferReport report{};
    if (const BitmapStatus status = bitmap_transfer_colour_report(
            paths.source, paths.target, paths.output, red, green, blue, &report))
        report_failure_verbose(status, report, paths);
    report_success_verbose(report);
    return 0;
}

} // namespace

#if defined(_WIN32)
// The arguments as Windows holds them, UTF-16, carried on as WTF-8 so that every name survives.
int wmain(int argc, wchar_t** wide) {
    char** argv = wide_arguments_as_wtf8(argc, wide);
    if (argv == nullptr) {
        fill_closed_standard_descriptors();
        report_failure(BITMAP_NOT_ENOUGH_MEMORY);
    }
    return run_command(argc, argv);
}
#else
int main(int argc, char** argv) {
    return run_command(argc, argv);
}
#endif
