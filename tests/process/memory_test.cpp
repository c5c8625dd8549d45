// Memory and size around the command: a mask it cannot have, a limit on address space, the peak
// memory of a large pair, and files over 2 GiB. In each, what matters is what is left at the
// output path, and that the run fits where it must.
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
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

SKIP_ALL_FOR_WINDOWS_TOOL("resource limits to set, and sparse files over 2 GiB");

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
    // Under --verbose, a want of memory concerns no one file.
    std::vector<std::string> verbose_words = arguments(
        directory.file("huge.bmp"), directory.file("huge-target.bmp"), directory.file("huge.bmp"));
    verbose_words.insert(verbose_words.begin(), "--verbose");
    const RunResult verbose_masked = run_tool(verbose_words, [] { set_limit(RLIMIT_AS, limit); });
    EXPECT_EQ(verbose_masked.exit_status, 1);
    EXPECT_EQ(verbose_masked.err, "colour-transfer: Not enough memory\n");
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

} // namespace
