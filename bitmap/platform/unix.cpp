// The platform's calls that every Unix system makes the same way, POSIX's own: files, reads and
// writes, names, the pipe signal's hold, threads and memory; and those that differ only in a
// constant of unix.h (the descriptor folder, the search-only flag). linux.cpp and posix.cpp each
// add the calls in which they differ.
#include "unix.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Sorts by the mode's file-type bits. Character and block devices both count as device, and link
// turns up only where the status was taken without following a last link, since fstat and a
// following fstatat report the target.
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

// Leaves inode_high as it is: st_ino fills the one 64-bit half, and the field's default of 0 keeps
// same_file comparing like with like.
void fill_info(const struct stat& status, FileInfo* info) {
    info->identity.device = static_cast<uint64_t>(status.st_dev);
    info->identity.inode = static_cast<uint64_t>(status.st_ino);
    info->size = static_cast<uint64_t>(status.st_size);
    info->kind = kind_of(status.st_mode);
    info->links = static_cast<uint64_t>(status.st_nlink);
    info->owner = status.st_uid;
    info->group = status.st_gid;
    // Drops the file-type bits and keeps set-user-ID, set-group-ID and sticky with the nine access
    // bits: 0104755 becomes 04755.
    info->permissions = status.st_mode & 07777;
}

} // namespace

DescriptorPath descriptor_path(int fd) {
    DescriptorPath path;
    std::snprintf(path.text, sizeof path.text, "%s/%d", descriptor_folder, fd);
    return path;
}

uint8_t* map_anonymous(uint64_t size) {
    // Where size_t has 32 bits, mmap would silently cut the size: 4 GiB + 4096 would map just 4096
    // bytes.
    if (size > SIZE_MAX)
        return nullptr;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for callers that
    // test for null. A size of 0 fails too.
    return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
}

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
    // O_NONBLOCK stays set on the descriptor after the open, so a later read from an empty FIFO
    // that has a writer fails with EAGAIN instead of waiting.
    return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int os_open_output(const char* path) {
    return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

int os_reopen_descriptor(int fd) {
    // The temporary DescriptorPath lives until the end of this full expression, so its text is
    // still valid during the open.
    return os_open_output(descriptor_path(fd).text);
}

// A folder that may be searched but not read is opened search-only, where the system can.
int os_open_folder(int folder, const char* path, bool* readable) {
    int fd = openat(at(folder), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *readable = fd >= 0;
    // Only a refused permission is worth a second try, and where the search-only flag is plain
    // O_RDONLY that try would repeat the same open. *readable keeps the first open's answer.
    if (fd < 0 && errno == EACCES && search_only_flag != O_RDONLY)
        fd = openat(at(folder), path, search_only_flag | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

int os_open_folder_path(int folder, const char* path) {
    return openat(at(folder), path, search_only_flag | O_DIRECTORY | O_CLOEXEC);
}

bool os_close(int fd) {
    // Retrying after EINTR could close an unrelated file that another thread had just been given
    // under the same number.
    return close(fd) == 0 || errno == EINTR;
}

bool os_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int os_duplicate(int fd) {
    // The duplicate shares the original's file offset and status flags, but is closed on exec
    // whatever the original does.
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int64_t os_read_at(int fd, uint8_t* bytes, uint64_t size, uint64_t offset) {
    // The descriptor's own offset is neither used nor moved, so threads can read different parts
    // through one descriptor.
    return pread(fd, bytes, clamp_size(size), static_cast<off_t>(offset));
}

int64_t os_write_at(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    return pwrite(fd, bytes, clamp_size(size), static_cast<off_t>(offset));
}

int64_t os_write(int fd, const uint8_t* bytes, uint64_t size) {
    return write(fd, bytes, clamp_size(size));
}

bool os_wait_writable(int fd) {
    struct pollfd writable = {fd, POLLOUT, 0};
    int ready = 0;
    // There is no time limit, and a signal restarts the wait. An error or hang-up also ends it
    // with true, so the next write is what reports it.
    while ((ready = poll(&writable, 1, -1)) < 0 && errno == EINTR) {
    }
    return ready >= 0;
}

uint64_t os_allocation_unit(int fd) {
    struct statvfs system {};
    // A unit of 0 would break any rounding or division by it; 1 makes every offset a whole unit.
    if (fstatvfs(fd, &system) != 0 || system.f_frsize == 0)
        return 1;
    return system.f_frsize;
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

int os_create_exclusive(int folder, const char* name, uint32_t mode) {
    // The mode is still cut by the process's umask: 0666 under umask 022 gives 0644. The folder
    // goes to openat untranslated, so it must be an open folder's descriptor.
    return openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

// A Unix file lasts until its last name is removed, and is made with ordinary attributes:
// nothing to clear or reset.
bool os_keep_file_and_reset_attributes(int) {
    return true;
}

bool os_rename(int folder, const char* from, const char* to) {
    return renameat(folder, from, folder, to) == 0;
}

bool os_remove(int folder, const char* name) {
    return unlinkat(folder, name, 0) == 0;
}

bool os_set_owner(int fd, uint32_t owner, uint32_t group) {
    // A change of owner may clear the set-user-ID and set-group-ID bits, so permissions that
    // include them have to be set afterwards.
    return fchown(fd, owner, group) == 0;
}

bool os_set_permissions(int fd, uint32_t permissions) {
    return fchmod(fd, static_cast<mode_t>(permissions)) == 0;
}

int64_t os_read_link(int folder, const char* name, char* text, size_t capacity) {
    // A count equal to the capacity may mean that the text was cut short.
    return readlinkat(folder, name, text, capacity);
}

bool os_full_path(char*, size_t) {
    return true;
}

static_assert(sizeof(sigset_t) <= sizeof PipeSignalHold::previous_mask);

// Must be paired with os_release_pipe_signal on the same thread, because the mask belongs to the
// thread. A SIGPIPE already pending here is recorded, so that the release doesn't take it for one
// that the writes raised.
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

uint32_t os_process_id() {
    return static_cast<uint32_t>(getpid());
}

// pthread_t is an integer on some systems and a pointer on others, so its bytes are copied into
// and out of the handle rather than cast.
static_assert(sizeof(pthread_t) <= sizeof(uint64_t));

bool os_start_thread(Thread* thread, void* (*run)(void*), void* argument, size_t stack_size) {
    pthread_attr_t attributes;
    const bool sized = pthread_attr_init(&attributes) == 0;
    // Without attributes the thread still starts, on the system's default stack size.
    if (sized)
        pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t handle{};
    const bool started = pthread_create(&handle, sized ? &attributes : nullptr, run, argument) == 0;
    if (sized)
        pthread_attr_destroy(&attributes);
    // The handle means something only when the start succeeded; a failed start must not be joined.
    std::memcpy(&thread->handle, &handle, sizeof handle);
    return started;
}

void os_join_thread(Thread* thread) {
    pthread_t handle{};
    std::memcpy(&handle, &thread->handle, sizeof handle);
    pthread_join(handle, nullptr);
}

void os_unmap_memory(uint8_t* memory, uint64_t size) {
    munmap(memory, size);
}

// Asked each time: a function's static would need the C++ runtime's guard, which the library
// never calls, and the C library answers from memory.
uint64_t os_page_size() {
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}
