// The Win32 layer's files and folders: opening them, what they are, positioned and ordered
// reads and writes, syncs, sizes and the allocation of their blocks.
#include "platform.h"
#include "windows_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <io.h>

#include <fcntl.h>

namespace {

// One call moves at most this many bytes: ReadFile and WriteFile take a 32-bit count.
constexpr uint64_t max_call_bytes = uint64_t{1} << 30;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD call_count(uint64_t size) {
    return static_cast<DWORD>(std::min(size, max_call_bytes));
}

// An event for this thread's positioned calls, made once and closed when the thread ends (the
// module's threads end with each call): an overlapped handle signals it when a call ends.
struct ThreadEvent {
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~ThreadEvent() {
        if (handle != nullptr)
            CloseHandle(handle);
    }
};

HANDLE thread_event() {
    thread_local ThreadEvent event;
    return event.handle;
}

// Where a positioned call starts: with an OVERLAPPED offset, and this thread's event, which an
// overlapped handle signals when the call ends.
OVERLAPPED positioned_at(uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    where.hEvent = thread_event();
    return where;
}

// What a positioned ReadFile or WriteFile that returned `done` moved: waited for where the
// handle is overlapped, so that the threads' calls on one handle run side by side. The end of
// the file is 0.
int64_t positioned_result(HANDLE handle, BOOL done, OVERLAPPED* where, DWORD moved) {
    if (!done) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF)
            return 0;
        if (error != ERROR_IO_PENDING) {
            errno = errno_of(error);
            return -1;
        }
        if (!GetOverlappedResult(handle, where, &moved, TRUE)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                return 0;
            set_errno_from_last_error();
            return -1;
        }
    }
    return moved;
}

FileKind kind_of(HANDLE handle, DWORD attributes) {
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return FileKind::directory;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return FileKind::link;
        return FileKind::regular;
    case FILE_TYPE_PIPE:
        return FileKind::fifo;
    case FILE_TYPE_CHAR:
        return FileKind::device;
    default:
        return FileKind::other;
    }
}

bool info_of(HANDLE handle, FileInfo* info) {
    *info = FileInfo{};
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
            set_errno_from_last_error();
            return false;
        }
        info->kind = kind_of(handle, 0);
        info->links = 1;
        info->permissions = 0666;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION found{};
    if (!GetFileInformationByHandle(handle, &found)) {
        set_errno_from_last_error();
        return false;
    }
    info->identity.device = found.dwVolumeSerialNumber;
    info->identity.inode = uint64_t{found.nFileIndexHigh} << 32 | found.nFileIndexLow;
    // ReFS's identities take 128 bits; the 64 above are only part of them there.
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        info->identity.device = id.VolumeSerialNumber;
        std::memcpy(&info->identity.inode, id.FileId.Identifier, sizeof info->identity.inode);
        std::memcpy(&info->identity.inode_high, id.FileId.Identifier + 8,
                    sizeof info->identity.inode_high);
    }
    info->size = uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
    info->kind = kind_of(handle, found.dwFileAttributes);
    info->links = found.nNumberOfLinks;
    info->permissions = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return true;
}

} // namespace

HANDLE open_wide(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags) {
    return CreateFileW(path, access, share_all, nullptr, disposition, flags, nullptr);
}

int descriptor_or_close(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

// ---- Files and folders ----

bool os_file_info(int fd, FileInfo* info) {
    const HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return info_of(handle, info);
}

bool os_file_info_at(int folder, const char* name, bool follow_link, FileInfo* info) {
    WidePath path;
    if (!path_at(folder, name, &path))
        return false;
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = open_wide(path.text, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    const bool found = info_of(handle, info);
    CloseHandle(handle);
    return found;
}

// Overlapped, so that the threads' positioned reads of one input run side by side.
int os_open_input(const char* path) {
    WidePath wide;
    if (!path_at(-1, path, &wide))
        return -1;
    return descriptor_or_close(open_wide(wide.text, GENERIC_READ, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS));
}

int os_open_output(const char* path) {
    WidePath wide;
    if (!path_at(-1, path, &wide))
        return -1;
    const HANDLE handle =
        open_wide(wide.text, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder refuses the open as access denied; say what it is, as the other systems do.
        const DWORD attributes = GetFileAttributesW(wide.text);
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            errno = EISDIR;
        else
            errno = errno_of(error);
        return -1;
    }
    // Windows refuses to write a read-only file, to an administrator too; a system that lets
    // one through (wine, run by root) is held to the same rule.
    BY_HANDLE_FILE_INFORMATION found{};
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &found) &&
        (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(handle);
        errno = EACCES;
        return -1;
    }
    return descriptor_or_close(handle);
}

// Windows has no paths to descriptors.
int os_reopen_descriptor(int) {
    errno = EBADF;
    return -1;
}

// A folder's handle syncs nothing on Windows, so it is never `readable`.
int os_open_folder(int folder, const char* path, bool* readable) {
    *readable = false;
    return os_open_folder_path(folder, path);
}

int os_open_folder_path(int folder, const char* path) {
    WidePath wide;
    if (!path_at(folder, path, &wide))
        return -1;
    const HANDLE handle =
        open_wide(wide.text, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION found{};
    if (!GetFileInformationByHandle(handle, &found) ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        errno = ENOTDIR;
        return -1;
    }
    const int fd = descriptor_or_close(handle);
    if (fd >= 0)
        remember_folder(fd, wide.text);
    return fd;
}

bool os_close(int fd) {
    forget_folder(fd);
    return _close(fd) == 0;
}

bool os_is_open(int fd) {
    return fd >= 0 && _get_osfhandle(fd) != -1;
}

int os_duplicate(int fd) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handle_of(fd), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        set_errno_from_last_error();
        return -1;
    }
    return descriptor_or_close(copy);
}

int64_t os_read_at(int fd, uint8_t* bytes, uint64_t size, uint64_t offset) {
    OVERLAPPED where = positioned_at(offset);
    const HANDLE handle = handle_of(fd);
    DWORD moved = 0;
    const BOOL done = ReadFile(handle, bytes, call_count(size), &moved, &where);
    return positioned_result(handle, done, &where, moved);
}

int64_t os_write_at(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    OVERLAPPED where = positioned_at(offset);
    const HANDLE handle = handle_of(fd);
    DWORD moved = 0;
    const BOOL done = WriteFile(handle, bytes, call_count(size), &moved, &where);
    return positioned_result(handle, done, &where, moved);
}

// In order, through the handle: a pipe, the console or a device.
int64_t os_write(int fd, const uint8_t* bytes, uint64_t size) {
    DWORD moved = 0;
    if (!WriteFile(handle_of(fd), bytes, call_count(size), &moved, nullptr)) {
        set_errno_from_last_error();
        return -1;
    }
    return moved;
}

// No socket is reached by a path on Windows; a handle is written as any stream.
int64_t os_send(int fd, const uint8_t* bytes, uint64_t size) {
    return os_write(fd, bytes, size);
}

// Handles opened here block.
bool os_wait_writable(int) {
    return true;
}

// FlushFileBuffers; a folder, which has none to flush, says EINVAL as on Linux.
bool os_sync(int fd) {
    if (FlushFileBuffers(handle_of(fd)))
        return true;
    set_errno_from_last_error();
    if (errno == EACCES)
        errno = EINVAL;
    return false;
}

bool os_set_size(int fd, uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end))
        return true;
    set_errno_from_last_error();
    return false;
}

uint64_t os_file_size_limit() {
    return UINT64_MAX;
}

// The allocation size reserves the blocks, so that a full disk shows before the writes.
bool os_allocate(int fd, uint64_t, uint64_t end, bool set_size) {
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(end);
    if (!SetFileInformationByHandle(handle_of(fd), FileAllocationInfo, &allocation,
                                    sizeof allocation)) {
        const DWORD error = GetLastError();
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
            errno = ENOSPC;
            return false;
        }
    }
    if (set_size) {
        FILE_STANDARD_INFO standard{};
        if (GetFileInformationByHandleEx(handle_of(fd), FileStandardInfo, &standard,
                                         sizeof standard) &&
            static_cast<uint64_t>(standard.EndOfFile.QuadPart) >= end)
            return true;
        if (!os_set_size(fd, end))
            return errno != ENOSPC;
    }
    return true;
}

void os_release_blocks(int, uint64_t, uint64_t) {}

// No holes are made or kept here, so no release is ever rounded.
uint64_t os_allocation_unit(int) {
    return 1;
}

// Holes are not asked for: the file reads as data throughout.
uint64_t os_next_hole(int, uint64_t, uint64_t size) {
    return size;
}

uint64_t os_next_data(int, uint64_t offset, uint64_t size) {
    return std::min(offset, size);
}

// Not measured on Windows' file systems.
bool os_writers_spin_on_file_lock(int) {
    return false;
}

// No read here may be asked not to wait.
bool os_is_cached(int, uint64_t) {
    return false;
}
