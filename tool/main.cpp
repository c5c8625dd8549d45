// colour-transfer SOURCE TARGET OUTPUT RED GREEN BLUE
//
// Paints every pixel of SOURCE that has exactly the colour RED GREEN BLUE into TARGET at the same
// position and writes the result to OUTPUT. Both inputs are read whole and closed before OUTPUT
// is opened, so OUTPUT may name either of them.
#include "bitmap.h"
#include "bitmap_format.h"
#include "colour_transfer.h"
#include "command.h"

#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return print_help();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return print_version();
    if (argc < 7)
        fatal_error(usage_line);
    install_signal_policy();
    const int32_t red = parse_colour_argument(argv[4]);
    const int32_t green = parse_colour_argument(argv[5]);
    const int32_t blue = parse_colour_argument(argv[6]);

    Bitmap* source = bitmap_load(argv[1]);
    Bitmap* target = bitmap_load(argv[2]);
    paint_matching_pixels(source, target, red, green, blue);
    bitmap_save(target, argv[3]);
    bitmap_free(source);
    bitmap_free(target);
    return 0;
}
