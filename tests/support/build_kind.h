// What the build under test is (its platform layer, a Windows tool started through wine, a
// sanitizer), and the skips of the tests of what it does not have.
#pragma once

#include <gtest/gtest.h>

// The build's platform layer is POSIX alone (the `posix` preset): the tests of what only Linux's
// layer does skip there, saying what is missing.
#if defined(COLOUR_TRANSFER_PLATFORM_POSIX)
inline constexpr bool posix_platform = true;
#else
inline constexpr bool posix_platform = false;
#endif
#define SKIP_ON_POSIX_PLATFORM(missing)                                                            \
    if (posix_platform) {                                                                          \
        GTEST_SKIP() << "the POSIX platform layer has no " << (missing);                           \
    }

// The tool under test is the Windows build, started through wine by the tests of the command as
// a process: those of what only a Unix process has (descriptors by path, signals, resource
// limits, users, FIFOs, sockets, system call traces) skip, saying what is missing.
#if defined(COLOUR_TRANSFER_WINDOWS_TOOL)
inline constexpr bool windows_tool = true;
#else
inline constexpr bool windows_tool = false;
#endif
// What starts the tool, where it cannot start by itself: wine for the Windows build, qemu for a
// build for another processor; "" where the tool is started as it is.
#if defined(COLOUR_TRANSFER_TOOL_LAUNCHER)
inline constexpr const char* tool_launcher = COLOUR_TRANSFER_TOOL_LAUNCHER;
#else
inline constexpr const char* tool_launcher = "";
#endif
#define SKIP_FOR_WINDOWS_TOOL(missing)                                                             \
    if (windows_tool) {                                                                            \
        GTEST_SKIP() << "the Windows build has no " << (missing);                                  \
    }

// Skips every test of an executable whose subject the Windows build does not have at all, saying
// what that is; written once, at namespace scope.
struct SkipEverything : testing::Environment {
    explicit SkipEverything(const char* missing) : missing(missing) {}
    void SetUp() override { GTEST_SKIP() << "the Windows build has no " << missing; }
    const char* missing;
};
#define SKIP_ALL_FOR_WINDOWS_TOOL(missing)                                                         \
    [[maybe_unused]] const bool skipped_for_windows_tool =                                         \
        windows_tool &&                                                                            \
        ::testing::AddGlobalTestEnvironment(new SkipEverything(missing)) != nullptr

// The sanitizers reserve address space and change memory figures, so that limits on them cannot
// be tested under them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_ADDRESS_SANITIZER 1
#endif
