// The platform's calls through the Win32 API, for Windows 10 and later. The module's descriptors
// are the C runtime's numbers for Win32 handles (_open_osfhandle), so that 0 to 2 are the
// standard handles; nothing is read or written through the runtime, whose text mode would turn
// every 0x0A into 0D 0A. Paths arrive as UTF-8, or WTF-8 for names that are not valid UTF-16,
// and reach the API as UTF-16 after GetFullPathNameW, with the \\?\ prefix that lifts MAX_PATH.
//
// What Windows lacks, and what takes its place:
//   unnamed files    a temporary name in the output's folder, hidden, deleted by the system when
//                    its handle closes (delete disposition) until os_keep_file clears that
//   rename over      ReplaceFileW, which keeps the old file's DACL, attributes, creation time
//                    and streams, with a backup that is restored wherever the swap fails
//   folder fds       a handle to the folder, whose path the system names when one is needed
//   owners, modes    none kept by hand: the replacement takes the old file's security
//   descriptor paths none (no /dev/fd): every path is a name in a folder or a device
#include "platform.h"
#include "wtf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <io.h>
#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>

namespace {

// The longest path Windows handles, in UTF-16 units, with its terminating zero.
constexpr size_t max_wide_path = 32768;

// One call moves at most this many bytes: ReadFile and WriteFile take a 32-bit count.
constexpr uint64_t max_call_bytes = uint64_t{1} << 30;

// The errno that a Win32 failure maps to, as the C runtime maps them, so that "Error opening
// file: " is followed by the same strerror text as on the other systems.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    default:
        return EIO;
    }
}

// Sets errno from the thread's last Win32 error.
void set_errno_from_last_error() {
    errno = errno_of(GetLastError());
}

// ---- Paths ----

// A UTF-16 path, on the heap: 64 KiB is too much for a worker's stack.
struct WidePath {
    wchar_t* text = nullptr;
    WidePath() : text(static_cast<wchar_t*>(std::malloc(max_wide_path * sizeof(wchar_t)))) {}
    ~WidePath() { std::free(text); }
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;
};

// Whether the buffer could be had; ENOMEM where not.
bool allocated(const WidePath& path) {
    if (path.text == nullptr)
        errno = ENOMEM;
    return path.text != nullptr;
}

// Whether a call that writes a path into a WidePath (GetFullPathNameW,
// GetFinalPathNameByHandleW) wrote it whole: `got` is what it returned, the units written or,
// where they do not fit, the units needed.
bool wrote_whole_path(DWORD got) {
    if (got == 0) {
        set_errno_from_last_error();
        return false;
    }
    if (got >= max_wide_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// The absolute form of `relative`, as the API takes it past MAX_PATH: \\?\ before a drive path,
// \\?\UNC\ before a share. A device (\\.\NUL, \\.\COM1; also nul.bmp where Windows still says
// so) stays a device path, so that it is written through as on the other systems.
bool absolute_path(const wchar_t* relative, WidePath* path) {
    if (!allocated(*path))
        return false;
    if (starts_with(relative, L"\\\\?\\")) {
        const size_t length = std::wcslen(relative);
        if (length >= max_wide_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::wmemcpy(path->text, relative, length + 1);
        return true;
    }
    WidePath full;
    if (!allocated(full) ||
        !wrote_whole_path(GetFullPathNameW(relative, max_wide_path, full.text, nullptr)))
        return false;
    const wchar_t* prefix = L"\\\\?\\";
    const wchar_t* rest = full.text;
    if (starts_with(full.text, L"\\\\.\\") || starts_with(full.text, L"\\\\?\\")) {
        prefix = L"";
    } else if (starts_with(full.text, L"\\\\")) {
        prefix = L"\\\\?\\UNC\\";
        rest = full.text + 2;
    }
    const size_t prefix_length = std::wcslen(prefix);
    const size_t rest_length = std::wcslen(rest);
    if (prefix_length + rest_length >= max_wide_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::wmemcpy(path->text, prefix, prefix_length);
    std::wmemcpy(path->text + prefix_length, rest, rest_length + 1);
    return true;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The paths that the open folders were opened by, so that a name in one can be reached: the
// system can name a handle's path too (GetFinalPathNameByHandleW), but not every system can do
// that for every path (wine refuses long ones). A folder beyond the table is asked for its path.
constexpr size_t max_open_folders = 64;
struct OpenFolder {
    int fd = -1;
    wchar_t* path = nullptr;
};
OpenFolder open_folders[max_open_folders];
SRWLOCK open_folders_lock = SRWLOCK_INIT;

void remember_folder(int fd, const wchar_t* path) {
    const size_t size = (std::wcslen(path) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(std::malloc(size));
    if (copy == nullptr)
        return;
    std::memcpy(copy, path, size);
    AcquireSRWLockExclusive(&open_folders_lock);
    for (OpenFolder& entry : open_folders) {
        if (entry.fd < 0) {
            entry = OpenFolder{fd, copy};
            copy = nullptr;
            break;
        }
    }
    ReleaseSRWLockExclusive(&open_folders_lock);
    std::free(copy);
}

void forget_folder(int fd) {
    wchar_t* path = nullptr;
    AcquireSRWLockExclusive(&open_folders_lock);
    for (OpenFolder& entry : open_folders) {
        if (entry.fd == fd) {
            path = entry.path;
            entry = OpenFolder{};
        }
    }
    ReleaseSRWLockExclusive(&open_folders_lock);
    std::free(path);
}

bool remembered_folder(int fd, WidePath* path) {
    bool found = false;
    AcquireSRWLockShared(&open_folders_lock);
    for (const OpenFolder& entry : open_folders) {
        if (entry.fd == fd && entry.fd >= 0) {
            std::wmemcpy(path->text, entry.path, std::wcslen(entry.path) + 1);
            found = true;
        }
    }
    ReleaseSRWLockShared(&open_folders_lock);
    return found;
}

// The path of the file or folder behind `fd`, as it was opened or as the system names it.
bool handle_path(int fd, WidePath* path) {
    if (!allocated(*path))
        return false;
    if (remembered_folder(fd, path))
        return true;
    return wrote_whole_path(GetFinalPathNameByHandleW(handle_of(fd), path->text, max_wide_path,
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
}

// `name` in `folder`, or `name` as a path of its own where folder < 0, in the API's form.
bool path_at(int folder, const char* name, WidePath* path) {
    WidePath wide;
    size_t length = 0;
    if (!allocated(wide))
        return false;
    if (!decode_wtf8(name, wide.text, max_wide_path, &length))
        return false;
    if (folder < 0)
        return absolute_path(wide.text, path);
    if (!handle_path(folder, path))
        return false;
    size_t used = std::wcslen(path->text);
    if (used + 1 + length >= max_wide_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (used == 0 || path->text[used - 1] != L'\\')
        path->text[used++] = L'\\';
    std::wmemcpy(path->text + used, wide.text, length + 1);
    return true;
}

// A handle as a descriptor; the handle is closed where there is no number for it.
int descriptor_of(HANDLE handle) {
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

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_wide(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags) {
    return CreateFileW(path, access, share_all, nullptr, disposition, flags, nullptr);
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

// One positioned read or write: with an OVERLAPPED offset, waited for where the handle is
// overlapped, so that the threads' calls on one handle run side by side.
int64_t move_at(int fd, uint8_t* read_into, const uint8_t* write_from, uint64_t size,
                uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    where.hEvent = thread_event();
    const DWORD count = static_cast<DWORD>(std::min(size, max_call_bytes));
    const HANDLE handle = handle_of(fd);
    DWORD moved = 0;
    const BOOL done = read_into != nullptr ? ReadFile(handle, read_into, count, &moved, &where)
                                           : WriteFile(handle, write_from, count, &moved, &where);
    if (!done) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF)
            return 0;
        if (error != ERROR_IO_PENDING) {
            errno = errno_of(error);
            return -1;
        }
        if (!GetOverlappedResult(handle, &where, &moved, TRUE)) {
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
    info->device = found.dwVolumeSerialNumber;
    info->inode = uint64_t{found.nFileIndexHigh} << 32 | found.nFileIndexLow;
    // ReFS's identities take 128 bits; the 64 above are only part of them there.
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        info->device = id.VolumeSerialNumber;
        std::memcpy(&info->inode, id.FileId.Identifier, sizeof info->inode);
        std::memcpy(&info->inode_high, id.FileId.Identifier + 8, sizeof info->inode_high);
    }
    info->size = uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
    info->kind = kind_of(handle, found.dwFileAttributes);
    info->links = found.nNumberOfLinks;
    info->permissions = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return true;
}

struct ThreadStart {
    void* (*run)(void*);
    void* argument;
};

DWORD WINAPI thread_main(void* start_pointer) {
    const ThreadStart start = *static_cast<ThreadStart*>(start_pointer);
    std::free(start_pointer);
    start.run(start.argument);
    return 0;
}

} // namespace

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
    return descriptor_of(open_wide(wide.text, GENERIC_READ, OPEN_EXISTING,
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
    return descriptor_of(handle);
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
    const int fd = descriptor_of(handle);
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
    return descriptor_of(copy);
}

int64_t os_read_at(int fd, uint8_t* bytes, uint64_t size, uint64_t offset) {
    return move_at(fd, bytes, nullptr, size, offset);
}

int64_t os_write_at(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    return move_at(fd, nullptr, bytes, size, offset);
}

// In order, through the handle: a pipe, the console or a device.
int64_t os_write(int fd, const uint8_t* bytes, uint64_t size) {
    DWORD moved = 0;
    const DWORD count = static_cast<DWORD>(std::min(size, max_call_bytes));
    if (!WriteFile(handle_of(fd), bytes, count, &moved, nullptr)) {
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

// No kernel copy: the caller copies every byte itself.
uint64_t os_copy_range(int, int, uint64_t, uint64_t) {
    return 0;
}

bool os_may_clone(int) {
    return false;
}

// ReFS's block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) cannot be tried here.
bool os_clone_file(int, int) {
    errno = ENOTSUP;
    return false;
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

// ---- Names ----

int os_create_unnamed(int, uint32_t, bool* unsupported) {
    *unsupported = true;
    errno = ENOTSUP;
    return -1;
}

// Hidden and temporary, and deleted by the system when its handle closes, however the process
// ends (TerminateProcess, a crash), until os_keep_file keeps it.
int os_create_exclusive(int folder, const char* name, uint32_t) {
    WidePath path;
    if (!path_at(folder, name, &path))
        return -1;
    const HANDLE handle =
        open_wide(path.text, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OVERLAPPED);
    if (handle == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
        set_errno_from_last_error();
        CloseHandle(handle);
        DeleteFileW(path.text);
        return -1;
    }
    return descriptor_of(handle);
}

bool os_keep_file(int fd) {
    const HANDLE handle = handle_of(fd);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = FALSE;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) ||
        !SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) {
        set_errno_from_last_error();
        return false;
    }
    return true;
}

bool os_link_unnamed(int, int, const char*) {
    errno = ENOTSUP;
    return false;
}

// A name that is free is taken with MoveFileExW. An existing file is replaced with ReplaceFileW,
// through a backup in the same folder, so that the old file is never lost: where the swap fails
// half-way the backup is put back.
bool os_rename(int folder, const char* from, const char* to) {
    WidePath old_path;
    WidePath new_path;
    WidePath backup;
    if (!path_at(folder, from, &old_path) || !path_at(folder, to, &new_path) ||
        backup.text == nullptr)
        return false;
    if (MoveFileExW(old_path.text, new_path.text, MOVEFILE_WRITE_THROUGH))
        return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
        set_errno_from_last_error();
        return false;
    }
    const size_t length = std::wcslen(old_path.text);
    if (length + 5 >= max_wide_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::wmemcpy(backup.text, old_path.text, length);
    std::wmemcpy(backup.text + length, L".old", 5);
    if (ReplaceFileW(new_path.text, old_path.text, backup.text, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        DeleteFileW(backup.text);
        return true;
    }
    const DWORD error = GetLastError();
    // The old file is under the backup's name and the new one could not take its place.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
        MoveFileExW(backup.text, new_path.text, MOVEFILE_WRITE_THROUGH);
    // ERROR_UNABLE_TO_REMOVE_REPLACED and ERROR_UNABLE_TO_MOVE_REPLACEMENT leave both files
    // under their own names. A file held open without sharing delete refuses to be replaced,
    // which leaves the overwrite through it.
    errno = error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_ACCESS_DENIED ||
                    error == ERROR_SHARING_VIOLATION
                ? EPERM
                : errno_of(error);
    return false;
}

bool os_remove(int folder, const char* name) {
    WidePath path;
    if (!path_at(folder, name, &path))
        return false;
    if (DeleteFileW(path.text))
        return true;
    set_errno_from_last_error();
    return false;
}

// The replacement takes the old file's security descriptor in ReplaceFileW; a new file's owner
// is the user who made it, as with any save on Windows.
bool os_set_owner(int, uint32_t, uint32_t) {
    return true;
}

bool os_set_permissions(int, uint32_t) {
    return true;
}

bool os_is_append_only(int, bool) {
    return false;
}

bool os_locate(int fd, char* path, size_t capacity) {
    WidePath wide;
    if (!handle_path(fd, &wide))
        return false;
    return encode_wtf8(wide.text, path, capacity);
}

// A \\?\ path is taken as it is written, as the API takes it.
bool os_full_path(char* path, size_t capacity) {
    WidePath wide;
    WidePath full;
    size_t length = 0;
    if (!allocated(wide) || !allocated(full) ||
        !decode_wtf8(path, wide.text, max_wide_path, &length))
        return false;
    if (starts_with(wide.text, L"\\\\?\\"))
        return true;
    if (!wrote_whole_path(GetFullPathNameW(wide.text, max_wide_path, full.text, nullptr)))
        return false;
    return encode_wtf8(full.text, path, capacity);
}

int64_t os_read_link(int, const char*, char*, size_t) {
    errno = EINVAL;
    return -1;
}

bool os_is_descriptor_folder(int) {
    return false;
}

bool os_is_in_process_folders(int) {
    return false;
}

// ---- Signals ----

// A pipe whose reader has gone fails the write with ERROR_NO_DATA; there is no signal.
void os_hold_pipe_signal(PipeSignalHold*) {}
void os_release_pipe_signal(PipeSignalHold*, bool) {}

// ---- Processes, threads and memory ----

uint32_t os_process_id() {
    return GetCurrentProcessId();
}

bool os_random(uint8_t* bytes, size_t size) {
    return size <= ULONG_MAX && BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

// The CPUs of the process's affinity mask.
uint32_t os_cpu_count() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0)
        return static_cast<uint32_t>(__builtin_popcountll(process_mask));
    return std::max<uint32_t>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

bool os_start_thread(Thread* thread, void* (*run)(void*), void* argument, size_t stack_size) {
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr)
        return false;
    *start = ThreadStart{run, argument};
    const HANDLE handle = CreateThread(nullptr, stack_size, thread_main, start,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr) {
        std::free(start);
        return false;
    }
    thread->handle = reinterpret_cast<uint64_t>(handle);
    return true;
}

void os_join_thread(Thread* thread) {
    const auto handle = reinterpret_cast<HANDLE>(thread->handle);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

uint8_t* os_map_memory(uint64_t size) {
    if (size > SIZE_MAX)
        return nullptr;
    return static_cast<uint8_t*>(
        VirtualAlloc(nullptr, static_cast<size_t>(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void os_unmap_memory(uint8_t* memory, uint64_t) {
    if (memory != nullptr)
        VirtualFree(memory, 0, MEM_RELEASE);
}

void os_populate_memory(uint8_t*, uint64_t) {}

uint64_t os_page_size() {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return system.dwPageSize;
}
