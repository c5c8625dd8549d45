// The tests' model of colour-table, 16-bit and run-length coded files: read, painted, written.
#include "depth_model.h"

#include "colour-transfer/bitmap.h"
#include "run_length_model.h"
#include "stream_setting.h"

#include <filesystem>

#include <algorithm>
#include <random>

namespace {

// Reads `count` bytes, at most four, lowest first: 34 12 gives 0x1234. Bytes past the end count as
// zero, so model_read can ask for header fields of a short file without checking its length first.
uint32_t le(const Bytes& bytes, uint64_t at, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t k = 0; k < count; ++k)
        if (at + k < bytes.size())
            value |= uint32_t{bytes[at + k]} << (8 * k);
    return value;
}

// Gives the position of the lowest set bit, 5 for 0x03E0. The bound on `shift` ends the loop for a
// zero mask, which gives 32.
uint32_t mask_shift(uint32_t mask) {
    uint32_t shift = 0;
    while (shift < 32 && (mask >> shift & 1) == 0)
        ++shift;
    return shift;
}

// Counts the set bits, which is the channel's width when they are contiguous: 0x7C00 gives 5.
uint32_t mask_width(uint32_t mask) {
    uint32_t width = 0;
    for (uint32_t bit = 0; bit < 32; ++bit)
        width += mask >> bit & 1;
    return width;
}

// Decodes an RLE8 (depth 8) or RLE4 (depth 4) stream of bytes start .. end - 1, bottom row first.
void decode_run_lengths(ModelImage* image, uint64_t start, uint64_t end) {
    // -1 marks a pixel that the stream never sets, since it may skip some or end early.
    // ModelImage::colour reports such a pixel as having no colour.
    image->decoded.assign(uint64_t{image->width} * image->height, -1);
    decode_run_length_stream(image->bytes.data(), start, end, image->depth == 4, image->width,
                             image->height, [&](uint64_t x, uint64_t y, uint32_t index) {
                                 image->decoded[y * image->width + x] = static_cast<int>(index);
                             });
    // Whether it is whole (reaching the picture's end, or ended early by its end-of-picture
    // code) is read to the end of the file, as the readers read it, whatever the image-size
    // field says.
    image->ends_short = !decode_run_length_stream(image->bytes.data(), start, image->bytes.size(),
                                                  image->depth == 4, image->width, image->height,
                                                  [](uint64_t, uint64_t, uint32_t) {});
}

} // namespace

// Repeats the value's bits from the top until eight are filled: the five bits 10110 (22) become
// 10110101 (181). All ones thus widen to 255 and zero to 0; of a value wider than eight bits, the
// top eight are kept.
uint8_t model_widen(uint32_t value, uint32_t bits) {
    // Bit 7 - k of the result is bit n - 1 - (k mod n) of the value.
    uint32_t out = 0;
    for (uint32_t k = 0; k < 8; ++k)
        out |= (value >> (bits - 1 - k % bits) & 1) << (7 - k);
    return static_cast<uint8_t>(out);
}

ModelImage model_read(const Bytes& bytes) {
    ModelImage image;
    image.bytes = bytes;
    // The header's size decides the layout: the 12-byte one has unsigned 16-bit sizes and no
    // compression field, while the others have 32-bit sizes and a signed height, negative for rows
    // stored from the top down.
    const uint32_t info = le(bytes, 14, 4);
    int64_t height = 0;
    if (info == 12) {
        image.width = le(bytes, 18, 2);
        height = le(bytes, 20, 2);
        image.depth = le(bytes, 24, 2);
    } else {
        image.width = le(bytes, 18, 4);
        // The sign is taken from 32 bits and then held in 64, so that negating even the lowest
        // 32-bit height does not overflow.
        height = static_cast<int32_t>(le(bytes, 22, 4));
        image.depth = le(bytes, 28, 2);
        if (info >= 20)
            image.compression = le(bytes, 30, 4);
    }
    image.top_down = height < 0;
    image.height = static_cast<uint32_t>(height < 0 ? -height : height);
    image.offset = le(bytes, 10, 4);
    image.stride = row_stride(image.depth, image.width);
    if (image.depth <= 8) {
        const uint32_t most = 1u << image.depth;
        // The count of colours is at bytes 46 to 49, inside the header only from 36 bytes on (14 +
        // 36 = 50). Zero, or more than the depth can index, means a full table.
        const uint32_t used = info >= 36 ? le(bytes, 46, 4) : 0;
        const uint32_t wanted = used >= 1 && used <= most ? used : most;
        const uint32_t entry = info == 12 ? 3 : 4;
        const uint64_t end = std::min<uint64_t>(image.offset, bytes.size());
        // The table also ends where the pixels or the file do: at 4 bits with a 40-byte header and
        // pixels at 74, entries start at 54 and five fit, though sixteen were wanted. Entries are
        // stored blue first.
        for (uint64_t at = 14 + info; image.table.size() < wanted && at + entry <= end; at += entry)
            image.table.push_back({bytes[at + 2], bytes[at + 1], bytes[at]});
    }
    // Masks lie at byte 54, right after a 40-byte header or at the same place within a longer one.
    // Without them 16-bit pixels are five bits a channel, and wider ones eight.
    if (image.compression == 3 || image.compression == 6)
        image.masks = {le(bytes, 54, 4), le(bytes, 58, 4), le(bytes, 62, 4)};
    else if (image.depth == 16)
        image.masks = {0x7C00, 0x03E0, 0x001F};
    else
        image.masks = {0x00FF0000, 0x0000FF00, 0x000000FF};
    const bool run_length = image.compression == 1 || image.compression == 2;
    const uint64_t pixels_end = image.offset + image.stride * image.height;
    // The last row needs its pixels but not its padding: at width 5 and 4 bits, 20 bits take 3
    // bytes of a 4-byte row, and a file that ends after those 3 is still read.
    if ((!run_length && image.height != 0 &&
         pixels_end - image.stride + (uint64_t{image.width} * image.depth + 7) / 8 >
             bytes.size()) ||
        (run_length && (image.top_down || image.offset > bytes.size()))) {
        // Pixels that the file does not hold: nothing the model reads.
        image.width = 0;
        image.height = 0;
        return image;
    }
    if (run_length) {
        const uint32_t size_field = le(bytes, 34, 4);
        uint64_t end = bytes.size();
        // A size field of zero leaves the stream to run to the end of the file; another value can
        // shorten it but never take it past that end.
        if (size_field != 0)
            end = std::min<uint64_t>(end, image.offset + size_field);
        decode_run_lengths(&image, image.offset, end);
    }
    return image;
}

std::optional<Rgb> ModelImage::colour(uint32_t x, uint32_t y) const {
    if (compression == 1 || compression == 2) {
        const int index = decoded[uint64_t{y} * width + x];
        // An index beyond the table is no colour, just as an unset pixel is none. An empty
        // optional equals no Rgb, so model_transfer passes over such source pixels.
        if (index < 0 || static_cast<size_t>(index) >= table.size())
            return std::nullopt;
        return table[index];
    }
    // y counts up from the bottom of the picture in either row order, so in a top-down file y = 0
    // is the last row stored.
    const uint64_t row = top_down ? height - 1 - y : y;
    const uint64_t bit = (offset + row * stride) * 8 + uint64_t{x} * depth;
    if (depth <= 8) {
        // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x = 3 starts at bit
        // 12 of the row: byte 1, shift 8 - 4 - 4 = 0, the low half.
        const uint32_t index = bytes[bit / 8] >> (8 - depth - bit % 8) & ((1u << depth) - 1);
        if (index >= table.size())
            return std::nullopt;
        return table[index];
    }
    const uint32_t word = le(bytes, bit / 8, depth / 8);
    uint8_t channel[3];
    // Each channel is cut out by its mask, moved down to bit 0 and widened: 0x7C00 under the mask
    // 0x7C00 is 31, which becomes 255.
    for (int c = 0; c < 3; ++c)
        channel[c] = model_widen((word & masks[c]) >> mask_shift(masks[c]), mask_width(masks[c]));
    return Rgb{channel[0], channel[1], channel[2]};
}

// Returns false, with the bytes unchanged, where the format cannot show exactly the wanted colour;
// no nearest colour is taken.
bool ModelImage::paint(uint32_t x, uint32_t y, Rgb wanted) {
    const uint64_t row = top_down ? height - 1 - y : y;
    const uint64_t bit = (offset + row * stride) * 8 + uint64_t{x} * depth;
    if (depth <= 8) {
        // A pixel that already shows the colour keeps its index. A table may hold a colour twice,
        // and the search below would move the pixel to the first of the two.
        if (colour(x, y) == wanted)
            return true;
        const auto entry = std::find(table.begin(), table.end(), wanted);
        if (entry == table.end())
            return false;
        const uint32_t shift = 8 - depth - bit % 8;
        const uint32_t low = (1u << depth) - 1;
        uint8_t& byte = bytes[bit / 8];
        // Clears and sets this pixel's bits alone, as the byte may hold its neighbours: at 4 bits,
        // index 3 put in the upper half of 0xAB gives 0x3B.
        byte = static_cast<uint8_t>((byte & ~(low << shift)) |
                                    static_cast<uint32_t>(entry - table.begin()) << shift);
        return true;
    }
    uint32_t word = le(bytes, bit / 8, depth / 8);
    const uint8_t channel[3] = {wanted.red, wanted.green, wanted.blue};
    for (int c = 0; c < 3; ++c) {
        const uint32_t width = mask_width(masks[c]);
        uint32_t value = 0;
        // Tries each value of the channel for one that widens to exactly the wanted byte. In five
        // bits 181 is found at 22, but 128 is not found, as 15 gives 123 and 16 gives 132.
        while (value < (1u << width) && model_widen(value, width) != channel[c])
            ++value;
        if (value == (1u << width))
            return false;
        // Bits outside the masks, such as the top bit of a 5-5-5 pixel, stay as the target had
        // them. The word is stored only after all three channels are found, so a refusal leaves no
        // half-painted pixel.
        word = (word & ~masks[c]) | value << mask_shift(masks[c]);
    }
    for (uint32_t k = 0; k < depth / 8; ++k)
        bytes[bit / 8 + k] = static_cast<uint8_t>(word >> (8 * k));
    return true;
}

std::optional<Bytes> model_transfer(const ModelImage& source, const ModelImage& target,
                                    Rgb colour) {
    // A source whose run-length stream ends short is refused before any pixel is compared, even if
    // the missing part would lie outside the target.
    if (source.ends_short)
        return std::nullopt;
    ModelImage painted = target;
    // Only the area that both pictures cover is painted, and they are aligned at the bottom left
    // because y counts from the bottom. The work is done on a copy, so one refused pixel discards
    // the whole result.
    for (uint32_t y = 0; y < std::min(source.height, target.height); ++y)
        for (uint32_t x = 0; x < std::min(source.width, target.width); ++x)
            if (source.colour(x, y) == colour && !painted.paint(x, y, colour))
                return std::nullopt;
    return painted.bytes;
}

Bytes model_write(const ModelSpec& spec) {
    std::mt19937 random(spec.seed);
    const bool has_masks = spec.compression == 3 || spec.compression == 6;
    const uint32_t entry = spec.header == 12 ? 3 : 4;
    const uint32_t masks_after = spec.header == 40 && has_masks ? 12 : 0;
    // With a 40-byte header and compression 3 the masks follow the header, so the table starts at
    // 14 + 40 + 12 = 66. Longer headers have the masks inside them and add nothing here.
    const uint64_t table_at = 14 + spec.header + masks_after;
    const uint64_t offset = table_at + spec.table.size() * entry;
    const uint64_t stride = row_stride(spec.depth, spec.width);
    Bytes bytes(offset + stride * spec.height + spec.trailing);
    // Padding, trailing bytes and header fields not set below keep this filler. Setting the low
    // bit makes every byte nonzero, so a transfer that clears one of them instead of copying it
    // differs from the model. The seed makes the file repeatable.
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random() | 1);
    const auto put = [&](uint64_t at, uint32_t value, int count) {
        for (int k = 0; k < count; ++k)
            bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, static_cast<uint32_t>(bytes.size()), 4);
    put(10, static_cast<uint32_t>(offset), 4);
    put(14, spec.header, 4);
    if (spec.header == 12) {
        put(18, spec.width, 2);
        put(20, spec.height, 2);
        put(22, 1, 2);
        put(24, spec.depth, 2);
    } else {
        put(18, spec.width, 4);
        // A top-down file stores its height negated in two's complement: 3 becomes 0xFFFFFFFD,
        // which model_read takes back as -3.
        put(22,
            spec.top_down ? static_cast<uint32_t>(-static_cast<int64_t>(spec.height)) : spec.height,
            4);
        put(26, 1, 2);
        put(28, spec.depth, 2);
        put(30, spec.compression, 4);
        put(34, static_cast<uint32_t>(stride * spec.height), 4);
        put(46, spec.colours_used, 4);
        if (has_masks)
            for (int c = 0; c < (spec.header >= 56 || spec.compression == 6 ? 4 : 3); ++c)
                put(54 + 4 * c, spec.masks[c], 4);
    }
    // The fourth byte of a 4-byte entry is left as filler, since readers should not take it for
    // part of the colour.
    for (size_t i = 0; i < spec.table.size(); ++i) {
        bytes[table_at + i * entry] = spec.table[i].blue;
        bytes[table_at + i * entry + 1] = spec.table[i].green;
        bytes[table_at + i * entry + 2] = spec.table[i].red;
    }
    for (uint32_t y = 0; y < spec.height; ++y) {
        const uint64_t row = offset + (spec.top_down ? spec.height - 1 - y : y) * stride;
        for (uint32_t x = 0; x < spec.width; ++x) {
            // The bottom-left pixel always gets the first value, so that value is in the picture
            // whatever the seed. Pixels draw from the same generator as the filler, so changing
            // the order of the draws changes the files a seed gives.
            const uint32_t value =
                x == 0 && y == 0 ? spec.values[0] : spec.values[random() % spec.values.size()];
            const uint64_t bit = row * 8 + uint64_t{x} * spec.depth;
            if (spec.depth <= 8) {
                // Pixels are packed from the high bits down, as ModelImage::colour unpacks them.
                const uint32_t shift = 8 - spec.depth - bit % 8;
                const uint32_t low = (1u << spec.depth) - 1;
                bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~(low << shift)) |
                                                      (value & low) << shift);
            } else {
                put(bit / 8, value, static_cast<int>(spec.depth / 8));
            }
        }
    }
    return bytes;
}

// Runs the transfer in this process at several piece sizes and thread counts, and expects the
// model's output, or its refusal with nothing written.
void expect_model(const std::string& source, const std::string& target,
                  const ScratchDirectory& directory, Rgb colour, BitmapStatus refusal,
                  std::initializer_list<uint64_t> piece_sizes) {
    // The model's answer is worked out once, since neither piece size nor thread count may change
    // the output.
    const std::optional<Bytes> expected =
        model_transfer(model_read(read_file(source)), model_read(read_file(target)), colour);
    for (const uint64_t piece : piece_sizes)
        for (const uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE("piece size " + std::to_string(piece) + ", threads " +
                         std::to_string(threads));
            const Setting setting(piece, threads);
            const std::string output = directory.file("out.bmp");
            // An output left by the round before would otherwise fail the check that a refusal
            // writes nothing, or stand in for one that this round never wrote.
            std::filesystem::remove(output);
            const BitmapStatus status =
                bitmap_transfer_colour(source.c_str(), target.c_str(), output.c_str(), colour.red,
                                       colour.green, colour.blue);
            if (!expected) {
                // ASSERT leaves this function at the first setting that goes wrong, and the trace
                // above names its piece size and threads.
                ASSERT_EQ(status, refusal) << bitmap_status_text(status);
                ASSERT_FALSE(file_exists(output));
                continue;
            }
            ASSERT_EQ(status, BITMAP_OK) << bitmap_status_text(status);
            ASSERT_EQ(read_file(output), *expected);
        }
}
