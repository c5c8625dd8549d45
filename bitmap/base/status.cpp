// The statuses' texts, and the process exits of the calls that end the process on a failure
// (bitmap_load, bitmap_save, bitmap_copy).
#include "base/status.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace {

constexpr const char* status_texts[] = {
    "Success",
    "Error opening file",
    "There was a problem reading the file",
    "There was a problem writing the file",
    "Invalid file type",
    "Invalid file header",
    "Invalid file depth",
    "Unsupported compression",
    "Unsupported colour masks",
    "Invalid file dimensions",
    "Truncated pixel array",
    "File too large",
    "Not enough memory",
    "Colour not in the target's palette",
    "Colour not representable in the target",
};
static_assert(std::size(status_texts) == BITMAP_COLOUR_NOT_REPRESENTABLE + 1,
              "one text for every status");

} // namespace

const char* bitmap_status_text(BitmapStatus status) {
    // A caller may pass any number. Reading it as the enumeration would be undefined for a value
    // outside the enumeration's range, so its bytes are copied out as an integer first.
    std::underlying_type_t<BitmapStatus> raw = 0;
    static_assert(sizeof raw == sizeof status);
    std::memcpy(&raw, &status, sizeof raw);
    // A negative value, where the type is signed, becomes a large one.
    if (static_cast<uint64_t>(raw) >= std::size(status_texts))
        return "Unknown status";
    return status_texts[raw];
}

BitmapStatus refuse_null_pointer() {
    errno = EFAULT;
    return BITMAP_ERROR_OPENING_FILE;
}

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
