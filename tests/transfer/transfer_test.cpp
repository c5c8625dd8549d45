// Unit tests of the transfer: argument conversion and the paint walk.
#include "base/threads.h"
#include "command.h"
#include "kernels/cpu_dispatch.h"
#include "kernels/kernel_table.h"
#include "platform/platform.h"
#include "record/record_codec.h"
#include "record_paint.h"
#include "test_support.h"
#include "transfer/transfer_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/uio.h>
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
    if (cpus < 2)
        GTEST_SKIP() << "needs 2 CPUs; the process may use " << cpus;
    EXPECT_EQ(band_count(1000, plenty), std::min(cpus, automatic_thread_cap));
    EXPECT_EQ(band_count(1000, plenty, 1), 1u);
    EXPECT_EQ(band_count(1000, plenty, 3), std::min(cpus, 3u));
    EXPECT_EQ(band_count(2, plenty, 3), 2u);
    EXPECT_EQ(band_count(1000, min_bytes_per_band - 1, 3), 1u);
    {
        const ThreadCount set(cpus);
        EXPECT_EQ(band_count(1000, plenty, 1), cpus);
    }
    const ThreadCount one(1);
    EXPECT_EQ(band_count(1000, plenty, 3), 1u);
}

#if defined(__linux__)
// A descriptor closed however the test ends.
struct OpenFile {
    int fd;
    explicit OpenFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0)
            close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// The probe that tells a warm run from a cold one: a file just written and read is in memory,
// and once written back and dropped from it (POSIX_FADV_DONTNEED) it is not.
TEST(PageCacheProbe, TellsAFileInMemoryFromOneDroppedFromIt) {
    SKIP_ON_POSIX_PLATFORM("read that may not wait (RWF_NOWAIT)");
    ScratchDirectory directory;
    const std::string path = directory.file("f");
    const uint64_t middle = uint64_t{2} << 20;
    write_file(path, std::vector<uint8_t>(2 * middle, 7));
    const OpenFile file(path);
    ASSERT_GE(file.fd, 0);
    uint8_t byte = 0;
    struct iovec vector = {&byte, 1};
    if (preadv2(file.fd, &vector, 1, static_cast<off_t>(middle), RWF_NOWAIT) != 1 &&
        errno != EAGAIN)
        GTEST_SKIP() << "reads that may not wait are refused here: " << std::strerror(errno);
    // Both are the kernel's to keep or drop at any moment: under other load a page just read may
    // be evicted, and one that another reference holds is not dropped; so each is tried again.
    bool seen_cached = false;
    for (int attempt = 0; attempt < 10 && !seen_cached; ++attempt) {
        ASSERT_EQ(pread(file.fd, &byte, 1, static_cast<off_t>(middle)), 1);
        seen_cached = os_is_cached(file.fd, middle);
    }
    EXPECT_TRUE(seen_cached);
    struct statfs system {};
    ASSERT_EQ(fstatfs(file.fd, &system), 0);
    if (system.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "tmpfs keeps a file in memory whatever is dropped";
    bool seen_dropped = false;
    for (int attempt = 0; attempt < 10 && !seen_dropped; ++attempt) {
        if (attempt != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(fsync(file.fd), 0);
        ASSERT_EQ(posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        seen_dropped = !os_is_cached(file.fd, middle);
    }
    EXPECT_TRUE(seen_dropped);
}

enum class ThreadChoiceOutput { new_file, replaced_target, overwritten_target };

struct ThreadChoiceCase {
    const char* name;
    uint16_t depth;
    uint32_t set_threads; // 0 is automatic
    ThreadChoiceOutput output;
    bool sparse_target; // a hole punched in the target's pixel array
    uint32_t bands;     // expected
};

void PrintTo(const ThreadChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class ThreadChoice : public testing::TestWithParam<ThreadChoiceCase> {};

// On ext4, whose writers spin on the file's lock, a warm 24-bit pair written whole (a new file,
// or a replacement of the target) runs three bands where four CPUs are free. A palette pair, an
// overwrite of the target (which has another link) and a sparse target, whose outputs take only
// what painting changes and the target's data, and a set count, keep theirs.
TEST_P(ThreadChoice, ThreeBandsOnlyWhereTheWriteStreamBoundsTheRun) {
    SKIP_ON_POSIX_PLATFORM("file system type (statfs)");
    const ThreadChoiceCase& c = GetParam();
    const ThreadCount automatic(0);
    if (band_count(1000, uint64_t{1} << 32) < automatic_thread_cap)
        GTEST_SKIP() << "needs " << automatic_thread_cap << " CPUs";
    ScratchDirectory directory;
    struct statfs system {};
    ASSERT_EQ(statfs(directory.path.c_str(), &system), 0);
    if (system.f_type != EXT4_SUPER_MAGIC)
        GTEST_SKIP() << "the scratch folder is not on ext4: " << directory.path;
    // 36 MB of pixels at 24 bits, 12 MB at 8: either is enough work for four bands. Black, and
    // written out, so that neither file has holes.
    const std::string source = directory.file("s.bmp");
    const std::string target = directory.file("t.bmp");
    Bytes bytes = write_sparse_bmp(source, 4000, 3000, c.depth);
    bytes.resize(std::filesystem::file_size(source), 0);
    write_file(source, bytes);
    write_file(target, bytes);
    if (c.sparse_target) {
        const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int punched =
            fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4 << 20, 4 << 20);
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(punched, 0) << std::strerror(errno);
    }
    if (c.output == ThreadChoiceOutput::overwritten_target) {
        ASSERT_EQ(link(target.c_str(), directory.file("other link").c_str()), 0);
    }
    const std::string output =
        c.output == ThreadChoiceOutput::new_file ? directory.file("o.bmp") : target;
    const ThreadCount set(c.set_threads);
    ASSERT_EQ(bitmap_transfer_colour(source.c_str(), target.c_str(), output.c_str(), 255, 0, 0),
              BITMAP_OK);
    EXPECT_EQ(transfer_last_band_count(), c.bands);
}

INSTANTIATE_TEST_SUITE_P(
    Ext4, ThreadChoice,
    testing::Values(
        ThreadChoiceCase{"24-bit, a new output", 24, 0, ThreadChoiceOutput::new_file, false, 3},
        ThreadChoiceCase{"24-bit, the target replaced", 24, 0, ThreadChoiceOutput::replaced_target,
                         false, 3},
        ThreadChoiceCase{"8-bit, a new output", 8, 0, ThreadChoiceOutput::new_file, false, 4},
        ThreadChoiceCase{"24-bit, the target overwritten", 24, 0,
                         ThreadChoiceOutput::overwritten_target, false, 4},
        ThreadChoiceCase{"24-bit, a sparse target", 24, 0, ThreadChoiceOutput::new_file, true, 4},
        ThreadChoiceCase{"24-bit, four threads set", 24, 4, ThreadChoiceOutput::new_file, false,
                         4}));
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

// The kernels of this process: those COLOUR_TRANSFER_KERNELS names where this processor runs
// them (CTest runs this under each value), else the fastest it runs, which the compiler's
// run-time support tells on x86-64; and the table that every caller looks up is theirs.
TEST(ProcessorDispatch, TheVariablesChoiceIsTakenWhereThisProcessorRunsIt) {
    std::string fastest = "portable";
#if defined(__x86_64__)
    __builtin_cpu_init();
    fastest = __builtin_cpu_supports("avx2") ? "avx2" : "baseline";
#endif
    const char* set = std::getenv("COLOUR_TRANSFER_KERNELS");
    const std::string wanted = set == nullptr ? "" : set;
    std::string expected = fastest;
    for (const KernelChoice choice : all_kernel_choices)
        if (wanted == kernel_choice_name(choice) && kernel_choice_runs_here(choice))
            expected = wanted;
    EXPECT_EQ(chosen_kernels_name(), expected);
    EXPECT_EQ(kernel_choice_name(chosen_kernels()), expected);
    EXPECT_EQ(&kernels(), &kernel_table(chosen_kernels()));
    for (const KernelChoice choice : all_kernel_choices)
        if (kernel_choice_runs_here(choice)) {
            EXPECT_EQ(kernel_table(choice).choice, choice) << kernel_choice_name(choice);
        }
        // Off x86-64 only the plain loops run; on it, the baseline always does.
#if defined(__x86_64__)
    EXPECT_TRUE(kernel_choice_runs_here(KernelChoice::baseline));
#else
    EXPECT_FALSE(kernel_choice_runs_here(KernelChoice::baseline));
    EXPECT_FALSE(kernel_choice_runs_here(KernelChoice::avx2));
#endif
    EXPECT_TRUE(kernel_choice_runs_here(KernelChoice::portable));
}

} // namespace
