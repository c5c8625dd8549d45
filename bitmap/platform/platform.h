// platform.h - every call that the module makes to the operating system, behind one small
// interface, so that each system's files stand behind it. The rest of the module calls only
// these and the standard library. Descriptors are ints; a failure is false or -1 with the
// system's reason in errno, as the system's own calls leave it.
//
// One layer is built (CMakeLists.txt's COLOUR_TRANSFER_PLATFORM): Linux's (unix.cpp and
// linux.cpp), POSIX alone (unix.cpp, posix.cpp, no_kernel_copy.cpp and no_attributes.cpp), or
// Win32's (the windows*.cpp files that windows_internal.h lists, no_kernel_copy.cpp and
// no_attributes.cpp). Each section says which files implement it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Files and folders ----
// unix.cpp, with linux.cpp or posix.cpp where they differ; windows_files.cpp.

enum class FileKind { regular, directory, fifo, socket, device, link, other };

// What tells one file from another, whatever names it has.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t inode_high = 0; // where identities take 128 bits (Windows' FileIdInfo, for ReFS)
};

inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.inode_high == b.inode_high;
}

// What the module asks of a file.
struct FileInfo {
    FileIdentity identity;
    uint64_t size = 0;
    FileKind kind = FileKind::other;
    uint64_t links = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t permissions = 0; // the mode's low twelve bits
};

bool os_file_info(int fd, FileInfo* info);
// Of `name` in `folder` (the working folder where folder < 0), following a last link or not.
bool os_file_info_at(int folder, const char* name, bool follow_link, FileInfo* info);

// An input, for reading, without blocking on a FIFO and without becoming a terminal's reader.
int os_open_input(const char* path);
// A path for writing as it names itself: never created or emptied, never a controlling terminal.
int os_open_output(const char* path);
// Descriptor `fd` of this process opened anew for writing, as a path to it would open it.
int os_reopen_descriptor(int fd);
// A folder: for reading where it may be (*readable, so that it can be synced), else only for
// use as a folder, which needs search permission alone.
int os_open_folder(int folder, const char* path, bool* readable);
// A folder, only to find names in it, never to read it.
int os_open_folder_path(int folder, const char* path);

// Closes; an interrupted close still closed the descriptor.
bool os_close(int fd);
bool os_is_open(int fd);
int os_duplicate(int fd);

// One call each: the count moved, 0 at the end of a file, -1 with errno.
int64_t os_read_at(int fd, uint8_t* bytes, uint64_t size, uint64_t offset);
int64_t os_write_at(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset);
int64_t os_write(int fd, const uint8_t* bytes, uint64_t size);
// To a socket, without SIGPIPE for the process.
int64_t os_send(int fd, const uint8_t* bytes, uint64_t size);
// Waits until a non-blocking descriptor takes bytes again.
bool os_wait_writable(int fd);

bool os_sync(int fd);
bool os_set_size(int fd, uint64_t size);
// The process's limit on the size of a file it writes; UINT64_MAX for none.
uint64_t os_file_size_limit();

// Allocates bytes start .. end - 1 of a file, and gives it that size too where `set_size`. False
// only for no room (ENOSPC, EDQUOT, EFBIG): where a file system cannot allocate ahead, its
// blocks come from the writes.
bool os_allocate(int fd, uint64_t start, uint64_t end, bool set_size);
// Gives back the blocks of bytes start .. end - 1, which then read as zeros, where it can.
void os_release_blocks(int fd, uint64_t start, uint64_t end);
// The unit in which the file system of `fd` allocates a file's blocks: an allocation takes, and
// a release gives back, only whole units. 1 where it cannot say.
uint64_t os_allocation_unit(int fd);
// Where the next hole, or the next data, begins at or after `offset` in a file of `size`
// bytes: `size` where there is none or the file system cannot say.
uint64_t os_next_hole(int fd, uint64_t offset, uint64_t size);
uint64_t os_next_data(int fd, uint64_t offset, uint64_t size);
// Whether writes through the page cache to one file of the file system of `fd` take turns on a
// lock of the file that a waiting writer spins on while the holder runs, rather than sleeping:
// then writers beyond what keeps the one write stream busy only spin. False where not known.
bool os_writers_spin_on_file_lock(int fd);
// Whether the byte at `offset` of `fd` is in memory, so that reading it waits for no device: a
// read that may not wait, which fails with EAGAIN where it would (and may start reading the
// bytes in). False where it cannot tell.
bool os_is_cached(int fd, uint64_t offset);

// ---- Kernel copies and clones ----
// linux.cpp; no_kernel_copy.cpp on the layers whose kernel does neither (POSIX, Windows).

// Copies bytes start .. end - 1 of `from` to the same offsets of `to` in the kernel, where it
// can; returns how many it copied from `start` on, which may be fewer, or none.
uint64_t os_copy_range(int from, int to, uint64_t start, uint64_t end);

// Whether a kernel copy into or out of the file system of `fd` may do more than a read and a
// write through the process would: share the blocks (XFS, btrfs, given whole blocks) or copy them
// on a server (NFS, SMB). False where the kernel is known to copy through the page cache, which
// is slower than the process's own buffer; true on types not known.
bool os_kernel_copy_may_share(int fd);

// Whether the file system of `fd` can share blocks between files (reflink: XFS, btrfs), so that a
// clone is worth trying.
bool os_may_clone(int fd);
// Makes the empty file `to` a clone of `from`: the same bytes, sharing every block, made in the
// file system at once. False where it cannot (another file system, no reflink; ENOTSUP where the
// layer has no clones), and the caller then writes the file itself.
bool os_clone_file(int from, int to);

// ---- Names ----
// unix.cpp, with linux.cpp or posix.cpp where they differ; windows_names.cpp, and
// windows_paths.cpp for what a path names.

// A new file in `folder` that has no name yet, where the file system can make one; false with
// *unsupported where it cannot, so that the caller names one instead.
int os_create_unnamed(int folder, uint32_t mode, bool* unsupported);
// A new file at `name` in `folder`, which must not exist; no link is followed.
int os_create_exclusive(int folder, const char* name, uint32_t mode);
// A file made by os_create_exclusive is removed by the system when the process ends, however it
// ends, where the system can do that (Windows' delete disposition), and is marked hidden and
// temporary there; this keeps it and gives it ordinary attributes, just before it is closed under
// its name. True at once elsewhere.
bool os_keep_file_and_reset_attributes(int fd);
// Gives an unnamed file the name `name` in `folder`, which must not exist.
bool os_link_unnamed(int fd, int folder, const char* name);
bool os_rename(int folder, const char* from, const char* to);
// Async-signal-safe.
bool os_remove(int folder, const char* name);
bool os_set_owner(int fd, uint32_t owner, uint32_t group);
bool os_set_permissions(int fd, uint32_t permissions);
// Whether a folder takes new names but lets none be removed or replaced; unknown counts as no.
bool os_is_append_only(int folder, bool readable);
// The absolute path of the file behind `fd`, as the system names it, in `path` (`capacity` bytes).
bool os_locate(int fd, char* path, size_t capacity);
// Rewrites `path` (`capacity` bytes) as the system completes a name that it is given, so that the
// folder and the last name can be split from it: on Windows GetFullPathNameW's absolute form
// (C:name in drive C's own current folder; trailing dots and spaces dropped from the last name);
// elsewhere the path stays as it is, for the kernel to resolve.
bool os_full_path(char* path, size_t capacity);
// The link at `name` in `folder`, read: its text, without a terminating zero.
int64_t os_read_link(int folder, const char* name, char* text, size_t capacity);
// Whether an open folder is this process's own folder of descriptors (/proc/self/fd), where an
// entry named N opens descriptor N; and whether it lies in procfs at all (Linux's file system of
// process folders; false on the other layers).
bool os_is_descriptor_folder(int folder);
bool os_is_in_procfs(int folder);

// ---- Extended attributes ----
// linux.cpp; no_attributes.cpp on the layers that keep none (POSIX, Windows).

// The names, each ending in a zero, in `names`: their total size, or -1.
int64_t os_list_attributes(int fd, char* names, size_t capacity);
int64_t os_get_attribute(int fd, const char* name, uint8_t* value, size_t capacity);
bool os_set_attribute(int fd, const char* name, const uint8_t* value, size_t size);
// The reasons that mean a file system keeps no extended attributes, or the name is gone.
bool os_has_no_attributes(int reason);
bool os_attribute_is_gone(int reason);

// ---- Signals ----
// unix.cpp, with linux.cpp or posix.cpp where they differ; windows.cpp.

// SIGPIPE held back on the calling thread while it writes to a pipe, so that a reader that has
// gone is a write error, never the process's death.
struct PipeSignalHold {
    uint8_t previous_mask[128];
    bool was_pending = false;
};
void os_hold_pipe_signal(PipeSignalHold* hold);
// Restores the mask; a SIGPIPE that the writes raised (`raised`) is taken back first.
void os_release_pipe_signal(PipeSignalHold* hold, bool raised);

// ---- Processes, threads and memory ----
// unix.cpp, with linux.cpp or posix.cpp where they differ; windows.cpp.

uint32_t os_process_id();
// Random bytes without blocking; false where the system has none yet.
bool os_random(uint8_t* bytes, size_t size);
// The CPUs the process may run on.
uint32_t os_cpu_count();

struct Thread {
    uint64_t handle = 0;
};
// Starts run(argument) on a thread with a stack of `stack_size` bytes.
bool os_start_thread(Thread* thread, void* (*run)(void*), void* argument, size_t stack_size);
void os_join_thread(Thread* thread);

// Fresh zeroed memory mapped for the process, asked for in huge pages; null on failure.
uint8_t* os_map_memory(uint64_t size);
void os_unmap_memory(uint8_t* memory, uint64_t size);
// Makes a part of mapped memory resident now, in bulk, where the system can.
void os_populate_memory(uint8_t* memory, uint64_t size);
uint64_t os_page_size();
