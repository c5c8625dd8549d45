// Opening and reading the input files, shared by the record and the streaming transfer.
#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns a path into an open descriptor, with size and identity taken by fstat from that same
// descriptor, and reads bytes at explicit offsets, so the descriptor's own file position plays no
// part. The header read builds on both and closes the input again if the read or the header check
// fails. Cleanup saves errno around close, so the caller still sees the first reason.
BitmapStatus open_input(const char* path, uint64_t max_size, InputFile* input) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A socket cannot be opened at all; it is not a file to read, like a FIFO.
        if (errno == ENXIO) {
            struct stat status {};
            if (stat(path, &status) == 0 && S_ISSOCK(status.st_mode))
                return BITMAP_ERROR_READING_FILE;
            // The stat above may have replaced errno, so the reason that open gave is put back.
            errno = ENXIO;
        }
        return BITMAP_ERROR_OPENING_FILE;
    }
    struct stat status {};
    BitmapStatus problem = BITMAP_OK;
    const bool known = fstat(fd, &status) == 0;
    if (known && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        problem = BITMAP_ERROR_OPENING_FILE;
    } else if (!known || !S_ISREG(status.st_mode)) {
        problem = BITMAP_ERROR_READING_FILE;
    } else if (static_cast<uint64_t>(status.st_size) > max_size) {
        problem = BITMAP_FILE_TOO_LARGE;
    }
    if (problem != BITMAP_OK) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return problem;
    }
    input->fd = fd;
    input->size = static_cast<uint64_t>(status.st_size);
    input->device = static_cast<uint64_t>(status.st_dev);
    input->inode = static_cast<uint64_t>(status.st_ino);
    return BITMAP_OK;
}

bool read_exactly(int fd, uint8_t* buffer, uint64_t size, uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, buffer + done, std::min<uint64_t>(size - done, SSIZE_MAX),
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        // The file ended before `size` bytes, as when it shrank after fstat. pread sets no errno
        // for that, so EIO gives the caller a reason.
        if (got == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

BitmapStatus open_bitmap_input(const char* path, InputFile* input, Bitmap* layout) {
    if (const BitmapStatus status = open_input(path, stream_max_file_size, input))
        return status;
    uint8_t prefix[header_prefix_size] = {};
    // A shorter file is read only to its end, since asking for more would fail with EIO: a 10-byte
    // file fills 10 bytes and leaves the rest zero.
    const uint64_t prefix_size = std::min<uint64_t>(input->size, header_prefix_size);
    BitmapStatus status = BITMAP_OK;
    if (!read_exactly(input->fd, prefix, prefix_size, 0))
        status = BITMAP_ERROR_READING_FILE;
    else
        status = read_header(prefix, input->size, stream_max_pixels, layout);
    if (status != BITMAP_OK) {
        close_input(input);
        return status;
    }
    return BITMAP_OK;
}

void close_input(InputFile* input) {
    if (input->fd < 0)
        return;
    const int reason = errno;
    close(input->fd);
    // Makes a second call return early rather than close a number that may since belong to another
    // file.
    input->fd = -1;
    errno = reason;
}
