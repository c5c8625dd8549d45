// Run-length coded sources. The stream is a series of two-byte codes: a count and an index (a
// run of that many pixels; RLE4 alternates the index's two nibbles), or 0 and an escape: 0 ends
// the row, 1 ends the picture, 2 moves right and up by the next two bytes, and 3 to 255 are that
// many literal indices, padded to a 16-bit word. The stream ends at the end of the file or of the
// image-size field, whichever is first, at the end of the picture, or at a code cut by its end.
// Runs and moves past a row's end or the last row are clipped there. The end-of-picture code may
// end the picture early: the pixels after it are unset, as a move leaves the pixels it skips. A
// stream whose bytes, read to the end of the file, run out before the picture's last pixel
// without that code is refused, as ImageMagick and Pillow both refuse it.
#include "codec/rle_stream.h"

#include "base/descriptor_io.h"
#include "codec/match_mask.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The stream's bytes through a window of the buffer.
struct StreamReader {
    int fd;
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t end;
    uint64_t window_start = 0;
    uint64_t window_end = 0;
    bool failed = false;

    // The byte at `at`, or -1 past the stream's end or where a read fails.
    int byte(uint64_t at) {
        if (at >= end)
            return -1;
        if (at < window_start || at >= window_end) {
            const uint64_t size = std::min(capacity, end - at);
            if (!read_exactly(fd, buffer, size, at)) {
                failed = true;
                return -1;
            }
            window_start = at;
            window_end = at + size;
        }
        return buffer[at - window_start];
    }
};

// One code that sets pixels: `count` pixels from (x, y), a run of indices a, b, a, b, ... or
// literal indices at byte data_at.
struct PixelCodes {
    bool literal = false;
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t count = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint64_t data_at = 0;
};

bool next_codes(StreamReader& reader, bool four_bits, uint64_t height, RunPosition* position,
                PixelCodes* codes);
bool four_bit(const InputImage& source);
StreamReader reader_of(const InputImage& source, uint8_t* buffer, uint64_t size, uint64_t end);
bool at_or_before(const RunPosition& a, uint64_t y, uint64_t x);

} // namespace

BitmapStatus index_run_lengths(const InputImage& source, uint8_t* buffer, uint64_t size,
                               RunIndex* index) {
    const Layout& layout = source.layout;
    const uint64_t stream =
        layout.stream_end - std::min(layout.stream_end, uint64_t{layout.pixel_offset});
    const uint64_t most = stream / run_index_spacing + 2;
    index->positions = static_cast<RunPosition*>(std::calloc(most, sizeof(RunPosition)));
    if (index->positions == nullptr)
        return BITMAP_NOT_ENOUGH_MEMORY;
    // The pass reads on to the end of the file, as ImageMagick and Pillow read a stream whatever
    // its image-size field says: what lies past the field sets no pixel (a piece's decoding
    // stops there), but it decides whether the stream reaches the picture's end, or its
    // end-of-picture code ends it.
    StreamReader reader = reader_of(source, buffer, size, source.file.size);
    const bool four_bits = four_bit(source);
    RunPosition position{layout.pixel_offset, 0, 0};
    index->positions[0] = position;
    index->count = 1;
    PixelCodes codes;
    // Where the stream ends: after its last whole code, or after the pixels of a literal that
    // the file cuts.
    RunPosition end = position;
    for (;;) {
        if (position.at - index->positions[index->count - 1].at >= run_index_spacing &&
            index->count < most)
            index->positions[index->count++] = position;
        if (!next_codes(reader, four_bits, layout.height, &position, &codes)) {
            end = position;
            break;
        }
        const uint64_t literal_bytes = four_bits ? (codes.count + 1) / 2 : codes.count;
        if (codes.literal && codes.data_at + literal_bytes > source.file.size) {
            const uint64_t held = source.file.size - std::min(source.file.size, codes.data_at);
            end = {codes.data_at, codes.x + std::min(codes.count, four_bits ? 2 * held : held),
                   codes.y};
            break;
        }
    }
    if (reader.failed)
        return BITMAP_ERROR_READING_FILE;
    // ImageMagick and Pillow both refuse a stream whose bytes run out before the picture's last
    // pixel, set or moved past; a stream that reaches it needs no end-of-picture code, and one
    // that the code ends has passed it.
    const bool reaches_end =
        end.y >= layout.height || (end.y + 1 == layout.height && end.x >= layout.width);
    return reaches_end ? BITMAP_OK : BITMAP_TRUNCATED_PIXEL_ARRAY;
}

void free_run_index(RunIndex* index) {
    std::free(index->positions);
    *index = {};
}

BitmapStatus mark_run_length_rows(const InputImage& source, const RunIndex& index,
                                  const PackedCode& code, uint8_t* buffer, uint64_t size,
                                  uint64_t first_y, uint64_t rows, uint64_t first_x,
                                  uint64_t pixels, uint8_t* bits, uint64_t first_bit,
                                  uint64_t bits_per_row) {
    const bool four_bits = four_bit(source);
    const uint64_t last_y = first_y + rows - 1;
    const uint64_t end_x = std::min<uint64_t>(first_x + pixels, source.layout.width);
    // The last recorded place at or before the first pixel wanted.
    const RunPosition* found = std::partition_point(
        index.positions, index.positions + index.count,
        [&](const RunPosition& p) { return at_or_before(p, first_y, first_x); });
    RunPosition position = found == index.positions ? index.positions[0] : *(found - 1);
    StreamReader reader = reader_of(source, buffer, size, source.layout.stream_end);
    PixelCodes codes;
    while (next_codes(reader, four_bits, source.layout.height, &position, &codes)) {
        if (codes.y > last_y || (codes.y == last_y && codes.x >= end_x))
            break;
        if (codes.y < first_y)
            continue;
        const uint64_t from = std::max(codes.x, first_x);
        const uint64_t to = std::min(codes.x + codes.count, end_x);
        const uint64_t row_bit = first_bit + (codes.y - first_y) * bits_per_row - first_x;
        for (uint64_t x = from; x < to; ++x) {
            const uint64_t i = x - codes.x;
            uint32_t value = i % 2 == 0 ? codes.a : codes.b;
            if (codes.literal) {
                const int byte = reader.byte(codes.data_at + (four_bits ? i / 2 : i));
                if (byte < 0)
                    break;
                value = !four_bits   ? static_cast<uint32_t>(byte)
                        : i % 2 == 0 ? static_cast<uint32_t>(byte) >> 4
                                     : static_cast<uint32_t>(byte) & 15;
            }
            if (code.matches[value])
                mark(bits, row_bit + x);
        }
    }
    return reader.failed ? BITMAP_ERROR_READING_FILE : BITMAP_OK;
}

namespace {

// Decodes from *position to the next code that sets pixels, which it returns in *codes and moves
// past; false where the stream or the picture ends first.
bool next_codes(StreamReader& reader, bool four_bits, uint64_t height, RunPosition* position,
                PixelCodes* codes) {
    while (position->y < height) {
        const int count = reader.byte(position->at);
        const int value = reader.byte(position->at + 1);
        if (count < 0 || value < 0)
            return false;
        position->at += 2;
        if (count != 0) {
            *codes = {false,
                      position->x,
                      position->y,
                      static_cast<uint64_t>(count),
                      four_bits ? static_cast<uint32_t>(value) >> 4 : static_cast<uint32_t>(value),
                      four_bits ? static_cast<uint32_t>(value) & 15 : static_cast<uint32_t>(value),
                      0};
            position->x += static_cast<uint64_t>(count);
            return true;
        }
        if (value == 0) {
            position->x = 0;
            ++position->y;
        } else if (value == 1) {
            // The end of the picture: every pixel after it is unset, as if moved past.
            position->x = 0;
            position->y = height;
            return false;
        } else if (value == 2) {
            const int right = reader.byte(position->at);
            const int up = reader.byte(position->at + 1);
            if (right < 0 || up < 0)
                return false;
            position->at += 2;
            position->x += static_cast<uint64_t>(right);
            position->y += static_cast<uint64_t>(up);
        } else {
            const uint64_t pixels = static_cast<uint64_t>(value);
            const uint64_t bytes = four_bits ? (pixels + 1) / 2 : pixels;
            *codes = {true, position->x, position->y, pixels, 0, 0, position->at};
            position->at += (bytes + 1) / 2 * 2;
            position->x += pixels;
            return true;
        }
    }
    return false;
}

bool four_bit(const InputImage& source) {
    return source.layout.kind == PixelKind::rle4;
}

// The stream's bytes up to `end`, read through `buffer` of `size` bytes.
StreamReader reader_of(const InputImage& source, uint8_t* buffer, uint64_t size, uint64_t end) {
    return {source.file.fd, buffer, std::max<uint64_t>(size, 1), end};
}

// Whether place a comes at or before pixel (x, y) in the stream's order.
bool at_or_before(const RunPosition& a, uint64_t y, uint64_t x) {
    return a.y < y || (a.y == y && a.x <= x);
}

} // namespace
