// descriptor.h - a descriptor that closes itself at the end of its scope, keeping errno, so that
// the reason of a failure survives the cleanup after it.
#pragma once

#include <cerrno>

#include <unistd.h>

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

    void reset() {
        if (fd < 0)
            return;
        const int reason = errno;
        close(fd);
        fd = -1;
        errno = reason;
    }
};
