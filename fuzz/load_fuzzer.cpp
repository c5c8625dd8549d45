// Bytes -> bitmap_load -> a Bitmap or a clean refusal. A loaded image must survive pixel access
// anywhere, copying, and a save that gives back exactly the bytes that were loaded.
#include "bitmap.h"
#include "fuzz_exits.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = scratch_directory() + "/input.bmp";
    const std::string output = scratch_directory() + "/output.bmp";
    write_scratch_file(input, data, size);

    // volatile: kept across the longjmp of a refusal.
    Bitmap* volatile bitmap = nullptr;
    Bitmap* volatile copy = nullptr;
    if (setjmp(refusal) != 0) {
        bitmap_free(copy);
        bitmap_free(bitmap);
        return 0;
    }
    bitmap = bitmap_load(input.c_str());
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
    copy = bitmap_copy(bitmap);
    bitmap_save(copy, output.c_str());
    if (read_scratch_file(output) != std::string(reinterpret_cast<const char*>(data), size))
        std::abort(); // a round trip with nothing changed must be byte-identical
    bitmap_free(copy);
    copy = nullptr;
    bitmap_free(bitmap);
    return 0;
}
