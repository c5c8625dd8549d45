// The command as a process when it succeeds: what it paints, at every thread count, onto either
// input, through links and onto devices; exit status 0, nothing on its streams, and the bytes
// it leaves.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <string>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Reaches the command as the words 255, 0, 0 (typed out in the cases, or through colour_arguments)
// and expected_transfer as this value; the two must name the same colour, or the expected bytes
// belong to another run.
const Rgb red{255, 0, 0};

// ---- Painting ----

struct PaintCase {
    // May be empty: the suite's name generator then makes a name from the source's width and
    // depth. Two cases of the same name would be refused by GoogleTest.
    const char* name;
    BmpSpec source;
    BmpSpec target;
    // Kept as raw text rather than as numbers, so that a case can try how words such as "+12" or
    // "zero" are read.
    std::vector<std::string> colour; // as typed on the command line
    // Not looked at where matches_nothing is set, which is why those cases leave it as {}.
    Rgb matched;                     // the colour those arguments select
    // Set for colours outside 0 to 255, which no pixel can have: the output must then equal the
    // target byte for byte.
    bool matches_nothing = false;
};

// A target holds none of the source's colours, so that every painted pixel shows.
BmpSpec target_spec(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed) {
    BmpSpec result = bmp_spec(width, height, depth, seed);
    // No case that paints selects one of these three: they select red, {0, 128, 255} or {12, 12,
    // 12}. A new case that selects black, say, would paint black over black and hide pixels that
    // were missed, so its colour must stay out of this list.
    result.palette = {{1, 2, 3}, {200, 100, 50}, {0, 0, 0}};
    return result;
}

// The order of the first four cases matters, since the third and fourth are changed by position
// further down; new cases belong after them. The last number of each spec is a seed of its own.
// 4294967551 is 2^32 + 255: cut to 32 bits it would become 255, select red and paint, so an
// unchanged target shows that the value was not wrapped.
std::vector<PaintCase> paint_cases() {
    std::vector<PaintCase> cases = {
        {"same_size_24", bmp_spec(5, 4, 24, 1), target_spec(5, 4, 24, 2), {"255", "0", "0"}, red},
        {"same_size_32", bmp_spec(6, 3, 32, 3), target_spec(6, 3, 32, 4), {"255", "0", "0"}, red},
        {"source_24_target_32",
         bmp_spec(7, 5, 24, 5),
         target_spec(7, 5, 32, 6),
         {"0", "128", "255"},
         {0, 128, 255}},
        {"source_32_target_24",
         bmp_spec(7, 5, 32, 7),
         target_spec(7, 5, 24, 8),
         {"0", "128", "255"},
         {0, 128, 255}},
        {"target_larger", bmp_spec(3, 2, 24, 9), target_spec(9, 7, 24, 10), {"255", "0", "0"}, red},
        {"target_narrower",
         bmp_spec(9, 4, 24, 11),
         target_spec(2, 4, 32, 12),
         {"255", "0", "0"},
         red},
        {"target_lower", bmp_spec(4, 9, 32, 13), target_spec(4, 2, 24, 14), {"255", "0", "0"}, red},
        {"target_smaller_both_ways",
         bmp_spec(11, 10, 24, 15),
         target_spec(5, 3, 24, 16),
         {"255", "0", "0"},
         red},
        {"leading_blanks_sign_and_letters",
         bmp_spec(5, 5, 24, 17),
         target_spec(5, 5, 24, 18),
         {" 12", "+12", "12abc"},
         {12, 12, 12}},
        {"word_counts_as_zero",
         bmp_spec(5, 5, 24, 19),
         target_spec(5, 5, 24, 20),
         {"255", "zero", "none"},
         red},
        {"value_above_255",
         bmp_spec(5, 5, 24, 21),
         target_spec(5, 5, 24, 22),
         {"256", "0", "0"},
         {},
         true},
        {"value_below_0",
         bmp_spec(5, 5, 24, 23),
         target_spec(5, 5, 24, 24),
         {"255", "-1", "0"},
         {},
         true},
        {"beyond_32_bits_never_wraps",
         bmp_spec(5, 5, 24, 25),
         target_spec(5, 5, 24, 26),
         {"4294967551", "0", "0"},
         {},
         true},
    };
    // In 24 bits, these widths give rows of 3, 6, 9 and 12 bytes, which BMP pads to a multiple of
    // 4 with 1, 2, 3 and 0 bytes, so each possible padding occurs. In 32 bits there is none.
    for (uint32_t width = 1; width <= 4; ++width)
        for (uint16_t depth : {24, 32})
            cases.push_back({"",
                             bmp_spec(width, 3, depth, 30 + width),
                             target_spec(width, 3, depth, 40 + width),
                             {"255", "0", "0"},
                             red});
    // These are the 24-bit source of source_24_target_32 and the 24-bit target of
    // source_32_target_24, so the less usual file layout is tried once on each side. The pointers
    // are taken only after the last push_back, which could otherwise move the elements and leave
    // them dangling.
    for (BmpSpec* one : {&cases[2].source, &cases[3].target}) {
        one->info_header_size = 124;
        one->colour_table_entries = 3;
        one->gap = 3;
        one->trailing = 6;
    }
    return cases;
}

// A 32-bit, top-down target, narrower and lower than the source of the thread test.
BmpSpec target_spec_for_threads() {
    // 1333 rows leave one over when shared among 2 or 3 threads. Width and height are both below
    // the source's 2003 x 1501, so the source has columns and rows with no counterpart here.
    BmpSpec spec = target_spec(1999, 1333, 32, 91);
    spec.top_down = true;
    return spec;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PaintCase; without it, a failure would print the struct as raw bytes. The cases without a name
// print nothing here.
void PrintTo(const PaintCase& c, std::ostream* out) {
    *out << c.name;
}

// The instantiation below puts its prefix before the suite's name, giving Cases/Paint. That keeps
// these tests apart from the plain TEST(Paint, ...) ones, which do not use this fixture;
// GoogleTest does not let one suite mix fixture classes.
class Paint : public testing::TestWithParam<PaintCase> {};

TEST_P(Paint, WritesTheTargetWithExactlyTheMatchingPixelsPainted) {
    const PaintCase& c = GetParam();
    const FilePair pair(c.source, c.target);
    const std::string output = pair.directory.file("out.bmp");
    expect_success(run_tool(arguments(pair.source_path, pair.target_path, output, c.colour)));
    // Whole files are compared, so a changed header, padding byte or trailing byte fails the case
    // as surely as a wrong pixel.
    const Bytes expected = c.matches_nothing
                               ? pair.target.bytes
                               : expected_transfer(pair.source, pair.target, c.matched);
    EXPECT_EQ(read_file(output), expected);
    // A case that should paint must paint something, or it shows nothing.
    if (!c.matches_nothing) {
        EXPECT_NE(expected, pair.target.bytes);
    }
    // The output was written into the pair's own directory; it goes first, so that untouched()
    // finds the directory without it.
    std::filesystem::remove(output);
    EXPECT_TRUE(pair.untouched());
}

// GoogleTest takes only letters, digits and underscores in these names, and they must be unique.
// The eight unnamed cases differ in width or depth, which gives names such as width_3_depth_24.
INSTANTIATE_TEST_SUITE_P(Cases, Paint, testing::ValuesIn(paint_cases()), [](const auto& info) {
    const PaintCase& c = info.param;
    // The conversion to std::string is needed: the lambda's return type is deduced, and both
    // returns must give the same type.
    if (*c.name != '\0')
        return std::string(c.name);
    return "width_" + std::to_string(c.source.width) + "_depth_" + std::to_string(c.source.depth);
});

// Wherever the source is red, the target is red at the same place already, so painting has nothing
// to alter.
TEST(Paint, SameContentGivesTheTargetUnchanged) {
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(6, 5, 32, 50));
    write_file(directory.file("a.bmp"), image.bytes);
    write_file(directory.file("b.bmp"), image.bytes);
    expect_success(run_tool(arguments(directory.file("a.bmp"), directory.file("b.bmp"),
                                      directory.file("out.bmp"), colour_arguments(red))));
    EXPECT_EQ(read_file(directory.file("out.bmp")), image.bytes);
}

TEST(Paint, EmptySourceOrTargetChangesNothingEvenWithBillionsOfClaimedRows) {
    ScratchDirectory directory;
    Bytes empty = make_bmp(bmp_spec(0, 0, 24, 51)).bytes;
    // Offset 22 is the height field of the BMP header. The width stays 0, so 2147483647 rows are
    // claimed that hold no bytes at all, and a loop over the claimed rows would do two billion
    // empty turns.
    put_le(empty, 22, 0x7FFFFFFF, 4);
    const BmpImage full = make_bmp(bmp_spec(4, 4, 24, 52));
    write_file(directory.file("empty.bmp"), empty);
    write_file(directory.file("full.bmp"), full.bytes);
    expect_success(run_tool(arguments(directory.file("empty.bmp"), directory.file("full.bmp"),
                                      directory.file("out1.bmp"), colour_arguments(red))));
    EXPECT_EQ(read_file(directory.file("out1.bmp")), full.bytes);
    expect_success(run_tool(arguments(directory.file("full.bmp"), directory.file("empty.bmp"),
                                      directory.file("out2.bmp"), colour_arguments(red))));
    // The claimed height has to come through as well: the output is the empty target, header
    // included.
    EXPECT_EQ(read_file(directory.file("out2.bmp")), empty);
}

TEST(Paint, ArgumentsAfterTheSixthAreIgnored) {
    const FilePair pair(bmp_spec(4, 4, 24, 53), bmp_spec(4, 4, 24, 54));
    // Two inputs, the output and three colour values make six; the word added next is the seventh.
    std::vector<std::string> all = pair.arguments(pair.directory.file("o.bmp"));
    all.push_back("extra");
    expect_success(run_tool(all));
    EXPECT_EQ(read_file(pair.directory.file("o.bmp")), pair.expected);
}

// The output never depends on how many threads the module uses: images of rows that no band
// count divides evenly, at both depths, with a smaller target, and every form of the setting.
TEST(Threads, EveryCountWritesTheSameBytes) {
    ScratchDirectory directory;
    BmpSpec source_spec = bmp_spec(2003, 1501, 24, 90);
    // This variable hides the function target_spec from its own initializer onwards, so the spec
    // has to come from a function of another name.
    BmpSpec target_spec = target_spec_for_threads();
    const BmpImage source = make_bmp(source_spec);
    const BmpImage target = make_bmp(target_spec);
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    const Bytes expected = expected_transfer(source, target, red);
    // The list's type is spelled out because none can be deduced from string literals mixed with
    // nullptr. The null entry stands for a variable that is not set, which is a different case
    // from the empty string.
    for (const char* count :
         std::initializer_list<const char*>{"1", "2", "3", "", "0", "auto", "99999", nullptr}) {
        SCOPED_TRACE(count == nullptr ? "unset" : count);
        const RunResult result =
            run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                               directory.file("out.bmp"), colour_arguments(red)),
                     [count] {
                         if (count == nullptr)
                             unsetenv("COLOUR_TRANSFER_THREADS");
                         else
                             setenv("COLOUR_TRANSFER_THREADS", count, 1);
                     });
        expect_success(result);
        EXPECT_EQ(read_file(directory.file("out.bmp")), expected);
        // Without this, the next count would replace an existing file instead of creating one, and
        // bytes left by this run could pass for its output.
        std::remove(directory.file("out.bmp").c_str());
    }
}

// ---- Output equal to an input ----

TEST(InPlace, OutputEqualToTheTargetReplacesIt) {
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(5, 5, 24, 60));
    const BmpImage target = make_bmp(bmp_spec(5, 5, 32, 61));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    // Under the common umask of 022 a new file would get 0640 only by being given it, as the
    // default would be 0644; finding 0640 afterwards therefore shows that the old file's mode was
    // carried over.
    chmod(directory.file("t.bmp").c_str(), 0640);
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                      directory.file("t.bmp"), colour_arguments(red))));
    // The expected bytes come from the images in memory, since the target's original content is no
    // longer on disk.
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, red));
    struct stat status {};
    ASSERT_EQ(stat(directory.file("t.bmp").c_str(), &status), 0);
    // Windows has no Unix mode to keep: ReplaceFileW keeps the old file's access control list,
    // which wine does not show.
    if (!windows_tool) {
        // The mask drops the file type bits from st_mode and keeps the permissions with the set-id
        // and sticky bits.
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
    // Nothing but the two inputs is left in the directory.
    EXPECT_EQ(directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
}

TEST(InPlace, OutputEqualToTheSourceReplacesIt) {
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(5, 5, 24, 62));
    const BmpImage target = make_bmp(bmp_spec(5, 5, 24, 63));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                      directory.file("s.bmp"), colour_arguments(red))));
    // What stands under the source's name is now the painted target, with the target's header and
    // size, not a changed source.
    EXPECT_EQ(read_file(directory.file("s.bmp")), expected_transfer(source, target, red));
    EXPECT_EQ(read_file(directory.file("t.bmp")), target.bytes);
}

TEST(Output, ALinkToAFileReplacesTheFileAndADanglingLinkIsRefused) {
    SKIP_FOR_WINDOWS_TOOL("Unix symbolic links (wine shows them as the files they lead to)");
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(4, 3, 24, 64));
    const BmpImage target = make_bmp(bmp_spec(4, 3, 24, 65));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    // A relative link is resolved from the folder that holds it, so both links point into the
    // scratch directory whatever the working directory is.
    ASSERT_EQ(symlink("t.bmp", directory.file("link.bmp").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.bmp", directory.file("dangling.bmp").c_str()), 0);
    // Taken before the run, because the content alone cannot tell a file that was replaced from
    // one overwritten in place.
    const uint64_t before = file_identity(directory.file("t.bmp"));
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                      directory.file("link.bmp"), colour_arguments(red))));
    struct stat status {};
    // lstat looks at the link itself, where stat would follow it. A run that had put its output at
    // the link's own path would leave a regular file here.
    ASSERT_EQ(lstat(directory.file("link.bmp").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, red));
    // Replaced in its own folder, as any existing file is, never overwritten where it lies.
    EXPECT_NE(file_identity(directory.file("t.bmp")), before);

    // As cp does: a link that leads nowhere is not written through, and nothing is created.
    const RunResult dangling =
        run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"),
                           directory.file("dangling.bmp"), colour_arguments(red)));
    EXPECT_EQ(dangling.exit_status, 1);
    EXPECT_EQ(dangling.err, "Error opening file: No such file or directory\n");
    EXPECT_FALSE(file_exists(directory.file("nowhere.bmp")));
    // The refused link must also still be there, neither removed nor turned into a file.
    ASSERT_EQ(lstat(directory.file("dangling.bmp").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST(Output, NewFileGetsTheModeOfTheUmask) {
    SKIP_FOR_WINDOWS_TOOL("umask: a new file takes the access its folder passes on");
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(2, 2, 24, 66));
    write_file(directory.file("s.bmp"), image.bytes);
    // A new file asks for 0666, and a umask of 027 takes away the group's write bit and all of the
    // others' bits, which leaves 0640.
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"),
                                      directory.file("new.bmp"), colour_arguments(red)),
                            [] { umask(027); }));
    struct stat status {};
    ASSERT_EQ(stat(directory.file("new.bmp").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(Output, DeviceThatIsNotARegularFileIsWrittenDirectly) {
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(2, 2, 24, 67)).bytes);
    // /dev/null keeps nothing to compare, so the exit status and the silent streams are all that
    // is judged here.
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"), "/dev/null",
                                      colour_arguments(red))));
}

} // namespace
