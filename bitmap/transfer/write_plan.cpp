// What a run does with its output (write_plan.h): five decisions, each from the transfer and
// the output alone, taken before a byte is written, and the reservation of an overwrite.
#include "transfer/write_plan.h"

#include "codec/colour_code.h"
#include "output/reservation.h"
#include "platform/platform.h"
#include "transfer/pieces.h"

#include <algorithm>

namespace {

// The automatic count of threads where the output's one write stream bounds the run and its
// writers spin on the file's lock (os_writers_spin_on_file_lock). Measured here on ext4, with 4
// and 8 CPUs, three threads took 0 to 9 % less time than four at 0 to 100 % matches.
constexpr uint32_t write_bound_thread_cap = 3;

// Whether the output is `image`'s own file, overwritten.
bool is_output(const InputImage& image, const OutputFile& output) {
    return output.kind == OutputKind::overwritten &&
           same_file(image.file.identity, output.identity);
}

// How the painted bytes reach the output. The target's own file, or a clone of it, holds its
// bytes already: only the blocks that painting changes are written. A new file from a sparse
// target keeps the target's holes: in them too, only the blocks that painting changes are
// written. In a clone, whose blocks no other file shares yet but the target, the shortest gaps
// between changed blocks are written too, except over a sparse target's holes.
PaintedBytes choose_painted_bytes(const Transfer& transfer, const OutputFile& output,
                                  bool onto_target) {
    if (output.prefilled && !onto_target && !transfer.target_has_holes)
        return PaintedBytes::changed_in_clone;
    if (onto_target || output.prefilled)
        return PaintedBytes::changed;
    if (transfer.target_has_holes && output.kind == OutputKind::new_file)
        return PaintedBytes::data_and_changed;
    return PaintedBytes::all;
}

// Unpainted bytes go through a kernel copy where the file systems of both files may share its
// blocks (os_kernel_copy_may_share); else through the threads' buffers.
bool kernel_copy_may_share(const Transfer& transfer, const OutputFile& output) {
    return os_kernel_copy_may_share(transfer.target.file.fd) && os_kernel_copy_may_share(output.fd);
}

// Where the pieces begin: after the target's header, or at its end where there are none.
uint64_t pieces_start(const Transfer& transfer) {
    const uint64_t header_end =
        std::min(transfer.target.file.size, uint64_t{transfer.target.layout.pixel_offset});
    return transfer.pieces.parts == 0 ? transfer.target.file.size : header_end;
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

// The pieces' bands. A pipe takes the bytes in order, from one thread. Matching into a mask and
// painting from it costs more a byte than the kernels of 24 and 32 bits: such pairs are weighed
// as 24-bit pixels would be, where a CPU is left over for the kernel's copies of the run's reads
// and writes. On two CPUs or one, an extra thread shares a CPU with them, and palette pairs of 10
// to 16 megapixels took a tenth longer with a second thread than without: there a pixel weighs as
// a byte.
//
// A pair of 24- or 32-bit layouts, painted by the vector kernels and written whole through the
// buffers, is bound by the output's write stream; pairs that mark their pieces paint slower, and
// keep the automatic count. The files are asked only where the cap would change the count: not
// for a set count, a small image or a few CPUs.
uint32_t choose_bands(const Transfer& transfer, const OutputFile& output,
                      const WritePolicy& policy) {
    if (output.kind == OutputKind::stream || output.kind == OutputKind::socket)
        return 1;
    const uint64_t array_bytes = transfer.pixel_array_end - policy.array_start;
    const uint64_t bytes_a_pixel = os_cpu_count() > 2 ? 3 : 1;
    const uint64_t work = transfer.marks_pieces
                              ? std::max(array_bytes, bytes_a_pixel * transfer.target.layout.width *
                                                          transfer.target.layout.height)
                              : array_bytes;
    const uint32_t bands = band_count(transfer.pieces.parts, work);
    const bool write_bound = !transfer.marks_pieces && policy.painted_bytes == PaintedBytes::all &&
                             !transfer.copies_in_kernel;
    if (!write_bound)
        return bands;
    const uint32_t write_bound_bands =
        band_count(transfer.pieces.parts, work, write_bound_thread_cap);
    if (write_bound_bands < bands && os_writers_spin_on_file_lock(output.fd) &&
        pixels_cached(transfer.source) && pixels_cached(transfer.target))
        return write_bound_bands;
    return bands;
}

// The bands that read the source into the mask, where the output is the source's own file.
uint32_t choose_mask_bands(const Transfer& transfer, bool onto_source) {
    if (!onto_source)
        return 1;
    return band_count(transfer.height,
                      transfer.height * transfer.source.bytes_through(transfer.width));
}

// Whether painting a target pixel whose bits are all zero leaves it as it is: its colour is then
// the colour already (black in 24 and 32 bits and under 16-bit masks; an index whose table
// entry has the colour).
bool paints_zero_unchanged(const Transfer& transfer) {
    return zero_has_colour(transfer.target.layout.kind, transfer.target_code,
                           transfer.target_packed);
}

} // namespace

WritePolicy choose_policy(Transfer* transfer, const OutputFile& output) {
    WritePolicy policy;
    // Overwriting the target's own file, its bytes are already there; the source's must be read
    // before any is overwritten.
    policy.onto_target = is_output(transfer->target, output);
    policy.onto_source = transfer->may_paint && is_output(transfer->source, output);
    policy.painted_bytes = choose_painted_bytes(*transfer, output, policy.onto_target);
    // The bytes around the painted rows stay where they lie in an output that holds the target,
    // and in the holes of a sparse target.
    policy.narrow_to_painted_rows =
        output_holds_target(policy.painted_bytes) || transfer->target_has_holes;
    transfer->copies_in_kernel = kernel_copy_may_share(*transfer, output);
    policy.array_start = pieces_start(*transfer);
    policy.bands = choose_bands(*transfer, output, policy);
    policy.mask_bands = choose_mask_bands(*transfer, policy.onto_source);
    return policy;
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
