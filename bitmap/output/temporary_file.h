// temporary_file.h - the file that becomes the output, made in the output's folder: unnamed
// where the file system allows, else under a listed temporary name; filled, then given its name
// or renamed into place, or discarded, leaving nothing behind.
#pragma once

#include "output/output_content.h"
#include "output/output_path.h"
#include "output/temporary_names.h"

#include <cstdint>

struct Temporary {
    int fd = -1;
    int folder = -1;
    bool unnamed = false;
    bool named = false; // `name` exists in the folder and is this file
    // The file system has no unnamed files, and no name was allowed instead.
    bool unnamed_unsupported = false;
    // It is to be renamed over the existing file of the output's name.
    bool replaces = false;
    Listing listing;
    char name[temporary_name_size] = {};
};

// Makes the file in `folder`, with `mode` (the kernel applies the umask): unnamed where the file
// system allows, else under a temporary name, where `may_name` allows one.
bool create_temporary(const Folder& folder, uint32_t mode, bool may_name, Temporary* temporary);

// Writes the content into the new file, whose blocks are reserved first (a sparse content's file
// is only sized), and syncs it where `sync`. On failure the file is discarded.
BitmapStatus fill_temporary(Temporary* temporary, const OutputContent& content, bool sync);

// Gives an unnamed file `name` in its folder, which must still be free.
bool link_temporary(Temporary* temporary, const char* name);

// Closes a filled file that already has the output's name.
BitmapStatus close_named(Temporary* temporary);

// Puts a filled file in place as the folder's `base`, replacing whatever is there, and closes
// it. A refused rename is told apart: the caller may overwrite the old file instead.
enum class Outcome { done, failed, rename_refused };
Outcome finish_temporary(Temporary* temporary, const Folder& folder);

// Closes and removes the file, keeping errno.
void discard_temporary(Temporary* temporary);
