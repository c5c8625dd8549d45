// The system's protections, as a user they apply to: write-protected and foreign files, folders
// that take no new file, sticky folders and planted links, and append-only folders.
#include "colour-transfer/bitmap.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const Rgb red{255, 0, 0};

using Pair = FilePair;

// ---- Protections, as a user they apply to ----

class Unprivileged : public testing::Test {
  protected:
    void SetUp() override {
        const std::string problem = unprivileged_run_problem();
        if (!problem.empty())
            GTEST_SKIP() << problem;
    }
    // A folder the unprivileged user owns.
    std::string own_folder(const std::string& name) {
        std::string folder = pair.directory.file(name);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        if (geteuid() == 0) {
            EXPECT_EQ(chown(folder.c_str(), unprivileged_id, unprivileged_id), 0);
        }
        return folder;
    }
    void give_away(const std::string& path) {
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), unprivileged_id, unprivileged_id), 0);
        }
    }
    RunResult run(const std::string& output, const std::function<void()>& also = {}) {
        return run_tool(pair.arguments(output), [also] {
            if (also)
                also();
            drop_privileges();
        });
    }
    Pair pair;
};

#define SKIP_UNLESS_ROOT()                                                                         \
    if (geteuid() != 0) {                                                                          \
        GTEST_SKIP() << "needs root to make files that belong to another user";                    \
    }

TEST_F(Unprivileged, AWriteProtectedFileOfOnesOwnIsRefusedAndKept) {
    const std::string folder = own_folder("mine");
    const std::string file = folder + "/protected.bmp";
    write_file(file, {'o', 'l', 'd'});
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: Permission denied\n");
    EXPECT_EQ(read_file(file), (Bytes{'o', 'l', 'd'}));
}

TEST_F(Unprivileged, AnotherUsersFileInOnesOwnFolderIsRefusedAndKeepsItsOwner) {
    SKIP_UNLESS_ROOT();
    const std::string folder = own_folder("mine");
    const std::string file = folder + "/roots.bmp";
    write_file(file, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: Permission denied\n");
    EXPECT_EQ(read_file(file), (Bytes{'o', 'l', 'd'}));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(Unprivileged, InAFolderThatTakesNoNewFileTheFileIsOverwritten) {
    const std::string folder = own_folder("locked");
    const std::string file = folder + "/existing.bmp";
    // Larger than the output, so the overwrite must also cut it to size.
    write_file(file, Bytes(pair.expected.size() + 4321, 'o'));
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
    chmod(folder.c_str(), 0755);
}

// Overwritten, the output may be either input's own file: the target's pieces are each
// read before they are written, and the source is read whole first. Files larger than a piece,
// of different sizes and depths, so that an early write would show.
TEST_F(Unprivileged, InAFolderThatTakesNoNewFileEitherInputIsOverwritten) {
    const BmpImage source = make_bmp(bmp_spec(700, 500, 32, 40));
    const BmpImage target = make_bmp(bmp_spec(650, 520, 24, 41));
    const Bytes expected = expected_transfer(source, target, red);
    for (const bool onto_source : {false, true}) {
        SCOPED_TRACE(onto_source ? "onto the source" : "onto the target");
        const std::string folder = own_folder(onto_source ? "locked-source" : "locked-target");
        const std::string source_path = folder + "/s.bmp";
        const std::string target_path = folder + "/t.bmp";
        write_file(source_path, source.bytes);
        write_file(target_path, target.bytes);
        for (const std::string& path : {source_path, target_path}) {
            give_away(path);
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
        const std::string& output = onto_source ? source_path : target_path;
        struct stat before {};
        ASSERT_EQ(stat(output.c_str(), &before), 0);
        const RunResult result =
            run_tool({source_path, target_path, output, "255", "0", "0"}, drop_privileges);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(output), expected);
        EXPECT_EQ(read_file(onto_source ? target_path : source_path),
                  onto_source ? target.bytes : source.bytes);
        struct stat after {};
        ASSERT_EQ(stat(output.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        chmod(folder.c_str(), 0755);
    }
}

TEST_F(Unprivileged, TheOverwriteChecksTheSizeLimitBeforeItChangesAByte) {
    SKIP_FOR_WINDOWS_TOOL("file size limit (RLIMIT_FSIZE)");
    const std::string folder = own_folder("locked");
    const std::string file = folder + "/existing.bmp";
    const Bytes old(60054, 'o');
    write_file(file, old);
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const RunResult result = run(file, [] {
        const struct rlimit limit = {16384, 16384};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(125);
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_EQ(read_file(file), old);
    chmod(folder.c_str(), 0755);
}

TEST_F(Unprivileged, AnotherUsersWritableFileInAStickyFolderIsOverwrittenAndKeepsItsOwner) {
    SKIP_UNLESS_ROOT();
    const std::string sticky = pair.directory.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string file = sticky + "/shared.bmp";
    write_file(file, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_EQ(std::filesystem::directory_entry(sticky).exists(), true);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sticky),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(Unprivileged, ALinkPlantedInAStickyFolderByAnotherUserIsNotFollowed) {
    SKIP_UNLESS_ROOT();
    const Bytes setting = read_file("/proc/sys/fs/protected_symlinks");
    if (setting.empty() || setting[0] != '1')
        GTEST_SKIP() << "fs.protected_symlinks is off here";
    const std::string folder = own_folder("mine");
    const std::string file = folder + "/precious.bmp";
    write_file(file, {'o', 'l', 'd'});
    give_away(file);
    const std::string sticky = pair.directory.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string planted = sticky + "/out.bmp";
    ASSERT_EQ(symlink(file.c_str(), planted.c_str()), 0);
    // Owned by a third user: neither the folder's owner nor the one who follows it.
    ASSERT_EQ(lchown(planted.c_str(), unprivileged_id - 1, unprivileged_id - 1), 0);
    const RunResult result = run(planted);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: Permission denied\n");
    EXPECT_EQ(read_file(file), (Bytes{'o', 'l', 'd'}));
}

// The append-only flag of a folder, cleared again at the end of the scope.
struct AppendOnlyFolder {
    std::string path;
    bool set = false;
    explicit AppendOnlyFolder(std::string folder) : path(std::move(folder)) {
        set = set_append_only(path, true);
    }
    ~AppendOnlyFolder() {
        if (set)
            set_append_only(path, false);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
};

#define SKIP_UNLESS_APPEND_ONLY(folder)                                                            \
    if (!(folder).set) {                                                                           \
        GTEST_SKIP() << "cannot make a folder append-only here (needs root and a file system "     \
                        "with the flag): "                                                         \
                     << std::strerror(errno);                                                      \
    }

// No name can be removed from an append-only folder, so a new output there must get its name
// only once it is whole, and no temporary name may ever be made.
TEST_F(Unprivileged, ANewOutputInAnAppendOnlyFolderAppearsWholeAndAlone) {
    SKIP_FOR_WINDOWS_TOOL("append-only folders");
    SKIP_ON_POSIX_PLATFORM("unnamed files or way to ask for Linux's append-only flag");
    const std::string folder = own_folder("append-only");
    AppendOnlyFolder flag(folder);
    SKIP_UNLESS_APPEND_ONLY(flag);
    const RunResult result = run(folder + "/new.bmp");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(folder + "/new.bmp"), pair.expected);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"new.bmp"});
}

TEST_F(Unprivileged, ANewOutputThatFailsInAnAppendOnlyFolderLeavesNoName) {
    SKIP_FOR_WINDOWS_TOOL("append-only folders");
    const std::string folder = own_folder("append-only");
    AppendOnlyFolder flag(folder);
    SKIP_UNLESS_APPEND_ONLY(flag);
    const RunResult result = run(folder + "/new.bmp", [] { set_limit(RLIMIT_FSIZE, 16384); });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

// Write and search permission, but no read: the user cannot list the folder, and the folder's
// attributes must still be found.
TEST_F(Unprivileged, AnExistingOutputInAnAppendOnlyFolderItCannotReadIsOverwritten) {
    SKIP_FOR_WINDOWS_TOOL("append-only folders");
    SKIP_UNLESS_ROOT();
    const std::string folder = pair.directory.file("drop-box");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/existing.bmp";
    write_file(file, Bytes(pair.expected.size() + 999, 'o'));
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0733), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    AppendOnlyFolder flag(folder);
    SKIP_UNLESS_APPEND_ONLY(flag);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"existing.bmp"});
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// A run looks for its output, finds nothing, and makes a new file. A link that another user plants
// at that name meanwhile must be replaced by the new file, never followed to where it points. The
// run is held after its first look (strace delays that open's return) while the link is planted.
TEST(Protections, ALinkPlantedAfterTheRunFoundNoOutputIsReplacedNotFollowed) {
    if (const std::string problem = strace_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    Pair pair;
    ScratchDirectory traces;
    const std::string elsewhere = pair.directory.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string precious = elsewhere + "/precious.txt";
    write_file(precious, {'k', 'e', 'e', 'p'});
    const std::string sticky = pair.directory.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string output = sticky + "/out.bmp";
    const std::string log = traces.file("trace");

    // Which open looks for the output: counted in a run like the one to come.
    ASSERT_EQ(run_traced({"-e", "trace=openat"}, pair.arguments(output), log).exit_status, 0);
    ASSERT_EQ(unlink(output.c_str()), 0);
    int opens = 0;
    int output_open = 0;
    {
        const Bytes trace = read_file(log);
        std::istringstream lines(std::string(trace.begin(), trace.end()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" openat(") == std::string::npos)
                continue;
            ++opens;
            if (output_open == 0 && line.find("\"" + output + "\"") != std::string::npos &&
                line.find("ENOENT") != std::string::npos)
                output_open = opens;
        }
    }
    ASSERT_GT(output_open, 0);

    const pid_t child =
        spawn_traced({"-e", "trace=openat", "-e",
                      "inject=openat:delay_exit=1500000:when=" + std::to_string(output_open)},
                     pair.arguments(output), log);
    bool held = false;
    for (int polls = 0; polls < 2000 && !held; ++polls) {
        const Bytes trace = read_file(log);
        held = std::string(trace.begin(), trace.end()).find("(DELAYED)") != std::string::npos;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held) << "the run was never held at its first look for the output";
    ASSERT_EQ(symlink(precious.c_str(), output.c_str()), 0);
    if (geteuid() == 0) {
        // As another user would plant it in a shared folder.
        ASSERT_EQ(lchown(output.c_str(), unprivileged_id, unprivileged_id), 0);
    }
    EXPECT_EQ(wait_tool(child).exit_status, 0);
    EXPECT_EQ(read_file(precious), (Bytes{'k', 'e', 'e', 'p'}));
    struct stat status {};
    ASSERT_EQ(lstat(output.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(output), pair.expected);
    EXPECT_EQ(names_in(sticky), std::vector<std::string>{"out.bmp"});
}

// An output that is a link to an existing file, changed to lead elsewhere after the run opened
// the file it led to (strace delays that open's return while the link is changed). Where the
// system names the open file (procfs), that file is replaced. The POSIX layer finds the name
// from the path's links instead; it then finds another file there and writes nothing, as for a
// file changed by another process.
TEST(Protections, ALinkChangedAfterTheRunOpenedTheFileItLedToNeverReachesTheNewFile) {
    if (const std::string problem = strace_problem(); !problem.empty())
        GTEST_SKIP() << problem;
    Pair pair;
    ScratchDirectory traces;
    const std::string link = pair.directory.file("link.bmp");
    const std::string first = pair.directory.file("first.bmp");
    const std::string second = pair.directory.file("second.bmp");
    const std::string log = traces.file("trace");
    write_file(first, {'f', 'i', 'r', 's', 't'});
    write_file(second, {'s', 'e', 'c', 'o', 'n', 'd'});
    ASSERT_EQ(symlink("first.bmp", link.c_str()), 0);

    // Which open is the output's: counted in a run like the one to come.
    ASSERT_EQ(run_traced({"-e", "trace=openat"}, pair.arguments(link), log).exit_status, 0);
    write_file(first, {'f', 'i', 'r', 's', 't'});
    int opens = 0;
    int output_open = 0;
    {
        std::istringstream lines(text_of(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" openat(") == std::string::npos)
                continue;
            ++opens;
            if (output_open == 0 && line.find("\"" + link + "\"") != std::string::npos &&
                line.find("O_WRONLY") != std::string::npos)
                output_open = opens;
        }
    }
    ASSERT_GT(output_open, 0);

    const pid_t child =
        spawn_traced({"-e", "trace=openat", "-e",
                      "inject=openat:delay_exit=1500000:when=" + std::to_string(output_open)},
                     pair.arguments(link), log, {}, "/dev/null", traces.file("stderr"));
    bool held = false;
    for (int polls = 0; polls < 2000 && !held; ++polls) {
        held = text_of(log).find("(DELAYED)") != std::string::npos;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(held) << "the run was never held at the open of its output";
    const std::string moved = pair.directory.file("moved.bmp");
    ASSERT_EQ(symlink("second.bmp", moved.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), link.c_str()), 0);
    const RunResult result = wait_tool(child);

    EXPECT_EQ(read_file(second), (Bytes{'s', 'e', 'c', 'o', 'n', 'd'}));
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error), "second.bmp");
    EXPECT_EQ(names_in(pair.directory.path),
              (std::vector<std::string>{"first.bmp", "link.bmp", "s.bmp", "second.bmp", "t.bmp"}));
    if (posix_platform) {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(text_of(traces.file("stderr")), "There was a problem reading the file\n");
        EXPECT_EQ(read_file(first), (Bytes{'f', 'i', 'r', 's', 't'}));
    } else {
        EXPECT_EQ(result.exit_status, 0) << text_of(traces.file("stderr"));
        EXPECT_EQ(read_file(first), pair.expected);
    }
}

} // namespace
