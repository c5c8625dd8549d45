// One writer: the calling thread writes the pieces in offset order, each once a maker has read
// and painted it into a slot of the queue, while the makers go on with the next ones. A clone's
// changed blocks then reach the file system in order, from one thread, with the gaps between them
// chosen over the whole file; a new file has one writer where several queue for its lock.
#include "transfer/one_writer.h"

#include "transfer/pieces.h"

#include <algorithm>

namespace {

// The slots beyond one a maker: a painted piece may wait for the writer while each maker paints
// the next. Measured here on XFS and btrfs at 100 megapixels, more took no less time.
constexpr uint32_t slots_beyond_makers = 2;

uint32_t maker_count(const WritePolicy& policy) {
    return std::max<uint32_t>(1, policy.bands - 1);
}

} // namespace

bool fill_one_writer_buffers(OneWriterBuffers* buffers, const Transfer& transfer,
                             const WritePolicy& policy) {
    const bool keep_original = policy.painted_bytes != PaintedBytes::all;
    const BufferNeeds maker{false, true, keep_original, false, transfer.marks_bytes};
    const BufferNeeds slot{true, false, false, keep_original, 0};
    return fill_pool(&buffers->makers, maker_count(policy), transfer.piece_bytes, maker) &&
           fill_pool(&buffers->slots, buffers->makers.count + slots_beyond_makers,
                     transfer.piece_bytes, slot);
}

void empty_one_writer_buffers(OneWriterBuffers* buffers) {
    empty_pool(&buffers->makers);
    empty_pool(&buffers->slots);
}

BitmapStatus write_pieces_with_one_writer(const Transfer& transfer, const OutputFile& output,
                                          const WritePolicy& policy,
                                          const OneWriterBuffers& buffers) {
    PiecePlan plans[max_order_slots];
    Failure failure;
    // One credit for the whole file, spent in offset order.
    uint64_t gap_credit = 0;
    const bool keep_original = policy.painted_bytes != PaintedBytes::all;
    const auto make = [&](uint64_t part, uint32_t maker, uint32_t slot) {
        const BandBuffers& own = buffers.makers.sets[maker];
        const BandBuffers& queued = buffers.slots.sets[slot];
        const RowPart piece = piece_at(transfer, part);
        PiecePlan& plan = plans[slot];
        plan = {};
        BitmapStatus status =
            read_and_plan_piece(transfer, own, piece, policy.narrow_to_painted_rows, &plan);
        if (status == BITMAP_OK && plan.painted)
            status = read_and_paint_piece(transfer, piece, plan, queued.target, own.original,
                                          keep_original ? queued.changed_blocks : nullptr);
        if (status != BITMAP_OK)
            failure.set(status);
        return status == BITMAP_OK;
    };
    // A painted piece has no unpainted bytes to copy here (choose_one_writer): the slot's buffer
    // takes those of an unpainted piece.
    const auto take = [&](uint64_t, uint32_t slot) {
        const BandBuffers& queued = buffers.slots.sets[slot];
        const BitmapStatus status =
            write_piece(transfer, output, policy.painted_bytes, plans[slot], queued.target,
                        queued.changed_blocks, queued.target, &gap_credit);
        if (status != BITMAP_OK)
            failure.set(status);
        return status == BITMAP_OK;
    };
    const uint32_t makers = std::min(buffers.makers.count, buffers.slots.count);
    make_and_take_in_order(transfer.pieces.parts, makers + 1,
                           std::min(buffers.slots.count, max_order_slots), make, take);
    return failure.result();
}
