#include "command.h"

#include "bitmap.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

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
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

namespace {

const char help_text[] =
    "Paints every pixel of SOURCE that has exactly the colour RED GREEN BLUE into TARGET at\n"
    "the same position, and writes the result to OUTPUT.\n"
    "\n"
    "  SOURCE  the 24- or 32-bit BMP file whose pixels are searched\n"
    "  TARGET  the 24- or 32-bit BMP file that is painted\n"
    "  OUTPUT  where the painted target is written; it may name SOURCE or TARGET\n"
    "  RED     the colour's red value, 0 to 255\n"
    "  GREEN   the colour's green value, 0 to 255\n"
    "  BLUE    the colour's blue value, 0 to 255\n"
    "\n"
    "Exit status: 0 when OUTPUT has been written; 1 after any error, which is reported in one\n"
    "line on standard error.\n"
    "Manual: man colour-transfer\n";

int finish_standard_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fputs("There was a problem writing the file\n", stderr);
        return 1;
    }
    return 0;
}

void remove_temporary_files_and_end(int signal) {
    bitmap_remove_temporary_files();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    // Not blocked inside this handler (SA_NODEFER), so the default action takes effect here.
    raise(signal);
}

} // namespace

void report_usage() {
    std::fprintf(stderr, "%s\n", usage_line);
    std::exit(1);
}

void report_failure(BitmapStatus status) {
    if (status == BITMAP_ERROR_OPENING_FILE)
        std::fprintf(stderr, "%s: %s\n", bitmap_status_text(status), std::strerror(errno));
    else
        std::fprintf(stderr, "%s\n", bitmap_status_text(status));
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

unsigned fill_closed_standard_descriptors() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        closed |= 1u << fd;
        // The lowest free number is this one, as the lower ones are open by now. Where even
        // /dev/null cannot be opened, the number stays free; a path naming it is still refused.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd)
            close(null);
    }
    return closed;
}

void install_signal_policy() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);

    // Every signal whose default action ends the process and that someone may send on purpose
    // (kill, a timer, a CPU limit, a power event). Faults are left to their default action.
    const int ending_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                  SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};
    for (const int signal : ending_signals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        // The others wait while the files are removed; this one is left unblocked so that its
        // re-raise ends the process at once.
        struct sigaction handler {};
        handler.sa_handler = remove_temporary_files_and_end;
        handler.sa_flags = SA_NODEFER;
        sigemptyset(&handler.sa_mask);
        for (const int other : ending_signals)
            if (other != signal)
                sigaddset(&handler.sa_mask, other);
        sigaction(signal, &handler, nullptr);
    }
}
