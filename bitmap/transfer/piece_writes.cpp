// How a piece's bytes reach the output: the target's unchanged bytes copied (in the kernel, into a
// regular file where that may share their blocks, keeping a sparse target's holes), and a painted
// piece's bytes written whole, or only in the blocks that painting changed where the output holds
// the target's bytes already (an overwrite, a clone) or where the target's holes must stay holes.
#include "transfer/piece_writes.h"

#include "base/descriptor_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>

namespace {

// A clone's scattered writes cost far more than their bytes: on btrfs each run of blocks written
// apart from the others becomes an extent of its own, whose metadata is reserved as it is
// written, and a few thousand of them (a 100-megapixel target with 5 % of its blocks changed in
// single blocks, a row apart) stall the writes while the file system flushes. So the shortest
// gaps between changed runs are written too, and the runs are fewer: of the unchanged blocks that
// a band of pieces has left so far, at most one in twelve, so that more than nine in ten stay
// shared whatever the pieces' edges count twice. Gaps wider than this are never written.
constexpr uint64_t widest_merged_gap = 64;
constexpr uint64_t unchanged_blocks_per_written_gap_block = 12;

BitmapStatus copy_through(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                          uint64_t start, uint64_t end);
BitmapStatus copy_in_kernel(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end);
uint64_t next_hole_after_data(int fd, uint64_t data, uint64_t end);

} // namespace

// A new file from a sparse target, sized but not yet written, keeps the target's holes: only its
// data is copied, as cp copies a sparse file.
BitmapStatus copy_unpainted(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end) {
    if (output.kind == OutputKind::overwritten)
        return copy_in_kernel(transfer, output, buffer, start, end);
    if (output.kind != OutputKind::new_file)
        return copy_through(transfer, output, buffer, start, end);
    if (!transfer.target_has_holes)
        return copy_in_kernel(transfer, output, buffer, start, end);
    const int fd = transfer.target.file.fd;
    for (uint64_t at = start; at < end;) {
        const uint64_t data = os_next_data(fd, at, end);
        const uint64_t hole = next_hole_after_data(fd, data, end);
        if (const BitmapStatus status = copy_in_kernel(transfer, output, buffer, data, hole))
            return status;
        at = hole;
    }
    return BITMAP_OK;
}

namespace {

// Where the data that begins at `data` ends. A hole found at once contradicts a call that took
// `data` for data where it could not tell: the rest is then taken as data.
uint64_t next_hole_after_data(int fd, uint64_t data, uint64_t end) {
    const uint64_t hole = os_next_hole(fd, data, end);
    return hole == data ? end : hole;
}

// Reads the target's bytes start .. end - 1 into `buffer`, and writes them.
BitmapStatus copy_through(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                          uint64_t start, uint64_t end) {
    while (start < end) {
        const uint64_t part = std::min(end - start, transfer.piece_bytes);
        if (!read_exactly(transfer.target.file.fd, buffer, part, start))
            return BITMAP_ERROR_READING_FILE;
        if (!output_write(&output, buffer, part, start))
            return BITMAP_ERROR_WRITING_FILE;
        start += part;
    }
    return BITMAP_OK;
}

// Copies the target's bytes start .. end - 1 to the same place in a regular output, in the
// kernel where it may share their blocks (transfer.copies_in_kernel). XFS and btrfs share only
// whole blocks, and copy any range that begins or ends within one, so the kernel gets the whole
// blocks alone (a range may end at the end of the file) and the parts at either end go through
// the buffer. copy_file_range may copy less than asked, or nothing (across file systems, on some
// kernels); whatever it leaves is read and written here, and only a read that finds the end of
// the file is an error.
BitmapStatus copy_in_kernel(const Transfer& transfer, const OutputFile& output, uint8_t* buffer,
                            uint64_t start, uint64_t end) {
    if (!transfer.copies_in_kernel)
        return copy_through(transfer, output, buffer, start, end);
    const uint64_t whole_start =
        std::min(end, (start + shared_block_size - 1) / shared_block_size * shared_block_size);
    const uint64_t whole_end =
        end == transfer.target.file.size
            ? end
            : std::max(whole_start, end / shared_block_size * shared_block_size);
    if (const BitmapStatus status = copy_through(transfer, output, buffer, start, whole_start))
        return status;
    const uint64_t copied =
        os_copy_range(transfer.target.file.fd, output.fd, whole_start, whole_end);
    return copy_through(transfer, output, buffer, whole_start + copied, end);
}

// Which gaps of unchanged blocks between two changed runs a clone's writes span: every gap of
// at most `width` blocks, and the first `wider_count` gaps of width + 1.
struct GapsWritten {
    uint64_t width = 0;
    uint64_t wider_count = 0;
};

// The gaps written among blocks start .. end - 1, whose unchanged blocks are added to *credit:
// the shortest first, as long as their blocks together are at most one in
// unchanged_blocks_per_written_gap_block of the credit.
template <typename Changed, typename BlockEnd>
GapsWritten choose_gaps_written(uint64_t start, uint64_t end, uint64_t* credit, Changed changed,
                                BlockEnd block_end) {
    uint64_t gaps_of_width[widest_merged_gap + 1] = {};
    uint64_t gap = 0;
    bool after_run = false;
    for (uint64_t at = start; at < end; at = block_end(at)) {
        if (!changed(at)) {
            ++*credit;
            ++gap;
            continue;
        }
        if (after_run && gap != 0 && gap <= widest_merged_gap)
            ++gaps_of_width[gap];
        after_run = true;
        gap = 0;
    }
    uint64_t budget = *credit / unchanged_blocks_per_written_gap_block;
    GapsWritten written;
    for (uint64_t width = 1; width <= widest_merged_gap; ++width) {
        if (gaps_of_width[width] * width > budget) {
            written.wider_count = budget / width;
            break;
        }
        budget -= gaps_of_width[width] * width;
        written.width = width;
    }
    return written;
}

} // namespace

// Writes, of the painted bytes start .. end - 1 (buffers.target holds them from `base` on), only
// the runs of whole file blocks (clipped to the range) in which painting changed a byte: a block
// left as it was is never written, so that one shared with another file stays shared, and one in
// a hole stays a hole. Where `merge_small_gaps` (a clone), the shortest gaps of unchanged blocks
// between two runs are written too, so that the runs are fewer, as the band's buffers.gap_credit
// allows (choose_gaps_written).
bool write_changed_blocks(const OutputFile& output, const BandBuffers& buffers, uint64_t base,
                          uint64_t start, uint64_t end, bool merge_small_gaps,
                          PieceBlocks* written) {
    const auto block_end = [&](uint64_t at) {
        return std::min(end, (at / shared_block_size + 1) * shared_block_size);
    };
    const auto changed = [&](uint64_t at) {
        return std::memcmp(buffers.target + (at - base), buffers.original + (at - base),
                           block_end(at) - at) != 0;
    };
    GapsWritten gaps;
    if (merge_small_gaps)
        gaps = choose_gaps_written(start, end, &buffers.gap_credit, changed, block_end);
    for (uint64_t at = start; at < end;) {
        if (!changed(at)) {
            at = block_end(at);
            continue;
        }
        uint64_t run_end = block_end(at);
        for (;;) {
            uint64_t next = run_end;
            uint64_t gap = 0;
            while (next < end && gap <= gaps.width + 1 && !changed(next)) {
                next = block_end(next);
                ++gap;
            }
            if (next >= end || gap > gaps.width + 1 ||
                (gap == gaps.width + 1 && gaps.wider_count == 0))
                break;
            if (gap == gaps.width + 1)
                --gaps.wider_count;
            buffers.gap_credit -= gap * unchanged_blocks_per_written_gap_block;
            run_end = block_end(next);
        }
        if (!output_write(&output, buffers.target + (at - base), run_end - at, at))
            return false;
        // The runs lie in separate blocks: each begins past the block that the last one ended in.
        if (written != nullptr) {
            const uint64_t first = at / shared_block_size;
            const uint64_t last = (run_end - 1) / shared_block_size;
            if (written->count == 0)
                written->first = first;
            written->count += last + 1 - first;
            written->last = last;
        }
        at = run_end;
    }
    return true;
}

// Writes the painted bytes start .. end - 1 of a sparse target into a new file, sized but not
// written: where the target has data, all of it; in its holes, which the new file has too, only
// the blocks that painting changed.
bool write_keeping_holes(const Transfer& transfer, const OutputFile& output,
                         const BandBuffers& buffers, uint64_t start, uint64_t end) {
    const int fd = transfer.target.file.fd;
    for (uint64_t at = start; at < end;) {
        const uint64_t data = os_next_data(fd, at, end);
        if (!write_changed_blocks(output, buffers, start, at, data, false, nullptr))
            return false;
        const uint64_t hole = next_hole_after_data(fd, data, end);
        if (data < hole &&
            !output_write(&output, buffers.target + (data - start), hole - data, data))
            return false;
        at = hole;
    }
    return true;
}

BitmapStatus copy_unless_held(const Transfer& transfer, const OutputFile& output,
                              PaintedBytes painted_bytes, uint8_t* buffer, uint64_t start,
                              uint64_t end) {
    return output_holds_target(painted_bytes) || start >= end
               ? BITMAP_OK
               : copy_unpainted(transfer, output, buffer, start, end);
}
