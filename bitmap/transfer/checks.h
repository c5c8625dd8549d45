// checks.h - every check of a transfer before its output is opened, as one phase that returns
// what the run will do, in the order its errors are reported: the source opened, its header
// read and a run-length source's first pass; the target opened and its header checked; the
// colour's codes in both layouts and the road the pixels take; the colour out of reach of a
// palette or 16-bit target. The output comes after (transfer.cpp).
#pragma once

#include "transfer/state.h"

#include <cstdint>

// Opens and checks both inputs, and fills *transfer: the overlap, the codes, whether and how it
// paints, and its pieces of at most `piece_bytes` bytes. On failure nothing is left open, and the
// system's reason is in errno.
BitmapStatus check_transfer(const char* source_path, const char* target_path, int32_t red,
                            int32_t green, int32_t blue, uint64_t piece_bytes, Transfer* transfer);

// Releases what check_transfer and the run took: the inputs, the index and the mask, keeping
// errno.
void release_transfer(Transfer* transfer);
