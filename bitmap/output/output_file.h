// output_file.h - writing a file to a path without losing what was there. Knows nothing of
// bitmaps: it chooses how the path is written (output_file.cpp lists the cases) and hands the
// open file to the content, which writes its bytes.
#pragma once

#include "output/output_content.h"
#include "output/output_path.h"

#include <cstdint>

// Writes the content to the path, read before the caller opened any file of its own. Returns
// BITMAP_OK, BITMAP_ERROR_OPENING_FILE, BITMAP_ERROR_WRITING_FILE or the content's own status,
// with the system's reason in errno. A descriptor path whose descriptor was not handed over is
// BITMAP_ERROR_OPENING_FILE with EBADF.
BitmapStatus write_output_file(const OutputPath& path, const OutputContent* content);
