// The tests' BMP writer and its model: where each byte of a written file belongs, and what a
// correct transfer makes of two of them.
#include "bmp_model.h"

#include "files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

// Builds BMP files in memory and reads or paints their pixels through one layout model, BmpImage.
// make_bmp fills a buffer with noise, writes the header fields over it and then draws pixels;
// parse_bmp takes the same layout from a finished file's header. Offset, stride, bytes per pixel
// and masks must be set before rgb or set_rgb is called, as both find their bits through them.
// expected_transfer then paints a copy of the target wherever the source matches the colour.
void put_le(Bytes& bytes, size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<Rgb> default_palette() {
    return {{255, 0, 0}, {0, 128, 255}, {12, 12, 12}, {255, 0, 1}, {0, 0, 0}, {255, 255, 0}};
}

BmpSpec bmp_spec(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed) {
    BmpSpec spec;
    spec.width = width;
    spec.height = height;
    spec.depth = depth;
    spec.seed = seed;
    return spec;
}

namespace {

// A zero mask gives 32, a shift too wide for a 32-bit value, so callers must rule it out first;
// 0x0000FF00 gives 8.
int lowest_bit(uint32_t mask) {
    int shift = 0;
    while (shift < 32 && (mask >> shift & 1) == 0)
        ++shift;
    return shift;
}

// Masks this model can draw with: 8 contiguous bits each, within the pixel, apart.
bool is_drawable(const std::array<uint32_t, 4>& masks, uint32_t depth) {
    for (int c = 0; c < 3; ++c) {
        const int shift = lowest_bit(masks[c]);
        // The zero test comes first because shift is then 32. In a 24-bit pixel, 0xFF000000 is
        // refused: 24 + 8 exceeds 24.
        if (masks[c] == 0 || masks[c] >> shift != 0xFF || shift + 8 > static_cast<int>(depth))
            return false;
    }
    return (masks[0] & masks[1]) == 0 && (masks[0] & masks[2]) == 0 && (masks[1] & masks[2]) == 0;
}

} // namespace

uint32_t BmpImage::pixel_word(uint32_t x, uint32_t y) const {
    const uint64_t at = channel_at(x, y);
    uint32_t word = 0;
    // Lowest byte first, as BMP stores it; at 24 bits the top byte of the word stays 0.
    for (uint32_t k = 0; k < bytes_per_pixel; ++k)
        word |= uint32_t{bytes.at(at + k)} << (8 * k);
    return word;
}

Rgb BmpImage::rgb(uint32_t x, uint32_t y) const {
    const uint32_t word = pixel_word(x, y);
    const auto channel = [&](int c) {
        // The cast drops the channels above this one, which works only because each mask is 8 bits
        // wide.
        return static_cast<uint8_t>(word >> lowest_bit(colour_masks[c]));
    };
    return {channel(0), channel(1), channel(2)};
}

void BmpImage::set_rgb(uint32_t x, uint32_t y, Rgb colour) {
    uint32_t word = pixel_word(x, y);
    const uint8_t values[3] = {colour.red, colour.green, colour.blue};
    // Only bits under a mask change, so alpha or unused bits keep their noise: 0xAB112233 painted
    // (255, 0, 0) with the standard masks becomes 0xABFF0000.
    for (int c = 0; c < 3; ++c)
        word = (word & ~colour_masks[c]) | uint32_t{values[c]} << lowest_bit(colour_masks[c]);
    const uint64_t at = channel_at(x, y);
    for (uint32_t k = 0; k < bytes_per_pixel; ++k)
        bytes.at(at + k) = static_cast<uint8_t>(word >> (8 * k));
}

BmpImage make_bmp(const BmpSpec& spec) {
    std::mt19937 random(spec.seed);
    // The remainder is 0 to 254, so the result is 1 to 255 and never 0.
    auto noise = [&] { return static_cast<uint8_t>(1 + random() % 255); };

    BmpImage image;
    image.width = spec.width;
    image.height = spec.height;
    image.top_down = spec.top_down;
    image.bytes_per_pixel = spec.depth / 8u;
    // Three 24-bit pixels are 72 bits, rounded up to three 32-bit units: 12 bytes, 3 of them fill.
    image.stride = static_cast<uint32_t>(row_stride(spec.depth, spec.width));
    const bool bit_fields = spec.compression == 3 || spec.compression == 6;
    const bool alpha_mask = spec.info_header_size >= 56 || spec.compression == 6;
    // Only a 40-byte header has its masks behind it; larger ones hold them inside. With
    // compression 3 and no table or gap, pixels start at 14 + 40 + 12 = 66.
    const uint32_t masks_after_header =
        bit_fields && spec.info_header_size == 40 ? (alpha_mask ? 16 : 12) : 0;
    image.offset =
        14 + spec.info_header_size + masks_after_header + 4 * spec.colour_table_entries + spec.gap;
    const size_t size = image.offset + size_t{image.stride} * spec.height + spec.trailing;

    Bytes& bytes = image.bytes;
    bytes.resize(size);
    for (uint8_t& byte : bytes)
        byte = noise();
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, static_cast<uint32_t>(size), 4);
    put_le(bytes, 10, image.offset, 4);
    put_le(bytes, 14, spec.info_header_size, 4);
    if (spec.info_header_size == 12) {
        put_le(bytes, 18, spec.width, 2);
        put_le(bytes, 20, spec.height, 2);
        put_le(bytes, 22, 1, 2);
        put_le(bytes, 24, spec.depth, 2);
    } else {
        put_le(bytes, 18, spec.width, 4);
        // Unsigned wraparound gives the two's complement of the negative height: 2 is stored as
        // 0xFFFFFFFE, which reads back as -2.
        put_le(bytes, 22, spec.top_down ? 0u - spec.height : spec.height, 4);
        put_le(bytes, 26, 1, 2);
        put_le(bytes, 28, spec.depth, 2);
        if (spec.info_header_size >= 20)
            put_le(bytes, 30, spec.compression, 4);
        // The colour count, which decoders use to find the end of the colour table.
        if (spec.info_header_size >= 40)
            put_le(bytes, 46, spec.colour_table_entries, 4);
    }
    if (bit_fields) {
        for (size_t c = 0; c < (alpha_mask ? 4u : 3u); ++c)
            if (54 + 4 * c + 4 <= bytes.size())
                put_le(bytes, 54 + 4 * c, spec.masks[c], 4);
        // Masks that fail this test still stand in the header, but the pixels are drawn with the
        // standard ones.
        if (is_drawable(spec.masks, spec.depth))
            image.colour_masks = {spec.masks[0], spec.masks[1], spec.masks[2]};
    }
    // Other depths are only for refusals: their pixel bytes stay noise.
    if (spec.depth != 24 && spec.depth != 32)
        return image;
    // One draw per pixel in picture order, so specs that differ only in top_down give the same
    // picture. The palette must not be empty.
    for (uint32_t y = 0; y < spec.height; ++y)
        for (uint32_t x = 0; x < spec.width; ++x)
            image.set_rgb(x, y, spec.palette[random() % spec.palette.size()]);
    // The first pixel always has the first colour, so that even a one-pixel image has a match.
    if (spec.width != 0 && spec.height != 0)
        image.set_rgb(0, 0, spec.palette[0]);
    return image;
}

BmpImage parse_bmp(const Bytes& bytes) {
    const auto field = [&](size_t at, int count) {
        uint32_t value = 0;
        // From the highest byte down, to undo the little-endian order; a file too short for the
        // field throws.
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | bytes.at(at + static_cast<size_t>(i));
        return value;
    };
    BmpImage image;
    image.bytes = bytes;
    image.offset = field(10, 4);
    const uint32_t header_size = field(14, 4);
    uint32_t depth = 0;
    if (header_size == 12) {
        image.width = field(18, 2);
        image.height = field(20, 2);
        depth = field(24, 2);
    } else {
        image.width = field(18, 4);
        const int32_t height = static_cast<int32_t>(field(22, 4));
        image.top_down = height < 0;
        // Widened before negating, since -2147483648 has no positive counterpart in 32 bits.
        image.height = static_cast<uint32_t>(height < 0 ? -int64_t{height} : height);
        depth = field(28, 2);
        const uint32_t compression = field(30, 4);
        if (compression == 3 || compression == 6)
            image.colour_masks = {field(54, 4), field(58, 4), field(62, 4)};
    }
    image.bytes_per_pixel = depth / 8;
    image.stride = static_cast<uint32_t>(row_stride(depth, image.width));
    return image;
}

Bytes expected_transfer(const BmpImage& source, const BmpImage& target, Rgb colour) {
    // Starting from the target keeps its header, fill and alpha bits. Sizes may differ: the
    // overlap is taken from the bottom-left corner of both.
    BmpImage result = target;
    for (uint32_t y = 0; y < std::min(source.height, target.height); ++y)
        for (uint32_t x = 0; x < std::min(source.width, target.width); ++x)
            if (source.rgb(x, y) == colour)
                result.set_rgb(x, y, colour);
    return result.bytes;
}

Bytes write_sparse_bmp(const std::string& path, uint32_t width, uint32_t height, uint16_t depth) {
    // An image of 0 x 0 is the headers alone, 54 bytes here; the real size is then patched in.
    Bytes header = make_bmp(bmp_spec(0, 0, depth, 5)).bytes;
    put_le(header, 18, width, 4);
    put_le(header, 22, height, 4);
    write_file(path, header);
    std::error_code failed;
    // The product is 64-bit, so sizes beyond 4 GiB hold.
    std::filesystem::resize_file(path, header.size() + row_stride(depth, width) * height, failed);
    if (failed)
        std::abort();
    return header;
}
