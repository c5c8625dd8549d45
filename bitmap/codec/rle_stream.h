// rle_stream.h - sources coded in runs (RLE8, RLE4). Such a stream cannot be entered at a row:
// one ordered pass over its bytes records, at least every run_index_spacing bytes, where the
// decoder stands, so that a piece decodes from the last such place before its rows, or from where
// the band's piece before it stopped, and the stream is read about once in all.
#pragma once

#include "codec/colour_code.h"
#include "codec/image.h"

#include <cstdint>

// The decoder between two codes: the next code's byte, and the pixel it starts at.
struct RunPosition {
    uint64_t at = 0;
    uint64_t x = 0;
    uint64_t y = 0; // picture row: the stream is stored bottom row first
};

// The places recorded, in the stream's order, which is the pixels' order.
struct RunIndex {
    RunPosition* positions = nullptr;
    uint64_t count = 0;
};

// A place is recorded after at most this many bytes of stream, so a piece decodes at most this
// much before its own rows.
inline constexpr uint64_t run_index_spacing = uint64_t{16} * 1024;

// A stream is read at most this many bytes at a time: a piece's rows take a few bytes of it, not
// the piece's whole buffer.
inline constexpr uint64_t run_read_window = uint64_t{64} * 1024;

// A band's reads of a run-length stream, from one piece to the next: the bytes from window_start
// to window_end, which lie at the start of the band's buffer, and where its decoding last stopped.
// A band's pieces mostly follow one another in the stream, so that the next goes on from there.
struct RunReader {
    uint64_t window_start = 0;
    uint64_t window_end = 0;
    // The decoder before the last code that set pixels (which a run of one row cut in runs may
    // share with the next), and where it stopped, at or past the last pixel wanted, if it did.
    RunPosition before_last{};
    RunPosition stopped_at{};
    bool decoded = false;
    bool stopped = false;
};

// The one ordered pass over a run-length source's stream, read through `buffer` of `size`
// bytes: BITMAP_TRUNCATED_PIXEL_ARRAY where its bytes run out before the picture's last pixel
// without an end-of-picture code, which ends a picture early.
BitmapStatus index_run_lengths(const InputImage& source, uint8_t* buffer, uint64_t size,
                               RunIndex* index);
void free_run_index(RunIndex* index);

// Marks the pixels of the code's colour among picture rows first_y .. first_y + rows - 1,
// pixels first_x .. first_x + pixels - 1, as mark_source_rows does; a pixel that the stream never
// sets (moved past, or after the end-of-picture code) has no colour. The stream is read through
// `buffer` of `size` bytes, which `reader` keeps from one call to the next: a reader of {} holds
// nothing yet.
BitmapStatus mark_run_length_rows(const InputImage& source, const RunIndex& index,
                                  const PackedCode& code, uint8_t* buffer, uint64_t size,
                                  RunReader* reader, uint64_t first_y, uint64_t rows,
                                  uint64_t first_x, uint64_t pixels, uint8_t* bits,
                                  uint64_t first_bit, uint64_t bits_per_row);
