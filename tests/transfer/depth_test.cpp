// Sources and targets of every depth: colour tables of 1, 2, 4 and 8 bits, 16-bit pixels under
// masks of 1 to 8 bits a channel, beside 24 and 32 bits; run-length coded sources. The record's
// road takes only 24 and 32 bits, so the reference here is the tests' own model (depth_model.h),
// checked in turn against independent decoders where they follow the same rules:
//
//   kind                                   reference
//   1-, 4- and 8-bit tables                Pillow (and the model)
//   2-bit tables                           the model alone: neither decoder reads them
//   16 bits, 5-5-5 and 5-6-5               ImageMagick (and the model)
//   other 16-bit masks (4-4-4-4, 2-3-1..)  the model alone: ImageMagick widens 4 bits to 240,
//                                          Pillow scales 5 bits by 255 / 31
//   RLE pixels that the stream sets        ImageMagick (and the model): Pillow 9.4 reads RLE4
//                                          and the moves of RLE8 otherwise
//   pixels a stream skips, indices past
//   the table                              the model alone: the readers give them colours
#include "colour-transfer/bitmap.h"
#include "depth_model.h"
#include "kernels/cpu_dispatch.h"
#include "stream_setting.h"

#include <filesystem>
#include <map>

namespace {

const Rgb red{255, 0, 0};
const Rgb blue{0, 0, 255};
const Rgb green{0, 255, 0};
const Rgb near_red{254, 0, 0};

// One layout of the files written here.
struct Kind {
    const char* name;
    uint32_t depth;
    uint32_t header;
    uint32_t compression;
    std::array<uint32_t, 4> masks;
    std::vector<Rgb> table;
    std::vector<uint32_t> values; // red's value first
};

// Tables with red twice (the first is painted, the second is kept), and an index past the table
// among the values where the depth has room for one; and an 8-bit table with red once, whose
// indices are compared and painted many at a time.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"pal1", 1, 40, 0, {}, {blue, red}, {1, 0}},
        {"pal2", 2, 40, 0, {}, {blue, red, red}, {1, 0, 2, 3}},
        {"pal4", 4, 40, 0, {}, {blue, red, green, red, near_red}, {1, 0, 2, 3, 4, 5, 15}},
        {"pal4core", 4, 12, 0, {}, {red, blue, red}, {0, 1, 2, 7}},
        {"pal8", 8, 40, 0, {}, {blue, red, green, red, near_red}, {1, 0, 2, 3, 4, 200}},
        {"pal8core", 8, 12, 0, {}, {green, red, blue}, {1, 0, 2, 255}},
        {"rgb555", 16, 40, 0, {}, {}, {0x7C00, 0xFC00, 0x7C01, 0x0000, 0x3C00, 0x001F}},
        {"rgb565", 16, 40, 3, {0xF800, 0x07E0, 0x001F, 0}, {}, {0xF800, 0xF801, 0x0000, 0x7800}},
        {"rgba4444",
         16,
         124,
         3,
         {0x0F00, 0x00F0, 0x000F, 0xF000},
         {},
         {0x0F00, 0xFF00, 0x3F00, 0x0E00}},
        {"rgb231", 16, 56, 3, {0x0030, 0x000E, 0x0001, 0}, {}, {0x0030, 0xFF30, 0x0020, 0x0031}},
        {"rgb24", 24, 40, 0, {}, {}, {0xFF0000, 0x0000FF, 0xFE0000}},
        {"rgb32", 32, 40, 0, {}, {}, {0x12FF0000, 0x00FF0000, 0x000000FF, 0x12FE0000}},
        {"pal8once", 8, 40, 0, {}, {blue, near_red, red, green}, {2, 0, 1, 3, 7}},
    };
    return all;
}

Bytes write_kind(const Kind& kind, uint32_t width, uint32_t height, bool top_down, uint32_t seed) {
    ModelSpec spec;
    spec.width = width;
    spec.height = height;
    spec.depth = kind.depth;
    spec.header = kind.header;
    spec.compression = kind.compression;
    spec.masks = kind.masks;
    spec.table = kind.table;
    spec.colours_used = static_cast<uint32_t>(kind.table.size());
    spec.top_down = top_down && kind.header != 12;
    spec.seed = seed;
    spec.values = kind.values;
    return model_write(spec);
}

TEST(Depths, EveryPairOfLayoutsIsPaintedAsTheModelSays) {
    ScratchDirectory directory;
    struct Shape {
        uint32_t source_width, source_height;
        bool source_top_down;
        uint32_t target_width, target_height;
        bool target_top_down;
    };
    // Widths of 9, 13 and 17 put sub-byte pixels at every bit position of their bytes, and
    // leave fill bits in the last byte of a row; an overlap of 50 pixels takes the loops that go
    // through 32 pixels at a time and then 16, and the ones after them, and one of 75 the loops
    // of 32 and those after them.
    const Shape shapes[] = {{9, 3, false, 9, 3, true},
                            {17, 2, true, 13, 4, false},
                            {1, 5, false, 3, 5, false},
                            {57, 3, false, 50, 4, true},
                            {101, 3, true, 75, 3, false}};
    uint32_t seed = 100;
    for (const Kind& source : kinds())
        for (const Kind& target : kinds())
            for (const Shape& shape : shapes) {
                SCOPED_TRACE(std::string(source.name) + " onto " + target.name + ", " +
                             std::to_string(shape.source_width) + " wide");
                write_file(directory.file("s.bmp"),
                           write_kind(source, shape.source_width, shape.source_height,
                                      shape.source_top_down, ++seed));
                write_file(directory.file("t.bmp"),
                           write_kind(target, shape.target_width, shape.target_height,
                                      shape.target_top_down, ++seed));
                expect_model(directory.file("s.bmp"), directory.file("t.bmp"), directory);
            }
}

// The model itself: a source pixel matches only where its colour is exactly the colour, and a
// painted index is the first entry of the colour unless its own entry already has it.
TEST(Depths, TheModelPaintsTheFirstEntryAndKeepsAnIndexOfTheColour) {
    ModelSpec spec;
    spec.width = 4;
    spec.height = 1;
    spec.depth = 2;
    spec.table = {blue, red, red};
    spec.colours_used = 3;
    spec.values = {0};
    Bytes bytes = model_write(spec);
    const uint64_t pixels = 14 + 40 + 12;
    bytes[pixels] = 0b00'10'11'01; // blue, red (second entry), past the table, red (first)
    const ModelImage image = model_read(bytes);
    EXPECT_EQ(image.colour(0, 0), blue);
    EXPECT_EQ(image.colour(1, 0), red);
    EXPECT_EQ(image.colour(2, 0), std::nullopt);
    EXPECT_EQ(image.colour(3, 0), red);
    ModelImage painted = image;
    for (uint32_t x = 0; x < 4; ++x)
        EXPECT_TRUE(painted.paint(x, 0, red));
    EXPECT_EQ(painted.bytes[pixels], 0b01'10'01'01);
    EXPECT_FALSE(painted.paint(0, 0, green));
    EXPECT_EQ(model_widen(0b10110, 5), 0b10110101);
    EXPECT_EQ(model_widen(1, 1), 255);
    EXPECT_EQ(model_widen(0b10, 2), 0b10101010);
    EXPECT_EQ(model_widen(0b101, 3), 0b10110110);
}

// Tables of one entry, of 2^depth entries, cut short by the pixel offset, and a colours-used
// field beyond 2^depth (read as 2^depth).
TEST(Depths, TablesOfEverySizeAreReadAsFarAsTheyGo) {
    ScratchDirectory directory;
    struct TableCase {
        const char* name;
        uint32_t depth;
        std::vector<Rgb> table;
        uint32_t colours_used;
        uint32_t cut_entries; // entries the pixel offset leaves room for, or 0 for all
        std::vector<uint32_t> values;
    };
    std::vector<Rgb> full_4(16, blue);
    full_4[15] = red;
    std::vector<Rgb> full_8(256, green);
    full_8[255] = red;
    full_8[7] = red;
    const TableCase cases[] = {
        {"one entry", 4, {red}, 1, 0, {0, 1, 9}},
        {"one entry, 1 bit", 1, {red}, 1, 0, {0, 1}},
        {"every entry, 4 bits", 4, full_4, 0, 0, {15, 0, 3}},
        {"every entry, 8 bits", 8, full_8, 0, 0, {255, 7, 0, 128}},
        {"used beyond 2^depth", 8, full_8, 300, 0, {255, 7, 1}},
        {"cut short by the offset", 8, full_8, 256, 5, {7, 255, 1, 4}},
    };
    uint32_t seed = 900;
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModelSpec spec;
        spec.width = 11;
        spec.height = 3;
        spec.depth = c.depth;
        spec.table = c.table;
        spec.colours_used = c.colours_used;
        spec.values = c.values;
        spec.seed = ++seed;
        Bytes bytes = model_write(spec);
        if (c.cut_entries != 0) {
            // The pixel offset moves into the table: its entries past the cut are pixels now.
            const uint32_t offset = 14 + 40 + 4 * c.cut_entries;
            bytes[10] = static_cast<uint8_t>(offset);
            bytes[11] = static_cast<uint8_t>(offset >> 8);
        }
        write_file(directory.file("table.bmp"), bytes);
        ModelSpec plain;
        plain.depth = 24;
        plain.width = 11;
        plain.height = 3;
        plain.values = {0xFF0000, 0x00FF00};
        plain.seed = ++seed;
        write_file(directory.file("plain.bmp"), model_write(plain));
        EXPECT_EQ(model_read(bytes).table.size(),
                  c.cut_entries != 0 ? c.cut_entries
                                     : std::min<size_t>(c.table.size(), 1u << c.depth));
        expect_model(directory.file("table.bmp"), directory.file("plain.bmp"), directory);
        expect_model(directory.file("plain.bmp"), directory.file("table.bmp"), directory);
    }
}

#if !defined(_WIN32)
// A target that cannot hold the colour fails the run where a pixel is to be painted, whatever
// the output: nothing is made, replaced or overwritten. Where nothing is to be painted, the
// output is the target.
TEST(Depths, ATargetThatCannotHoldTheColourFailsBeforeAnythingIsWritten) {
    ScratchDirectory directory;
    Kind no_red = kinds()[4];
    no_red.table = {blue, green, near_red};
    no_red.values = {0, 1, 2};
    Kind all_red = kinds()[10];
    all_red.values = {0xFF0000};
    Kind no_match = all_red;
    no_match.values = {0x0000FF};
    Kind rgb555 = kinds()[6];
    write_file(directory.file("red.bmp"), write_kind(all_red, 6, 4, false, 1));
    write_file(directory.file("none.bmp"), write_kind(no_match, 6, 4, false, 2));
    write_file(directory.file("no_red.bmp"), write_kind(no_red, 6, 4, false, 3));
    write_file(directory.file("rgb555.bmp"), write_kind(rgb555, 6, 4, false, 4));
    const Bytes no_red_bytes = read_file(directory.file("no_red.bmp"));
    const Bytes rgb555_bytes = read_file(directory.file("rgb555.bmp"));
    // Near red (254, 0, 0) has no 5-bit value.
    Kind near = all_red;
    near.values = {0xFE0000};
    write_file(directory.file("near.bmp"), write_kind(near, 6, 4, false, 5));

    struct Refusal {
        std::string source, target;
        Rgb colour;
        std::string message;
    };
    const Refusal refusals[] = {
        {"red.bmp", "no_red.bmp", red, "Colour not in the target's palette"},
        {"near.bmp", "rgb555.bmp", near_red, "Colour not representable in the target"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.target);
        const std::string source = directory.file(r.source);
        const std::string target = directory.file(r.target);
        const Bytes before = read_file(target);
        // A new output, a replacement, and the target overwritten in place (its own name).
        expect_failure(run_tool(arguments(source, target, directory.file("new.bmp"),
                                          colour_arguments(r.colour))),
                       r.message);
        EXPECT_FALSE(file_exists(directory.file("new.bmp")));
        write_file(directory.file("old.bmp"), {'o', 'l', 'd'});
        expect_failure(run_tool(arguments(source, target, directory.file("old.bmp"),
                                          colour_arguments(r.colour))),
                       r.message);
        EXPECT_EQ(read_file(directory.file("old.bmp")), (Bytes{'o', 'l', 'd'}));
        expect_failure(run_tool(arguments(source, target, target, colour_arguments(r.colour))),
                       r.message);
        EXPECT_EQ(read_file(target), before);
        // A hard link makes the output one that is overwritten where it lies.
        std::filesystem::remove(directory.file("link.bmp"));
        std::filesystem::create_hard_link(target, directory.file("link.bmp"));
        expect_failure(run_tool(arguments(source, target, directory.file("link.bmp"),
                                          colour_arguments(r.colour))),
                       r.message);
        EXPECT_EQ(read_file(target), before);
        std::filesystem::remove(directory.file("link.bmp"));
        EXPECT_EQ(directory.list().size(), 6u); // the five inputs and old.bmp
    }
    // No pixel to paint: the output is the target.
    for (const char* target : {"no_red.bmp", "rgb555.bmp"}) {
        expect_success(run_tool(arguments(directory.file("none.bmp"), directory.file(target),
                                          directory.file("copy.bmp"), colour_arguments(near_red))));
        EXPECT_EQ(read_file(directory.file("copy.bmp")), read_file(directory.file(target)));
    }
    EXPECT_EQ(read_file(directory.file("no_red.bmp")), no_red_bytes);
    EXPECT_EQ(read_file(directory.file("rgb555.bmp")), rgb555_bytes);
}

// The command under each value of COLOUR_TRANSFER_KERNELS that this processor runs, and without
// one, writes the model's bytes, so the same bytes under each: rows of 8 pixels and more, rows
// of a few, columns one pixel wide (24 and 32 bits, their rows four bytes apart), and 8-bit
// tables with red once, whose indices are compared and painted 32 and 16 at a time; onto a new
// file, and onto the source's own, which reads the source into a mask first.
class Kernels : public testing::TestWithParam<const char*> {};

TEST_P(Kernels, EachChoiceThatRunsHereWritesTheModelsBytes) {
    const std::string name = GetParam();
    for (const KernelChoice choice : all_kernel_choices)
        if (name == kernel_choice_name(choice) && !kernel_choice_runs_here(choice))
            GTEST_SKIP() << "this processor does not run the " << name << " kernels";
    const std::vector<Kind>& all = kinds();
    const Kind& pal4 = all[2];
    const Kind& rgb565 = all[7];
    const Kind& rgb24 = all[10];
    const Kind& rgb32 = all[11];
    const Kind& pal8once = all[12];
    struct Case {
        const Kind& source;
        const Kind& target;
        uint32_t width, height;
    };
    const Case cases[] = {{rgb24, rgb32, 75, 3},       {rgb32, rgb24, 1, 300},
                          {rgb24, rgb24, 1, 300},      {rgb32, rgb32, 5, 40},
                          {pal8once, pal8once, 75, 3}, {pal8once, rgb24, 50, 4},
                          {pal4, rgb565, 50, 4}};
    ScratchDirectory directory;
    const auto with_kernels = [&name] { setenv("COLOUR_TRANSFER_KERNELS", name.c_str(), 1); };
    uint32_t seed = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source.name) + " onto " + c.target.name + ", " +
                     std::to_string(c.width) + " wide");
        const Bytes source = write_kind(c.source, c.width, c.height, false, ++seed);
        const Bytes target = write_kind(c.target, c.width, c.height, true, ++seed);
        const std::optional<Bytes> expected =
            model_transfer(model_read(source), model_read(target), red);
        ASSERT_TRUE(expected);
        ASSERT_NE(*expected, target);
        write_file(directory.file("s.bmp"), source);
        write_file(directory.file("t.bmp"), target);
        expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                          directory.file("out.bmp"), colour_arguments(red)),
                                with_kernels));
        EXPECT_EQ(read_file(directory.file("out.bmp")), *expected);
        std::filesystem::create_hard_link(directory.file("s.bmp"), directory.file("link.bmp"));
        expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                          directory.file("link.bmp"), colour_arguments(red)),
                                with_kernels));
        EXPECT_EQ(read_file(directory.file("s.bmp")), *expected);
        std::filesystem::remove(directory.file("link.bmp"));
    }
}

// "" is no value: the library's own choice.
INSTANTIATE_TEST_SUITE_P(Choices, Kernels, testing::Values("", "portable", "baseline", "avx2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return *info.param == '\0' ? std::string("unset")
                                                        : std::string(info.param);
                         });
#endif

// The record keeps its own rule: its pixels take any colour, which a table cannot hold.
TEST(Depths, TheRecordStillTakesOnly24And32Bits) {
    ScratchDirectory directory;
    for (const Kind& kind : kinds()) {
        if (kind.depth >= 24)
            continue;
        SCOPED_TRACE(kind.name);
        write_file(directory.file("k.bmp"), write_kind(kind, 5, 2, false, 7));
        Bitmap* bitmap = nullptr;
        EXPECT_EQ(bitmap_try_load(directory.file("k.bmp").c_str(), &bitmap),
                  BITMAP_INVALID_FILE_DEPTH);
        EXPECT_EQ(bitmap, nullptr);
    }
}

} // namespace

namespace {

#if !defined(_WIN32)
// Overwriting the source's own file (through another name of it), every layout of source is
// first read whole into the mask of one bit a pixel: at pieces that cut rows and at several
// threads, the output is the model's.
TEST(Depths, OntoTheSourcesOwnFileEveryLayoutIsReadIntoTheMaskFirst) {
    ScratchDirectory directory;
    const Kind target_kind = kinds().back();
    const Bytes target = write_kind(target_kind, 21, 5, true, 300);
    write_file(directory.file("target.bmp"), target);
    uint32_t seed = 310;
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const Bytes source = write_kind(kind, 19, 6, false, ++seed);
        const std::optional<Bytes> expected =
            model_transfer(model_read(source), model_read(target), red);
        ASSERT_TRUE(expected);
        for (const uint64_t piece : {uint64_t{5}, uint64_t{0}})
            for (const uint32_t threads : {1u, 3u}) {
                const Setting setting(piece, threads);
                std::filesystem::remove(directory.file("source.bmp"));
                std::filesystem::remove(directory.file("link.bmp"));
                write_file(directory.file("source.bmp"), source);
                std::filesystem::create_hard_link(directory.file("source.bmp"),
                                                  directory.file("link.bmp"));
                ASSERT_EQ(bitmap_transfer_colour(directory.file("source.bmp").c_str(),
                                                 directory.file("target.bmp").c_str(),
                                                 directory.file("link.bmp").c_str(), 255, 0, 0),
                          BITMAP_OK);
                ASSERT_EQ(read_file(directory.file("source.bmp")), *expected);
            }
    }
}
#endif

} // namespace
