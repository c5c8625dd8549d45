// The command's hold on its Unix process: the standard descriptors and the signals.
#include "command.h"

#include "colour-transfer/bitmap.h"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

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
