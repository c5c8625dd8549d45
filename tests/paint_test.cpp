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

// Builds pairs of BMP images in memory, writes them to a scratch directory, runs the tool on them
// and compares the bytes it leaves with a result computed from those same in-memory images.
// Because the expected bytes don't come from the files, the comparison still holds when the output
// takes the place of an input. The parameterised suite draws its sizes, depths and colours from
// one table of cases, while the single tests cover thread counts, in-place output, links, modes
// and devices. Runs that should succeed pass through expect_success before their output is read.
const Rgb red{255, 0, 0};

// ---- Painting ----

struct PaintCase {
    // An empty name makes the suite build one from the source's width and depth. Any other must be
    // unique and hold only letters, digits and underscores, as GoogleTest requires of test names.
    const char* name;
    BmpSpec source;
    BmpSpec target;
    std::vector<std::string> colour; // as typed on the command line
    // Kept in step with `colour` by hand, since the test never parses the arguments itself. It
    // stays {} and unread when matches_nothing is set.
    Rgb matched;                     // the colour those arguments select
    bool matches_nothing = false;
};

// A target holds none of the source's colours, so that every painted pixel shows.
BmpSpec target_spec(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed) {
    BmpSpec result = bmp_spec(width, height, depth, seed);
    result.palette = {{1, 2, 3}, {200, 100, 50}, {0, 0, 0}};
    return result;
}

// Three arguments lie outside 0 to 255 in ways that a careless conversion would hide. 4294967551
// is 2^32 + 255, so cutting it to 32 bits would give 255 and select red; cut to 8 bits, 256 would
// become 0 and -1 would become 255. These cases expect the target back unchanged.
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
    // BMP rows are padded to a multiple of 4 bytes. At 24 bits, widths 1 to 4 take 3, 6, 9 and 12
    // bytes, so the padding runs through 1, 2, 3 and 0; at 32 bits there is none.
    for (uint32_t width = 1; width <= 4; ++width)
        for (uint16_t depth : {24, 32})
            cases.push_back({"",
                             bmp_spec(width, 3, depth, 30 + width),
                             target_spec(width, 3, depth, 40 + width),
                             {"255", "0", "0"},
                             red});
    // The cases are picked by position: 2 is source_24_target_32 and 3 is source_32_target_24, so
    // a case inserted before them moves the unusual layout to another pair. The pointers are taken
    // after the last push_back, because growing the vector would leave them dangling.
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
    // Both sides are smaller than the 2003 by 1501 source, so 4 columns and 168 rows of the source
    // have no counterpart here. 1333 rows leave one over when split in 2 or in 3.
    BmpSpec spec = target_spec(1999, 1333, 32, 91);
    spec.top_down = true;
    return spec;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PaintCase; otherwise a failure would show the parameter as raw bytes.
void PrintTo(const PaintCase& c, std::ostream* out) {
    *out << c.name;
}

// The instantiated tests run under the suite name Cases/Paint, apart from the plain TEST(Paint,
// ...) ones below, so a filter of Paint.* doesn't select them.
class Paint : public testing::TestWithParam<PaintCase> {};

TEST_P(Paint, WritesTheTargetWithExactlyTheMatchingPixelsPainted) {
    const PaintCase& c = GetParam();
    const FilePair pair(c.source, c.target);
    const std::string output = pair.directory.file("out.bmp");
    expect_success(run_tool(arguments(pair.source_path, pair.target_path, output, c.colour)));
    // A case that matches nothing must not go through expected_transfer: its `matched` is {},
    // which is black, a real colour that could be found in a source.
    const Bytes expected = c.matches_nothing
                               ? pair.target.bytes
                               : expected_transfer(pair.source, pair.target, c.matched);
    EXPECT_EQ(read_file(output), expected);
    // A case that should paint must paint something, or it shows nothing.
    if (!c.matches_nothing) {
        EXPECT_NE(expected, pair.target.bytes);
    }
    // The output goes first, so that untouched() looks at the directory without it.
    std::filesystem::remove(output);
    EXPECT_TRUE(pair.untouched());
}

INSTANTIATE_TEST_SUITE_P(Cases, Paint, testing::ValuesIn(paint_cases()), [](const auto& info) {
    const PaintCase& c = info.param;
    if (*c.name != '\0')
        return std::string(c.name);
    return "width_" + std::to_string(c.source.width) + "_depth_" + std::to_string(c.source.depth);
});

// A painted pixel here receives the colour it already has, so even a run that matches must
// reproduce the file byte for byte.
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
    // Offset 22 is the height field of a BMP, after the 14-byte file header and 8 bytes of the
    // info header. With a width of 0, the 2,147,483,647 claimed rows need no pixel bytes, so the
    // file stays tiny, but code that walks the rows one by one would run very long.
    put_le(empty, 22, 0x7FFFFFFF, 4);
    const BmpImage full = make_bmp(bmp_spec(4, 4, 24, 52));
    write_file(directory.file("empty.bmp"), empty);
    write_file(directory.file("full.bmp"), full.bytes);
    expect_success(run_tool(arguments(directory.file("empty.bmp"), directory.file("full.bmp"),
                                      directory.file("out1.bmp"), colour_arguments(red))));
    EXPECT_EQ(read_file(directory.file("out1.bmp")), full.bytes);
    expect_success(run_tool(arguments(directory.file("full.bmp"), directory.file("empty.bmp"),
                                      directory.file("out2.bmp"), colour_arguments(red))));
    // The claimed height must come through as well, since the comparison is with the altered
    // bytes.
    EXPECT_EQ(read_file(directory.file("out2.bmp")), empty);
}

TEST(Paint, ArgumentsAfterTheSixthAreIgnored) {
    const FilePair pair(bmp_spec(4, 4, 24, 53), bmp_spec(4, 4, 24, 54));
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
    // From here the local name hides the function target_spec, which can't be called again in this
    // test.
    BmpSpec target_spec = target_spec_for_threads();
    const BmpImage source = make_bmp(source_spec);
    const BmpImage target = make_bmp(target_spec);
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    const Bytes expected = expected_transfer(source, target, red);
    // The list type is spelled out because nullptr and string literals together give no common
    // type to deduce. nullptr stands for an unset variable, which differs from one set to "".
    for (const char* count :
         std::initializer_list<const char*>{"1", "2", "3", "", "0", "auto", "99999", nullptr}) {
        SCOPED_TRACE(count == nullptr ? "unset" : count);
        const RunResult result =
            run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                               directory.file("out.bmp"), colour_arguments(red)),
                     [count] {
                         // Leaving the variable alone wouldn't do: a value exported in the shell
                         // that runs the tests could still apply.
                         if (count == nullptr)
                             unsetenv("COLOUR_TRANSFER_THREADS");
                         else
                             setenv("COLOUR_TRANSFER_THREADS", count, 1);
                     });
        expect_success(result);
        EXPECT_EQ(read_file(directory.file("out.bmp")), expected);
        // Without this, a run that wrote nothing could pass on the file left by the previous
        // count.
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
    // With the common umask of 022 a new file would get 0644, so 0640 shows that the mode was
    // carried over.
    chmod(directory.file("t.bmp").c_str(), 0640);
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                      directory.file("t.bmp"), colour_arguments(red))));
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, red));
    struct stat status {};
    ASSERT_EQ(stat(directory.file("t.bmp").c_str(), &status), 0);
    // Windows has no Unix mode to keep: ReplaceFileW keeps the old file's access control list,
    // which wine does not show.
    if (!windows_tool) {
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
    // Nothing but the two inputs is left in the directory.
    EXPECT_EQ(directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
}

// The tool has to be done with the source's pixels before the output takes its name; the target,
// which supplies the rest of the picture, must stay as it was.
TEST(InPlace, OutputEqualToTheSourceReplacesIt) {
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(5, 5, 24, 62));
    const BmpImage target = make_bmp(bmp_spec(5, 5, 24, 63));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                      directory.file("s.bmp"), colour_arguments(red))));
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
    // Link contents are relative to the folder that holds the link, so both lead to names inside
    // the scratch directory.
    ASSERT_EQ(symlink("t.bmp", directory.file("link.bmp").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.bmp", directory.file("dangling.bmp").c_str()), 0);
    const uint64_t before = file_identity(directory.file("t.bmp"));
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                      directory.file("link.bmp"), colour_arguments(red))));
    struct stat status {};
    // lstat looks at the link itself; stat would follow it and couldn't tell whether the link had
    // been replaced by a regular file.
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
    ASSERT_EQ(lstat(directory.file("dangling.bmp").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST(Output, NewFileGetsTheModeOfTheUmask) {
    SKIP_FOR_WINDOWS_TOOL("umask: a new file takes the access its folder passes on");
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(2, 2, 24, 66));
    write_file(directory.file("s.bmp"), image.bytes);
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"),
                                      directory.file("new.bmp"), colour_arguments(red)),
                            [] { umask(027); }));
    struct stat status {};
    ASSERT_EQ(stat(directory.file("new.bmp").c_str(), &status), 0);
    // 0666 with the bits of 027 taken away is 0640: the group loses writing and others lose
    // everything.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Nothing can be read back from /dev/null, so the exit status and the silent streams are the whole
// check.
TEST(Output, DeviceThatIsNotARegularFileIsWrittenDirectly) {
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(2, 2, 24, 67)).bytes);
    expect_success(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"), "/dev/null",
                                      colour_arguments(red))));
}

// Windows' device names are devices in every folder, as /dev/null is here: written through, and
// no file of that name is made or replaced.
TEST(Output, WindowsDeviceNamesAreWrittenThroughAndNoFileIsMade) {
    if (!windows_tool)
        GTEST_SKIP() << "NUL is a device name on Windows alone";
    const FilePair pair;
    for (const std::string& output :
         {std::string("NUL"), pair.directory.file("NUL"), pair.directory.file("nul")}) {
        SCOPED_TRACE(output);
        expect_success(run_tool(pair.arguments(output)));
        EXPECT_TRUE(pair.untouched());
    }
}

// Windows completes a name as GetFullPathNameW does before it reaches a file system: trailing
// dots and spaces are dropped from the last name, so that a new file and an existing one are
// found by the same name.
TEST(Output, TrailingDotsAndSpacesOfAWindowsNameAreDropped) {
    if (!windows_tool)
        GTEST_SKIP() << "trailing dots and spaces are dropped by Windows alone";
    const FilePair pair;
    struct NameCase {
        const char* given;
        const char* made;
        bool exists; // an old file is there already, to be replaced
    };
    const NameCase cases[] = {
        {"o.bmp.", "o.bmp", false},
        {"p.bmp ", "p.bmp", false},
        {"r.bmp. .", "r.bmp", false},
        {"q.bmp.", "q.bmp", true},
    };
    for (const NameCase& name : cases) {
        SCOPED_TRACE(name.given);
        if (name.exists)
            write_file(pair.directory.file(name.made), {'o', 'l', 'd'});
        expect_success(run_tool(pair.arguments(pair.directory.file(name.given))));
        EXPECT_EQ(read_file(pair.directory.file(name.made)), pair.expected);
    }
    EXPECT_EQ(pair.directory.list(),
              (std::vector<std::string>{"o.bmp", "p.bmp", "q.bmp", "r.bmp", "s.bmp", "t.bmp"}));
}

// The Unix folder behind a wine drive, as `winepath` names it ("C:\\" for drive C), without its
// last slash; "" where wine cannot say.
std::string wine_drive_folder(const std::string& root) {
    std::string folder = run_program({tool_launcher, "winepath", "-u", root}).out;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

// A drive letter of the wine prefix that stands for `folder`, removed at the end of the scope: the
// first free one from Y: down.
struct WineDrive {
    std::string link;
    std::string letter;
    WineDrive(const std::string& devices, const std::string& folder) {
        for (char free = 'y'; free > 'm' && letter.empty(); --free) {
            const std::string tried = devices + "/" + free + ":";
            if (symlink(folder.c_str(), tried.c_str()) == 0) {
                link = tried;
                letter = std::string(1, static_cast<char>(free - 'a' + 'A'));
            }
        }
    }
    ~WineDrive() {
        if (!link.empty())
            unlink(link.c_str());
    }
    WineDrive(const WineDrive&) = delete;
    WineDrive& operator=(const WineDrive&) = delete;
};

// A drive-relative name (C:new.bmp) lies in that drive's own current folder, which is the
// process's current folder where that is on the same drive, and the drive's root where the process
// has none there; never a file named "C:new.bmp" (on NTFS, a stream of a file named C).
TEST(Output, ADriveRelativeNameLiesInThatDrivesOwnCurrentFolder) {
    if (!windows_tool)
        GTEST_SKIP() << "drive letters are Windows' own";
    const std::string drive_c = wine_drive_folder("C:\\");
    if (drive_c.empty())
        GTEST_SKIP() << "winepath cannot name wine's drive C here";
    const BmpImage source = make_bmp(bmp_spec(4, 3, 24, 70));
    const BmpImage target = make_bmp(bmp_spec(4, 3, 24, 71));
    const Bytes painted = expected_transfer(source, target, red);
    const auto run_in = [&](const std::string& folder, const std::vector<std::string>& arguments) {
        return run_tool(arguments, [&folder] {
            if (chdir(folder.c_str()) != 0)
                _exit(127);
        });
    };

    // The process's current folder is on drive C: C:new.bmp lies there.
    {
        SCOPED_TRACE("current folder on drive C");
        const ScratchDirectory on_c(drive_c);
        write_file(on_c.file("s.bmp"), source.bytes);
        write_file(on_c.file("t.bmp"), target.bytes);
        for (const char* round : {"new", "replaced"}) {
            SCOPED_TRACE(round);
            expect_success(run_in(on_c.path, arguments("s.bmp", "t.bmp", "C:new.bmp")));
            EXPECT_EQ(read_file(on_c.file("new.bmp")), painted);
            EXPECT_EQ(on_c.list(), (std::vector<std::string>{"new.bmp", "s.bmp", "t.bmp"}));
        }
    }

    // The process's current folder is on drive Z: (/), and Y:new.bmp names a drive that it has
    // never been on: the file lies in that drive's root.
    {
        SCOPED_TRACE("current folder on another drive");
        const ScratchDirectory on_z;
        const ScratchDirectory drive_root;
        const WineDrive drive(std::filesystem::path(drive_c).parent_path().string(),
                              drive_root.path);
        ASSERT_FALSE(drive.letter.empty()) << "no drive letter is free in the wine prefix";
        write_file(on_z.file("s.bmp"), source.bytes);
        write_file(on_z.file("t.bmp"), target.bytes);
        for (const char* round : {"new", "replaced"}) {
            SCOPED_TRACE(round);
            expect_success(run_in(on_z.path, arguments(on_z.file("s.bmp"), on_z.file("t.bmp"),
                                                       drive.letter + ":new.bmp")));
            EXPECT_EQ(read_file(drive_root.file("new.bmp")), painted);
            EXPECT_EQ(drive_root.list(), std::vector<std::string>{"new.bmp"});
            EXPECT_EQ(on_z.list(), (std::vector<std::string>{"s.bmp", "t.bmp"}));
        }
    }
}

// A name beyond ASCII reaches the file system as it was given: on Windows through the command
// line as UTF-16 and back.
TEST(Output, ANameBeyondAsciiIsCreatedAndReplaced) {
    const FilePair pair;
    const std::string name = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa8.bmp";
    for (const char* round : {"new", "replaced"}) {
        SCOPED_TRACE(round);
        expect_success(run_tool(pair.arguments(pair.directory.file(name))));
        EXPECT_EQ(read_file(pair.directory.file(name)), pair.expected);
        EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"s.bmp", "t.bmp", name}));
    }
}

// Windows refuses to write a read-only file, to an administrator too (the unprivileged tests
// cover Linux's permissions).
TEST(Output, AReadOnlyFileIsRefusedAndKeptOnWindows) {
    if (!windows_tool)
        GTEST_SKIP() << "the read-only attribute is Windows' own";
    const FilePair pair;
    const std::string output = pair.directory.file("o.bmp");
    write_file(output, {'o', 'l', 'd'});
    std::filesystem::permissions(output, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    expect_failure(run_tool(pair.arguments(output)), "Error opening file: Permission denied");
    EXPECT_EQ(read_file(output), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"o.bmp", "s.bmp", "t.bmp"}));
}

} // namespace
