// The platform's calls through POSIX alone, for macOS, the BSDs and other Unix systems, and for
// testing that variant on Linux. Without unnamed files a new output is made under a listed
// temporary name; without ahead-of-time allocation the space is found by the writes; without a
// kernel copy the target's unpainted bytes pass through the process; descriptor paths are those
// of /dev/fd. Where a system has more (st_flags, F_FULLFSYNC, F_GETPATH, O_SEARCH,
// MSG_NOSIGNAL), it is used.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return FileKind::regular;
    if (S_ISDIR(mode))
        return FileKind::directory;
    if (S_ISFIFO(mode))
        return FileKind::fifo;
    if (S_ISSOCK(mode))
        return FileKind::socket;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return FileKind::device;
    if (S_ISLNK(mode))
        return FileKind::link;
    return FileKind::other;
}

void fill_info(const struct stat& status, FileInfo* info) {
    info->device = static_cast<uint64_t>(status.st_dev);
    info->inode = static_cast<uint64_t>(status.st_ino);
    info->size = static_cast<uint64_t>(status.st_size);
    info->kind = kind_of(status.st_mode);
    info->links = static_cast<uint64_t>(status.st_nlink);
    info->owner = status.st_uid;
    info->group = status.st_gid;
    info->permissions = status.st_mode & 07777;
}

size_t clamp(uint64_t size) {
    return static_cast<size_t>(std::min<uint64_t>(size, SSIZE_MAX));
}

// The path through which /dev/fd reaches this process's descriptor `fd`.
struct OwnPath {
    char text[sizeof "/dev/fd/" + 12];
};

OwnPath own_path(int fd) {
    OwnPath path;
    std::snprintf(path.text, sizeof path.text, "/dev/fd/%d", fd);
    return path;
}

// A folder opened only to find names in it, where the system can open one without reading it.
#if defined(O_SEARCH)
constexpr int search_only = O_SEARCH;
#else
constexpr int search_only = O_RDONLY;
#endif

int at(int folder) {
    return folder >= 0 ? folder : AT_FDCWD;
}

} // namespace

// ---- Files and folders ----

bool os_file_info(int fd, FileInfo* info) {
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return false;
    fill_info(status, info);
    return true;
}

bool os_file_info_at(int folder, const char* name, bool follow_link, FileInfo* info) {
    struct stat status {};
    if (fstatat(at(folder), name, &status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    fill_info(status, info);
    return true;
}

int os_open_input(const char* path) {
    return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int os_open_output(const char* path) {
    return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

int os_reopen_descriptor(int fd) {
    return os_open_output(own_path(fd).text);
}

int os_open_folder(int folder, const char* path, bool* readable) {
    int fd = openat(at(folder), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *readable = fd >= 0;
    if (fd < 0 && errno == EACCES && search_only != O_RDONLY)
        fd = openat(at(folder), path, search_only | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

int os_open_folder_path(int folder, const char* path) {
    return openat(at(folder), path, search_only | O_DIRECTORY | O_CLOEXEC);
}

bool os_close(int fd) {
    return close(fd) == 0 || errno == EINTR;
}

bool os_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int os_duplicate(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int64_t os_read_at(int fd, uint8_t* bytes, uint64_t size, uint64_t offset) {
    return pread(fd, bytes, clamp(size), static_cast<off_t>(offset));
}

int64_t os_write_at(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    return pwrite(fd, bytes, clamp(size), static_cast<off_t>(offset));
}

int64_t os_write(int fd, const uint8_t* bytes, uint64_t size) {
    return write(fd, bytes, clamp(size));
}

int64_t os_send(int fd, const uint8_t* bytes, uint64_t size) {
#if defined(MSG_NOSIGNAL)
    return send(fd, bytes, clamp(size), MSG_NOSIGNAL);
#else
    // Older macOS: the socket itself is told not to raise SIGPIPE.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    return send(fd, bytes, clamp(size), 0);
#endif
}

bool os_wait_writable(int fd) {
    struct pollfd writable = {fd, POLLOUT, 0};
    int ready = 0;
    while ((ready = poll(&writable, 1, -1)) < 0 && errno == EINTR) {
    }
    return ready >= 0;
}

// macOS's fsync leaves the data in the drive's cache; F_FULLFSYNC flushes it.
bool os_sync(int fd) {
#if defined(F_FULLFSYNC)
    if (fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return fsync(fd) == 0;
}

bool os_set_size(int fd, uint64_t size) {
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

uint64_t os_file_size_limit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// No kernel copy in POSIX: the caller copies every byte itself.
uint64_t os_copy_range(int, int, uint64_t, uint64_t) {
    return 0;
}

bool os_may_clone(int) {
    return false;
}

bool os_clone_file(int, int) {
    errno = EOPNOTSUPP;
    return false;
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
    // ENXIO: nothing but a hole from here to the end.
    const off_t found = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    return found < 0 ? size : std::min(size, static_cast<uint64_t>(found));
#else
    (void)fd;
    return offset;
#endif
}

// ---- Names ----

// No unnamed files in POSIX: the caller names its temporary files.
int os_create_unnamed(int, uint32_t, bool* unsupported) {
    *unsupported = true;
    errno = EOPNOTSUPP;
    return -1;
}

int os_create_exclusive(int folder, const char* name, uint32_t mode) {
    return openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

bool os_link_unnamed(int, int, const char*) {
    errno = EOPNOTSUPP;
    return false;
}

bool os_rename(int folder, const char* from, const char* to) {
    return renameat(folder, from, folder, to) == 0;
}

bool os_remove(int folder, const char* name) {
    return unlinkat(folder, name, 0) == 0;
}

bool os_set_owner(int fd, uint32_t owner, uint32_t group) {
    return fchown(fd, owner, group) == 0;
}

bool os_set_permissions(int fd, uint32_t permissions) {
    return fchmod(fd, static_cast<mode_t>(permissions)) == 0;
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

// macOS names an open file's path; elsewhere the caller's own path is taken.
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

int64_t os_read_link(int folder, const char* name, char* text, size_t capacity) {
    return readlinkat(folder, name, text, capacity);
}

bool os_is_in_process_folders(int) {
    return false;
}

// /dev/fd is the folder of this process's descriptors (fdescfs on the BSDs and macOS, a link to
// procfs on Linux). The folder is held open while it is compared.
bool os_is_descriptor_folder(int folder) {
    struct stat found {};
    struct stat expected {};
    return fstat(folder, &found) == 0 && stat("/dev/fd", &expected) == 0 &&
           found.st_dev == expected.st_dev && found.st_ino == expected.st_ino;
}

// ---- Extended attributes ----

// Extended attributes have no POSIX interface: none are known, so none are copied.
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

// ---- Signals ----

static_assert(sizeof(sigset_t) <= sizeof PipeSignalHold::previous_mask);

void os_hold_pipe_signal(PipeSignalHold* hold) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    std::memcpy(hold->previous_mask, &previous, sizeof previous);
    sigset_t pending;
    sigemptyset(&pending);
    hold->was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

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

uint32_t os_process_id() {
    return static_cast<uint32_t>(getpid());
}

bool os_random(uint8_t* bytes, size_t size) {
    return size <= 256 && getentropy(bytes, size) == 0;
}

// No affinity mask in POSIX: the CPUs on line.
uint32_t os_cpu_count() {
    return static_cast<uint32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

bool os_start_thread(Thread* thread, void* (*run)(void*), void* argument, size_t stack_size) {
    pthread_attr_t attributes;
    const bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t handle{};
    const bool started = pthread_create(&handle, sized ? &attributes : nullptr, run, argument) == 0;
    if (sized)
        pthread_attr_destroy(&attributes);
    std::memcpy(&thread->handle, &handle, sizeof handle);
    return started;
}

void os_join_thread(Thread* thread) {
    pthread_t handle{};
    std::memcpy(&handle, &thread->handle, sizeof handle);
    pthread_join(handle, nullptr);
}

uint8_t* os_map_memory(uint64_t size) {
    if (size > SIZE_MAX)
        return nullptr;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    return static_cast<uint8_t*>(memory);
}

void os_unmap_memory(uint8_t* memory, uint64_t size) {
    munmap(memory, size);
}

// The pages fault in on first use.
void os_populate_memory(uint8_t*, uint64_t) {}

uint64_t os_page_size() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}
