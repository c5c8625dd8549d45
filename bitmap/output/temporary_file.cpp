// The life of the file that becomes the output. An unnamed file (O_TMPFILE) has no name until
// it is whole, so nothing is left if the run dies; it is linked in under the output's name, or,
// where that name is taken, under a temporary name that is renamed over it. Without unnamed
// files, it is made under a temporary name from the start. A temporary name is listed before it
// is made and unlisted after the rename, so that a signal handler can remove it at any moment.
#include "output/temporary_file.h"

#include "base/descriptor_io.h"
#include "output/reservation.h"
#include "platform/platform.h"

#include <cerrno>

namespace {

// Names tried before giving up when each one already exists.
constexpr int max_name_attempts = 100;

// Gives the file a fresh temporary name in its folder through `make`, which must make the entry
// only where no entry has the name. The name is listed before it exists; an unlink of a name not
// made yet is harmless. A name that already exists is another file: it is unlisted at once and
// another name is tried.
template <typename Make>
bool name_temporary(const Folder& folder, Temporary* temporary, Make make) {
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        make_temporary_name(folder.base, temporary->name);
        temporary->listing = list_temporary(folder.fd, temporary->name);
        if (make(temporary->name)) {
            temporary->named = true;
            return true;
        }
        // Unlisting is a store to the table: errno stays the make's.
        unlist_temporary(&temporary->listing);
        if (errno != EEXIST)
            return false;
    }
    return false;
}

Outcome rename_into_place(Temporary* temporary, const Folder& folder);
BitmapStatus check_clone_size(int fd, uint64_t planned);

} // namespace

bool create_temporary(const Folder& folder, uint32_t mode, bool may_name, Temporary* temporary) {
    temporary->folder = folder.fd;
    bool unsupported = false;
    temporary->fd = os_create_unnamed(folder.fd, mode, &unsupported);
    if (temporary->fd >= 0) {
        temporary->unnamed = true;
        return true;
    }
    temporary->unnamed_unsupported = unsupported && !may_name;
    if (!unsupported || !may_name)
        return false;
    return name_temporary(folder, temporary, [&](const char* name) {
        temporary->fd = os_create_exclusive(folder.fd, name, mode);
        return temporary->fd >= 0;
    });
}

BitmapStatus fill_temporary(Temporary* temporary, const OutputContent& content, bool sync) {
    const int fd = temporary->fd;
    // A clone shares the blocks it repeats; a sparse content's file gets blocks only where it is
    // written; any other has its blocks reserved first.
    const bool prefilled = content.share != nullptr && content.share(content.context, fd);
    const bool ready = prefilled || (content.sparse ? os_set_size(fd, content.size)
                                                    : reserve_new_file(fd, content.size));
    BitmapStatus status = ready ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
    if (status == BITMAP_OK && prefilled)
        status = check_clone_size(fd, content.size);
    if (status == BITMAP_OK) {
        const OutputFile output{fd,        OutputKind::new_file, {}, nullptr,
                                prefilled, temporary->replaces};
        status = content.write(content.context, &output);
    }
    if (status == BITMAP_OK && sync && !os_sync(fd))
        status = BITMAP_ERROR_WRITING_FILE;
    if (status != BITMAP_OK)
        discard_temporary(temporary);
    return status;
}

bool link_temporary(Temporary* temporary, const char* name) {
    return os_link_unnamed(temporary->fd, temporary->folder, name);
}

BitmapStatus close_named(Temporary* temporary) {
    if (!os_keep_file_and_reset_attributes(temporary->fd)) {
        discard_temporary(temporary);
        return BITMAP_ERROR_WRITING_FILE;
    }
    Descriptor file(temporary->fd);
    temporary->fd = -1;
    return file.close_checked() ? BITMAP_OK : BITMAP_ERROR_WRITING_FILE;
}

Outcome finish_temporary(Temporary* temporary, const Folder& folder) {
    if (temporary->unnamed && !name_temporary(folder, temporary, [&](const char* name) {
            return link_temporary(temporary, name);
        })) {
        discard_temporary(temporary);
        return Outcome::failed;
    }
    if (close_named(temporary) != BITMAP_OK) {
        discard_temporary(temporary);
        return Outcome::failed;
    }
    return rename_into_place(temporary, folder);
}

void discard_temporary(Temporary* temporary) {
    const int reason = errno;
    Descriptor(temporary->fd).reset();
    temporary->fd = -1;
    if (temporary->named)
        os_remove(temporary->folder, temporary->name);
    temporary->named = false;
    unlist_temporary(&temporary->listing);
    errno = reason;
}

namespace {

// Renames the file, named by now, to `base`. The name stays listed until the rename is done: a
// handler that removes it afterwards finds nothing under the temporary name.
Outcome rename_into_place(Temporary* temporary, const Folder& folder) {
    if (!os_rename(folder.fd, temporary->name, folder.base)) {
        const bool refused = errno == EPERM || errno == EBUSY || errno == EXDEV;
        discard_temporary(temporary);
        return refused ? Outcome::rename_refused : Outcome::failed;
    }
    temporary->named = false;
    unlist_temporary(&temporary->listing);
    return Outcome::done;
}

// A clone is made of the file as it is at that moment, which another process may have cut or
// grown since the content was planned. Cut short, the clone lacks bytes that nothing will
// write: a read error, as a short read of the file would be. Grown, it is cut back to the
// planned size.
BitmapStatus check_clone_size(int fd, uint64_t planned) {
    FileInfo clone;
    if (!os_file_info(fd, &clone))
        return BITMAP_ERROR_READING_FILE;
    if (clone.size < planned) {
        errno = EIO;
        return BITMAP_ERROR_READING_FILE;
    }
    if (clone.size > planned && !os_set_size(fd, planned))
        return BITMAP_ERROR_WRITING_FILE;
    return BITMAP_OK;
}

} // namespace
