// Where the output goes and what a save may not do on the way: protected and shared files, the
// in-place fallback, long paths, and the process-wide state of a program that links the module.
#include "bitmap.h"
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

// Runs real saves and checks where the bytes land and what stays untouched. The inode number tells
// the two ways of saving apart: a replacement gives the name a new inode, while a rewrite in place
// keeps the old one. The Unprivileged fixture drops its rights only for the command it runs, so
// the test itself can still prepare and inspect files. The Library tests instead call the module
// in the test process, where the umask, signals and descriptors are shared with it. Folder modes
// and flags that block deletion are undone before a test ends, so that its scratch folder can be
// emptied.
const Rgb red{255, 0, 0};

using Pair = FilePair;

// ---- Files shared with other names ----

TEST(Output, AFileWithOtherHardLinksIsRewrittenSoEveryNameSeesTheOutput) {
    Pair pair;
    const std::string other = pair.directory.file("other-name.bmp");
    ASSERT_EQ(link(pair.target_path.c_str(), other.c_str()), 0);
    // A rename over one name would leave the other name on the old inode with the old bytes. The
    // same inode with a link count still at 2 shows that the shared file itself was written.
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
    Pair pair;
    const std::string output = pair.directory.file("out.bmp");
    // The output must exist before the run, or the save would make a new file and there would be
    // nothing to carry over.
    write_file(output, {'o', 'l', 'd'});
    const char note[] = "painted by hand";
    // The length leaves out the terminating zero, so 15 bytes are stored and the later comparison
    // with the C string matches exactly.
    if (setxattr(output.c_str(), "user.note", note, sizeof note - 1, 0) != 0)
        GTEST_SKIP() << "this file system takes no user.* attributes: " << std::strerror(errno);
    // An entry for a named user makes the ACL more than the mode bits can express. Only then does
    // the file have a system.posix_acl_access attribute to compare.
    const std::string grant = "setfacl -m u:" + std::to_string(unprivileged_id) + ":rw " + output;
    if (std::system((grant + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "setfacl (apt-get install acl) or ACLs are missing here";
    // The ACL attribute is binary and may hold zero bytes, so the string is built from a range and
    // not from a C string. An attribute that is missing, or longer than 4,096 bytes, reads as
    // "(none)".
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
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, not replaced";
    // On a file with an extended ACL the group bits of the mode show the ACL's mask, so this
    // comparison covers the mask as well.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attribute(output, "user.note"), note);
    EXPECT_EQ(attribute(output, "system.posix_acl_access"), acl);
    EXPECT_EQ(pair.directory.list(), (std::vector<std::string>{"out.bmp", "s.bmp", "t.bmp"}));
}

// Sets or clears the append-only flag of a folder, as `chattr +a` does. False where the file
// system has no such flag or the caller may not set it (it needs CAP_LINUX_IMMUTABLE).
bool set_append_only(const std::string& folder, bool on) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The flags are read first and written back with one bit changed, so the folder's other
        // flags survive.
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(descriptor);
    return done;
}

TEST(Output, InAnAppendOnlyFolderTheFileIsRewrittenAndNoTemporaryFileIsLeft) {
    Pair pair;
    const std::string folder = pair.directory.file("append-only");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/existing.bmp";
    // The 999 extra bytes would remain as a tail after the new content if the rewrite did not cut
    // the file to size.
    write_file(file, Bytes(pair.expected.size() + 999, 'o'));
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    if (!set_append_only(folder, true))
        GTEST_SKIP() << "cannot make a folder append-only here (needs root and a file system "
                        "with the flag): "
                     << std::strerror(errno);
    // In such a folder a temporary file could be made but never renamed or removed.
    const RunResult result = run_tool(pair.arguments(file));
    // The names are collected while the flag is still on. A temporary file made by the run could
    // not have been removed, so it would appear here.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The flag is cleared before any check of the result, because a failed ASSERT ends the test
    // and the folder's entries cannot be deleted while the flag is set.
    ASSERT_TRUE(set_append_only(folder, false));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
    EXPECT_EQ(names, std::vector<std::string>{"existing.bmp"});
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(Output, APathOf4090BytesIsCreatedAndReplaced) {
    Pair pair;
    std::string path = pair.directory.path;
    // Folders of 200 characters until the last name brings the path to 4,090 bytes.
    while (path.size() + 1 + 200 + 1 + 20 < 4090) {
        // Each round adds 201 bytes and the loop stops at 3,868 or more, so the last name gets
        // between 21 and 221 characters, within the usual limit of 255. From a path of 3,900
        // bytes, for example, it gets 4090 - 3900 - 1 = 189.
        path.append("/").append(200, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
    }
    const size_t last_name_length = 4090 - path.size() - 1;
    path.append("/").append(last_name_length, 'f');
    // Linux allows 4,096 bytes for a path with its terminating zero, so only 5 more characters
    // would fit. A temporary path made by adding a longer suffix to this one would be refused.
    ASSERT_EQ(path.size(), 4090u);
    // The first round finds no file and creates it; the second finds the first one's output and
    // has to replace it.
    for (const char* round : {"new", "replaced"}) {
        SCOPED_TRACE(round);
        const RunResult result = run_tool(pair.arguments(path));
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(path), pair.expected);
    }
    std::filesystem::remove_all(pair.directory.file(std::string(200, 'd')));
}

// ---- Protections, as a user they apply to ----

class Unprivileged : public testing::Test {
  protected:
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for this.
    void SetUp() override {
        const std::string problem = unprivileged_run_problem();
        if (!problem.empty())
            GTEST_SKIP() << problem;
    }
    // A folder the unprivileged user owns.
    std::string own_folder(const std::string& name) {
        std::string folder = pair.directory.file(name);
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function that returns a string.
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        // What root creates belongs to root and has to be handed over. A caller without root
        // already owns the folder it made.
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
    // Runs the command on the fixture's own two inputs without root's rights. The optional step
    // prepares the child further, such as by lowering a resource limit, and does not touch the
    // test process.
    RunResult run(const std::string& output, const std::function<void()>& also = {}) {
        return run_tool(pair.arguments(output), [also] {
            // Calling an empty std::function throws, so the default argument has to be skipped.
            if (also)
                also();
            // Rights are dropped last, so that the extra step still runs with those of the test.
            drop_privileges();
        });
    }
    Pair pair;
};

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave only the helper and the test would go on.
#define SKIP_UNLESS_ROOT()                                                                         \
    if (geteuid() != 0) {                                                                          \
        GTEST_SKIP() << "needs root to make files that belong to another user";                    \
    }

TEST_F(Unprivileged, AWriteProtectedFileOfOnesOwnIsRefusedAndKept) {
    const std::string folder = own_folder("mine");
    const std::string file = folder + "/protected.bmp";
    write_file(file, {'o', 'l', 'd'});
    give_away(file);
    // The folder is writable, so a rename over this file would succeed whatever the file's own
    // mode says. The refusal expected below therefore depends on the save respecting the mode of
    // the file.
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
    // Others may only read this file, yet the user owns the folder and could rename a new file
    // over it. The save has to refuse although the folder would permit it.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: Permission denied\n");
    EXPECT_EQ(read_file(file), (Bytes{'o', 'l', 'd'}));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // A replacement made by the unprivileged user would belong to that user, so owner 0 shows that
    // root's file is still the one in place.
    EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(Unprivileged, InAFolderThatTakesNoNewFileTheFileIsRewrittenInPlace) {
    const std::string folder = own_folder("locked");
    const std::string file = folder + "/existing.bmp";
    // Larger than the output, so the rewrite must also cut it to size.
    write_file(file, Bytes(pair.expected.size() + 4321, 'o'));
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    // Without write permission on the folder no temporary file can be made and nothing can be
    // renamed, which leaves only opening the file itself. This comes after the file is written,
    // since a caller without root could not create it afterwards.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const RunResult result = run(file);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(file), pair.expected);
    // Write permission comes back so that a caller without root can delete the file with the
    // scratch folder.
    chmod(folder.c_str(), 0755);
}

// Rewritten in place, the output may be either input's own file: the target's pieces are each
// read before they are written, and the source is read whole first. Files larger than a piece,
// of different sizes and depths, so that an early write would show.
TEST_F(Unprivileged, InAFolderThatTakesNoNewFileEitherInputIsRewrittenInPlace) {
    // The source holds 700 * 4 * 500 = 1,400,000 bytes of pixels. A target row of 650 * 3 = 1,950
    // bytes is padded to 1,952, which makes 1,015,040 in all. Written onto the source, the output
    // must therefore also shorten the file.
    const BmpImage source = make_bmp(bmp_spec(700, 500, 32, 40));
    const BmpImage target = make_bmp(bmp_spec(650, 520, 24, 41));
    const Bytes expected = expected_transfer(source, target, red);
    for (const bool onto_source : {false, true}) {
        SCOPED_TRACE(onto_source ? "onto the source" : "onto the target");
        // Each round needs its own folder name, because mkdir fails on a name that exists.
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
        // The input that is not the output must keep its bytes.
        EXPECT_EQ(read_file(onto_source ? target_path : source_path),
                  onto_source ? target.bytes : source.bytes);
        struct stat after {};
        ASSERT_EQ(stat(output.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        chmod(folder.c_str(), 0755);
    }
}

TEST_F(Unprivileged, TheInPlaceRewriteChecksTheSizeLimitBeforeItChangesAByte) {
    const std::string folder = own_folder("locked");
    const std::string file = folder + "/existing.bmp";
    const Bytes old(60054, 'o');
    write_file(file, old);
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const RunResult result = run(file, [] {
        // Writes below 16,384 bytes would still succeed under this limit. A rewrite that met the
        // limit only on the way would already have overwritten the start of the old 60,054 bytes.
        const struct rlimit limit = {16384, 16384};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(125);
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_EQ(read_file(file), old);
    chmod(folder.c_str(), 0755);
}

TEST_F(Unprivileged, AnotherUsersWritableFileInAStickyFolderIsRewrittenAndKeepsItsOwner) {
    SKIP_UNLESS_ROOT();
    const std::string sticky = pair.directory.file("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    // The mode is set again with chmod because the umask may remove bits from the one given to
    // mkdir. In a sticky folder a user can add files but cannot rename over or remove another
    // user's, so the existing file can only be rewritten.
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
    // A single entry means that no temporary file was left beside the output.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sticky),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(Unprivileged, ALinkPlantedInAStickyFolderByAnotherUserIsNotFollowed) {
    SKIP_UNLESS_ROOT();
    const Bytes setting = read_file("/proc/sys/fs/protected_symlinks");
    // With this setting at 1, the kernel refuses to follow a link in a sticky, world-writable
    // folder unless the link belongs to the follower or to the folder's owner.
    if (setting.empty() || setting[0] != '1')
        GTEST_SKIP() << "fs.protected_symlinks is off here";
    const std::string folder = own_folder("mine");
    const std::string file = folder + "/precious.bmp";
    write_file(file, {'o', 'l', 'd'});
    // The user may write the file the link leads to, so its own permissions cannot be what causes
    // the refusal.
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
    // Stays false where the flag could not be set; the destructor then leaves the folder alone.
    bool set = false;
    explicit AppendOnlyFolder(std::string folder) : path(std::move(folder)) {
        set = set_append_only(path, true);
    }
    // Runs on an early return from a failed ASSERT too, and before the fixture's scratch folder is
    // destroyed, since a local object of the test body goes before the fixture's members.
    ~AppendOnlyFolder() {
        if (set)
            set_append_only(path, false);
    }
    // A copy would clear the flag when it died, while the original still counted on it.
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
};

// Belongs directly after the object is made, because the message reads errno and later calls may
// change it.
#define SKIP_UNLESS_APPEND_ONLY(folder)                                                            \
    if (!(folder).set) {                                                                           \
        GTEST_SKIP() << "cannot make a folder append-only here (needs root and a file system "     \
                        "with the flag): "                                                         \
                     << std::strerror(errno);                                                      \
    }

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before tests compare
    // them with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// No name can be removed from an append-only folder, so a new output there must get its name
// only once it is whole, and no temporary name may ever be made.
TEST_F(Unprivileged, ANewOutputInAnAppendOnlyFolderAppearsWholeAndAlone) {
    const std::string folder = own_folder("append-only");
    AppendOnlyFolder flag(folder);
    SKIP_UNLESS_APPEND_ONLY(flag);
    const RunResult result = run(folder + "/new.bmp");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(folder + "/new.bmp"), pair.expected);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"new.bmp"});
}

TEST_F(Unprivileged, ANewOutputThatFailsInAnAppendOnlyFolderLeavesNoName) {
    const std::string folder = own_folder("append-only");
    AppendOnlyFolder flag(folder);
    SKIP_UNLESS_APPEND_ONLY(flag);
    const RunResult result = run(folder + "/new.bmp", [] {
        const struct rlimit limit = {16384, 16384};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(125);
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    // A name could not have been taken back from this folder, so an empty listing shows that none
    // was made before the write failed.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

// Write and search permission, but no read: the user cannot list the folder, and the folder's
// attributes must still be found.
TEST_F(Unprivileged, AnExistingOutputInAnAppendOnlyFolderItCannotReadIsRewrittenInPlace) {
    SKIP_UNLESS_ROOT();
    const std::string folder = pair.directory.file("drop-box");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/existing.bmp";
    write_file(file, Bytes(pair.expected.size() + 999, 'o'));
    give_away(file);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // The folder keeps its owner, so the unprivileged user gets the last digit: 3, which is write
    // and search without read. Had the folder been given to that user, the owner's 7 would apply.
    ASSERT_EQ(chmod(folder.c_str(), 0733), 0);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // The flag comes after the chmod of the folder, since Linux refuses to change the mode of an
    // append-only folder.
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
    // The rehearsal created the output. It has to go, or the second run would find a file at its
    // first look.
    ASSERT_EQ(unlink(output.c_str()), 0);
    int opens = 0;
    int output_open = 0;
    {
        const Bytes trace = read_file(log);
        std::istringstream lines(std::string(trace.begin(), trace.end()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" openat(") == std::string::npos)
                continue;
            // Every call is counted, not only those for the output, because strace's when= picks a
            // call by its position among all openat calls. If the output is first missed at the
            // ninth, the next run is held at its ninth, provided it makes the same opens in the
            // same order.
            ++opens;
            if (output_open == 0 && line.find("\"" + output + "\"") != std::string::npos &&
                line.find("ENOENT") != std::string::npos)
                output_open = opens;
        }
    }
    ASSERT_GT(output_open, 0);

    // The delay is in microseconds, so the return is held for 1.5 seconds. By then the kernel has
    // already answered that the name does not exist, and the link must be planted within that
    // time.
    const pid_t child =
        spawn_traced({"-e", "trace=openat", "-e",
                      "inject=openat:delay_exit=1500000:when=" + std::to_string(output_open)},
                     pair.arguments(output), log);
    bool held = false;
    // Waits for at most 2,000 pauses of 5 ms, about 10 seconds. The rehearsal injected no delay,
    // so the mark can only come from the second run.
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
    // lstat looks at the name itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(lstat(output.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(output), pair.expected);
    EXPECT_EQ(names_in(sticky), std::vector<std::string>{"out.bmp"});
}

// ---- A program that links the module ----

TEST(Library, FilesThatAnotherThreadCreatesDuringSavesKeepTheProcessUmask) {
    ScratchDirectory directory;
    const BmpImage image = make_bmp(bmp_spec(64, 64, 24, 3));
    write_file(directory.file("in.bmp"), image.bytes);
    Bitmap* bitmap = nullptr;
    ASSERT_EQ(bitmap_try_load(directory.file("in.bmp").c_str(), &bitmap), BITMAP_OK);
    // With this umask a file asked for with 0666 gets 0644. The umask belongs to the whole
    // process, so a save that changed it even briefly could give the other thread's files another
    // mode.
    const mode_t previous = umask(022);
    std::atomic<bool> saving{true};
    std::atomic<int> wrong_modes{0};
    std::atomic<int> created{0};
    std::thread creator([&] {
        const std::string path = directory.file("other");
        while (saving) {
            // O_EXCL makes sure that each pass creates a new file, since the umask has no effect
            // on one that exists.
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
        // In each group of four rounds, 0 and 1 create out0 and out1, 2 and 3 replace them, and
        // then both are removed. The 300 rounds thus make 150 new files and 150 replacements.
        if (i % 4 == 3) {
            std::remove(directory.file("out0.bmp").c_str());
            std::remove(directory.file("out1.bmp").c_str());
        }
    }
    // The creator loops until this is false, so it has to be cleared before the join.
    saving = false;
    creator.join();
    umask(previous);
    bitmap_free(bitmap);
    // Without at least one file from the other thread, a count of zero wrong modes would prove
    // nothing.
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
    // The test may have been started with SIGPIPE ignored, which would hide a signal. Under the
    // default action a delivered SIGPIPE ends the process, so reaching the checks below is itself
    // part of the proof.
    ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);
    const std::string fifo = directory.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for writing normally waits until someone has it open for reading, so the
    // reader is set up before the save.
    LeavingReader reader(fifo);
    // Cleared so that the EPIPE checked below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(bitmap_try_save(bitmap, fifo.c_str()), BITMAP_ERROR_WRITING_FILE);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(reader.finish(), 10u);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    // A save could block SIGPIPE and leave it pending, and it would then strike once unblocked. An
    // empty pending set rules that out.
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
    // The listing itself holds a descriptor open on /proc/self/fd. It is counted both times, so it
    // cancels out in the comparison.
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = open_descriptors();
    // The first save replaces the file that was loaded and the second creates a new one, so a
    // descriptor left open on either path would raise the count.
    ASSERT_EQ(bitmap_try_save(bitmap, directory.file("in.bmp").c_str()), BITMAP_OK);
    ASSERT_EQ(bitmap_try_save(bitmap, directory.file("new.bmp").c_str()), BITMAP_OK);
    EXPECT_EQ(open_descriptors(), before);
    bitmap_free(bitmap);
    EXPECT_EQ(read_file(directory.file("new.bmp")), image.bytes);
}

} // namespace
