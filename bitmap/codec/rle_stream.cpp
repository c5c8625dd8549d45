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
    // A read that starts before this place stops there: the decoding is known to stop by then.
    uint64_t read_until = 0;
    bool failed = false;

    // The `count` bytes at `at`, in the window; null where the stream ends first or a read
    // fails.
    const uint8_t* span(uint64_t at, uint64_t count) {
        if ((at < window_start || at + count > window_end) && !fill(at, count))
            return nullptr;
        return buffer + (at - window_start);
    }

    // The byte at `at`, or -1 past the stream's end or where a read fails.
    int byte(uint64_t at) {
        const uint8_t* held = span(at, 1);
        return held != nullptr ? *held : -1;
    }

    // The two bytes at `at`, which begin a code; false where the stream ends first or a read
    // fails.
    bool pair(uint64_t at, uint32_t* first, uint32_t* second) {
        const uint8_t* held = span(at, 2);
        if (held == nullptr)
            return false;
        *first = held[0];
        *second = held[1];
        return true;
    }

    // Reads the window from `at`, `count` bytes at least: false where the stream ends first or
    // the read fails.
    bool fill(uint64_t at, uint64_t count) {
        if (at >= end || end - at < count)
            return false;
        uint64_t size = std::min(capacity, end - at);
        if (at < read_until)
            size = std::min(size, read_until - at);
        size = std::max(size, count);
        if (!read_exactly(fd, buffer, size, at)) {
            failed = true;
            return false;
        }
        window_start = at;
        window_end = at + size;
        return true;
    }
};

// One code that sets pixels, at byte `at`: `count` pixels from (x, y), a run of indices a, b, a,
// b, ... or literal indices at byte data_at.
struct PixelCodes {
    uint64_t at = 0;
    bool literal = false;
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t count = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint64_t data_at = 0;
};

[[gnu::always_inline]] inline bool next_codes(StreamReader& reader, bool four_bits, uint64_t height,
                                              uint64_t stop_y, uint64_t stop_x,
                                              RunPosition* position, PixelCodes* codes);
void mark_codes(StreamReader& reader, bool four_bits, const PackedCode& code,
                const PixelCodes& codes, uint64_t from, uint64_t to, uint8_t* bits,
                uint64_t row_bit);
bool four_bit(const InputImage& source);
StreamReader reader_of(const InputImage& source, uint8_t* buffer, uint64_t size, uint64_t end);
bool at_or_before(const RunPosition& a, uint64_t y, uint64_t x);
bool before(const RunPosition& a, uint64_t y, uint64_t x);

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
        if (!next_codes(reader, four_bits, layout.height, layout.height, 0, &position, &codes)) {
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
                                  RunReader* run_reader, uint64_t first_y, uint64_t rows,
                                  uint64_t first_x, uint64_t pixels, uint8_t* bits,
                                  uint64_t first_bit, uint64_t bits_per_row) {
    const bool four_bits = four_bit(source);
    const uint64_t last_y = first_y + rows - 1;
    const uint64_t end_x = std::min<uint64_t>(first_x + pixels, source.layout.width);
    const RunPosition* const positions = index.positions;
    const RunPosition* const positions_end = positions + index.count;
    // The last recorded place at or before the first pixel wanted, or where this band's decoding
    // last stopped, if that comes later and still at or before it.
    const RunPosition* found =
        std::partition_point(positions, positions_end, [&](const RunPosition& p) {
            return at_or_before(p, first_y, first_x);
        });
    RunPosition position = found == index.positions ? index.positions[0] : *(found - 1);
    const auto go_on_from = [&](const RunPosition& p) {
        if (p.at > position.at && at_or_before(p, first_y, first_x))
            position = p;
    };
    if (run_reader->decoded)
        go_on_from(run_reader->before_last);
    if (run_reader->stopped)
        go_on_from(run_reader->stopped_at);
    StreamReader reader =
        reader_of(source, buffer, std::min(size, run_read_window), source.layout.stream_end);
    reader.window_start = run_reader->window_start;
    reader.window_end = run_reader->window_end;
    // The decoding stops at the first code at or past pixel end_x of row last_y, so by the first
    // recorded place there.
    const RunPosition* past = std::partition_point(
        positions, positions_end, [&](const RunPosition& p) { return before(p, last_y, end_x); });
    reader.read_until = past == positions_end ? reader.end : past->at;
    PixelCodes codes;
    while (next_codes(reader, four_bits, source.layout.height, last_y, end_x, &position, &codes)) {
        run_reader->before_last = {codes.at, codes.x, codes.y};
        run_reader->decoded = true;
        if (codes.y < first_y)
            continue;
        const uint64_t from = std::max(codes.x, first_x);
        const uint64_t to = std::min(codes.x + codes.count, end_x);
        if (from < to)
            mark_codes(reader, four_bits, code, codes, from, to, bits,
                       first_bit + (codes.y - first_y) * bits_per_row - first_x);
    }
    // Where the stream ended first, nothing after it is decoded from there.
    run_reader->stopped = !before(position, last_y, end_x);
    run_reader->stopped_at = position;
    run_reader->window_start = reader.window_start;
    run_reader->window_end = reader.window_end;
    return reader.failed ? BITMAP_ERROR_READING_FILE : BITMAP_OK;
}

namespace {

// Decodes from *position to the next code that sets pixels, which it returns in *codes and moves
// past; false where the stream ends, or where the decoder reaches pixel stop_x of row stop_y (the
// picture's end: row height, pixel 0), first. The end-of-picture code moves it to row height of
// a picture of `height` rows, past every pixel.
[[gnu::always_inline]] inline bool next_codes(StreamReader& reader, bool four_bits, uint64_t height,
                                              uint64_t stop_y, uint64_t stop_x,
                                              RunPosition* position, PixelCodes* codes) {
    while (before(*position, stop_y, stop_x)) {
        uint32_t count = 0;
        uint32_t value = 0;
        if (!reader.pair(position->at, &count, &value))
            return false;
        position->at += 2;
        if (count != 0) {
            *codes = {position->at - 2,
                      false,
                      position->x,
                      position->y,
                      count,
                      four_bits ? value >> 4 : value,
                      four_bits ? value & 15 : value,
                      0};
            position->x += count;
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
            uint32_t right = 0;
            uint32_t up = 0;
            if (!reader.pair(position->at, &right, &up))
                return false;
            position->at += 2;
            position->x += right;
            position->y += up;
        } else {
            const uint64_t pixels = value;
            const uint64_t bytes = four_bits ? (pixels + 1) / 2 : pixels;
            *codes = {position->at - 2, true, position->x, position->y, pixels, 0, 0, position->at};
            position->at += (bytes + 1) / 2 * 2;
            position->x += pixels;
            return true;
        }
    }
    return false;
}

// Marks the pixels of the code's colour among pixels from .. to - 1 of the codes, row_bit + x
// being pixel x's bit. A run of one index is marked whole or not at all, and RLE4's run of two
// every other pixel; literal indices one by one.
void mark_codes(StreamReader& reader, bool four_bits, const PackedCode& code,
                const PixelCodes& codes, uint64_t from, uint64_t to, uint8_t* bits,
                uint64_t row_bit) {
    if (!codes.literal) {
        const bool a = code.matches[codes.a];
        const bool b = code.matches[codes.b];
        if (a && b) {
            mark_range(bits, row_bit + from, to - from);
        } else if (a || b) {
            // The first pixel from `from` of the index that matches.
            const uint64_t first = from + ((from - codes.x) % 2 == (a ? 0 : 1) ? 0 : 1);
            if (first < to)
                mark_every_other(bits, row_bit + first, to - first);
        }
        return;
    }
    // The literal's bytes for these pixels at once where the stream holds them all, else one by
    // one up to its end.
    const uint64_t first_byte = four_bits ? (from - codes.x) / 2 : from - codes.x;
    const uint64_t end_byte = four_bits ? (to - codes.x + 1) / 2 : to - codes.x;
    const uint8_t* held = reader.span(codes.data_at + first_byte, end_byte - first_byte);
    for (uint64_t x = from; x < to; ++x) {
        const uint64_t i = x - codes.x;
        const uint64_t at = four_bits ? i / 2 : i;
        const int byte = held != nullptr ? held[at - first_byte] : reader.byte(codes.data_at + at);
        if (byte < 0)
            return;
        const uint32_t value = !four_bits   ? static_cast<uint32_t>(byte)
                               : i % 2 == 0 ? static_cast<uint32_t>(byte) >> 4
                                            : static_cast<uint32_t>(byte) & 15;
        if (code.matches[value])
            mark(bits, row_bit + x);
    }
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

// Whether place a comes before pixel (x, y) in the stream's order.
bool before(const RunPosition& a, uint64_t y, uint64_t x) {
    return a.y < y || (a.y == y && a.x < x);
}

} // namespace
