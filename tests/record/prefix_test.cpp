// Every prefix of every valid file, from 0 bytes to the whole file, loaded in-process: each is
// refused with the report for what is missing, or, once the whole pixel array is there, saved
// back unchanged. Through the status-returning calls, so that hundreds of thousands of loads
// take seconds in one process.
#include "colour-transfer/bitmap.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct Outcome {
    bool loaded = false;
    std::string refusal;
    Bytes saved;
};

Outcome load_and_save(const std::string& input, const std::string& output) {
    Outcome outcome;
    Bitmap* bitmap = nullptr;
    if (const BitmapStatus status = bitmap_try_load(input.c_str(), &bitmap)) {
        EXPECT_EQ(bitmap, nullptr);
        outcome.refusal = bitmap_status_text(status);
        return outcome;
    }
    EXPECT_EQ(bitmap_try_save(bitmap, output.c_str()), BITMAP_OK);
    bitmap_free(bitmap);
    outcome.loaded = true;
    outcome.saved = read_file(output);
    return outcome;
}

// What a prefix of a file with a usual (not core) header needs, from its header: where the
// fields end, where the colour masks end (0 without bit fields), and where the last pixel ends.
struct Needs {
    uint64_t masks_end = 0;
    uint64_t pixels_end = 0;
};

Needs needs_of(const Bytes& bytes) {
    const auto field = [&](size_t at, int count) {
        uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | bytes[at + static_cast<size_t>(i)];
        return uint64_t{value};
    };
    Needs needs;
    const uint64_t compression = field(30, 4);
    if (compression == 3 || compression == 6)
        needs.masks_end = field(14, 4) >= 56 || compression == 6 ? 70 : 66;
    const uint64_t width = field(18, 4);
    const int64_t signed_height = static_cast<int32_t>(field(22, 4));
    const uint64_t height =
        static_cast<uint64_t>(signed_height < 0 ? -signed_height : signed_height);
    const uint64_t depth = field(28, 2);
    if (width != 0 && height != 0) {
        needs.pixels_end =
            field(10, 4) + (height - 1) * row_stride(depth, width) + width * depth / 8;
    }
    return needs;
}

// Memory-backed where there is such a file system: every prefix is written and saved once.
std::string fast_scratch_base() {
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "";
}

void check_every_prefix(const Bytes& whole, const std::string& what) {
    ScratchDirectory directory(fast_scratch_base());
    const std::string input = directory.file("prefix.bmp");
    const std::string output = directory.file("out.bmp");
    const Needs needs = needs_of(whole);
    // A file that ends inside the compression field (bytes 30..33) counts as uncompressed.
    const uint64_t end = std::max<uint64_t>({needs.pixels_end, needs.masks_end, 30});
    ASSERT_LE(end, whole.size()) << what;
    for (size_t length = 0; length <= whole.size(); ++length) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        write_file(input, prefix);
        const Outcome outcome = load_and_save(input, output);
        if (length >= end) {
            ASSERT_TRUE(outcome.loaded) << what << ", " << length << " bytes: " << outcome.refusal;
            ASSERT_EQ(outcome.saved, prefix) << what << ", " << length << " bytes";
            continue;
        }
        const bool masks_missing = length >= 34 && length < needs.masks_end;
        const char* expected = length < 2      ? "Invalid file type"
                               : length < 30   ? "Invalid file header"
                               : masks_missing ? "Unsupported colour masks"
                                               : "Truncated pixel array";
        ASSERT_FALSE(outcome.loaded) << what << ", " << length << " bytes";
        ASSERT_EQ(outcome.refusal, expected) << what << ", " << length << " bytes";
    }
}

TEST(EveryPrefix, OfGeneratedFilesOfBothDepthsAndEveryWidthModuloFour) {
    for (uint16_t depth : {24, 32})
        for (uint32_t width : {1u, 2u, 3u, 4u, 5u}) {
            BmpSpec spec = bmp_spec(width, 3, depth, width);
            spec.info_header_size = width % 2 == 0 ? 124 : 40;
            spec.colour_table_entries = width == 3 ? 2 : 0;
            spec.trailing = width;
            check_every_prefix(make_bmp(spec).bytes,
                               std::to_string(depth) + "-bit, width " + std::to_string(width));
        }
}

TEST(EveryPrefix, OfTheRealWorldFiles) {
#if defined(_WIN32)
    GTEST_SKIP() << "tens of thousands of files, each of which costs milliseconds under wine; the "
                    "reading of headers is the same code on every system, tested on Linux";
#endif
    const std::string suite = BMPSUITE_DIR;
    if (!std::filesystem::is_directory(suite))
        GTEST_SKIP() << "no BMP suite at " << suite << "; skipping the real-world files";
    for (const char* name : {"g/rgb24.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "q/rgb24prof.bmp",
                             "q/rgba32h56.bmp", "q/rgba32abf.bmp", "q/rgb32h52.bmp"})
        check_every_prefix(read_file(suite + "/" + name), name);
}

} // namespace
