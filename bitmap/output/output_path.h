// output_path.h - what an output path names before anything is written: a descriptor that the
// caller handed over, or a name in a folder, which is opened here.
#pragma once

#include <climits>
#include <cstddef>

// An output path as read when a save or transfer starts, before the module opens a file of its
// own. A descriptor path reaches a descriptor of this process (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, ...); it may be written only where the caller held that descriptor then, so
// that it can never lead to a file the module opened itself.
struct OutputPath {
    const char* text = nullptr;
    int descriptor = -1;      // the descriptor the path names, or -1 for any other path
    bool handed_over = false; // that descriptor was open when the path was read
};

OutputPath read_output_path(const char* path);

// A folder, opened, and a name within it.
struct Folder {
    int fd = -1;
    bool readable = false; // opened for reading, so that it can be synced
    const char* base = nullptr;
};

// Splits `path` (a copy the caller owns, changed here) into its folder, which is opened, and its
// last name. The kernel resolves the folder's own path as for any other program. A folder that
// may be searched but not read is opened for finding names only.
bool open_folder(char* path, Folder* folder);

// The bytes of a path buffer: the system's longest path, and one byte more, so that a name in a
// root can be split off with the root's separator kept. Windows takes 32,767 UTF-16 units,
// which need up to 3 bytes each in WTF-8.
#if defined(_WIN32)
inline constexpr size_t path_buffer_size = 3 * 32767 + 2;
#else
inline constexpr size_t path_buffer_size = PATH_MAX + 1;
#endif

// Copies a path into a buffer of path_buffer_size bytes; ENAMETOOLONG where it does not fit.
bool copy_path(char* destination, const char* source);

// Opens the folder of the regular file behind `fd`, which `path` opened, and finds the file's
// name there (in `buffer`, path_buffer_size bytes). Where the system names an open file
// (procfs, F_GETPATH, Windows), from that name; elsewhere (*found_by_path) from `path` itself,
// whose final links are read as the kernel followed them. Either is only a hint, checked against
// the descriptor before it is used.
bool open_folder_of_file(int fd, const char* path, char* buffer, Folder* folder,
                         bool* found_by_path);
