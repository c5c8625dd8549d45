// piece_writes.h - how a piece's bytes reach the output: unchanged bytes copied, painted bytes
// written whole or in the blocks that painting changed.
#pragma once

#include "output_file.h"
#include "transfer.h"

#include <cstdint>

// Copies the target's bytes start .. end - 1, unchanged, to the same place in the output.
BitmapStatus copy_unpainted(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end);

// Writes, of the painted bytes start .. end - 1 (buffers.target holds them from `base` on), only
// the runs of whole blocks of shared_block_size in which painting changed a byte; where
// `merge_small_gaps` (a clone), the shortest gaps between those runs too.
bool write_changed_blocks(const OutputFile& output, const Buffers& buffers, uint64_t base,
                          uint64_t start, uint64_t end, bool merge_small_gaps);

// Writes the painted bytes start .. end - 1 of a sparse target into a new file, sized but not
// written, keeping the target's holes wherever painting leaves them zero.
bool write_keeping_holes(const Transfer& transfer, const OutputFile& output, const Buffers& buffers,
                         uint64_t start, uint64_t end);
