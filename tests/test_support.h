// Helpers for the tests: an independent BMP writer with a model of where each byte belongs,
// scratch directories, and running the command as a process.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

using Bytes = std::vector<uint8_t>;

struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Red first; black and yellow are what 256 and -1 would become if a value were cut to 8 bits.
std::vector<Rgb> default_palette();

// Red, green, blue and alpha masks of the usual byte order: blue, green, red, alpha.
inline constexpr std::array<uint32_t, 4> standard_masks = {0x00FF0000, 0x0000FF00, 0x000000FF,
                                                           0xFF000000};

// What to put in a test file. Pixels are drawn from `palette` by a seeded generator, picture
// pixel (0, 0) always from its first entry; every bit that is not a colour bit (fill, alpha or
// unused pixel bits, gap, trailer, unread header fields) gets a seeded nonzero value, so that
// any bit the tool wrongly rewrites shows.
struct BmpSpec {
    uint32_t width = 3;
    uint32_t height = 2;
    uint16_t depth = 24;
    // 12 is the OS/2 core header (16-bit width and height); any other size has the usual fields.
    uint32_t info_header_size = 40;
    uint32_t colour_table_entries = 0;
    uint32_t compression = 0;
    // With compression 3 or 6: red, green, blue and alpha masks, written at byte 54 (after a
    // 40-byte header, inside a larger one), alpha only where the header or compression has it.
    std::array<uint32_t, 4> masks = standard_masks;
    bool top_down = false; // a negative height: the top row stored first
    uint32_t gap = 0;      // bytes between the colour table and the pixel array
    uint32_t trailing = 0; // bytes after the pixel array
    uint32_t seed = 1;
    std::vector<Rgb> palette = default_palette();
};

BmpSpec bmp_spec(uint32_t width, uint32_t height, uint16_t depth, uint32_t seed);

// A test file and an independent model of where its colour bits are.
struct BmpImage {
    Bytes bytes;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;
    uint32_t offset = 0;
    uint32_t stride = 0;
    bool top_down = false;
    std::array<uint32_t, 3> colour_masks = {standard_masks[0], standard_masks[1],
                                            standard_masks[2]};

    // The first byte of picture pixel (x, y), counted from the bottom-left corner.
    uint64_t channel_at(uint32_t x, uint32_t y) const {
        const uint64_t row = top_down ? height - 1 - y : y;
        return offset + row * stride + uint64_t{x} * bytes_per_pixel;
    }
    uint32_t pixel_word(uint32_t x, uint32_t y) const;
    Rgb rgb(uint32_t x, uint32_t y) const;
    void set_rgb(uint32_t x, uint32_t y, Rgb colour);
};

BmpImage make_bmp(const BmpSpec& spec);

// The model of a file written elsewhere, from the layout its own header declares (core or usual
// header, top-down rows, bit-field masks). Only for files that this model can draw: 24 or 32
// bits, 8-bit masks.
BmpImage parse_bmp(const Bytes& bytes);

// The file a correct run must write: `target` with every position inside both images where
// `source` has `colour` set to that colour, and nothing else changed.
Bytes expected_transfer(const BmpImage& source, const BmpImage& target, Rgb colour);

void put_le(Bytes& bytes, size_t at, uint32_t value, int count);

// A plain bottom-up file of width x height pixels written as its header alone and then extended,
// sparse, to its full size: every pixel black, no disk used. Returns the header.
Bytes write_sparse_bmp(const std::string& path, uint32_t width, uint32_t height, uint16_t depth);

Bytes read_file(const std::string& path);
// At most `count` bytes from `offset`: for files too large to read whole.
Bytes read_file_part(const std::string& path, size_t count, uint64_t offset = 0);
void write_file(const std::string& path, const Bytes& bytes);
bool file_exists(const std::string& path);
// What tells the file at `path` from another on its volume (the inode, or Windows' file index),
// so that a replaced file can be told from one overwritten where it lies; 0 where there is none.
uint64_t file_identity(const std::string& path);

// A fresh directory, removed with its contents at the end of the scope.
struct ScratchDirectory {
    std::string path;
    // In the system's temporary directory, or in `base`.
    explicit ScratchDirectory(const std::string& base = "");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Names in the directory, sorted.
    std::vector<std::string> list() const;
};

struct RunResult {
    int exit_status = -1; // -1 if killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

#if !defined(_WIN32)
// Starts the colour-transfer executable with its output streams sent to the two paths, and
// waits for it.
pid_t spawn_tool(const std::vector<std::string>& arguments,
                 const std::function<void()>& in_child = {},
                 const std::string& out_path = "/dev/null",
                 const std::string& err_path = "/dev/null");
RunResult wait_tool(pid_t child);

// Starts the tool with its standard output on `descriptor` (a pipe or socket end the caller
// holds; the child closes `other_end`) and its errors to `err_path`.
pid_t spawn_tool_onto(const std::vector<std::string>& arguments, int descriptor, int other_end,
                      const std::string& err_path);

// Runs the colour-transfer executable with `arguments` (argv[1] onward), standard input from
// /dev/null. `in_child` runs in the child just before exec (to set limits, a umask, a user).
RunResult run_tool(const std::vector<std::string>& arguments,
                   const std::function<void()>& in_child = {});

// strace, for tests that trace the tool's system calls or inject faults into them: "" where it
// can trace here, or why not.
std::string strace_problem();

// Starts the tool as spawn_tool does, but under `strace -f -qq -o trace_log OPTIONS -- tool
// ARGUMENTS`. strace ends as the tool does: with its exit status, or by its signal.
pid_t spawn_traced(const std::vector<std::string>& strace_options,
                   const std::vector<std::string>& arguments, const std::string& trace_log,
                   const std::function<void()>& in_child = {},
                   const std::string& out_path = "/dev/null",
                   const std::string& err_path = "/dev/null");
RunResult run_traced(const std::vector<std::string>& strace_options,
                     const std::vector<std::string>& arguments, const std::string& trace_log,
                     const std::function<void()>& in_child = {});

#endif

// A source and a target in a scratch folder that others may enter (by default a 300 x 200
// 24-bit source and a 32-bit target), and the output that a correct run with the colour red
// writes.
struct FilePair {
    ScratchDirectory directory;
    BmpImage source;
    BmpImage target;
    Bytes expected;
    std::string source_path = directory.file("s.bmp");
    std::string target_path = directory.file("t.bmp");

    explicit FilePair(const BmpSpec& source_spec = bmp_spec(300, 200, 24, 1),
                      const BmpSpec& target_spec = bmp_spec(300, 200, 32, 2));
    // The tool's arguments for painting red into `output`.
    std::vector<std::string> arguments(const std::string& output) const;
    // Both inputs hold their bytes as written, and the folder holds nothing else.
    bool untouched() const;
};

#if !defined(_WIN32)
// Runs a reader of the FIFO at `path` on a thread of its own: it takes `count` bytes, then
// closes its end, as a reader that has gone.
struct LeavingReader {
    explicit LeavingReader(const std::string& path, size_t count = 10);
    ~LeavingReader();
    LeavingReader(const LeavingReader&) = delete;
    LeavingReader& operator=(const LeavingReader&) = delete;
    // Waits for it to leave: the bytes it took.
    size_t finish();

    size_t taken = 0;
    std::thread thread;
};

#endif

// The tool's six arguments: three paths, and the colour's three values as text (red unless
// given).
std::vector<std::string> colour_arguments(Rgb colour);
std::vector<std::string> arguments(const std::string& source, const std::string& target,
                                   const std::string& output,
                                   const std::vector<std::string>& colour = {"255", "0", "0"});

// A run that succeeded silently, and one that failed with exactly one line.
void expect_success(const RunResult& result);
void expect_failure(const RunResult& result, const std::string& message);

// The folder's entries other than the given names: leftovers such as temporary files.
std::vector<std::string> others(const ScratchDirectory& directory,
                                const std::vector<std::string>& expected);

// A file's bytes as text.
std::string text_of(const std::string& path);

#if !defined(_WIN32)
// For `in_child`: a resource limit (RLIMIT_FSIZE, RLIMIT_AS, ...), soft and hard; exits with 125
// where it cannot be set.
void set_limit(int resource, unsigned long long value);

// Sets or clears the append-only flag of a folder, as `chattr +a` does. False where the file
// system has no such flag or the caller may not set it (it needs CAP_LINUX_IMMUTABLE).
bool set_append_only(const std::string& folder, bool on);

#endif

#define SKIP_WITHOUT_STRACE()                                                                      \
    if (const std::string problem = strace_problem(); !problem.empty()) {                          \
        GTEST_SKIP() << problem;                                                                   \
    }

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

// The tool under test is the Windows build, started through wine (COLOUR_TRANSFER_TOOL_LAUNCHER)
// by the tests of the command as a process: those of what only a Unix process has (descriptors
// by path, signals, resource limits, users, FIFOs, sockets, system call traces) skip, saying
// what is missing.
#if defined(COLOUR_TRANSFER_WINDOWS_TOOL)
inline constexpr bool windows_tool = true;
inline constexpr const char* tool_launcher = COLOUR_TRANSFER_TOOL_LAUNCHER;
#else
inline constexpr bool windows_tool = false;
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

#if !defined(_WIN32)
// A file system of its own, of `megabytes`, made in an image file and mounted from it: ext4,
// xfs (with reflink) or btrfs. `problem` says why it cannot be had here (it needs root, loop
// devices and the mkfs of that file system), and is "" when it is mounted.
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

// The user "nobody", for tests of permissions: root ignores them.
inline constexpr uid_t unprivileged_id = 65534;

// For `in_child`: when running as root, become an unprivileged user (exits with 126 if that fails).
void drop_privileges();

// Why the tool cannot be run as the unprivileged user here (no such user, or the executable
// is not executable by it), or "" when it can. Always "" when not running as root.
std::string unprivileged_run_problem();
#endif
