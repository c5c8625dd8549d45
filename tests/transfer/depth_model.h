// depth_model.h - the tests' own model of the layouts that the record does not take: colour
// tables of 1, 2, 4 and 8 bits, 16-bit pixels, and run-length coded ones. A writer of small files
// of every depth, a reader that gives each pixel's colour as the rules say, and the output that
// a correct transfer writes. Written from the format, apart from the module's code.
#pragma once

#include "colour-transfer/bitmap.h"
#include "test_support.h"

#include <array>
#include <initializer_list>
#include <optional>

// The rule for a channel of n bits (1 to 8): its bits repeated from the top to fill 8 bits.
uint8_t model_widen(uint32_t value, uint32_t bits);

// A file of any layout the stream reads, as the model reads it.
struct ModelImage {
    Bytes bytes;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t compression = 0;
    bool top_down = false;
    uint64_t offset = 0;
    uint64_t stride = 0;
    std::vector<Rgb> table;          // the colour table's entries that lie in the file
    std::array<uint32_t, 3> masks{}; // red, green and blue, of 16-, 24- and 32-bit pixels
    std::vector<int> decoded;        // run-length files: each pixel's index, -1 where unset
    bool ends_short = false;         // run-length files: the stream's bytes run out before the last
                                     // pixel, without an end-of-picture code

    // The colour of picture pixel (x, y), or none (an index past the table, a pixel that a
    // run-length stream never sets).
    std::optional<Rgb> colour(uint32_t x, uint32_t y) const;
    // Paints pixel (x, y) in `bytes` as the rules say; false where the layout cannot hold the
    // colour (no table entry, no 16-bit value).
    bool paint(uint32_t x, uint32_t y, Rgb wanted);
};

// Reads a file's header, table and (for run-length files) stream; a file the model cannot read
// has width 0 and height 0.
ModelImage model_read(const Bytes& bytes);

// What a transfer of `colour` from `source` onto `target` writes, or nullopt where the target
// cannot hold the colour and a pixel is to be painted, or the source's stream ends short.
std::optional<Bytes> model_transfer(const ModelImage& source, const ModelImage& target, Rgb colour);

// A small file of any depth: rows of pixels drawn by a seeded generator, picture pixel (0, 0)
// always `first`; nonzero fill bits, table reserved bytes and trailing bytes, so that any bit
// wrongly rewritten shows.
struct ModelSpec {
    uint32_t width = 9;
    uint32_t height = 3;
    uint32_t depth = 8;
    uint32_t header = 40;      // 12 (core, 3-byte table entries), 40, 56, 108 or 124
    std::vector<Rgb> table;    // written after the header (and masks)
    uint32_t colours_used = 0; // the header's field, where it has one
    uint32_t compression = 0;  // 0, or 3 with `masks` (16, 24 and 32 bits)
    std::array<uint32_t, 4> masks{};
    bool top_down = false;
    uint32_t trailing = 3;
    uint32_t seed = 1;
    // Pixel values are drawn from these (indices, or whole 16/24/32-bit words).
    std::vector<uint32_t> values;
};
Bytes model_write(const ModelSpec& spec);

// Runs the transfer in this process at each of `piece_sizes` (0, the module's own) and at one and
// three threads, and expects the model's output, or `refusal` with nothing written where the
// model finds the target cannot hold the colour (or the source's stream ends short).
void expect_model(const std::string& source, const std::string& target,
                  const ScratchDirectory& directory, Rgb colour = {255, 0, 0},
                  BitmapStatus refusal = BITMAP_COLOUR_NOT_IN_PALETTE,
                  std::initializer_list<uint64_t> piece_sizes = {4, 7, 0});
