// Faults around the command: failing writes and syncs, files that shrink or are cut short, and
// every truncation. In each, what matters is what is left at the output path.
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

SKIP_ALL_FOR_WINDOWS_TOOL("resource limits or system call traces to inject faults with");

// A 200 x 100 24-bit source and a 32-bit target.
FilePair small_pair() {
    return FilePair(bmp_spec(200, 100, 24, 1), bmp_spec(200, 100, 32, 2));
}

TEST(WriteFault, FileSizeLimitDuringAnInPlaceSaveKeepsTheTargetAndLeavesNoTemporaryFile) {
    const FilePair pair = small_pair();
    // Past the limit write() fails with EFBIG; without care SIGXFSZ would kill the process first.
    const RunResult result =
        run_tool(pair.arguments(pair.target_path), [] { set_limit(RLIMIT_FSIZE, 16384); });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_TRUE(pair.untouched());
}

// With no descriptor left for the output's folder, the replacement cannot be made safely; it must
// not give way to an overwrite, whose later failure would leave part old, part new bytes.
TEST(WriteFault, AFolderThatCannotBeOpenedIsReportedBeforeAnExistingOutputChanges) {
    const FilePair pair = small_pair();
    const std::string output = pair.directory.file("out.bmp");
    const Bytes old(5000, 'o');
    write_file(output, old);
    // 0 to 2, the two inputs and the output: no descriptor is left for the folder.
    const RunResult result = run_tool(pair.arguments(output), [] {
        setenv("COLOUR_TRANSFER_THREADS", "1", 1);
        set_limit(RLIMIT_NOFILE, 6);
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error opening file: " + std::string(std::strerror(EMFILE)) + "\n");
    EXPECT_EQ(read_file(output), old);
    EXPECT_EQ(others(pair.directory, {"s.bmp", "t.bmp", "out.bmp"}), std::vector<std::string>{});
}

// The replacement is durable: the new file's data is synced before the rename, and the folder
// after it. Watched with strace, where it can run.
TEST(WriteFault, TheReplacementIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    ScratchDirectory traces;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(30, 20, 24, 17)).bytes);
    write_file(directory.file("t.bmp"), make_bmp(bmp_spec(30, 20, 32, 18)).bytes);
    const std::string log = traces.file("trace");
    ASSERT_EQ(run_traced({"-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
                         arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                   directory.file("t.bmp")),
                         log)
                  .exit_status,
              0);
    const std::string trace = text_of(log);
    const size_t rename = trace.find("rename");
    ASSERT_NE(rename, std::string::npos) << trace;
    const size_t sync_before = trace.rfind("fsync(", rename);
    const size_t sync_after = trace.find("fsync(", rename);
    EXPECT_NE(sync_before, std::string::npos) << trace;
    EXPECT_NE(sync_after, std::string::npos) << trace;
    // A new file is not synced, as with cp.
    ASSERT_EQ(run_traced({"-e", "trace=fsync,fdatasync"},
                         arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                   directory.file("new.bmp")),
                         log)
                  .exit_status,
              0);
    EXPECT_EQ(text_of(log).find("fsync("), std::string::npos);
}

// The folder is synced after the rename, so when that sync fails the new file is already in
// place. The failure is still reported: the replacement may not survive a power cut.
TEST(WriteFault, AFailedFolderSyncIsReportedWithTheNewFileInPlace) {
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    ScratchDirectory traces;
    const BmpImage source = make_bmp(bmp_spec(30, 20, 24, 19));
    const BmpImage target = make_bmp(bmp_spec(30, 20, 32, 20));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    // The first sync is the new file's, the second the folder's.
    const RunResult result = run_traced(
        {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("t.bmp")),
        traces.file("trace"));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "There was a problem writing the file\n");
    EXPECT_EQ(read_file(directory.file("t.bmp")), expected_transfer(source, target, {255, 0, 0}));
    EXPECT_EQ(others(directory, {"s.bmp", "t.bmp"}), std::vector<std::string>{});
    EXPECT_NE(text_of(traces.file("trace")).find("EIO (Input/output error) (INJECTED)"),
              std::string::npos);
}

// A file that shrinks while it is read: the read met in the middle of a pixel array is reported
// then, and nothing is left of a new output, and a replaced one is untouched. strace makes every
// read after the two header reads find the end of the file.
TEST(ReadFault, AFileThatShrinksInTheMiddleIsReportedAndNoOutputIsLeft) {
    SKIP_WITHOUT_STRACE();
    // One thread; and four on pieces enough that one writes while the others read and paint.
    struct Run {
        const char* threads;
        uint32_t side;
    };
    for (const Run run : {Run{"1", 300}, Run{"4", 1000}}) {
        SCOPED_TRACE(std::string("threads ") + run.threads);
        const BmpImage source = make_bmp(bmp_spec(run.side, run.side * 2 / 3, 24, 30));
        const BmpImage target = make_bmp(bmp_spec(run.side, run.side * 2 / 3, 32, 31));
        for (const char* output_name : {"new.bmp", "existing.bmp"}) {
            SCOPED_TRACE(output_name);
            ScratchDirectory directory;
            ScratchDirectory traces;
            write_file(directory.file("s.bmp"), source.bytes);
            write_file(directory.file("t.bmp"), target.bytes);
            const Bytes old = {'o', 'l', 'd'};
            const bool existing = std::string(output_name) == "existing.bmp";
            if (existing)
                write_file(directory.file(output_name), old);
            const RunResult result =
                run_traced({"-e", "trace=pread64", "-e", "inject=pread64:retval=0:when=3+"},
                           arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                                     directory.file(output_name)),
                           traces.file("trace"),
                           [&run] { setenv("COLOUR_TRANSFER_THREADS", run.threads, 1); });
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, "There was a problem reading the file\n");
            if (existing) {
                EXPECT_EQ(read_file(directory.file(output_name)), old);
                EXPECT_EQ(others(directory, {"s.bmp", "t.bmp", output_name}),
                          std::vector<std::string>{});
            } else {
                EXPECT_EQ(others(directory, {"s.bmp", "t.bmp"}), std::vector<std::string>{});
            }
            EXPECT_NE(text_of(traces.file("trace")).find("(INJECTED)"), std::string::npos);
        }
    }
}

// Overwriting the target's own file, its unpainted pieces are never read: a cut made meanwhile by
// another process must still end the run as a failure, and the file must not be filled back.
TEST(ReadFault, ATargetCutShortWhileItIsOverwrittenIsReportedAndNotFilledBack) {
    SKIP_WITHOUT_STRACE();
    ScratchDirectory directory;
    ScratchDirectory traces;
    // About ten pieces of the target; red only in the first stored rows, so that the later pieces
    // are left as they are.
    BmpSpec spec = bmp_spec(1000, 2400, 24, 40);
    spec.palette = {{0, 0, 255}, {0, 255, 0}};
    BmpImage source = make_bmp(spec);
    for (uint32_t x = 0; x < 1000; x += 7)
        source.set_rgb(x, 0, {255, 0, 0});
    const BmpImage target = make_bmp(bmp_spec(1000, 2400, 32, 41));
    write_file(directory.file("s.bmp"), source.bytes);
    write_file(directory.file("t.bmp"), target.bytes);
    ASSERT_EQ(link(directory.file("t.bmp").c_str(), directory.file("link.bmp").c_str()), 0);
    const uint64_t cut = target.bytes.size() / 2;
    // The fifth read is the source's third piece: the first is painted by then, the rest not.
    const pid_t child = spawn_traced(
        {"-e", "trace=pread64", "-e", "inject=pread64:delay_exit=2000000:when=5"},
        arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("link.bmp")),
        traces.file("trace"), [] { setenv("COLOUR_TRANSFER_THREADS", "1", 1); }, "/dev/null",
        traces.file("stderr"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(truncate(directory.file("t.bmp").c_str(), static_cast<off_t>(cut)), 0);
    const RunResult result = wait_tool(child);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(text_of(traces.file("stderr")), "There was a problem reading the file\n");
    struct stat after {};
    ASSERT_EQ(stat(directory.file("t.bmp").c_str(), &after), 0);
    EXPECT_EQ(static_cast<uint64_t>(after.st_size), cut);
    EXPECT_NE(text_of(traces.file("trace")).find("(DELAYED)"), std::string::npos);
}

// Every prefix of a valid file is refused with the report for what is missing, or, once the
// whole pixel array is there, carried through unchanged.
TEST(Truncation, EveryPrefixOfAValidFileIsRefusedCleanlyOrCarriedThrough) {
    ScratchDirectory directory;
    BmpSpec with_extras = bmp_spec(3, 2, 32, 6);
    with_extras.info_header_size = 108;
    with_extras.trailing = 4;
    for (const BmpSpec& fixture : {bmp_spec(3, 2, 24, 7), bmp_spec(1, 1, 24, 8), with_extras}) {
        const BmpImage image = make_bmp(fixture);
        const uint64_t pixel_end =
            image.channel_at(image.width - 1, image.height - 1) + image.bytes_per_pixel;
        for (size_t length = 0; length <= image.bytes.size(); ++length) {
            SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
            const Bytes prefix(image.bytes.begin(),
                               image.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            write_file(directory.file("cut.bmp"), prefix);
            const RunResult result = run_tool(arguments(
                directory.file("cut.bmp"), directory.file("cut.bmp"), directory.file("out.bmp")));
            ASSERT_EQ(result.signal, 0);
            if (length >= pixel_end) {
                ASSERT_EQ(result.exit_status, 0) << result.err;
                ASSERT_EQ(read_file(directory.file("out.bmp")), prefix);
                std::remove(directory.file("out.bmp").c_str());
                continue;
            }
            const char* expected = length < 2    ? "Invalid file type\n"
                                   : length < 30 ? "Invalid file header\n"
                                                 : "Truncated pixel array\n";
            ASSERT_EQ(result.exit_status, 1);
            ASSERT_EQ(result.err, expected);
            ASSERT_FALSE(file_exists(directory.file("out.bmp")));
        }
    }
}

} // namespace
