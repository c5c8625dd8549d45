// The extended attributes that a replacement carries over from the file it replaces, as GNU
// sed -i and cp --preserve=all keep them. Where one cannot be set on the new file, the caller
// overwrites the old file instead, so that nothing of it is lost.
#include "output/kept_attributes.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's own limits on the list of names and on one value.
constexpr size_t max_names_size = 65536;
constexpr size_t max_value_size = 65536;

bool is_kept(const char* name);
bool copy_names(int from, int to, const char* names, size_t size, uint8_t* value);

} // namespace

bool copy_kept_attributes(int from, int to) {
    // A file system without extended attributes, or a file that has none.
    const int64_t listed = os_list_attributes(from, nullptr, 0);
    if (listed <= 0)
        return listed == 0 || os_has_no_attributes(errno);
    char* names = static_cast<char*>(std::malloc(max_names_size));
    uint8_t* value = static_cast<uint8_t*>(std::malloc(max_value_size));
    bool copied = false;
    if (names == nullptr || value == nullptr) {
        errno = ENOMEM;
    } else {
        const int64_t size = os_list_attributes(from, names, max_names_size);
        copied = size >= 0 && copy_names(from, to, names, static_cast<size_t>(size), value);
    }
    const int reason = errno;
    std::free(names);
    std::free(value);
    errno = reason;
    return copied;
}

namespace {

bool is_kept(const char* name) {
    return std::strcmp(name, "system.posix_acl_access") == 0 ||
           std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "security.selinux") == 0;
}

bool copy_names(int from, int to, const char* names, size_t size, uint8_t* value) {
    for (const char* name = names; name < names + size; name += std::strlen(name) + 1) {
        if (!is_kept(name))
            continue;
        const int64_t length = os_get_attribute(from, name, value, max_value_size);
        // Removed since it was listed: nothing to keep.
        if (length < 0 && os_attribute_is_gone(errno))
            continue;
        if (length < 0 || !os_set_attribute(to, name, value, static_cast<size_t>(length)))
            return false;
    }
    return true;
}

} // namespace
