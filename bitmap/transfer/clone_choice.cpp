// The choice of a clone. A clone shares every block of the target that the run leaves alone, but
// each block the run writes is unshared, which costs more than writing it into a fresh file; so
// the run paints a sample of its pieces' blocks first, and clones only where few change.
#include "transfer/clone_choice.h"

#include "platform/platform.h"
#include "transfer/bands.h"
#include "transfer/pieces.h"

#include <algorithm>

namespace {

// Pieces read, spread evenly over the image, to judge how much of it a run paints.
constexpr uint64_t density_samples = 16;
// Measured here at 100 megapixels, a clone with half its blocks rewritten took 1.1 times as long
// as a new file written whole on XFS, and 1.5 times on btrfs. A clone is made only where at most
// this share of the sampled blocks is painted.
constexpr uint64_t clone_painted_blocks_per_eight = 4;

BitmapStatus count_painted_blocks(const Transfer& transfer, const BandBuffers& buffers,
                                  const RowPart& piece, uint64_t* painted, uint64_t* blocks);

} // namespace

bool clone_target_if_few_blocks_change(void* context, int fd) {
    const Transfer& transfer = *static_cast<const Transfer*>(context);
    if (!os_may_clone(fd))
        return false;
    const uint64_t pieces = transfer.pieces.parts;
    if (transfer.may_paint && pieces != 0) {
        BandBuffers sample;
        if (!allocate_buffers(&sample, transfer.piece_bytes, false, transfer.marks_bytes))
            return false;
        const uint64_t samples = std::min(density_samples, pieces);
        uint64_t painted = 0;
        uint64_t blocks = 0;
        bool read = true;
        for (uint64_t k = 0; k < samples && read; ++k)
            read = count_painted_blocks(transfer, sample, piece_at(transfer, k * pieces / samples),
                                        &painted, &blocks) == BITMAP_OK;
        release_buffers(&sample);
        // A read that fails here fails again, and is reported, when the piece is written.
        if (!read || painted * 8 > clone_painted_blocks_per_eight * blocks)
            return false;
    }
    return os_clone_file(transfer.target.file.fd, fd);
}

namespace {

// Of the target's blocks that a piece covers, how many a source pixel of the colour falls in,
// added to *painted, and how many it covers, added to *blocks. The piece's source rows are read
// into the buffers.
BitmapStatus count_painted_blocks(const Transfer& transfer, const BandBuffers& buffers,
                                  const RowPart& piece, uint64_t* painted, uint64_t* blocks) {
    PiecePlan plan;
    if (const BitmapStatus status = read_and_plan_piece(transfer, buffers, piece, false, &plan))
        return status;
    *blocks += (plan.end - plan.start + shared_block_size - 1) / shared_block_size;
    if (!plan.painted)
        return BITMAP_OK;
    // A block that one row's run ends in and the next row's begins in counts once.
    uint64_t last_first = 0;
    uint64_t last_end = 0;
    for_each_painted_block_run(transfer, piece, plan, [&](uint64_t first, uint64_t end) {
        const uint64_t shared_from = std::max(first, last_first);
        const uint64_t shared_to = std::min(end, last_end);
        *painted += end - first - (shared_from < shared_to ? shared_to - shared_from : 0);
        last_first = first;
        last_end = end;
    });
    return BITMAP_OK;
}

} // namespace
