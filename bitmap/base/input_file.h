// input_file.h - opening an input file: the record's and the transfer's (open_image, image.h).
#pragma once

#include "colour-transfer/bitmap.h"
#include "platform/platform.h"

#include <cstdint>

struct InputFile {
    int fd = -1;
    uint64_t size = 0;
    FileIdentity identity; // tells this file from the output and the other input
};

// Opens `path` for reading and checks that it is a regular file of at most `max_size` bytes
// ("File too large"). Never blocks: a FIFO opened for reading would wait for a writer, so it is
// opened without blocking and then refused for what it is. The system's reason is in errno for
// the open and read failures.
BitmapStatus open_input(const char* path, uint64_t max_size, InputFile* input);

// Closes an open input, keeping errno.
void close_input(InputFile* input);
