// Saving: encode the pixels into the kept file bytes and hand them to the output file.
#include "bitmap_format.h"
#include "output_file.h"

BitmapStatus bitmap_try_save(Bitmap* bitmap, const char* path) {
    for_each_channel(bitmap, encode_channel);
    return write_output_file(path, bitmap->file_bytes, bitmap->file_size);
}

void bitmap_save(Bitmap* bitmap, const char* path) {
    if (const BitmapStatus status = bitmap_try_save(bitmap, path))
        report_status(status);
}
