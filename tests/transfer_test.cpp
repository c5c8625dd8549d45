// Unit tests of the transfer: argument conversion and the paint walk.
#include "command.h"
#include "cpu_dispatch.h"
#include "platform/platform.h"
#include "record_codec.h"
#include "record_paint.h"
#include "test_support.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace {

TEST(ParseColourArgument, FollowsDecimalConversionAndClampsAtTheEndsOfTheRange) {
    const std::pair<const char*, int32_t> cases[] = {
        {"12", 12},
        {"  12", 12},
        {"\t\n\v\f\r 12", 12},
        {"+12", 12},
        {"12abc", 12},
        {"012", 12},
        {"-12", -12},
        {"red", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {" - 3", 0},
        {"0x1F", 0},
        {"255", 255},
        {"256", 256},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        // 2^32 + 255 would wrap to 255 in 32-bit arithmetic.
        {"4294967551", INT32_MAX},
        {"-4294967041", INT32_MIN},
        {"99999999999999999999999999999", INT32_MAX},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_colour_argument(text), expected) << '"' << text << '"';
}

} // namespace

// ---- The fast paths against a plain reference ----
//
// The reference is the walk as first designed: every visitor called through a pointer the
// compiler cannot see through, and the paint walk column by column with the pixel accessors.

namespace {

void (*volatile opaque_decode)(Bitmap*, uint32_t, uint32_t, uint32_t) = decode_channel;
void (*volatile opaque_encode)(Bitmap*, uint32_t, uint32_t, uint32_t) = encode_channel;
void decode_through_pointer(Bitmap* b, uint32_t index, uint32_t position, uint32_t k) {
    opaque_decode(b, index, position, k);
}
void encode_through_pointer(Bitmap* b, uint32_t index, uint32_t position, uint32_t k) {
    opaque_encode(b, index, position, k);
}

void reference_paint(const Bitmap* source, Bitmap* target, Rgb colour) {
    for (uint32_t x = 0; x < bitmap_width(source); ++x)
        for (uint32_t y = 0; y < bitmap_height(source); ++y) {
            Rgb pixel;
            bitmap_get_pixel(source, x, y, &pixel.red, &pixel.green, &pixel.blue);
            if (pixel == colour)
                bitmap_set_pixel(target, x, y, pixel.red, pixel.green, pixel.blue);
        }
}

uint64_t pixel_bytes(const Bitmap* bitmap) {
    return uint64_t{bitmap->width} * bitmap->height * 4;
}

struct FastPathCase {
    uint16_t source_depth;
    uint16_t target_depth;
    uint32_t width;
    uint32_t target_width;
    uint32_t target_height;
    uint32_t threads = 1; // 0 is automatic
};

void PrintTo(const FastPathCase& c, std::ostream* out) {
    *out << c.source_depth << "->" << c.target_depth << " width " << c.width << ", threads "
         << c.threads;
}

class FastPath : public testing::TestWithParam<FastPathCase> {};

// The thread count of the module for the life of a test.
struct ThreadCount {
    explicit ThreadCount(uint32_t count) { bitmap_set_thread_count(count); }
    ~ThreadCount() { bitmap_set_thread_count(0); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;
};

TEST_P(FastPath, GivesTheSameBytesAsTheReferenceWalk) {
    const FastPathCase& c = GetParam();
    const ThreadCount threads(c.threads);
    ScratchDirectory directory;
    BmpSpec source_spec;
    source_spec.width = c.width;
    source_spec.height = 37;
    source_spec.depth = c.source_depth;
    source_spec.seed = c.width;
    BmpSpec target_spec;
    target_spec.width = c.target_width;
    target_spec.height = c.target_height;
    target_spec.depth = c.target_depth;
    target_spec.seed = c.width + 100;
    target_spec.trailing = 3;
    write_file(directory.file("s.bmp"), make_bmp(source_spec).bytes);
    write_file(directory.file("t.bmp"), make_bmp(target_spec).bytes);

    Bitmap* source = bitmap_load(directory.file("s.bmp").c_str());
    Bitmap* fast = bitmap_load(directory.file("t.bmp").c_str());
    Bitmap* reference = bitmap_copy(fast);

    // Decoding: the fast walk's buffer equals the reference walk's, byte for byte.
    std::fill(reference->pixels, reference->pixels + pixel_bytes(reference), uint8_t{0});
    for_each_channel(reference, decode_through_pointer);
    ASSERT_TRUE(std::equal(fast->pixels, fast->pixels + pixel_bytes(fast), reference->pixels));

    const Rgb colour{255, 0, 0};
    paint_matching_pixels(source, fast, colour.red, colour.green, colour.blue);
    reference_paint(source, reference, colour);
    ASSERT_TRUE(std::equal(fast->pixels, fast->pixels + pixel_bytes(fast), reference->pixels));

    for_each_channel(fast, encode_channel);
    for_each_channel(reference, encode_through_pointer);
    EXPECT_TRUE(
        std::equal(fast->file_bytes, fast->file_bytes + fast->file_size, reference->file_bytes));
    bitmap_free(reference);
    bitmap_free(fast);
    bitmap_free(source);
}

std::vector<FastPathCase> fast_path_cases() {
    std::vector<FastPathCase> cases;
    // 37 rows, which no band count of 2 or 3 divides evenly.
    for (uint32_t threads : {1u, 2u, 3u, 0u}) {
        for (uint16_t source_depth : {24, 32})
            for (uint16_t target_depth : {24, 32})
                for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 31u, 33u, 66u, 67u})
                    cases.push_back({source_depth, target_depth, width, width, 37, threads});
        // Targets smaller than the source, one way or both.
        cases.push_back({24, 32, 67, 20, 37, threads});
        cases.push_back({32, 24, 67, 67, 5, threads});
        cases.push_back({24, 24, 66, 9, 3, threads});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllDepthsAndWidths, FastPath, testing::ValuesIn(fast_path_cases()));

// A job's own lower cap bounds only the automatic count: a count that a program or
// COLOUR_TRANSFER_THREADS set is taken as given, within the CPUs. The work sets the count too:
// less than min_bytes_per_band is one band, and there are never more bands than parts.
TEST(BandCount, AJobsCapLowersTheAutomaticCountAndNeverASetOne) {
    const uint64_t plenty = uint64_t{1} << 32;
    const ThreadCount automatic(0);
    const uint32_t cpus = band_count(1000, plenty, max_bands);
    if (cpus < automatic_thread_cap)
        GTEST_SKIP() << "needs " << automatic_thread_cap << " CPUs; the process may use " << cpus;
    EXPECT_EQ(band_count(1000, plenty), automatic_thread_cap);
    EXPECT_EQ(band_count(1000, plenty, 3), 3u);
    EXPECT_EQ(band_count(2, plenty, 3), 2u);
    EXPECT_EQ(band_count(1000, min_bytes_per_band - 1, 3), 1u);
    {
        const ThreadCount set(automatic_thread_cap);
        EXPECT_EQ(band_count(1000, plenty, 3), automatic_thread_cap);
        EXPECT_EQ(band_count(1000, plenty, 1), automatic_thread_cap);
    }
    const ThreadCount one(1);
    EXPECT_EQ(band_count(1000, plenty, 3), 1u);
}

#if defined(__linux__) && !defined(COLOUR_TRANSFER_PLATFORM_POSIX)
// The probe that tells a warm run from a cold one: a file just written and read is in memory,
// and once written back and dropped from it (POSIX_FADV_DONTNEED) it is not. Linux's layer
// only: the POSIX layer has no read that may not wait, and always answers that it cannot tell.
TEST(PageCacheProbe, TellsAFileInMemoryFromOneDroppedFromIt) {
    ScratchDirectory directory;
    const std::string path = directory.file("f");
    const uint64_t middle = uint64_t{2} << 20;
    write_file(path, std::vector<uint8_t>(2 * middle, 7));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(middle)), 1);
    const bool cached = os_is_cached(fd, middle);
    struct statfs system {};
    ASSERT_EQ(fstatfs(fd, &system), 0);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    const bool cached_after_drop = os_is_cached(fd, middle);
    close(fd);
    // These take reads that may not wait (RWF_NOWAIT); others may refuse them.
    const bool takes_the_probe = system.f_type == EXT4_SUPER_MAGIC ||
                                 system.f_type == XFS_SUPER_MAGIC ||
                                 system.f_type == BTRFS_SUPER_MAGIC;
    if (!takes_the_probe && !cached)
        GTEST_SKIP() << "this file system refuses reads that may not wait (RWF_NOWAIT)";
    EXPECT_TRUE(cached);
    if (system.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "tmpfs keeps a file in memory whatever is dropped";
    EXPECT_FALSE(cached_after_drop);
}
#endif

#if defined(__x86_64__)
// The dispatch's own question to the processor, against the compiler's run-time support; and
// the answer it keeps, on the second call, is the one it found.
TEST(ProcessorDispatch, FindsAvx2AsTheCompilersSupportDoes) {
    __builtin_cpu_init();
    const bool has_avx2 = static_cast<bool>(__builtin_cpu_supports("avx2"));
    EXPECT_EQ(processor_has_avx2(), has_avx2);
    EXPECT_EQ(processor_has_avx2(), has_avx2);
}
#endif

} // namespace
