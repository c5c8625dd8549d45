// The command's words to its user: the colour arguments read as numbers, --help and --version on
// standard output, the usage line and each failure as one line on standard error, and the exit
// that follows them.
#include "command.h"

#include "colour-transfer/bitmap.h"
#include "kernels/cpu_dispatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

int32_t parse_colour_argument(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    // Accumulated as a magnitude that stops growing once it passes the range.
    const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        magnitude = std::min(magnitude * 10 + (*text - '0'), limit);
    // The cast loses nothing: -2147483649 stops at the magnitude 2147483648 and gives INT32_MIN,
    // while the same digits without the sign stop at 2147483647.
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

namespace {

const char help_text[] =
    "Paints every pixel of SOURCE that has exactly the colour RED GREEN BLUE into TARGET at\n"
    "the same position, and writes the result to OUTPUT.\n"
    "\n"
    "  SOURCE  the BMP file whose pixels are searched: 1, 2, 4, 8, 16, 24 or 32 bits\n"
    "          a pixel, or run-length coded (RLE8, RLE4)\n"
    "  TARGET  the BMP file that is painted: 1, 2, 4, 8, 16, 24 or 32 bits a pixel,\n"
    "          not run-length coded\n"
    "  OUTPUT  where the painted target is written; it may name SOURCE or TARGET\n"
    "  RED     the colour's red value, 0 to 255\n"
    "  GREEN   the colour's green value, 0 to 255\n"
    "  BLUE    the colour's blue value, 0 to 255\n"
    "\n"
    "  --verbose  as the first argument: on standard error, an error's line names the file it\n"
    "             concerns and why, and a success says how many pixels were painted, what was\n"
    "             written, and by how many threads. A file named --verbose is ./--verbose.\n"
    "\n"
    "Exit status: 0 when OUTPUT has been written; 1 after any error, which is reported in one\n"
    "line on standard error.\n"
    "Manual: man colour-transfer\n";

// Buffered text may fail to be written only at the flush; ferror also catches a write that failed
// earlier.
int finish_standard_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("There was a problem writing the file\n", stderr);
        return 1;
    }
    return 0;
}

} // namespace

void report_usage() {
    std::fprintf(stderr, "%s\n", usage_line);
    std::exit(1);
}

// Each verbose line goes out in one call, which the C library writes whole: runs started side by
// side on one standard error (xargs -P) never mix their lines.
void report_failure_verbose(BitmapStatus status, const BitmapTransferReport& report,
                            const RunPaths& paths) {
    const char* roles[] = {nullptr, "source", "target", "output"};
    const char* named[] = {nullptr, paths.source, paths.target, paths.output};
    const auto role = static_cast<size_t>(report.failed_role);
    const bool has_role = role > 0 && role < std::size(roles);
    // A read failure may have no reason of the system's: an input that is not a file.
    const bool has_reason =
        (status == BITMAP_ERROR_OPENING_FILE || status == BITMAP_ERROR_WRITING_FILE) &&
        report.system_error != 0;
    const char* causes[] = {nullptr, "a compression this tool does not read",
                            "a top-down run-length source",
                            "a run-length coded target is not painted"};
    const auto cause = static_cast<size_t>(report.cause);
    const bool has_cause = cause > 0 && cause < std::size(causes);
    std::fprintf(stderr, "colour-transfer: %s%s%s%s%s%s%s%s%s%s\n", has_role ? roles[role] : "",
                 has_role ? " '" : "", has_role ? named[role] : "", has_role ? "': " : "",
                 bitmap_status_text(status), has_reason ? ": " : "",
                 has_reason ? std::strerror(report.system_error) : "", has_cause ? " (" : "",
                 has_cause ? causes[cause] : "", has_cause ? ")" : "");
    std::exit(1);
}

namespace {

// What a successful run wrote, as the verbose line says it; `clone` holds the blocks' words.
const char* written_words(const BitmapTransferReport& report, char* clone, size_t size) {
    switch (report.written) {
    case BITMAP_WROTE_CLONE:
        std::snprintf(clone, size, "a clone with %llu of %llu blocks written",
                      static_cast<unsigned long long>(report.blocks_written),
                      static_cast<unsigned long long>(report.blocks_total));
        return clone;
    case BITMAP_WROTE_NEW_FILE:
        return "a new file";
    case BITMAP_WROTE_REPLACEMENT:
        return "a replacement";
    case BITMAP_WROTE_OVERWRITE:
        return "an overwrite in place";
    case BITMAP_WROTE_PIPE:
        return "a pipe";
    case BITMAP_WROTE_SOCKET:
        return "a socket";
    case BITMAP_WROTE_STREAM:
    case BITMAP_WROTE_NOTHING:
        break;
    }
    return "a stream";
}

} // namespace

void report_success_verbose(const BitmapTransferReport& report) {
    char clone[96];
    std::fprintf(stderr, "colour-transfer: painted %llu %s; wrote %s; %u %s; kernels %s\n",
                 static_cast<unsigned long long>(report.pixels_matched),
                 report.pixels_matched == 1 ? "pixel" : "pixels",
                 written_words(report, clone, sizeof clone), static_cast<unsigned>(report.threads),
                 report.threads == 1 ? "thread" : "threads", report.kernels);
}

// errno is read only here, so a caller must keep it as the failed opening left it.
void report_failure(BitmapStatus status) {
    if (status == BITMAP_ERROR_OPENING_FILE)
        std::fprintf(stderr, "%s: %s\n", bitmap_status_text(status), std::strerror(errno));
    else
        std::fprintf(stderr, "%s\n", bitmap_status_text(status));
    std::exit(1);
}

void refuse_unsupported_kernels() {
    const char* wanted = std::getenv("COLOUR_TRANSFER_KERNELS");
    if (wanted == nullptr || *wanted == '\0' || std::strcmp(wanted, chosen_kernels_name()) == 0)
        return;
    std::fprintf(stderr, "Unsupported kernels: %s\n", wanted);
    std::exit(1);
}

int print_help() {
    std::printf("%s\n%s", usage_line, help_text);
    return finish_standard_output();
}

int print_version() {
    std::printf("colour-transfer %s\n", COLOUR_TRANSFER_VERSION);
    return finish_standard_output();
}
