// piece_writes.h - how a piece's bytes reach the output: unchanged bytes copied, painted bytes
// written whole or in the blocks that painting changed.
#pragma once

#include "output/output_file.h"
#include "transfer/state.h"

#include <cstdint>

// The unit in which an output that already holds the target's bytes is written: the blocks of
// the file systems that share blocks between files, so that a block left alone stays shared.
inline constexpr uint64_t shared_block_size = 4096;

// How the painted bytes of a piece reach the output.
enum class PaintedBytes {
    all,              // every byte, in one write
    changed,          // only the blocks that painting changed: the output holds the target's bytes
                      // already (the target's own file), so nothing is copied either
    changed_in_clone, // as `changed`, in a new clone of the target, where the shortest gaps
                      // between changed runs are written too (see write_changed_blocks)
    data_and_changed, // the target's data whole, and in its holes only the blocks that painting
                      // changed: a new file from a sparse target keeps every hole left as zeros
};

// Whether the output holds the target's bytes already (the target's own file, or a clone of
// it): then only changed blocks are written, and nothing is copied.
inline bool output_holds_target(PaintedBytes painted_bytes) {
    return painted_bytes == PaintedBytes::changed ||
           painted_bytes == PaintedBytes::changed_in_clone;
}

// Copies the target's bytes start .. end - 1 as they are, unless the output holds them already.
BitmapStatus copy_unless_held(const Transfer& transfer, const OutputFile& output,
                              PaintedBytes painted_bytes, uint8_t* buffer, uint64_t start,
                              uint64_t end);

// Copies the target's bytes start .. end - 1, unchanged, to the same place in the output.
BitmapStatus copy_unpainted(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end);

// Writes, of the painted bytes start .. end - 1 (buffers.target holds them from `base` on), only
// the runs of whole blocks of shared_block_size in which painting changed a byte; where
// `merge_small_gaps` (a clone), the shortest gaps between those runs too. The blocks written are
// added to *written where it is not null.
bool write_changed_blocks(const OutputFile& output, const BandBuffers& buffers, uint64_t base,
                          uint64_t start, uint64_t end, bool merge_small_gaps,
                          PieceBlocks* written);

// Writes the painted bytes start .. end - 1 of a sparse target into a new file, sized but not
// written, keeping the target's holes wherever painting leaves them zero.
bool write_keeping_holes(const Transfer& transfer, const OutputFile& output,
                         const BandBuffers& buffers, uint64_t start, uint64_t end);
