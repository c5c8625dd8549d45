// The streaming transfer: a source and a target read in pieces into small reused buffers, each
// piece painted where it lies in the target's layout and written to the output, so that memory
// stays the same whatever the size of the files.
//
// The output is the target's bytes, with the colour bits of each pixel whose source pixel (at the
// same picture position) has the colour set to that colour. A piece is a band of the target's
// stored rows, or a run of whole pixels of one row where a row is larger than a piece; the bytes
// around the pixel array (header, gap, trailing data) and the pieces without a match are copied
// as they are, in the kernel where it can. Source pixels are compared in the source's own layout
// and target pixels painted in the target's, under their colour masks, with no decoded copy.
//
// The output may be either input's own file:
// - a new file or a replacement is a different file, and the inputs stay readable through their
//   descriptors whatever happens to their names;
// - overwriting the target's own file, each piece is read before it is written, and only the
//   blocks that painting changes are written at all; a new file that the file system made a
//   clone of the target (XFS, btrfs) is written the same way, and shares every other block;
// - overwriting the source's own file, the source is read first, whole, into a mask of
//   one bit per pixel of the overlap, before any byte is written.
#include "bitmap.h"

#include "descriptor_io.h"
#include "pieces.h"
#include "platform/platform.h"
#include "reservation.h"
#include "threads.h"
#include "transfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Large enough that system calls cost little beside the bytes they move, small enough that the
// buffers of a few threads stay in the caches.
constexpr uint64_t default_piece_size = uint64_t{1} << 20;
// A piece holds at least one pixel of either depth.
constexpr uint64_t min_piece_size = 4;

std::atomic<uint64_t> piece_size_setting{0};

uint64_t piece_size() {
    const uint64_t chosen = piece_size_setting.load(std::memory_order_relaxed);
    return chosen != 0 ? chosen : default_piece_size;
}

BitmapStatus open_image(const char* path, Image* image) {
    if (const BitmapStatus status = open_bitmap_input(path, &image->file, &image->layout))
        return status;
    image->stride = row_stride(image->layout.bits_per_pixel, image->layout.width);
    image->bytes_per_pixel = image->layout.bits_per_pixel / 8;
    return BITMAP_OK;
}

// The buffers of every band, all taken on the calling thread before any band starts. A thread's
// first malloc would reserve an arena of its own, 64 MiB of address space, which a limit on
// address space (ulimit -v) may refuse where one thread's buffers fit; so the threads allocate
// nothing.
struct BufferPool {
    Buffers sets[max_bands];
    uint32_t count = 0;
};

void release_buffers(Buffers* set) {
    std::free(set->target);
    std::free(set->source);
    std::free(set->original);
    *set = {};
}

// A set of buffers of `size` bytes, with a copy of the target's piece where `keep_original`.
bool allocate_buffers(Buffers* set, uint64_t size, bool keep_original) {
    set->target = static_cast<uint8_t*>(std::malloc(size + max_fill));
    set->source = static_cast<uint8_t*>(std::malloc(size));
    set->original = keep_original ? static_cast<uint8_t*>(std::malloc(size + max_fill)) : nullptr;
    if (set->target != nullptr && set->source != nullptr &&
        (set->original != nullptr || !keep_original))
        return true;
    release_buffers(set);
    return false;
}

// Up to `wanted` sets of buffers; false where not even one can be had.
bool fill_pool(BufferPool* pool, uint32_t wanted, uint64_t size, bool keep_original) {
    for (; pool->count < std::min(wanted, max_bands); ++pool->count)
        if (!allocate_buffers(&pool->sets[pool->count], size, keep_original))
            break;
    return pool->count != 0;
}

void empty_pool(BufferPool* pool) {
    for (uint32_t i = 0; i < pool->count; ++i)
        release_buffers(&pool->sets[i]);
    pool->count = 0;
}

// The first failure of any band, with its reason; later ones are dropped. The other bands read
// `failed` only to stop early; the status and reason are read after they have all been joined.
struct Failure {
    std::atomic<bool> failed{false};
    BitmapStatus status = BITMAP_OK;
    int reason = 0;

    void set(BitmapStatus failure) {
        const int why = errno;
        if (!failed.exchange(true)) {
            status = failure;
            reason = why;
        }
    }
    BitmapStatus result() const {
        if (!failed.load())
            return BITMAP_OK;
        errno = reason;
        return status;
    }
};

// Runs work(buffers, part) for every part of [0, parts), in up to `bands` bands side by side,
// each with a set of buffers of its own from the pool: fewer bands where fewer sets could be
// had. Stops at the first failure, whose status it returns with its reason in errno.
template <typename Work>
BitmapStatus run_in_bands(const BufferPool& pool, uint64_t parts, uint32_t bands, Work&& work) {
    Failure failure;
    std::atomic<uint32_t> next_set{0};
    for_each_band(parts, std::min(bands, pool.count), [&](uint64_t first, uint64_t end) {
        const Buffers& own = pool.sets[next_set.fetch_add(1)];
        for (uint64_t part = first; part < end && !failure.failed; ++part)
            if (const BitmapStatus problem = work(own, part))
                failure.set(problem);
    });
    return failure.result();
}

// ---- The whole transfer ----

// Reads the source's matches into the mask, by chunks of rows that fit a buffer (runs of one row
// where a row is larger), in bands side by side.
BitmapStatus mark_source(Transfer* transfer, const BufferPool& pool, uint32_t bands) {
    const Image& source = transfer->source;
    transfer->bits_row_bytes = (transfer->width + 7) / 8;
    const uint64_t mask_bytes = transfer->bits_row_bytes * transfer->height;
    transfer->bits = static_cast<uint8_t*>(std::calloc(std::max<uint64_t>(mask_bytes, 1), 1));
    if (transfer->bits == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    const uint64_t bpp = source.bytes_per_pixel;
    const uint64_t row_bytes = transfer->width * bpp;
    const uint64_t rows_per_chunk = transfer->piece_bytes / source.stride;
    const uint64_t pixels_per_run = std::max<uint64_t>(1, transfer->piece_bytes / bpp);
    const uint64_t runs_per_row = (transfer->width + pixels_per_run - 1) / pixels_per_run;
    const uint64_t parts = rows_per_chunk != 0
                               ? (transfer->height + rows_per_chunk - 1) / rows_per_chunk
                               : transfer->height * runs_per_row;
    const Transfer& marked = *transfer;
    const auto mark = [&](const Buffers& buffers, uint64_t part) {
        uint64_t first_y = part;
        uint64_t rows = 1;
        uint64_t x = 0;
        uint64_t pixels = marked.width;
        if (rows_per_chunk != 0) {
            first_y = part * rows_per_chunk;
            rows = std::min(rows_per_chunk, marked.height - first_y);
        } else {
            first_y = part / runs_per_row;
            x = part % runs_per_row * pixels_per_run;
            pixels = std::min(pixels_per_run, marked.width - x);
        }
        const uint64_t a = stored_row(&source.layout, first_y);
        const uint64_t b = stored_row(&source.layout, first_y + rows - 1);
        const uint64_t start = source.row_start(std::min(a, b)) + x * bpp;
        const uint64_t end = source.row_start(std::max(a, b)) + x * bpp +
                             (rows_per_chunk != 0 ? row_bytes : pixels * bpp);
        if (!read_exactly(source.file.fd, buffers.source, end - start, start))
            return BITMAP_ERROR_READING_FILE;
        mark_matching_rows(buffers.source + (source.row_start(a) + x * bpp - start),
                           row_step(source), marked.source_code, pixels, rows, marked.bits,
                           first_bit_of(marked, first_y, x), marked.bits_row_bytes * 8);
        return BITMAP_OK;
    };
    return run_in_bands(pool, parts, bands, mark);
}

// Overwriting a sparse file, the space the overwrite needs is reserved before a byte
// changes: over another file, all of it; over the target's own file, only the holes in the blocks
// that painting may change (those where a source pixel has the colour), found by a first pass
// over the source. The overwrite writes no other block, so every other hole stays a hole.
BitmapStatus reserve_for_overwrite(const Transfer& transfer, const OutputFile& output,
                                   bool onto_target, const Buffers& buffers) {
    if (!onto_target)
        return reserve_range(output.reservation, 0, transfer.target.file.size)
                   ? BITMAP_OK
                   : BITMAP_ERROR_WRITING_FILE;
    const int fd = transfer.target.file.fd;
    for (uint64_t i = 0; i < transfer.piece_count; ++i) {
        const Piece piece = piece_at(transfer, i);
        PiecePlan plan;
        uint64_t start = 0;
        uint64_t end = 0;
        piece_bytes(transfer, piece, &start, &end);
        if (os_next_hole(fd, start, end) >= end)
            continue;
        if (const BitmapStatus status = plan_piece(transfer, buffers, piece, true, &plan))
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

BitmapStatus write_transfer(void* context, const OutputFile* output) {
    Transfer& transfer = *static_cast<Transfer*>(context);
    const auto is_output = [&](const Image& image) {
        return output->kind == OutputKind::overwritten && image.file.device == output->device &&
               image.file.inode == output->inode && image.file.inode_high == output->inode_high;
    };
    // Overwriting the target's own file, its bytes are already there; the source's must be read
    // before any is overwritten.
    const bool onto_target = is_output(transfer.target);
    const bool onto_source = transfer.paints && is_output(transfer.source);
    // The target's own file, or a clone of it, holds its bytes already: only the blocks that
    // painting changes are written. A new file from a sparse target keeps the target's holes:
    // in them too, only the blocks that painting changes are written.
    const bool changed_only = onto_target || output->prefilled;
    const PaintedBytes painted_bytes =
        changed_only ? PaintedBytes::changed
        : transfer.target_has_holes && output->kind == OutputKind::new_file
            ? PaintedBytes::data_and_changed
            : PaintedBytes::all;
    // A piece's bytes around its painted rows are left where they lie, rather than rewritten,
    // there and in the holes of a sparse target.
    const bool trim = changed_only || transfer.target_has_holes;
    // A pipe takes the bytes in order, from one thread.
    const bool in_order = output->kind == OutputKind::stream || output->kind == OutputKind::socket;
    const uint64_t header_end =
        std::min(transfer.target.file.size, uint64_t{transfer.target.layout.pixel_offset});
    const uint64_t array_start = transfer.piece_count == 0 ? transfer.target.file.size : header_end;
    const uint32_t bands =
        in_order ? 1 : band_count(transfer.piece_count, transfer.pixel_array_end - array_start);

    const uint32_t mark_bands =
        onto_source ? band_count(transfer.height,
                                 transfer.width * transfer.height * transfer.source.bytes_per_pixel)
                    : 1;

    BufferPool pool;
    if (!fill_pool(&pool, std::max(bands, mark_bands), transfer.piece_bytes,
                   painted_bytes != PaintedBytes::all)) {
        empty_pool(&pool);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    const Buffers& own = pool.sets[0];
    const auto copy_around = [&](uint64_t start, uint64_t end) {
        return changed_only || start >= end
                   ? BITMAP_OK
                   : copy_unpainted(transfer, *output, own.target, start, end);
    };
    BitmapStatus status = onto_source ? mark_source(&transfer, pool, mark_bands) : BITMAP_OK;
    if (status == BITMAP_OK && output->reservation != nullptr)
        status = reserve_for_overwrite(transfer, *output, onto_target, own);
    // The bytes before the pixel array, then the pieces, then what follows.
    if (status == BITMAP_OK)
        status = copy_around(0, array_start);
    if (status == BITMAP_OK)
        status = run_in_bands(
            pool, transfer.piece_count, bands, [&](const Buffers& buffers, uint64_t index) {
                const Piece piece = piece_at(transfer, index);
                PiecePlan plan;
                if (const BitmapStatus problem = plan_piece(transfer, buffers, piece, trim, &plan))
                    return problem;
                return run_piece(transfer, *output, painted_bytes, buffers, piece, plan);
            });
    if (status == BITMAP_OK && transfer.piece_count != 0)
        status = copy_around(transfer.pixel_array_end, transfer.target.file.size);
    const int reason = errno;
    empty_pool(&pool);
    errno = reason;
    return status;
}

// Pieces read, spread evenly over the image, to judge how much of it a run paints.
constexpr uint64_t density_samples = 16;
// A clone's writes unshare the blocks they land in, which costs more than writing them into a
// fresh file: measured here at 100 megapixels, a clone with half its blocks rewritten took 1.1
// times as long as a new file written whole on XFS, and 1.5 times on btrfs. A clone is made only
// where at most this share of the sampled blocks is painted.
constexpr uint64_t clone_painted_blocks_per_eight = 4;

// Of the target's blocks that a piece covers, how many a source pixel of the colour falls in,
// added to *painted, and how many it covers, added to *blocks. The piece's source rows are read
// into the buffers.
BitmapStatus count_painted_blocks(const Transfer& transfer, const Buffers& buffers,
                                  const Piece& piece, uint64_t* painted, uint64_t* blocks) {
    PiecePlan plan;
    if (const BitmapStatus status = plan_piece(transfer, buffers, piece, false, &plan))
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

// Makes a new output a clone of the target where the file system shares blocks and the run
// paints few of its blocks: the output then shares every block that stays as it was, and only
// the changed ones are written.
bool share_target(void* context, int fd) {
    const Transfer& transfer = *static_cast<const Transfer*>(context);
    if (!os_may_clone(fd))
        return false;
    if (transfer.paints && transfer.piece_count != 0) {
        Buffers sample;
        if (!allocate_buffers(&sample, transfer.piece_bytes, false))
            return false;
        const uint64_t samples = std::min(density_samples, transfer.piece_count);
        uint64_t painted = 0;
        uint64_t blocks = 0;
        bool read = true;
        for (uint64_t k = 0; k < samples && read; ++k)
            read = count_painted_blocks(transfer, sample,
                                        piece_at(transfer, k * transfer.piece_count / samples),
                                        &painted, &blocks) == BITMAP_OK;
        release_buffers(&sample);
        // A read that fails here fails again, and is reported, when the piece is written.
        if (!read || painted * 8 > clone_painted_blocks_per_eight * blocks)
            return false;
    }
    return os_clone_file(transfer.target.file.fd, fd);
}

bool in_colour_range(int32_t value) {
    return value >= 0 && value <= 255;
}

} // namespace

void transfer_set_piece_size(uint64_t bytes) {
    piece_size_setting.store(bytes, std::memory_order_relaxed);
}

BitmapStatus bitmap_transfer_colour(const char* source_path, const char* target_path,
                                    const char* output_path, int32_t red, int32_t green,
                                    int32_t blue) {
    // Read before the inputs take descriptors of their own.
    OutputPath output = read_output_path(output_path);
    Transfer transfer;
    if (const BitmapStatus status = open_image(source_path, &transfer.source))
        return status;
    if (const BitmapStatus status = open_image(target_path, &transfer.target)) {
        close_input(&transfer.source.file);
        return status;
    }
    const Layout& source = transfer.source.layout;
    const Layout& target = transfer.target.layout;
    transfer.width = std::min(source.width, target.width);
    transfer.height = std::min(source.height, target.height);
    // A value outside 0..255 equals no 8-bit channel.
    transfer.paints = in_colour_range(red) && in_colour_range(green) && in_colour_range(blue) &&
                      transfer.width != 0 && transfer.height != 0;
    if (transfer.paints) {
        const auto r = static_cast<uint8_t>(red);
        const auto g = static_cast<uint8_t>(green);
        const auto b = static_cast<uint8_t>(blue);
        transfer.source_code = pixel_code(&source, r, g, b);
        transfer.target_code = pixel_code(&target, r, g, b);
    }
    plan_pieces(&transfer, std::max(piece_size(), min_piece_size));
    transfer.target_has_holes = os_next_hole(transfer.target.file.fd, 0,
                                             transfer.target.file.size) < transfer.target.file.size;
    // A descriptor that the caller did not hold, taken since by an input, was never handed over.
    if (output.descriptor == transfer.source.file.fd ||
        output.descriptor == transfer.target.file.fd)
        output.handed_over = false;

    const OutputContent content{transfer.target.file.size, write_transfer, &transfer,
                                transfer.target_has_holes, share_target};
    const BitmapStatus status = write_output_file(output, &content);
    const int reason = errno;
    std::free(transfer.bits);
    close_input(&transfer.source.file);
    close_input(&transfer.target.file);
    errno = reason;
    return status;
}
