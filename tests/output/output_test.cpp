// Where the output goes and what a save may not do on the way: shared files, attributes kept,
// append-only folders, long paths, and the process-wide state of a program that links the
// module.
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

using Pair = FilePair;

// ---- Files shared with other names ----

TEST(Output, AFileWithOtherHardLinksIsOverwrittenSoEveryNameSeesTheOutput) {
    Pair pair;
    const std::string other = pair.directory.file("other-name.bmp");
    ASSERT_EQ(link(pair.target_path.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(pair.target_path.c_str(), &before), 0);
    const RunResult result = run_tool(pair.arguments(pair.target_path));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(pair.target_path), pair.expected);
    EXPECT_EQ(read_file(other), pair.expected);
    struct stat after {};
    ASSERT_EQ(stat(pair.target_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
}

// A replacement is a new file: what the old one carried beyond its owner, group and mode (its
// ACL and the user's own attributes) must be carried over before it takes the name.
TEST(Output, AReplacementKeepsTheOldFilesAclAndUserAttributes) {
    SKIP_ON_POSIX_PLATFORM("interface to extended attributes");
    SKIP_FOR_WINDOWS_TOOL("POSIX ACLs or extended attributes (its own travel with ReplaceFileW)");
    Pair pair;
    const std::string output = pair.directory.file("out.bmp");
    write_file(output, {'o', 'l', 'd'});
    const char note[] = "painted by hand";
    if (setxattr(output.c_str(), "user.note", note, sizeof note - 1, 0) != 0)
        GTEST_SKIP() << "this file system takes no user.* attributes: " << std::strerror(errno);
    const std::string grant = "u:" + std::to_string(unprivileged_id) + ":rw";
    if (run_program({"setfacl", "-m", grant, output}).exit_status != 0)
        GTEST_SKIP() << "setfacl (apt-get install acl) or ACLs are missing here";
    const auto attribute = [](const std::string& path, const char* name) {
        char value[4096];
        const ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
        return length < 0 ? std::string("(none)") : std::string(value, value + length);
    };
    const std::string acl = attribute(output, "system.posix_acl_access");
    struct stat before {};
    ASSERT_EQ(stat(output.c_str(), &before), 0);

    const RunResult result = run_tool(pair.arguments(output));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(output), pair.expected);
    struct stat after {};
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "overwritten, not replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attribute(output, "user.note"), note);
    EXPECT_EQ(attribute(output, "system.posix_acl_access"), acl);
    EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"out.bmp", "s.bmp", "t.bmp"}));
}

TEST(Output, InAnAppendOnlyFolderTheFileIsOverwrittenAndNoTemporaryFileIsLeft) {
    SKIP_ON_POSIX_PLATFORM("way to ask for Linux's append-only flag");
    SKIP_FOR_WINDOWS_TOOL("append-only folders");
    Pair pair;
    const std::string folder = pair.directory.file("append-only");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/existing.bmp";
    write_file(file, Bytes(pair.expected.size() + 999, 'o'));
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    if (!set_append_only(folder, true))
        GTEST_SKIP() << "cannot make a folder append-only here (needs root and a file system "
                        "with the flag): "
                     << std::strerror(errno);
    // In such a folder a temporary file could be made but never renamed or removed.
    const RunResult result = run_tool(pair.arguments(file));
    const std::vector<std::string> names = names_in(folder);
    ASSERT_TRUE(set_append_only(folder, false));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
    EXPECT_EQ(names, std::vector<std::string>{"existing.bmp"});
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// 4,090 bytes: near Linux's PATH_MAX of 4,096. The Windows build gets 3,500, past its MAX_PATH
// of 260 many times over: wine lengthens every path by its prefix's own folder, which would take
// 4,090 past Linux's limit inside wine.
TEST(Output, ALongPathIsCreatedAndReplaced) {
    const size_t length = windows_tool ? 3500 : 4090;
    Pair pair;
    std::string path = pair.directory.path;
    // Folders of 200 characters until the last name brings the path to `length` bytes.
    while (path.size() + 1 + 200 + 1 + 20 < length) {
        path.append("/").append(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
    }
    const size_t last_name_length = length - path.size() - 1;
    path.append("/").append(last_name_length, 'f');
    ASSERT_EQ(path.size(), length);
    for (const char* round : {"new", "replaced"}) {
        SCOPED_TRACE(round);
        const RunResult result = run_tool(pair.arguments(path));
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(path), pair.expected);
    }
    std::filesystem::remove_all(pair.directory.file(std::string(200, 'd')));
}

// ---- A program that links the module ----

TEST(Library, FilesThatAnotherThreadCreatesDuringSavesKeepTheProcessUmask) {
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(64, 64, 24, 3));
    write_file(directory.file("in.bmp"), image.bytes);
    Bitmap* bitmap = nullptr;
    ASSERT_EQ(bitmap_try_load(directory.file("in.bmp").c_str(), &bitmap), BITMAP_OK);
    const mode_t previous = umask(022);
    std::atomic<bool> saving{true};
    std::atomic<int> wrong_modes{0};
    std::atomic<int> created{0};
    std::thread creator([&] {
        const std::string path = directory.file("other");
        while (saving) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0)
                continue;
            struct stat status {};
            fstat(fd, &status);
            if ((status.st_mode & 0777) != 0644)
                ++wrong_modes;
            ++created;
            close(fd);
            unlink(path.c_str());
        }
    });
    for (int i = 0; i < 300; ++i) {
        // New files and replacements, which are the two paths that take a mode.
        const std::string out = directory.file("out" + std::to_string(i % 2) + ".bmp");
        ASSERT_EQ(bitmap_try_save(bitmap, out.c_str()), BITMAP_OK);
        if (i % 4 == 3) {
            std::remove(directory.file("out0.bmp").c_str());
            std::remove(directory.file("out1.bmp").c_str());
        }
    }
    saving = false;
    creator.join();
    umask(previous);
    bitmap_free(bitmap);
    EXPECT_GT(created, 0);
    EXPECT_EQ(wrong_modes, 0);
}

// SIGPIPE keeps its default action here, as in most programs: the save must not end the process.
TEST(Library, APipeWhoseReaderHasGoneIsAWriteErrorAndNoSignal) {
    ScratchDirectory directory;
    // Larger than a pipe's buffer, so that the write is still going when the reader leaves.
    const BmpImage image = make_bmp(bmp_spec(300, 300, 32, 5));
    write_file(directory.file("in.bmp"), image.bytes);
    Bitmap* bitmap = nullptr;
    ASSERT_EQ(bitmap_try_load(directory.file("in.bmp").c_str(), &bitmap), BITMAP_OK);
    struct sigaction previous {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);
    const std::string fifo = directory.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LeavingReader reader(fifo);
    errno = 0;
    EXPECT_EQ(bitmap_try_save(bitmap, fifo.c_str()), BITMAP_ERROR_WRITING_FILE);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(reader.finish(), 10u);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigaction(SIGPIPE, &previous, nullptr);
    bitmap_free(bitmap);
}

TEST(Library, SavesLeaveNoDescriptorOpen) {
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(8, 8, 32, 4));
    write_file(directory.file("in.bmp"), image.bytes);
    Bitmap* bitmap = nullptr;
    ASSERT_EQ(bitmap_try_load(directory.file("in.bmp").c_str(), &bitmap), BITMAP_OK);
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = open_descriptors();
    ASSERT_EQ(bitmap_try_save(bitmap, directory.file("in.bmp").c_str()), BITMAP_OK);
    ASSERT_EQ(bitmap_try_save(bitmap, directory.file("new.bmp").c_str()), BITMAP_OK);
    EXPECT_EQ(open_descriptors(), before);
    bitmap_free(bitmap);
    EXPECT_EQ(read_file(directory.file("new.bmp")), image.bytes);
}

} // namespace
