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
// Any other path is a name in a folder: the folder is opened here, as the kernel resolves it.
// An existing file is replaced in the folder where it lies, as the system names it; where the
// system cannot name an open file, the links at the end of the path are read in the same way.
//
// The module's own inputs and folders take the lowest free descriptor numbers. A path that names
// a descriptor the caller left closed would reach one of them instead, so such a path is
// refused ("Bad file descriptor"), as is one that names an input.
#include "output/output_path.h"

#include "base/decimal.h"
#include "base/descriptor_io.h"
#include "colour-transfer/bitmap.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;

#if defined(_WIN32)
// Windows separates names with either slash; a drive's root (C:\, \\?\C:\) keeps its own.
char* last_separator(char* path) {
    char* found = nullptr;
    for (char* at = path; *at != '\0'; ++at)
        if (*at == '/' || *at == '\\')
            found = at;
    return found;
}
bool is_root_separator(const char* path, const char* separator) {
    return separator == path || separator[-1] == ':';
}
#else
char* last_separator(char* path) {
    return std::strrchr(path, '/');
}
bool is_root_separator(const char* path, const char* separator) {
    return separator == path;
}
#endif

// Splits `path` (changed here) at its last separator: the folder's path, "." for a bare name and
// the root for a name in the root, and the last name, which is empty where the path ends in a
// separator.
const char* split_last_name(char* path, const char** name) {
    char* slash = last_separator(path);
    *name = slash != nullptr ? slash + 1 : path;
    if (slash == nullptr)
        return ".";
    if (is_root_separator(path, slash)) {
        // The name moves one place on, so that the separator can end the root's path.
        const size_t name_length = std::strlen(slash + 1);
        std::memmove(slash + 2, slash + 1, name_length + 1);
        slash[1] = '\0';
        *name = slash + 2;
        return path;
    }
    *slash = '\0';
    return path;
}

int descriptor_number(const char* name);

} // namespace

int bitmap_path_descriptor(const char* path) {
    char current[path_buffer_size];
    if (path == nullptr || *path == '\0' || !copy_path(current, path))
        return -1;
    // A relative link is read from the folder that holds it.
    Descriptor base;
    for (int links = 0; links <= max_links; ++links) {
        const char* name = nullptr;
        const char* folder_path = split_last_name(current, &name);
        // A path that ends in a slash names a folder.
        if (*name == '\0')
            return -1;
        Descriptor folder(os_open_folder_path(base.fd, folder_path));
        if (folder.fd < 0)
            return -1;
        if (os_is_descriptor_folder(folder.fd))
            return descriptor_number(name);
        // Any other folder of procfs holds other processes' descriptors and the kernel's own
        // links, which are not read as paths.
        if (os_is_in_procfs(folder.fd))
            return -1;
        char target[path_buffer_size];
        const int64_t got = os_read_link(folder.fd, name, target, sizeof target - 2);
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
    read.handed_over = read.descriptor >= 0 && os_is_open(read.descriptor);
    return read;
}

bool copy_path(char* destination, const char* source) {
    const size_t length = std::strlen(source);
    if (length + 1 >= path_buffer_size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(destination, source, length + 1);
    return true;
}

bool open_folder(char* path, Folder* folder) {
    // Windows completes a name itself (C:name lies in drive C's own folder, and o.bmp. is o.bmp):
    // the folder and the name are split from what the system makes of the path.
    if (!os_full_path(path, path_buffer_size - 1))
        return false;
    const char* folder_path = split_last_name(path, &folder->base);
    if (*folder->base == '\0') {
        errno = EISDIR;
        return false;
    }
    folder->fd = os_open_folder(-1, folder_path, &folder->readable);
    return folder->fd >= 0;
}

namespace {

// The folder and the name of the file that `path` reaches, found as the kernel found them: each
// link at the end of the path is read from the folder that holds it, and every folder on the way
// is the kernel's to resolve. `current` (path_buffer_size bytes) ends up holding the name.
bool open_folder_through_links(const char* path, char* current, Folder* folder) {
    if (!copy_path(current, path))
        return false;
    // A relative link is read from the folder that holds it.
    Descriptor base;
    for (int links = 0; links <= max_links; ++links) {
        const char* name = nullptr;
        const char* folder_path = split_last_name(current, &name);
        if (*name == '\0') {
            errno = EISDIR;
            return false;
        }
        bool readable = false;
        Descriptor found(os_open_folder(base.fd, folder_path, &readable));
        if (found.fd < 0)
            return false;
        char target[path_buffer_size];
        const int64_t got = os_read_link(found.fd, name, target, sizeof target - 2);
        // No link: the file's own name (or one gone since, which the caller's check finds).
        if (got < 0 && (errno == EINVAL || errno == ENOENT)) {
            folder->fd = found.release();
            folder->readable = readable;
            folder->base = name;
            return true;
        }
        if (got <= 0)
            return false;
        std::memcpy(current, target, static_cast<size_t>(got));
        current[got] = '\0';
        base = std::move(found);
    }
    errno = ELOOP;
    return false;
}

} // namespace

bool open_folder_of_file(int fd, const char* path, char* buffer, Folder* folder,
                         bool* found_by_path) {
    *found_by_path = !os_locate(fd, buffer, path_buffer_size - 1);
    return *found_by_path ? open_folder_through_links(path, buffer, folder)
                          : open_folder(buffer, folder);
}

namespace {

// A descriptor number as procfs names it: decimal digits, no sign, no leading zero.
int descriptor_number(const char* name) {
    if (name[0] == '0' && name[1] != '\0')
        return -1;
    uint64_t number = 0;
    if (!parse_decimal(name, uint64_t{INT_MAX} + 1, &number) || number > INT_MAX)
        return -1;
    return static_cast<int>(number);
}

} // namespace
