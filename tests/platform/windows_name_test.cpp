// Output names as Windows reads them: device names in every folder, trailing dots and spaces,
// drive-relative names, names beyond ASCII, and the read-only attribute. Each is the command as a
// process, run here against the Windows build through wine, and those of a name that means the
// same on Linux there too.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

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
    const Bytes painted = expected_transfer(source, target, Rgb{255, 0, 0});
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
