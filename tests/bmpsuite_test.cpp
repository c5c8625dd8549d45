// Real-world files written by other software: every one is either carried through byte for byte
// or refused with one clean report, and the pixels read agree with an independent decoder.
#include "bitmap.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <sys/wait.h>

namespace {

const std::string suite_directory = BMPSUITE_DIR;

bool have_suite() {
    return std::filesystem::is_directory(suite_directory);
}

#define SKIP_WITHOUT_SUITE()                                                                       \
    if (!have_suite()) {                                                                           \
        GTEST_SKIP() << "no BMP suite at " << suite_directory                                      \
                     << "; skipping the real-world files";                                         \
    }

std::vector<std::string> suite_files() {
    std::vector<std::string> files;
    if (!have_suite())
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(suite_directory))
        if (entry.path().extension() == ".bmp")
            files.push_back(std::filesystem::relative(entry.path(), suite_directory).string());
    std::sort(files.begin(), files.end());
    return files;
}

// The 24- and 32-bit files of the suite, which must load. Compression fields, bit-field masks,
// colour tables, profiles and odd header sizes do not change how their pixels are laid out.
const std::map<std::string, bool> loadable = {
    {"g/rgb24.bmp", true},          {"g/rgb24pal.bmp", true},      {"g/rgb32.bmp", true},
    {"g/rgb32bf.bmp", true},        {"q/rgb24largepal.bmp", true}, {"q/rgb24lprof.bmp", true},
    {"q/rgb24prof.bmp", true},      {"q/rgb32-111110.bmp", true},  {"q/rgb32bf-xbgr.bmp", true},
    {"q/rgb32fakealpha.bmp", true}, {"q/rgb32h52.bmp", true},      {"q/rgba32.bmp", true},
    {"q/rgba32abf.bmp", true},      {"q/rgba32h56.bmp", true},
};

const std::map<std::string, std::string> special_refusals = {
    {"b/reallybig.bmp", "Invalid file dimensions"},
};

TEST(BmpSuite, EveryFileIsCarriedThroughExactlyOrRefusedCleanly) {
    SKIP_WITHOUT_SUITE();
    const std::vector<std::string> files = suite_files();
    ASSERT_FALSE(files.empty());
    size_t carried = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        ScratchDirectory directory;
        const std::string path = suite_directory + '/' + name;
        const std::string out = directory.file("out.bmp");
        const RunResult result = run_tool({path, path, out, "255", "255", "255"});
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.out, "");
        if (loadable.count(name) != 0) {
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(read_file(out), read_file(path));
            ++carried;
            continue;
        }
        EXPECT_EQ(result.exit_status, 1);
        const auto special = special_refusals.find(name);
        // Files of every other depth, the OS/2 layouts among them, are refused for their depth.
        const std::string expected =
            special != special_refusals.end() ? special->second : "Invalid file depth";
        EXPECT_EQ(result.err, expected + "\n");
        EXPECT_FALSE(file_exists(out));
    }
    EXPECT_EQ(carried, loadable.size());
}

// Pillow reads BI_RGB files (no bit-field masks) as plain RGB, top row first.
std::string python_with_pillow() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import PIL' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0)
            return python;
    }
    return "";
}

Bytes pillow_rgb(const std::string& python, const std::string& path) {
    ScratchDirectory directory;
    const std::string raw = directory.file("pixels.rgb");
    const std::string command =
        python +
        " -c 'import sys; from PIL import Image; "
        "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " +
        "'" + path + "' '" + raw + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    return read_file(raw);
}

TEST(BmpSuite, PixelsAgreeWithAnIndependentDecoder) {
    SKIP_WITHOUT_SUITE();
    const std::string python = python_with_pillow();
    if (python.empty())
        GTEST_SKIP()
            << "Pillow is not installed (apt-get install python3-pil); skipping the comparison";
    for (const char* name : {"g/rgb24.bmp", "g/rgb24pal.bmp", "g/rgb32.bmp", "q/rgb24largepal.bmp",
                             "q/rgb24lprof.bmp", "q/rgb24prof.bmp", "q/rgb32fakealpha.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = suite_directory + "/" + name;
        const Bytes expected = pillow_rgb(python, path);
        ASSERT_FALSE(expected.empty());
        Bitmap* bitmap = bitmap_load(path.c_str());
        const uint32_t width = bitmap_width(bitmap);
        const uint32_t height = bitmap_height(bitmap);
        Bytes ours;
        // These files store the bottom row first; Pillow gives the top row first.
        for (uint32_t row = height; row-- > 0;)
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t rgb[3];
                bitmap_get_pixel(bitmap, x, row, &rgb[0], &rgb[1], &rgb[2]);
                ours.insert(ours.end(), rgb, rgb + 3);
            }
        bitmap_free(bitmap);
        EXPECT_EQ(ours, expected);
    }
}

} // namespace
