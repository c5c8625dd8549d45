// Two inputs -> the streamed transfer -> painted output bytes or a clean refusal. The input is:
// red, green, blue, the piece size (1 byte: small pieces cross rows and pixels), the source's
// length (2 bytes, little-endian), then the source and the target bytes.
//
// The output must have the target's size. Within each pixel only the bits of the three colour
// masks may change, and a pixel that changed holds exactly the requested colour; every byte
// outside the pixels is unchanged. It must also be, byte for byte, what the record's road
// writes (load both, paint the decoded pixels, save), and a refusal must be the record's. Layouts
// the record does not take are checked against a decoder of their own (depth_checks.h).
#include "codec/layout.h"
#include "colour-transfer/bitmap.h"
#include "depth_checks.h"
#include "record_paint.h"
#include "scratch.h"
#include "transfer/transfer_testing.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace {

void check_painted(const Bitmap* target, std::string original, std::string written,
                   const uint8_t colour[3]) {
    if (written.size() != original.size())
        std::abort();
    if (target->width != 0 && target->height != 0) {
        const uint32_t bytes_per_pixel = target->bits_per_pixel / 8;
        const uint64_t stride = row_stride(target->bits_per_pixel, target->width);
        uint32_t colour_masks = 0;
        for (uint32_t c = 0; c < 3; ++c)
            colour_masks |= uint32_t{0xFF} << target->colour_shift[c];
        for (uint64_t row = 0; row < target->height; ++row)
            for (uint64_t x = 0; x < target->width; ++x) {
                const uint64_t at = target->pixel_offset + row * stride + x * bytes_per_pixel;
                uint32_t before = 0;
                uint32_t after = 0;
                for (uint32_t k = 0; k < bytes_per_pixel; ++k) {
                    before |= uint32_t{static_cast<uint8_t>(original[at + k])} << (8 * k);
                    after |= uint32_t{static_cast<uint8_t>(written[at + k])} << (8 * k);
                    original[at + k] = written[at + k] = 0;
                }
                if (((before ^ after) & ~colour_masks) != 0)
                    std::abort();
                if (before != after)
                    for (uint32_t c = 0; c < 3; ++c)
                        if (static_cast<uint8_t>(after >> target->colour_shift[c]) != colour[c])
                            std::abort();
            }
    }
    if (written != original)
        std::abort();
}

// The record refuses images of 2^30 pixels or more, which the stream takes; an input that small
// holds no such image, so the stream must find it as its own header check does (truncated).
// `rules` are the transfer's for the file's role: a run-length target is refused as such by its
// header check, before its dimensions and offset are looked at.
bool same_refusal(BitmapStatus record, BitmapStatus streamed, const uint8_t* bytes, size_t size,
                  HeaderRules rules) {
    if (record == streamed)
        return true;
    Layout layout;
    // The record takes 24 and 32 bits alone; the stream also reads the other depths (and
    // run-length coded sources), whose output is checked on its own below.
    if (record == BITMAP_INVALID_FILE_DEPTH || record == BITMAP_UNSUPPORTED_COMPRESSION) {
        const BitmapStatus header = read_header(bytes, size, stream_max_pixels, &layout, rules);
        return header == BITMAP_OK || header == streamed;
    }
    return record == BITMAP_INVALID_FILE_DIMENSIONS &&
           read_header(bytes, size, stream_max_pixels, &layout) == streamed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t prefix = 6;
    if (size < prefix)
        return 0;
    const uint8_t colour[3] = {data[0], data[1], data[2]};
    // 0 is the default piece size; others are small, so that pieces cut rows and runs of pixels.
    transfer_set_piece_size(data[3] == 0 ? 0 : 3 + data[3] % 61);
    const size_t rest = size - prefix;
    const size_t source_size = std::min<size_t>(rest, data[4] | size_t{data[5]} << 8);
    const std::string source_path = scratch_directory() + "/source.bmp";
    const std::string target_path = scratch_directory() + "/target.bmp";
    const std::string output_path = scratch_directory() + "/output.bmp";
    const std::string record_path = scratch_directory() + "/record.bmp";
    write_scratch_file(source_path, data + prefix, source_size);
    write_scratch_file(target_path, data + prefix + source_size, rest - source_size);
    unlink(output_path.c_str());
    unlink(record_path.c_str());

    const BitmapStatus streamed =
        bitmap_transfer_colour(source_path.c_str(), target_path.c_str(), output_path.c_str(),
                               colour[0], colour[1], colour[2]);
    const std::string target_bytes(reinterpret_cast<const char*>(data + prefix + source_size),
                                   rest - source_size);
    // Whatever the layouts: a refusal writes nothing, and an output has the target's size and
    // header.
    if (streamed != BITMAP_OK && access(output_path.c_str(), F_OK) == 0)
        std::abort();
    Layout target_layout;
    const bool other_depth =
        read_header(data + prefix + source_size, rest - source_size, stream_max_pixels,
                    &target_layout, HeaderRules::stream_source) == BITMAP_OK &&
        target_layout.bits_per_pixel <= 16;
    if (streamed == BITMAP_OK && other_depth)
        check_painted_depths(target_bytes, read_scratch_file(output_path), colour);
    const std::string source_bytes(reinterpret_cast<const char*>(data + prefix), source_size);
    check_every_match(source_bytes, target_bytes,
                      streamed == BITMAP_OK ? read_scratch_file(output_path) : std::string(),
                      streamed, colour);
    if (streamed == BITMAP_OK) {
        const std::string written = read_scratch_file(output_path);
        // A pixel array may begin inside the header.
        const size_t pixel_offset =
            target_bytes.size() >= 14 ? read_le(4, 10, data + prefix + source_size) : 0;
        const size_t header = std::min<size_t>({target_bytes.size(), 54, pixel_offset});
        if (written.size() != target_bytes.size() ||
            written.compare(0, header, target_bytes, 0, header) != 0)
            std::abort();
    }
    Bitmap* source = nullptr;
    Bitmap* target = nullptr;
    if (const BitmapStatus status = bitmap_try_load(source_path.c_str(), &source)) {
        check_refusal(status, source);
        if (!same_refusal(status, streamed, data + prefix, source_size, HeaderRules::stream_source))
            std::abort();
        return 0;
    }
    if (const BitmapStatus status = bitmap_try_load(target_path.c_str(), &target)) {
        check_refusal(status, target);
        if (!same_refusal(status, streamed, data + prefix + source_size, rest - source_size,
                          HeaderRules::stream_target))
            std::abort();
        bitmap_free(source);
        return 0;
    }
    if (streamed != BITMAP_OK)
        std::abort();
    paint_matching_pixels(source, target, colour[0], colour[1], colour[2]);
    if (bitmap_try_save(target, record_path.c_str()) != BITMAP_OK)
        std::abort();
    const std::string written = read_scratch_file(output_path);
    if (written != read_scratch_file(record_path))
        std::abort();
    check_painted(
        target,
        std::string(reinterpret_cast<const char*>(data + prefix + source_size), rest - source_size),
        written, colour);
    bitmap_free(target);
    bitmap_free(source);
    return 0;
}
