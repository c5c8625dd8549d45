// File systems that share blocks between files (XFS with reflink, btrfs), each mounted from an
// image of its own: a new output, a replacement and an overwrite of the target's own file share
// every block that they leave as the target had it, write the same bytes as any other file
// system, and leave nothing behind on a failure. Each needs root and loop devices, and skips
// with a message where they cannot be had.
#include "colour-transfer/bitmap.h"
#include "file_blocks.h"
#include "test_support.h"
#include "transfer/transfer_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SKIP_ALL_FOR_WINDOWS_TOOL("block clones (reflink)");

// mkfs.xfs takes no image below 300 MB; sparse, so cheap.
constexpr uint64_t image_megabytes = 400;

// Where the source of a pair has the colour.
enum class Matches { nowhere, in_twenty_rows, everywhere };

// The pair, moved into the mounted file system, with red in rows 400 to 419 alone, nowhere or
// everywhere.
struct MountedPair {
    BmpImage source;
    BmpImage target;
    Bytes expected;
    std::string folder;
    std::string source_path;
    std::string target_path;

    MountedPair(const std::string& mount_point, Matches matches)
        : folder(mount_point + "/pair"), source_path(folder + "/s.bmp"),
          target_path(folder + "/t.bmp") {
        BmpSpec source_spec = bmp_spec(1000, 1000, 24, 60);
        if (matches != Matches::everywhere)
            source_spec.palette = {{0, 0, 255}, {0, 255, 0}};
        source = make_bmp(source_spec);
        if (matches == Matches::in_twenty_rows)
            for (uint32_t y = 400; y < 420; ++y)
                for (uint32_t x = 0; x < 1000; x += 3)
                    source.set_rgb(x, y, {255, 0, 0});
        target = make_bmp(bmp_spec(1000, 1000, 32, 61));
        expected = expected_transfer(source, target, {255, 0, 0});
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        write_file(source_path, source.bytes);
        write_file(target_path, target.bytes);
    }
    std::vector<std::string> arguments_to(const std::string& output) const {
        return arguments(source_path, target_path, output);
    }
    std::string file(const std::string& name) const { return folder + "/" + name; }
};

// Runs check(mount point) on each file system that shares blocks and can be mounted here; skips
// the test, with a message, where none can.
template <typename Check> void on_each_cloning_system(Check check) {
    SKIP_ON_POSIX_PLATFORM("clones of files");
    const int mounted = on_each_loop_file_system(
        {{"xfs", image_megabytes}, {"btrfs", image_megabytes}},
        [&](const LoopFileSystem& system) { check(system.mount_point.path); });
    if (mounted == 0)
        GTEST_SKIP() << "no file system that shares blocks could be mounted here";
}

bool reflink_copy(const std::string& from, const std::string& to) {
    return run_program({"cp", "--reflink=always", from, to}).exit_status == 0;
}

// Nine in ten of the blocks that the output holds as `original` does must share its storage.
void expect_shared(const std::string& output, const std::string& original) {
    const uint64_t unchanged = equal_blocks(output, original);
    EXPECT_GT(unchanged, 0u);
    EXPECT_GE(shared_blocks(output) * 10, unchanged * 9)
        << shared_blocks(output) << " of " << unchanged << " unchanged blocks shared";
}

TEST(Clone, NewOutputsReplacementsAndOverwritesShareTheBlocksTheyLeaveAlone) {
    on_each_cloning_system([](const std::string& mount_point) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const auto with_threads = [threads] { setenv("COLOUR_TRANSFER_THREADS", threads, 1); };
            const MountedPair pair(mount_point, Matches::in_twenty_rows);
            // A new output.
            const std::string output = pair.file("out.bmp");
            ASSERT_EQ(run_tool(pair.arguments_to(output), with_threads).exit_status, 0);
            EXPECT_EQ(read_file(output), pair.expected);
            expect_shared(output, pair.target_path);
            // The target replaced by its own name; a copy keeps its old blocks alive to share.
            const std::string kept = pair.file("kept.bmp");
            ASSERT_TRUE(reflink_copy(pair.target_path, kept));
            ASSERT_EQ(run_tool(pair.arguments_to(pair.target_path), with_threads).exit_status, 0);
            EXPECT_EQ(read_file(pair.target_path), pair.expected);
            expect_shared(pair.target_path, kept);
            // The target's own file overwritten through a second name: a block it leaves as it
            // was is never written, so it stays shared with the copy.
            write_file(pair.target_path, pair.target.bytes);
            const std::string copy = pair.file("copy.bmp");
            ASSERT_TRUE(reflink_copy(pair.target_path, copy));
            ASSERT_EQ(link(pair.target_path.c_str(), pair.file("link.bmp").c_str()), 0);
            ASSERT_EQ(run_tool(pair.arguments_to(pair.file("link.bmp")), with_threads).exit_status,
                      0);
            EXPECT_EQ(read_file(pair.target_path), pair.expected);
            expect_shared(pair.target_path, copy);
        }
    });
}

// An existing file written through a descriptor to it is no clone: the pieces left unpainted
// reach it through the kernel's copy, which shares the target's blocks where it is given whole
// blocks, so a source that matches nowhere leaves nearly all of them shared.
TEST(Clone, AnExistingFileWrittenThroughItsDescriptorSharesTheUnpaintedBlocks) {
    on_each_cloning_system([](const std::string& mount_point) {
        for (const Matches matches : {Matches::nowhere, Matches::in_twenty_rows})
            for (const char* threads : {"1", "4"}) {
                SCOPED_TRACE(std::string(matches == Matches::nowhere ? "no match" : "twenty rows") +
                             ", threads " + threads);
                const MountedPair pair(mount_point, matches);
                // Longer than the output, and all zeros, so that no block shares before the run.
                const std::string file = pair.file("existing.bmp");
                write_file(file, Bytes(pair.target.bytes.size() + 5000, 0));
                const RunResult result = run_tool(pair.arguments_to("/dev/stdout"), [&] {
                    setenv("COLOUR_TRANSFER_THREADS", threads, 1);
                    const int fd = open(file.c_str(), O_WRONLY);
                    if (fd < 0 || dup2(fd, 1) < 0)
                        _exit(127);
                });
                ASSERT_EQ(result.exit_status, 0) << result.err;
                EXPECT_EQ(read_file(file), pair.expected);
                if (matches == Matches::nowhere)
                    expect_shared(file, pair.target_path);
            }
    });
}

TEST(Clone, APaintedEverywhereSourceWritesTheSameBytes) {
    on_each_cloning_system([](const std::string& mount_point) {
        const MountedPair pair(mount_point, Matches::everywhere);
        const std::string output = pair.file("out.bmp");
        ASSERT_EQ(run_tool(pair.arguments_to(output)).exit_status, 0);
        EXPECT_EQ(read_file(output), pair.expected);
    });
}

// Changed blocks a few blocks apart: red on every third row, in a 32-bit target whose rows take
// about a block each. The clone writes the shortest gaps between them too, so its runs of
// unshared blocks are fewer than the runs of changed blocks, and still nine in ten of the blocks
// it leaves as the target had them stay shared.
TEST(Clone, ScatteredChangesAreWrittenInFewerRunsAndStillShareTheRest) {
    on_each_cloning_system([](const std::string& mount_point) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const auto with_threads = [threads] { setenv("COLOUR_TRANSFER_THREADS", threads, 1); };
            const std::string folder = mount_point + "/scattered";
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            BmpSpec source_spec = bmp_spec(1000, 1000, 24, 62);
            source_spec.palette = {{0, 0, 255}, {0, 255, 0}};
            BmpImage source = make_bmp(source_spec);
            for (uint32_t y = 100; y < 900; y += 3)
                source.set_rgb(500, y, {255, 0, 0});
            const BmpImage target = make_bmp(bmp_spec(1000, 1000, 32, 63));
            const Bytes expected = expected_transfer(source, target, {255, 0, 0});
            uint64_t changed_runs = 0;
            bool in_run = false;
            for (uint64_t at = 0; at < expected.size(); at += 4096) {
                const uint64_t size = std::min<uint64_t>(4096, expected.size() - at);
                const auto from = static_cast<std::ptrdiff_t>(at);
                const auto to = static_cast<std::ptrdiff_t>(at + size);
                const bool changed = !std::equal(expected.begin() + from, expected.begin() + to,
                                                 target.bytes.begin() + from);
                changed_runs += changed && !in_run ? 1 : 0;
                in_run = changed;
            }
            write_file(folder + "/s.bmp", source.bytes);
            write_file(folder + "/t.bmp", target.bytes);
            const std::string output = folder + "/out.bmp";
            ASSERT_EQ(
                run_tool(arguments(folder + "/s.bmp", folder + "/t.bmp", output), with_threads)
                    .exit_status,
                0);
            EXPECT_EQ(read_file(output), expected);
            expect_shared(output, folder + "/t.bmp");
            uint64_t unshared_runs = 0;
            ASSERT_TRUE(for_each_extent(output, [&](uint64_t, uint32_t flags) {
                unshared_runs += (flags & FIEMAP_EXTENT_SHARED) == 0;
            }));
            EXPECT_GT(changed_runs, 100u);
            EXPECT_LT(unshared_runs, changed_runs);
        }
    });
}

// The clone's changed blocks at small pieces, which cut rows and blocks everywhere, every row
// order and both depths, at one thread and at three: the output is the model's, byte for byte.
TEST(Clone, SmallPiecesAndEveryLayoutWriteTheModelsBytes) {
    on_each_cloning_system([](const std::string& mount_point) {
        struct Shape {
            uint32_t width, height;
            uint16_t source_depth, target_depth;
            bool top_down;
        };
        for (const Shape shape : {Shape{301, 97, 24, 32, false}, Shape{64, 400, 32, 24, true},
                                  Shape{3, 900, 24, 24, false}})
            for (const uint64_t piece : {uint64_t{61}, uint64_t{5000}, uint64_t{0}})
                for (const uint32_t threads : {1u, 3u}) {
                    SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                                 ", piece " + std::to_string(piece) + ", threads " +
                                 std::to_string(threads));
                    BmpSpec source_spec =
                        bmp_spec(shape.width, shape.height, shape.source_depth, 70);
                    source_spec.palette = {{0, 0, 255}, {0, 255, 0}};
                    BmpImage source = make_bmp(source_spec);
                    for (uint32_t x = 0; x < shape.width; x += 2)
                        source.set_rgb(x, shape.height / 3, {255, 0, 0});
                    BmpSpec target_spec =
                        bmp_spec(shape.width, shape.height, shape.target_depth, 71);
                    target_spec.top_down = shape.top_down;
                    const BmpImage target = make_bmp(target_spec);
                    const std::string folder = mount_point + "/small";
                    std::filesystem::remove_all(folder);
                    std::filesystem::create_directories(folder);
                    write_file(folder + "/s.bmp", source.bytes);
                    write_file(folder + "/t.bmp", target.bytes);
                    transfer_set_piece_size(piece);
                    bitmap_set_thread_count(threads);
                    const BitmapStatus status = bitmap_transfer_colour(
                        (folder + "/s.bmp").c_str(), (folder + "/t.bmp").c_str(),
                        (folder + "/out.bmp").c_str(), 255, 0, 0);
                    transfer_set_piece_size(0);
                    bitmap_set_thread_count(0);
                    ASSERT_EQ(status, BITMAP_OK);
                    EXPECT_EQ(read_file(folder + "/out.bmp"),
                              expected_transfer(source, target, {255, 0, 0}));
                }
    });
}

// A write that fails after the clone is made leaves no new output, and an existing one as it was.
TEST(Clone, AFailureAfterTheCloneLeavesNothingBehind) {
    SKIP_WITHOUT_STRACE();
    on_each_cloning_system([](const std::string& mount_point) {
        const MountedPair pair(mount_point, Matches::in_twenty_rows);
        ScratchDirectory traces;
        const Bytes old = {'o', 'l', 'd'};
        write_file(pair.file("existing.bmp"), old);
        for (const char* name : {"new.bmp", "existing.bmp"}) {
            SCOPED_TRACE(name);
            const RunResult result =
                run_traced({"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=EIO:when=1"},
                           pair.arguments_to(pair.file(name)), traces.file("trace"));
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, "There was a problem writing the file\n");
            EXPECT_NE(text_of(traces.file("trace")).find("(INJECTED)"), std::string::npos);
        }
        EXPECT_EQ(read_file(pair.file("existing.bmp")), old);
        EXPECT_EQ(names_in(pair.folder),
                  (std::vector<std::string>{"existing.bmp", "s.bmp", "t.bmp"}));
    });
}

// A target cut or grown by another process after the run opened it, and before its clone is
// made: the clone holds the file as it is then. Cut, it lacks bytes that nothing writes, and the
// run fails as a short read does, leaving nothing; grown, it is cut back to the size the run
// planned, and the output is the model's.
TEST(Clone, ATargetThatChangesSizeBeforeItsCloneIsFoundOut) {
    SKIP_WITHOUT_STRACE();
    on_each_cloning_system([](const std::string& mount_point) {
        constexpr off_t change = 50000;
        for (const bool grown : {false, true}) {
            SCOPED_TRACE(grown ? "grown" : "cut");
            const MountedPair pair(mount_point, Matches::in_twenty_rows);
            ScratchDirectory traces;
            const std::string output = pair.file("out.bmp");
            // The clone is the run's only ioctl: held back, it leaves time for the change.
            const pid_t child =
                spawn_traced({"-e", "trace=ioctl", "-e", "inject=ioctl:delay_enter=1500000"},
                             pair.arguments_to(output), traces.file("trace"), {}, "/dev/null",
                             traces.file("stderr"));
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            const off_t size = static_cast<off_t>(pair.target.bytes.size());
            if (grown) {
                const int fd = open(pair.target_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const Bytes extra(change, 0x5a);
                ASSERT_EQ(write(fd, extra.data(), extra.size()), change);
                ASSERT_EQ(close(fd), 0);
            } else {
                ASSERT_EQ(truncate(pair.target_path.c_str(), size - change), 0);
            }
            const RunResult result = wait_tool(child);
            const std::string trace = text_of(traces.file("trace"));
            EXPECT_NE(trace.find("FICLONE"), std::string::npos) << trace;
            EXPECT_NE(trace.find("(DELAYED)"), std::string::npos) << trace;
            if (grown) {
                EXPECT_EQ(result.exit_status, 0) << text_of(traces.file("stderr"));
                EXPECT_EQ(read_file(output), pair.expected);
            } else {
                EXPECT_EQ(result.exit_status, 1);
                EXPECT_EQ(text_of(traces.file("stderr")), "There was a problem reading the file\n");
                EXPECT_FALSE(std::filesystem::exists(output));
            }
        }
    });
}

// Under --verbose, a clone's line says how many of the target's blocks the run wrote: those of
// the output that no longer share their storage with the target.
TEST(Clone, VerboseSaysHowManyOfTheTargetsBlocksTheCloneWrote) {
    on_each_cloning_system([](const std::string& mount_point) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const MountedPair pair(mount_point, Matches::in_twenty_rows);
            uint64_t matches = 0;
            for (uint32_t y = 0; y < 1000; ++y)
                for (uint32_t x = 0; x < 1000; ++x)
                    matches += pair.source.rgb(x, y) == Rgb{255, 0, 0};
            const std::string output = pair.file("out.bmp");
            std::vector<std::string> words = pair.arguments_to(output);
            words.insert(words.begin(), "--verbose");
            const RunResult result =
                run_tool(words, [threads] { setenv("COLOUR_TRANSFER_THREADS", threads, 1); });
            ASSERT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(read_file(output), pair.expected);
            const uint64_t blocks = (pair.target.bytes.size() + 4095) / 4096;
            const uint64_t written = blocks - shared_blocks(output);
            EXPECT_GT(written, 0u);
            EXPECT_LT(written * 2, blocks);
            // 4 MB of work takes one thread whatever the setting: the count of the run is
            // checked where it is chosen (verbose_test.cpp).
            const std::string start = "colour-transfer: painted " + std::to_string(matches) +
                                      " pixels; wrote a clone with " + std::to_string(written) +
                                      " of " + std::to_string(blocks) + " blocks written; ";
            EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
            EXPECT_NE(result.err.find(" thread"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("; kernels " + processor_kernels() + "\n"), std::string::npos)
                << result.err;
        }
    });
}

} // namespace
