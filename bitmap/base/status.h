// status.h - the process exits of the calls that end the process on a failure. fatal_error
// prints the message; report_open_error prints "Error opening file: " and the system's text for
// errno.
#pragma once

#include "colour-transfer/bitmap.h"

[[noreturn]] void fatal_error(const char* message);
[[noreturn]] void report_open_error();
// Reports a failed status as its wrapper must: open failures through report_open_error, the rest
// through fatal_error.
[[noreturn]] void report_status(BitmapStatus status);
