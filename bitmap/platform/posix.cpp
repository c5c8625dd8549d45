// The platform's calls through POSIX alone, for macOS, the BSDs and other Unix systems, and for
// testing that variant on Linux: those in which it differs from Linux's layer (unix.cpp has the
// calls both make the same way). Without unnamed files a new output is made under a listed
// temporary name; without ahead-of-time allocation the space is found by the writes; without a
// kernel copy or clones (no_kernel_copy.cpp) the target's unpainted bytes pass through the
// process; descriptor paths are those of /dev/fd. Where a system has more (st_flags,
// F_FULLFSYNC, F_GETPATH, O_SEARCH, MSG_NOSIGNAL), it is used.
#include "platform.h"
#include "unix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern const char descriptor_folder[] = "/dev/fd";
static_assert(sizeof descriptor_folder + 12 <= sizeof DescriptorPath::text);
// A folder opened for its names alone, where the system can open one without reading it.
#if defined(O_SEARCH)
extern const int search_only_flag = O_SEARCH;
#else
extern const int search_only_flag = O_RDONLY;
#endif

// ---- Files and folders ----

int64_t os_send(int fd, const uint8_t* bytes, uint64_t size) {
#if defined(MSG_NOSIGNAL)
    return send(fd, bytes, clamp_size(size), MSG_NOSIGNAL);
#else
    // Older macOS: the socket itself is told not to raise SIGPIPE.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    return send(fd, bytes, clamp_size(size), 0);
#endif
}

// macOS's fsync leaves the data in the drive's cache; F_FULLFSYNC flushes it.
bool os_sync(int fd) {
#if defined(F_FULLFSYNC)
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return fsync(fd) == 0;
}

// No allocation ahead (posix_fallocate is missing on macOS, and emulated by writing zeros
// elsewhere): the blocks come from the writes, and a full disk is found by them.
bool os_allocate(int, uint64_t, uint64_t, bool) {
    return true;
}

void os_release_blocks(int, uint64_t, uint64_t) {}

uint64_t os_next_hole(int fd, uint64_t offset, uint64_t size) {
    if (offset >= size)
        return size;
#if defined(SEEK_HOLE)
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    return found < 0 ? size : std::min(size, static_cast<uint64_t>(found));
#else
    (void)fd;
    return size;
#endif
}

uint64_t os_next_data(int fd, uint64_t offset, uint64_t size) {
    if (offset >= size)
        return size;
#if defined(SEEK_DATA)
    // ENXIO: nothing but a hole from here to the end. Any other failure says nothing, and is
    // taken as data, which is always safe to read and write.
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    if (found < 0)
        return errno == ENXIO ? size : offset;
    return std::min(size, static_cast<uint64_t>(found));
#else
    (void)fd;
    return offset;
#endif
}

// Not measured on these systems.
bool os_writers_spin_on_file_lock(int) {
    return false;
}

// No read here may be asked not to wait.
bool os_is_cached(int, uint64_t) {
    return false;
}

// ---- Names ----

// No unnamed files in POSIX: the caller names its temporary files.
int os_create_unnamed(int, uint32_t, bool* unsupported) {
    *unsupported = true;
    errno = EOPNOTSUPP;
    return -1;
}

bool os_link_unnamed(int, int, const char*) {
    errno = EOPNOTSUPP;
    return false;
}

// The BSDs and macOS keep the flag in st_flags; elsewhere it cannot be asked for, and a rename
// that the folder refuses leads to the overwrite instead.
bool os_is_append_only(int folder, bool) {
#if defined(UF_APPEND) && defined(SF_APPEND)
    struct stat status {};
    return fstat(folder, &status) == 0 && (status.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    (void)folder;
    return false;
#endif
}

// macOS names an open file's path; elsewhere the caller finds its name from its own path.
bool os_locate(int fd, char* path, size_t capacity) {
#if defined(F_GETPATH)
    char found[PATH_MAX];
    if (fcntl(fd, F_GETPATH, found) != 0 || std::strlen(found) >= capacity || found[0] != '/')
        return false;
    std::memcpy(path, found, std::strlen(found) + 1);
    return true;
#else
    (void)fd;
    (void)path;
    (void)capacity;
    return false;
#endif
}

bool os_is_in_procfs(int) {
    return false;
}

// /dev/fd is the folder of this process's descriptors (fdescfs on the BSDs and macOS, a link to
// procfs on Linux). The folder is held open while it is compared.
bool os_is_descriptor_folder(int folder) {
    struct stat found {};
    struct stat expected {};
    return fstat(folder, &found) == 0 && stat(descriptor_folder, &expected) == 0 &&
           found.st_dev == expected.st_dev && found.st_ino == expected.st_ino;
}

// ---- Signals ----

// One that was pending before the writes is left as it was.
void os_release_pipe_signal(PipeSignalHold* hold, bool raised) {
    const int reason = errno;
    if (raised && !hold->was_pending) {
        // Without sigtimedwait: sigwait takes it only once sigpending shows it is there.
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            int taken = 0;
            sigwait(&pipe_only, &taken);
        }
    }
    sigset_t previous;
    std::memcpy(&previous, hold->previous_mask, sizeof previous);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
}

// ---- Processes, threads and memory ----

bool os_random(uint8_t* bytes, size_t size) {
    return size <= 256 && getentropy(bytes, size) == 0;
}

// No affinity mask in POSIX: the CPUs on line.
uint32_t os_cpu_count() {
    return static_cast<uint32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

uint8_t* os_map_memory(uint64_t size) {
    return map_anonymous(size);
}

// The pages fault in on first use.
void os_populate_memory(uint8_t*, uint64_t) {}
