// Two inputs -> the whole run (load source, load target, paint, save) -> painted output bytes or a
// clean refusal. The input is: red, green, blue, the source's length (2 bytes, little-endian),
// then the source and the target bytes.
//
// The output must be the target with changes only in the colour bytes of pixels, each changed
// byte equal to the requested colour's channel.
#include "bitmap.h"
#include "bitmap_format.h"
#include "colour_transfer.h"
#include "fuzz_exits.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

namespace {

// True when byte `at` of a loaded target is a red, green or blue byte of some pixel holding
// `value` for that channel.
bool is_colour_byte_of(const Bitmap* target, uint64_t at, uint8_t value, const uint8_t colour[3]) {
    const uint64_t bytes_per_pixel = target->bits_per_pixel / 8;
    const uint64_t stride = row_stride(target->bits_per_pixel, target->width);
    if (target->width == 0 || target->height == 0 || at < target->pixel_offset)
        return false;
    const uint64_t offset = at - target->pixel_offset;
    if (offset / stride >= target->height || offset % stride >= target->width * bytes_per_pixel)
        return false;
    const uint64_t k = offset % stride % bytes_per_pixel;
    // File channels are blue, green, red.
    return k < 3 && value == colour[2 - k];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t prefix = 5;
    if (size < prefix)
        return 0;
    const uint8_t colour[3] = {data[0], data[1], data[2]};
    const size_t rest = size - prefix;
    const size_t source_size = std::min<size_t>(rest, data[3] | size_t{data[4]} << 8);
    const std::string source_path = scratch_directory() + "/source.bmp";
    const std::string target_path = scratch_directory() + "/target.bmp";
    const std::string output_path = scratch_directory() + "/output.bmp";
    write_scratch_file(source_path, data + prefix, source_size);
    write_scratch_file(target_path, data + prefix + source_size, rest - source_size);
    unlink(output_path.c_str());

    Bitmap* volatile source = nullptr;
    Bitmap* volatile target = nullptr;
    if (setjmp(refusal) != 0) {
        bitmap_free(target);
        bitmap_free(source);
        return 0;
    }
    source = bitmap_load(source_path.c_str());
    target = bitmap_load(target_path.c_str());
    paint_matching_pixels(source, target, colour[0], colour[1], colour[2]);
    bitmap_save(target, output_path.c_str());

    const std::string written = read_scratch_file(output_path);
    const std::string original(reinterpret_cast<const char*>(data + prefix + source_size),
                               rest - source_size);
    if (written.size() != original.size())
        std::abort();
    for (size_t at = 0; at < written.size(); ++at)
        if (written[at] != original[at] &&
            !is_colour_byte_of(target, at, static_cast<uint8_t>(written[at]), colour))
            std::abort();
    bitmap_free(target);
    target = nullptr;
    bitmap_free(source);
    return 0;
}
