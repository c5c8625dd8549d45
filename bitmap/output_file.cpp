// Writing the output file.
//
// The path is first opened for writing as it names itself, without creating or truncating
// anything, so that the kernel applies permissions and its protections of links in sticky
// folders exactly as for any other program. No link is ever followed here, in user space. What
// that open finds decides the rest:
//
//   the path names                           written by
//   nothing (ENOENT)                         a new file, made whole in the folder of the path as
//                                            named and then given its name: an unnamed file
//                                            (O_TMPFILE), mode 0666 less the umask, linked in;
//                                            not synced, as cp does. A name that appeared
//                                            meanwhile (a planted link too) is replaced, never
//                                            followed. A dangling link is refused, as cp does
//   a pipe, terminal or device               writing through the descriptor opened; a reader
//                                            that has gone is a write error, never SIGPIPE
//   a socket, through a path that names      writing through the descriptor the process holds
//   a descriptor (/dev/stdout, /dev/fd/N)    (any other path to a socket cannot be opened)
//   a descriptor naming a regular file       rewriting that file in place
//   a regular file found in its folder       replacing it: a new file there (0600, then the old
//                                            owner, group and mode), written, synced, renamed
//                                            over it, and the folder synced
//   a regular file that a replacement would  rewriting it in place through the descriptor:
//   harm or cannot replace (other hard       size limit and space are checked first, the old
//   links, an owner that cannot be kept,     bytes are overwritten and the file is cut to the
//   not found in its folder, a folder that   new size at the end. Not atomic: an error in the
//   refuses a new file or the rename, an     middle can leave it damaged
//   append-only folder)
//
// A named temporary file exists only where it can be removed, and only while it is listed in a
// fixed, lock-free table, so that a signal handler can remove it: its name is listed before it is
// made and unlisted after it is renamed. Unnamed files, where the file system has them, leave a
// name only between the link and the rename of a replacement. In an append-only folder a new
// output is made unnamed, synced and linked in whole; without unnamed files there it is written
// under its own name, and a failure can leave it part-written (it cannot be removed there).
//
// No umask, signal disposition or other process-wide setting is changed.
#include "output_file.h"

#include "kept_attributes.h"
#include "reservation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// Lists a temporary name; a full table lists nothing.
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

// How bytes reach a descriptor.
enum class Destination {
    at_offset,  // a regular file, by pwrite from an offset
    sequential, // a pipe, terminal or device, at its own position
    socket,     // a socket, without SIGPIPE for a program that links the module
};

// Writes every byte.
bool write_all(int fd, const uint8_t* bytes, uint64_t size, Destination destination,
               uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const size_t part = std::min<uint64_t>(size - done, SSIZE_MAX);
        ssize_t put = 0;
        switch (destination) {
        case Destination::at_offset:
            put = pwrite(fd, bytes + done, part, static_cast<off_t>(offset + done));
            break;
        case Destination::sequential:
            put = write(fd, bytes + done, part);
            break;
        case Destination::socket:
            put = send(fd, bytes + done, part, MSG_NOSIGNAL);
            break;
        }
        if (put < 0 && errno == EINTR)
            continue;
        // A descriptor the caller set non-blocking (a socket held as standard output) is full
        // until its reader catches up: wait until it takes bytes again. A reader that has gone
        // wakes the wait, and the next write reports it.
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            destination != Destination::at_offset) {
            struct pollfd writable = {fd, POLLOUT, 0};
            int ready = 0;
            while ((ready = poll(&writable, 1, -1)) < 0 && errno == EINTR) {
            }
            if (ready < 0)
                return false;
            continue;
        }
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

OutputTarget regular_target(int fd, OutputKind kind, const struct stat* file,
                            Reservation* reservation = nullptr) {
    return {fd, kind, file != nullptr ? static_cast<uint64_t>(file->st_dev) : 0,
            file != nullptr ? static_cast<uint64_t>(file->st_ino) : 0, reservation};
}

// Writes a new file whole. Its blocks are allocated first, so that a disk without room for the
// file fails before any byte is written; a sparse content's file is only given its size, and
// gets blocks where the content writes.
BitmapStatus write_new_file(int fd, const OutputContent& content) {
    const bool ready = content.sparse ? ftruncate(fd, static_cast<off_t>(content.size)) == 0
                                      : reserve_new_file(fd, content.size);
    if (!ready)
        return BITMAP_ERROR_WRITING_FILE;
    const OutputTarget target = regular_target(fd, OutputKind::fresh, nullptr);
    return content.write(content.context, &target);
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

// A folder, opened, and a name within it.
struct Folder {
    int fd = -1;
    bool syncable = false; // opened for reading, so it can be synced
    const char* base = nullptr;
};

// Splits `path` (a copy the caller owns) into its folder, which is opened, and its last name. The
// kernel resolves the folder's own path as for any other program.
bool open_folder(char* path, Folder* folder) {
    char* slash = std::strrchr(path, '/');
    const char* folder_path = ".";
    folder->base = path;
    if (slash != nullptr) {
        folder->base = slash + 1;
        // "/name" lives in the root; the slash itself stays as the folder's name.
        if (slash == path)
            folder_path = "/";
        else {
            *slash = '\0';
            folder_path = path;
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

bool copy_path(char* destination, const char* source) {
    const size_t length = std::strlen(source);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(destination, source, length + 1);
    return true;
}

// An append-only folder takes new names but lets none be removed or replaced. statx reports the
// attribute to anyone who may search the folder; where a file system does not report it, the
// flags are asked for, which needs a folder open for reading. Unknown counts as no.
bool is_append_only(const Folder& folder) {
    struct statx status {};
    if (statx(folder.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
        return (status.stx_attributes & STATX_ATTR_APPEND) != 0;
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

// A file in progress beside the output: unnamed, or under a listed temporary name, which is
// removed unless it was renamed into place.
struct Temporary {
    int fd = -1;
    int folder = -1;
    bool unnamed = false;
    bool named = false; // `name` exists in the folder and is this file
    Listing listing;
    char name[NAME_MAX + 1] = {};
};

// Gives the file a fresh temporary name in its folder through `make`, which must make the entry
// with O_EXCL semantics. The name is listed before it exists, so that a signal at any moment
// after it is made finds it; an unlink of a name not made yet is harmless. A name that already
// exists is another file: it is unlisted at once and another name is tried.
template <typename Make>
bool make_temporary_name(const Folder& folder, Temporary* temporary, Make make) {
    const size_t kept = std::min(std::strlen(folder.base), max_kept_name_length);
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        char suffix[suffix_length + 1];
        random_suffix(suffix);
        std::snprintf(temporary->name, sizeof temporary->name, ".%.*s.%s", static_cast<int>(kept),
                      folder.base, suffix);
        temporary->listing = list_temporary(folder.fd, temporary->name);
        if (make(temporary->name)) {
            temporary->named = true;
            return true;
        }
        // Unlisting is a store to the table: errno stays the make's.
        unlist_temporary(&temporary->listing);
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// An unnamed file can be made where O_TMPFILE is known; these say the file system lacks it.
bool lacks_unnamed_files(int reason) {
    return reason == EOPNOTSUPP || reason == EISDIR || reason == EINVAL;
}

// Makes the file that will become the output, in `folder`: unnamed where the file system allows,
// else under a temporary name, where `may_name` allows one.
bool create_temporary(const Folder& folder, mode_t mode, bool may_name, Temporary* temporary) {
    temporary->folder = folder.fd;
    temporary->fd = openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (temporary->fd >= 0) {
        temporary->unnamed = true;
        return true;
    }
    if (!lacks_unnamed_files(errno) || !may_name)
        return false;
    return make_temporary_name(folder, temporary, [&](const char* name) {
        temporary->fd =
            openat(folder.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        return temporary->fd >= 0;
    });
}

// The path through which /proc reaches this process's descriptor `fd`.
struct OwnPath {
    char text[sizeof "/proc/self/fd/" + 12];
};

OwnPath own_path(int fd) {
    OwnPath path;
    std::snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", fd);
    return path;
}

// Links an unnamed file into `folder` as `name`, which must not exist. Through /proc, which any
// user may do with a file of their own; without /proc, through the descriptor, which needs
// CAP_DAC_READ_SEARCH.
bool link_unnamed(int fd, int folder, const char* name) {
    if (linkat(AT_FDCWD, own_path(fd).text, folder, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    return linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
}

void discard_temporary(Temporary* temporary) {
    const int reason = errno;
    if (temporary->fd >= 0)
        close(temporary->fd);
    temporary->fd = -1;
    if (temporary->named)
        unlinkat(temporary->folder, temporary->name, 0);
    temporary->named = false;
    unlist_temporary(&temporary->listing);
    errno = reason;
}

// Fills the file; synced too where `sync`. On failure it is discarded.
BitmapStatus fill_temporary(Temporary* temporary, const OutputContent& content, bool sync) {
    BitmapStatus status = write_new_file(temporary->fd, content);
    if (status == BITMAP_OK && sync && fsync(temporary->fd) != 0)
        status = BITMAP_ERROR_WRITING_FILE;
    if (status != BITMAP_OK)
        discard_temporary(temporary);
    return status;
}

// Closes a filled file that has the output's name now.
BitmapStatus close_in_place(Temporary* temporary) {
    const int fd = temporary->fd;
    temporary->fd = -1;
    return close_checked(fd) ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

// Renames the file, named by now, to `base`. The name stays listed until the rename is done: a
// handler that removes it afterwards finds nothing under the temporary name.
enum class Outcome { done, failed, rename_refused };

Outcome rename_into_place(Temporary* temporary, const Folder& folder) {
    if (renameat(folder.fd, temporary->name, folder.fd, folder.base) != 0) {
        const bool refused = errno == EPERM || errno == EBUSY || errno == EXDEV;
        discard_temporary(temporary);
        return refused ? Outcome::rename_refused : Outcome::failed;
    }
    temporary->named = false;
    unlist_temporary(&temporary->listing);
    return Outcome::done;
}

// Puts a filled file in place as `base`, replacing whatever is there, and closes it.
Outcome finish_temporary(Temporary* temporary, const Folder& folder) {
    if (temporary->unnamed && !make_temporary_name(folder, temporary, [&](const char* name) {
            return link_unnamed(temporary->fd, folder.fd, name);
        })) {
        discard_temporary(temporary);
        return Outcome::failed;
    }
    const int fd = temporary->fd;
    temporary->fd = -1;
    if (!close_checked(fd)) {
        discard_temporary(temporary);
        return Outcome::failed;
    }
    return rename_into_place(temporary, folder);
}

// ---- The cases ----

// Writes to a pipe, terminal or device with SIGPIPE held back on this thread, the one the kernel
// sends it to, so that a reader that has gone is a write error for a program that links the
// module, never its death. A SIGPIPE the write raised is taken back before the mask is restored;
// one that was pending already is left as it was.
BitmapStatus write_without_sigpipe(const OutputTarget& target, const OutputContent& content) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const BitmapStatus status = content.write(content.context, &target);
    const int reason = errno;
    if (status != BITMAP_OK && reason == EPIPE && !was_pending) {
        const struct timespec no_wait {};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
    return status;
}

BitmapStatus write_through(int fd, OutputKind kind, const OutputContent& content) {
    const OutputTarget target{fd, kind, 0, 0, nullptr};
    const BitmapStatus status = kind == OutputKind::stream
                                    ? write_without_sigpipe(target, content)
                                    : content.write(content.context, &target);
    if (status != BITMAP_OK) {
        close_keeping_errno(fd);
        return status;
    }
    return close_checked(fd) ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

// Whether a file rewritten in place has the size that the rewrite alone gives it: the larger of
// its old size and the content's. A content that leaves bytes as they are (the target's own
// file) never reads them, so a file cut short meanwhile by another process shows only here; the
// final cut would fill it back with zeros and call that a success.
bool kept_its_size(int fd, const struct stat& existing, const OutputContent& content) {
    struct stat now {};
    const uint64_t expected = std::max(static_cast<uint64_t>(existing.st_size), content.size);
    if (fstat(fd, &now) != 0)
        return false;
    if (static_cast<uint64_t>(now.st_size) != expected) {
        errno = EIO;
        return false;
    }
    return true;
}

// Overwrites a regular file through its descriptor. What can fail before a byte changes (the
// size limit, the space) is checked first.
BitmapStatus rewrite_in_place(int fd, const struct stat& existing, const OutputContent& content) {
    // The old size is kept while the space is reserved, so nothing changes if there is none. A
    // sparse content reserves the holes it fills itself; any other writes every byte.
    BitmapStatus status = BITMAP_ERROR_WRITING_FILE;
    const uint64_t old_size = static_cast<uint64_t>(existing.st_size);
    Reservation reservation = begin_reservation(fd, old_size);
    if (within_size_limit(content.size) &&
        reserve_range(&reservation, content.sparse ? old_size : 0, content.size)) {
        const OutputTarget target = regular_target(fd, OutputKind::existing, &existing,
                                                   content.sparse ? &reservation : nullptr);
        status = content.write(content.context, &target);
        end_reservation(&reservation);
        if (status == BITMAP_OK && !kept_its_size(fd, existing, content))
            status = BITMAP_ERROR_READING_FILE;
        if (status == BITMAP_OK && ftruncate(fd, static_cast<off_t>(content.size)) != 0)
            status = BITMAP_ERROR_WRITING_FILE;
    }
    if (status != BITMAP_OK) {
        close_keeping_errno(fd);
        return status;
    }
    return close_checked(fd) ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

// A socket behind a descriptor path cannot be opened again: it is written through a copy of the
// caller's descriptor. False, with errno as the open left it, where that descriptor is no socket.
bool write_to_named_socket(int number, const OutputContent& content, BitmapStatus* status) {
    const int reason = errno;
    struct stat found {};
    if (fstat(number, &found) != 0 || !S_ISSOCK(found.st_mode)) {
        errno = reason;
        return false;
    }
    const int fd = fcntl(number, F_DUPFD_CLOEXEC, 0);
    *status = fd < 0 ? BITMAP_ERROR_OPENING_FILE : write_through(fd, OutputKind::socket, content);
    return true;
}

// Writes through a descriptor that the caller handed over by its path: a regular file behind it
// is rewritten in place, anything else written in order. It is reached through procfs, which
// opens the file anew (a pipe or terminal without the caller's O_NONBLOCK).
BitmapStatus write_to_descriptor(const OutputPath& path, const OutputContent& content) {
    if (!path.handed_over) {
        errno = EBADF;
        return BITMAP_ERROR_OPENING_FILE;
    }
    const int fd = open(own_path(path.descriptor).text, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        BitmapStatus status = BITMAP_ERROR_OPENING_FILE;
        if (errno == ENXIO && write_to_named_socket(path.descriptor, content, &status))
            return status;
        return BITMAP_ERROR_OPENING_FILE;
    }
    struct stat existing {};
    if (fstat(fd, &existing) != 0) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    if (!S_ISREG(existing.st_mode))
        return write_through(fd, OutputKind::stream, content);
    return rewrite_in_place(fd, existing, content);
}

bool is_unwritable_folder_error(int reason) {
    return reason == EACCES || reason == EPERM || reason == ENOSPC || reason == EDQUOT ||
           reason == EROFS;
}

// Replaces the regular file behind `fd`, found as `folder.base` in `folder`, or rewrites it in
// place where a replacement would harm it or cannot be made. Consumes `fd`.
BitmapStatus replace_in(const Folder& folder, int fd, const struct stat& existing,
                        const OutputContent& content) {
    // The name must still be the file that was opened; otherwise the file is written as opened.
    struct stat found {};
    if (fstatat(folder.fd, folder.base, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        found.st_dev != existing.st_dev || found.st_ino != existing.st_ino ||
        is_append_only(folder))
        return rewrite_in_place(fd, existing, content);
    if (!within_size_limit(content.size)) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }

    Temporary temporary;
    if (!create_temporary(folder, 0600, true, &temporary)) {
        if (is_unwritable_folder_error(errno))
            return rewrite_in_place(fd, existing, content);
        close_keeping_errno(fd);
        return BITMAP_ERROR_OPENING_FILE;
    }
    // Ownership first, since changing it may clear the set-id bits. An owner that cannot be kept
    // would change hands; a plain rewrite keeps it.
    if (fchown(temporary.fd, existing.st_uid, existing.st_gid) != 0) {
        discard_temporary(&temporary);
        return rewrite_in_place(fd, existing, content);
    }
    if (fchmod(temporary.fd, existing.st_mode & 07777) != 0) {
        discard_temporary(&temporary);
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    // After the mode, which an access ACL refines. An ACL or attribute that the new file cannot
    // take would be lost by the replacement; a plain rewrite keeps it.
    if (!copy_kept_attributes(fd, temporary.fd)) {
        discard_temporary(&temporary);
        return rewrite_in_place(fd, existing, content);
    }
    const BitmapStatus status = fill_temporary(&temporary, content, true);
    if (status != BITMAP_OK) {
        close_keeping_errno(fd);
        return status;
    }
    switch (finish_temporary(&temporary, folder)) {
    case Outcome::done:
        close(fd);
        // Makes the rename itself durable. A file system without syncs of folders says EINVAL.
        // A failure here comes after the new file is in place: it is reported, since the
        // replacement may not survive a power cut.
        if (folder.syncable && fsync(folder.fd) != 0 && errno != EINVAL)
            return BITMAP_ERROR_WRITING_FILE;
        return BITMAP_OK;
    case Outcome::rename_refused:
        return rewrite_in_place(fd, existing, content);
    case Outcome::failed:
        break;
    }
    close_keeping_errno(fd);
    return BITMAP_ERROR_WRITING_FILE;
}

// Where the file behind `fd` lives, as the kernel names it, or the path as given where the kernel
// cannot say. Either is only a hint, checked against the descriptor before it is used.
bool locate_open_file(int fd, const char* path, char* located) {
    const ssize_t length = readlink(own_path(fd).text, located, PATH_MAX);
    if (length > 0 && length < PATH_MAX && located[0] == '/') {
        located[length] = '\0';
        return true;
    }
    return copy_path(located, path);
}

// The file behind `fd` is regular and named by `path`: replace it where that is safe, or
// rewrite it in place.
BitmapStatus replace_existing(const char* path, int fd, const struct stat& existing,
                              const OutputContent& content) {
    // Replacing would cut the other names off from the new contents.
    if (existing.st_nlink > 1)
        return rewrite_in_place(fd, existing, content);
    char located[PATH_MAX];
    Folder folder;
    if (!locate_open_file(fd, path, located) || !open_folder(located, &folder)) {
        // A folder that the user may not open leaves only the file itself. Any other failure (no
        // descriptor left, no memory, an I/O error) is reported before a byte is written: a
        // rewrite in place would give up the safe replacement for a passing reason.
        if (errno == EACCES || errno == EPERM)
            return rewrite_in_place(fd, existing, content);
        close_keeping_errno(fd);
        return BITMAP_ERROR_OPENING_FILE;
    }
    const BitmapStatus status = replace_in(folder, fd, existing, content);
    close_keeping_errno(folder.fd);
    return status;
}

// A new file in an append-only folder, where no name can be taken back: made whole and synced
// before it gets its name, or, without unnamed files, written under its own name.
BitmapStatus create_in_append_only(const Folder& folder, const OutputContent& content) {
    Temporary temporary;
    if (!create_temporary(folder, 0666, false, &temporary)) {
        if (!lacks_unnamed_files(errno))
            return BITMAP_ERROR_OPENING_FILE;
        // The output itself, never listed or removed: nothing can remove it here.
        temporary.fd = openat(folder.fd, folder.base,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (temporary.fd < 0)
            return BITMAP_ERROR_OPENING_FILE;
    }
    if (const BitmapStatus status = fill_temporary(&temporary, content, true))
        return status;
    // Something that took the name meanwhile cannot be replaced here.
    if (temporary.unnamed && !link_unnamed(temporary.fd, folder.fd, folder.base)) {
        discard_temporary(&temporary);
        return errno == EEXIST ? BITMAP_ERROR_OPENING_FILE : BITMAP_ERROR_WRITING_FILE;
    }
    return close_in_place(&temporary);
}

BitmapStatus create_in(const Folder& folder, const OutputContent& content) {
    if (!within_size_limit(content.size))
        return BITMAP_ERROR_WRITING_FILE;
    if (is_append_only(folder))
        return create_in_append_only(folder, content);
    Temporary temporary;
    // 0666, so that the kernel applies the umask as for any new file.
    if (!create_temporary(folder, 0666, true, &temporary))
        return BITMAP_ERROR_OPENING_FILE;
    if (const BitmapStatus status = fill_temporary(&temporary, content, false))
        return status;
    // The name is taken only if it is still free: nothing is renamed over, and no link at it
    // (planted since the first open) is followed.
    if (temporary.unnamed) {
        if (link_unnamed(temporary.fd, folder.fd, folder.base))
            return close_in_place(&temporary);
        if (errno != EEXIST) {
            discard_temporary(&temporary);
            return BITMAP_ERROR_WRITING_FILE;
        }
    }
    // The name was taken meanwhile: the new file replaces what took it.
    return finish_temporary(&temporary, folder) == Outcome::done ? BITMAP_OK
                                                                 : BITMAP_ERROR_WRITING_FILE;
}

BitmapStatus create_new(const char* path, const OutputContent& content) {
    char named[PATH_MAX];
    Folder folder;
    if (!copy_path(named, path) || !open_folder(named, &folder))
        return BITMAP_ERROR_OPENING_FILE;
    // The open found nothing to write: a link here that still leads nowhere was there then,
    // dangling, and like cp the run refuses to create a file where it points. A link that leads
    // somewhere now was planted since, and the new file replaces it.
    struct stat found {};
    BitmapStatus status = BITMAP_ERROR_OPENING_FILE;
    if (fstatat(folder.fd, folder.base, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(found.st_mode) && fstatat(folder.fd, folder.base, &found, 0) != 0 &&
        errno == ENOENT)
        errno = ENOENT;
    else
        status = create_in(folder, content);
    close_keeping_errno(folder.fd);
    return status;
}

} // namespace

BitmapStatus write_output_file(const OutputPath& output, const OutputContent* content_given) {
    const OutputContent& content = *content_given;
    const char* path = output.text;
    // An empty name names no file.
    if (*path == '\0') {
        errno = ENOENT;
        return BITMAP_ERROR_OPENING_FILE;
    }
    if (output.descriptor >= 0)
        return write_to_descriptor(output, content);
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? create_new(path, content) : BITMAP_ERROR_OPENING_FILE;
    struct stat existing {};
    if (fstat(fd, &existing) != 0) {
        close_keeping_errno(fd);
        return BITMAP_ERROR_WRITING_FILE;
    }
    if (!S_ISREG(existing.st_mode))
        return write_through(fd, OutputKind::stream, content);
    return replace_existing(path, fd, existing, content);
}

bool output_write(const OutputTarget* target, const uint8_t* bytes, uint64_t size,
                  uint64_t offset) {
    switch (target->kind) {
    case OutputKind::fresh:
    case OutputKind::existing:
        return write_all(target->fd, bytes, size, Destination::at_offset, offset);
    case OutputKind::stream:
        return write_all(target->fd, bytes, size, Destination::sequential, 0);
    case OutputKind::socket:
        return write_all(target->fd, bytes, size, Destination::socket, 0);
    }
    return false;
}

namespace {

struct Buffer {
    const uint8_t* bytes;
    uint64_t size;
};

// A buffer is written with one call, from the calling thread: writing parts of it from several
// threads measured no faster.
BitmapStatus write_buffer(void* context, const OutputTarget* target) {
    const Buffer* buffer = static_cast<const Buffer*>(context);
    return output_write(target, buffer->bytes, buffer->size, 0) ? BITMAP_OK
                                                                : BITMAP_ERROR_WRITING_FILE;
}

} // namespace

BitmapStatus write_output_bytes(const OutputPath& path, const uint8_t* bytes, uint64_t size) {
    Buffer buffer{bytes, size};
    const OutputContent content{size, write_buffer, &buffer, false};
    return write_output_file(path, &content);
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
