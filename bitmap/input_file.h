// input_file.h - opening the input files and reading their headers.
#pragma once

#include "layout.h"

#include <cstdint>

struct InputFile {
    int fd = -1;
    uint64_t size = 0;
    uint64_t device = 0; // with the inode, tells this file from the output and the other input
    uint64_t inode = 0;
    uint64_t inode_high = 0;
};

// Opens `path` for reading and checks that it is a regular file of at most `max_size` bytes
// ("File too large"). Never blocks: a FIFO opened for reading would wait for a writer, so it is
// opened without blocking and then refused for what it is. The system's reason is in errno for
// the open and read failures.
BitmapStatus open_input(const char* path, uint64_t max_size, InputFile* input);

// Opens `path` as above, of any size, and reads and checks its header under `rules`: its layout
// in *layout. On failure nothing is left open.
BitmapStatus open_bitmap_input(const char* path, HeaderRules rules, InputFile* input,
                               Layout* layout);

// Closes an open input, keeping errno.
void close_input(InputFile* input);
