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
#include "colour-transfer/bitmap.h"

#include "base/descriptor_io.h"
#include "output/reservation.h"
#include "platform/platform.h"
#include "transfer/bands.h"
#include "transfer/checks.h"
#include "transfer/clone_choice.h"
#include "transfer/piece_writes.h"
#include "transfer/pieces.h"
#include "transfer/source_marks.h"
#include "transfer/transfer_testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// Large enough that system calls cost little beside the bytes they move, small enough that the
// buffers of a few threads stay in the caches.
constexpr uint64_t default_piece_size = uint64_t{1} << 20;
// A piece holds at least one pixel of either depth.
constexpr uint64_t min_piece_size = 4;
// The automatic count of threads where the output's one write stream bounds the run and its
// writers spin on the file's lock (os_writers_spin_on_file_lock). Measured here on ext4, with 4
// and 8 CPUs, three threads took 0 to 9 % less time than four at 0 to 100 % matches.
constexpr uint32_t write_bound_thread_cap = 3;

std::atomic<uint64_t> piece_size_setting{0};
std::atomic<uint32_t> last_band_count{0};

// What a run does with its output, decided from the output before a byte is written.
struct WritePolicy {
    // The output is the target's own file, overwritten: its bytes are there already.
    bool onto_target = false;
    // The output is the source's own file, overwritten: the source is read into the mask first.
    bool onto_source = false;
    PaintedBytes painted_bytes = PaintedBytes::all;
    // A piece's bytes around its painted rows are left where they lie, rather than rewritten.
    bool narrow_to_painted_rows = false;
    uint64_t array_start = 0; // where the pieces begin: the bytes before are the header's
    uint32_t bands = 1;       // the pieces' bands side by side
    uint32_t mask_bands = 1;  // the bands that read the source into the mask
    // Unpainted bytes go through a kernel copy, where the file systems of both files may share
    // its blocks (os_kernel_copy_may_share); else through the threads' buffers.
    bool copies_in_kernel = false;
};

uint64_t piece_size();
BitmapStatus write_painted_target(void* context, const OutputFile* output);
WritePolicy choose_policy(const Transfer& transfer, const OutputFile& output);
BitmapStatus mark_source(Transfer* transfer, const BufferPool& pool, uint32_t bands);
BitmapStatus reserve_for_overwrite(const Transfer& transfer, const OutputFile& output,
                                   bool onto_target, const BandBuffers& buffers);
bool paints_zero_unchanged(const Transfer& transfer);

} // namespace

BitmapStatus bitmap_transfer_colour(const char* source_path, const char* target_path,
                                    const char* output_path, int32_t red, int32_t green,
                                    int32_t blue) {
    // Read before the inputs take descriptors of their own.
    OutputPath output = read_output_path(output_path);
    Transfer transfer;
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
    release_transfer(&transfer);
    return status;
}

void transfer_set_piece_size(uint64_t bytes) {
    piece_size_setting.store(bytes, std::memory_order_relaxed);
}

uint32_t transfer_last_band_count() {
    return last_band_count.load(std::memory_order_relaxed);
}

namespace {

uint64_t piece_size() {
    const uint64_t chosen = piece_size_setting.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen : default_piece_size;
}

// The output's content: the bytes before the pixel array, then the pieces, then what follows.
BitmapStatus write_painted_target(void* context, const OutputFile* output) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const WritePolicy policy = choose_policy(transfer, *output);
    last_band_count.store(policy.bands, std::memory_order_relaxed);
    // The pieces read it from the transfer.
    transfer.copies_in_kernel = policy.copies_in_kernel;
    BufferPool pool;
    if (!fill_pool(&pool, std::max(policy.bands, policy.mask_bands), transfer.piece_bytes,
                   policy.painted_bytes != PaintedBytes::all, transfer.marks_bytes)) {
        empty_pool(&pool);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    const BandBuffers& first_buffers = pool.sets[0];
    const auto copy_around = [&](uint64_t start, uint64_t end) {
        return copy_unless_held(transfer, *output, policy.painted_bytes, first_buffers.target,
                                start, end);
    };
    BitmapStatus status =
        policy.onto_source ? mark_source(&transfer, pool, policy.mask_bands) : BITMAP_OK;
    if (status == BITMAP_OK && output->reservation != nullptr)
        status = reserve_for_overwrite(transfer, *output, policy.onto_target, first_buffers);
    if (status == BITMAP_OK)
        status = copy_around(0, policy.array_start);
    if (status == BITMAP_OK)
        status = run_in_bands(
            pool, transfer.pieces.parts, policy.bands,
            [&](const BandBuffers& buffers, uint64_t index) {
                const RowPart piece = piece_at(transfer, index);
                PiecePlan plan;
                if (const BitmapStatus problem = read_and_plan_piece(
                        transfer, buffers, piece, policy.narrow_to_painted_rows, &plan))
                    return problem;
                return run_piece(transfer, *output, policy.painted_bytes, buffers, piece, plan);
            });
    if (status == BITMAP_OK && transfer.pieces.parts != 0)
        status = copy_around(transfer.pixel_array_end, transfer.target.file.size);
    const int reason = errno;
    empty_pool(&pool);
    errno = reason;
    return status;
}

// Whether an input's pixel array is in memory, as far as its first, middle and last bytes tell.
// Read from the device, more threads keep more of its reads in flight: cold on ext4, three took 3
// to 9 % longer than four in five of six comparisons.
bool pixels_cached(const InputImage& image) {
    const uint64_t end = std::min(image.file.size, image.row_start(image.layout.height));
    const uint64_t start = std::min<uint64_t>(image.layout.pixel_offset, end);
    if (start == end)
        return true;
    return os_is_cached(image.file.fd, start) &&
           os_is_cached(image.file.fd, start + (end - start) / 2) &&
           os_is_cached(image.file.fd, end - 1);
}

WritePolicy choose_policy(const Transfer& transfer, const OutputFile& output) {
    const auto is_output = [&](const InputImage& image) {
        return output.kind == OutputKind::overwritten && image.file.device == output.device &&
               image.file.inode == output.inode && image.file.inode_high == output.inode_high;
    };
    WritePolicy policy;
    // Overwriting the target's own file, its bytes are already there; the source's must be read
    // before any is overwritten.
    policy.onto_target = is_output(transfer.target);
    policy.onto_source = transfer.may_paint && is_output(transfer.source);
    // The target's own file, or a clone of it, holds its bytes already: only the blocks that
    // painting changes are written. A new file from a sparse target keeps the target's holes:
    // in them too, only the blocks that painting changes are written.
    const bool holds_target = policy.onto_target || output.prefilled;
    // In a clone, whose blocks no other file shares yet but the target, the shortest gaps
    // between changed blocks are written too, except over a sparse target's holes.
    const bool clone = output.prefilled && !policy.onto_target && !transfer.target_has_holes;
    policy.painted_bytes = clone          ? PaintedBytes::changed_in_clone
                           : holds_target ? PaintedBytes::changed
                           : transfer.target_has_holes && output.kind == OutputKind::new_file
                               ? PaintedBytes::data_and_changed
                               : PaintedBytes::all;
    // The bytes around the painted rows stay where they lie there, and in the holes of a sparse
    // target.
    policy.narrow_to_painted_rows = holds_target || transfer.target_has_holes;
    policy.copies_in_kernel =
        os_kernel_copy_may_share(transfer.target.file.fd) && os_kernel_copy_may_share(output.fd);
    const uint64_t header_end =
        std::min(transfer.target.file.size, uint64_t{transfer.target.layout.pixel_offset});
    policy.array_start = transfer.pieces.parts == 0 ? transfer.target.file.size : header_end;
    // A pipe takes the bytes in order, from one thread.
    const bool in_order = output.kind == OutputKind::stream || output.kind == OutputKind::socket;
    // Matching into a mask and painting from it costs more a byte than the kernels of 24 and 32
    // bits: such pairs are weighed as 24-bit pixels would be, where a CPU is left over for the
    // kernel's copies of the run's reads and writes. On two CPUs or one, an extra thread shares a
    // CPU with them, and palette pairs of 10 to 16 megapixels took a tenth longer with a second
    // thread than without: there a pixel weighs as a byte.
    const uint64_t array_bytes = transfer.pixel_array_end - policy.array_start;
    const uint64_t bytes_a_pixel = os_cpu_count() > 2 ? 3 : 1;
    const uint64_t work = transfer.marks_pieces
                              ? std::max(array_bytes, bytes_a_pixel * transfer.target.layout.width *
                                                          transfer.target.layout.height)
                              : array_bytes;
    policy.bands = in_order ? 1 : band_count(transfer.pieces.parts, work);
    // A pair of 24- or 32-bit layouts, painted by the vector kernels and written whole through
    // the buffers, is bound by the output's write stream; pairs that mark their pieces paint
    // slower, and keep the automatic count. The files are asked only where the cap would change
    // the count: not for a set count, a small image or a few CPUs.
    const bool write_bound = !transfer.marks_pieces && policy.painted_bytes == PaintedBytes::all &&
                             !policy.copies_in_kernel;
    const uint32_t write_bound_bands =
        band_count(transfer.pieces.parts, work, write_bound_thread_cap);
    if (!in_order && write_bound && write_bound_bands < policy.bands &&
        os_writers_spin_on_file_lock(output.fd) && pixels_cached(transfer.source) &&
        pixels_cached(transfer.target))
        policy.bands = write_bound_bands;
    policy.mask_bands =
        policy.onto_source
            ? band_count(transfer.height,
                         transfer.height * transfer.source.bytes_through(transfer.width))
            : 1;
    return policy;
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

// Overwriting a sparse file, the space the overwrite needs is reserved before a byte
// changes: over another file, all of it; over the target's own file, only the holes in the blocks
// that painting may change (those where a source pixel has the colour), found by a first pass
// over the source. The overwrite writes no other block, so every other hole stays a hole.
BitmapStatus reserve_for_overwrite(const Transfer& transfer, const OutputFile& output,
                                   bool onto_target, const BandBuffers& buffers) {
    if (!onto_target)
        return reserve_range(output.reservation, 0, transfer.target.file.size)
                   ? BITMAP_OK
                   : BITMAP_ERROR_WRITING_FILE;
    // A hole reads as zeros: where painting leaves a zero pixel as it is, no block of a hole is
    // written.
    if (paints_zero_unchanged(transfer))
        return BITMAP_OK;
    const int fd = transfer.target.file.fd;
    for (uint64_t i = 0; i < transfer.pieces.parts; ++i) {
        const RowPart piece = piece_at(transfer, i);
        const ByteSpan span = piece_span(transfer, piece);
        if (os_next_hole(fd, span.start, span.end) >= span.end)
            continue;
        PiecePlan plan;
        if (const BitmapStatus status = read_and_plan_piece(transfer, buffers, piece, true, &plan))
            return status;
        if (!plan.painted)
            continue;
        // Runs that follow on from each other (the rows of a bottom-up file) are reserved as one.
        bool reserved = true;
        uint64_t pending_start = 0;
        uint64_t pending_end = 0;
        for_each_painted_block_run(transfer, piece, plan, [&](uint64_t first, uint64_t end_block) {
            const uint64_t run_start = std::max(first * shared_block_size, plan.write_start);
            const uint64_t run_end = std::min(end_block * shared_block_size, plan.write_end);
            if (!reserved || run_start >= run_end)
                return;
            if (run_start != pending_end) {
                reserved = reserve_range(output.reservation, pending_start, pending_end);
                pending_start = run_start;
            }
            pending_end = run_end;
        });
        if (!reserved || !reserve_range(output.reservation, pending_start, pending_end))
            return BITMAP_ERROR_WRITING_FILE;
    }
    return BITMAP_OK;
}

// Whether painting a target pixel whose bits are all zero leaves it as it is: its colour is then
// the colour already (black in 24 and 32 bits and under 16-bit masks; an index whose table
// entry has the colour).
bool paints_zero_unchanged(const Transfer& transfer) {
    return zero_has_colour(transfer.target.layout.kind, transfer.target_code,
                           transfer.target_packed);
}

} // namespace
