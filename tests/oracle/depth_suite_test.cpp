// The suite's files of 16 bits or fewer (colour tables, 16-bit masks, run-length streams,
// broken ones) as sources and targets, against the tests' model; and the model against the
// decoder that follows the same rules for each kind (the table in depth_test.cpp).
#include "colour-transfer/bitmap.h"
#include "depth_model.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

const std::string suite_directory = BMPSUITE_DIR;

std::vector<std::string> suite_files_of_depth_16_or_less() {
    std::vector<std::string> files;
    for (const char* folder : {"g", "q", "b"}) {
        const std::filesystem::path path = suite_directory + "/" + folder;
        if (!std::filesystem::is_directory(path))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            const ModelImage image = model_read(read_file(entry.path().string()));
            if (image.depth >= 1 && image.depth <= 16 && image.width != 0)
                files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
#if defined(_WIN32)
    // Every fourth: the decoding is the same code on every system, tested whole on Linux, and
    // each run costs far more under wine.
    std::vector<std::string> sample;
    for (size_t i = 0; i < files.size(); i += 4)
        sample.push_back(files[i]);
    files = sample;
#endif
    return files;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// An independent decoder's picture, 8-bit RGB with the top row first, or nothing.
Bytes decoded_by(const std::string& command, const std::string& raw) {
    std::filesystem::remove(raw);
    if (std::system((command + " 2>/dev/null").c_str()) != 0)
        return {};
    return read_file(raw);
}

Bytes pillow_rgb(const std::string& path, const std::string& raw) {
    return decoded_by("/usr/bin/python3 -c 'import sys; from PIL import Image; "
                      "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).convert(\"RGB\")"
                      ".tobytes())' " +
                          quoted(path) + " " + quoted(raw),
                      raw);
}

Bytes imagemagick_rgb(const std::string& path, const std::string& raw) {
    return decoded_by("convert " + quoted(path) + " -depth 8 rgb:" + quoted(raw), raw);
}

// Which decoder follows the rules for a file, by the table in depth_test.cpp: Pillow for tables
// of 1, 4 and 8 bits, ImageMagick for RLE and for 5-5-5 and 5-6-5; none for the others.
enum class Reference { none, pillow, imagemagick };
Reference reference_for(const ModelImage& image) {
    if (image.depth == 16) {
        const bool five_five_five = image.masks == std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F};
        const bool five_six_five = image.masks == std::array<uint32_t, 3>{0xF800, 0x07E0, 0x001F};
        return five_five_five || five_six_five ? Reference::imagemagick : Reference::none;
    }
    if (image.compression == 1 || image.compression == 2)
        return Reference::imagemagick;
    return image.depth == 2 ? Reference::none : Reference::pillow;
}

// The colour of most pixels that have one.
std::optional<Rgb> commonest_colour(const ModelImage& image) {
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            if (const std::optional<Rgb> c = image.colour(x, y))
                ++counts[uint32_t{c->red} << 16 | uint32_t{c->green} << 8 | c->blue];
    if (counts.empty())
        return std::nullopt;
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](auto a, auto b) { return a.second < b.second; });
    return Rgb{static_cast<uint8_t>(best->first >> 16), static_cast<uint8_t>(best->first >> 8),
               static_cast<uint8_t>(best->first)};
}

TEST(SuiteDepths, TheModelReadsEveryFileAsItsReferenceDecoderDoes) {
    const std::vector<std::string> files = suite_files_of_depth_16_or_less();
    if (files.empty())
        GTEST_SKIP() << "no folder " << suite_directory << "; skipping the suite's files";
    if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0 ||
        std::system("convert -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Pillow (python3-pil) or ImageMagick is missing";
    ScratchDirectory directory;
    size_t compared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const ModelImage image = model_read(read_file(file));
        const Reference reference = reference_for(image);
        if (reference == Reference::none)
            continue;
        const std::string raw = directory.file("raw.rgb");
        const Bytes rgb =
            reference == Reference::pillow ? pillow_rgb(file, raw) : imagemagick_rgb(file, raw);
        if (rgb.size() != uint64_t{image.width} * image.height * 3)
            continue; // a file the decoder refuses
        size_t differ = 0;
        for (uint32_t y = 0; y < image.height; ++y)
            for (uint32_t x = 0; x < image.width; ++x) {
                const std::optional<Rgb> c = image.colour(x, y);
                const uint64_t at = (uint64_t{image.height - 1 - y} * image.width + x) * 3;
                if (c && !(Rgb{rgb[at], rgb[at + 1], rgb[at + 2]} == *c))
                    ++differ;
            }
        EXPECT_EQ(differ, 0u);
        ++compared;
    }
    EXPECT_GT(compared, 15u);
}

TEST(SuiteDepths, EveryFileIsPaintedAsSourceAndAsTargetAsTheModelSays) {
    const std::vector<std::string> files = suite_files_of_depth_16_or_less();
    if (files.empty())
        GTEST_SKIP() << "no folder " << suite_directory << "; skipping the suite's files";
    ScratchDirectory directory;
    size_t painted = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const ModelImage image = model_read(read_file(file));
        if (image.compression > 3)
            continue;
        const bool run_length = image.compression == 1 || image.compression == 2;
        const std::optional<Rgb> colour = commonest_colour(image);
        if (!colour)
            continue;
        // A 24-bit partner a little larger than the file, half of its pixels of the colour.
        ModelSpec partner;
        partner.depth = 24;
        partner.width = image.width + 3;
        partner.height = image.height + 2;
        const uint32_t word =
            uint32_t{colour->red} << 16 | uint32_t{colour->green} << 8 | colour->blue;
        partner.values = {word, word ^ 0x010101};
        write_file(directory.file("partner.bmp"), model_write(partner));
        expect_model(file, directory.file("partner.bmp"), directory, *colour);
        if (run_length) {
            // A source only.
            std::filesystem::remove(directory.file("out.bmp"));
            EXPECT_EQ(bitmap_transfer_colour(directory.file("partner.bmp").c_str(), file.c_str(),
                                             directory.file("out.bmp").c_str(), colour->red,
                                             colour->green, colour->blue),
                      BITMAP_UNSUPPORTED_COMPRESSION);
            EXPECT_FALSE(file_exists(directory.file("out.bmp")));
        } else {
            expect_model(directory.file("partner.bmp"), file, directory, *colour,
                         image.depth == 16 ? BITMAP_COLOUR_NOT_REPRESENTABLE
                                           : BITMAP_COLOUR_NOT_IN_PALETTE);
        }
        ++painted;
    }
#if !defined(_WIN32)
    EXPECT_GT(painted, 25u);
#endif
}

} // namespace
