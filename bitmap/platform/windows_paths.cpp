// The Win32 layer's paths: a module's UTF-8 (WTF-8) path turned into the API's UTF-16 form, the
// table of the paths that open folders were opened by, and what the system makes of a path.
#include "platform.h"
#include "windows_internal.h"
#include "windows_testing.h"
#include "wtf8.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <io.h>

namespace {

// Path buffers to allocate before the one that a test makes fail; negative for none.
std::atomic<int> path_buffers_before_failure{-1};

} // namespace

wchar_t* allocate_path_buffer() {
    if (path_buffers_before_failure.load(std::memory_order_relaxed) >= 0 &&
        path_buffers_before_failure.fetch_sub(1, std::memory_order_relaxed) == 0)
        return nullptr;
    return static_cast<wchar_t*>(std::malloc(max_wide_path * sizeof(wchar_t)));
}

void windows_fail_path_buffer_after(int count) {
    path_buffers_before_failure.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

bool windows_path_buffer_failure_pending() {
    return path_buffers_before_failure.load(std::memory_order_relaxed) >= 0;
}

bool allocated(const WidePath& path) {
    if (path.text == nullptr)
        errno = ENOMEM;
    return path.text != nullptr;
}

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

namespace {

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

} // namespace

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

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

bool handle_path(int fd, WidePath* path) {
    if (!allocated(*path))
        return false;
    if (remembered_folder(fd, path))
        return true;
    return wrote_whole_path(GetFinalPathNameByHandleW(handle_of(fd), path->text, max_wide_path,
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
}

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

// ---- Names ----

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

bool os_is_in_procfs(int) {
    return false;
}
