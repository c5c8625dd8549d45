// Opening an input file, shared by the record and the streaming transfer: a regular file of a
// bounded size, never waiting on a FIFO.
#include "base/input_file.h"

#include "base/descriptor_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>

BitmapStatus open_input(const char* path, uint64_t max_size, InputFile* input) {
    Descriptor file(os_open_input(path));
    if (file.fd < 0) {
        // A socket cannot be opened at all; it is not a file to read, like a FIFO.
        const int reason = errno;
        FileInfo found;
        if (reason == ENXIO && os_file_info_at(-1, path, true, &found) &&
            found.kind == FileKind::socket)
            return BITMAP_ERROR_READING_FILE;
        errno = reason;
        return BITMAP_ERROR_OPENING_FILE;
    }
    FileInfo info;
    if (!os_file_info(file.fd, &info))
        return BITMAP_ERROR_READING_FILE;
    if (info.kind == FileKind::directory) {
        errno = EISDIR;
        return BITMAP_ERROR_OPENING_FILE;
    }
    if (info.kind != FileKind::regular) {
        // Refused unread: no call failed, so errno holds no reason, rather than what an earlier
        // call left there.
        errno = 0;
        return BITMAP_ERROR_READING_FILE;
    }
    if (info.size > max_size)
        return BITMAP_FILE_TOO_LARGE;
    input->fd = file.release();
    input->size = info.size;
    input->identity = info.identity;
    return BITMAP_OK;
}

void close_input(InputFile* input) {
    Descriptor(input->fd).reset();
    input->fd = -1;
}
