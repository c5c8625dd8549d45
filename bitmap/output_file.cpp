// Writing the output file.
//
// The path is first opened for writing as it names itself, without creating or truncating
// anything, so that the kernel applies permissions and its protections of links in sticky
// folders exactly as for any other program. What that open finds decides the rest:
//
//   the path names                           written by
//   nothing (ENOENT, a dangling link too)    a new file: a temporary file in the folder of the
//                                            name the link chain ends in, mode 0666 less the
//                                            umask, renamed into place; not synced, as cp does
//   a pipe, socket, terminal or device       writing through the descriptor opened
//   a descriptor (/dev/stdout, /dev/fd/N)    the same; a regular file behind it is rewritten
//   a regular file found in its folder       replacing it: a temporary file there (0600, then
//                                            the old owner, group and mode), written, synced,
//                                            renamed over it, and the folder synced
//   a regular file that a replacement would  rewriting it in place through the descriptor:
//   harm or cannot replace (other hard       size limit and space are checked first, the old
//   links, an owner that cannot be kept,     bytes are overwritten and the file is cut to the
//   not found where its path leads, a        new size at the end. Not atomic: an error in the
//   folder that refuses a new file or the    middle can leave it damaged
//   rename, an append-only folder)
//
// No umask, signal disposition or other process-wide setting is changed. Temporary files in
// progress are listed in a fixed, lock-free table, so that a signal handler can remove them.
#include "output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Temporary files in progress ----

// Saves that may run at once and still be cleaned up after a signal; a save beyond this many
// goes on, unlisted.
constexpr size_t max_temporary_files = 64;

// A temporary name keeps at most this much of the output's own name, so that with the leading
// dot and the suffix it stays within NAME_MAX (255).
constexpr size_t max_kept_name_length = 200;
constexpr size_t suffix_length = 6;
// Names tried before giving up when each one already exists.
constexpr int max_name_attempts = 100;

// A slot's state: its kind in the low two bits, and above them a generation that grows each
// time the slot is freed, so that a save that lost its slot to a signal handler cannot free
// the slot of the save that took it next.
constexpr uint32_t slot_free = 0;
constexpr uint32_t slot_filling = 1;
constexpr uint32_t slot_listed = 2;
constexpr uint32_t slot_removing = 3;
constexpr uint32_t slot_kind_mask = 3;

struct TemporarySlot {
    std::atomic<uint32_t> state{slot_free};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};

TemporarySlot temporary_slots[max_temporary_files];
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the signal-safe table needs lock-free atomics");

uint32_t next_free(uint32_t state) {
    return ((state >> 2) + 1) << 2 | slot_free;
}

struct Listing {
    int slot = -1;
    uint32_t state = 0; // the state that marks the slot as this save's
};

// Lists a temporary file; a full table lists nothing.
Listing list_temporary(int folder, const char* name) {
    for (size_t i = 0; i < max_temporary_files; ++i) {
        TemporarySlot& slot = temporary_slots[i];
        uint32_t seen = slot.state.load();
        if ((seen & slot_kind_mask) != slot_free)
            continue;
        const uint32_t generation = seen & ~slot_kind_mask;
        if (slot.state.compare_exchange_strong(seen, generation | slot_filling)) {
            slot.folder = folder;
            std::snprintf(slot.name, sizeof slot.name, "%s", name);
            slot.state.store(generation | slot_listed, std::memory_order_release);
            return {static_cast<int>(i), generation | slot_listed};
        }
    }
    return {};
}

void unlist_temporary(Listing* listing) {
    if (listing->slot < 0)
        return;
    // If a handler has taken it meanwhile, the handler frees it.
    uint32_t expected = listing->state;
    temporary_slots[listing->slot].state.compare_exchange_strong(expected, next_free(expected));
    listing->slot = -1;
}

// ---- Small pieces ----

// Writes every byte: a regular file from `offset` on, or, for a pipe, terminal or device
// (`sequential`), at its own position.
bool write_all(int fd, const uint8_t* bytes, uint64_t size, bool sequential, uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const size_t part = std::min<uint64_t>(size - done, SSIZE_MAX);
        const ssize_t put = sequential
                                ? write(fd, bytes + done, part)
                                : pwrite(fd, bytes + done, part, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(put);
    }
    return true;
}

bool pwrite_all(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    return write_all(fd, bytes, size, false, offset);
}

// Allocates the blocks of a file of `size` bytes (`mode` as for fallocate). False only when
// there is no room: a file system without fallocate still gets its blocks from the write.
bool reserve_blocks(int fd, int mode, uint64_t size) {
    return size == 0 || fallocate(fd, mode, 0, static_cast<off_t>(size)) == 0 ||
           (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

// Writes a new file whole. Its blocks are allocated first, in one call: measured here, that
// makes the write of a large file faster than letting each write allocate, and a disk without
// room for the file fails before any byte is written. One write then fills it; writing parts
// of it from several threads measured no faster.
bool write_new_file(int fd, const uint8_t* bytes, uint64_t size) {
    return reserve_blocks(fd, 0, size) && pwrite_all(fd, bytes, size, 0);
}

// Closes, keeping the first error: the descriptor is gone either way.
bool close_checked(int fd) {
    return close(fd) == 0 || errno == EINTR;
}

void close_keeping_errno(int fd) {
    const int reason = errno;
    close(fd);
    errno = reason;
}

// A file of `size` bytes may be written under the process's file size limit. Checked before
// anything is written, so that the limit is an error and never a half-written file or SIGXFSZ.
bool within_size_limit(uint64_t size) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    if (size > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    return true;
}

// Paths through which the caller hands over a descriptor it already has.
bool names_descriptor(const char* path) {
    for (const char* exact : {"/dev/stdin", "/dev/stdout", "/dev/stderr"})
        if (std::strcmp(path, exact) == 0)
            return true;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
        if (std::strncmp(path, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

// As the kernel does, give up on a chain of more symbolic links than this.
constexpr int max_symlink_hops = 40;

bool copy_path(char* destination, const char* source, size_t length) {
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(destination, source, length);
    destination[length] = '\0';
    return true;
}

// Follows symbolic links from `path`, as text, to the name that writing would reach, which may
// not exist yet. For an existing file this is only a hint, checked against the open descriptor.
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
        // A relative link is relative to the folder holding it.
        const char* slash = std::strrchr(resolved, '/');
        const size_t folder_length =
            slash == nullptr ? 0 : static_cast<size_t>(slash - resolved) + 1;
        if (folder_length + static_cast<size_t>(length) >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(resolved + folder_length, link, static_cast<size_t>(length));
        resolved[folder_length + static_cast<size_t>(length)] = '\0';
    }
}

// The folder of a resolved name, opened, and the name within it.
struct Folder {
    int fd = -1;
    bool syncable = false; // opened for reading, so it can be synced and its flags read
    const char* base = nullptr;
};

bool open_folder(char* resolved, Folder* folder) {
    char* slash = std::strrchr(resolved, '/');
    const char* folder_path = ".";
    folder->base = resolved;
    if (slash != nullptr) {
        folder->base = slash + 1;
        // "/name" lives in the root; the slash itself stays as the folder's name.
        if (slash == resolved)
            folder_path = "/";
        else {
            *slash = '\0';
            folder_path = resolved;
        }
    }
    if (*folder->base == '\0') {
        errno = EISDIR;
        return false;
    }
    folder->fd = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder->syncable = folder->fd >= 0;
    // A folder that may be searched but not read still takes new names.
    if (folder->fd < 0 && errno == EACCES)
        folder->fd = open(folder_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder->fd >= 0;
}

bool is_append_only(const Folder& folder) {
    int flags = 0;
    return folder.syncable && ioctl(folder.fd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & FS_APPEND_FL) != 0;
}

void random_suffix(char* out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint8_t noise[suffix_length] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        // No entropy yet: the process id and a counter still make names unlikely to collide,
        // and O_EXCL catches the rest.
        uint64_t mix = (uint64_t{static_cast<uint32_t>(getpid())} << 32) ^ ++counter;
        for (uint8_t& byte : noise) {
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            byte = static_cast<uint8_t>(mix >> 56);
        }
    }
    for (size_t i = 0; i < suffix_length; ++i)
        out[i] = alphabet[noise[i] % (sizeof alphabet - 1)];
    out[suffix_length] = '\0';
}

// A temporary file in progress: made with O_EXCL beside the output, listed for the signal
// handlers, and removed unless it was renamed into place.
struct Temporary {
    int fd = -1;
    Listing listing;
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};

bool create_temporary(const Folder& folder, mode_t mode, Temporary* temporary) {
    const size_t kept = std::min(std::strlen(folder.base), max_kept_name_length);
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        char suffix[suffix_length + 1];
        random_suffix(suffix);
        std::snprintf(temporary->name, sizeof temporary->name, ".%.*s.%s", static_cast<int>(kept),
                      folder.base, suffix);
        temporary->fd = openat(folder.fd, temporary->name,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (temporary->fd >= 0) {
            temporary->folder = folder.fd;
            temporary->listing = list_temporary(folder.fd, temporary->name);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void discard_temporary(Temporary* temporary) {
    const int reason = errno;
    if (temporary->fd >= 0)
        close(temporary->fd);
    temporary->fd = -1;
    unlinkat(temporary->folder, temporary->name, 0);
    unlist_temporary(&temporary->listing);
    errno = reason;
}

// Writes, optionally syncs, and closes the temporary file, then renames it to `base`. On
// failure the temporary file is gone and errno says why.
enum class Outcome { done, failed, rename_refused };

Outcome finish_temporary(Temporary* temporary, const Folder& folder, const uint8_t* bytes,
                         uint64_t size, bool sync) {
    if (!write_new_file(temporary->fd, bytes, size) || (sync && fsync(temporary->fd) != 0)) {
        discard_temporary(temporary);
        return Outcome::failed;
    }
    const int fd = temporary->fd;
    temporary->fd = -1;
    if (!close_checked(fd)) {
        discard_temporary(temporary);
        return Outcome::failed;
    }
    // Unlisted first: once renamed, the name is the output and must never be removed.
    unlist_temporary(&temporary->listing);
    if (renameat(folder.fd, temporary->name, folder.fd, folder.base) != 0) {
        const bool refused = errno == EPERM || errno == EBUSY || errno == EXDEV;
        discard_temporary(temporary);
        return refused ? Outcome::rename_refused : Outcome::failed;
    }
    return Outcome::done;
}

// ---- The cases ----

BitmapStatus write_through(int fd, const uint8_t* bytes, uint64_t size) {
    const bool written = write_all(fd, bytes, size, true, 0);
    if (!written) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    return close_checked(fd) ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

// Overwrites a regular file through its descriptor. What can fail before a byte changes (the
// size limit, the space) is checked first.
BitmapStatus rewrite_in_place(int fd, const uint8_t* bytes, uint64_t size) {
    // The old size is kept while the space is reserved, so nothing changes if there is none.
    if (!within_size_limit(size) || !reserve_blocks(fd, FALLOC_FL_KEEP_SIZE, size) ||
        !pwrite_all(fd, bytes, size, 0) || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    return close_checked(fd) ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

bool is_unwritable_folder_error(int reason) {
    return reason == EACCES || reason == EPERM || reason == ENOSPC || reason == EDQUOT ||
           reason == EROFS;
}

// Replaces the regular file behind `fd`, found as `folder.base` in `folder`, or rewrites it in
// place where a replacement would harm it or cannot be made. Consumes `fd`.
BitmapStatus replace_in(const Folder& folder, int fd, const struct stat& existing,
                        const uint8_t* bytes, uint64_t size) {
    // The name must still be the file that was opened; otherwise the file is written as opened.
    struct stat found {};
    if (fstatat(folder.fd, folder.base, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        found.st_dev != existing.st_dev || found.st_ino != existing.st_ino ||
        is_append_only(folder))
        return rewrite_in_place(fd, bytes, size);
    if (!within_size_limit(size)) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }

    Temporary temporary;
    if (!create_temporary(folder, 0600, &temporary)) {
        if (is_unwritable_folder_error(errno))
            return rewrite_in_place(fd, bytes, size);
        close_keeping_errno(fd);
        return BITMAP_ERROR_OPENING_FILE;
    }
    // Ownership first, since changing it may clear the set-id bits. An owner that cannot be kept
    // would change hands; a plain rewrite keeps it.
    if (fchown(temporary.fd, existing.st_uid, existing.st_gid) != 0) {
        discard_temporary(&temporary);
        return rewrite_in_place(fd, bytes, size);
    }
    if (fchmod(temporary.fd, existing.st_mode & 07777) != 0) {
        discard_temporary(&temporary);
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    switch (finish_temporary(&temporary, folder, bytes, size, true)) {
    case Outcome::done:
        close(fd);
        // Makes the rename itself durable. A file system without syncs of folders says EINVAL.
        if (folder.syncable && fsync(folder.fd) != 0 && errno != EINVAL)
            return BITMAP_ERROR_WRITING_FILE;
        return BITMAP_OK;
    case Outcome::rename_refused:
        return rewrite_in_place(fd, bytes, size);
    case Outcome::failed:
        break;
    }
    close_keeping_errno(fd);
    return BITMAP_ERROR_WRITING_FILE;
}

// The file behind `fd` is regular and named by `path`: replace it where that is safe, or
// rewrite it in place.
BitmapStatus replace_existing(const char* path, int fd, const struct stat& existing,
                              const uint8_t* bytes, uint64_t size) {
    // Replacing would cut the other names off from the new contents.
    if (existing.st_nlink > 1)
        return rewrite_in_place(fd, bytes, size);
    char resolved[PATH_MAX];
    Folder folder;
    if (!resolve_links(path, resolved) || !open_folder(resolved, &folder))
        return rewrite_in_place(fd, bytes, size);
    const BitmapStatus status = replace_in(folder, fd, existing, bytes, size);
    close_keeping_errno(folder.fd);
    return status;
}

BitmapStatus create_in(const Folder& folder, const uint8_t* bytes, uint64_t size) {
    if (!within_size_limit(size))
        return BITMAP_ERROR_WRITING_FILE;
    Temporary temporary;
    // 0666, so that the kernel applies the umask as for any new file.
    if (!create_temporary(folder, 0666, &temporary))
        return BITMAP_ERROR_OPENING_FILE;
    return finish_temporary(&temporary, folder, bytes, size, false) == Outcome::done
               ? BITMAP_OK
               : BITMAP_ERROR_WRITING_FILE;
}

BitmapStatus create_new(const char* path, const uint8_t* bytes, uint64_t size) {
    char resolved[PATH_MAX];
    Folder folder;
    if (!resolve_links(path, resolved) || !open_folder(resolved, &folder))
        return BITMAP_ERROR_OPENING_FILE;
    const BitmapStatus status = create_in(folder, bytes, size);
    close_keeping_errno(folder.fd);
    return status;
}

} // namespace

BitmapStatus write_output_file(const char* path, const uint8_t* bytes, uint64_t size) {
    // An empty name names no file.
    if (*path == '\0') {
        errno = ENOENT;
        return BITMAP_ERROR_OPENING_FILE;
    }
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? create_new(path, bytes, size) : BITMAP_ERROR_OPENING_FILE;
    struct stat existing {};
    if (fstat(fd, &existing) != 0) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    if (!S_ISREG(existing.st_mode))
        return write_through(fd, bytes, size);
    if (names_descriptor(path))
        return rewrite_in_place(fd, bytes, size);
    return replace_existing(path, fd, existing, bytes, size);
}

void bitmap_remove_temporary_files(void) {
    for (TemporarySlot& slot : temporary_slots) {
        uint32_t seen = slot.state.load(std::memory_order_acquire);
        if ((seen & slot_kind_mask) != slot_listed)
            continue;
        const uint32_t generation = seen & ~slot_kind_mask;
        if (slot.state.compare_exchange_strong(seen, generation | slot_removing)) {
            unlinkat(slot.folder, slot.name, 0);
            slot.state.store(next_free(generation));
        }
    }
}
