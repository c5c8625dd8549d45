// The copying calls of a platform layer whose kernel neither copies a range between two files
// nor clones one: POSIX has no interface to either, and on Windows ReFS's block cloning
// (FSCTL_DUPLICATE_EXTENTS_TO_FILE) cannot be tried here. Every caller falls back on copying
// through the process, whatever the reason: a clone is never worth trying, and a kernel copy
// copies nothing.
#include "platform.h"

#include <cerrno>

uint64_t os_copy_range(int, int, uint64_t, uint64_t) {
    return 0;
}

bool os_kernel_copy_may_share(int) {
    return false;
}

bool os_may_clone(int) {
    return false;
}

bool os_clone_file(int, int) {
    errno = ENOTSUP;
    return false;
}
