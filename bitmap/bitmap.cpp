// Loading, validation, the pixel array walk, pixel access, copy and release.
#include "bitmap_format.h"

#include "bands.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

uint32_t read_le(uint32_t count, uint32_t offset, const uint8_t* bytes) {
    uint32_t value = 0;
    for (uint32_t i = count; i-- > 0;)
        value = (value << 8) | bytes[offset + i];
    return value;
}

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
};
static_assert(std::size(status_texts) == BITMAP_NOT_ENOUGH_MEMORY + 1, "one text for every status");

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

// ---- The header ----

namespace {

// What a header size says about the fields that follow it.
enum class Compressions {
    none_only,       // no field, or one where other values mean other codings
    masks_undefined, // 0; bit fields would have no defined place for their masks
    masks_at_54,     // 0, 3 and 6, with the masks at byte 54
};

// One row per accepted kind of information header.
struct HeaderKind {
    uint32_t smallest_size;
    uint32_t largest_size;
    uint32_t fields_end;      // the file must hold the fields up to here
    uint32_t dimension_bytes; // width and height: 2 bytes unsigned, or 4 bytes signed
    uint32_t width_at;
    uint32_t height_at;
    uint32_t depth_at;
    bool has_compression; // a compression field at 30
    Compressions compressions;
};

constexpr HeaderKind header_kinds[] = {
    // OS/2 1.x core header.
    {12, 12, core_fields_end, 2, 18, 20, 24, false, Compressions::none_only},
    // OS/2 2.x headers, which may stop before the compression field; their compression 3 and 4
    // mean Huffman and RLE24.
    {16, 19, info_fields_end, 4, 18, 22, 28, false, Compressions::none_only},
    {20, 39, info_fields_end, 4, 18, 22, 28, true, Compressions::none_only},
    {64, 64, info_fields_end, 4, 18, 22, 28, true, Compressions::none_only},
    // The Windows information header; its masks follow it.
    {40, 40, info_fields_end, 4, 18, 22, 28, true, Compressions::masks_at_54},
    {41, 51, info_fields_end, 4, 18, 22, 28, true, Compressions::masks_undefined},
    // Version 2 and later headers, with the masks inside them.
    {52, UINT32_MAX, info_fields_end, 4, 18, 22, 28, true, Compressions::masks_at_54},
};

const HeaderKind* find_header_kind(uint32_t info_size) {
    for (const HeaderKind& kind : header_kinds)
        if (info_size >= kind.smallest_size && info_size <= kind.largest_size)
            return &kind;
    return nullptr;
}

// The lowest bit of an 8-bit-wide contiguous mask within a pixel of `depth` bits, or -1.
int colour_mask_shift(uint32_t mask, uint32_t depth) {
    if (mask == 0)
        return -1;
    const int shift = std::countr_zero(mask);
    if ((mask >> shift) != (1u << colour_bits) - 1)
        return -1;
    if (static_cast<uint32_t>(shift) + colour_bits > depth)
        return -1;
    return shift;
}

void set_standard_layout(Bitmap* layout) {
    // Blue in the lowest byte, then green, then red.
    layout->colour_shift[0] = 16;
    layout->colour_shift[1] = 8;
    layout->colour_shift[2] = 0;
    std::copy(std::begin(standard_buffer_byte), std::end(standard_buffer_byte),
              layout->buffer_byte);
    layout->byte_aligned = 1;
}

BitmapStatus read_masks(const uint8_t* bytes, uint64_t size, uint32_t info_size,
                        uint32_t compression, Bitmap* layout) {
    const bool has_alpha = info_size >= 56 || compression == compression_alpha_bit_fields;
    const uint64_t masks_end = masks_offset + (has_alpha ? 16 : 12);
    if (masks_end > size)
        return BITMAP_UNSUPPORTED_COLOUR_MASKS;
    uint32_t masks[3];
    int shifts[3];
    for (uint32_t c = 0; c < 3; ++c) {
        masks[c] = read_le(4, masks_offset + 4 * c, bytes);
        shifts[c] = colour_mask_shift(masks[c], layout->bits_per_pixel);
        if (shifts[c] < 0)
            return BITMAP_UNSUPPORTED_COLOUR_MASKS;
    }
    const uint32_t alpha = has_alpha ? read_le(4, masks_offset + 12, bytes) : 0;
    if ((masks[0] & masks[1]) != 0 || (masks[0] & masks[2]) != 0 || (masks[1] & masks[2]) != 0 ||
        (alpha & (masks[0] | masks[1] | masks[2])) != 0)
        return BITMAP_UNSUPPORTED_COLOUR_MASKS;

    bool aligned = true;
    for (uint32_t c = 0; c < 3; ++c) {
        layout->colour_shift[c] = static_cast<uint8_t>(shifts[c]);
        aligned = aligned && shifts[c] % 8 == 0;
    }
    layout->byte_aligned = aligned ? 1 : 0;
    for (uint8_t& byte : layout->buffer_byte)
        byte = no_buffer_byte;
    if (aligned) {
        // The pixel byte no colour names (alpha, or unused) goes to the fourth buffer byte.
        for (uint32_t k = 0; k < layout->bits_per_pixel / 8; ++k)
            layout->buffer_byte[k] = fourth_buffer_byte;
        for (uint8_t c = 0; c < 3; ++c)
            layout->buffer_byte[shifts[c] / 8] = c;
    }
    return BITMAP_OK;
}

} // namespace

BitmapStatus read_header(const uint8_t* bytes, uint64_t size, Bitmap* layout) {
    if (size < 2 || !is_bitmap_signature(bytes))
        return BITMAP_INVALID_FILE_TYPE;
    if (size < header_size_field_end)
        return BITMAP_INVALID_FILE_HEADER;
    const uint32_t info_size = header_info_size(bytes);
    const HeaderKind* kind = find_header_kind(info_size);
    if (kind == nullptr || size < kind->fields_end)
        return BITMAP_INVALID_FILE_HEADER;

    layout->pixel_offset = header_pixel_offset(bytes);
    const uint32_t raw_width = read_le(kind->dimension_bytes, kind->width_at, bytes);
    const uint32_t raw_height = read_le(kind->dimension_bytes, kind->height_at, bytes);
    layout->bits_per_pixel = read_le(2, kind->depth_at, bytes);
    if (!is_supported_depth(layout->bits_per_pixel))
        return BITMAP_INVALID_FILE_DEPTH;

    // A file that ends inside the compression field can hold no compressed data; it counts as 0.
    const uint32_t compression = kind->has_compression && size >= compression_field_end
                                     ? header_compression(bytes)
                                     : compression_none;
    set_standard_layout(layout);
    if (compression != compression_none) {
        const bool bit_fields =
            compression == compression_bit_fields || compression == compression_alpha_bit_fields;
        if (!bit_fields || kind->compressions == Compressions::none_only)
            return BITMAP_UNSUPPORTED_COMPRESSION;
        if (kind->compressions == Compressions::masks_undefined)
            return BITMAP_UNSUPPORTED_COLOUR_MASKS;
        if (const BitmapStatus status = read_masks(bytes, size, info_size, compression, layout))
            return status;
    }

    // A 4-byte height is signed: negative for rows stored top row first. -2^31 has no positive
    // count.
    layout->top_down = 0;
    uint64_t height = raw_height;
    if (kind->dimension_bytes == 4 && raw_height > INT32_MAX) {
        if (raw_height == 0x80000000u)
            return BITMAP_INVALID_FILE_DIMENSIONS;
        height = (~uint64_t{raw_height} + 1) & UINT32_MAX;
        layout->top_down = 1;
    }
    const uint64_t width = raw_width;
    // A width of 2^31 or more (negative, as the format reads it) fails this too.
    if (uint64_t{layout->bits_per_pixel} * width + 31 > max_row_bits)
        return BITMAP_INVALID_FILE_DIMENSIONS;
    // Both factors are below 2^32, so the pixel count fits in 64 bits; the 4 is divided out first.
    if (width * height > max_pixel_buffer_size / 4)
        return BITMAP_INVALID_FILE_DIMENSIONS;
    layout->width = raw_width;
    layout->height = static_cast<uint32_t>(height);

    if (width != 0 && height != 0) {
        const uint64_t last_pixel_end =
            uint64_t{layout->pixel_offset} +
            (height - 1) * row_stride(layout->bits_per_pixel, raw_width) +
            width * (layout->bits_per_pixel / 8);
        if (last_pixel_end > size)
            return BITMAP_TRUNCATED_PIXEL_ARRAY;
    }
    return BITMAP_OK;
}

// ---- The walk over the pixel array ----

namespace {

// The bytes that a pixel of this depth has follow the standard order.
bool is_standard_mapping(const Bitmap* bitmap) {
    return bitmap->byte_aligned != 0 &&
           std::equal(bitmap->buffer_byte, bitmap->buffer_byte + bitmap->bits_per_pixel / 8,
                      standard_buffer_byte);
}

// Any visitor, called through its pointer, over picture rows first_row .. end_row - 1.
void walk_rows(Bitmap* bitmap, ChannelVisitor visit, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint32_t stride =
        static_cast<uint32_t>(row_stride(bitmap->bits_per_pixel, bitmap->width));
    for (uint32_t y = first_row; y < end_row; ++y) {
        const uint32_t row_index = y * bitmap->width;
        const uint32_t row_position = bitmap->pixel_offset + stored_row(bitmap, y) * stride;
        for (uint32_t x = 0; x < bitmap->width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(bitmap, row_index + x, row_position + x * bytes_per_pixel, k);
    }
}

void decode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    bitmap->pixels[uint64_t{index} * 4 + standard_buffer_byte[k]] =
        bitmap->file_bytes[uint64_t{position} + k];
    if (k == 2 && bitmap->bits_per_pixel == 24)
        bitmap->pixels[uint64_t{index} * 4 + 3] = 0;
}

// The fourth byte of a 32-bit pixel is kept as the file has it. Byte stores that skip every
// fourth byte do not vectorise, so on a little-endian machine a 32-bit pixel is rewritten as one
// word, at its first byte, with its fourth byte read back from the file.
void encode_standard(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    uint8_t* pixel = bitmap->file_bytes + uint64_t{position};
    const uint8_t* colours = bitmap->pixels + uint64_t{index} * 4;
    if (std::endian::native == std::endian::little && bitmap->bits_per_pixel == 32) {
        if (k == 0) {
            // Buffer red, green, blue, fourth as a word; the file wants blue, green, red.
            uint32_t word = 0;
            uint32_t colour = 0;
            std::memcpy(&word, pixel, 4);
            std::memcpy(&colour, colours, 4);
            word = (word & 0xFF000000u) | (colour & 0xFFu) << 16 | (colour & 0xFF00u) |
                   (colour >> 16 & 0xFFu);
            std::memcpy(pixel, &word, 4);
        }
        return;
    }
    if (standard_buffer_byte[k] != fourth_buffer_byte)
        pixel[k] = colours[standard_buffer_byte[k]];
}

// The walk, specialised for a depth and a visitor known at compile time, so that the visitor is
// inlined and the loop over a row vectorises. Each row is handed to the visitor as a view of the
// record whose two buffers start at that row, so that index and position are small offsets
// within the row: the visitor's addresses are the same, but the compiler can see that they
// advance by a fixed step and never wrap.
template <uint32_t bytes_per_pixel, ChannelVisitor visit>
[[gnu::always_inline]] inline void walk_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    // The visitors write through byte pointers, which may alias anything; private copies of the
    // record let the compiler keep its fields in registers.
    const Bitmap view = *bitmap;
    const uint64_t stride = row_stride(view.bits_per_pixel, view.width);
    // A loaded record always passes this test; made here, it lets the compiler prove that
    // x * bytes_per_pixel does not wrap.
    if (view.width > max_row_bits / (uint64_t{bytes_per_pixel} * 8)) {
        walk_rows(bitmap, visit, first_row, end_row);
        return;
    }
    for (uint32_t y = first_row; y < end_row; ++y) {
        Bitmap row = view;
        row.file_bytes = view.file_bytes + view.pixel_offset + stored_row(&view, y) * stride;
        row.pixels = view.pixels + uint64_t{y} * view.width * 4;
        for (uint32_t x = 0; x < view.width; ++x)
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                visit(&row, x, x * bytes_per_pixel, k);
    }
}

template <ChannelVisitor visit>
[[gnu::always_inline]] inline void walk_by_depth(Bitmap* bitmap, uint32_t first_row,
                                                 uint32_t end_row) {
    if (bitmap->bits_per_pixel == 32)
        walk_rows<4, visit>(bitmap, first_row, end_row);
    else
        walk_rows<3, visit>(bitmap, first_row, end_row);
}

#if defined(__x86_64__)
// The same walks compiled for AVX2 as well, and chosen at run time: moving 3-byte pixels to
// 4-byte ones needs byte shuffles that baseline x86-64 lacks, so that build runs them a byte at
// a time.
template <ChannelVisitor visit>
[[gnu::target("avx2")]] void walk_by_depth_avx2(Bitmap* bitmap, uint32_t first_row,
                                                uint32_t end_row) {
    walk_by_depth<visit>(bitmap, first_row, end_row);
}
#endif

template <ChannelVisitor visit>
void walk_fastest(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        walk_by_depth_avx2<visit>(bitmap, first_row, end_row);
        return;
    }
#endif
    walk_by_depth<visit>(bitmap, first_row, end_row);
}

// Layouts whose colour masks lie off byte boundaries: each pixel is read as one little-endian
// number and its colours taken out, or put back under their masks, bit for bit. Bits outside
// the three masks are never changed.
void decode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint64_t stride = row_stride(bitmap->bits_per_pixel, bitmap->width);
    for (uint32_t y = first_row; y < end_row; ++y) {
        const uint8_t* file_row =
            bitmap->file_bytes + bitmap->pixel_offset + stored_row(bitmap, y) * stride;
        uint8_t* buffer_row = bitmap->pixels + uint64_t{y} * bitmap->width * 4;
        for (uint64_t x = 0; x < bitmap->width; ++x) {
            const uint32_t word =
                read_le(bytes_per_pixel, static_cast<uint32_t>(x * bytes_per_pixel), file_row);
            for (uint32_t c = 0; c < 3; ++c)
                buffer_row[x * 4 + c] = static_cast<uint8_t>(word >> bitmap->colour_shift[c]);
            buffer_row[x * 4 + 3] = 0;
        }
    }
}

void encode_shifted_rows(Bitmap* bitmap, uint32_t first_row, uint32_t end_row) {
    const uint32_t bytes_per_pixel = bitmap->bits_per_pixel >> 3;
    const uint64_t stride = row_stride(bitmap->bits_per_pixel, bitmap->width);
    for (uint32_t y = first_row; y < end_row; ++y) {
        uint8_t* file_row =
            bitmap->file_bytes + bitmap->pixel_offset + stored_row(bitmap, y) * stride;
        const uint8_t* buffer_row = bitmap->pixels + uint64_t{y} * bitmap->width * 4;
        for (uint64_t x = 0; x < bitmap->width; ++x) {
            uint8_t* pixel = file_row + x * bytes_per_pixel;
            uint32_t word = read_le(bytes_per_pixel, 0, pixel);
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t mask = uint32_t{0xFF} << bitmap->colour_shift[c];
                word =
                    (word & ~mask) | (uint32_t{buffer_row[x * 4 + c]} << bitmap->colour_shift[c]);
            }
            for (uint32_t k = 0; k < bytes_per_pixel; ++k)
                pixel[k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
}

} // namespace

void decode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    const uint8_t m = bitmap->buffer_byte[k];
    if (m != no_buffer_byte)
        bitmap->pixels[uint64_t{index} * 4 + m] = bitmap->file_bytes[uint64_t{position} + k];
    // A 24-bit pixel has no fourth byte; clearing it with the last byte keeps the buffer
    // deterministic without a separate pass.
    if (k == 2 && bitmap->bits_per_pixel == 24)
        bitmap->pixels[uint64_t{index} * 4 + 3] = 0;
}

void encode_channel(Bitmap* bitmap, uint32_t index, uint32_t position, uint32_t k) {
    const uint8_t m = bitmap->buffer_byte[k];
    // Only colour bytes go back: the fourth buffer byte is a copy for reading.
    if (m < fourth_buffer_byte)
        bitmap->file_bytes[uint64_t{position} + k] = bitmap->pixels[uint64_t{index} * 4 + m];
}

namespace {

// The whole walk over picture rows first_row .. end_row - 1, on the fastest path that gives the
// visitor's bytes.
void walk_band(Bitmap* bitmap, ChannelVisitor visitor, uint32_t first_row, uint32_t end_row) {
    const bool ours = visitor == decode_channel || visitor == encode_channel;
    const bool known_depth = is_supported_depth(bitmap->bits_per_pixel);
    if (ours && known_depth && bitmap->byte_aligned == 0) {
        if (visitor == decode_channel)
            decode_shifted_rows(bitmap, first_row, end_row);
        else
            encode_shifted_rows(bitmap, first_row, end_row);
    } else if (ours && known_depth && is_standard_mapping(bitmap)) {
        if (visitor == decode_channel)
            walk_fastest<decode_standard>(bitmap, first_row, end_row);
        else
            walk_fastest<encode_standard>(bitmap, first_row, end_row);
    } else {
        walk_rows(bitmap, visitor, first_row, end_row);
    }
}

} // namespace

void for_each_channel(Bitmap* bitmap, ChannelVisitor visitor) {
    // An empty image has no pixels, however many rows it claims.
    if (bitmap->width == 0 || bitmap->height == 0)
        return;
    // Any other visitor may keep state of its own, so it is called from this thread alone.
    if (visitor != decode_channel && visitor != encode_channel) {
        walk_band(bitmap, visitor, 0, bitmap->height);
        return;
    }
    // Bands of rows touch rows of their own in both buffers, so they run side by side. The
    // decoder fills a pixel buffer that has never been touched: each band makes its part
    // resident in bulk first.
    const uint64_t pixel_bytes = uint64_t{bitmap->width} * bitmap->height * 4;
    const uint64_t row_bytes = uint64_t{bitmap->width} * 4;
    const uint64_t file_bytes = row_stride(bitmap->bits_per_pixel, bitmap->width) * bitmap->height;
    const bool decoding = visitor == decode_channel;
    for_each_band(
        bitmap->height, band_count(bitmap->height, pixel_bytes + file_bytes),
        [&](uint64_t first, uint64_t end) {
            if (decoding)
                buffer_populate(bitmap->pixels, pixel_bytes, first * row_bytes, end * row_bytes);
            walk_band(bitmap, visitor, static_cast<uint32_t>(first), static_cast<uint32_t>(end));
        });
}

BitmapStatus bitmap_decode(Bitmap* bitmap) {
    bitmap->pixels = buffer_allocate(uint64_t{bitmap->width} * bitmap->height * 4);
    if (bitmap->pixels == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    for_each_channel(bitmap, decode_channel);
    return BITMAP_OK;
}

// ---- Loading ----

namespace {

// Opens `path` and checks that it is a regular file of a size that can be loaded. Never blocks:
// a FIFO opened for reading would wait for a writer, so it is opened without blocking and then
// refused for what it is.
BitmapStatus open_input(const char* path, int* fd_out, uint64_t* size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A socket cannot be opened at all; it is not a file to read, like a FIFO.
        if (errno == ENXIO) {
            struct stat status {};
            if (stat(path, &status) == 0 && S_ISSOCK(status.st_mode))
                return BITMAP_ERROR_READING_FILE;
            errno = ENXIO;
        }
        return BITMAP_ERROR_OPENING_FILE;
    }
    struct stat status {};
    BitmapStatus problem = BITMAP_OK;
    const bool known = fstat(fd, &status) == 0;
    if (known && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        problem = BITMAP_ERROR_OPENING_FILE;
    } else if (!known || !S_ISREG(status.st_mode)) {
        problem = BITMAP_ERROR_READING_FILE;
    } else if (static_cast<uint64_t>(status.st_size) > max_file_size) {
        problem = BITMAP_FILE_TOO_LARGE;
    }
    if (problem != BITMAP_OK) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return problem;
    }
    *size = static_cast<uint64_t>(status.st_size);
    *fd_out = fd;
    return BITMAP_OK;
}

// Reads exactly `size` bytes at `offset`; fewer (the file shrank, or an I/O error) is a failure.
bool read_part(int fd, uint8_t* buffer, uint64_t size, uint64_t offset) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, buffer + done, std::min<uint64_t>(size - done, SSIZE_MAX),
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// Bands of a file are read in blocks of this size, so that each band's part of the buffer
// starts on a page.
constexpr uint64_t read_block = uint64_t{1} << 20;

// Reads the whole file into a fresh buffer, in bands read side by side; each band makes its
// part of the buffer resident in bulk before reading into it.
bool read_whole(int fd, uint8_t* buffer, uint64_t size) {
    const uint64_t blocks = (size + read_block - 1) / read_block;
    std::atomic<int> failure{0};
    for_each_band(blocks, band_count(blocks, size), [&](uint64_t first, uint64_t end) {
        const uint64_t from = first * read_block;
        const uint64_t to = std::min(size, end * read_block);
        buffer_populate(buffer, size, from, to);
        if (!read_part(fd, buffer + from, to - from, from)) {
            int none = 0;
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

BitmapStatus bitmap_try_load(const char* path, Bitmap** out) {
    *out = nullptr;
    int fd = -1;
    uint64_t size = 0;
    if (const BitmapStatus status = open_input(path, &fd, &size))
        return status;

    uint8_t* file_bytes = buffer_allocate(size);
    if (file_bytes == nullptr) {
        close(fd);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    const bool read_ok = read_whole(fd, file_bytes, size);
    const int read_reason = errno;
    const bool close_ok = close(fd) == 0;
    if (!read_ok || !close_ok) {
        const int reason = read_ok ? errno : read_reason;
        buffer_release(file_bytes, size);
        errno = reason;
        return BITMAP_ERROR_READING_FILE;
    }

    Bitmap layout{};
    if (const BitmapStatus status = read_header(file_bytes, size, &layout)) {
        buffer_release(file_bytes, size);
        return status;
    }
    auto* bitmap = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (bitmap == nullptr) {
        buffer_release(file_bytes, size);
        return BITMAP_NOT_ENOUGH_MEMORY;
    }
    *bitmap = layout;
    bitmap->file_size = static_cast<uint32_t>(size);
    bitmap->file_bytes = file_bytes;
    bitmap->pixels = nullptr;
    if (const BitmapStatus status = bitmap_decode(bitmap)) {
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

BitmapStatus bitmap_try_copy(const Bitmap* bitmap, Bitmap** out) {
    *out = nullptr;
    auto* copy = static_cast<Bitmap*>(std::malloc(sizeof(Bitmap)));
    if (copy == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    *copy = *bitmap;
    const uint64_t pixel_bytes = uint64_t{bitmap->width} * bitmap->height * 4;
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
    buffer_release(bitmap->pixels, uint64_t{bitmap->width} * bitmap->height * 4);
    bitmap->pixels = nullptr;
    buffer_release(bitmap->file_bytes, bitmap->file_size);
    bitmap->file_bytes = nullptr;
    std::free(bitmap);
}
