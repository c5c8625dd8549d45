// Faults around the command: failing writes and syncs, files that shrink or are cut short,
// exhausted memory and address space, files over 2 GiB, and every truncation. In each, what
// matters is what is left at the output path.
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

TEST(MemoryFault, TheCommandNeedsNoMemoryForTheImagesAndReportsAMaskItCannotHave) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#else
    ScratchDirectory directory;
    // 8000 x 8000 pixels of 24 bits: a 192 MB file, sparse, so cheap.
    write_sparse_bmp(directory.file("big.bmp"), 8000, 8000, 24);
    // Far less address space than either image: the pieces fit.
    constexpr rlim_t limit = rlim_t{96} << 20;
    const RunResult streamed = run_tool(
        arguments(directory.file("big.bmp"), directory.file("big.bmp"), directory.file("out.bmp")),
        [] { set_limit(RLIMIT_AS, limit); });
    EXPECT_EQ(streamed.exit_status, 0) << streamed.err;
    EXPECT_EQ(std::filesystem::file_size(directory.file("out.bmp")), 54u + 24000u * 8000u);

    // Overwriting the source's own file (a second name keeps it from being replaced), the
    // source is read first into a mask of one bit a pixel: 40000 x 40000 pixels need 200 MB.
    const Bytes huge = write_sparse_bmp(directory.file("huge.bmp"), 40000, 40000, 24);
    const off_t huge_size = off_t{54} + off_t{120000} * 40000;
    ASSERT_EQ(link(directory.file("huge.bmp").c_str(), directory.file("other-name.bmp").c_str()),
              0);
    write_sparse_bmp(directory.file("huge-target.bmp"), 40000, 40000, 24);
    const RunResult masked =
        run_tool(arguments(directory.file("huge.bmp"), directory.file("huge-target.bmp"),
                           directory.file("huge.bmp")),
                 [] { set_limit(RLIMIT_AS, limit); });
    EXPECT_EQ(masked.signal, 0);
    EXPECT_EQ(masked.exit_status, 1);
    EXPECT_EQ(masked.err, "Not enough memory\n");
    EXPECT_EQ(std::filesystem::file_size(directory.file("huge.bmp")),
              static_cast<uintmax_t>(huge_size));
    const Bytes start = read_file_part(directory.file("huge.bmp"), huge.size());
    EXPECT_EQ(start, huge);
#endif
}

// Under a limit on address space, the automatic thread count must not fail where one thread
// succeeds: the threads' buffers and stacks have to fit beside the first thread's.
TEST(MemoryFault, AnAddressSpaceLimitThatOneThreadFitsFitsTheAutomaticThreadsToo) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#else
    ScratchDirectory directory;
    // 192 MB files, sparse, so cheap: work enough for every thread the machine gives.
    write_sparse_bmp(directory.file("s.bmp"), 8000, 8000, 24);
    write_sparse_bmp(directory.file("t.bmp"), 8000, 8000, 24);
    const auto run = [&](rlim_t limit, const char* threads) {
        return run_tool(
            arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file("out.bmp")),
            [limit, threads] {
                if (threads != nullptr)
                    setenv("COLOUR_TRANSFER_THREADS", threads, 1);
                else
                    unsetenv("COLOUR_TRANSFER_THREADS");
                set_limit(RLIMIT_AS, limit);
            });
    };
    int fitted = 0;
    for (const rlim_t megabytes : {12, 16, 20, 24, 32, 48}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
        const rlim_t limit = megabytes << 20;
        if (run(limit, "1").exit_status != 0)
            continue;
        ++fitted;
        const RunResult automatic = run(limit, nullptr);
        EXPECT_EQ(automatic.exit_status, 0) << automatic.err;
    }
    EXPECT_GT(fitted, 0) << "one thread fitted under none of the limits";
#endif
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

// The peak resident memory of one run, in kilobytes, measured by a small launcher so that the
// test's own memory does not count.
struct PeakRun {
    int exit_status = -1;
    long kilobytes = 0;
};

[[maybe_unused]] PeakRun run_measured(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {COLOUR_TRANSFER_EXE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    ScratchDirectory streams;
    const std::string report = streams.file("peak");
    std::vector<char*> argv;
    std::string launcher = PEAK_RSS_EXE;
    argv.push_back(launcher.data());
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    PeakRun run;
    run.exit_status = wait_tool(child).exit_status;
    run.kilobytes = std::strtol(text_of(report).c_str(), nullptr, 10);
    return run;
}

// The images are streamed through buffers of a few megabytes, whatever their size: a 16
// megapixel pair, 48 and 64 MB files, is painted in well under the size of either.
TEST(Memory, A16MegapixelPairIsPaintedInAFewMegabytes) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers' shadow memory is counted as the tool's";
#else
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(4001, 4000, 24, 32)).bytes);
    write_file(directory.file("t.bmp"), make_bmp(bmp_spec(4001, 4000, 32, 33)).bytes);
    constexpr long bound_kilobytes = long{32} * 1024;
    for (const char* output : {"new.bmp", "t.bmp"}) {
        SCOPED_TRACE(output);
        const PeakRun run = run_measured(
            arguments(directory.file("s.bmp"), directory.file("t.bmp"), directory.file(output)));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_GT(run.kilobytes, 0);
        EXPECT_LE(run.kilobytes, bound_kilobytes);
        std::printf("peak resident memory, output %s: %ld kB\n", output, run.kilobytes);
    }
#endif
}

// Files of more than 2 GiB, both sparse, written through a pipe to a reader that checks the
// header and sampled pixels, so that no disk is needed for the output. The source is black
// everywhere but at a few pixels, and black is painted: every target pixel but those turns black,
// keeping its alpha.
TEST(LargeFiles, ASourceAndATargetOver2GiBArePaintedThroughAPipe) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "too slow under ThreadSanitizer: 6 GB go through instrumented loops";
#endif
#endif
    ScratchDirectory directory;
    constexpr uint32_t width = 20000;
    const Bytes source_header = write_sparse_bmp(directory.file("s.bmp"), width, 36000, 24);
    const Bytes target_header = write_sparse_bmp(directory.file("t.bmp"), width, 27000, 32);
    const uint64_t source_size = source_header.size() + uint64_t{width} * 3 * 36000;
    const uint64_t target_size = target_header.size() + uint64_t{width} * 4 * 27000;
    ASSERT_GT(source_size, uint64_t{1} << 31);
    ASSERT_GT(target_size, uint64_t{1} << 31);

    // Sampled pixels (x, y): the target gets a colour and an alpha of its own at each; the source
    // is white at the odd ones, so those keep the target's colour.
    const std::pair<uint32_t, uint32_t> samples[] = {
        {0, 0}, {1, 0}, {19999, 0}, {12345, 13000}, {777, 20001}, {19999, 26999}, {5, 26998}};
    const int target_fd = open(directory.file("t.bmp").c_str(), O_WRONLY);
    const int source_fd = open(directory.file("s.bmp").c_str(), O_WRONLY);
    ASSERT_GE(target_fd, 0);
    ASSERT_GE(source_fd, 0);
    std::vector<std::pair<uint64_t, Bytes>> expected;
    for (size_t i = 0; i < std::size(samples); ++i) {
        const auto [x, y] = samples[i];
        const uint64_t at = target_header.size() + (uint64_t{y} * width + x) * 4;
        const uint8_t pixel[4] = {0x11, 0x22, 0x33, static_cast<uint8_t>(0x80 + i)};
        ASSERT_EQ(pwrite(target_fd, pixel, 4, static_cast<off_t>(at)), 4);
        const bool white = i % 2 == 1;
        if (white) {
            const uint8_t white_pixel[3] = {0xFF, 0xFF, 0xFF};
            ASSERT_EQ(
                pwrite(source_fd, white_pixel, 3,
                       static_cast<off_t>(source_header.size() + (uint64_t{y} * width + x) * 3)),
                3);
        }
        expected.push_back(
            {at, white ? Bytes(pixel, pixel + 4) : Bytes{0, 0, 0, static_cast<uint8_t>(0x80 + i)}});
    }
    close(target_fd);
    close(source_fd);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // A larger pipe than the default 64 KiB takes far fewer switches between writer and reader.
    fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    ScratchDirectory streams;
    const pid_t child = spawn_tool_onto(
        {directory.file("s.bmp"), directory.file("t.bmp"), "/dev/stdout", "0", "0", "0"}, ends[1],
        ends[0], streams.file("stderr"));
    close(ends[1]);
    uint64_t received = 0;
    size_t checked = 0;
    Bytes head;
    std::vector<uint8_t> buffer(1 << 20);
    for (ssize_t got; (got = read(ends[0], buffer.data(), buffer.size())) > 0;) {
        const uint64_t start = received;
        received += static_cast<uint64_t>(got);
        if (head.size() < target_header.size())
            head.insert(head.end(), buffer.begin(),
                        buffer.begin() +
                            std::min<ssize_t>(
                                got, static_cast<ssize_t>(target_header.size() - head.size())));
        for (const auto& [at, bytes] : expected)
            if (at >= start && at + 4 <= received) {
                EXPECT_EQ(Bytes(buffer.begin() + static_cast<ptrdiff_t>(at - start),
                                buffer.begin() + static_cast<ptrdiff_t>(at - start + 4)),
                          bytes)
                    << "pixel at byte " << at;
                ++checked;
            }
    }
    close(ends[0]);
    EXPECT_EQ(wait_tool(child).exit_status, 0) << text_of(streams.file("stderr"));
    EXPECT_EQ(received, target_size);
    EXPECT_EQ(head, target_header);
    EXPECT_EQ(checked, std::size(samples));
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
