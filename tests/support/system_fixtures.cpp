// Loop-mounted file systems, the append-only flag, an unprivileged user and the processor's
// kernels, for the tests of the system; each says why it cannot be had rather than failing.
#include "system_fixtures.h"

#if !defined(_WIN32)
#include "build_kind.h"
#include "processes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

std::string processor_kernels() {
#if defined(__x86_64__)
    const std::string info = text_of("/proc/cpuinfo");
    // The flags in /proc/cpuinfo stand apart by spaces, so the name is looked for with its
    // separators, the second form being for a flag that ends its line; a longer name that merely
    // begins with avx2 does not match.
    const bool avx2 =
        info.find(" avx2 ") != std::string::npos || info.find(" avx2\n") != std::string::npos;
    const std::string fastest = avx2 ? "avx2" : "baseline";
#else
    const std::string fastest = "portable";
#endif
    // COLOUR_TRANSFER_KERNELS forces a copy that this processor runs.
    const char* named = std::getenv("COLOUR_TRANSFER_KERNELS");
    const std::string wanted = named != nullptr ? named : "";
    // With AVX2 all three names are accepted, on other x86-64 "portable" and "baseline", and off
    // x86-64 just "portable". An unset variable or an unknown name falls back to the fastest copy.
    const bool runs_here =
        wanted == "portable" || wanted == fastest || (wanted == "baseline" && fastest == "avx2");
    return runs_here ? wanted : fastest;
}

bool set_append_only(const std::string& folder, bool on) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The flags are read first and written back whole, so that the folder's other flags
        // survive the change.
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(descriptor);
    return done;
}

namespace {

// Whether a program ran, by its name and with no shell between, and exited 0.
bool ran(const std::vector<std::string>& words) {
    return run_program(words).exit_status == 0;
}

} // namespace

// Each early return leaves `mounted` false and `problem` filled, so that the destructor unmounts
// nothing and the caller can skip.
LoopFileSystem::LoopFileSystem(const std::string& type, uint64_t megabytes) {
    if (geteuid() != 0) {
        problem = "needs root to mount a file system";
        return;
    }
    const std::string image = image_folder.file(type + ".img");
    std::vector<std::string> make =
        type == "xfs"     ? std::vector<std::string>{"mkfs.xfs", "-q", "-m", "reflink=1"}
        : type == "btrfs" ? std::vector<std::string>{"mkfs.btrfs", "-q"}
                          : std::vector<std::string>{"mkfs.ext4", "-q", "-F"};
    make.push_back(image);
    // resize_file needs a file that exists. It then grows the empty one to the wanted length: 32
    // megabytes give 32 << 20 = 33554432 bytes.
    write_file(image, {});
    std::error_code failed;
    std::filesystem::resize_file(image, megabytes << 20, failed);
    if (failed || !ran(make) || !ran({"mount", "-o", "loop", image, mount_point.path})) {
        problem = "cannot make and mount a loop " + type + " file system here (its mkfs, loop " +
                  "devices; apt-get install xfsprogs btrfs-progs)";
        // CI runs as root on a machine that has them, where a test passed over is a test lost.
        const char* required = std::getenv("COLOUR_TRANSFER_TEST_LOOPS");
        // ADD_FAILURE marks the test as failed but does not leave the constructor, so `problem`
        // still reaches the caller.
        if (required != nullptr && std::string(required) == "required")
            ADD_FAILURE() << problem << ", and COLOUR_TRANSFER_TEST_LOOPS=required";
        return;
    }
    mounted = true;
}

// This body runs before the members are destroyed, so the unmounting comes before either folder
// object goes.
LoopFileSystem::~LoopFileSystem() {
    if (mounted && !ran({"umount", mount_point.path}))
        std::fprintf(stderr, "could not unmount %s\n", mount_point.path.c_str());
}

uint64_t LoopFileSystem::free_bytes() const {
    struct statvfs status {};
    statvfs(mount_point.path.c_str(), &status);
    return uint64_t{status.f_bavail} * status.f_frsize;
}

void drop_privileges() {
    if (geteuid() != 0)
        return;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. _exit ends the forked child without running the parent's exit handlers or flushing
    // its copied stdio buffers.
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0)
        _exit(126);
}

std::string unprivileged_run_problem() {
    if (geteuid() != 0)
        return "";
    if (windows_tool)
        return "the Windows build runs in a wine prefix of root's own, which nobody may not use";
    // A real run settles the question: status 126 comes from drop_privileges, before the tool
    // starts, and other failures are put down to running the tool itself.
    const RunResult probe = run_tool({"--version"}, drop_privileges);
    if (probe.exit_status == 0)
        return "";
    if (probe.exit_status == 126)
        return "cannot become the user nobody here";
    return "the user nobody cannot run " + std::string(COLOUR_TRANSFER_EXE) + " (exit status " +
           std::to_string(probe.exit_status) + ")";
}
#endif
