// Bytes -> bitmap_try_load -> a Bitmap or a clean refusal with its status. A loaded image must
// survive pixel access anywhere, copying, and a save that gives back exactly the bytes loaded.
#include "colour-transfer/bitmap.h"
#include "scratch.h"

#include <cstdlib>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = scratch_directory() + "/input.bmp";
    const std::string output = scratch_directory() + "/output.bmp";
    write_scratch_file(input, data, size);

    Bitmap* bitmap = nullptr;
    if (const BitmapStatus status = bitmap_try_load(input.c_str(), &bitmap)) {
        check_refusal(status, bitmap);
        return 0;
    }
    const uint32_t width = bitmap_width(bitmap);
    const uint32_t height = bitmap_height(bitmap);
    const uint32_t corners[][2] = {
        {0, 0}, {width - 1, height - 1}, {width, 0}, {0, height}, {UINT32_MAX, UINT32_MAX}};
    for (const auto& corner : corners) {
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;
        bitmap_get_pixel(bitmap, corner[0], corner[1], &red, &green, &blue);
        // Writing back what was read changes nothing, inside or outside the image.
        bitmap_set_pixel(bitmap, corner[0], corner[1], red, green, blue);
    }
    Bitmap* copy = nullptr;
    // A new file each time: replacing one would sync it, which slows the fuzzer for nothing.
    unlink(output.c_str());
    if (bitmap_try_copy(bitmap, &copy) != BITMAP_OK ||
        bitmap_try_save(copy, output.c_str()) != BITMAP_OK)
        std::abort();
    if (read_scratch_file(output) != std::string(reinterpret_cast<const char*>(data), size))
        std::abort(); // a round trip with nothing changed must be byte-identical
    bitmap_free(copy);
    bitmap_free(bitmap);
    return 0;
}
