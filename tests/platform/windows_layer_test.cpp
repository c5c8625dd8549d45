// The Win32 layer's own failures, which only a Windows build reaches: every call that takes a
// path allocates buffers for it, and a buffer that cannot be had must fail the call with ENOMEM
// (the module's "Not enough memory" and strerror depend on it) and change no file.
#include "platform/platform.h"
#include "platform/windows_testing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// Two files and a folder handle on their folder, as the module holds them when it replaces one.
struct Folder {
    ScratchDirectory directory;
    int fd = -1;
    Bytes old_content = {'o', 'l', 'd'};
    Bytes new_content = {'n', 'e', 'w', '!'};

    Folder() {
        write_file(directory.file("replaced"), old_content);
        write_file(directory.file("replacement"), new_content);
        fd = os_open_folder_path(-1, directory.path.c_str());
    }
    ~Folder() {
        if (fd >= 0)
            os_close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// A call of the layer: true where it did what it was asked; a descriptor it opens goes to
// *opened, to be closed.
struct PathCall {
    const char* name;
    std::function<bool(Folder&, int* opened)> call;
};

bool closed(int fd) {
    return fd < 0 || os_close(fd);
}

} // namespace

TEST(WindowsLayer, EveryPathBufferThatCannotBeHadFailsTheCallWithEnomemAndChangesNothing) {
    const PathCall calls[] = {
        {"rename over an existing file",
         [](Folder& folder, int*) { return os_rename(folder.fd, "replacement", "replaced"); }},
        {"rename to a free name",
         [](Folder& folder, int*) { return os_rename(folder.fd, "replacement", "free"); }},
        {"remove", [](Folder& folder, int*) { return os_remove(folder.fd, "replaced"); }},
        {"create exclusive",
         [](Folder& folder, int* opened) {
             *opened = os_create_exclusive(folder.fd, "made", 0666);
             return *opened >= 0;
         }},
        {"file information",
         [](Folder& folder, int*) {
             FileInfo info;
             return os_file_info_at(folder.fd, "replaced", true, &info);
         }},
        {"open input",
         [](Folder& folder, int* opened) {
             *opened = os_open_input(folder.directory.file("replaced").c_str());
             return *opened >= 0;
         }},
        {"open output",
         [](Folder& folder, int* opened) {
             *opened = os_open_output(folder.directory.file("replaced").c_str());
             return *opened >= 0;
         }},
        {"open folder",
         [](Folder& folder, int* opened) {
             *opened = os_open_folder_path(-1, folder.directory.path.c_str());
             return *opened >= 0;
         }},
        {"locate a folder",
         [](Folder& folder, int*) {
             char path[4096];
             return os_locate(folder.fd, path, sizeof path);
         }},
        {"full path",
         [](Folder& folder, int*) {
             std::string path = folder.directory.file("replaced");
             path.resize(4096);
             return os_full_path(path.data(), path.size());
         }},
    };
    for (const PathCall& c : calls) {
        SCOPED_TRACE(c.name);
        Folder folder;
        ASSERT_GE(folder.fd, 0);
        const std::vector<std::string> names = folder.directory.list();
        bool succeeded = false;
        int failures = 0;
        // The call's path buffers fail one at a time, the first, then the second, and so on,
        // until the call takes fewer than the one set to fail, and must then succeed.
        for (int failing = 0; failing < 32; ++failing) {
            SCOPED_TRACE("path buffer " + std::to_string(failing) + " fails");
            int opened = -1;
            windows_fail_path_buffer_after(failing);
            errno = 0;
            const bool done = c.call(folder, &opened);
            const int reason = errno;
            const bool failed_here = !windows_path_buffer_failure_pending();
            windows_fail_path_buffer_after(-1);
            EXPECT_TRUE(closed(opened));
            if (!failed_here) {
                EXPECT_TRUE(done);
                succeeded = true;
                break;
            }
            ++failures;
            EXPECT_FALSE(done);
            EXPECT_EQ(reason, ENOMEM);
            EXPECT_EQ(folder.directory.list(), names);
            EXPECT_EQ(read_file(folder.directory.file("replaced")), folder.old_content);
            EXPECT_EQ(read_file(folder.directory.file("replacement")), folder.new_content);
        }
        EXPECT_TRUE(succeeded);
        // Every call takes at least one path buffer, so the first always fails.
        EXPECT_GT(failures, 0);
    }
}

TEST(WindowsLayer, ARenameReplacesTheOldFileWithTheNewContent) {
    Folder folder;
    ASSERT_GE(folder.fd, 0);
    ASSERT_TRUE(os_rename(folder.fd, "replacement", "replaced"));
    EXPECT_EQ(read_file(folder.directory.file("replaced")), folder.new_content);
    EXPECT_FALSE(file_exists(folder.directory.file("replacement")));
    EXPECT_EQ(folder.directory.list(), std::vector<std::string>{"replaced"});
}
