// Saving: encode the pixels into the kept file bytes and write them whole.
//
// A regular file at the output path is never emptied first. The bytes go to a temporary file in
// the same directory, which is renamed over the output path only once every write and the close
// have succeeded; on any failure the temporary file is removed and the old file is untouched.
// Symbolic links are followed first, so the file a link points to is the one replaced. Anything
// that is not a regular file (/dev/null, a FIFO, a terminal) is written directly.
#include "bitmap_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As the kernel does, give up on a chain of more symbolic links than this.
constexpr int max_symlink_hops = 40;

// A temporary name keeps at most this much of the output's own name, so that it stays within
// NAME_MAX (255) with the leading dot and the random suffix.
constexpr size_t max_kept_name_length = 200;

bool copy_path(char* destination, const char* source, size_t length) {
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(destination, source, length);
    destination[length] = '\0';
    return true;
}

// Follows symbolic links from `path` to the name that writing would reach, which may not exist
// yet. False, with errno set, when the chain cannot be followed.
bool resolve_links(const char* path, char* resolved) {
    if (!copy_path(resolved, path, std::strlen(path)))
        return false;
    for (int hops = 0;; ++hops) {
        struct stat status {};
        if (lstat(resolved, &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        if (hops == max_symlink_hops) {
            errno = ELOOP;
            return false;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(resolved, link, sizeof link);
        if (length < 0)
            return false;
        if (static_cast<size_t>(length) >= sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (link[0] == '/') {
            if (!copy_path(resolved, link, static_cast<size_t>(length)))
                return false;
            continue;
        }
        // A relative link is relative to the directory holding it.
        const char* slash = std::strrchr(resolved, '/');
        const size_t directory_length =
            slash == nullptr ? 0 : static_cast<size_t>(slash - resolved) + 1;
        if (directory_length + static_cast<size_t>(length) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(resolved + directory_length, link, static_cast<size_t>(length));
        resolved[directory_length + static_cast<size_t>(length)] = '\0';
    }
}

// "<directory>/.<name>.XXXXXX" for mkstemp, beside `path`.
bool temporary_template(const char* path, char* name) {
    const char* slash = std::strrchr(path, '/');
    const size_t directory_length = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    const char* base = path + directory_length;
    const size_t base_length = std::min(std::strlen(base), max_kept_name_length);
    const int written =
        std::snprintf(name, PATH_MAX, "%.*s.%.*s.XXXXXX", static_cast<int>(directory_length), path,
                      static_cast<int>(base_length), base);
    if (written < 0 || written >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool write_all(int fd, const uint8_t* bytes, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}

// Writes and closes; true only if both succeeded.
bool write_and_close(int fd, const Bitmap* bitmap) {
    const bool written = write_all(fd, bitmap->file_bytes, bitmap->file_size);
    const bool closed = close(fd) == 0;
    return written && closed;
}

[[noreturn]] void fail_write() {
    fatal_error("There was a problem writing the file");
}

// Writes the path in place, as fopen(path, "wb") would: created or emptied, then written.
void write_directly(const char* path, const Bitmap* bitmap) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        report_open_error();
    if (!write_and_close(fd, bitmap))
        fail_write();
}

// Writes a temporary file beside `resolved` and renames it over it. `existing` is the status of
// the file being replaced, or nullptr for a new file. Returns false, with errno set and nothing
// written, if the temporary file cannot be created.
bool replace_atomically(const char* resolved, const struct stat* existing, const Bitmap* bitmap) {
    char temporary[PATH_MAX];
    if (!temporary_template(resolved, temporary))
        return false;
    const int fd = mkstemp(temporary);
    if (fd < 0)
        return false;

    bool ok = true;
    if (existing != nullptr) {
        // The owner can only be kept where this process may give the file away; that is not
        // an error. Ownership first, since changing it may clear the set-id bits.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0)
            (void)fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
        ok = fchmod(fd, existing->st_mode & 07777) == 0;
    } else {
        // The mode a new file gets from fopen(path, "wb").
        const mode_t mask = umask(0);
        umask(mask);
        ok = fchmod(fd, 0666 & ~mask) == 0;
    }
    if (!ok) {
        close(fd);
        unlink(temporary);
        fail_write();
    }
    if (!write_and_close(fd, bitmap) || rename(temporary, resolved) != 0) {
        unlink(temporary);
        fail_write();
    }
    return true;
}

void write_output(const char* path, const Bitmap* bitmap) {
    // An empty name names no file; without this it would become a temporary file in the
    // current directory that cannot be renamed.
    if (*path == '\0') {
        errno = ENOENT;
        report_open_error();
    }
    char resolved[PATH_MAX];
    if (!resolve_links(path, resolved))
        report_open_error();

    struct stat status {};
    if (stat(resolved, &status) != 0) {
        if (errno != ENOENT)
            report_open_error();
        if (!replace_atomically(resolved, nullptr, bitmap))
            report_open_error();
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        report_open_error();
    }
    if (!S_ISREG(status.st_mode)) {
        write_directly(path, bitmap);
        return;
    }
    if (replace_atomically(resolved, &status, bitmap))
        return;
    // No temporary file may be made in this directory, but the file itself may be writable.
    if (errno == EACCES || errno == EPERM) {
        write_directly(resolved, bitmap);
        return;
    }
    report_open_error();
}

} // namespace

void bitmap_save(Bitmap* bitmap, const char* path) {
    for_each_channel(bitmap, encode_channel);

    // Past a file size limit, write() would raise SIGXFSZ and kill the process before the
    // temporary file could be removed; ignored, the write fails with EFBIG instead.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous);
    write_output(path, bitmap);
    sigaction(SIGXFSZ, &previous, nullptr);
}
