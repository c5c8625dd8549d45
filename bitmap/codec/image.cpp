// An opened input and where its rows lie. The header is read from the file's first bytes alone,
// by the one check that the record also runs (layout.cpp).
#include "codec/image.h"

#include "base/descriptor_io.h"

#include <algorithm>

namespace {

BitmapStatus open_bitmap_input(const char* path, HeaderRules rules, InputFile* input,
                               Layout* layout) {
    if (const BitmapStatus status = open_input(path, stream_max_file_size, input))
        return status;
    // A file shorter than the prefix fills only part of the buffer; read_header gets the true file
    // size and checks fields against that.
    uint8_t prefix[header_prefix_size] = {};
    const uint64_t prefix_size = std::min<uint64_t>(input->size, header_prefix_size);
    BitmapStatus status = BITMAP_OK;
    if (!read_exactly(input->fd, prefix, prefix_size, 0))
        status = BITMAP_ERROR_READING_FILE;
    else
        status = read_header(prefix, input->size, stream_max_pixels, layout, rules);
    if (status != BITMAP_OK) {
        // The input is open by now, so a failed read or a refused header must release it here.
        close_input(input);
        return status;
    }
    return BITMAP_OK;
}

} // namespace

BitmapStatus open_image(const char* path, HeaderRules rules, InputImage* image) {
    if (const BitmapStatus status = open_bitmap_input(path, rules, &image->file, &image->layout))
        return status;
    image->stride = row_stride(image->layout.bits_per_pixel, image->layout.width);
    // Zero below 8 bits a pixel, so offsets within a row come from the bit depth instead.
    image->bytes_per_pixel = image->layout.bits_per_pixel / 8;
    return BITMAP_OK;
}

ByteSpan rows_span(const InputImage& image, uint64_t row_a, uint64_t row_b, uint64_t first_pixel,
                   uint64_t end_pixel, bool with_fill) {
    const uint64_t low = std::min(row_a, row_b);
    const uint64_t high = std::max(row_a, row_b);
    // At 4 bits, pixels 3 to 4 of one row take bytes 1 to 2: 3 * 4 / 8 = 1, and the exclusive end
    // is (5 * 4 + 7) / 8 = 3.
    const uint64_t start = image.row_start(low) + image.bytes_before(first_pixel);
    // For the last stored row this end may pass the file's end, since read_header requires only
    // its pixels, not its fill.
    if (with_fill && end_pixel == image.layout.width)
        return {start, image.row_start(high + 1)};
    return {start, image.row_start(high) + image.bytes_through(end_pixel)};
}

int64_t row_step(const InputImage& image) {
    const int64_t stride = static_cast<int64_t>(image.stride);
    // Picture row 0 is the bottom one, which a top-down file stores last.
    return image.layout.top_down != 0 ? -stride : stride;
}
