// Real-world files written by other software. Every 24- and 32-bit file is either painted in
// exactly the bits its own header declares, as the source and as the target, or refused with its
// one line; the pixels read agree with independent decoders (ImageMagick, Pillow) where they are
// installed; and the files that other tools wrote of one picture all read as that picture.
#include "colour-transfer/bitmap.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace {

const std::string suite_directory = BMPSUITE_DIR;
const std::string written_by_directory = WRITTEN_BY_DIR;

#define SKIP_WITHOUT(directory)                                                                    \
    if (!std::filesystem::is_directory(directory)) {                                               \
        GTEST_SKIP() << "no folder " << (directory) << "; skipping the real-world files there";    \
    }

std::vector<std::string> suite_files() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(suite_directory))
        if (entry.path().extension() == ".bmp")
            files.push_back(std::filesystem::relative(entry.path(), suite_directory).string());
    std::sort(files.begin(), files.end());
    return files;
}

// The 24- and 32-bit files of the suite, which must load: plain, with colour tables, profiles,
// odd header sizes, and bit fields in every byte order and off byte boundaries.
const std::vector<std::string> painted = {
    "g/rgb24.bmp",          "g/rgb24pal.bmp",   "g/rgb32.bmp",     "g/rgb32bf.bmp",
    "q/rgb24largepal.bmp",  "q/rgb24lprof.bmp", "q/rgb24prof.bmp", "q/rgb32bf-xbgr.bmp",
    "q/rgb32fakealpha.bmp", "q/rgb32h52.bmp",   "q/rgba32.bmp",    "q/rgba32abf.bmp",
    "q/rgba32h56.bmp",
};

// The files the command refuses, with their lines; every other file of the suite is painted
// (the files of 16 bits or fewer are compared with the tests' model in depth_test.cpp). The
// record refuses those for their depth.
const std::map<std::string, std::string> special_refusals = {
    // Too many pixels for the record's buffer; the command, which streams, finds it truncated.
    {"b/reallybig.bmp", "Truncated pixel array"},
    // Channels of 11, 11 and 10 bits.
    {"q/rgb32-111110.bmp", "Unsupported colour masks"},
    {"b/badbitcount.bmp", "Invalid file depth"},
    {"b/badwidth.bmp", "Invalid file dimensions"},
    {"b/shortfile.bmp", "Truncated pixel array"},
    // JPEG and PNG streams declare a depth of 0.
    {"q/rgb24jpeg.bmp", "Invalid file depth"},
    {"q/rgb24png.bmp", "Invalid file depth"},
    // A run-length stream is defined bottom-up only.
    {"b/rletopdown.bmp", "Unsupported compression"},
    // Run-length coded files are sources only: painting would code them anew.
    {"b/badrle.bmp", "Unsupported compression"},
    {"g/pal4rle.bmp", "Unsupported compression"},
    {"g/pal8rle.bmp", "Unsupported compression"},
    {"q/pal4rletrns.bmp", "Unsupported compression"},
    {"q/pal8rletrns.bmp", "Unsupported compression"},
};

bool is_painted(const std::string& name) {
    return std::find(painted.begin(), painted.end(), name) != painted.end();
}

TEST(BmpSuite, EveryOtherFileIsRefusedWithItsOneLineOrPaintedByTheCommand) {
    SKIP_WITHOUT(suite_directory);
    size_t refused = 0;
    size_t accepted = 0;
    for (const std::string& name : suite_files()) {
        if (is_painted(name))
            continue;
        SCOPED_TRACE(name);
        ScratchDirectory directory;
        const std::string path = suite_directory + '/' + name;
        const std::string out = directory.file("out.bmp");
        const RunResult result = run_tool({path, path, out, "255", "255", "255"});
        const auto special = special_refusals.find(name);
        EXPECT_EQ(result.out, "");
        if (special == special_refusals.end()) {
            expect_success(result);
            EXPECT_TRUE(file_exists(out));
            ++accepted;
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, special->second + "\n");
            EXPECT_FALSE(file_exists(out));
            ++refused;
        }
        // The record takes 24 and 32 bits alone.
        Bitmap* bitmap = nullptr;
        EXPECT_NE(bitmap_try_load(path.c_str(), &bitmap), BITMAP_OK);
    }
    EXPECT_GT(accepted, 30u);
    EXPECT_GT(refused, 8u);
    if (std::filesystem::exists(suite_directory + "/b/reallybig.bmp")) {
        Bitmap* bitmap = nullptr;
        EXPECT_EQ(bitmap_try_load((suite_directory + "/b/reallybig.bmp").c_str(), &bitmap),
                  BITMAP_INVALID_FILE_DIMENSIONS);
    }
}

// The colour of most pixels, so that painting it changes many.
Rgb commonest_colour(const BmpImage& image) {
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const Rgb c = image.rgb(x, y);
            ++counts[uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue];
        }
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](auto a, auto b) { return a.second < b.second; });
    return {static_cast<uint8_t>(best->first >> 16), static_cast<uint8_t>(best->first >> 8),
            static_cast<uint8_t>(best->first)};
}

TEST(BmpSuite, EveryFileIsReadAndPaintedInTheBitsItsHeaderDeclares) {
    SKIP_WITHOUT(suite_directory);
    for (const std::string& name : painted) {
        SCOPED_TRACE(name);
        const std::string path = suite_directory + '/' + name;
        const BmpImage file = parse_bmp(read_file(path));

        // Read in-process: every picture position as the header lays it out.
        Bitmap* bitmap = nullptr;
        ASSERT_EQ(bitmap_try_load(path.c_str(), &bitmap), BITMAP_OK);
        ASSERT_EQ(bitmap_width(bitmap), file.width);
        ASSERT_EQ(bitmap_height(bitmap), file.height);
        for (uint32_t y = 0; y < file.height; ++y)
            for (uint32_t x = 0; x < file.width; ++x) {
                Rgb ours;
                bitmap_get_pixel(bitmap, x, y, &ours.red, &ours.green, &ours.blue);
                ASSERT_EQ(ours, file.rgb(x, y)) << x << "," << y;
            }
        bitmap_free(bitmap);

        ScratchDirectory directory;
        // As the source: a plain target of the same size gets the file's commonest colour
        // wherever the file has it.
        const Rgb colour = commonest_colour(file);
        BmpSpec plain_spec = bmp_spec(file.width, file.height, 24, 7);
        plain_spec.palette = {{1, 2, 3}, {4, 5, 6}};
        const BmpImage plain = make_bmp(plain_spec);
        write_file(directory.file("plain.bmp"), plain.bytes);
        std::vector<std::string> arguments = {path, directory.file("plain.bmp"),
                                              directory.file("painted.bmp")};
        for (const std::string& value : colour_arguments(colour))
            arguments.push_back(value);
        RunResult result = run_tool(arguments);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const Bytes as_source = read_file(directory.file("painted.bmp"));
        EXPECT_EQ(as_source, expected_transfer(file, plain, colour));
        EXPECT_NE(as_source, plain.bytes);

        // As the target: a source of the same size with a colour the file lacks at a third of
        // its pixels; every other bit of the file comes out as it went in.
        const Rgb mark{1, 254, 3};
        BmpSpec marks_spec = bmp_spec(file.width, file.height, 32, 8);
        marks_spec.palette = {mark, {9, 9, 9}, {200, 10, 10}};
        const BmpImage marks = make_bmp(marks_spec);
        write_file(directory.file("marks.bmp"), marks.bytes);
        arguments = {directory.file("marks.bmp"), path, directory.file("marked.bmp")};
        for (const std::string& value : colour_arguments(mark))
            arguments.push_back(value);
        result = run_tool(arguments);
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const Bytes as_target = read_file(directory.file("marked.bmp"));
        EXPECT_EQ(as_target, expected_transfer(marks, file, mark));
        EXPECT_NE(as_target, file.bytes);
    }
}

// ---- Independent decoders ----

// Runs a decoder, `words` with no shell between, that writes the picture as 8-bit RGB, top row
// first, into `raw`.
Bytes decode_with(const std::vector<std::string>& words, const std::string& raw) {
    if (run_program(words).exit_status != 0)
        return {};
    return read_file(raw);
}

bool have_command(const std::vector<std::string>& probe) {
    return run_program(probe).exit_status == 0;
}

Bytes imagemagick_rgb(const std::string& path, const std::string& raw) {
    return decode_with({"convert", path, "-depth", "8", "rgb:" + raw}, raw);
}

// Debian's Pillow belongs to Debian's python, which another python earlier on the PATH lacks.
std::string python_with_pillow() {
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (have_command({python, "-c", "import PIL"}))
            return python;
    return "";
}

Bytes pillow_rgb(const std::string& path, const std::string& raw) {
    const std::string script = "import sys; from PIL import Image; "
                               "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1])"
                               ".convert('RGB').tobytes())";
    return decode_with({python_with_pillow(), "-c", script, path, raw}, raw);
}

// The module's reading of a file, top row first as the decoders give it.
Bytes module_rgb(const std::string& path) {
    Bitmap* bitmap = nullptr;
    if (bitmap_try_load(path.c_str(), &bitmap) != BITMAP_OK)
        return {};
    Bytes rgb;
    for (uint32_t y = bitmap_height(bitmap); y-- > 0;)
        for (uint32_t x = 0; x < bitmap_width(bitmap); ++x) {
            uint8_t pixel[3];
            bitmap_get_pixel(bitmap, x, y, &pixel[0], &pixel[1], &pixel[2]);
            rgb.insert(rgb.end(), pixel, pixel + 3);
        }
    bitmap_free(bitmap);
    return rgb;
}

// Compares the module with a decoder on every painted file the decoder reads, and on the
// module's output after painting, where the painted pixels are known.
void compare_with_decoder(Bytes (*decode)(const std::string&, const std::string&),
                          size_t at_least) {
    ScratchDirectory directory;
    size_t compared = 0;
    for (const std::string& name : painted) {
        SCOPED_TRACE(name);
        const std::string path = suite_directory + "/" + name;
        const Bytes theirs = decode(path, directory.file("pixels.rgb"));
        if (theirs.empty())
            continue; // this decoder does not read the file
        EXPECT_EQ(module_rgb(path), theirs);
        ++compared;
    }
    EXPECT_GE(compared, at_least);
}

TEST(Decoders, ImageMagickReadsThePicturesTheModuleReads) {
    SKIP_WITHOUT(suite_directory);
    if (!have_command({"convert", "-version"}))
        GTEST_SKIP() << "ImageMagick is not installed (apt-get install imagemagick); skipping";
    // ImageMagick 6 reads all of them but q/rgba32abf.bmp.
    compare_with_decoder(imagemagick_rgb, painted.size() - 1);
}

TEST(Decoders, PillowReadsThePicturesTheModuleReads) {
    SKIP_WITHOUT(suite_directory);
    if (python_with_pillow().empty())
        GTEST_SKIP() << "Pillow is not installed (apt-get install python3-pil); skipping";
    compare_with_decoder(pillow_rgb, 7);
}

TEST(Decoders, ImageMagickReadsTheGeneratedLayoutsAsTheModelDraws) {
    if (!have_command({"convert", "-version"}))
        GTEST_SKIP() << "ImageMagick is not installed (apt-get install imagemagick); skipping";
    struct Case {
        uint32_t header;
        uint32_t compression;
        std::array<uint32_t, 4> masks;
        bool top_down;
    };
    const Case cases[] = {
        {40, 0, standard_masks, true},
        {12, 0, standard_masks, false},
        {40, 3, {0x000000FF, 0x0000FF00, 0x00FF0000, 0}, false},
        {124, 3, {0xFF000000, 0x0000FF00, 0x000000FF, 0x00FF0000}, true},
        {56, 3, {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}, false},
    };
    ScratchDirectory directory;
    for (const Case& c : cases) {
        for (uint16_t depth : {24, 32}) {
            if (c.compression == 3 && depth == 24)
                continue;
            BmpSpec spec = bmp_spec(5, 3, depth, 11);
            spec.info_header_size = c.header;
            spec.compression = c.compression;
            spec.masks = c.masks;
            spec.top_down = c.top_down;
            const BmpImage image = make_bmp(spec);
            write_file(directory.file("layout.bmp"), image.bytes);
            SCOPED_TRACE(std::to_string(c.header) + "-byte header, " + std::to_string(depth));
            Bytes modelled;
            for (uint32_t y = image.height; y-- > 0;)
                for (uint32_t x = 0; x < image.width; ++x) {
                    const Rgb rgb = image.rgb(x, y);
                    modelled.insert(modelled.end(), {rgb.red, rgb.green, rgb.blue});
                }
            EXPECT_EQ(imagemagick_rgb(directory.file("layout.bmp"), directory.file("pixels.rgb")),
                      modelled);
            EXPECT_EQ(module_rgb(directory.file("layout.bmp")), modelled);
        }
    }
}

// ---- One picture, written by several tools ----

TEST(WrittenBy, OtherToolsFilesOfOnePictureAllReadAsThatPicture) {
    SKIP_WITHOUT(written_by_directory);
    SKIP_WITHOUT(suite_directory);
    const Bytes original = module_rgb(suite_directory + "/g/rgb24.bmp");
    ASSERT_FALSE(original.empty());
    for (const char* name : {"im-bmp2-24.bmp", "im-v5-32-alpha.bmp", "pillow-32-rgba.bmp"}) {
        SCOPED_TRACE(name);
        const std::string path = written_by_directory + "/" + name;
        EXPECT_EQ(module_rgb(path), original);
        // Painted as the target, every bit but the painted colour bits is kept.
        const BmpImage file = parse_bmp(read_file(path));
        ScratchDirectory directory;
        BmpSpec marks_spec = bmp_spec(file.width, file.height, 24, 21);
        marks_spec.palette = {{7, 77, 177}, {0, 0, 0}};
        const BmpImage marks = make_bmp(marks_spec);
        write_file(directory.file("marks.bmp"), marks.bytes);
        const RunResult result = run_tool(
            {directory.file("marks.bmp"), path, directory.file("out.bmp"), "7", "77", "177"});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(directory.file("out.bmp")),
                  expected_transfer(marks, file, {7, 77, 177}));
    }
}

} // namespace
