// unix.h - what the two Unix layers (linux.cpp, posix.cpp) share besides the calls in unix.cpp.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>

// A count of bytes for one call, which takes at most SSIZE_MAX.
inline size_t clamp_size(uint64_t size) {
    return static_cast<size_t>(std::min<uint64_t>(size, SSIZE_MAX));
}

// A folder descriptor, or the working folder where there is none.
inline int at(int folder) {
    return folder >= 0 ? folder : AT_FDCWD;
}
