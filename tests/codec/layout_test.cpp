// The layouts a header can declare: bit-field masks in every byte order, top-down rows, the
// OS/2 core header and every compression value. Each accepted layout is read and painted in
// exactly the bits its header names, judged by the test's own model of the file; every other is
// refused with its one line.
#include "colour-transfer/bitmap.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every painting case asks for this colour, and the refusal cases pass the same three values as
// text. A target in a painting case should not be red throughout where it gets painted: red over
// red changes no byte, and expect_painted also fails when the expected output equals the target.
const Rgb red{255, 0, 0};

struct MaskOrder {
    const char* name;
    uint16_t depth;
    std::array<uint32_t, 4> masks; // red, green, blue, alpha
};

// Each mask is eight contiguous bits, and together the entries put the colours in different bytes
// of the pixel. One entry moves green off the byte grid: 0x00000FF0 covers bits 4 to 11, so it
// takes half of byte 0 and half of byte 1. The 24-bit entries have no alpha, as their three masks
// fill the pixel.
const MaskOrder mask_orders[] = {
    {"bgra", 32, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}},
    {"bgrx", 32, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
    {"rgba", 32, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}},
    {"abgr", 32, {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"xrgb", 32, {0x0000FF00, 0x00FF0000, 0xFF000000, 0}},
    {"red_top_alpha_third", 32, {0xFF000000, 0x0000FF00, 0x000000FF, 0x00FF0000}},
    {"green_off_byte_boundary", 32, {0xFF000000, 0x00000FF0, 0x00FF0000, 0}},
    {"bgr_24", 24, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
    {"rgb_24", 24, {0x000000FF, 0x0000FF00, 0x00FF0000, 0}},
};

struct HeaderChoice {
    uint32_t size;
    uint32_t compression;
};

// With a 40-byte header the masks follow the header: three of them for compression 3, four for
// compression 6. The longer headers hold the masks inside, and the 52-byte one has room for red,
// green and blue only.
const HeaderChoice bit_field_headers[] = {{40, 3}, {40, 6}, {52, 3}, {56, 3}, {108, 3}, {124, 3}};

struct MaskCase {
    MaskOrder order;
    HeaderChoice header;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MaskCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MaskCase& c, std::ostream* out) {
    *out << c.order.name << ", " << c.header.size << "-byte header, compression "
         << c.header.compression;
}

BmpSpec mask_spec(const MaskCase& c, uint32_t width, uint32_t height, uint32_t seed) {
    BmpSpec spec = bmp_spec(width, height, c.order.depth, seed);
    spec.info_header_size = c.header.size;
    spec.compression = c.header.compression;
    spec.masks = c.order.masks;
    spec.gap = 3;
    spec.trailing = 5;
    return spec;
}

// A target that holds none of the source palette's colours, so that every painted pixel shows.
BmpSpec plain_target(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed) {
    BmpSpec spec = bmp_spec(width, height, depth, seed);
    spec.palette = {{1, 2, 3}, {200, 100, 50}, {0, 0, 0}};
    return spec;
}

// Runs the tool on the two files and checks the output byte for byte against the model.
void expect_painted(const BmpSpec& source_spec, const BmpSpec& target_spec, Rgb colour) {
    // Every call gets its own directory, so the fixed file names of one case cannot meet those of
    // another.
    ScratchDirectory directory;
    const BmpImage source = make_bmp(source_spec);
    const BmpImage target = make_bmp(target_spec);
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    const RunResult result = run_tool({directory.file("s.bmp"), directory.file("t.bmp"),
                                       directory.file("o.bmp"), std::to_string(colour.red),
                                       std::to_string(colour.green), std::to_string(colour.blue)});
    // A failed ASSERT returns from this helper only, not from the test that called it. The output
    // is then not read, and the caller goes on to its next pair of files.
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Bytes expected = expected_transfer(source, target, colour);
    EXPECT_EQ(read_file(directory.file("o.bmp")), expected);
    EXPECT_NE(expected, target.bytes) << "the case paints nothing, so it shows nothing";
}

class Masks : public testing::TestWithParam<MaskCase> {};

TEST_P(Masks, AreReadAndSavedInTheBitsTheyName) {
    // Five pixels of 24 bits take 15 bytes, so those rows end in a fill byte, while rows of 32-bit
    // pixels need none. The comparison of whole files at the end covers both.
    const BmpSpec spec = mask_spec(GetParam(), 5, 3, 3);
    const BmpImage image = make_bmp(spec);
    ScratchDirectory directory;
    write_file(directory.file("in.bmp"), image.bytes);
    Bitmap* bitmap = nullptr;
    // This must stop the test on failure, since everything below uses the loaded bitmap.
    ASSERT_EQ(bitmap_try_load(directory.file("in.bmp").c_str(), &bitmap), BITMAP_OK);
    // The fourth buffer byte holds the pixel byte that no colour mask names, in byte-aligned
    // 32-bit layouts, and 0 otherwise.
    const uint32_t named = spec.masks[0] | spec.masks[1] | spec.masks[2];
    // Stays -1 when every byte of the pixel is at least partly named. For bgra the masks join to
    // 0x00FFFFFF and byte 3 is free; for red_top_alpha_third they join to 0xFF00FFFF and byte 2 is
    // free. With green off the byte boundary they join to 0xFFFF0FF0, which leaves none. Three
    // masks of eight bits cover 24 of the 32 bits, so at most one byte can be free and the loop
    // needs no break.
    int fourth_byte = -1;
    for (int k = 0; k < spec.depth / 8; ++k)
        if ((named >> (8 * k) & 0xFF) == 0)
            fourth_byte = k;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            Rgb ours;
            bitmap_get_pixel(bitmap, x, y, &ours.red, &ours.green, &ours.blue);
            EXPECT_EQ(ours, image.rgb(x, y)) << x << "," << y;
            // The buffer has four bytes per pixel and no fill between rows, whatever the file's
            // depth. In the 5-pixel-wide image, x = 2 and y = 1 give (5 + 2) * 4 + 3 = 31.
            const uint8_t fourth = bitmap->pixels[(y * image.width + x) * 4 + 3];
            EXPECT_EQ(fourth,
                      fourth_byte >= 0 ? image.bytes[image.channel_at(x, y) + fourth_byte] : 0);
        }
    // Nothing was painted, so the save has to give back the whole file, including the bytes that
    // no colour mask names.
    ASSERT_EQ(bitmap_try_save(bitmap, directory.file("out.bmp").c_str()), BITMAP_OK);
    bitmap_free(bitmap);
    EXPECT_EQ(read_file(directory.file("out.bmp")), image.bytes);
}

TEST_P(Masks, ArePaintedAsTheSourceAsTheTargetAndAsBoth) {
    const MaskCase& c = GetParam();
    expect_painted(mask_spec(c, 6, 4, 5), plain_target(6, 4, 24, 6), red);
    BmpSpec target = mask_spec(c, 6, 4, 7);
    // Replaces the palette that mask_spec took from bmp_spec with two colours other than red, so
    // that painting shows in the target.
    target.palette = {{1, 2, 3}, {200, 100, 50}};
    expect_painted(bmp_spec(6, 4, 32, 8), target, red);
    expect_painted(mask_spec(c, 6, 4, 9), target, red);
}

// Crosses the nine orders with the six headers, giving 54 cases for each test of the suite.
std::vector<MaskCase> mask_cases() {
    std::vector<MaskCase> cases;
    for (const MaskOrder& order : mask_orders)
        for (const HeaderChoice& header : bit_field_headers)
            cases.push_back({order, header});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryOrderAndHeader, Masks, testing::ValuesIn(mask_cases()),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The compression is part of the name because the
                             // 40-byte header appears twice: bgra_40_c3 and bgra_40_c6.
                             return std::string(info.param.order.name) + "_" +
                                    std::to_string(info.param.header.size) + "_c" +
                                    std::to_string(info.param.header.compression);
                         });

// ---- Refusals ----

struct RefusalCase {
    // Empty for the cases that differ only in their compression value; the suite's name generator
    // then builds a name from that value.
    const char* name;
    BmpSpec spec;
    size_t cut_to = 0; // the file is cut to this many bytes, where nonzero
    const char* message;
};

BmpSpec with_masks(std::array<uint32_t, 4> masks, uint16_t depth = 32, uint32_t header = 40,
                   uint32_t compression = 3) {
    BmpSpec spec = bmp_spec(3, 2, depth, 30);
    spec.masks = masks;
    spec.info_header_size = header;
    spec.compression = compression;
    return spec;
}

BmpSpec with_compression(uint32_t compression, uint32_t header = 40) {
    BmpSpec spec = bmp_spec(3, 2, 24, 31);
    spec.compression = compression;
    spec.info_header_size = header;
    return spec;
}

std::vector<RefusalCase> refusal_cases() {
    const char* masks = "Unsupported colour masks";
    const char* compression = "Unsupported compression";
    // Most mask cases break one rule alone. In not_contiguous each mask has eight bits and none
    // overlap, but the bits are split. The cuts fall inside the masks, which begin at 14 + 40 =
    // 54: three end at 66, so 62 bytes lose half of blue; four end at 70, so 68 bytes lose half of
    // alpha.
    std::vector<RefusalCase> cases = {
        {"channels_11_11_10", with_masks({0xFFE00000, 0x001FFC00, 0x000003FF, 0}), 0, masks},
        {"zero_red", with_masks({0, 0x0000FF00, 0x000000FF, 0}), 0, masks},
        {"red_equals_green", with_masks({0x00FF0000, 0x00FF0000, 0x000000FF, 0}), 0, masks},
        {"green_overlaps_blue", with_masks({0x00FF0000, 0x00000FF0, 0x000000FF, 0}), 0, masks},
        {"seven_bits", with_masks({0x007F0000, 0x0000FF00, 0x000000FF, 0}), 0, masks},
        {"nine_bits", with_masks({0x01FF0000, 0x0000FF00, 0x000000FF, 0}), 0, masks},
        {"not_contiguous", with_masks({0x0F0F0000, 0x0000F00F, 0x00F000F0, 0}), 0, masks},
        {"beyond_a_24_bit_pixel", with_masks({0xFF000000, 0x0000FF00, 0x000000FF, 0}, 24), 0,
         masks},
        {"alpha_overlaps_red", with_masks({0x00FF0000, 0x0000FF00, 0x000000FF, 0x00F00000}, 32, 56),
         0, masks},
        {"masks_past_the_end", with_masks({0x00FF0000, 0x0000FF00, 0x000000FF, 0}), 62, masks},
        {"alpha_mask_past_the_end", with_masks({0x00FF0000, 0x0000FF00, 0x000000FF, 0}, 32, 40, 6),
         68, masks},
        {"no_place_for_masks_in_a_44_byte_header",
         with_masks({0x00FF0000, 0x0000FF00, 0x000000FF, 0}, 32, 44), 0, masks},
        {"os2_header_64_bit_fields_mean_huffman", with_compression(3, 64), 0, compression},
        {"os2_header_39_rle24", with_compression(4, 39), 0, compression},
        {"os2_header_20", with_compression(1, 20), 0, compression},
    };
    // 3 and 6 are absent because the mask cases load both with a 40-byte header.
    for (uint32_t value : {1u, 2u, 4u, 5u, 7u, 8u, 11u, 12u, 13u, 0x80000000u, 0xFFFFFFFFu})
        cases.push_back({"", with_compression(value), 0, compression});
    return cases;
}

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, AsSourceOrTargetGivesItsOneLine) {
    const RefusalCase& c = GetParam();
    ScratchDirectory directory;
    Bytes bad = make_bmp(c.spec).bytes;
    // The cut comes after the file is built, so the header still describes the full file.
    if (c.cut_to != 0)
        bad.resize(c.cut_to);
    write_file(directory.file("bad.bmp"), bad);
    write_file(directory.file("good.bmp"), make_bmp(bmp_spec(3, 2, 24, 32)).bytes);
    // Only the first pair needs its type spelled out; the second takes it from there.
    for (const auto& [source, target] :
         {std::pair{"bad.bmp", "good.bmp"}, {"good.bmp", "bad.bmp"}}) {
        const RunResult result = run_tool({directory.file(source), directory.file(target),
                                           directory.file("out.bmp"), "255", "0", "0"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, std::string(c.message) + "\n");
    }
    EXPECT_FALSE(file_exists(directory.file("out.bmp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, testing::ValuesIn(refusal_cases()), [](const auto& info) {
    if (*info.param.name != '\0')
        return std::string(info.param.name);
    return "compression_" + std::to_string(info.param.spec.compression);
});

// ---- Headers without bit fields ----

TEST(Compression, OS2HeadersWithoutBitFieldsArePaintedAndAShortOneHasNoCompressionField) {
    // 16 to 19 bytes end before the compression field, so bytes 30..33 are other data.
    for (uint32_t header : {16u, 19u, 20u, 39u, 64u}) {
        SCOPED_TRACE(header);
        BmpSpec spec = plain_target(5, 3, 24, 40);
        // The header starts at byte 14, so one of 20 bytes ends at 34 and just contains the
        // compression field, while one of 19 stops a byte short of that.
        spec.info_header_size = header;
        expect_painted(bmp_spec(5, 3, 24, 41), spec, red);
    }
}

TEST(Compression, ThreeWithTheStandardMasksIsPaintedAsPlainPixels) {
    BmpSpec spec = plain_target(4, 3, 32, 42);
    spec.compression = 3;
    expect_painted(bmp_spec(4, 3, 24, 43), spec, red);
}

// ---- Row order ----

TEST(TopDown, PositionsAreCountedFromTheBottomLeftOfEachPicture) {
    struct Sizes {
        uint32_t source_width, source_height, target_width, target_height;
    };
    // Unequal heights are what tell the corners apart. With two top-down files of equal height,
    // counting from the top would pair the same pixels. With 4 rows into 6, the bottom source row
    // is row 3 from the top and the bottom target row is row 5, so counting from the top would
    // paint the wrong place.
    const Sizes sizes[] = {{5, 4, 5, 4}, {5, 4, 7, 6}, {7, 6, 5, 4}, {3, 7, 6, 2}};
    for (const Sizes& s : sizes)
        for (const auto& [source_top_down, target_top_down] :
             {std::pair{true, false}, {false, true}, {true, true}})
            for (uint16_t depth : {24, 32}) {
                SCOPED_TRACE(std::to_string(s.source_width) + "x" +
                             std::to_string(s.source_height) + " into " +
                             std::to_string(s.target_width) + "x" +
                             std::to_string(s.target_height) + ", top-down " +
                             std::to_string(source_top_down) + std::to_string(target_top_down));
                BmpSpec source = bmp_spec(s.source_width, s.source_height, depth, 50);
                source.top_down = source_top_down;
                // 56 - depth gives the other depth, 32 for 24 and 24 for 32, so each pair also
                // converts between pixel sizes.
                BmpSpec target = plain_target(s.target_width, s.target_height, 56 - depth, 51);
                target.top_down = target_top_down;
                expect_painted(source, target, red);
            }
}

TEST(TopDown, APictureStoredBothWaysPaintsTheSamePlaces) {
    // The same picture, stored bottom row first and top row first: painting either into a
    // target gives the same output.
    BmpSpec bottom_up = bmp_spec(6, 5, 24, 52);
    BmpSpec top_down = bottom_up;
    top_down.top_down = true;
    const BmpImage a = make_bmp(bottom_up);
    BmpImage b = make_bmp(top_down);
    // Copies pixel by pixel through positions, so both files show the same picture however
    // make_bmp filled their rows.
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x)
            b.set_rgb(x, y, a.rgb(x, y));
    ScratchDirectory directory;
    write_file(directory.file("a.bmp"), a.bytes);
    write_file(directory.file("b.bmp"), b.bytes);
    write_file(directory.file("t.bmp"), make_bmp(plain_target(6, 5, 32, 53)).bytes);
    for (const char* source : {"a.bmp", "b.bmp"}) {
        const RunResult result =
            run_tool({directory.file(source), directory.file("t.bmp"),
                      directory.file(std::string("out-") + source), "255", "0", "0"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
    }
    EXPECT_EQ(read_file(directory.file("out-a.bmp")), read_file(directory.file("out-b.bmp")));
    // Two untouched copies of the target would also equal each other, so this shows that something
    // was painted.
    EXPECT_NE(read_file(directory.file("out-a.bmp")), read_file(directory.file("t.bmp")));
}

// ---- The OS/2 1.x core header ----

TEST(CoreHeader, IsPaintedAsSourceAndTargetAtBothDepths) {
    for (uint16_t depth : {24, 32}) {
        SCOPED_TRACE(depth);
        BmpSpec core = bmp_spec(5, 4, depth, 60);
        // The 12-byte header has 16-bit dimensions and no compression field, so it can name
        // neither masks nor a coding.
        core.info_header_size = 12;
        BmpSpec core_target = plain_target(6, 3, depth, 61);
        core_target.info_header_size = 12;
        // The core header is tried as the source alone, the target alone, then both. In the last
        // pair the source is 5 by 4 and the target 6 by 3, so each is larger in one direction.
        expect_painted(core, plain_target(5, 4, 32, 62), red);
        expect_painted(bmp_spec(7, 4, 24, 63), core_target, red);
        expect_painted(core, core_target, red);
    }
}

} // namespace
