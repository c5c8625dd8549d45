// status.h - the process exits of the calls that end the process on a failure. fatal_error
// prints the message; report_open_error prints "Error opening file: " and the system's text for
// errno. And the one answer to a null pointer where a call needs a path or a record.
#pragma once

#include "colour-transfer/bitmap.h"

// BITMAP_ERROR_OPENING_FILE with errno EFAULT, as the kernel's open answers a null path.
BitmapStatus refuse_null_pointer();

[[noreturn]] void fatal_error(const char* message);
[[noreturn]] void report_open_error();
// Reports a failed status as its wrapper must: open failures through report_open_error, the rest
// through fatal_error.
[[noreturn]] void report_status(BitmapStatus status);
