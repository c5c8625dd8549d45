// output_content.h - what a content sees of the file it is written into, and what it gives the
// writer of the output: its size, its writer, whether it is sparse and how it may share blocks.
#pragma once

#include "colour-transfer/bitmap.h"
#include "platform/platform.h"

#include <cstdint>

// What happens to the bytes of the content.
enum class OutputKind {
    new_file,    // a new, empty regular file (a new output, or the replacement of an existing
                 // one) is filled: every byte at its offset, in any order
    overwritten, // an existing regular file is overwritten where it lies, through its
                 // descriptor: every byte at its offset, in any order; it is cut to the
                 // content's size afterwards
    stream,      // a pipe, terminal or device takes the bytes in order, from the calling thread
    socket,      // a socket takes the bytes in order
};

struct Reservation;

// The file the content is written into.
struct OutputFile {
    int fd;
    OutputKind kind;
    // The file for `overwritten`: a content that reads from the same file must read each byte
    // before it writes it.
    FileIdentity identity;
    // For `overwritten` with a sparse content: nothing but the growth past the file's old end is
    // reserved, and the content reserves, before its first write, the ranges it will write
    // (reserve_range), so that holes it leaves alone stay holes. Null otherwise.
    Reservation* reservation;
    // For `new_file`: the content's share made it a clone of the file it repeats, which it holds
    // whole already; only the bytes that differ are to be written.
    bool prefilled;
    // For `new_file`: it is to be renamed over the existing file of its name.
    bool replaces;
};

// A file's bytes, written by a function that gets the output once the path has been opened and
// every check that can fail before a byte is written has passed. It returns BITMAP_OK or the
// status of what failed (a write, or a read of its own inputs), with the reason in errno.
struct OutputContent {
    uint64_t size;
    BitmapStatus (*write)(void* context, const OutputFile* output);
    void* context;
    // The content has holes that it leaves unwritten in a new file, as cp keeps a sparse file's
    // holes: a new file is sized up front rather than allocated whole.
    bool sparse;
    // Optional: makes the new, empty file `fd` a clone of the file the content mostly repeats,
    // where the file system shares blocks and the content judges it worth it; true where it did.
    bool (*share)(void* context, int fd);
};

// Writes `size` bytes to the output: at `offset` for the regular files, in order otherwise.
// False with the reason in errno.
bool output_write(const OutputFile* output, const uint8_t* bytes, uint64_t size, uint64_t offset);
