// Reading an output path: whether it names a descriptor of this process, and whether the caller
// held that descriptor when the save or transfer began.
//
// A descriptor path is decided by the folder that the kernel opens for it, never by its
// spelling: /dev/fd/4, /dev//fd/4, /dev/fd/./4, /proc/self/fd/4, /proc/thread-self/fd/4 and
// /proc/<this process>/fd/4 all end in procfs's descriptor folder of this process, and
// /dev/stdout is a link to /proc/self/fd/1. Only the links at the end of the path are read, to
// find that folder; the kernel resolves every folder on the way. /dev/fd/3/name, with 3 a
// directory, ends in that directory and is an ordinary path.
//
// The module's own inputs and folders take the lowest free descriptor numbers. A path that names
// a descriptor the caller left closed would reach one of them instead, so such a path is
// refused ("Bad file descriptor"), as is one that names an input.
#include "output_path.h"

#include "bitmap.h"

#include "descriptor.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;

// A descriptor number as procfs names it: decimal digits, no sign, no leading zero.
int descriptor_number(const char* name) {
    if (name[0] < '0' || name[0] > '9' || (name[0] == '0' && name[1] != '\0'))
        return -1;
    int64_t number = 0;
    for (const char* digit = name; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        number = number * 10 + (*digit - '0');
        if (number > INT_MAX)
            return -1;
    }
    return static_cast<int>(number);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether an open folder is this process's (or this thread's) descriptor folder in procfs. The
// folder is held open while it is compared, so procfs gives the same inode to a fresh lookup.
bool is_own_descriptor_folder(int folder) {
    struct statfs system {};
    struct stat found {};
    if (fstatfs(folder, &system) != 0 || system.f_type != PROC_SUPER_MAGIC ||
        fstat(folder, &found) != 0)
        return false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat expected {};
        if (stat(own, &expected) == 0 && same_file(found, expected))
            return true;
    }
    return false;
}

} // namespace

int bitmap_path_descriptor(const char* path) {
    char current[PATH_MAX];
    const size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof current)
        return -1;
    std::memcpy(current, path, length + 1);
    // A relative link is read from the folder that holds it.
    Descriptor base;
    for (int links = 0; links <= max_links; ++links) {
        char* slash = std::strrchr(current, '/');
        const char* name = slash != nullptr ? slash + 1 : current;
        const char* folder_path = ".";
        if (slash == current)
            folder_path = "/";
        else if (slash != nullptr) {
            *slash = '\0';
            folder_path = current;
        }
        // A path that ends in a slash names a folder.
        if (*name == '\0')
            return -1;
        Descriptor folder(openat(base.fd >= 0 ? base.fd : AT_FDCWD, folder_path,
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd < 0)
            return -1;
        if (is_own_descriptor_folder(folder.fd))
            return descriptor_number(name);
        // Any other folder of procfs holds other processes' descriptors and the kernel's own
        // links, which are not read as paths.
        struct statfs system {};
        if (fstatfs(folder.fd, &system) != 0 || system.f_type == PROC_SUPER_MAGIC)
            return -1;
        char target[PATH_MAX];
        const ssize_t got = readlinkat(folder.fd, name, target, sizeof target - 1);
        if (got <= 0)
            return -1;
        std::memcpy(current, target, static_cast<size_t>(got));
        current[got] = '\0';
        base = std::move(folder);
    }
    return -1;
}

OutputPath read_output_path(const char* path) {
    OutputPath read;
    read.text = path;
    read.descriptor = bitmap_path_descriptor(path);
    read.handed_over = read.descriptor >= 0 && fcntl(read.descriptor, F_GETFD) != -1;
    return read;
}
