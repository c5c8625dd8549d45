// Memory and size around the command: a mask it cannot have, a limit on address space, the peak
// memory of a large pair, files over 2 GiB, and how much of a run-length source is read. In each,
// what matters is what is left at the output path, and that the run fits where it must.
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

// The file header and a 40-byte information header of a bottom-up file of `depth` bits and
// `compression`, with the colour table `table` (blue, green, red, 0 each).
Bytes header_of(uint32_t width, uint32_t height, uint32_t depth, uint32_t compression,
                const Bytes& table) {
    Bytes bytes(14 + 40);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 10, static_cast<uint32_t>(bytes.size() + table.size()), 4);
    put_le(bytes, 14, 40, 4);
    put_le(bytes, 18, width, 4);
    put_le(bytes, 22, height, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, 28, depth, 2);
    put_le(bytes, 30, compression, 4);
    put_le(bytes, 46, static_cast<uint32_t>(table.size() / 4), 4);
    bytes.insert(bytes.end(), table.begin(), table.end());
    return bytes;
}

// An RLE8 source of `width` x `height` pixels in runs of 255 (the last of a row shorter): the
// run r of row y has index 0, red, where (r + y) % 5 is 0, and otherwise an index whose entry is
// never red.
Bytes run_length_source(uint32_t width, uint32_t height) {
    Bytes table(4 * 256, 0);
    table[2] = 255;
    for (uint32_t i = 1; i < 256; ++i) {
        table[4 * i] = static_cast<uint8_t>(i); // blue i, green 1: never red
        table[4 * i + 1] = 1;
    }
    Bytes bytes = header_of(width, height, 8, 1, table);
    const size_t offset = bytes.size();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t r = 0; uint64_t{r} * 255 < width; ++r) {
            const uint32_t count = std::min<uint32_t>(255, width - r * 255);
            const uint32_t index = (r + y) % 5 == 0 ? 0 : 1 + (r * 7 + y) % 255;
            bytes.insert(bytes.end(), {static_cast<uint8_t>(count), static_cast<uint8_t>(index)});
        }
        bytes.insert(bytes.end(), {0, 0});
    }
    bytes.insert(bytes.end(), {0, 1});
    put_le(bytes, 2, static_cast<uint32_t>(bytes.size()), 4);
    put_le(bytes, 34, static_cast<uint32_t>(bytes.size() - offset), 4);
    return bytes;
}

// Row y of the 1-bit output that painting the source above in red onto a target of 0 bits whose
// entry 1 is red gives: the bits of the red runs set, the leftmost pixel in the highest bit.
Bytes painted_row(uint32_t width, uint32_t y) {
    Bytes row(row_stride(1, width), 0);
    for (uint32_t r = 0; uint64_t{r} * 255 < width; ++r)
        if ((r + y) % 5 == 0)
            for (uint32_t x = r * 255; x < std::min<uint32_t>(width, r * 255 + 255); ++x)
                row[x / 8] = static_cast<uint8_t>(row[x / 8] | 0x80 >> (x % 8));
    return row;
}

// Reads `fd` to its end: the target's `header`, then each of `height` rows as painted_row says.
void expect_painted(int fd, const Bytes& header, uint32_t width, uint32_t height) {
    const uint64_t stride = row_stride(1, width);
    Bytes received;
    bool header_seen = false;
    uint32_t rows = 0;
    std::vector<uint8_t> buffer(1 << 20);
    for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) {
        received.insert(received.end(), buffer.begin(), buffer.begin() + got);
        size_t used = 0;
        if (!header_seen && received.size() >= header.size()) {
            EXPECT_EQ(Bytes(received.begin(), received.begin() + header.size()), header);
            header_seen = true;
            used = header.size();
        }
        for (; header_seen && received.size() - used >= stride; used += stride, ++rows) {
            if (!std::equal(received.begin() + used, received.begin() + used + stride,
                            painted_row(width, rows).begin()))
                ADD_FAILURE() << "row " << rows << " differs";
        }
        received.erase(received.begin(), received.begin() + used);
    }
    EXPECT_EQ(rows, height);
    EXPECT_TRUE(received.empty());
}

// The bytes that the traced run's preads took from `path`, from strace's log: a call that another
// thread's interrupts is logged in two lines, "<unfinished ...>" and "<... pread64 resumed>".
uint64_t bytes_read_from(const std::string& log, const std::string& path) {
    std::istringstream lines(text_of(log));
    std::map<std::string, std::string> unfinished; // by the thread's id
    std::string fd;
    uint64_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (const size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[thread] = line.substr(0, cut);
            continue;
        }
        if (const size_t resumed = line.find(" resumed>"); resumed != std::string::npos) {
            line = unfinished[thread] + line.substr(resumed + 9);
            unfinished.erase(thread);
        }
        // The call's result follows its last " = ".
        const size_t result = line.rfind(" = ");
        if (result == std::string::npos)
            continue;
        const long long value = std::strtoll(line.c_str() + result + 3, nullptr, 10);
        if (line.find("openat(") != std::string::npos &&
            line.find("\"" + path + "\"") != std::string::npos && value >= 0)
            fd = std::to_string(value);
        else if (const size_t call = line.find("pread64(");
                 call != std::string::npos && !fd.empty() && value > 0 &&
                 line.compare(call + 8, fd.size() + 1, fd + ",") == 0)
            bytes += static_cast<uint64_t>(value);
    }
    return bytes;
}

// A run-length stream is read about once: the first pass reads it whole, and the pieces together
// about once more, each thread at most a window past its share, however little of the stream a
// piece's rows take. A square of 3.2 MB of stream, and rows of 400,000 pixels (9.4 MB), each
// onto a 1-bit target (sparse) and out through a pipe that the test reads and checks row by row.
TEST(SourceReads, ARunLengthSourceIsReadAboutOnceInAll) {
    SKIP_WITHOUT_STRACE();
    constexpr uint64_t window = uint64_t{64} * 1024;
    struct Shape {
        uint32_t width, height;
    };
    for (const Shape shape : {Shape{20000, 20000}, Shape{400000, 3000}}) {
        SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
        ScratchDirectory directory;
        const Bytes source = run_length_source(shape.width, shape.height);
        write_file(directory.file("s.bmp"), source);
        // A 1-bit target of 0 bits everywhere, whose entry 1 is red.
        const uint64_t stride = row_stride(1, shape.width);
        const Bytes header = header_of(shape.width, shape.height, 1, 0, {0, 0, 0, 0, 0, 0, 255, 0});
        write_file(directory.file("t.bmp"), header);
        std::filesystem::resize_file(directory.file("t.bmp"),
                                     header.size() + stride * shape.height);
        // One thread through a pipe; four into a new file, as a pipe is written by one.
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string("threads ") + threads);
            const bool piped = std::strcmp(threads, "1") == 0;
            int ends[2] = {-1, -1};
            ASSERT_TRUE(!piped || pipe(ends) == 0);
            const pid_t child = spawn_traced(
                {"-e", "trace=openat,pread64"},
                arguments(directory.file("s.bmp"), directory.file("t.bmp"),
                          piped ? "/dev/stdout" : directory.file("out.bmp")),
                directory.file("trace"),
                [&] {
                    setenv("COLOUR_TRANSFER_THREADS", threads, 1);
                    if (piped && dup2(ends[1], 1) < 0)
                        _exit(125);
                },
                "/dev/null", directory.file("stderr"));
            if (piped) {
                close(ends[1]);
                expect_painted(ends[0], header, shape.width, shape.height);
                close(ends[0]);
            }
            EXPECT_EQ(wait_tool(child).exit_status, 0) << text_of(directory.file("stderr"));
            if (!piped) {
                const int written = open(directory.file("out.bmp").c_str(), O_RDONLY);
                ASSERT_GE(written, 0);
                expect_painted(written, header, shape.width, shape.height);
                close(written);
                std::filesystem::remove(directory.file("out.bmp"));
            }
            const uint64_t read = bytes_read_from(directory.file("trace"), directory.file("s.bmp"));
            const uint64_t bound = 2 * source.size() + std::strtoull(threads, nullptr, 10) * window;
            EXPECT_GE(read, source.size());
            EXPECT_LE(read, bound);
            std::printf("%u x %u, %s threads: %llu bytes read from a %zu-byte source\n",
                        shape.width, shape.height, threads, static_cast<unsigned long long>(read),
                        source.size());
        }
    }
}

// A run-length source adds its index to the buffers, 24 bytes for each 16 KiB of stream: the
// 20,000 x 20,000 square above, onto its 1-bit target, is painted in a few megabytes too.
TEST(Memory, ARunLengthSourceIsPaintedInAFewMegabytes) {
#if defined(UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizers' shadow memory is counted as the tool's";
#else
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), run_length_source(20000, 20000));
    const Bytes header = header_of(20000, 20000, 1, 0, {0, 0, 0, 0, 0, 0, 255, 0});
    write_file(directory.file("t.bmp"), header);
    std::filesystem::resize_file(directory.file("t.bmp"),
                                 header.size() + row_stride(1, 20000) * 20000);
    constexpr long bound_kilobytes = long{32} * 1024;
    const PeakRun run =
        run_measured(arguments(directory.file("s.bmp"), directory.file("t.bmp"), "/dev/null"));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_GT(run.kilobytes, 0);
    EXPECT_LE(run.kilobytes, bound_kilobytes);
    std::printf("peak resident memory: %ld kB\n", run.kilobytes);
#endif
}

} // namespace
