// The streaming transfer onto either input's own file: through another name or a descriptor, where
// the file is overwritten and the source must be read before it is written, and by its own name,
// where it is replaced. Small pieces and narrow images cross every boundary of the mask's chunks
// and of the pieces' painted rows.
#include "colour-transfer/bitmap.h"
#include "stream_setting.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const Rgb red{255, 0, 0};

// A source and a target of different sizes and depths, so that writing one over the other
// before it is read would show.
struct Pair {
    ScratchDirectory directory;
    BmpImage source = make_bmp(bmp_spec(61, 47, 32, 20));
    BmpImage target = make_bmp(bmp_spec(53, 59, 24, 21));
    Bytes expected = expected_transfer(source, target, red);
    std::string source_path = directory.file("s.bmp");
    std::string target_path = directory.file("t.bmp");
    Pair() {
        write_file(source_path, source.bytes);
        write_file(target_path, target.bytes);
    }
    BitmapStatus run(const std::string& output) const {
        return bitmap_transfer_colour(source_path.c_str(), target_path.c_str(), output.c_str(), 255,
                                      0, 0);
    }
};

// Ways for the output to reach an input's own file without its name, so that it is overwritten:
// another hard link, or a descriptor as a shell's 1<>input would open it. Each gives the
// output path; `descriptor` is left open until the run is over.
struct OtherWay {
    const char* name;
    std::string (*reach)(const Pair& pair, const std::string& input, int* descriptor);
};

const OtherWay other_ways[] = {
    {"another name",
     [](const Pair& pair, const std::string& input, int*) {
         const std::string other_name = pair.directory.file("other-name.bmp");
         std::error_code failed;
         std::filesystem::create_hard_link(input, other_name, failed);
         return failed ? std::string() : other_name;
     }},
#if !defined(_WIN32)
    // Windows has no paths to descriptors.
    {"a descriptor",
     [](const Pair&, const std::string& input, int* descriptor) {
         *descriptor = open(input.c_str(), O_RDWR);
         return *descriptor >= 0 ? "/dev/fd/" + std::to_string(*descriptor) : std::string();
     }},
#endif
};

TEST(Stream, OutputThroughAnotherNameOrADescriptorOfEitherInputIsOverwrittenCorrectly) {
    for (const OtherWay& way : other_ways)
        for (const uint64_t piece : {uint64_t{5}, uint64_t{100}, uint64_t{0}}) {
            SCOPED_TRACE(std::string(way.name) + ", piece size " + std::to_string(piece));
            const Setting setting(piece, 0);
            for (const bool onto_source : {false, true}) {
                SCOPED_TRACE(onto_source ? "onto the source" : "onto the target");
                Pair pair;
                const std::string& input = onto_source ? pair.source_path : pair.target_path;
                int descriptor = -1;
                const std::string output = way.reach(pair, input, &descriptor);
                ASSERT_FALSE(output.empty());
                EXPECT_EQ(pair.run(output), BITMAP_OK);
#if !defined(_WIN32)
                if (descriptor >= 0)
                    close(descriptor);
#endif
                EXPECT_EQ(read_file(input), pair.expected);
                EXPECT_EQ(read_file(onto_source ? pair.target_path : pair.source_path),
                          onto_source ? pair.target.bytes : pair.source.bytes);
            }
        }
}

// Overwriting either input, the source is read into its mask by chunks of many rows and the
// target's painted rows are found from both ends of a piece: narrow, tall images and either row
// order cross every such boundary.
TEST(Stream, OverwritingEitherInputHoldsForNarrowImagesAndEitherRowOrder) {
    struct Shapes {
        uint32_t source_width, source_height;
        uint16_t source_depth;
        bool source_top_down;
        uint32_t target_width, target_height;
        uint16_t target_depth;
        bool target_top_down;
    };
    const Shapes shapes[] = {
        {3, 400, 24, true, 2, 500, 32, false},
        {1, 300, 32, false, 1, 290, 24, true},
        {8, 200, 24, true, 9, 180, 24, true},
        {45, 30, 32, false, 40, 33, 32, true},
    };
    for (const Shapes& shape : shapes)
        for (const uint64_t piece : {uint64_t{5}, uint64_t{64}, uint64_t{0}})
            for (const bool onto_source : {false, true}) {
                SCOPED_TRACE(std::to_string(shape.source_width) + "x" +
                             std::to_string(shape.source_height) + ", piece size " +
                             std::to_string(piece) + (onto_source ? ", onto the source" : ""));
                const Setting setting(piece, 0);
                ScratchDirectory directory;
                BmpSpec source_spec =
                    bmp_spec(shape.source_width, shape.source_height, shape.source_depth, 50);
                source_spec.top_down = shape.source_top_down;
                BmpSpec target_spec =
                    bmp_spec(shape.target_width, shape.target_height, shape.target_depth, 51);
                target_spec.top_down = shape.target_top_down;
                const BmpImage source = make_bmp(source_spec);
                const BmpImage target = make_bmp(target_spec);
                const std::string source_path = directory.file("s.bmp");
                const std::string target_path = directory.file("t.bmp");
                write_file(source_path, source.bytes);
                write_file(target_path, target.bytes);
                const std::string& input = onto_source ? source_path : target_path;
                const std::string other_name = directory.file("other-name.bmp");
                std::filesystem::create_hard_link(input, other_name);
                ASSERT_EQ(bitmap_transfer_colour(source_path.c_str(), target_path.c_str(),
                                                 other_name.c_str(), 255, 0, 0),
                          BITMAP_OK);
                EXPECT_EQ(read_file(input), expected_transfer(source, target, red));
                EXPECT_EQ(read_file(onto_source ? target_path : source_path),
                          onto_source ? target.bytes : source.bytes);
            }
}

TEST(Stream, OutputOntoEitherInputByItsOwnNameReplacesIt) {
    for (const bool onto_source : {false, true}) {
        SCOPED_TRACE(onto_source ? "onto the source" : "onto the target");
        const Setting setting(9, 2);
        Pair pair;
        const std::string& input = onto_source ? pair.source_path : pair.target_path;
        const uint64_t before = file_identity(input);
        ASSERT_NE(before, 0u);
        ASSERT_EQ(pair.run(input), BITMAP_OK);
        EXPECT_EQ(read_file(input), pair.expected);
        EXPECT_NE(file_identity(input), before) << "replaced, not overwritten";
        EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
    }
}

TEST(Stream, TheSameFileAsSourceTargetAndOutputIsPaintedOntoItself) {
    const Setting setting(11, 3);
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(33, 21, 32, 22));
    const std::string path = directory.file("one.bmp");
    write_file(path, image.bytes);
    const std::string other_name = directory.file("other-name.bmp");
    std::filesystem::create_hard_link(path, other_name);
    ASSERT_EQ(bitmap_transfer_colour(path.c_str(), path.c_str(), other_name.c_str(), 255, 0, 0),
              BITMAP_OK);
    EXPECT_EQ(read_file(path), expected_transfer(image, image, red));
}

} // namespace
