// image.h - an opened input: its file, its layout and where its rows lie; the bytes a span of
// its rows takes, and the direction in which its picture rows advance.
#pragma once

#include "base/input_file.h"
#include "codec/layout.h"

#include <cstdint>

// An opened input, with where its rows lie.
struct InputImage {
    InputFile file;
    Layout layout;
    uint64_t stride = 0;
    uint32_t bytes_per_pixel = 0;

    uint64_t row_start(uint64_t stored) const { return ::row_start(&layout, stored); }
    // The bytes of a row before pixel x, and those that pixels 0 .. x - 1 reach into.
    uint64_t bytes_before(uint64_t x) const { return x * layout.bits_per_pixel / 8; }
    uint64_t bytes_through(uint64_t x) const { return (x * layout.bits_per_pixel + 7) / 8; }
    // Stored as 24- or 32-bit pixels, which the kernels of direct_rows.h take directly.
    bool direct() const { return layout.kind == PixelKind::direct; }
};

// The bytes of stored rows row_a .. row_b (in either order) from pixel first_pixel of the lower
// row to the end of pixel end_pixel - 1 of the higher; with the higher row's fill where
// `with_fill` and the span reaches the end of the row.
struct ByteSpan {
    uint64_t start;
    uint64_t end;
};
ByteSpan rows_span(const InputImage& image, uint64_t row_a, uint64_t row_b, uint64_t first_pixel,
                   uint64_t end_pixel, bool with_fill);

// The direction in which picture rows advance through a file's stored rows, in bytes.
int64_t row_step(const InputImage& image);

// Opens `path` for reading, of any size, and reads and checks its header under `rules`. On
// failure nothing is left open, and the system's reason is in errno for the open and read
// failures.
BitmapStatus open_image(const char* path, HeaderRules rules, InputImage* image);
