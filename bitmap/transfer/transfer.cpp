// The streaming transfer: a source and a target read in pieces into small reused buffers, each
// piece painted where it lies in the target's layout and written to the output, so that memory
// stays the same whatever the size of the files.
//
// The output is the target's bytes, with the colour bits of each pixel whose source pixel (at the
// same picture position) has the colour set to that colour. A piece is a band of the target's
// stored rows, or a run of whole pixels of one row where a row is larger than a piece; the bytes
// around the pixel array (header, gap, trailing data) and the pieces without a match are copied
// as they are, in the kernel where it may share their blocks. Source pixels are compared in the
// source's own layout and target pixels painted in the target's, under their colour masks, with no
// decoded copy.
//
// The output may be either input's own file:
// - a new file or a replacement is a different file, and the inputs stay readable through their
//   descriptors whatever happens to their names;
// - overwriting the target's own file, each piece is read before it is written, and only the
//   blocks that painting changes are written at all; a new file that the file system made a
//   clone of the target (XFS, btrfs) is written the same way, and shares every other block;
// - overwriting the source's own file, the source is read first, whole, into a mask of
//   one bit per pixel of the overlap, before any byte is written.
//
// This file runs a transfer from start to end: checks.cpp checks it before the output is opened,
// write_plan.cpp decides how the output is written, and pieces.cpp plans and runs each piece.
#include "colour-transfer/bitmap.h"

#include "base/descriptor_io.h"
#include "base/status.h"
#include "kernels/cpu_dispatch.h"
#include "platform/platform.h"
#include "transfer/bands.h"
#include "transfer/checks.h"
#include "transfer/clone_choice.h"
#include "transfer/piece_writes.h"
#include "transfer/pieces.h"
#include "transfer/source_marks.h"
#include "transfer/transfer_testing.h"
#include "transfer/write_plan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Large enough that system calls cost little beside the bytes they move, small enough that the
// buffers of a few threads stay in the caches.
constexpr uint64_t default_piece_size = uint64_t{1} << 20;
// A piece holds at least one pixel of either depth.
constexpr uint64_t min_piece_size = 4;
std::atomic<uint64_t> piece_size_setting{0};
std::atomic<uint32_t> last_band_count{0};

BitmapStatus run_transfer(const char* source_path, const char* target_path, const char* output_path,
                          int32_t red, int32_t green, int32_t blue, Transfer* checked);
void fill_report(const Transfer& transfer, BitmapStatus status, BitmapTransferReport* report);
uint64_t piece_size();
BitmapStatus write_painted_target(void* context, const OutputFile* output);
BitmapStatus mark_source(Transfer* transfer, const BufferPool& pool, uint32_t bands);
BitmapStatus begin_tally(const Transfer& transfer, const OutputFile& output,
                         const WritePolicy& policy, uint32_t threads);
void tally_piece(const Transfer& transfer, const RowPart& piece, const PiecePlan& plan);
BitmapStatus noting_failure(const Transfer& transfer, BitmapRole reader, BitmapStatus status);
void sum_blocks_written(const Transfer& transfer);

} // namespace

BitmapStatus bitmap_transfer_colour(const char* source_path, const char* target_path,
                                    const char* output_path, int32_t red, int32_t green,
                                    int32_t blue) {
    return bitmap_transfer_colour_report(source_path, target_path, output_path, red, green, blue,
                                         nullptr);
}

BitmapStatus bitmap_transfer_colour_report(const char* source_path, const char* target_path,
                                           const char* output_path, int32_t red, int32_t green,
                                           int32_t blue, BitmapTransferReport* report) {
    RunTally tally;
    Transfer transfer;
    if (report != nullptr)
        transfer.tally = &tally;
    const BitmapStatus status =
        run_transfer(source_path, target_path, output_path, red, green, blue, &transfer);
    if (report != nullptr)
        fill_report(transfer, status, report);
    return status;
}

void transfer_set_piece_size(uint64_t bytes) {
    piece_size_setting.store(bytes, std::memory_order_relaxed);
}

uint32_t transfer_last_band_count() {
    return last_band_count.load(std::memory_order_relaxed);
}

namespace {

// The checks, then the output. A failed check says which file it concerns in the transfer's
// failed_role; the run's own failures, in its tally.
BitmapStatus run_transfer(const char* source_path, const char* target_path, const char* output_path,
                          int32_t red, int32_t green, int32_t blue, Transfer* checked) {
    Transfer& transfer = *checked;
    // Before any file is opened, so that a null output leaves the inputs unread too.
    if (source_path == nullptr || target_path == nullptr || output_path == nullptr)
        return refuse_null_pointer();
    // Read before the inputs take descriptors of their own.
    OutputPath output = read_output_path(output_path);
    if (const BitmapStatus status =
            check_transfer(source_path, target_path, red, green, blue,
                           std::max(piece_size(), min_piece_size), &transfer))
        return status;
    transfer.target_has_holes = os_next_hole(transfer.target.file.fd, 0,
                                             transfer.target.file.size) < transfer.target.file.size;
    // A descriptor that the caller did not hold, taken since by an input, was never handed over.
    if (output.descriptor == transfer.source.file.fd ||
        output.descriptor == transfer.target.file.fd)
        output.handed_over = false;

    const OutputContent content{transfer.target.file.size, write_painted_target, &transfer,
                                transfer.target_has_holes, clone_target_if_few_blocks_change};
    const BitmapStatus status = write_output_file(output, &content);
    // A failure that the run did not place, in opening or writing the output or in checking it
    // (a size that another process changed), concerns the output.
    if (status != BITMAP_OK && status != BITMAP_NOT_ENOUGH_MEMORY && transfer.tally != nullptr) {
        int none = BITMAP_ROLE_NONE;
        transfer.tally->failed_role.compare_exchange_strong(none, BITMAP_ROLE_OUTPUT);
    }
    release_transfer(&transfer);
    std::free(transfer.tally != nullptr ? transfer.tally->piece_blocks : nullptr);
    return status;
}

uint64_t piece_size() {
    const uint64_t chosen = piece_size_setting.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen : default_piece_size;
}

// The output's content: the bytes before the pixel array, then the pieces, then what follows.
BitmapStatus write_painted_target(void* context, const OutputFile* output) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const WritePolicy policy = choose_policy(&transfer, *output);
    last_band_count.store(policy.bands, std::memory_order_relaxed);
    BufferPool pool;
    if (!fill_pool(&pool, std::max(policy.bands, policy.mask_bands), transfer.piece_bytes,
                   policy.painted_bytes != PaintedBytes::all, transfer.marks_bytes)) {
        empty_pool(&pool);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    if (transfer.tally != nullptr)
        if (const BitmapStatus status =
                begin_tally(transfer, *output, policy,
                            std::min(std::max(policy.bands, policy.mask_bands), pool.count))) {
            empty_pool(&pool);
            return status;
        }
    const BandBuffers& first_buffers = pool.sets[0];
    const auto copy_around = [&](uint64_t start, uint64_t end) {
        return copy_unless_held(transfer, *output, policy.painted_bytes, first_buffers.target,
                                start, end);
    };
    BitmapStatus status = policy.onto_source
                              ? noting_failure(transfer, BITMAP_ROLE_SOURCE,
                                               mark_source(&transfer, pool, policy.mask_bands))
                              : BITMAP_OK;
    if (status == BITMAP_OK && output->reservation != nullptr)
        status = noting_failure(
            transfer, BITMAP_ROLE_SOURCE,
            reserve_for_overwrite(transfer, *output, policy.onto_target, first_buffers));
    if (status == BITMAP_OK)
        status = noting_failure(transfer, BITMAP_ROLE_TARGET, copy_around(0, policy.array_start));
    PieceBlocks* const piece_blocks =
        transfer.tally != nullptr ? transfer.tally->piece_blocks : nullptr;
    if (status == BITMAP_OK)
        status = run_in_bands(
            pool, transfer.pieces.parts, policy.bands,
            [&](const BandBuffers& buffers, uint64_t index) {
                const RowPart piece = piece_at(transfer, index);
                PiecePlan plan;
                if (const BitmapStatus problem = read_and_plan_piece(
                        transfer, buffers, piece, policy.narrow_to_painted_rows, &plan))
                    return noting_failure(transfer, BITMAP_ROLE_SOURCE, problem);
                if (transfer.tally != nullptr)
                    tally_piece(transfer, piece, plan);
                return noting_failure(
                    transfer, BITMAP_ROLE_TARGET,
                    run_piece(transfer, *output, policy.painted_bytes, buffers, piece, plan,
                              piece_blocks != nullptr ? &piece_blocks[index] : nullptr));
            });
    if (status == BITMAP_OK && transfer.pieces.parts != 0)
        status = noting_failure(transfer, BITMAP_ROLE_TARGET,
                                copy_around(transfer.pixel_array_end, transfer.target.file.size));
    if (status == BITMAP_OK && piece_blocks != nullptr)
        sum_blocks_written(transfer);
    const int reason = errno;
    empty_pool(&pool);
    errno = reason;
    return status;
}

// Reads the source's matches into the mask, by chunks of rows that fit a buffer (runs of one row
// where a row is larger), in bands side by side.
BitmapStatus mark_source(Transfer* transfer, const BufferPool& pool, uint32_t bands) {
    transfer->mask_row_bytes = (transfer->width + 7) / 8;
    const uint64_t mask_bytes = transfer->mask_row_bytes * transfer->height;
    transfer->match_mask = static_cast<uint8_t*>(std::calloc(std::max<uint64_t>(mask_bytes, 1), 1));
    if (transfer->match_mask == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    const RowCut chunks = source_chunks(*transfer);
    // Two bands never write one byte of the mask: where a row is cut in runs, whose ends need not
    // fall on a byte of it, a band's part is a whole row, its runs marked one after another.
    const uint64_t runs_a_part = chunks.rows_per_part != 0 ? 1 : chunks.runs_per_row;
    const Transfer& marked = *transfer;
    const auto mark = [&](const BandBuffers& buffers, uint64_t part) {
        for (uint64_t run = part * runs_a_part; run < (part + 1) * runs_a_part; ++run) {
            const RowPart chunk = part_of(chunks, run, marked.width, marked.height);
            if (const BitmapStatus status = mark_source_rows(
                    marked, buffers, chunk.first_row, chunk.end_row - chunk.first_row,
                    chunk.first_pixel, chunk.end_pixel - chunk.first_pixel, marked.match_mask,
                    mask_bit_of(marked, chunk.first_row, chunk.first_pixel),
                    marked.mask_row_bytes * 8))
                return status;
        }
        return BITMAP_OK;
    };
    return run_in_bands(pool, chunks.parts / runs_a_part, bands, mark);
}

// ---- The report ----

// What the report says of the run, before its pieces: how the output is written, by how many
// threads, and where only changed blocks are written, a count of them for each piece. The
// content may be written more than once (a replacement that falls back to an overwrite): each
// time starts the count anew.
BitmapStatus begin_tally(const Transfer& transfer, const OutputFile& output,
                         const WritePolicy& policy, uint32_t threads) {
    RunTally& tally = *transfer.tally;
    tally.pixels_matched.store(0, std::memory_order_relaxed);
    tally.threads = threads;
    FileInfo info;
    switch (output.kind) {
    case OutputKind::new_file:
        tally.written = output.prefilled  ? BITMAP_WROTE_CLONE
                        : output.replaces ? BITMAP_WROTE_REPLACEMENT
                                          : BITMAP_WROTE_NEW_FILE;
        break;
    case OutputKind::overwritten:
        tally.written = BITMAP_WROTE_OVERWRITE;
        break;
    case OutputKind::stream:
        tally.written = os_file_info(output.fd, &info) && info.kind == FileKind::fifo
                            ? BITMAP_WROTE_PIPE
                            : BITMAP_WROTE_STREAM;
        break;
    case OutputKind::socket:
        tally.written = BITMAP_WROTE_SOCKET;
        break;
    }
    std::free(tally.piece_blocks);
    tally.piece_blocks = nullptr;
    tally.blocks_written = 0;
    tally.blocks_total = 0;
    if (!output_holds_target(policy.painted_bytes))
        return BITMAP_OK;
    tally.blocks_total = (transfer.target.file.size + shared_block_size - 1) / shared_block_size;
    tally.piece_blocks = static_cast<PieceBlocks*>(
        std::calloc(std::max<uint64_t>(transfer.pieces.parts, 1), sizeof(PieceBlocks)));
    return tally.piece_blocks != nullptr ? BITMAP_OK : BITMAP_NOT_ENOUGH_MEMORY;
}

void tally_piece(const Transfer& transfer, const RowPart& piece, const PiecePlan& plan) {
    if (const uint64_t matches = count_matches(transfer, piece, plan))
        transfer.tally->pixels_matched.fetch_add(matches, std::memory_order_relaxed);
}

// The pieces' blocks together. The pieces follow each other in the file, so a block that two of
// them wrote is the last of one and the first of the next that wrote any.
void sum_blocks_written(const Transfer& transfer) {
    RunTally& tally = *transfer.tally;
    uint64_t blocks = 0;
    bool any = false;
    uint64_t last = 0;
    for (uint64_t i = 0; i < transfer.pieces.parts; ++i) {
        const PieceBlocks& piece = tally.piece_blocks[i];
        if (piece.count == 0)
            continue;
        blocks += piece.count - (any && piece.first == last ? 1 : 0);
        any = true;
        last = piece.last;
    }
    tally.blocks_written = blocks;
}

// Notes, for the report, the file that a failure of the run concerns: the output for an open or
// a write, else the input that `reader` read; none for a want of memory. The first one noted
// stays.
BitmapStatus noting_failure(const Transfer& transfer, BitmapRole reader, BitmapStatus status) {
    if (status == BITMAP_OK || status == BITMAP_NOT_ENOUGH_MEMORY || transfer.tally == nullptr)
        return status;
    const BitmapRole role =
        status == BITMAP_ERROR_OPENING_FILE || status == BITMAP_ERROR_WRITING_FILE
            ? BITMAP_ROLE_OUTPUT
            : reader;
    int none = BITMAP_ROLE_NONE;
    transfer.tally->failed_role.compare_exchange_strong(none, role);
    return status;
}

void fill_report(const Transfer& transfer, BitmapStatus status, BitmapTransferReport* report) {
    const int reason = errno;
    const RunTally& tally = *transfer.tally;
    const bool failed = status != BITMAP_OK;
    *report = BitmapTransferReport{};
    report->failed_role = transfer.failed_role != BITMAP_ROLE_NONE
                              ? transfer.failed_role
                              : static_cast<BitmapRole>(tally.failed_role.load());
    if (!failed)
        report->failed_role = BITMAP_ROLE_NONE;
    report->cause = failed ? transfer.failure_cause : BITMAP_CAUSE_NONE;
    report->system_error = status == BITMAP_ERROR_OPENING_FILE ||
                                   status == BITMAP_ERROR_READING_FILE ||
                                   status == BITMAP_ERROR_WRITING_FILE
                               ? reason
                               : 0;
    if (!failed) {
        report->pixels_matched = tally.pixels_matched.load();
        report->written = tally.written;
        report->blocks_written = tally.blocks_written;
        report->blocks_total = tally.blocks_total;
        report->threads = tally.threads;
    }
    const char* kernels = chosen_kernels_name();
    std::memcpy(report->kernels, kernels,
                std::min(std::strlen(kernels) + 1, sizeof report->kernels));
    report->kernels[sizeof report->kernels - 1] = '\0';
    errno = reason;
}

} // namespace
