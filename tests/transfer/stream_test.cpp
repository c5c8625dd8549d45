// The streaming transfer against the record's road. For every layout a header can declare, every
// pairing of depths, sizes and row orders, and every real-world file, bitmap_transfer_colour must
// write byte for byte what loading both files, painting with bitmap_get_pixel and
// bitmap_set_pixel, and saving writes; and refuse what the record refuses, with the same status.
// Small pieces make small files cross piece boundaries, and every thread count is tried. Either
// input as the output is stream_in_place_test.cpp's.
#include "colour-transfer/bitmap.h"
#include "stream_setting.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const Rgb red{255, 0, 0};

// The record's road: both loaded whole, painted pixel by pixel through the accessors, saved.
// The status of the first refusal, or BITMAP_OK with the bytes written to `output`.
BitmapStatus record_road(const std::string& source_path, const std::string& target_path,
                         const std::string& output, Rgb colour) {
    Bitmap* source = nullptr;
    Bitmap* target = nullptr;
    if (const BitmapStatus status = bitmap_try_load(source_path.c_str(), &source))
        return status;
    if (const BitmapStatus status = bitmap_try_load(target_path.c_str(), &target)) {
        bitmap_free(source);
        return status;
    }
    for (uint32_t y = 0; y < bitmap_height(source); ++y)
        for (uint32_t x = 0; x < bitmap_width(source); ++x) {
            Rgb pixel;
            bitmap_get_pixel(source, x, y, &pixel.red, &pixel.green, &pixel.blue);
            if (pixel == colour)
                bitmap_set_pixel(target, x, y, colour.red, colour.green, colour.blue);
        }
    const BitmapStatus status = bitmap_try_save(target, output.c_str());
    bitmap_free(source);
    bitmap_free(target);
    return status;
}

// An image of 2^30 pixels or more: more than the record's 32-bit pixel buffer holds.
bool beyond_the_record(const std::string& source, const std::string& target) {
    for (const std::string& path : {source, target}) {
        const Bytes header = read_file_part(path, 26);
        if (header.size() < 26 || header[14] == 12)
            continue;
        const auto field = [&](size_t at) {
            return uint32_t{header[at]} | uint32_t{header[at + 1]} << 8 |
                   uint32_t{header[at + 2]} << 16 | uint32_t{header[at + 3]} << 24;
        };
        const uint64_t height = field(22) > INT32_MAX ? 0x100000000u - field(22) : field(22);
        if (uint64_t{field(18)} * height >= uint64_t{1} << 30)
            return true;
    }
    return false;
}

// A header of 1, 2, 4, 8 or 16 bits a pixel.
bool of_a_depth_beyond_the_record(const Bytes& header) {
    if (header.size() < 30)
        return false;
    const size_t at =
        header[14] == 12 && header[15] == 0 && header[16] == 0 && header[17] == 0 ? 24 : 28;
    const uint32_t depth = header[at] | uint32_t{header[at + 1]} << 8;
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
}

// Runs both roads on the files and expects the same result.
void expect_same_as_record(const std::string& source, const std::string& target,
                           const ScratchDirectory& directory, Rgb colour = red) {
    const std::string expected_path = directory.file("record.bmp");
    std::filesystem::remove(expected_path);
    const BitmapStatus expected_status = record_road(source, target, expected_path, colour);
    const Bytes expected = expected_status == BITMAP_OK ? read_file(expected_path) : Bytes{};
    for (const uint64_t piece : {uint64_t{4}, uint64_t{7}, uint64_t{61}, uint64_t{0}})
        for (const uint32_t threads : {1u, 2u, 3u, 0u}) {
            SCOPED_TRACE("piece size " + std::to_string(piece) + ", threads " +
                         std::to_string(threads));
            const Setting setting(piece, threads);
            const std::string output = directory.file("streamed.bmp");
            std::filesystem::remove(output);
            const BitmapStatus status =
                bitmap_transfer_colour(source.c_str(), target.c_str(), output.c_str(), colour.red,
                                       colour.green, colour.blue);
            if (expected_status == BITMAP_INVALID_FILE_DIMENSIONS &&
                beyond_the_record(source, target)) {
                // The record cannot hold the image; the stream finds its pixels missing.
                ASSERT_EQ(status, BITMAP_TRUNCATED_PIXEL_ARRAY);
                continue;
            }
            ASSERT_EQ(status, expected_status) << bitmap_status_text(status);
            if (status == BITMAP_OK)
                ASSERT_EQ(read_file(output), expected);
            else
                ASSERT_FALSE(file_exists(output));
        }
}

// ---- Generated layouts ----

struct Layout {
    const char* name;
    uint16_t depth;
    uint32_t header_size;
    uint32_t compression;
    std::array<uint32_t, 4> masks;
};

const Layout layouts[] = {
    {"core_24", 24, 12, 0, standard_masks},
    {"core_32", 32, 12, 0, standard_masks},
    {"os2_short_24", 24, 16, 0, standard_masks},
    {"os2_64_32", 32, 64, 0, standard_masks},
    {"info_24", 24, 40, 0, standard_masks},
    {"info_32", 32, 40, 0, standard_masks},
    {"rgb_24_masks", 24, 40, 3, {0x000000FF, 0x0000FF00, 0x00FF0000, 0}},
    {"bgra_v3", 32, 56, 3, standard_masks},
    {"rgba_v4", 32, 108, 6, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}},
    {"abgr_v5", 32, 124, 3, {0xFF000000, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"xrgb_52", 32, 52, 3, {0x0000FF00, 0x00FF0000, 0xFF000000, 0}},
    {"off_byte_green", 32, 40, 3, {0xFF000000, 0x00000FF0, 0x00FF0000, 0}},
    {"off_byte_all", 32, 56, 3, {0x0FF00000, 0x000FF000, 0x00000FF0, 0xF000000F}},
};

struct Shape {
    uint32_t width;
    uint32_t height;
    bool top_down;
    uint32_t gap;
    uint32_t trailing;
    uint32_t colour_table;
};

BmpSpec spec_of(const Layout& layout, const Shape& shape, uint32_t seed) {
    BmpSpec spec = bmp_spec(shape.width, shape.height, layout.depth, seed);
    spec.info_header_size = layout.header_size;
    spec.compression = layout.compression;
    spec.masks = layout.masks;
    spec.top_down = shape.top_down && layout.header_size != 12;
    spec.gap = shape.gap;
    spec.trailing = shape.trailing;
    spec.colour_table_entries = shape.colour_table;
    return spec;
}

TEST(Stream, WritesWhatTheRecordWritesForEveryLayoutPairing) {
    ScratchDirectory directory;
    std::mt19937 random(2026);
    const auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    int cases = 0;
    for (const Layout& source_layout : layouts)
        for (const Layout& target_layout : layouts) {
            SCOPED_TRACE(std::string(source_layout.name) + " into " + target_layout.name);
            // Widths 1 to 17, sizes both ways, either row order, gaps, tables and trailers.
            const Shape source_shape{pick(1, 17),    pick(1, 6),     pick(0, 1) == 1,
                                     pick(0, 3) * 2, pick(0, 1) * 7, pick(0, 1) * 2};
            const Shape target_shape{pick(1, 17),    pick(1, 6),     pick(0, 1) == 1,
                                     pick(0, 1) * 5, pick(0, 1) * 3, pick(0, 1) * 3};
            write_file(directory.file("s.bmp"),
                       make_bmp(spec_of(source_layout, source_shape, pick(1, 1000))).bytes);
            write_file(directory.file("t.bmp"),
                       make_bmp(spec_of(target_layout, target_shape, pick(1, 1000))).bytes);
            expect_same_as_record(directory.file("s.bmp"), directory.file("t.bmp"), directory);
            ++cases;
        }
    EXPECT_EQ(cases, 169);
}

TEST(Stream, EveryWidthFrom1To17AtBothDepthsAndRowOrders) {
    ScratchDirectory directory;
    for (uint32_t width = 1; width <= 17; ++width)
        for (const uint16_t source_depth : {24, 32})
            for (const uint16_t target_depth : {24, 32})
                for (const bool flipped : {false, true}) {
                    SCOPED_TRACE("width " + std::to_string(width) + ", " +
                                 std::to_string(source_depth) + " into " +
                                 std::to_string(target_depth) + (flipped ? ", top-down" : ""));
                    BmpSpec source = bmp_spec(width, 5, source_depth, width);
                    BmpSpec target = bmp_spec(width + 2, 4, target_depth, width + 50);
                    target.top_down = flipped;
                    write_file(directory.file("s.bmp"), make_bmp(source).bytes);
                    write_file(directory.file("t.bmp"), make_bmp(target).bytes);
                    expect_same_as_record(directory.file("s.bmp"), directory.file("t.bmp"),
                                          directory);
                }
}

TEST(Stream, ALastRowWithoutFillAndAPixelArrayInsideTheHeader) {
    ScratchDirectory directory;
    // 5 pixels of 24 bits leave 1 fill byte a row; the file ends where the last pixel does.
    const BmpImage cut = make_bmp(bmp_spec(5, 3, 24, 7));
    Bytes without_fill = cut.bytes;
    without_fill.resize(cut.offset + 2 * cut.stride + 15);
    write_file(directory.file("cut.bmp"), without_fill);
    write_file(directory.file("whole.bmp"), make_bmp(bmp_spec(6, 4, 32, 8)).bytes);
    expect_same_as_record(directory.file("cut.bmp"), directory.file("whole.bmp"), directory);
    expect_same_as_record(directory.file("whole.bmp"), directory.file("cut.bmp"), directory);
    expect_same_as_record(directory.file("cut.bmp"), directory.file("cut.bmp"), directory);

    // Pixels from byte 20: the header's own bytes are pixels too.
    Bytes inside = make_bmp(bmp_spec(4, 4, 32, 9)).bytes;
    put_le(inside, 10, 20, 4);
    write_file(directory.file("inside.bmp"), inside);
    expect_same_as_record(directory.file("inside.bmp"), directory.file("whole.bmp"), directory,
                          Rgb{0x36, 0, 0});
    expect_same_as_record(directory.file("whole.bmp"), directory.file("inside.bmp"), directory);
}

TEST(Stream, ColoursOutsideTheRangeAndEmptyImagesPaintNothing) {
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(9, 4, 24, 10)).bytes);
    write_file(directory.file("t.bmp"), make_bmp(bmp_spec(7, 5, 32, 11)).bytes);
    write_file(directory.file("empty.bmp"), make_bmp(bmp_spec(0, 0, 24, 12)).bytes);
    for (const auto& [r, g, b] : {std::tuple{256, 0, 0}, {-1, 0, 0}, {255, 0, 999}}) {
        const std::string output = directory.file("o.bmp");
        ASSERT_EQ(bitmap_transfer_colour(directory.file("s.bmp").c_str(),
                                         directory.file("t.bmp").c_str(), output.c_str(), r, g, b),
                  BITMAP_OK);
        EXPECT_EQ(read_file(output), read_file(directory.file("t.bmp")));
    }
    expect_same_as_record(directory.file("empty.bmp"), directory.file("t.bmp"), directory);
    expect_same_as_record(directory.file("s.bmp"), directory.file("empty.bmp"), directory);
}

// ---- Real-world files ----

std::vector<std::string> real_world_files() {
    std::vector<std::string> files;
    for (const std::string folder : {BMPSUITE_DIR, WRITTEN_BY_DIR}) {
        if (!std::filesystem::is_directory(folder))
            continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.path().extension() == ".bmp")
                files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
#if defined(_WIN32)
    // Every eighth: the decoding is the same code on every system, tested whole on Linux, and
    // each run costs far more under wine.
    std::vector<std::string> sample;
    for (size_t i = 0; i < files.size(); i += 8)
        sample.push_back(files[i]);
    files = sample;
#endif
    return files;
}

TEST(Stream, WritesWhatTheRecordWritesForEveryRealWorldFileAsSourceAndAsTarget) {
    const std::vector<std::string> files = real_world_files();
    if (files.empty())
        GTEST_SKIP() << "no folder " << BMPSUITE_DIR << " or " << WRITTEN_BY_DIR
                     << "; skipping the real-world files";
    ScratchDirectory directory;
    write_file(directory.file("fixed-source.bmp"), make_bmp(bmp_spec(40, 30, 24, 13)).bytes);
    BmpSpec target = bmp_spec(41, 29, 32, 14);
    target.top_down = true;
    write_file(directory.file("fixed-target.bmp"), make_bmp(target).bytes);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // Files of 16 bits or fewer, which the record does not take, are compared with the tests'
        // model instead (depth_test.cpp).
        if (of_a_depth_beyond_the_record(read_file_part(file, 30)))
            continue;
        expect_same_as_record(file, directory.file("fixed-target.bmp"), directory);
        expect_same_as_record(directory.file("fixed-source.bmp"), file, directory);
        // The colour of the file's first pixel, so that the file paints as a source.
        Bitmap* bitmap = nullptr;
        if (bitmap_try_load(file.c_str(), &bitmap) == BITMAP_OK) {
            Rgb first;
            bitmap_get_pixel(bitmap, 0, 0, &first.red, &first.green, &first.blue);
            bitmap_free(bitmap);
            expect_same_as_record(file, directory.file("fixed-target.bmp"), directory, first);
        }
    }
}

} // namespace
