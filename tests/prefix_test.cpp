// Every prefix of every valid file, from 0 bytes to the whole file, loaded in-process: each is
// refused with the report for what is missing, or, once the whole pixel array is there, saved
// back unchanged. Linked with the exits of the fuzz targets, which return here instead of
// ending the process, so that hundreds of thousands of loads take seconds.
#include "bitmap.h"
#include "fuzz_exits.h"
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
    Bitmap* volatile bitmap = nullptr;
    if (setjmp(refusal) != 0) {
        bitmap_free(bitmap);
        outcome.refusal = refusal_message;
        return outcome;
    }
    bitmap = bitmap_load(input.c_str());
    bitmap_save(bitmap, output.c_str());
    bitmap_free(bitmap);
    outcome.loaded = true;
    outcome.saved = read_file(output);
    return outcome;
}

// Where the last pixel of a file ends, from its header, or 0 for an image without pixels.
uint64_t pixel_array_end(const Bytes& bytes) {
    const auto field = [&](size_t at, int count) {
        uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | bytes[at + static_cast<size_t>(i)];
        return uint64_t{value};
    };
    const uint64_t width = field(18, 4);
    const uint64_t height = field(22, 4);
    const uint64_t depth = field(28, 2);
    if (width == 0 || height == 0)
        return 0;
    const uint64_t stride = (depth * width + 31) / 32 * 4;
    return field(10, 4) + (height - 1) * stride + width * depth / 8;
}

// Memory-backed where there is such a file system: every prefix is written and saved once.
std::string fast_scratch_base() {
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "";
}

void check_every_prefix(const Bytes& whole, const std::string& what) {
    ScratchDirectory directory(fast_scratch_base());
    const std::string input = directory.file("prefix.bmp");
    const std::string output = directory.file("out.bmp");
    const uint64_t end = std::max<uint64_t>(pixel_array_end(whole), 30);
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
        const char* expected = length < 2    ? "Invalid file type"
                               : length < 30 ? "Invalid file header"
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
    const std::string suite = BMPSUITE_DIR;
    if (!std::filesystem::is_directory(suite))
        GTEST_SKIP() << "no BMP suite at " << suite << "; skipping the real-world files";
    for (const char* name :
         {"g/rgb24.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "q/rgb24prof.bmp", "q/rgba32h56.bmp"})
        check_every_prefix(read_file(suite + "/" + name), name);
}

} // namespace
