// The Win32 layer's errors: the errno that each Win32 error maps to, so that a failure of the
// layer reads as it would on the other systems.
#include "windows_internal.h"

#include <cerrno>

// Several Win32 errors share one errno, and callers branch on the result: os_sync turns EACCES
// into EINVAL, so moving a case between groups can change what they do.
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
    // os_rename reports access denied and sharing violations from ReplaceFileW as EPERM itself,
    // without coming through here.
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
    // After a failed os_set_size, os_allocate fails only on ENOSPC, so both disk-full codes have
    // to give it.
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
        // Any code not listed becomes EIO, even ERROR_SUCCESS, so the result is never 0.
        return EIO;
    }
}

void set_errno_from_last_error() {
    // Call this right after the failure, before a cleanup call such as CloseHandle can replace the
    // thread's last error.
    errno = errno_of(GetLastError());
}
