// What tests of the system need of it: a file system of their own, mounted from an image; an
// append-only folder; an unprivileged user to run the tool as.
#pragma once

#if !defined(_WIN32)
#include "files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <sys/types.h>

// Sets or clears the append-only flag of a folder, as `chattr +a` does. False where the file
// system has no such flag or the caller may not set it (it needs CAP_LINUX_IMMUTABLE).
bool set_append_only(const std::string& folder, bool on);

// A file system of its own, of `megabytes`, made in an image file and mounted from it: ext4,
// xfs (with reflink) or btrfs. `problem` says why it cannot be had here (it needs root, loop
// devices and the mkfs of that file system), and is "" when it is mounted. As root, with
// COLOUR_TRANSFER_TEST_LOOPS=required in the environment (as CI runs), a file system that cannot
// be had also fails the test.
struct LoopFileSystem {
    ScratchDirectory image_folder;
    ScratchDirectory mount_point;
    std::string problem;
    bool mounted = false;

    LoopFileSystem(const std::string& type, uint64_t megabytes);
    ~LoopFileSystem();
    LoopFileSystem(const LoopFileSystem&) = delete;
    LoopFileSystem& operator=(const LoopFileSystem&) = delete;
    uint64_t free_bytes() const;
};

// A file system to mount for a test: its type and the size of its image.
struct LoopSystem {
    const char* type;
    uint64_t megabytes;
};

// Mounts each of `systems` in turn and runs check(system) in it, under a trace of its type; one
// that cannot be mounted here is passed over with a line saying why. Returns how many were
// mounted, so that a test with none can skip.
template <typename Check>
int on_each_loop_file_system(std::initializer_list<LoopSystem> systems, Check check) {
    int mounted = 0;
    for (const LoopSystem& wanted : systems) {
        SCOPED_TRACE(wanted.type);
        LoopFileSystem system(wanted.type, wanted.megabytes);
        if (!system.problem.empty()) {
            std::fprintf(stderr, "%s skipped: %s\n", wanted.type, system.problem.c_str());
            continue;
        }
        ++mounted;
        check(system);
    }
    return mounted;
}

// The pixel loops this process runs, by the names COLOUR_TRANSFER_KERNELS takes: those that the
// variable names where this processor runs them, else "avx2" where /proc/cpuinfo lists it,
// "baseline" elsewhere on x86-64, and "portable" off it. Asked apart from the module's own
// question of the processor.
std::string processor_kernels();

// The user "nobody", for tests of permissions: root ignores them.
inline constexpr uid_t unprivileged_id = 65534;

// For `in_child`: when running as root, become an unprivileged user (exits with 126 if that fails).
void drop_privileges();

// Why the tool cannot be run as the unprivileged user here (no such user, or the executable
// is not executable by it), or "" when it can. Always "" when not running as root.
std::string unprivileged_run_problem();
#endif
