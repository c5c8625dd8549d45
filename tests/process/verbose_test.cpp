// The command under --verbose when it succeeds: one line on standard error that says how many
// source pixels of the colour fell inside the target, what was written, the threads and the
// kernels, with the exit status and the output's bytes as without it; and --verbose taken only as
// the first argument.
#include "depth_model.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const Rgb red{255, 0, 0};

// The source pixels of `colour` inside the target, by the tests' model of every layout.
uint64_t model_matches(const Bytes& source, const Bytes& target, Rgb colour) {
    const ModelImage from = model_read(source);
    const ModelImage onto = model_read(target);
    uint64_t matches = 0;
    for (uint32_t y = 0; y < std::min(from.height, onto.height); ++y)
        for (uint32_t x = 0; x < std::min(from.width, onto.width); ++x)
            matches += from.colour(x, y) == colour ? 1 : 0;
    return matches;
}

std::string success_line(uint64_t pixels, const std::string& written, uint32_t threads) {
    return "colour-transfer: painted " + std::to_string(pixels) +
           (pixels == 1 ? " pixel" : " pixels") + "; wrote " + written + "; " +
           std::to_string(threads) + (threads == 1 ? " thread" : " threads") + "; kernels " +
           processor_kernels() + "\n";
}

std::vector<std::string> verbose(std::vector<std::string> words) {
    words.insert(words.begin(), "--verbose");
    return words;
}

// The thread count of the runs, for the children the test starts.
struct ThreadSetting {
    explicit ThreadSetting(const char* count) { setenv("COLOUR_TRANSFER_THREADS", count, 1); }
    ~ThreadSetting() { unsetenv("COLOUR_TRANSFER_THREADS"); }
};

// Runs the tool onto one end of a socket pair or a pipe, and reads the other end until the tool
// closes it.
RunResult run_onto(const std::vector<std::string>& words, bool socket, Bytes* received) {
    int ends[2];
    const bool made = socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 : pipe(ends) == 0;
    EXPECT_TRUE(made);
    if (!made)
        return {};
    // A pipe is written through its second end; a socket's are alike.
    const int reading = ends[0];
    const int writing = ends[1];
    ScratchDirectory streams;
    const pid_t child = spawn_tool_onto(words, writing, reading, streams.file("stderr"));
    close(writing);
    uint8_t buffer[65536];
    for (ssize_t got; (got = read(reading, buffer, sizeof buffer)) > 0;)
        received->insert(received->end(), buffer, buffer + got);
    close(reading);
    RunResult result = wait_tool(child);
    result.err = text_of(streams.file("stderr"));
    return result;
}

// ---- What was written ----

// Each way the output is written, of one pair: the output's path and how it is prepared, and the
// word for it. The output must hold the painted target whatever the way.
struct WrittenCase {
    const char* name;
    const char* written;
    // Returns the output's path, prepared in the pair's folder.
    std::function<std::string(const FilePair&)> prepare;
};

void PrintTo(const WrittenCase& c, std::ostream* out) {
    *out << c.name;
}

class Written : public testing::TestWithParam<WrittenCase> {};

TEST_P(Written, TheLineSaysWhatWasWrittenAndTheOutputIsAsWithoutIt) {
    const ThreadSetting one_thread("1");
    for (const bool with_verbose : {false, true}) {
        SCOPED_TRACE(with_verbose ? "--verbose" : "without --verbose");
        const FilePair pair;
        const std::string output = GetParam().prepare(pair);
        const uint64_t matches = model_matches(pair.source.bytes, pair.target.bytes, red);
        ASSERT_GT(matches, 0u);
        const std::vector<std::string> words =
            with_verbose ? verbose(pair.arguments(output)) : pair.arguments(output);
        const std::string line = with_verbose ? success_line(matches, GetParam().written, 1) : "";
        if (std::string(GetParam().name) == "pipe" || std::string(GetParam().name) == "socket") {
            Bytes received;
            const RunResult result =
                run_onto(words, std::string(GetParam().name) == "socket", &received);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, line);
            EXPECT_EQ(received, pair.expected);
            continue;
        }
        const RunResult result = run_tool(words);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, line);
        if (output != "/dev/null") {
            EXPECT_EQ(read_file(output), pair.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Written,
    testing::Values(
        WrittenCase{"new_file", "a new file",
                    [](const FilePair& pair) { return pair.directory.file("out.bmp"); }},
        WrittenCase{"replacement", "a replacement",
                    [](const FilePair& pair) {
                        write_file(pair.directory.file("out.bmp"), {'o', 'l', 'd'});
                        return pair.directory.file("out.bmp");
                    }},
        // A second name keeps a file from being replaced: the target's own file, overwritten.
        WrittenCase{"overwrite_of_the_target", "an overwrite in place",
                    [](const FilePair& pair) {
                        const std::string other = pair.directory.file("other-name.bmp");
                        EXPECT_EQ(link(pair.target_path.c_str(), other.c_str()), 0);
                        return pair.target_path;
                    }},
        // The source's own file, overwritten: its matches are read into a mask first.
        WrittenCase{"overwrite_of_the_source", "an overwrite in place",
                    [](const FilePair& pair) {
                        const std::string other = pair.directory.file("other-name.bmp");
                        EXPECT_EQ(link(pair.source_path.c_str(), other.c_str()), 0);
                        return pair.source_path;
                    }},
        WrittenCase{"pipe", "a pipe", [](const FilePair&) { return std::string("/dev/stdout"); }},
        WrittenCase{"socket", "a socket",
                    [](const FilePair&) { return std::string("/dev/stdout"); }},
        WrittenCase{"device", "a stream",
                    [](const FilePair&) { return std::string("/dev/null"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The pixels counted ----

// A 9 x 4 RLE8 source over a table of black and red: row 0 a run of 5 red, then 4 absolute
// pixels red, black, red, red; row 1 skipped by a move 3 right and 1 up, then a run of 2 red in
// row 2 from x = 3; row 3 a run of 9 black: 10 red pixels in all, the pixels moved past unset.
Bytes run_length_source() {
    const Bytes stream = {5, 1, 0, 4, 1, 0, 1, 1, 0, 0, 0, 2, 3, 1, 2, 1, 0, 0, 9, 0, 0, 1};
    const uint32_t offset = 14 + 40 + 8;
    Bytes bytes(offset);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, static_cast<uint32_t>(offset + stream.size()), 4);
    put_le(bytes, 10, offset, 4);
    put_le(bytes, 14, 40, 4);
    put_le(bytes, 18, 9, 4);
    put_le(bytes, 22, 4, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, 28, 8, 2);
    put_le(bytes, 30, 1, 4);
    put_le(bytes, 46, 2, 4);
    put_le(bytes, 58, 0x00FF0000, 4);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

// One pair and the colour painted: the count is the model's, whatever road the run takes.
struct CountCase {
    const char* name;
    Bytes source;
    Bytes target;
    std::array<int, 3> colour = {255, 0, 0};
    uint64_t at_least = 1; // a count the case must reach, so that it tests a count at all
};

void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.name;
}

ModelSpec palette_spec(uint32_t width, uint32_t height, uint32_t depth, uint32_t seed) {
    ModelSpec spec;
    spec.width = width;
    spec.height = height;
    spec.depth = depth;
    spec.seed = seed;
    spec.table = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {255, 0, 0}};
    spec.values = {0, 1, 2, 3};
    return spec;
}

std::vector<CountCase> count_cases() {
    ModelSpec sixteen;
    sixteen.width = 40;
    sixteen.height = 30;
    sixteen.depth = 16;
    sixteen.seed = 5;
    sixteen.values = {0x7C00, 0x001F, 0x0000};
    return {
        {"direct_pair", make_bmp(bmp_spec(300, 200, 24, 1)).bytes,
         make_bmp(bmp_spec(300, 200, 32, 2)).bytes},
        // Only the overlap counts: a wider and lower source, and a taller and narrower target.
        {"overlap_only", make_bmp(bmp_spec(500, 120, 24, 3)).bytes,
         make_bmp(bmp_spec(210, 330, 24, 4)).bytes},
        // Two table entries of the colour, both counted; an 8-bit source, and a 4-bit one onto a
        // 2-bit target.
        {"palette_source", model_write(palette_spec(77, 45, 8, 6)),
         make_bmp(bmp_spec(70, 50, 24, 7)).bytes},
        {"palette_onto_palette", model_write(palette_spec(61, 33, 4, 8)),
         model_write(palette_spec(64, 30, 2, 9))},
        {"sixteen_bit_source", model_write(sixteen), make_bmp(bmp_spec(40, 30, 32, 10)).bytes},
        {"run_length_source",
         run_length_source(),
         make_bmp(bmp_spec(9, 4, 24, 11)).bytes,
         {255, 0, 0},
         8},
        {"no_match",
         make_bmp(bmp_spec(30, 20, 24, 12)).bytes,
         make_bmp(bmp_spec(30, 20, 24, 13)).bytes,
         {1, 2, 3},
         0},
        {"colour_out_of_range",
         make_bmp(bmp_spec(30, 20, 24, 14)).bytes,
         make_bmp(bmp_spec(30, 20, 24, 15)).bytes,
         {256, 0, 0},
         0},
    };
}

class Counted : public testing::TestWithParam<CountCase> {};

TEST_P(Counted, ThePixelsPaintedAreTheSourcesPixelsOfTheColourInsideTheTarget) {
    const CountCase& c = GetParam();
    const ThreadSetting one_thread("1");
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), c.source);
    write_file(directory.file("t.bmp"), c.target);
    // A value outside 0 .. 255 matches nothing: the output is the target.
    const bool in_range = std::all_of(c.colour.begin(), c.colour.end(),
                                      [](int value) { return value >= 0 && value <= 255; });
    const Rgb rgb{static_cast<uint8_t>(c.colour[0]), static_cast<uint8_t>(c.colour[1]),
                  static_cast<uint8_t>(c.colour[2])};
    const uint64_t matches = in_range ? model_matches(c.source, c.target, rgb) : 0;
    EXPECT_GE(matches, c.at_least);
    const std::vector<std::string> colour = {
        std::to_string(c.colour[0]), std::to_string(c.colour[1]), std::to_string(c.colour[2])};
    // A new file; then the source's own file, overwritten through a second name, which the
    // mask of the whole source paints.
    const RunResult result = run_tool(verbose(arguments(
        directory.file("s.bmp"), directory.file("t.bmp"), directory.file("o.bmp"), colour)));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, success_line(matches, "a new file", 1));
    const std::optional<Bytes> expected =
        in_range ? model_transfer(model_read(c.source), model_read(c.target), rgb) : c.target;
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(read_file(directory.file("o.bmp")), *expected);
    ASSERT_EQ(link(directory.file("s.bmp").c_str(), directory.file("s2.bmp").c_str()), 0);
    const RunResult onto_source = run_tool(verbose(arguments(
        directory.file("s.bmp"), directory.file("t.bmp"), directory.file("s.bmp"), colour)));
    EXPECT_EQ(onto_source.exit_status, 0);
    EXPECT_EQ(onto_source.err, success_line(matches, "an overwrite in place", 1));
    EXPECT_EQ(read_file(directory.file("s.bmp")), *expected);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Counted, testing::ValuesIn(count_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Four threads where the image has the work for them, lowered to the CPUs the process may use;
// the count is the same.
TEST(Verbose, TheThreadsAreThoseTheRunUsed) {
    const ThreadSetting four_threads("4");
    // 2000 x 1100 pixels of 32 bits: more than eight pieces of a megabyte.
    const FilePair pair(bmp_spec(2000, 1100, 24, 16), bmp_spec(2000, 1100, 32, 17));
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const uint32_t threads = std::min(4, CPU_COUNT(&allowed));
    const RunResult result = run_tool(verbose(pair.arguments(pair.directory.file("o.bmp"))));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, success_line(model_matches(pair.source.bytes, pair.target.bytes, red),
                                       "a new file", threads));
    EXPECT_EQ(read_file(pair.directory.file("o.bmp")), pair.expected);
}

// Each line goes out in one write, so that runs side by side on one standard error (xargs -P)
// never mix their lines: a failure that names a long path, and a success.
TEST(Verbose, EachLineIsOneWrite) {
    SKIP_WITHOUT_STRACE();
    const FilePair pair;
    const ScratchDirectory traces;
    const std::string log = traces.file("trace");
    const std::string missing = pair.directory.file(std::string(200, 'm') + ".bmp");
    const std::vector<std::vector<std::string>> runs = {
        verbose(arguments(pair.source_path, missing, pair.directory.file("o1.bmp"))),
        verbose(pair.arguments(pair.directory.file("o2.bmp")))};
    for (const std::vector<std::string>& words : runs) {
        const RunResult result = run_traced({"-e", "trace=write,writev"}, words, log);
        const std::string trace = text_of(log);
        size_t writes = 0;
        for (const char* call : {"write(2, ", "writev(2, "})
            for (size_t at = trace.find(call); at != std::string::npos;
                 at = trace.find(call, at + 1))
                ++writes;
        EXPECT_EQ(writes, 1u) << trace;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

// ---- The option ----

// --verbose is an option only as the first argument: a file of that name is ./--verbose, or the
// first path after a leading --verbose.
TEST(Verbose, AFileNamedVerboseIsReachedAfterTheOptionOrAsDotSlash) {
    const ThreadSetting one_thread("1");
    const FilePair pair;
    ASSERT_EQ(std::rename(pair.source_path.c_str(), pair.directory.file("--verbose").c_str()), 0);
    const std::string folder = pair.directory.path;
    const auto in_folder = [folder] {
        if (chdir(folder.c_str()) != 0)
            _exit(125);
    };
    const uint64_t matches = model_matches(pair.source.bytes, pair.target.bytes, red);
    const RunResult named =
        run_tool({"--verbose", "--verbose", "t.bmp", "o1.bmp", "255", "0", "0"}, in_folder);
    EXPECT_EQ(named.exit_status, 0);
    EXPECT_EQ(named.err, success_line(matches, "a new file", 1));
    EXPECT_EQ(read_file(pair.directory.file("o1.bmp")), pair.expected);
    expect_success(run_tool({"./--verbose", "t.bmp", "o2.bmp", "255", "0", "0"}, in_folder));
    EXPECT_EQ(read_file(pair.directory.file("o2.bmp")), pair.expected);
    const RunResult dotted =
        run_tool({"--verbose", "./--verbose", "t.bmp", "o3.bmp", "255", "0", "0"}, in_folder);
    EXPECT_EQ(dotted.err, success_line(matches, "a new file", 1));
    EXPECT_EQ(read_file(pair.directory.file("o3.bmp")), pair.expected);
    // Alone before five words, it leaves too few for a run; later, it is a path like any other.
    expect_failure(run_tool({"--verbose", "t.bmp", "o4.bmp", "255", "0", "0"}, in_folder),
                   "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE");
    const RunResult as_target =
        run_tool({"--verbose", "t.bmp", "--verbose", "o5.bmp", "255", "0", "0"}, in_folder);
    EXPECT_EQ(as_target.err, success_line(model_matches(pair.target.bytes, pair.source.bytes, red),
                                          "a new file", 1));
    EXPECT_EQ(read_file(pair.directory.file("o5.bmp")),
              expected_transfer(pair.target, pair.source, red));
    expect_failure(run_tool({"--help", "--verbose"}),
                   "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE");
    EXPECT_FALSE(file_exists(pair.directory.file("o4.bmp")));
}

TEST(Verbose, HelpNamesTheOption) {
    const RunResult result = run_tool({"--help"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(result.out.find("--verbose  as the first argument"), std::string::npos);
}

// A standard descriptor that was closed is refused as the output, naming it.
TEST(Verbose, AClosedStandardOutputIsNamedAsTheOutput) {
    const FilePair pair;
    const RunResult result = run_tool(verbose(pair.arguments("/dev/stdout")), [] { close(1); });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "colour-transfer: output '/dev/stdout': Error opening file: Bad file "
                          "descriptor\n");
}

} // namespace
