// descriptor_io.h - bytes through a descriptor: one loop for whole reads and whole writes, and a
// descriptor that closes itself, keeping errno, so that the reason of a failure survives the
// cleanup after it. Shared by the inputs, the output and the record.
#pragma once

#include "platform/platform.h"

#include <cerrno>
#include <cstdint>

// How bytes move through a descriptor.
enum class Move {
    read_at,  // from a regular file, at an offset
    write_at, // into a regular file, at an offset
    write,    // into a pipe, terminal or device, at its own position
    send,     // into a socket, without SIGPIPE
};

// Moves all `size` bytes, retrying after an interruption and waiting while a non-blocking
// descriptor is full. Fewer (a file that ended early, a write that took nothing) is a failure
// with errno EIO; any other with the system's reason.
bool move_all(int fd, Move how, uint8_t* bytes, uint64_t size, uint64_t offset);

inline bool read_exactly(int fd, uint8_t* buffer, uint64_t size, uint64_t offset) {
    return move_all(fd, Move::read_at, buffer, size, offset);
}

// The writes only read the bytes.
inline bool write_all(int fd, Move how, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    return move_all(fd, how, const_cast<uint8_t*>(bytes), size, offset);
}

struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~Descriptor() { reset(); }

    // Hands the descriptor over; this one no longer closes it.
    int release() {
        const int held = fd;
        fd = -1;
        return held;
    }
    // Closes it, keeping errno.
    void reset() {
        if (fd < 0)
            return;
        const int reason = errno;
        os_close(fd);
        fd = -1;
        errno = reason;
    }
    // Closes it, and says whether the close succeeded: a written file's last error may come here.
    bool close_checked() { return fd < 0 || os_close(release()); }
};
