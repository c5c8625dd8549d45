// The platform's calls on Linux where they are not POSIX's own (unix.cpp has those): the Linux
// interfaces that make the output safe and fast (unnamed files with O_TMPFILE, O_PATH folders,
// statx, /proc's descriptor folders, copy_file_range, fallocate, reads that may not wait
// (preadv2), getrandom, sigtimedwait, sched_getaffinity, huge pages).
#include "platform.h"
#include "unix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

extern const char descriptor_folder[] = "/proc/self/fd";
static_assert(sizeof descriptor_folder + 12 <= sizeof DescriptorPath::text);
// A folder opened for its names alone, without read permission.
extern const int search_only_flag = O_PATH;

// ---- Files and folders ----

int64_t os_send(int fd, const uint8_t* bytes, uint64_t size) {
    return send(fd, bytes, clamp_size(size), MSG_NOSIGNAL);
}

bool os_sync(int fd) {
    return fsync(fd) == 0;
}

uint64_t os_copy_range(int from, int to, uint64_t start, uint64_t end) {
    uint64_t done = start;
    while (done < end) {
        off_t in = static_cast<off_t>(done);
        off_t out = static_cast<off_t>(done);
        const ssize_t copied = copy_file_range(from, &in, to, &out, clamp_size(end - done), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        // Across file systems, and on some kernels, nothing: the caller copies the rest.
        if (copied <= 0)
            break;
        done += static_cast<uint64_t>(copied);
    }
    return done - start;
}

// Measured here: ext4 (whose type ext2 and ext3 share) and tmpfs copy a range as a splice
// through the page cache, which gains nothing from more threads: four threads copying 300 MB in
// 1 MiB ranges took 1.3 (ext4) and 1.5 (tmpfs) times as long as reads and writes through their
// buffers.
bool os_kernel_copy_may_share(int fd) {
    struct statfs system {};
    return fstatfs(fd, &system) != 0 ||
           (system.f_type != EXT4_SUPER_MAGIC && system.f_type != TMPFS_MAGIC);
}

bool os_may_clone(int fd) {
    struct statfs system {};
    return fstatfs(fd, &system) == 0 &&
           (system.f_type == XFS_SUPER_MAGIC || system.f_type == BTRFS_SUPER_MAGIC);
}

bool os_clone_file(int from, int to) {
    return ioctl(to, FICLONE, from) == 0;
}

bool os_allocate(int fd, uint64_t start, uint64_t end, bool set_size) {
    return start >= end ||
           fallocate(fd, set_size ? 0 : FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                     static_cast<off_t>(end - start)) == 0 ||
           (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

void os_release_blocks(int fd, uint64_t start, uint64_t end) {
    if (start < end)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(end - start));
}

uint64_t os_next_hole(int fd, uint64_t offset, uint64_t size) {
    if (offset >= size)
        return size;
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    return found < 0 ? size : std::min(size, static_cast<uint64_t>(found));
}

uint64_t os_next_data(int fd, uint64_t offset, uint64_t size) {
    if (offset >= size)
        return size;
    // ENXIO: nothing but a hole from here to the end. Any other failure says nothing, and is
    // taken as data, which is always safe to read and write.
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (found < 0)
        return errno == ENXIO ? size : offset;
    return std::min(size, static_cast<uint64_t>(found));
}

// ext4 holds the inode's lock for the whole of a buffered write, and the kernel's waiters spin
// on it while its holder runs: measured here, four threads writing a 300 MB output spent a third
// of their CPU spinning. XFS and tmpfs, which also lock the file, were measured faster with four
// writers than with three.
bool os_writers_spin_on_file_lock(int fd) {
    struct statfs system {};
    return fstatfs(fd, &system) == 0 && system.f_type == EXT4_SUPER_MAGIC;
}

bool os_is_cached(int fd, uint64_t offset) {
    uint8_t byte = 0;
    struct iovec vector = {&byte, 1};
    return preadv2(fd, &vector, 1, static_cast<off_t>(offset), RWF_NOWAIT) == 1;
}

// ---- Names ----

int os_create_unnamed(int folder, uint32_t mode, bool* unsupported) {
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    // These say that the file system, or the kernel, has no unnamed files.
    *unsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
    return fd;
}

// Through /proc, which any user may do with a file of their own; without /proc, through the
// descriptor, which needs CAP_DAC_READ_SEARCH.
bool os_link_unnamed(int fd, int folder, const char* name) {
    if (linkat(AT_FDCWD, descriptor_path(fd).text, folder, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    return linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
}

// statx reports the attribute to anyone who may search the folder; where a file system does not
// report it, the flags are asked for, which needs a folder open for reading.
bool os_is_append_only(int folder, bool readable) {
    struct statx status {};
    if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
        return (status.stx_attributes & STATX_ATTR_APPEND) != 0;
    int flags = 0;
    return readable && ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

bool os_locate(int fd, char* path, size_t capacity) {
    const ssize_t length = readlink(descriptor_path(fd).text, path, capacity);
    if (length <= 0 || static_cast<size_t>(length) >= capacity || path[0] != '/')
        return false;
    path[length] = '\0';
    return true;
}

bool os_is_in_procfs(int folder) {
    struct statfs system {};
    return fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The folder is held open while it is compared, so procfs gives the same inode to a fresh
// lookup of the same folder. /proc/<own pid>/fd is /proc/self/fd.
bool os_is_descriptor_folder(int folder) {
    struct stat found {};
    if (!os_is_in_procfs(folder) || fstat(folder, &found) != 0)
        return false;
    for (const char* folder_path : {descriptor_folder, "/proc/thread-self/fd"}) {
        struct stat expected {};
        if (stat(folder_path, &expected) == 0 && found.st_dev == expected.st_dev &&
            found.st_ino == expected.st_ino)
            return true;
    }
    return false;
}

// ---- Extended attributes ----

int64_t os_list_attributes(int fd, char* names, size_t capacity) {
    return flistxattr(fd, names, capacity);
}

int64_t os_get_attribute(int fd, const char* name, uint8_t* value, size_t capacity) {
    return fgetxattr(fd, name, value, capacity);
}

bool os_set_attribute(int fd, const char* name, const uint8_t* value, size_t size) {
    return fsetxattr(fd, name, value, size, 0) == 0;
}

bool os_has_no_attributes(int reason) {
    return reason == ENOTSUP || reason == ENOSYS;
}

bool os_attribute_is_gone(int reason) {
    return reason == ENODATA;
}

// ---- Signals ----

// One that was pending before the writes is left as it was.
void os_release_pipe_signal(PipeSignalHold* hold, bool raised) {
    const int reason = errno;
    if (raised && !hold->was_pending) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const struct timespec no_wait {};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    sigset_t previous;
    std::memcpy(&previous, hold->previous_mask, sizeof previous);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
}

// ---- Processes, threads and memory ----

bool os_random(uint8_t* bytes, size_t size) {
    return getrandom(bytes, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
}

uint32_t os_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

uint8_t* os_map_memory(uint64_t size) {
    uint8_t* memory = map_anonymous(size);
#if defined(MADV_HUGEPAGE)
    // Advice only: without transparent huge pages the memory is mapped in 4 KiB pages.
    if (memory != nullptr)
        madvise(memory, size, MADV_HUGEPAGE);
#endif
    return memory;
}

void os_populate_memory(uint8_t* memory, uint64_t size) {
#if defined(MADV_POPULATE_WRITE)
    // Advice only: on a kernel without it the pages fault in on first use as usual.
    madvise(memory, size, MADV_POPULATE_WRITE);
#else
    (void)memory;
    (void)size;
#endif
}
