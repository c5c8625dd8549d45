// The header and its layouts: the table of header kinds, the colour masks, and the one check
// that turns a file's first bytes into a layout or the first problem found.
#include "codec/layout.h"

#include <cstring>

#include <algorithm>
#include <bit>
#include <iterator>

void set_layout(Bitmap* bitmap, const Layout& layout) {
    bitmap->pixel_offset = layout.pixel_offset;
    bitmap->width = layout.width;
    bitmap->height = layout.height;
    bitmap->bits_per_pixel = layout.bits_per_pixel;
    bitmap->top_down = layout.top_down;
    std::memcpy(bitmap->colour_shift, layout.colour_shift, sizeof layout.colour_shift);
    std::memcpy(bitmap->buffer_byte, layout.buffer_byte, sizeof layout.buffer_byte);
    bitmap->byte_aligned = layout.byte_aligned;
}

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

int colour_mask_shift(uint32_t mask, uint32_t depth, uint8_t* bits);
void set_standard_layout(Layout* layout);
BitmapStatus read_masks(const uint8_t* bytes, uint64_t size, uint32_t info_size,
                        uint32_t compression, Layout* layout);
void set_five_five_five(Layout* layout);
void set_colour_table(const uint8_t* bytes, uint64_t size, uint32_t info_size, Layout* layout);
uint64_t run_stream_end(const uint8_t* bytes, uint64_t size, uint32_t info_size,
                        uint32_t pixel_offset);

// The header's kind, from its signature and the size of its information header.
BitmapStatus read_header_kind(const uint8_t* bytes, uint64_t size, const HeaderKind** kind) {
    if (size < 2 || !is_bitmap_signature(bytes))
        return BITMAP_INVALID_FILE_TYPE;
    if (size < header_size_field_end)
        return BITMAP_INVALID_FILE_HEADER;
    *kind = find_header_kind(header_info_size(bytes));
    if (*kind == nullptr || size < (*kind)->fields_end)
        return BITMAP_INVALID_FILE_HEADER;
    return BITMAP_OK;
}

// How the pixels are coded: the pixel kind, and the colour masks of bit fields. A file that ends
// inside the compression field can hold no compressed data; it counts as 0.
BitmapStatus read_coding(const uint8_t* bytes, uint64_t size, const HeaderKind& kind,
                         HeaderRules rules, Layout* layout) {
    const uint32_t depth = layout->bits_per_pixel;
    const uint32_t compression = kind.has_compression && size >= compression_field_end
                                     ? header_compression(bytes)
                                     : compression_none;
    set_standard_layout(layout);
    layout->kind = depth <= 8    ? PixelKind::indexed
                   : depth == 16 ? PixelKind::sixteen
                                 : PixelKind::direct;
    if (depth == 16)
        set_five_five_five(layout);
    const bool run_length = (compression == compression_rle8 && depth == 8) ||
                            (compression == compression_rle4 && depth == 4);
    if (rules == HeaderRules::stream_source && run_length) {
        layout->kind = compression == compression_rle8 ? PixelKind::rle8 : PixelKind::rle4;
        return BITMAP_OK;
    }
    if (compression == compression_none)
        return BITMAP_OK;
    const bool bit_fields =
        compression == compression_bit_fields || compression == compression_alpha_bit_fields;
    if (!bit_fields || kind.compressions == Compressions::none_only || depth <= 8) {
        layout->refused_compression = run_length && rules == HeaderRules::stream_target
                                          ? BITMAP_CAUSE_RUN_LENGTH_TARGET
                                          : BITMAP_CAUSE_COMPRESSION_NOT_READ;
        return BITMAP_UNSUPPORTED_COMPRESSION;
    }
    if (kind.compressions == Compressions::masks_undefined)
        return BITMAP_UNSUPPORTED_COLOUR_MASKS;
    return read_masks(bytes, size, header_info_size(bytes), compression, layout);
}

// The width, the height and the row order, within the limits of a row and of `max_pixels`. A
// 4-byte height is signed: negative for rows stored top row first. -2^31 has no positive count.
BitmapStatus read_dimensions(const uint8_t* bytes, const HeaderKind& kind, uint64_t max_pixels,
                             Layout* layout) {
    const uint32_t raw_width = read_le(kind.dimension_bytes, kind.width_at, bytes);
    const uint32_t raw_height = read_le(kind.dimension_bytes, kind.height_at, bytes);
    layout->top_down = 0;
    uint64_t height = raw_height;
    if (kind.dimension_bytes == 4 && raw_height > INT32_MAX) {
        if (raw_height == 0x80000000u)
            return BITMAP_INVALID_FILE_DIMENSIONS;
        height = (~uint64_t{raw_height} + 1) & UINT32_MAX;
        layout->top_down = 1;
        // A run-length stream is defined bottom-up only.
        if (is_run_length(layout->kind)) {
            layout->refused_compression = BITMAP_CAUSE_TOP_DOWN_RUN_LENGTH;
            return BITMAP_UNSUPPORTED_COMPRESSION;
        }
    }
    const uint64_t width = raw_width;
    // A width of 2^31 or more (negative, as the format reads it) fails this too.
    if (uint64_t{layout->bits_per_pixel} * width + 31 > max_row_bits)
        return BITMAP_INVALID_FILE_DIMENSIONS;
    // Both factors are below 2^32, so the pixel count fits in 64 bits.
    if (width * height > max_pixels)
        return BITMAP_INVALID_FILE_DIMENSIONS;
    layout->width = raw_width;
    layout->height = static_cast<uint32_t>(height);
    return BITMAP_OK;
}

// The colour table, and where the pixels lie: a run-length stream's start within the file (its
// end is found by the transfer's first pass over it, rle_stream.h), or every row of pixels
// within it.
BitmapStatus read_pixel_array(const uint8_t* bytes, uint64_t size, Layout* layout) {
    const uint32_t info_size = header_info_size(bytes);
    if (layout->bits_per_pixel <= 8)
        set_colour_table(bytes, size, info_size, layout);
    if (is_run_length(layout->kind)) {
        if (layout->pixel_offset > size)
            return BITMAP_TRUNCATED_PIXEL_ARRAY;
        layout->stream_end = run_stream_end(bytes, size, info_size, layout->pixel_offset);
        return BITMAP_OK;
    }
    const uint64_t width = layout->width;
    const uint64_t height = layout->height;
    if (width != 0 && height != 0) {
        const uint64_t last_pixel_end =
            uint64_t{layout->pixel_offset} +
            (height - 1) * row_stride(layout->bits_per_pixel, layout->width) +
            (width * layout->bits_per_pixel + 7) / 8;
        if (last_pixel_end > size)
            return BITMAP_TRUNCATED_PIXEL_ARRAY;
    }
    return BITMAP_OK;
}

} // namespace

// The checks in the order of their errors: the kind of header, the depth, the coding, the
// dimensions, then the pixel array.
BitmapStatus read_header(const uint8_t* bytes, uint64_t size, uint64_t max_pixels, Layout* layout,
                         HeaderRules rules) {
    const HeaderKind* kind = nullptr;
    if (const BitmapStatus status = read_header_kind(bytes, size, &kind))
        return status;
    layout->pixel_offset = header_pixel_offset(bytes);
    layout->bits_per_pixel = read_le(2, kind->depth_at, bytes);
    const bool stream = rules != HeaderRules::record;
    if (!(stream ? is_stream_depth(layout->bits_per_pixel)
                 : is_record_depth(layout->bits_per_pixel)))
        return BITMAP_INVALID_FILE_DEPTH;
    if (const BitmapStatus status = read_coding(bytes, size, *kind, rules, layout))
        return status;
    if (const BitmapStatus status = read_dimensions(bytes, *kind, max_pixels, layout))
        return status;
    return read_pixel_array(bytes, size, layout);
}

namespace {

// The lowest bit of a contiguous mask within a pixel of `depth` bits, or -1: 8 bits wide, or from
// 1 to 8 bits in a 16-bit pixel. *bits is its width.
int colour_mask_shift(uint32_t mask, uint32_t depth, uint8_t* bits) {
    if (mask == 0)
        return -1;
    const int shift = std::countr_zero(mask);
    const int width = std::countr_one(mask >> shift);
    // The width first: a run of 32 ones would shift past the type below.
    if (depth == 16 ? width > static_cast<int>(colour_bits)
                    : width != static_cast<int>(colour_bits))
        return -1;
    if ((mask >> shift) != (1u << width) - 1)
        return -1;
    if (static_cast<uint32_t>(shift + width) > depth)
        return -1;
    *bits = static_cast<uint8_t>(width);
    return shift;
}

void set_standard_layout(Layout* layout) {
    // Blue in the lowest byte, then green, then red.
    layout->colour_shift[0] = 16;
    layout->colour_shift[1] = 8;
    layout->colour_shift[2] = 0;
    std::copy(std::begin(standard_buffer_byte), std::end(standard_buffer_byte),
              layout->buffer_byte);
    layout->byte_aligned = 1;
}

BitmapStatus read_masks(const uint8_t* bytes, uint64_t size, uint32_t info_size,
                        uint32_t compression, Layout* layout) {
    const bool has_alpha = info_size >= 56 || compression == compression_alpha_bit_fields;
    const uint64_t masks_end = masks_offset + (has_alpha ? 16 : 12);
    if (masks_end > size)
        return BITMAP_UNSUPPORTED_COLOUR_MASKS;
    uint32_t masks[3];
    int shifts[3];
    for (uint32_t c = 0; c < 3; ++c) {
        masks[c] = read_le(4, masks_offset + 4 * c, bytes);
        shifts[c] = colour_mask_shift(masks[c], layout->bits_per_pixel, &layout->channel_bits[c]);
        if (shifts[c] < 0)
            return BITMAP_UNSUPPORTED_COLOUR_MASKS;
    }
    const uint32_t alpha = has_alpha ? read_le(4, masks_offset + 12, bytes) : 0;
    if ((masks[0] & masks[1]) != 0 || (masks[0] & masks[2]) != 0 || (masks[1] & masks[2]) != 0 ||
        (alpha & (masks[0] | masks[1] | masks[2])) != 0)
        return BITMAP_UNSUPPORTED_COLOUR_MASKS;

    bool aligned = layout->bits_per_pixel != 16;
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

// A 16-bit pixel without bit fields is 5-5-5: blue lowest, the top bit unused.
void set_five_five_five(Layout* layout) {
    const uint8_t shifts[3] = {10, 5, 0};
    for (uint32_t c = 0; c < 3; ++c) {
        layout->colour_shift[c] = shifts[c];
        layout->channel_bits[c] = 5;
    }
    layout->byte_aligned = 0;
}

// The colour table of a file of up to 8 bits a pixel (or of a run-length coded one): after the
// header, its count from the colours-used field where the header has one and it is from 1 to
// 2^depth, else 2^depth; cut to the entries that lie before the pixel array and the file's end.
void set_colour_table(const uint8_t* bytes, uint64_t size, uint32_t info_size, Layout* layout) {
    constexpr uint32_t colours_used_at = 46;
    const uint32_t most = 1u << layout->bits_per_pixel;
    uint32_t wanted = most;
    if (info_size >= colours_used_at + 4 - 14 && size >= colours_used_at + 4) {
        const uint32_t used = read_le(4, colours_used_at, bytes);
        if (used >= 1 && used <= most)
            wanted = used;
    }
    layout->table_entry_bytes = info_size == 12 ? 3 : 4;
    layout->table_offset = uint64_t{14} + info_size;
    const uint64_t table_end = std::min<uint64_t>(layout->pixel_offset, size);
    const uint64_t room = table_end > layout->table_offset
                              ? (table_end - layout->table_offset) / layout->table_entry_bytes
                              : 0;
    layout->table_entries = static_cast<uint32_t>(std::min<uint64_t>(wanted, room));
}

// The end of a run-length stream: the file's end, or the image-size field's where it is given
// and comes first.
uint64_t run_stream_end(const uint8_t* bytes, uint64_t size, uint32_t info_size,
                        uint32_t pixel_offset) {
    constexpr uint32_t image_size_at = 34;
    if (info_size < image_size_at + 4 - 14 || size < image_size_at + 4)
        return size;
    const uint32_t image_size = read_le(4, image_size_at, bytes);
    if (image_size == 0)
        return size;
    return std::min(size, uint64_t{pixel_offset} + image_size);
}

} // namespace
