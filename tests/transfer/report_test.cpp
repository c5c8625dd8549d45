// bitmap_transfer_colour_report through the C call: every field of a failure and of a success, a
// null report as the plain call, and the blocks that an overwrite of the target's own file
// writes against the blocks at which the file changed, at piece sizes that cut blocks between
// pieces.
#include "colour-transfer/bitmap.h"
#include "test_support.h"
#include "transfer/transfer_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const Rgb red{255, 0, 0};

// The source pixels of red inside the target, by the tests' model of 24- and 32-bit files.
uint64_t red_matches(const BmpImage& source, const BmpImage& target) {
    uint64_t matches = 0;
    for (uint32_t y = 0; y < std::min(source.height, target.height); ++y)
        for (uint32_t x = 0; x < std::min(source.width, target.width); ++x)
            matches += source.rgb(x, y) == red ? 1 : 0;
    return matches;
}

// The 4096-byte blocks at which two files differ, a shorter one's missing bytes as different.
uint64_t differing_blocks(const Bytes& a, const Bytes& b) {
    const size_t size = std::max(a.size(), b.size());
    uint64_t blocks = 0;
    for (size_t start = 0; start < size; start += 4096) {
        const size_t end = std::min(size, start + 4096);
        bool same = end <= a.size() && end <= b.size();
        for (size_t at = start; same && at < end; ++at)
            same = a[at] == b[at];
        blocks += same ? 0 : 1;
    }
    return blocks;
}

BitmapTransferReport filled_with_noise() {
    BitmapTransferReport report;
    std::memset(&report, 0xA5, sizeof report);
    return report;
}

// A failure, and the fields it must give.
struct FailureCase {
    const char* name;
    std::function<void(const FilePair&)> prepare;
    std::string source; // names in the pair's folder
    std::string target;
    std::string output;
    BitmapStatus status;
    BitmapRole role;
    BitmapCause cause;
    int system_error;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// A run-length target: the pair's target with compression 1 at 8 bits.
void run_length_target(const FilePair& pair) {
    Bytes bytes = pair.target.bytes;
    put_le(bytes, 28, 8, 2);
    put_le(bytes, 30, 1, 4);
    write_file(pair.directory.file("rle.bmp"), bytes);
}

class ReportOfAFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ReportOfAFailure, NamesTheFileTheCauseAndTheSystemsReason) {
    const FailureCase& c = GetParam();
    const FilePair pair;
    if (c.prepare)
        c.prepare(pair);
    const std::string source = pair.directory.file(c.source);
    const std::string target = pair.directory.file(c.target);
    const std::string output = pair.directory.file(c.output);
    // errno as a program may hold it from an earlier call, which a failure with no system
    // reason must not report as its own.
    errno = EDOM;
    const BitmapStatus plain =
        bitmap_transfer_colour(source.c_str(), target.c_str(), output.c_str(), 255, 0, 0);
    const int plain_errno = errno;
    BitmapTransferReport report = filled_with_noise();
    errno = EDOM;
    EXPECT_EQ(bitmap_transfer_colour_report(source.c_str(), target.c_str(), output.c_str(), 255, 0,
                                            0, &report),
              c.status);
    EXPECT_EQ(plain, c.status);
    if (c.system_error != 0) {
        EXPECT_EQ(errno, c.system_error);
        EXPECT_EQ(plain_errno, c.system_error);
    }
    EXPECT_EQ(report.failed_role, c.role);
    EXPECT_EQ(report.cause, c.cause);
    EXPECT_EQ(report.system_error, c.system_error);
    EXPECT_EQ(report.pixels_matched, 0u);
    EXPECT_EQ(report.written, BITMAP_WROTE_NOTHING);
    EXPECT_EQ(report.blocks_written, 0u);
    EXPECT_EQ(report.blocks_total, 0u);
    EXPECT_EQ(report.threads, 0u);
    EXPECT_EQ(std::string(report.kernels), processor_kernels());
    EXPECT_FALSE(file_exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportOfAFailure,
    testing::Values(
        FailureCase{"missing_source", nullptr, "missing.bmp", "t.bmp", "o.bmp",
                    BITMAP_ERROR_OPENING_FILE, BITMAP_ROLE_SOURCE, BITMAP_CAUSE_NONE, ENOENT},
        FailureCase{"missing_target", nullptr, "s.bmp", "missing.bmp", "o.bmp",
                    BITMAP_ERROR_OPENING_FILE, BITMAP_ROLE_TARGET, BITMAP_CAUSE_NONE, ENOENT},
        FailureCase{"fifo_source",
                    [](const FilePair& pair) {
                        ASSERT_EQ(mkfifo(pair.directory.file("fifo.bmp").c_str(), 0600), 0);
                    },
                    "fifo.bmp", "t.bmp", "o.bmp", BITMAP_ERROR_READING_FILE, BITMAP_ROLE_SOURCE,
                    BITMAP_CAUSE_NONE, 0},
        FailureCase{"run_length_target", run_length_target, "s.bmp", "rle.bmp", "o.bmp",
                    BITMAP_UNSUPPORTED_COMPRESSION, BITMAP_ROLE_TARGET,
                    BITMAP_CAUSE_RUN_LENGTH_TARGET, 0},
        FailureCase{"output_in_a_missing_folder", nullptr, "s.bmp", "t.bmp", "no/o.bmp",
                    BITMAP_ERROR_OPENING_FILE, BITMAP_ROLE_OUTPUT, BITMAP_CAUSE_NONE, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Report, OfASuccessSaysWhatWasWrittenAndANullReportIsThePlainCall) {
    const FilePair pair;
    const std::string plain_output = pair.directory.file("plain.bmp");
    const std::string output = pair.directory.file("o.bmp");
    ASSERT_EQ(bitmap_transfer_colour_report(pair.source_path.c_str(), pair.target_path.c_str(),
                                            plain_output.c_str(), 255, 0, 0, nullptr),
              BITMAP_OK);
    EXPECT_EQ(read_file(plain_output), pair.expected);
    bitmap_set_thread_count(1);
    for (const BitmapWritten written : {BITMAP_WROTE_NEW_FILE, BITMAP_WROTE_REPLACEMENT}) {
        BitmapTransferReport report = filled_with_noise();
        ASSERT_EQ(bitmap_transfer_colour_report(pair.source_path.c_str(), pair.target_path.c_str(),
                                                output.c_str(), 255, 0, 0, &report),
                  BITMAP_OK);
        EXPECT_EQ(read_file(output), pair.expected);
        EXPECT_EQ(report.failed_role, BITMAP_ROLE_NONE);
        EXPECT_EQ(report.cause, BITMAP_CAUSE_NONE);
        EXPECT_EQ(report.system_error, 0);
        EXPECT_EQ(report.pixels_matched, red_matches(pair.source, pair.target));
        EXPECT_EQ(report.written, written);
        EXPECT_EQ(report.blocks_written, 0u);
        EXPECT_EQ(report.blocks_total, 0u);
        EXPECT_EQ(report.threads, 1u);
        EXPECT_EQ(std::string(report.kernels), processor_kernels());
    }
    bitmap_set_thread_count(0);
}

// Overwriting the target's own file writes only the blocks that painting changed: the blocks at
// which the file now differs from the target as it was, each counted once though two pieces
// wrote parts of it.
TEST(Report, TheBlocksOfAnOverwriteOfTheTargetAreThoseThatChanged) {
    BmpSpec source_spec = bmp_spec(257, 190, 24, 31);
    source_spec.palette = {{0, 0, 255}, {0, 255, 0}};
    BmpImage source = make_bmp(source_spec);
    // Red in a few rows, some apart and some together, and in one column.
    for (const uint32_t y : {3u, 40u, 41u, 42u, 100u, 189u})
        for (uint32_t x = y % 5; x < 257; x += 7)
            source.set_rgb(x, y, red);
    for (uint32_t y = 0; y < 190; y += 3)
        source.set_rgb(128, y, red);
    const BmpImage target = make_bmp(bmp_spec(250, 200, 32, 32));
    const Bytes expected = expected_transfer(source, target, red);
    for (const uint64_t piece_size : {0u, 4099u, 1000u, 300u, 7u})
        for (const uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece_size) + " bytes, threads " +
                         std::to_string(threads));
            ScratchDirectory directory;
            write_file(directory.file("s.bmp"), source.bytes);
            write_file(directory.file("t.bmp"), target.bytes);
            // A second name keeps the target from being replaced.
            ASSERT_EQ(link(directory.file("t.bmp").c_str(), directory.file("t2.bmp").c_str()), 0);
            transfer_set_piece_size(piece_size);
            bitmap_set_thread_count(threads);
            BitmapTransferReport report = filled_with_noise();
            const BitmapStatus status = bitmap_transfer_colour_report(
                directory.file("s.bmp").c_str(), directory.file("t.bmp").c_str(),
                directory.file("t.bmp").c_str(), 255, 0, 0, &report);
            transfer_set_piece_size(0);
            bitmap_set_thread_count(0);
            ASSERT_EQ(status, BITMAP_OK);
            ASSERT_EQ(read_file(directory.file("t.bmp")), expected);
            EXPECT_EQ(report.written, BITMAP_WROTE_OVERWRITE);
            EXPECT_EQ(report.pixels_matched, red_matches(source, target));
            EXPECT_EQ(report.blocks_written, differing_blocks(expected, target.bytes));
            EXPECT_GT(report.blocks_written, 0u);
            EXPECT_EQ(report.blocks_total, (target.bytes.size() + 4095) / 4096);
            EXPECT_GE(report.threads, 1u);
            EXPECT_LE(report.threads, threads);
        }
}

} // namespace
