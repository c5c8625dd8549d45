// The process exits of the image module. Kept alone in this file: a fuzzing build links its own
// definitions of these two functions, and the archive member holding these is then never used.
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
