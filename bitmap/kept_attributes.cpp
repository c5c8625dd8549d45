// The extended attributes that a replacement carries over from the file it replaces, as GNU
// sed -i and cp --preserve=all keep them. Where one cannot be set on the new file, the caller
// rewrites the old file in place instead, so that nothing of it is lost.
#include "kept_attributes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/xattr.h>

namespace {

// The kernel's own limits on the list of names and on one value.
constexpr size_t max_names_size = 65536;
constexpr size_t max_value_size = 65536;

bool is_kept(const char* name) {
    return std::strcmp(name, "system.posix_acl_access") == 0 ||
           std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "security.selinux") == 0;
}

// A file system without extended attributes, or a file that has none.
bool has_none(int reason) {
    return reason == ENOTSUP || reason == ENOSYS;
}

bool copy_names(int from, int to, const char* names, size_t size, char* value) {
    for (const char* name = names; name < names + size; name += std::strlen(name) + 1) {
        if (!is_kept(name))
            continue;
        const ssize_t length = fgetxattr(from, name, value, max_value_size);
        // Removed since it was listed: nothing to keep.
        if (length < 0 && errno == ENODATA)
            continue;
        if (length < 0 || fsetxattr(to, name, value, static_cast<size_t>(length), 0) != 0)
            return false;
    }
    return true;
}

} // namespace

bool copy_kept_attributes(int from, int to) {
    const ssize_t listed = flistxattr(from, nullptr, 0);
    if (listed <= 0)
        return listed == 0 || has_none(errno);
    char* names = static_cast<char*>(std::malloc(max_names_size));
    char* value = static_cast<char*>(std::malloc(max_value_size));
    bool copied = false;
    if (names == nullptr || value == nullptr) {
        errno = ENOMEM;
    } else {
        const ssize_t size = flistxattr(from, names, max_names_size);
        copied = size >= 0 && copy_names(from, to, names, static_cast<size_t>(size), value);
    }
    const int reason = errno;
    std::free(names);
    std::free(value);
    errno = reason;
    return copied;
}
