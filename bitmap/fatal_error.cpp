// The process exits of the image module, used only by the calls that end the process on a
// failure (bitmap_load, bitmap_save, bitmap_copy).
#include "bitmap_format.h"

#include <cstdio>
#include <cstdlib>

void fatal_error(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

void report_open_error() {
    std::perror("Error opening file");
    std::exit(1);
}

void report_status(BitmapStatus status) {
    if (status == BITMAP_ERROR_OPENING_FILE)
        report_open_error();
    fatal_error(bitmap_status_text(status));
}
