// record_road SOURCE TARGET OUTPUT RED GREEN BLUE
//
// The transfer on the record's road, for the benchmark: both files loaded whole and decoded into
// four bytes a pixel, painted there, and the target encoded back and saved. The command streams
// instead; this shows what that saves.
#include "colour-transfer/bitmap.h"
#include "command.h"
#include "record_paint.h"

int main(int argc, char** argv) {
    if (argc != 7)
        return 2;
    Bitmap* source = bitmap_load(argv[1]);
    Bitmap* target = bitmap_load(argv[2]);
    paint_matching_pixels(source, target, parse_colour_argument(argv[4]),
                          parse_colour_argument(argv[5]), parse_colour_argument(argv[6]));
    bitmap_save(target, argv[3]);
    bitmap_free(source);
    bitmap_free(target);
    return 0;
}
