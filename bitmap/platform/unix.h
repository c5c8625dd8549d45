// unix.h - what the two Unix layers (linux.cpp, posix.cpp) share besides the calls in unix.cpp,
// and the constants in which each layer differs, which unix.cpp's calls take from it.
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

// ---- Each layer's constants, defined in linux.cpp or posix.cpp ----

// The folder whose entry N reaches this process's descriptor N: /proc/self/fd on Linux, /dev/fd
// elsewhere.
extern const char descriptor_folder[];
// The flag that opens a folder only to find names in it, without reading it, which needs search
// permission alone (O_PATH, O_SEARCH); O_RDONLY where the system has none.
extern const int search_only_flag;

// ---- In unix.cpp ----

// The path through which descriptor_folder reaches this process's descriptor `fd`.
struct DescriptorPath {
    char text[32];
};
DescriptorPath descriptor_path(int fd);

// Fresh private memory of `size` bytes, zeroed, from the system; null where it cannot be had.
uint8_t* map_anonymous(uint64_t size);
