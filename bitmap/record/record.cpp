// The record: loading a file whole and decoding it, pixel access, saving, copy and release.
#include "colour-transfer/bitmap.h"

#include "base/descriptor_io.h"
#include "base/input_file.h"
#include "base/status.h"
#include "base/threads.h"
#include "output/output_file.h"
#include "record/large_buffer.h"
#include "record/record_codec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Bands of a file are read in blocks of this size, so that each band's part of the buffer
// starts on a page.
constexpr uint64_t read_block = uint64_t{1} << 20;

BitmapStatus decode_pixels(Bitmap* bitmap);
bool read_whole(int fd, uint8_t* buffer, uint64_t size);

} // namespace

// *out stays null until the record is complete, so a caller never sees a half-loaded one. Each
// failing stage releases what the stages before it acquired and returns its own status.
BitmapStatus bitmap_try_load(const char* path, Bitmap** out) {
    if (out == nullptr)
        return refuse_null_pointer();
    *out = nullptr;
    if (path == nullptr)
        return refuse_null_pointer();
    InputFile input;
    if (const BitmapStatus status = open_input(path, record_max_file_size, &input))
        return status;
    Descriptor file(input.fd);
    const uint64_t size = input.size;

    uint8_t* file_bytes = buffer_allocate(size);
    if (file_bytes == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    const bool read_ok = read_whole(file.fd, file_bytes, size);
    // Closing the file may overwrite errno, so the read's reason is kept before the close.
    const int read_reason = errno;
    // Closed whether or not the read succeeded; a failed close fails the load too.
    const bool close_ok = file.close_checked();
    if (!read_ok || !close_ok) {
        // A failed read explains more than a failed close, so its reason wins. It is put back
        // after the release, which may itself change errno.
        const int reason = read_ok ? errno : read_reason;
        buffer_release(file_bytes, size);
        errno = reason;
        return BITMAP_ERROR_READING_FILE;
    }

    Layout layout;
    // Parsed before the record is allocated, so a refused header leaves just the file buffer to
    // release.
    if (const BitmapStatus status = read_header(file_bytes, size, record_max_pixels, &layout)) {
        buffer_release(file_bytes, size);
        return status;
    }
    auto* bitmap = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (bitmap == nullptr) {
        buffer_release(file_bytes, size);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    *bitmap = {};
    set_layout(bitmap, layout);
    // This is also the size later passed to buffer_release, which picks unmapping or free by it,
    // so it must equal the allocated size.
    bitmap->file_size = static_cast<uint32_t>(size);
    bitmap->file_bytes = file_bytes;
    bitmap->pixels = nullptr;
    // The record owns file_bytes by now, so bitmap_free releases everything, whether or not the
    // pixel buffer was obtained.
    if (const BitmapStatus status = decode_pixels(bitmap)) {
        bitmap_free(bitmap);
        return status;
    }
    *out = bitmap;
    return BITMAP_OK;
}

Bitmap* bitmap_load(const char* path) {
    Bitmap* bitmap = nullptr;
    if (const BitmapStatus status = bitmap_try_load(path, &bitmap))
        report_status(status);
    return bitmap;
}

// ---- Saving ----

namespace {

// A borrowed view of the record's file buffer, handed to write_buffer through its untyped context
// pointer; it frees nothing.
struct FileBytes {
    const uint8_t* bytes;
    uint64_t size;
};

// The file's bytes, written with one call from the calling thread: writing parts of it from
// several threads measured no faster.
BitmapStatus write_buffer(void* context, const OutputFile* output) {
    const FileBytes* buffer = static_cast<const FileBytes*>(context);
    return output_write(output, buffer->bytes, buffer->size, 0) ? BITMAP_OK
                                                                : BITMAP_ERROR_WRITING_FILE;
}

} // namespace

// Pixel edits reach file_bytes here, encoded in place before the write, so the record's file bytes
// change even when the write then fails. Headers and row fill go out as they were loaded.
BitmapStatus bitmap_try_save(Bitmap* bitmap, const char* path) {
    if (bitmap == nullptr || path == nullptr)
        return refuse_null_pointer();
    const OutputPath output = read_output_path(path);
    for_each_channel(bitmap, encode_channel);
    FileBytes buffer{bitmap->file_bytes, bitmap->file_size};
    const OutputContent content{bitmap->file_size, write_buffer, &buffer, false, nullptr};
    return write_output_file(output, &content);
}

void bitmap_save(Bitmap* bitmap, const char* path) {
    if (const BitmapStatus status = bitmap_try_save(bitmap, path))
        report_status(status);
}

// ---- Access, copy and release ----

uint32_t bitmap_width(const Bitmap* bitmap) {
    return bitmap == nullptr ? 0 : bitmap->width;
}
uint32_t bitmap_height(const Bitmap* bitmap) {
    return bitmap == nullptr ? 0 : bitmap->height;
}
uint32_t bitmap_depth(const Bitmap* bitmap) {
    return bitmap == nullptr ? 0 : bitmap->bits_per_pixel;
}

// Coordinates outside the picture read as 0, 0, 0, like a null record.
void bitmap_get_pixel(const Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t* red, uint8_t* green,
                      uint8_t* blue) {
    // A null record has no pixel; a null channel is not asked for.
    static constexpr uint8_t none[3] = {0, 0, 0};
    const uint8_t* pixel = none;
    // Four bytes a pixel, rows without fill: at width 100, pixel (5, 2) starts at (2 * 100 + 5) *
    // 4 = 820. The 64-bit product matters because pixel 2^30 already starts at byte 2^32.
    if (bitmap != nullptr && x < bitmap->width && y < bitmap->height)
        pixel = bitmap->pixels + (uint64_t{y} * bitmap->width + x) * 4;
    if (red != nullptr)
        *red = pixel[0];
    if (green != nullptr)
        *green = pixel[1];
    if (blue != nullptr)
        *blue = pixel[2];
}

// Out-of-range coordinates are ignored. The fourth byte is left alone, and file_bytes keeps the
// old colour until a save encodes it.
void bitmap_set_pixel(Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t red, uint8_t green,
                      uint8_t blue) {
    if (bitmap == nullptr || x >= bitmap->width || y >= bitmap->height)
        return;
    uint8_t* pixel = bitmap->pixels + (uint64_t{y} * bitmap->width + x) * 4;
    pixel[0] = red;
    pixel[1] = green;
    pixel[2] = blue;
}

BitmapStatus bitmap_try_copy(const Bitmap* bitmap, Bitmap** out) {
    if (out == nullptr)
        return refuse_null_pointer();
    *out = nullptr;
    if (bitmap == nullptr)
        return refuse_null_pointer();
    auto* copy = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (copy == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    *copy = *bitmap;
    const uint64_t pixel_bytes = uint64_t{bitmap->width} * bitmap->height * 4;
    // The struct assignment left the source's pointers in the copy. Both are replaced before
    // either is tested, so that bitmap_free on the failure path cannot release the source's
    // buffers.
    copy->file_bytes = buffer_allocate(bitmap->file_size);
    copy->pixels = buffer_allocate(pixel_bytes);
    if (copy->file_bytes == nullptr || copy->pixels == nullptr) {
        bitmap_free(copy);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    std::memcpy(copy->file_bytes, bitmap->file_bytes, bitmap->file_size);
    std::memcpy(copy->pixels, bitmap->pixels, pixel_bytes);
    *out = copy;
    return BITMAP_OK;
}

Bitmap* bitmap_copy(const Bitmap* bitmap) {
    Bitmap* copy = nullptr;
    if (const BitmapStatus status = bitmap_try_copy(bitmap, &copy))
        report_status(status);
    return copy;
}

void bitmap_free(Bitmap* bitmap) {
    if (bitmap == nullptr)
        return;
    // The size is recomputed, so width and height must not change after allocation. Where large
    // buffers are mapped, 1024 x 1024 pixels give exactly 4 MiB and are unmapped, while 1024 x
    // 1023 go to free.
    buffer_release(bitmap->pixels, uint64_t{bitmap->width} * bitmap->height * 4);
    bitmap->pixels = nullptr;
    buffer_release(bitmap->file_bytes, bitmap->file_size);
    bitmap->file_bytes = nullptr;
    std::free(bitmap);
}

namespace {

// Allocates the pixel buffer and fills it from file_bytes.
BitmapStatus decode_pixels(Bitmap* bitmap) {
    // On failure pixels is null and the caller still owns the record.
    bitmap->pixels = buffer_allocate(uint64_t{bitmap->width} * bitmap->height * 4);
    if (bitmap->pixels == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    for_each_channel(bitmap, decode_channel);
    return BITMAP_OK;
}

// Reads the whole file into a fresh buffer, in bands read side by side; each band makes its
// part of the buffer resident in bulk before reading into it.
bool read_whole(int fd, uint8_t* buffer, uint64_t size) {
    // Rounded up, so a short tail gets a block: 2.5 MiB makes 3 blocks, the last cut to 0.5 MiB by
    // the min below.
    const uint64_t blocks = (size + read_block - 1) / read_block;
    // errno belongs to each thread, so a band's reason is carried back through this atomic; 0
    // means no band failed.
    std::atomic<int> failure{0};
    for_each_band(blocks, band_count(blocks, size), [&](uint64_t first, uint64_t end) {
        const uint64_t from = first * read_block;
        const uint64_t to = std::min(size, end * read_block);
        buffer_populate(buffer, size, from, to);
        if (!read_exactly(fd, buffer + from, to - from, from)) {
            int none = 0;
            // Stored just while failure is still 0, so the first reason recorded stays. A failure
            // that left errno at 0 becomes EIO, since 0 would pass for success.
            failure.compare_exchange_strong(none, errno != 0 ? errno : EIO);
        }
    });
    if (failure != 0) {
        errno = failure;
        return false;
    }
    return true;
}

} // namespace
