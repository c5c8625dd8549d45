// Loading, validation, the pixel array walk, pixel access, copy and release.
#include "bitmap_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

uint32_t read_le(uint32_t count, uint32_t offset, const uint8_t* bytes) {
    uint32_t value = 0;
    for (uint32_t i = count; i-- > 0;)
        value = (value << 8) | bytes[offset + i];
    return value;
}

// ---- The walk over the pixel array ----

namespace {

// Channel k of a file pixel (blue, green, red, alpha) is byte buffer_channel[k] of a buffer pixel.
constexpr uint32_t buffer_channel[4] = {2, 1, 0, 3};

// Any other visitor: called through its pointer.
void walk_pixel_array(Bitmap* bitmap, ChannelVisitor visit) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint32_t stride =
        static_cast<uint32_t>(row_stride(bitmap->bits_per_pixel, bitmap->width));
    for (uint32_t y = 0; y < bitmap->height; ++y) {
        const uint32_t row_index = y * bitmap->width;
        const uint32_t row_position = bitmap->pixel_offset + y * stride;
        for (uint32_t x = 0; x < bitmap->width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(bitmap, row_index + x, row_position + x * bytes_per_pixel, k);
    }
}

// The walk, specialised for a depth and a visitor known at compile time, so that the visitor is
// inlined and the loop over a row vectorises. Each row is handed to the visitor as a view of the
// record whose two buffers start at that row, so that index and position are small offsets
// within the row: the visitor's addresses are the same, but the compiler can see that they
// advance by a fixed step and never wrap.
template <uint32_t bytes_per_pixel, ChannelVisitor visit>
[[gnu::always_inline]] inline void walk_pixel_array(Bitmap* bitmap) {
    // The visitors write through byte pointers, which may alias anything; private copies of the
    // record let the compiler keep its fields in registers.
    const Bitmap view = *bitmap;
    const uint64_t stride = row_stride(view.bits_per_pixel, view.width);
    // A loaded record always passes this test; made here, it lets the compiler prove that
    // x * bytes_per_pixel does not wrap.
    if (view.width > max_row_bits / (uint64_t{bytes_per_pixel} * 8)) {
        walk_pixel_array(bitmap, visit);
        return;
    }
    for (uint32_t y = 0; y < view.height; ++y) {
        Bitmap row = view;
        row.file_bytes = view.file_bytes + view.pixel_offset + y * stride;
        row.pixels = view.pixels + uint64_t{y} * view.width * 4;
        for (uint32_t x = 0; x < view.width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(&row, x, x * bytes_per_pixel, k);
    }
}

} // namespace

void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    bitmap->pixels[uint64_t{index} * 4 + buffer_channel[k]] =
        bitmap->file_bytes[uint64_t{position} + k];
    // A 24-bit file has no fourth byte; clearing it with the last channel keeps the buffer
    // deterministic without a separate pass.
    if (k == 2 && bitmap->bits_per_pixel == 24)
        bitmap->pixels[uint64_t{index} * 4 + 3] = 0;
}

void encode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    bitmap->file_bytes[uint64_t{position} + k] =
        bitmap->pixels[uint64_t{index} * 4 + buffer_channel[k]];
}

namespace {

template <ChannelVisitor visit> [[gnu::always_inline]] inline void walk_by_depth(Bitmap* bitmap) {
    if (bitmap->bits_per_pixel == 32)
        walk_pixel_array<4, visit>(bitmap);
    else
        walk_pixel_array<3, visit>(bitmap);
}

#if defined(__x86_64__)
// The same walks compiled for AVX2 as well, and chosen at run time: moving 3-byte pixels to
// 4-byte ones needs byte shuffles that baseline x86-64 lacks, so that build runs them a byte at
// a time.
template <ChannelVisitor visit> [[gnu::target("avx2")]] void walk_by_depth_avx2(Bitmap* bitmap) {
    walk_by_depth<visit>(bitmap);
}
#endif

template <ChannelVisitor visit> void walk_fastest(Bitmap* bitmap) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        walk_by_depth_avx2<visit>(bitmap);
        return;
    }
#endif
    walk_by_depth<visit>(bitmap);
}

} // namespace

void for_each_channel(Bitmap* bitmap, ChannelVisitor visitor) {
    // An empty image has no pixels, however many rows it claims.
    if (bitmap->width == 0 || bitmap->height == 0)
        return;
    const bool known_depth = is_supported_depth(bitmap->bits_per_pixel);
    if (visitor == decode_channel && known_depth)
        walk_fastest<decode_channel>(bitmap);
    else if (visitor == encode_channel && known_depth)
        walk_fastest<encode_channel>(bitmap);
    else
        walk_pixel_array(bitmap, visitor);
}

void bitmap_decode(Bitmap* bitmap) {
    bitmap->pixels = buffer_allocate(uint64_t{bitmap->width} * bitmap->height * 4);
    if (bitmap->pixels == nullptr) {
        bitmap_free(bitmap);
        fatal_error("Not enough memory");
    }
    for_each_channel(bitmap, decode_channel);
}

// ---- Loading ----

namespace {

// All checks of the header, in one place and before any pixel memory is allocated. Fills the
// four fields of `fields` and returns nullptr, or returns the report for the first problem.
const char* find_header_problem(const uint8_t* bytes, uint64_t size, Bitmap* fields) {
    if (size < 2 || !is_bitmap_signature(bytes))
        return "Invalid file type";
    if (size < header_bytes_read)
        return "Invalid file header";
    fields->pixel_offset = header_pixel_offset(bytes);
    fields->width = header_width(bytes);
    fields->height = header_height(bytes);
    fields->bits_per_pixel = header_depth(bytes);
    if (!is_supported_depth(fields->bits_per_pixel))
        return "Invalid file depth";

    const uint64_t width = fields->width;
    const uint64_t height = fields->height;
    // A negative height (rows stored top-down) reads as a count of 2^31 or more.
    if (height > INT32_MAX)
        return "Invalid file dimensions";
    if (uint64_t{fields->bits_per_pixel} * width + 31 > max_row_bits)
        return "Invalid file dimensions";
    // Both factors are below 2^32, so the pixel count fits; the 4 is divided out first.
    if (width * height > max_pixel_buffer_size / 4)
        return "Invalid file dimensions";

    if (width != 0 && height != 0) {
        const uint64_t last_pixel_end =
            uint64_t{fields->pixel_offset} +
            (height - 1) * row_stride(fields->bits_per_pixel, fields->width) +
            width * (fields->bits_per_pixel / 8);
        if (last_pixel_end > size)
            return "Truncated pixel array";
    }
    return nullptr;
}

// Opens `path` and checks that it is a regular file of a size that can be loaded. Never blocks:
// a FIFO opened for reading would wait for a writer, so it is opened without blocking and then
// refused for what it is.
int open_input(const char* path, uint64_t* size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        report_open_error();
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        close(fd);
        fatal_error("There was a problem reading the file");
    }
    if (S_ISDIR(status.st_mode)) {
        close(fd);
        errno = EISDIR;
        report_open_error();
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        fatal_error("There was a problem reading the file");
    }
    if (static_cast<uint64_t>(status.st_size) > max_file_size) {
        close(fd);
        fatal_error("File too large");
    }
    *size = static_cast<uint64_t>(status.st_size);
    return fd;
}

// Reads exactly `size` bytes; fewer (the file shrank, or an I/O error) is a failure.
bool read_whole(int fd, uint8_t* buffer, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

} // namespace

Bitmap* bitmap_load(const char* path) {
    uint64_t size = 0;
    const int fd = open_input(path, &size);

    uint8_t* file_bytes = buffer_allocate(size);
    if (file_bytes == nullptr) {
        close(fd);
        fatal_error("Not enough memory");
    }
    const bool read_ok = read_whole(fd, file_bytes, size);
    const bool close_ok = close(fd) == 0;
    if (!read_ok || !close_ok) {
        buffer_release(file_bytes, size);
        fatal_error("There was a problem reading the file");
    }

    Bitmap fields{};
    if (const char* problem = find_header_problem(file_bytes, size, &fields)) {
        buffer_release(file_bytes, size);
        fatal_error(problem);
    }

    auto* bitmap = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (bitmap == nullptr) {
        buffer_release(file_bytes, size);
        fatal_error("Not enough memory");
    }
    *bitmap = fields;
    bitmap->file_size = static_cast<uint32_t>(size);
    bitmap->file_bytes = file_bytes;
    bitmap->pixels = nullptr;
    bitmap_decode(bitmap);
    return bitmap;
}

// ---- Access, copy and release ----

uint32_t bitmap_width(const Bitmap* bitmap) {
    return bitmap->width;
}
uint32_t bitmap_height(const Bitmap* bitmap) {
    return bitmap->height;
}
uint32_t bitmap_depth(const Bitmap* bitmap) {
    return bitmap->bits_per_pixel;
}

void bitmap_get_pixel(const Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t* red, uint8_t* green,
                      uint8_t* blue) {
    if (x >= bitmap->width || y >= bitmap->height) {
        *red = *green = *blue = 0;
        return;
    }
    const uint8_t* pixel = bitmap->pixels + (uint64_t{y} * bitmap->width + x) * 4;
    *red = pixel[0];
    *green = pixel[1];
    *blue = pixel[2];
}

void bitmap_set_pixel(Bitmap* bitmap, uint32_t x, uint32_t y, uint8_t red, uint8_t green,
                      uint8_t blue) {
    if (x >= bitmap->width || y >= bitmap->height)
        return;
    uint8_t* pixel = bitmap->pixels + (uint64_t{y} * bitmap->width + x) * 4;
    pixel[0] = red;
    pixel[1] = green;
    pixel[2] = blue;
}

Bitmap* bitmap_copy(const Bitmap* bitmap) {
    auto* copy = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (copy == nullptr)
        fatal_error("Not enough memory");
    *copy = *bitmap;
    const uint64_t pixel_bytes = uint64_t{bitmap->width} * bitmap->height * 4;
    copy->file_bytes = buffer_allocate(bitmap->file_size);
    copy->pixels = buffer_allocate(pixel_bytes);
    if (copy->file_bytes == nullptr || copy->pixels == nullptr) {
        bitmap_free(copy);
        fatal_error("Not enough memory");
    }
    std::memcpy(copy->file_bytes, bitmap->file_bytes, bitmap->file_size);
    std::memcpy(copy->pixels, bitmap->pixels, pixel_bytes);
    return copy;
}

void bitmap_free(Bitmap* bitmap) {
    if (bitmap == nullptr)
        return;
    buffer_release(bitmap->pixels, uint64_t{bitmap->width} * bitmap->height * 4);
    bitmap->pixels = nullptr;
    buffer_release(bitmap->file_bytes, bitmap->file_size);
    bitmap->file_bytes = nullptr;
    std::free(bitmap);
}
