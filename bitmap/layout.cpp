// The header and its layouts: the table of header kinds, the colour masks, and the one check
// that turns a file's first bytes into a layout or the first problem found.
#include "layout.h"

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

BitmapStatus read_header(const uint8_t* bytes, uint64_t size, uint64_t max_pixels, Layout* layout) {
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
    // Both factors are below 2^32, so the pixel count fits in 64 bits.
    if (width * height > max_pixels)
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
