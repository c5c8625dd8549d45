// Permissions, as a user that they apply to, and the owner, group and mode a replacement keeps.
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- Permissions, as a user that they apply to ----

class Permissions : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() == 0) {
            // Root ignores permissions; the tool runs as "nobody" instead, which needs to reach
            // the directory.
            ASSERT_EQ(chmod(directory.path.c_str(), 0755), 0);
            const std::string problem = unprivileged_run_problem();
            if (!problem.empty())
                GTEST_SKIP() << problem;
        }
        write_file(directory.file("s.bmp"), source.bytes);
        write_file(directory.file("t.bmp"), target.bytes);
        chmod(directory.file("s.bmp").c_str(), 0644);
        chmod(directory.file("t.bmp").c_str(), 0644);
    }

    RunResult run_unprivileged(const std::string& source, const std::string& output) {
        return run_tool(arguments(source, directory.file("t.bmp"), output), drop_privileges);
    }

    ScratchDirectory directory;
    BmpImage source = make_bmp(bmp_spec(5, 4, 24, 9));
    BmpImage target = make_bmp(bmp_spec(5, 4, 24, 10));
};

TEST_F(Permissions, AnUnreadableInputIsReported) {
    chmod(directory.file("s.bmp").c_str(), 0);
    const RunResult result = run_unprivileged(directory.file("s.bmp"), directory.file("out.bmp"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: Permission denied\n");
    EXPECT_FALSE(file_exists(directory.file("out.bmp")));
}

TEST_F(Permissions, AnUnwritableDirectoryRefusesANewOutputButAWritableFileInItIsOverwritten) {
    const std::string locked = directory.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/existing.bmp", {'o', 'l', 'd'});
    chmod((locked + "/existing.bmp").c_str(), 0666);
    chmod(locked.c_str(), 0555);

    const RunResult refused = run_unprivileged(directory.file("s.bmp"), locked + "/new.bmp");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "Error opening file: Permission denied\n");
    EXPECT_FALSE(file_exists(locked + "/new.bmp"));

    // No temporary file can be made beside it, so the file itself is overwritten.
    const RunResult written = run_unprivileged(directory.file("s.bmp"), locked + "/existing.bmp");
    EXPECT_EQ(written.exit_status, 0) << written.err;
    EXPECT_EQ(read_file(locked + "/existing.bmp"), expected_transfer(source, target, {255, 0, 0}));
}

// A folder that may be written but not read can be opened for its names alone where the system
// has a way to (Linux's O_PATH, POSIX's O_SEARCH): its file is replaced there. The POSIX layer
// without O_SEARCH cannot open it, and overwrites the file where it lies.
#if defined(O_SEARCH)
constexpr bool opens_folders_for_names = true;
#else
constexpr bool opens_folders_for_names = !posix_platform;
#endif

TEST_F(Permissions, AFileInAFolderThatMayBeWrittenButNotReadIsReplacedWhereItCanBe) {
    SKIP_FOR_WINDOWS_TOOL("Unix folder modes");
    const std::string folder = directory.file("write-only");
    const std::string existing = folder + "/existing.bmp";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    write_file(existing, {'o', 'l', 'd'});
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), unprivileged_id, unprivileged_id), 0);
        ASSERT_EQ(chown(existing.c_str(), unprivileged_id, unprivileged_id), 0);
    }
    ASSERT_EQ(chmod(existing.c_str(), 0640), 0);
    // Names may be made and found in it, but it cannot be opened for reading, nor synced.
    ASSERT_EQ(chmod(folder.c_str(), 0311), 0);
    const uint64_t old_file = file_identity(existing);

    const RunResult result = run_unprivileged(directory.file("s.bmp"), existing);
    expect_success(result);
    EXPECT_EQ(read_file(existing), expected_transfer(source, target, {255, 0, 0}));
    if (opens_folders_for_names)
        EXPECT_NE(file_identity(existing), old_file) << "overwritten where it lies, not replaced";
    else
        EXPECT_EQ(file_identity(existing), old_file)
            << "replaced, though the folder was not opened";
    struct stat status {};
    ASSERT_EQ(stat(existing.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "existing.bmp");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(Ownership, AReplacedFileKeepsItsOwnerGroupAndMode) {
    SKIP_FOR_WINDOWS_TOOL("Unix owners, groups and modes (ReplaceFileW keeps the old file's ACL)");
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another owner";
    ScratchDirectory directory;
    const BmpImage source = make_bmp(bmp_spec(3, 3, 24, 11));
    const BmpImage target = make_bmp(bmp_spec(3, 3, 24, 12));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    ASSERT_EQ(chown(directory.file("t.bmp").c_str(), unprivileged_id, unprivileged_id), 0);
    ASSERT_EQ(chmod(directory.file("t.bmp").c_str(), 0604), 0);
    const RunResult result = run_tool(
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("t.bmp")));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(stat(directory.file("t.bmp").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, unprivileged_id);
    EXPECT_EQ(status.st_gid, unprivileged_id);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, {255, 0, 0}));
}

} // namespace
