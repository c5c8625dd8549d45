// The command's hold on its Windows process: the arguments as UTF-16, the standard handles in
// binary mode, and the console's Ctrl+C, Ctrl+Break and close.
#include "command.h"

#include "colour-transfer/bitmap.h"
#include "platform/wtf8.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// The console runs this on a thread of its own. The save in progress loses its temporary file,
// which the system would also delete at the exit (its delete disposition); the process then
// ends as Windows ends a program interrupted at the console.
BOOL WINAPI end_on_console_event(DWORD) {
    bitmap_remove_temporary_files();
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

} // namespace

char** wide_arguments_as_wtf8(int argc, wchar_t** wide) {
    auto** arguments =
        static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (arguments == nullptr)
        return nullptr;
    for (int i = 0; i < argc; ++i) {
        const size_t size = wtf8_size(wide[i]);
        arguments[i] = static_cast<char*>(std::malloc(size));
        if (arguments[i] == nullptr || !encode_wtf8(wide[i], arguments[i], size))
            return nullptr;
    }
    return arguments;
}

// The runtime's descriptors 0 to 2 without a handle behind them get NUL, as /dev/null elsewhere.
// All three are put in binary mode: the bytes written are the bytes meant, "\n" included.
unsigned fill_closed_standard_descriptors() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) < 0) {
            closed |= 1u << fd;
            const int null = _open("NUL", _O_RDWR | _O_BINARY);
            if (null >= 0 && null != fd)
                _close(null);
        }
        _setmode(fd, _O_BINARY);
    }
    return closed;
}

void install_signal_policy() {
    SetConsoleCtrlHandler(end_on_console_event, TRUE);
}
