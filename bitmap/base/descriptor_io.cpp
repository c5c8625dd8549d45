// Whole reads and writes through a descriptor, in one loop for every way bytes move.
#include "base/descriptor_io.h"

#include <algorithm>

namespace {

int64_t move_once(int fd, Move how, uint8_t* bytes, uint64_t size, uint64_t offset);

} // namespace

bool move_all(int fd, Move how, uint8_t* bytes, uint64_t size, uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const int64_t moved = move_once(fd, how, bytes + done, size - done, offset + done);
        if (moved < 0 && errno == EINTR)
            continue;
        // A descriptor the caller set non-blocking (a socket held as standard output) is full
        // until its reader catches up: wait until it takes bytes again. A reader that has gone
        // wakes the wait, and the next write reports it.
        if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            (how == Move::write || how == Move::send)) {
            if (!os_wait_writable(fd))
                return false;
            continue;
        }
        if (moved < 0)
            return false;
        if (moved == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(moved);
    }
    return true;
}

namespace {

int64_t move_once(int fd, Move how, uint8_t* bytes, uint64_t size, uint64_t offset) {
    switch (how) {
    case Move::read_at:
        return os_read_at(fd, bytes, size, offset);
    case Move::write_at:
        return os_write_at(fd, bytes, size, offset);
    case Move::write:
        return os_write(fd, bytes, size);
    case Move::send:
        return os_send(fd, bytes, size);
    }
    errno = EINVAL;
    return -1;
}

} // namespace
