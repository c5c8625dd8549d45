// The Win32 layer's names: the hidden temporary file that becomes an output, the replacement of
// an existing file through a backup, removal, and what Windows keeps of owners and modes.
#include "platform.h"
#include "windows_internal.h"

#include <cerrno>
#include <cwchar>

int os_create_unnamed(int, uint32_t, bool* unsupported) {
    *unsupported = true;
    errno = ENOTSUP;
    return -1;
}

// Hidden and temporary, and deleted by the system when its handle closes, however the process
// ends (TerminateProcess, a crash), until os_keep_file_and_reset_attributes keeps it.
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
    return descriptor_or_close(handle);
}

// Clears the delete disposition, and the hidden and temporary attributes that the file was made
// with, so that it lives on as an ordinary file.
bool os_keep_file_and_reset_attributes(int fd) {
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
// half-way the backup is put back. `from` is the replacement, the file with the new content;
// `to` names the file it replaces.
bool os_rename(int folder, const char* from, const char* to) {
    WidePath replacement;
    WidePath replaced;
    WidePath backup;
    if (!path_at(folder, from, &replacement) || !path_at(folder, to, &replaced) ||
        !allocated(backup))
        return false;
    if (MoveFileExW(replacement.text, replaced.text, MOVEFILE_WRITE_THROUGH))
        return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
        set_errno_from_last_error();
        return false;
    }
    // The backup is the replacement's own name with .old after it.
    const size_t length = std::wcslen(replacement.text);
    if (length + 5 >= max_wide_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::wmemcpy(backup.text, replacement.text, length);
    std::wmemcpy(backup.text + length, L".old", 5);
    if (ReplaceFileW(replaced.text, replacement.text, backup.text, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        DeleteFileW(backup.text);
        return true;
    }
    const DWORD error = GetLastError();
    // The old file is under the backup's name and the new one could not take its place.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
        MoveFileExW(backup.text, replaced.text, MOVEFILE_WRITE_THROUGH);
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
