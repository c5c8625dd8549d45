// Run-length coded sources (RLE8, RLE4), code by code: runs, literals and their padding, the
// end of a row, of the picture and of the stream, moves, and everything clipped where it passes
// the picture. Each stream is compared with the tests' model (depth_model.h), whose reading of
// the suite's run-length files ImageMagick confirms (depth_suite_test.cpp).
#include "codec/match_mask.h"
#include "codec/rle_stream.h"
#include "colour-transfer/bitmap.h"
#include "depth_model.h"
#include "stream_setting.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

namespace {

// A bottom-up file of 7 x 4 pixels (or `width` x `height`) whose pixels are `stream`, with a
// table of blue, red, green and red; its image-size field is `size_field` (the stream's length
// where 0 is not meant).
Bytes run_length_file(uint32_t depth, const Bytes& stream, int64_t size_field = -1,
                      uint32_t width = 7, uint32_t height = 4) {
    const uint32_t table_entries = 4;
    const uint32_t offset = 14 + 40 + 4 * table_entries;
    Bytes bytes(offset);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, static_cast<uint32_t>(offset + stream.size()), 4);
    put_le(bytes, 10, offset, 4);
    put_le(bytes, 14, 40, 4);
    put_le(bytes, 18, width, 4);
    put_le(bytes, 22, height, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, 28, depth, 2);
    put_le(bytes, 30, depth == 8 ? 1 : 2, 4);
    put_le(bytes, 34,
           size_field < 0 ? static_cast<uint32_t>(stream.size())
                          : static_cast<uint32_t>(size_field),
           4);
    put_le(bytes, 46, table_entries, 4);
    const uint8_t table[] = {255, 0, 0, 7, 0, 0, 255, 7, 0, 255, 0, 7, 0, 0, 255, 9};
    std::copy(std::begin(table), std::end(table), bytes.begin() + 54);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

// What ImageMagick 6.9 and Pillow 9.4 make of a stream. Both refuse one whose bytes run out
// before the picture's last pixel (set, or moved past), and so does the transfer. A stream that
// its end-of-picture code ends early is whole to the transfer, the pixels after the code unset:
// ImageMagick reads it where bytes follow the code and refuses it where the file ends right at
// the code; Pillow refuses it, as it refuses every stream that sets fewer pixels than the
// picture's. Where only one reader reads a stream, the transfer reads it too. The exception is a
// stream that reaches the last pixel only through a run carried on past a row's end, as
// ImageMagick carries it: clipped, it ends short, and the transfer refuses it.
enum class Readers : uint8_t {
    both_read,
    both_refuse,
    only_imagemagick,
    only_pillow,
    only_imagemagick_through_a_carried_run,
    both_refuse_ending_at_the_code
};

struct StreamCase {
    const char* name;
    Readers readers;
    uint32_t depth;
    Bytes stream;
    int64_t size_field = -1;
};

// Each behaviour in a stream that reaches the last pixel, and again where it ends short: its
// bytes run out, or its end-of-picture code ends it early.
const std::vector<StreamCase>& stream_cases() {
    using enum Readers;
    static const std::vector<StreamCase> cases = {
        {"runs, literals and every end", both_read, 8, {3, 1, 4, 0, 0, 0, 7, 3, 0, 0, 0, 3,
                                                        1, 2, 3, 0, 4, 1, 0, 0, 7, 1, 0, 1}},
        {"a run past the row's end is clipped",
         both_read,
         8,
         {10, 1, 0, 0, 5, 3, 0, 0, 2, 1, 0, 0, 7, 1, 0, 1}},
        // ImageMagick carries the run's last three pixels on into the next row, where a run of
        // one leaves two of them; Pillow, the model and the transfer clip them, so those two
        // stay unset.
        {"a run past the row's end is clipped where the next row sets fewer pixels",
         both_read,
         8,
         {10, 1, 0, 0, 1, 3, 0, 0, 2, 1, 0, 0, 7, 1, 0, 1}},
        {"one run carried through every row, then the end of the row",
         only_imagemagick_through_a_carried_run,
         8,
         {28, 1, 0, 0}},
        // Clipped, the run sets the first row; the code ends the picture there.
        {"one run carried through every row, then the end", only_imagemagick, 8, {28, 1, 0, 1}},
        {"a run past the row's end, ended early by the code",
         both_refuse_ending_at_the_code,
         8,
         {10, 1, 0, 0, 5, 3, 0, 0, 2, 1, 0, 1}},
        // The runs after the code set nothing.
        {"a run past the row's end, ended early by the code, runs after it",
         only_imagemagick,
         8,
         {10, 1, 0, 0, 5, 3, 0, 0, 2, 1, 0, 1, 7, 0, 7, 1}},
        // Both readers carry a literal's pixels on into the next row, each in its own way; the
        // transfer clips them, as it clips a run.
        {"a literal past the row's end is clipped", both_read, 8, {0, 9, 1, 3, 1, 3, 1, 3, 1,
                                                                   3, 1, 0, 0, 0, 2, 1, 0, 0,
                                                                   7, 3, 0, 0, 7, 1, 0, 1}},
        {"a literal past the row's end, ended early by the code",
         both_refuse_ending_at_the_code,
         8,
         {0, 9, 1, 3, 1, 3, 1, 3, 1, 3, 1, 0, 0, 0, 2, 1, 0, 1}},
        {"a move right and up leaves pixels unset",
         both_read,
         8,
         {2, 1, 0, 2, 3, 1, 2, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0, 1}},
        {"a move right and up, ended early by the code",
         both_refuse_ending_at_the_code,
         8,
         {2, 1, 0, 2, 3, 1, 2, 3, 0, 1}},
        {"a move into the last row, then the end",
         both_refuse_ending_at_the_code,
         8,
         {0, 2, 6, 3, 0, 1}},
        {"a move into the last row, then the end and a row's end",
         only_imagemagick,
         8,
         {0, 2, 6, 3, 0, 1, 0, 0}},
        {"the end of picture first", both_refuse_ending_at_the_code, 8, {0, 1}},
        {"the end of picture first, a run after it", only_imagemagick, 8, {0, 1, 7, 0}},
        {"a move to the last row's end, then the end", only_imagemagick, 8, {0, 2, 7, 3, 0, 1}},
        {"a move past the last row ends the picture",
         only_imagemagick,
         8,
         {2, 1, 0, 2, 0, 9, 2, 3}},
        {"no end of picture", both_read, 8, {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0, 0}},
        {"no end of picture or of the last row",
         only_pillow,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3}},
        {"the end of picture after three rows",
         both_refuse_ending_at_the_code,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 0, 1}},
        // The first pass reads on to the end of the file, past the image-size field: an end of
        // picture there counts, and what lies between the field and the code sets nothing.
        {"the end of picture past the image-size field",
         both_refuse_ending_at_the_code,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 3, 1, 0, 1},
         12},
        {"the end of picture past the image-size field, a row's end after it",
         only_imagemagick,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 3, 1, 0, 1, 0, 0},
         8},
        {"the stream's end after two rows", both_refuse, 8, {7, 1, 0, 0, 7, 3}},
        {"rows past the last are never reached",
         both_read,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0, 0, 7, 1}},
        {"cut by the image-size field",
         both_read,
         8,
         {3, 1, 4, 3, 0, 0, 7, 1, 0, 0, 7, 1, 0, 0, 7, 1, 0, 5, 1},
         16},
        {"the image-size field cuts a stream that the file holds whole",
         both_read,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0, 1},
         8},
        {"a short stream, cut by the image-size field too",
         both_refuse,
         8,
         {3, 1, 4, 3, 0, 0, 7, 1},
         4},
        {"an image-size field of 0 is the file's end",
         only_pillow,
         8,
         {3, 1, 4, 3, 0, 0, 7, 1, 0, 0, 7, 1, 0, 0, 7, 1},
         0},
        {"cut inside a literal after the last pixel",
         both_read,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0, 5, 1}},
        {"a literal of the last row, cut after its pixels", only_pillow, 8, {7, 1, 0, 0, 7, 3, 0,
                                                                             0, 7, 1, 0, 0, 0, 9,
                                                                             1, 3, 1, 3, 1, 3, 1}},
        {"an RLE4 literal of the last row, cut after its pixels",
         only_pillow,
         4,
         {7, 0x11, 0, 0, 7, 0x11, 0, 0, 7, 0x11, 0, 0, 0, 9, 0x13, 0x13, 0x13, 0x13}},
        {"cut inside a literal of the last row",
         both_refuse,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 0, 7, 1, 3, 1}},
        {"cut inside a literal", both_refuse, 8, {0, 5, 1, 3}},
        {"cut inside a move after the last pixel",
         both_read,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0, 2, 1}},
        {"cut inside a move", both_refuse, 8, {2, 1, 0, 2, 1}},
        {"cut inside a code after the last pixel",
         only_pillow,
         8,
         {7, 1, 0, 0, 7, 3, 0, 0, 7, 1, 0, 0, 7, 3, 0}},
        {"cut inside a code", both_refuse, 8, {2, 1, 0}},
        {"indices past the table have no colour", only_pillow, 8, {3, 9, 0, 3, 200, 1, 7, 0,
                                                                   0, 0, 7, 9, 0,   0, 7, 1,
                                                                   0, 0, 7, 3, 0,   1}},
        {"indices past the table, ended early by the code",
         both_refuse_ending_at_the_code,
         8,
         {3, 9, 0, 3, 200, 1, 7, 0, 0, 1}},
        {"RLE4 runs alternate their two indices",
         both_read,
         4,
         {5, 0x13, 0, 0, 4, 0x31, 0, 0, 7, 0x11, 0, 0, 7, 0x33, 0, 1}},
        {"RLE4 runs, ended early by the code",
         both_refuse_ending_at_the_code,
         4,
         {5, 0x13, 0, 0, 4, 0x31, 0, 1}},
        {"RLE4 runs, ended early by the code, runs after it",
         only_imagemagick,
         4,
         {5, 0x13, 0, 0, 4, 0x31, 0, 1, 7, 0x00, 7, 0x11}},
        {"RLE4 literals are padded to a word", both_read, 4, {0, 5, 0x12, 0x31, 0x20, 0,    2, 0x11,
                                                              0, 0, 0,    3,    0x13, 0x10, 4, 0x11,
                                                              0, 0, 7,    0x11, 0,    0,    7, 0x33,
                                                              0, 1}},
        {"RLE4 literals, ended early by the code",
         both_refuse_ending_at_the_code,
         4,
         {0, 5, 0x12, 0x31, 0x20, 0, 2, 0x11, 0, 0, 0, 3, 0x13, 0x10, 0, 1}},
        {"RLE4 cut inside a literal of the last row",
         both_refuse,
         4,
         {7, 0x11, 0, 0, 7, 0x11, 0, 0, 7, 0x11, 0, 0, 0, 7, 0x13, 0x13}},
        {"RLE4 runs and moves past the picture",
         only_pillow,
         4,
         {9, 0x31, 0, 2, 2, 1, 3, 0x11, 0, 2, 0, 7}},
    };
    return cases;
}

TEST(RunLength, EveryStreamIsReadAsTheModelSays) {
    ScratchDirectory directory;
    ModelSpec target;
    target.depth = 24;
    target.width = 8;
    target.height = 5;
    target.values = {0x000000, 0x00FF00};
    write_file(directory.file("target.bmp"), model_write(target));
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes file = run_length_file(c.depth, c.stream, c.size_field);
        // The model refuses what both readers refuse, and what only a carried run completes.
        const bool refused = c.readers == Readers::both_refuse ||
                             c.readers == Readers::only_imagemagick_through_a_carried_run;
        EXPECT_EQ(model_read(file).ends_short, refused);
        write_file(directory.file("source.bmp"), file);
        // Red matches entries 1 and 3; blue, entry 0; near red, none, which does not keep a
        // stream that ends short from its refusal.
        for (const Rgb colour : {Rgb{255, 0, 0}, Rgb{0, 0, 255}, Rgb{254, 0, 0}})
            expect_model(directory.file("source.bmp"), directory.file("target.bmp"), directory,
                         colour, BITMAP_TRUNCATED_PIXEL_ARRAY);
        // Nor does a value that matches nothing.
        const std::string output = directory.file("out.bmp");
        std::filesystem::remove(output);
        EXPECT_EQ(bitmap_transfer_colour(directory.file("source.bmp").c_str(),
                                         directory.file("target.bmp").c_str(), output.c_str(), 300,
                                         0, 0),
                  refused ? BITMAP_TRUNCATED_PIXEL_ARRAY : BITMAP_OK);
    }
}

// A stream that its end-of-picture code ends in the second row, with runs of the colour after
// the code: every pixel after it has no colour, as after a move, and stays the target's, on each
// road the output takes. A new file and the source's own name (replaced) read the source in
// pieces; another name of the source, overwritten, reads it first into the mask.
TEST(RunLength, PixelsAfterAnEarlyEndOfPictureMatchNothingOnEveryRoad) {
    // Red (entry 1) over row 0 and the first three pixels of row 1, then the code; then runs of
    // blue (entry 0) and red that no reader should decode.
    const Bytes source = run_length_file(8, {7, 1, 0, 0, 3, 1, 0, 1, 7, 0, 7, 1, 0, 0, 7, 1});
    const uint32_t set_in_row_1 = 3;
    ModelSpec spec;
    spec.depth = 24;
    spec.width = 7;
    spec.height = 4;
    spec.values = {0x000000, 0x00FF00};
    const Bytes target = model_write(spec);
    const ModelImage target_image = model_read(target);
    struct Road {
        const char* name;
        bool onto_source;
        const char* output;
    };
    const Road roads[] = {{"a new file", false, "out.bmp"},
                          {"the source's own name, replaced", true, "source.bmp"},
                          {"another name of the source, overwritten", true, "link.bmp"}};
    for (const Rgb colour : {Rgb{255, 0, 0}, Rgb{0, 0, 255}})
        for (const Road& road : roads)
            for (const uint64_t piece : {uint64_t{5}, uint64_t{0}})
                for (const uint32_t threads : {1u, 3u}) {
                    SCOPED_TRACE(std::string(road.name) + ", blue " + std::to_string(colour.blue) +
                                 ", piece size " + std::to_string(piece) + ", threads " +
                                 std::to_string(threads));
                    const Setting setting(piece, threads);
                    ScratchDirectory directory;
                    const std::string source_path = directory.file("source.bmp");
                    const std::string target_path = directory.file("target.bmp");
                    write_file(source_path, source);
                    write_file(target_path, target);
                    std::error_code failed;
                    std::filesystem::create_hard_link(source_path, directory.file("link.bmp"),
                                                      failed);
                    ASSERT_FALSE(failed) << failed.message();
                    const std::string output = directory.file(road.output);
                    ASSERT_EQ(bitmap_transfer_colour(source_path.c_str(), target_path.c_str(),
                                                     output.c_str(), colour.red, colour.green,
                                                     colour.blue),
                              BITMAP_OK);
                    const ModelImage written = model_read(read_file(output));
                    ASSERT_EQ(written.width, spec.width);
                    for (uint32_t y = 0; y < spec.height; ++y) {
                        for (uint32_t x = 0; x < spec.width; ++x) {
                            const bool set = y == 0 || (y == 1 && x < set_in_row_1);
                            const bool painted = set && colour == Rgb{255, 0, 0};
                            EXPECT_EQ(written.colour(x, y),
                                      painted ? colour : target_image.colour(x, y))
                                << x << ", " << y;
                        }
                    }
                    // The output is the target's bytes but for the painted pixels.
                    const std::optional<Bytes> expected =
                        model_transfer(model_read(source), target_image, colour);
                    ASSERT_TRUE(expected);
                    EXPECT_EQ(read_file(output), *expected);
                    if (!road.onto_source) {
                        EXPECT_EQ(read_file(source_path), source);
                    }
                }
}

// A stream far longer than the first pass's spacing between the places it records, so that
// pieces begin decoding at each of them: rows of literals, runs (now and then of a hundred pixels
// or more, whose marks are set a byte at a time) and moves, in random turns, of 8 and of 4 bits.
// Tall and narrow, the places fall between the pieces' rows; in rows wider than the spacing,
// inside the rows that pieces cut into runs of pixels. A bottom-up target's pieces follow the
// stream, each going on from where the one before it stopped; a top-down one's go against it.
TEST(RunLength, ALongStreamIsEnteredAtEveryPlaceItsFirstPassRecorded) {
    struct Shape {
        uint32_t width, height;
    };
    for (const uint32_t depth : {8u, 4u})
        for (const Shape shape : {Shape{40, 5000}, Shape{20000, 16}}) {
            SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(shape.width) + " x " +
                         std::to_string(shape.height));
            std::mt19937 random(shape.width + depth);
            // An index of the table, or for RLE4 a byte of two.
            const auto indices = [&] {
                const uint32_t first = random() % 4;
                return static_cast<uint8_t>(depth == 8 ? first : first << 4 | random() % 4);
            };
            Bytes stream;
            for (uint32_t y = 0; y < shape.height; ++y) {
                uint32_t x = 0;
                while (x < shape.width) {
                    const uint32_t wanted =
                        random() % 8 == 0 ? 100 + random() % 156 : 3 + random() % 20;
                    const uint32_t count = std::min<uint32_t>(shape.width - x, wanted);
                    // A literal holds at least 3 indices: 1 and 2 are escapes.
                    switch (count < 3 ? 1 : random() % 3) {
                    case 0: { // a literal, padded to a word
                        stream.push_back(0);
                        stream.push_back(static_cast<uint8_t>(count));
                        const uint32_t bytes = depth == 8 ? count : (count + 1) / 2;
                        for (uint32_t i = 0; i < bytes; ++i)
                            stream.push_back(indices());
                        if (bytes % 2 != 0)
                            stream.push_back(0);
                        break;
                    }
                    case 1: // a run
                        stream.push_back(static_cast<uint8_t>(count));
                        stream.push_back(indices());
                        break;
                    default: // a move right, leaving pixels unset
                        stream.insert(stream.end(), {0, 2, static_cast<uint8_t>(count), 0});
                        break;
                    }
                    x += count;
                }
                if (y + 1 < shape.height)
                    stream.insert(stream.end(), {0, 0});
            }
            stream.insert(stream.end(), {0, 1});
            ASSERT_GT(stream.size(), 4 * run_index_spacing);
            ScratchDirectory directory;
            const Bytes source = run_length_file(depth, stream, -1, shape.width, shape.height);
            write_file(directory.file("source.bmp"), source);
            // The model paints it: the stream reaches the last pixel.
            ASSERT_FALSE(model_read(source).ends_short);
            for (const bool top_down : {false, true}) {
                SCOPED_TRACE(top_down ? "top-down target" : "bottom-up target");
                ModelSpec target;
                target.depth = 24;
                target.width = shape.width;
                target.height = shape.height;
                target.top_down = top_down;
                target.values = {0x000000, 0x00FF00};
                write_file(directory.file("target.bmp"), model_write(target));
                expect_model(directory.file("source.bmp"), directory.file("target.bmp"), directory,
                             {255, 0, 0}, BITMAP_TRUNCATED_PIXEL_ARRAY, {1000, 12345, 0});
            }
        }
}

// A run's marks, set a byte at a time between its ends, are those of its pixels one by one: every
// start within three bytes and every length up to five, over a mask of bits already set and one
// of none.
TEST(RunLength, ARunsMarksAreThoseOfItsPixelsOneByOne) {
    for (const uint8_t fill : {uint8_t{0}, uint8_t{0x24}})
        for (uint64_t first = 0; first < 24; ++first)
            for (uint64_t count = 0; count <= 40; ++count) {
                SCOPED_TRACE("first " + std::to_string(first) + ", count " + std::to_string(count));
                Bytes whole(9, fill);
                Bytes every_other(9, fill);
                Bytes expected_whole(9, fill);
                Bytes expected_every_other(9, fill);
                for (uint64_t bit = first; bit < first + count; ++bit) {
                    expected_whole[bit / 8] =
                        static_cast<uint8_t>(expected_whole[bit / 8] | 1 << bit % 8);
                    if ((bit - first) % 2 == 0)
                        expected_every_other[bit / 8] =
                            static_cast<uint8_t>(expected_every_other[bit / 8] | 1 << bit % 8);
                }
                mark_range(whole.data(), first, count);
                mark_every_other(every_other.data(), first, count);
                EXPECT_EQ(whole, expected_whole);
                EXPECT_EQ(every_other, expected_every_other);
            }
}

// The model's reading of one stream, pixel by pixel: what the cases above rest on.
TEST(RunLength, TheModelSetsOnlyThePixelsThatTheStreamReaches) {
    const ModelImage image = model_read(run_length_file(8, {2, 1, 0, 2, 3, 1, 2, 3, 0, 1}));
    const Rgb red{255, 0, 0};
    const Rgb blue{0, 0, 255};
    EXPECT_EQ(image.colour(0, 0), red);
    EXPECT_EQ(image.colour(1, 0), red);
    EXPECT_EQ(image.colour(2, 0), std::nullopt);
    EXPECT_EQ(image.colour(4, 0), std::nullopt);
    EXPECT_EQ(image.colour(4, 1), std::nullopt);
    EXPECT_EQ(image.colour(5, 1), red);
    EXPECT_EQ(image.colour(6, 1), red);
    EXPECT_EQ(image.colour(0, 2), std::nullopt);
    const ModelImage four = model_read(run_length_file(4, {5, 0x10, 0, 1}));
    EXPECT_EQ(four.colour(0, 0), red);
    EXPECT_EQ(four.colour(1, 0), blue);
    EXPECT_EQ(four.colour(4, 0), red);
    EXPECT_EQ(four.colour(5, 0), std::nullopt);
}

#if !defined(_WIN32)
// Overwriting the source's own file (another name of it), the source is first read whole into
// the mask; and a run-length file is never a target.
TEST(RunLength, OntoTheSourcesOwnFileAndNeverATarget) {
    ScratchDirectory directory;
    const Bytes source = run_length_file(8, stream_cases()[0].stream);
    ModelSpec target;
    target.depth = 32;
    target.width = 7;
    target.height = 4;
    target.values = {0x000000, 0x00FF00};
    const Bytes target_bytes = model_write(target);
    const std::optional<Bytes> expected =
        model_transfer(model_read(source), model_read(target_bytes), {255, 0, 0});
    ASSERT_TRUE(expected);
    write_file(directory.file("source.bmp"), source);
    write_file(directory.file("target.bmp"), target_bytes);
    std::filesystem::create_hard_link(directory.file("source.bmp"), directory.file("link.bmp"));
    expect_success(run_tool(arguments(directory.file("source.bmp"), directory.file("target.bmp"),
                                      directory.file("link.bmp"))));
    EXPECT_EQ(read_file(directory.file("source.bmp")), *expected);

    write_file(directory.file("source.bmp"), source);
    expect_failure(run_tool(arguments(directory.file("target.bmp"), directory.file("source.bmp"),
                                      directory.file("out.bmp"))),
                   "Unsupported compression");
    EXPECT_FALSE(file_exists(directory.file("out.bmp")));
    // Top-down, it is refused as a source too.
    Bytes top_down = source;
    put_le(top_down, 22, static_cast<uint32_t>(-4), 4);
    write_file(directory.file("top_down.bmp"), top_down);
    expect_failure(run_tool(arguments(directory.file("top_down.bmp"), directory.file("target.bmp"),
                                      directory.file("out.bmp"))),
                   "Unsupported compression");
    EXPECT_FALSE(file_exists(directory.file("out.bmp")));
}
#endif

} // namespace
