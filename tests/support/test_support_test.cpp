// The tests' own helpers: a helper that cannot do its work fails the test that called it, rather
// than returning something that a test could take for a result.
#include "test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ReadFile, AFileThatCannotBeReadFailsTheTest) {
    ScratchDirectory directory;
    const std::string missing = directory.file("missing.bmp");
    EXPECT_NONFATAL_FAILURE(read_file(missing), "cannot read " + missing);
    EXPECT_NONFATAL_FAILURE(read_file_part(missing, 10), "cannot read " + missing);
    // A folder opens but cannot be read.
    EXPECT_NONFATAL_FAILURE(read_file(directory.path), "cannot read " + directory.path);
    EXPECT_NONFATAL_FAILURE(read_file_part(directory.path, 10), "cannot read " + directory.path);
}

TEST(ReadFile, AnEmptyFileIsReadAsEmpty) {
    ScratchDirectory directory;
    write_file(directory.file("empty"), {});
    write_file(directory.file("three"), {1, 2, 3});
    EXPECT_EQ(read_file(directory.file("empty")), Bytes{});
    EXPECT_EQ(read_file(directory.file("three")), (Bytes{1, 2, 3}));
    EXPECT_EQ(read_file_part(directory.file("three"), 5, 1), (Bytes{2, 3}));
}

// A child of the test's own that has ended and waits to be reaped, as another test's might.
pid_t ended_child(int status) {
    const pid_t child = fork();
    if (child == 0)
        _exit(status);
    return child;
}

TEST(WaitTool, AnIdThatNamesNoOneChildFailsAndReapsNothing) {
    // -1 is what a failed fork returns; 0 would wait for any child of the process group.
    for (const pid_t wrong : {pid_t{-1}, pid_t{0}}) {
        SCOPED_TRACE(wrong);
        const pid_t other = ended_child(7);
        ASSERT_GT(other, 0);
        EXPECT_NONFATAL_FAILURE(wait_tool(wrong), "no child to wait for");
        // The other child is still there for whoever started it.
        int status = 0;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    }
}

TEST(WaitTool, AChildThatIsGoneFailsRatherThanWaitingForever) {
    const pid_t child = ended_child(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_NONFATAL_FAILURE(wait_tool(child), "cannot wait for child");
}

void note_alarm(int) {}

TEST(WaitTool, ASignalDuringTheWaitIsWaitedThrough) {
    struct sigaction handler {};
    handler.sa_handler = note_alarm; // without SA_RESTART: the wait returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &handler, &previous), 0);
    const pid_t child = fork();
    if (child == 0) {
        usleep(300'000);
        _exit(5);
    }
    ASSERT_GT(child, 0);
    struct itimerval every {};
    every.it_value.tv_usec = 20'000;
    every.it_interval.tv_usec = 20'000;
    setitimer(ITIMER_REAL, &every, nullptr);
    const RunResult result = wait_tool(child);
    const struct itimerval stop {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(result.exit_status, 5);
}

// The image and the mount point lie in the temporary folder, whose name may hold anything that a
// shell would read as syntax.
TEST(LoopFileSystem, MountsInAFolderWhoseNameAShellWouldSplit) {
    const LoopFileSystem plain("ext4", 32);
    if (!plain.problem.empty())
        GTEST_SKIP() << plain.problem;
    const ScratchDirectory base;
    const std::string odd = base.file("a b;touch 'c' $(touch d)`touch e`");
    ASSERT_TRUE(std::filesystem::create_directory(odd));
    // Where a shell would run the words of the name as commands: in the current folder.
    const std::filesystem::path current = std::filesystem::current_path();
    std::filesystem::current_path(base.path);
    const char* kept = std::getenv("TMPDIR");
    const std::string previous = kept != nullptr ? kept : "";
    setenv("TMPDIR", odd.c_str(), 1);
    {
        const LoopFileSystem inside("ext4", 32);
        EXPECT_EQ(inside.problem, "");
        EXPECT_TRUE(inside.mounted);
        EXPECT_EQ(inside.mount_point.path.rfind(odd, 0), 0u) << inside.mount_point.path;
        EXPECT_GT(inside.free_bytes(), 0u);
    }
    if (kept != nullptr)
        setenv("TMPDIR", previous.c_str(), 1);
    else
        unsetenv("TMPDIR");
    std::filesystem::current_path(current);
    EXPECT_EQ(base.list(), std::vector<std::string>{odd.substr(base.path.size() + 1)});
}

} // namespace
