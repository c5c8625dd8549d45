// The command as a process when it fails: its usage, every refusal of an input in the order of the
// checks, failing outputs; one line on standard error, exit status 1, and the output path as it
// was.
#include "kernels/cpu_dispatch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <string>

#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const Rgb red{255, 0, 0};

// The same run under --verbose.
std::vector<std::string> verbose(std::vector<std::string> words) {
    words.insert(words.begin(), "--verbose");
    return words;
}

// ---- Failures: one line, status 1, and the output path as it was ----

TEST(Usage, FewerThanSixArgumentsPrintsTheUsageLine) {
    for (size_t count = 0; count < 6; ++count) {
        const std::vector<std::string> some(count, "x");
        expect_failure(run_tool(some),
                       "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE");
    }
}

TEST(Usage, HelpAloneDescribesTheCommandOnStandardOutput) {
    const RunResult result = run_tool({"--help"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(
                  "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE\n", 0),
              0u);
    for (const char* part : {"SOURCE ", "TARGET ", "OUTPUT ", "RED ", "GREEN ", "BLUE ",
                             "Exit status", "man colour-transfer"})
        EXPECT_NE(result.out.find(part), std::string::npos) << part;
    // The depths read: every one for the source, run-length streams for the source alone.
    const size_t source = result.out.find("  SOURCE ");
    const size_t target = result.out.find("  TARGET ");
    const size_t output = result.out.find("  OUTPUT ");
    ASSERT_TRUE(source < target && target < output);
    const std::string source_text = result.out.substr(source, target - source);
    const std::string target_text = result.out.substr(target, output - target);
    for (const std::string* text : {&source_text, &target_text})
        EXPECT_NE(text->find("1, 2, 4, 8, 16, 24 or 32 bits"), std::string::npos) << *text;
    EXPECT_NE(source_text.find("RLE8, RLE4"), std::string::npos) << source_text;
    EXPECT_NE(target_text.find("not run-length"), std::string::npos) << target_text;
}

TEST(Usage, VersionAloneGivesTheProjectVersion) {
    const RunResult result = run_tool({"--version"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, std::string("colour-transfer ") + PROJECT_VERSION + "\n");
}

TEST(Usage, HelpOrVersionAmongOtherArgumentsAreNotOptions) {
    expect_failure(run_tool({"--help", "x"}),
                   "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE");
    expect_failure(run_tool({"x", "--version"}),
                   "Usage: colour-transfer [--verbose] SOURCE TARGET OUTPUT RED GREEN BLUE");
}

TEST(Usage, HelpThatCannotBeWrittenIsAnError) {
    const pid_t child = spawn_tool({"--help"}, {}, "/dev/full", "/dev/null");
    EXPECT_EQ(wait_tool(child).exit_status, 1);
}

// ---- COLOUR_TRANSFER_KERNELS ----

std::function<void()> with_kernels(const std::string& name) {
    return [name] { setenv("COLOUR_TRANSFER_KERNELS", name.c_str(), 1); };
}

// A name that is none of the three, as written: refused before any file is opened, so that the
// missing source is never reported, and no output is made from valid inputs either.
TEST(Kernels, AnUnknownNameIsRefusedBeforeAnyFileIsOpened) {
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(3, 3, 24, 72)).bytes);
    for (const char* name : {"avx512", "AVX2", "sse2", "portable ", "auto", "avx2,baseline", "0"}) {
        SCOPED_TRACE(name);
        const std::string message = std::string("Unsupported kernels: ") + name;
        expect_failure(run_tool(arguments(directory.file("missing.bmp"),
                                          directory.file("missing.bmp"), directory.file("o.bmp")),
                                with_kernels(name)),
                       message);
        expect_failure(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"),
                                          directory.file("o.bmp")),
                                with_kernels(name)),
                       message);
        // Before the arguments are counted too.
        expect_failure(run_tool({"s.bmp"}, with_kernels(name)), message);
    }
    EXPECT_EQ(directory.list(), std::vector<std::string>{"s.bmp"});
}

// Kernels that this processor cannot run are refused by the command, which the library would
// have replaced with its own choice.
TEST(Kernels, ANameThisProcessorCannotRunIsRefused) {
    std::vector<std::string> not_here;
    for (const KernelChoice choice : all_kernel_choices)
        if (!kernel_choice_runs_here(choice))
            not_here.emplace_back(kernel_choice_name(choice));
    if (not_here.empty())
        GTEST_SKIP() << "this processor runs every choice of kernels: portable, baseline and avx2";
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(3, 3, 24, 73)).bytes);
    for (const std::string& name : not_here) {
        expect_failure(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"),
                                          directory.file("o.bmp")),
                                with_kernels(name)),
                       "Unsupported kernels: " + name);
    }
    EXPECT_EQ(directory.list(), std::vector<std::string>{"s.bmp"});
}

struct WriteFailureCase {
    const char* name;
    std::string output; // relative names are inside the scratch directory
    std::string message;
    std::string verbose_message; // after "colour-transfer: output 'PATH': ", under --verbose
};

void PrintTo(const WriteFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class WriteFailure : public testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailure, ReportsAndLeavesNothingBehind) {
    ScratchDirectory directory;
    ASSERT_EQ(mkdir(directory.file("folder").c_str(), 0755), 0);
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(3, 3, 24, 70)).bytes);
    const std::string& output = GetParam().output;
    const std::string path = output[0] == '/' ? output : directory.file(output);
    expect_failure(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"), path,
                                      colour_arguments(red))),
                   GetParam().message);
    expect_failure(run_tool(verbose(arguments(directory.file("s.bmp"), directory.file("s.bmp"),
                                              path, colour_arguments(red)))),
                   "colour-transfer: output '" + path + "': " + GetParam().verbose_message);
    EXPECT_EQ(directory.list(), (std::vector<std::string>{"folder", "s.bmp"}));
}

TEST(Output, AnEmptyNameIsNoFile) {
    ScratchDirectory directory;
    write_file(directory.file("s.bmp"), make_bmp(bmp_spec(3, 3, 24, 71)).bytes);
    expect_failure(run_tool(arguments(directory.file("s.bmp"), directory.file("s.bmp"), "",
                                      colour_arguments(red))),
                   "Error opening file: No such file or directory");
    EXPECT_EQ(directory.list(), std::vector<std::string>{"s.bmp"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailure,
    // Under --verbose a write failure gives the system's reason too.
    testing::Values(
        WriteFailureCase{"full_device", "/dev/full", "There was a problem writing the file",
                         "There was a problem writing the file: No space left on device"},
        WriteFailureCase{"missing_directory", "no/such/out.bmp",
                         "Error opening file: No such file or directory",
                         "Error opening file: No such file or directory"},
        WriteFailureCase{"directory", "folder", "Error opening file: Is a directory",
                         "Error opening file: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case makes a bad input; the run must report it with one line and status 1, and leave
// the output path as it was.
struct LoadFailureCase {
    std::string name;
    std::function<void(const std::string& path)> make_input;
    std::string message;
};

Bytes valid_bytes() {
    return make_bmp(bmp_spec(4, 3, 24, 80)).bytes;
}

std::function<void(const std::string&)> with_bytes(const Bytes& bytes) {
    return [bytes](const std::string& path) { write_file(path, bytes); };
}

struct Field {
    size_t at;
    uint32_t value;
    int count;
};

// A valid file (4 x 3 pixels, 24 bits, 90 bytes, pixels from byte 54) with fields overwritten.
std::function<void(const std::string&)> with_fields(std::initializer_list<Field> fields) {
    Bytes bytes = valid_bytes();
    for (const Field& field : fields)
        put_le(bytes, field.at, field.value, field.count);
    return with_bytes(bytes);
}

std::function<void(const std::string&)> with_field(size_t at, uint32_t value, int count) {
    return with_fields({{at, value, count}});
}

// A listening Unix socket at `path`, left in place after the descriptor is closed.
void make_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

constexpr size_t offset_field = 10;
constexpr size_t header_size_field = 14;
constexpr size_t width_field = 18;
constexpr size_t height_field = 22;
constexpr size_t depth_field = 28;

std::vector<LoadFailureCase> load_failure_cases() {
    const Bytes valid = valid_bytes();
    const std::string dimensions = "Invalid file dimensions";
    const std::string truncated = "Truncated pixel array";
    std::vector<LoadFailureCase> cases = {
        {"missing", [](const std::string&) {}, "Error opening file: No such file or directory"},
        {"directory", [](const std::string& path) { mkdir(path.c_str(), 0755); },
         "Error opening file: Is a directory"},
        {"fifo", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
         "There was a problem reading the file"},
        {"socket", make_socket, "There was a problem reading the file"},
        {"empty", with_bytes({}), "Invalid file type"},
        {"one_byte", with_bytes({'B'}), "Invalid file type"},
        {"signature_reversed", with_field(0, 'M' | 'B' << 8, 2), "Invalid file type"},
        {"signature_only", with_bytes({'B', 'M'}), "Invalid file header"},
        {"header_29_bytes", with_bytes(Bytes(valid.begin(), valid.begin() + 29)),
         "Invalid file header"},
        // A negative height stores the rows top-down; -2^31 has no positive count.
        {"height_minus_2_31", with_field(height_field, 0x80000000, 4), dimensions},
        {"top_down_one_row_short", with_field(height_field, static_cast<uint32_t>(-4), 4),
         truncated},
        {"header_size_field_cut", with_bytes(Bytes(valid.begin(), valid.begin() + 17)),
         "Invalid file header"},
        {"header_size_0", with_field(header_size_field, 0, 4), "Invalid file header"},
        {"header_size_11", with_field(header_size_field, 11, 4), "Invalid file header"},
        {"header_size_13", with_field(header_size_field, 13, 4), "Invalid file header"},
        {"header_size_15", with_field(header_size_field, 15, 4), "Invalid file header"},
        {"core_header_25_bytes", with_bytes([] {
             Bytes bytes = valid_bytes();
             put_le(bytes, header_size_field, 12, 4);
             bytes.resize(25);
             return bytes;
         }()),
         "Invalid file header"},
        {"core_header_depth_9", with_fields({{header_size_field, 12, 4}, {24, 9, 2}}),
         "Invalid file depth"},
        {"core_header_depth_64", with_fields({{header_size_field, 12, 4}, {24, 64, 2}}),
         "Invalid file depth"},
        // The command streams, so only the file bounds the pixel count (the record's own limits
        // are tested with the record).
        {"height_0x7FFFFFFF", with_field(height_field, 0x7FFFFFFF, 4), truncated},
        {"width_0x7FFFFFFF", with_field(width_field, 0x7FFFFFFF, 4), dimensions},
        {"width_0xFFFFFFFF", with_field(width_field, 0xFFFFFFFF, 4), dimensions},
        // width * height = 2^30, past what the record's buffer can hold.
        {"buffer_just_past_32_bits",
         with_fields({{width_field, 32768, 4}, {height_field, 32768, 4}}), truncated},
        {"buffer_just_within_32_bits",
         with_fields({{width_field, 32767, 4}, {height_field, 32768, 4}}), truncated},
        {"huge_pixel_count", with_field(height_field, 0x40000000, 4), truncated},
        // 24 * width + 31 just past and just within 2^31 - 1.
        {"row_bits_just_past_int32_24",
         with_fields({{width_field, 89478485, 4}, {height_field, 1, 4}}), dimensions},
        {"row_bits_just_within_int32_24",
         with_fields({{width_field, 89478484, 4}, {height_field, 1, 4}}), truncated},
        {"row_bits_just_past_int32_32",
         with_fields({{depth_field, 32, 2}, {width_field, 67108864, 4}, {height_field, 1, 4}}),
         dimensions},
        {"row_bits_just_within_int32_32",
         with_fields({{depth_field, 32, 2}, {width_field, 67108863, 4}, {height_field, 1, 4}}),
         truncated},
        {"pixel_array_one_byte_short", with_bytes(Bytes(valid.begin(), valid.end() - 1)),
         truncated},
        {"pixel_array_ends_one_byte_past", with_field(offset_field, 55, 4), truncated},
        {"pixel_offset_at_end", with_field(offset_field, 90, 4), truncated},
        {"pixel_offset_past_end", with_field(offset_field, 91, 4), truncated},
        {"pixel_offset_0xFFFFFFFF", with_field(offset_field, 0xFFFFFFFF, 4), truncated},
        {"last_row_past_end_many_rows", with_field(height_field, 4, 4), truncated},
        {"thirty_bytes_one_pixel", with_bytes([] {
             Bytes bytes = valid_bytes();
             bytes.resize(30);
             put_le(bytes, width_field, 1, 4);
             put_le(bytes, height_field, 1, 4);
             return bytes;
         }()),
         truncated},
    };
    // 1, 2, 4, 8 and 16 bits are read too (depth_test.cpp).
    for (uint32_t depth : {0u, 3u, 5u, 7u, 9u, 15u, 17u, 23u, 25u, 33u, 48u, 64u, 65535u})
        cases.push_back({"depth_" + std::to_string(depth), with_field(depth_field, depth, 2),
                         "Invalid file depth"});
    return cases;
}

void PrintTo(const LoadFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadFailure : public testing::TestWithParam<LoadFailureCase> {};

TEST_P(LoadFailure, AsSourceOrTargetIsReportedAndNoOutputIsWritten) {
    const LoadFailureCase& c = GetParam();
    if (c.name == std::string("socket"))
        SKIP_FOR_WINDOWS_TOOL("Unix sockets among its files");
    ScratchDirectory directory;
    write_file(directory.file("good.bmp"), valid_bytes());
    c.make_input(directory.file("bad.bmp"));
    const std::string out = directory.file("out.bmp");
    // As the source, as the target, and as the target with an existing output, which is left as
    // it was.
    // Under --verbose, the line names the bad file's role and path instead.
    for (const bool bad_source : {true, false}) {
        const std::string source = directory.file(bad_source ? "bad.bmp" : "good.bmp");
        const std::string target = directory.file(bad_source ? "good.bmp" : "bad.bmp");
        expect_failure(run_tool(arguments(source, target, out, colour_arguments(red))), c.message);
        expect_failure(run_tool(verbose(arguments(source, target, out, colour_arguments(red)))),
                       std::string("colour-transfer: ") + (bad_source ? "source '" : "target '") +
                           directory.file("bad.bmp") + "': " + c.message);
    }
    EXPECT_FALSE(file_exists(out));
    write_file(out, {'k', 'e', 'e', 'p'});
    expect_failure(run_tool(arguments(directory.file("good.bmp"), directory.file("bad.bmp"), out,
                                      colour_arguments(red))),
                   c.message);
    EXPECT_EQ(read_file(out), (Bytes{'k', 'e', 'e', 'p'}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadFailure, testing::ValuesIn(load_failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Paint, HeaderFieldsThatAreNotReadChangeNothing) {
    ScratchDirectory directory;
    // A file size field that lies, and a 30-byte file whose one pixel sits inside the header.
    BmpImage lying = make_bmp(bmp_spec(4, 3, 24, 82));
    put_le(lying.bytes, 2, 12345678, 4);
    Bytes thirty = valid_bytes();
    thirty.resize(30);
    put_le(thirty, width_field, 1, 4);
    put_le(thirty, height_field, 1, 4);
    put_le(thirty, offset_field, 27, 4);
    write_file(directory.file("lying.bmp"), lying.bytes);
    write_file(directory.file("thirty.bmp"), thirty);
    for (const char* name : {"lying.bmp", "thirty.bmp"}) {
        expect_success(run_tool(arguments(directory.file(name), directory.file(name),
                                          directory.file("out.bmp"), colour_arguments({1, 2, 3}))));
        EXPECT_EQ(read_file(directory.file("out.bmp")), read_file(directory.file(name))) << name;
    }
}

TEST(LoadFailure, TheSourceIsReportedBeforeTheTargetIsOpened) {
    ScratchDirectory directory;
    write_file(directory.file("bad_type.bmp"), {'M', 'B', 0, 0});
    Bytes depth_64 = make_bmp(bmp_spec(2, 2, 24, 81)).bytes;
    put_le(depth_64, depth_field, 64, 2);
    write_file(directory.file("bad_depth.bmp"), depth_64);
    expect_failure(run_tool(arguments(directory.file("bad_type.bmp"), directory.file("missing.bmp"),
                                      directory.file("out.bmp"), colour_arguments(red))),
                   "Invalid file type");
    expect_failure(
        run_tool(arguments(directory.file("bad_depth.bmp"), directory.file("bad_type.bmp"),
                           directory.file("out.bmp"), colour_arguments(red))),
        "Invalid file depth");
    EXPECT_FALSE(file_exists(directory.file("out.bmp")));
}

// A valid file with every problem from check `first` on, in the order of the checks: an
// impossible header size, depth 64, RLE8 compression (of a 24-bit file), bit fields whose green
// mask has 7 bits, height -2^31, and a pixel array one byte short.
Bytes file_with_problems_from(size_t first) {
    Bytes bytes = valid_bytes();
    if (first <= 0)
        put_le(bytes, header_size_field, 13, 4);
    if (first <= 1)
        put_le(bytes, depth_field, 64, 2);
    if (first <= 2)
        put_le(bytes, 30, 1, 4);
    else if (first <= 3) {
        put_le(bytes, 30, 3, 4);
        put_le(bytes, 54, 0x00FF0000, 4);
        put_le(bytes, 58, 0x00007F00, 4);
        put_le(bytes, 62, 0x000000FF, 4);
    }
    if (first <= 4)
        put_le(bytes, height_field, 0x80000000, 4);
    bytes.pop_back();
    return bytes;
}

TEST(LoadFailure, ChecksRunInOrderAndTheFirstFailureIsReported) {
    const char* messages[] = {"Invalid file header",     "Invalid file depth",
                              "Unsupported compression", "Unsupported colour masks",
                              "Invalid file dimensions", "Truncated pixel array"};
    ScratchDirectory directory;
    for (size_t first = 0; first < std::size(messages); ++first) {
        SCOPED_TRACE(messages[first]);
        write_file(directory.file("bad.bmp"), file_with_problems_from(first));
        expect_failure(run_tool(arguments(directory.file("bad.bmp"), directory.file("bad.bmp"),
                                          directory.file("o.bmp"), colour_arguments(red))),
                       messages[first]);
        // RLE8 is no compression of 24-bit pixels.
        expect_failure(
            run_tool(verbose(arguments(directory.file("bad.bmp"), directory.file("bad.bmp"),
                                       directory.file("o.bmp"), colour_arguments(red)))),
            "colour-transfer: source '" + directory.file("bad.bmp") + "': " + messages[first] +
                (first == 2 ? " (a compression this tool does not read)" : ""));
    }
    EXPECT_FALSE(file_exists(directory.file("o.bmp")));
}

// An RLE8 file of 4 x 3 pixels with a table of black and red, whose stream is `stream`.
Bytes run_length_bytes(const Bytes& stream) {
    const uint32_t offset = 14 + 40 + 8;
    Bytes bytes(offset);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put_le(bytes, 2, static_cast<uint32_t>(offset + stream.size()), 4);
    put_le(bytes, offset_field, offset, 4);
    put_le(bytes, header_size_field, 40, 4);
    put_le(bytes, width_field, 4, 4);
    put_le(bytes, height_field, 3, 4);
    put_le(bytes, 26, 1, 2);
    put_le(bytes, depth_field, 8, 2);
    put_le(bytes, 30, 1, 4);
    put_le(bytes, 34, static_cast<uint32_t>(stream.size()), 4);
    put_le(bytes, 46, 2, 4);
    put_le(bytes, 58, 0x00FF0000, 4);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

// Red runs through every row, to the end of the picture.
Bytes whole_stream() {
    return {4, 1, 0, 0, 4, 1, 0, 0, 4, 1, 0, 1};
}

// One pair of inputs (a missing file where a maker is null) and the one line that reports it:
// the first problem in the order of the checks, which is the source opened, its header read and
// a run-length source read through; the target opened and its header checked; the colour out of
// reach of the target; then the output.
// Under --verbose, the line names the file's role ("source", "target" or "output") and path,
// and a cause.
struct OrderCase {
    const char* name;
    std::function<void(const std::string&)> source;
    std::function<void(const std::string&)> target;
    const char* message;
    const char* role;
    const char* cause = "";
    const char* output = "o.bmp";
};

TEST(LoadFailure, EachCheckComesInItsOrder) {
    // A stream whose bytes run out in the first row, with no end-of-picture code.
    const auto short_stream = with_bytes(run_length_bytes({4, 1, 0}));
    const auto not_a_bitmap = with_bytes({'M', 'B', 0, 0});
    const auto run_length_file = [](std::initializer_list<Field> fields) {
        Bytes bytes = run_length_bytes(whole_stream());
        for (const Field& field : fields)
            put_le(bytes, field.at, field.value, field.count);
        return with_bytes(bytes);
    };
    // An uncoded 8-bit target whose second table entry is `entry`: black and green cannot
    // hold the source's red.
    const auto palette_target = [](uint32_t entry) {
        Bytes bytes = run_length_bytes(Bytes(12, 1));
        put_le(bytes, 30, 0, 4);
        put_le(bytes, 58, entry, 4);
        return with_bytes(bytes);
    };
    const auto red_source = with_bytes(run_length_bytes(whole_stream()));
    const std::vector<OrderCase> cases = {
        {"short_source_before_missing_target", short_stream, nullptr, "Truncated pixel array",
         "source"},
        {"short_source_before_target_of_another_type", short_stream, not_a_bitmap,
         "Truncated pixel array", "source"},
        {"missing_target_after_whole_source", red_source, nullptr,
         "Error opening file: No such file or directory", "target"},
        // A run-length target is refused by its compression, which its header check reads before
        // the dimensions and the pixel array.
        {"run_length_target", with_bytes(valid_bytes()), run_length_file({}),
         "Unsupported compression", "target", " (a run-length coded target is not painted)"},
        {"run_length_target_offset_past_end", with_bytes(valid_bytes()),
         run_length_file({{offset_field, 0x10000, 4}}), "Unsupported compression", "target",
         " (a run-length coded target is not painted)"},
        {"run_length_target_width_0x7FFFFFF0", with_bytes(valid_bytes()),
         run_length_file({{width_field, 0x7FFFFFF0, 4}}), "Unsupported compression", "target",
         " (a run-length coded target is not painted)"},
        {"run_length_target_height_minus_2_31", with_bytes(valid_bytes()),
         run_length_file({{height_field, 0x80000000, 4}}), "Unsupported compression", "target",
         " (a run-length coded target is not painted)"},
        // A run-length stream is defined bottom-up only; compression 4 (JPEG) is not read at all.
        {"top_down_run_length_source", run_length_file({{height_field, 0xFFFFFFFD, 4}}),
         with_bytes(valid_bytes()), "Unsupported compression", "source",
         " (a top-down run-length source)"},
        {"jpeg_source", with_field(30, 4, 4), with_bytes(valid_bytes()), "Unsupported compression",
         "source", " (a compression this tool does not read)"},
        {"target_before_colour", red_source, not_a_bitmap, "Invalid file type", "target"},
        {"colour_out_of_reach_before_output", red_source, palette_target(0x0000FF00),
         "Colour not in the target's palette", "target", "", "no/such/o.bmp"},
        {"output_last", red_source, palette_target(0x00FF0000),
         "Error opening file: No such file or directory", "output", "", "no/such/o.bmp"},
    };
    ScratchDirectory directory;
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(directory.file("source.bmp"));
        std::filesystem::remove(directory.file("target.bmp"));
        if (c.source)
            c.source(directory.file("source.bmp"));
        if (c.target)
            c.target(directory.file("target.bmp"));
        const std::vector<std::string> words =
            arguments(directory.file("source.bmp"), directory.file("target.bmp"),
                      directory.file(c.output), colour_arguments(red));
        expect_failure(run_tool(words), c.message);
        const std::string role = c.role;
        const std::string path = directory.file(role == "source"   ? "source.bmp"
                                                : role == "target" ? "target.bmp"
                                                                   : c.output);
        expect_failure(run_tool(verbose(words)),
                       "colour-transfer: " + role + " '" + path + "': " + c.message + c.cause);
    }
    EXPECT_FALSE(file_exists(directory.file("o.bmp")));
}

} // namespace
