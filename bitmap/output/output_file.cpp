// Writing the output file: the choice of how, and each way.
//
// The path is first opened for writing as it names itself, without creating or truncating
// anything, so that the kernel applies permissions and its protections of links in sticky
// folders exactly as for any other program. No link is ever followed here, in user space. What
// that open finds decides the rest:
//
//   the path names                           written by
//   nothing (ENOENT)                         a new file, made whole in the folder of the path as
//                                            named and then given its name: an unnamed file,
//                                            mode 0666 less the umask, linked in; not synced, as
//                                            cp does. A name that appeared meanwhile (a planted
//                                            link too) is replaced, never followed. A dangling
//                                            link is refused, as cp does
//   a pipe, terminal or device               writing through the descriptor opened; a reader
//                                            that has gone is a write error, never SIGPIPE
//   a descriptor the caller handed over      writing through it: a regular file behind it is
//   (output_path.h)                          overwritten, a socket written through the
//                                            descriptor the process holds (any other path to a
//                                            socket cannot be opened)
//   a regular file found in its folder       replacing it: a new file there (0600, then the old
//                                            owner, group, mode, ACL and attributes), written,
//                                            synced, renamed over it, and the folder synced
//                                            where it may be read (one opened for its names
//                                            alone cannot be). A folder that cannot be opened,
//                                            but for permission, is an error before anything
//                                            is written
//   a regular file that a replacement would  overwriting it through the descriptor: size limit
//   harm or cannot replace (other hard       and space are checked first, the old bytes are
//   links, an owner, ACL or attribute that   overwritten and the file is cut to the new size at
//   cannot be kept, a folder that may not    the end, once its size is found unchanged by
//   be opened, refuses a new file or the     others. Not atomic: an error in the middle can
//   rename, or is append-only)               leave it damaged
//
// In an append-only folder a new output is made unnamed, synced and linked in whole; without
// unnamed files there it is written under its own name, and a failure can leave it part-written
// (it cannot be removed there). No umask, signal disposition or other process-wide setting is
// changed.
#include "output/output_file.h"

#include "base/descriptor_io.h"
#include "output/kept_attributes.h"
#include "output/reservation.h"
#include "output/temporary_file.h"
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace {

BitmapStatus write_to_descriptor(const OutputPath& path, const OutputContent& content);
BitmapStatus write_through(Descriptor file, OutputKind kind, const OutputContent& content);
BitmapStatus overwrite_file(Descriptor file, const FileInfo& existing,
                            const OutputContent& content);
BitmapStatus replace_existing(const char* path, Descriptor file, const FileInfo& existing,
                              const OutputContent& content);
BitmapStatus create_new(const char* path, const OutputContent& content);

} // namespace

BitmapStatus write_output_file(const OutputPath& path, const OutputContent* content) {
    // An empty name names no file.
    if (*path.text == '\0') {
        errno = ENOENT;
        return BITMAP_ERROR_OPENING_FILE;
    }
    if (path.descriptor >= 0)
        return write_to_descriptor(path, *content);
    Descriptor file(os_open_output(path.text));
    if (file.fd < 0)
        return errno == ENOENT ? create_new(path.text, *content) : BITMAP_ERROR_OPENING_FILE;
    FileInfo existing;
    if (!os_file_info(file.fd, &existing))
        return BITMAP_ERROR_WRITING_FILE;
    if (existing.kind != FileKind::regular)
        return write_through(std::move(file), OutputKind::stream, *content);
    return replace_existing(path.text, std::move(file), existing, *content);
}

bool output_write(const OutputFile* output, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    switch (output->kind) {
    case OutputKind::new_file:
    case OutputKind::overwritten:
        return write_all(output->fd, Move::write_at, bytes, size, offset);
    case OutputKind::stream:
        return write_all(output->fd, Move::write, bytes, size, 0);
    case OutputKind::socket:
        return write_all(output->fd, Move::send, bytes, size, 0);
    }
    return false;
}

namespace {

// ---- Through a descriptor ----

// Writes through a descriptor that the caller handed over by its path: a regular file behind it
// is overwritten, anything else written in order. It is reached anew, as the path reaches it (a
// pipe or terminal without the caller's O_NONBLOCK); a socket, which cannot be opened again, is
// written through a copy of the caller's descriptor.
BitmapStatus write_to_descriptor(const OutputPath& path, const OutputContent& content) {
    if (!path.handed_over) {
        errno = EBADF;
        return BITMAP_ERROR_OPENING_FILE;
    }
    Descriptor file(os_reopen_descriptor(path.descriptor));
    if (file.fd < 0) {
        const int reason = errno;
        FileInfo held;
        if (reason != ENXIO || !os_file_info(path.descriptor, &held) ||
            held.kind != FileKind::socket) {
            errno = reason;
            return BITMAP_ERROR_OPENING_FILE;
        }
        Descriptor copy(os_duplicate(path.descriptor));
        if (copy.fd < 0)
            return BITMAP_ERROR_OPENING_FILE;
        return write_through(std::move(copy), OutputKind::socket, content);
    }
    FileInfo existing;
    if (!os_file_info(file.fd, &existing))
        return BITMAP_ERROR_WRITING_FILE;
    if (existing.kind != FileKind::regular)
        return write_through(std::move(file), OutputKind::stream, content);
    return overwrite_file(std::move(file), existing, content);
}

// Writes to a pipe, terminal, device or socket. For a pipe, SIGPIPE is held back on this
// thread, the one the kernel sends it to, so that a reader that has gone is a write error for a
// program that links the module, never its death.
BitmapStatus write_through(Descriptor file, OutputKind kind, const OutputContent& content) {
    const OutputFile output{file.fd, kind, {}, nullptr, false, false};
    PipeSignalHold hold;
    if (kind == OutputKind::stream)
        os_hold_pipe_signal(&hold);
    const BitmapStatus status = content.write(content.context, &output);
    if (kind == OutputKind::stream)
        os_release_pipe_signal(&hold, status != BITMAP_OK && errno == EPIPE);
    if (status != BITMAP_OK)
        return status;
    return file.close_checked() ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

// ---- Overwriting an existing file ----

// A file of `size` bytes may be written under the process's file size limit. Checked before
// anything is written, so that the limit is an error and never a half-written file or SIGXFSZ.
bool within_size_limit(uint64_t size) {
    if (size > os_file_size_limit()) {
        errno = EFBIG;
        return false;
    }
    return true;
}

// Whether an overwritten file has the size that the overwrite alone gives it: the larger of its
// old size and the content's. A content that leaves bytes as they are (the target's own file)
// never reads them, so a file cut short meanwhile by another process shows only here; the final
// cut would fill it back with zeros and call that a success.
bool kept_its_size(int fd, const FileInfo& existing, const OutputContent& content) {
    FileInfo now;
    if (!os_file_info(fd, &now))
        return false;
    if (now.size != std::max(existing.size, content.size)) {
        errno = EIO;
        return false;
    }
    return true;
}

// Overwrites a regular file through its descriptor. What can fail before a byte changes (the
// size limit, the space) is checked first; the old size is kept while the space is reserved, so
// nothing changes if there is none. A sparse content reserves the holes it fills itself; any
// other writes every byte.
BitmapStatus overwrite_file(Descriptor file, const FileInfo& existing,
                            const OutputContent& content) {
    if (!within_size_limit(content.size))
        return BITMAP_ERROR_WRITING_FILE;
    Reservation reservation = begin_reservation(file.fd, existing.size);
    if (!reserve_range(&reservation, content.sparse ? existing.size : 0, content.size))
        return BITMAP_ERROR_WRITING_FILE;
    const OutputFile output{file.fd,
                            OutputKind::overwritten,
                            existing.identity,
                            content.sparse ? &reservation : nullptr,
                            false,
                            false};
    BitmapStatus status = content.write(content.context, &output);
    end_reservation(&reservation);
    if (status == BITMAP_OK && !kept_its_size(file.fd, existing, content))
        status = BITMAP_ERROR_READING_FILE;
    if (status == BITMAP_OK && !os_set_size(file.fd, content.size))
        status = BITMAP_ERROR_WRITING_FILE;
    if (status != BITMAP_OK)
        return status;
    return file.close_checked() ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

// ---- Replacing an existing file ----

// Refusals of a new file in the folder that leave the old file to be overwritten instead.
bool is_unwritable_folder_error(int reason) {
#if defined(EDQUOT)
    if (reason == EDQUOT)
        return true;
#endif
    return reason == EACCES || reason == EPERM || reason == ENOSPC || reason == EROFS;
}

// Whether `folder.base` is still the file that was opened.
bool still_named(const Folder& folder, const FileInfo& existing) {
    FileInfo found;
    return os_file_info_at(folder.fd, folder.base, false, &found) &&
           same_file(found.identity, existing.identity);
}

// What a step of a replacement leaves to do.
enum class Step { go_on, overwrite_instead, failed };

// The new file takes what the old one keeps. Ownership first, since changing it may clear the
// set-id bits: an owner that cannot be kept would change hands, and overwriting keeps it. Then the
// mode, then the ACLs and attributes, which refine it: one that the new file cannot take would be
// lost by the replacement, and overwriting keeps it.
Step take_what_is_kept(const Temporary& temporary, int file_fd, const FileInfo& existing) {
    if (!os_set_owner(temporary.fd, existing.owner, existing.group))
        return Step::overwrite_instead;
    if (!os_set_permissions(temporary.fd, existing.permissions))
        return Step::failed;
    if (!copy_kept_attributes(file_fd, temporary.fd))
        return Step::overwrite_instead;
    return Step::go_on;
}

// Puts the filled temporary file in place of `file`, or overwrites `file` where the rename is
// refused.
BitmapStatus put_in_place(Temporary* temporary, const Folder& folder, Descriptor file,
                          const FileInfo& existing, const OutputContent& content) {
    switch (finish_temporary(temporary, folder)) {
    case Outcome::done:
        file.reset();
        // Makes the rename itself durable. A file system without syncs of folders says EINVAL.
        // A failure here comes after the new file is in place: it is reported, since the
        // replacement may not survive a power cut.
        if (folder.readable && !os_sync(folder.fd) && errno != EINVAL)
            return BITMAP_ERROR_WRITING_FILE;
        return BITMAP_OK;
    case Outcome::rename_refused:
        return overwrite_file(std::move(file), existing, content);
    case Outcome::failed:
        break;
    }
    return BITMAP_ERROR_WRITING_FILE;
}

// Replaces the regular file `file`, found as `folder.base` in `folder`, or overwrites it where a
// replacement would harm it or cannot be made.
BitmapStatus replace_in(const Folder& folder, bool found_by_path, Descriptor file,
                        const FileInfo& existing, const OutputContent& content) {
    // The name must still be the file that was opened. One that the system named and that has
    // moved since is written as opened. A name found from the path that is not that file means
    // the path has changed since it was opened: reported before a byte is written, as a file
    // changed by another process is.
    const bool same = still_named(folder, existing);
    if (!same && found_by_path) {
        errno = EIO;
        return BITMAP_ERROR_READING_FILE;
    }
    if (!same || os_is_append_only(folder.fd, folder.readable))
        return overwrite_file(std::move(file), existing, content);
    if (!within_size_limit(content.size))
        return BITMAP_ERROR_WRITING_FILE;

    Temporary temporary;
    temporary.replaces = true;
    if (!create_temporary(folder, 0600, true, &temporary)) {
        if (is_unwritable_folder_error(errno))
            return overwrite_file(std::move(file), existing, content);
        return BITMAP_ERROR_OPENING_FILE;
    }
    switch (take_what_is_kept(temporary, file.fd, existing)) {
    case Step::go_on:
        break;
    case Step::overwrite_instead:
        discard_temporary(&temporary);
        return overwrite_file(std::move(file), existing, content);
    case Step::failed:
        discard_temporary(&temporary);
        return BITMAP_ERROR_WRITING_FILE;
    }
    if (const BitmapStatus status = fill_temporary(&temporary, content, true))
        return status;
    return put_in_place(&temporary, folder, std::move(file), existing, content);
}

// The file behind `file` is regular and named by `path`: replace it where that is safe, or
// overwrite it.
BitmapStatus replace_existing(const char* path, Descriptor file, const FileInfo& existing,
                              const OutputContent& content) {
    // Replacing would cut the other names off from the new contents.
    if (existing.links > 1)
        return overwrite_file(std::move(file), existing, content);
    char located[path_buffer_size];
    Folder folder;
    bool found_by_path = false;
    if (!open_folder_of_file(file.fd, path, located, &folder, &found_by_path)) {
        // A folder that the user may not open leaves only the file itself. Any other failure (no
        // descriptor left, no memory, an I/O error) is reported before a byte is written:
        // overwriting would give up the safe replacement for a passing reason.
        if (errno == EACCES || errno == EPERM)
            return overwrite_file(std::move(file), existing, content);
        return BITMAP_ERROR_OPENING_FILE;
    }
    const Descriptor folder_held(folder.fd);
    return replace_in(folder, found_by_path, std::move(file), existing, content);
}

// ---- A new file ----

// A new file in an append-only folder, where no name can be taken back: made whole and synced
// before it gets its name, or, without unnamed files, written under its own name.
BitmapStatus create_in_append_only(const Folder& folder, const OutputContent& content) {
    Temporary temporary;
    if (!create_temporary(folder, 0666, false, &temporary)) {
        if (!temporary.unnamed_unsupported)
            return BITMAP_ERROR_OPENING_FILE;
        // The output itself, never listed or removed: nothing can remove it here.
        temporary.fd = os_create_exclusive(folder.fd, folder.base, 0666);
        if (temporary.fd < 0)
            return BITMAP_ERROR_OPENING_FILE;
    }
    if (const BitmapStatus status = fill_temporary(&temporary, content, true))
        return status;
    // Something that took the name meanwhile cannot be replaced here.
    if (temporary.unnamed && !link_temporary(&temporary, folder.base)) {
        discard_temporary(&temporary);
        return errno == EEXIST ? BITMAP_ERROR_OPENING_FILE : BITMAP_ERROR_WRITING_FILE;
    }
    return close_named(&temporary);
}

BitmapStatus create_in(const Folder& folder, const OutputContent& content) {
    if (!within_size_limit(content.size))
        return BITMAP_ERROR_WRITING_FILE;
    if (os_is_append_only(folder.fd, folder.readable))
        return create_in_append_only(folder, content);
    Temporary temporary;
    // 0666, so that the kernel applies the umask as for any new file.
    if (!create_temporary(folder, 0666, true, &temporary))
        return BITMAP_ERROR_OPENING_FILE;
    if (const BitmapStatus status = fill_temporary(&temporary, content, false))
        return status;
    // The name is taken only if it is still free: nothing is renamed over, and no link at it
    // (planted since the first open) is followed.
    if (temporary.unnamed) {
        if (link_temporary(&temporary, folder.base))
            return close_named(&temporary);
        if (errno != EEXIST) {
            discard_temporary(&temporary);
            return BITMAP_ERROR_WRITING_FILE;
        }
    }
    // The name was taken meanwhile: the new file replaces what took it.
    return finish_temporary(&temporary, folder) == Outcome::done ? BITMAP_OK
                                                                 : BITMAP_ERROR_WRITING_FILE;
}

BitmapStatus create_new(const char* path, const OutputContent& content) {
    char named[path_buffer_size];
    Folder folder;
    if (!copy_path(named, path) || !open_folder(named, &folder))
        return BITMAP_ERROR_OPENING_FILE;
    const Descriptor folder_held(folder.fd);
    // The open found nothing to write: a link here that still leads nowhere was there then,
    // dangling, and like cp the run refuses to create a file where it points. A link that leads
    // somewhere now was planted since, and the new file replaces it.
    FileInfo found;
    if (os_file_info_at(folder.fd, folder.base, false, &found) && found.kind == FileKind::link &&
        !os_file_info_at(folder.fd, folder.base, true, &found) && errno == ENOENT)
        return BITMAP_ERROR_OPENING_FILE;
    return create_in(folder, content);
}

} // namespace
