// windows_internal.h - what the files of the Win32 layer share, for Windows 10 and later. The
// module's descriptors are the C runtime's numbers for Win32 handles (_open_osfhandle), so that
// 0 to 2 are the standard handles; nothing is read or written through the runtime, whose text
// mode would turn every 0x0A into 0D 0A. Paths arrive as UTF-8, or WTF-8 for names that are not
// valid UTF-16, and reach the API as UTF-16 after GetFullPathNameW, with the \\?\ prefix that
// lifts MAX_PATH.
//
// The layer's files, by subsystem:
//   windows_errors.cpp  the errno that each Win32 error maps to
//   windows_paths.cpp   UTF-16 paths in the API's form, the table of open folders' paths, and
//                       what the system makes of a path
//   windows_files.cpp   opening files and folders, their information, reads, writes and sizes
//   windows_names.cpp   new files, replacement and removal, owners and modes
//   windows.cpp         signals, processes, threads and memory
// and beside them no_kernel_copy.cpp and no_attributes.cpp, the stubs of what it lacks.
//
// What Windows lacks, and what takes its place:
//   unnamed files    a temporary name in the output's folder, hidden, deleted by the system when
//                    its handle closes (delete disposition) until
//                    os_keep_file_and_reset_attributes clears that
//   rename over      ReplaceFileW, which keeps the old file's DACL, attributes, creation time
//                    and streams, with a backup that is restored wherever the swap fails
//   folder fds       a handle to the folder, whose path the system names when one is needed
//   owners, modes    none kept by hand: the replacement takes the old file's security
//   descriptor paths none (no /dev/fd): every path is a name in a folder or a device
#pragma once

#include <cstddef>
#include <cstdlib>

#include <windows.h>

// ---- Errors (windows_errors.cpp) ----

// The errno that a Win32 failure maps to, as the C runtime maps them, so that "Error opening
// file: " is followed by the same strerror text as on the other systems.
int errno_of(DWORD error);
// Sets errno from the thread's last Win32 error.
void set_errno_from_last_error();

// ---- Paths (windows_paths.cpp) ----

// The longest path Windows handles, in UTF-16 units, with its terminating zero.
constexpr size_t max_wide_path = 32768;

// A buffer of max_wide_path units, or null where memory has run out (or a test makes it fail:
// windows_testing.h).
wchar_t* allocate_path_buffer();

// A UTF-16 path, on the heap: 64 KiB is too much for a worker's stack.
struct WidePath {
    wchar_t* text = allocate_path_buffer();
    WidePath() = default;
    ~WidePath() { std::free(text); }
    WidePath(const WidePath&) = delete;
    WidePath& operator=(const WidePath&) = delete;
};

// Whether the buffer could be had; ENOMEM where not.
bool allocated(const WidePath& path);
// Whether a call that writes a path into a WidePath (GetFullPathNameW,
// GetFinalPathNameByHandleW) wrote it whole: `got` is what it returned, the units written or,
// where they do not fit, the units needed.
bool wrote_whole_path(DWORD got);
bool starts_with(const wchar_t* text, const wchar_t* prefix);

HANDLE handle_of(int fd);
// `name` in `folder`, or `name` as a path of its own where folder < 0, in the API's form.
bool path_at(int folder, const char* name, WidePath* path);
// The path of the file or folder behind `fd`, as it was opened or as the system names it.
bool handle_path(int fd, WidePath* path);

// The table of the paths that open folders were opened by: a folder is remembered when it is
// opened and forgotten when it is closed.
void remember_folder(int fd, const wchar_t* path);
void forget_folder(int fd);

// ---- Handles (windows_files.cpp) ----

// Every file is opened sharing reading, writing and deletion, so that the output can replace
// either input.
HANDLE open_wide(const wchar_t* path, DWORD access, DWORD disposition, DWORD flags);
// A handle as a descriptor: -1 with errno for an invalid handle, and for one that gets no number,
// which is then closed.
int descriptor_or_close(HANDLE handle);
