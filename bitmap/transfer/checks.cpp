// The checks of a transfer before its output is opened, one after another, so that the first
// problem in the order that the command's manual gives is the one reported; and the colour's
// codes in each file's own layout: 24 and 32 bits under masks, colour-table indices, 16-bit bit
// fields.
#include "transfer/checks.h"

#include "base/descriptor_io.h"
#include "codec/rle_stream.h"
#include "transfer/pieces.h"
#include "transfer/source_marks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

BitmapStatus run_checks(const char* source_path, const char* target_path, int32_t red,
                        int32_t green, int32_t blue, uint64_t piece_bytes, Transfer* transfer);
BitmapStatus concerning(Transfer* transfer, BitmapRole role, BitmapStatus status);
BitmapStatus index_run_length_source(const InputImage& source, RunIndex* index);
bool in_colour_range(int32_t value);
BitmapStatus set_colour_codes(Transfer* transfer, uint8_t red, uint8_t green, uint8_t blue,
                              bool* source_holds);
BitmapStatus packed_code(const InputImage& image, uint8_t red, uint8_t green, uint8_t blue,
                         PackedCode* code);

} // namespace

BitmapStatus check_transfer(const char* source_path, const char* target_path, int32_t red,
                            int32_t green, int32_t blue, uint64_t piece_bytes, Transfer* transfer) {
    const BitmapStatus status =
        run_checks(source_path, target_path, red, green, blue, piece_bytes, transfer);
    if (status != BITMAP_OK)
        release_transfer(transfer);
    return status;
}

void release_transfer(Transfer* transfer) {
    const int reason = errno;
    std::free(transfer->match_mask);
    transfer->match_mask = nullptr;
    free_run_index(&transfer->run_index);
    close_input(&transfer->source.file);
    close_input(&transfer->target.file);
    errno = reason;
}

namespace {

BitmapStatus run_checks(const char* source_path, const char* target_path, int32_t red,
                        int32_t green, int32_t blue, uint64_t piece_bytes, Transfer* transfer) {
    // 1. The source, whole: a run-length stream that ends short is refused before the target is
    // looked at.
    if (const BitmapStatus status =
            open_image(source_path, HeaderRules::stream_source, &transfer->source))
        return concerning(transfer, BITMAP_ROLE_SOURCE, status);
    if (const BitmapStatus status = index_run_length_source(transfer->source, &transfer->run_index))
        return concerning(transfer, BITMAP_ROLE_SOURCE, status);
    // 2. The target: a run-length target is refused by its header check.
    if (const BitmapStatus status =
            open_image(target_path, HeaderRules::stream_target, &transfer->target))
        return concerning(transfer, BITMAP_ROLE_TARGET, status);
    const Layout& source = transfer->source.layout;
    const Layout& target = transfer->target.layout;
    transfer->width = std::min(source.width, target.width);
    transfer->height = std::min(source.height, target.height);
    // 3. The colour's codes and the road. A value outside 0..255 equals no 8-bit channel, and a
    // source that cannot hold the colour has no match: the run then paints nothing.
    bool may_paint = in_colour_range(red) && in_colour_range(green) && in_colour_range(blue) &&
                     transfer->width != 0 && transfer->height != 0;
    if (may_paint)
        if (const BitmapStatus status =
                set_colour_codes(transfer, static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                                 static_cast<uint8_t>(blue), &may_paint))
            return status;
    plan_pieces(transfer, piece_bytes);
    // 4. A colour that the target cannot hold fails the run where a source pixel has it;
    // otherwise the output is the target's bytes.
    if (may_paint && !transfer->target.direct() && !transfer->target_packed.holds) {
        bool found = false;
        if (const BitmapStatus status = find_source_match(*transfer, &found))
            return concerning(transfer, BITMAP_ROLE_SOURCE, status);
        if (found)
            return concerning(transfer, BITMAP_ROLE_TARGET,
                              target.kind == PixelKind::sixteen ? BITMAP_COLOUR_NOT_REPRESENTABLE
                                                                : BITMAP_COLOUR_NOT_IN_PALETTE);
        may_paint = false;
    }
    transfer->may_paint = may_paint;
    return BITMAP_OK;
}

// Notes the file that a failed check concerns (none for a want of memory), and the cause of a
// refused compression.
BitmapStatus concerning(Transfer* transfer, BitmapRole role, BitmapStatus status) {
    transfer->failed_role = status == BITMAP_NOT_ENOUGH_MEMORY ? BITMAP_ROLE_NONE : role;
    if (status == BITMAP_UNSUPPORTED_COMPRESSION)
        transfer->failure_cause = role == BITMAP_ROLE_SOURCE
                                      ? transfer->source.layout.refused_compression
                                      : transfer->target.layout.refused_compression;
    return status;
}

// The one ordered pass over a run-length source, whatever the colour, since a stream that ends
// short is refused.
BitmapStatus index_run_length_source(const InputImage& source, RunIndex* index) {
    if (!is_run_length(source.layout.kind))
        return BITMAP_OK;
    // A window of its own, since the pieces' buffers are sized from both files, and the target is
    // not open yet.
    auto* window = static_cast<uint8_t*>(std::malloc(run_read_window));
    if (window == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    const BitmapStatus status = index_run_lengths(source, window, run_read_window, index);
    std::free(window);
    return status;
}

bool in_colour_range(int32_t value) {
    return value >= 0 && value <= 255;
}

// The colour in the layouts of both files, and the road: the source's matches are found into a
// mask of one bit a pixel for each piece, unless both files are of 24 or 32 bits.
BitmapStatus set_colour_codes(Transfer* transfer, uint8_t red, uint8_t green, uint8_t blue,
                              bool* source_holds) {
    const InputImage& source = transfer->source;
    const InputImage& target = transfer->target;
    if (source.direct())
        transfer->source_code = pixel_code(&source.layout, red, green, blue);
    else if (const BitmapStatus status =
                 packed_code(source, red, green, blue, &transfer->source_packed))
        return concerning(transfer, BITMAP_ROLE_SOURCE, status);
    if (target.direct())
        transfer->target_code = pixel_code(&target.layout, red, green, blue);
    else if (const BitmapStatus status =
                 packed_code(target, red, green, blue, &transfer->target_packed))
        return concerning(transfer, BITMAP_ROLE_TARGET, status);
    transfer->marks_pieces = !source.direct() || !target.direct();
    *source_holds = source.direct() || transfer->source_packed.holds;
    return BITMAP_OK;
}

// The colour in the layout of an image of up to 16 bits a pixel.
BitmapStatus packed_code(const InputImage& image, uint8_t red, uint8_t green, uint8_t blue,
                         PackedCode* code) {
    const Layout& layout = image.layout;
    if (layout.kind == PixelKind::sixteen) {
        *code = sixteen_bit_code(layout, red, green, blue);
        return BITMAP_OK;
    }
    // At most 256 entries of 4 bytes, all within the file (read_header cut the count).
    uint8_t table[256 * 4];
    const uint64_t bytes = uint64_t{layout.table_entries} * layout.table_entry_bytes;
    if (bytes > sizeof table)
        return BITMAP_INVALID_FILE_HEADER;
    if (!read_exactly(image.file.fd, table, bytes, layout.table_offset))
        return BITMAP_ERROR_READING_FILE;
    *code = index_code(layout.bits_per_pixel, table, layout.table_entries, layout.table_entry_bytes,
                       red, green, blue);
    return BITMAP_OK;
}

} // namespace
