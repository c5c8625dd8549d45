// The extended-attribute calls of a platform layer that keeps none: POSIX has no interface to
// them, and on Windows a replacement's named streams and the rest travel with ReplaceFileW. None
// are known, so none are copied.
#include "platform.h"

#include <cerrno>

int64_t os_list_attributes(int, char*, size_t) {
    errno = ENOTSUP;
    return -1;
}

int64_t os_get_attribute(int, const char*, uint8_t*, size_t) {
    errno = ENOTSUP;
    return -1;
}

bool os_set_attribute(int, const char*, const uint8_t*, size_t) {
    errno = ENOTSUP;
    return false;
}

bool os_has_no_attributes(int reason) {
    return reason == ENOTSUP;
}

bool os_attribute_is_gone(int) {
    return false;
}
