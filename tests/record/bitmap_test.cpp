// Unit tests of the image module: header readers, decoding, pixel access, saving, copy.
#include "colour-transfer/bitmap.h"
#include "record/record_codec.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Goes through bitmap_load, which ends the process when it refuses a file, so it suits bytes that
// are expected to load. The caller owns the result and releases it with bitmap_free. A second call
// with the default name overwrites the first file in that directory.
Bitmap* load_bytes(const ScratchDirectory& directory, const Bytes& bytes,
                   const std::string& name = "in.bmp") {
    write_file(directory.file(name), bytes);
    return bitmap_load(directory.file(name).c_str());
}

Rgb pixel_of(const Bitmap* bitmap, uint32_t x, uint32_t y) {
    Rgb colour;
    bitmap_get_pixel(bitmap, x, y, &colour.red, &colour.green, &colour.blue);
    return colour;
}

TEST(ReadLe, ReadsLeastSignificantByteFirst) {
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(read_le(1, 0, bytes), 0x11u);
    EXPECT_EQ(read_le(2, 0, bytes), 0x2211u);
    EXPECT_EQ(read_le(4, 0, bytes), 0x44332211u);
    // The top byte is 0xFC and all four have their high bit set, so sign extension or a signed
    // shift would show here.
    EXPECT_EQ(read_le(4, 4, bytes), 0xFCFDFEFFu);
    // Arguments are count, offset, bytes: three bytes from offset 5 are FE FD FC, giving 0xFCFDFE.
    // The read ends exactly at the array's last byte.
    EXPECT_EQ(read_le(3, 5, bytes), 0xFCFDFEu);
}

TEST(Header, ReadersTakeTheirFieldsAndDepthsAreFiltered) {
    BmpSpec spec;
    // Four different bytes, so a wrong offset or byte order changes the value. With zero rows this
    // huge width calls for no pixel data.
    spec.width = 0x01020304;
    spec.height = 0;
    spec.depth = 32;
    Bytes bytes = make_bmp(spec).bytes;
    // Patched in after the file is built. The value points far past the end, which is harmless
    // because the header readers just return it.
    put_le(bytes, 10, 0xA0B0C0D0, 4);
    EXPECT_TRUE(is_bitmap_signature(bytes.data()));
    EXPECT_EQ(header_pixel_offset(bytes.data()), 0xA0B0C0D0u);
    EXPECT_EQ(header_width(bytes.data()), 0x01020304u);
    EXPECT_EQ(header_height(bytes.data()), 0u);
    EXPECT_EQ(header_depth(bytes.data()), 32u);
    const uint8_t reversed[] = {'M', 'B'};
    EXPECT_FALSE(is_bitmap_signature(reversed));
    // 24 + 65536 has 24 in its low 16 bits, so a check that narrowed the depth to 16 bits would
    // wrongly accept it. 23 and 25 are the direct neighbours of a valid depth.
    for (uint32_t bits : {0u, 1u, 4u, 8u, 16u, 23u, 25u, 48u, 64u, 65535u, 24u + 65536u})
        EXPECT_FALSE(is_record_depth(bits)) << bits;
    EXPECT_TRUE(is_record_depth(24));
    EXPECT_TRUE(is_record_depth(32));
}

// Every layout the module must carry through unchanged: both depths, every width modulo 4,
// the three common header sizes, with and without a colour table, a nonzero compression field,
// bytes between the header and the pixels and bytes after them.
struct LayoutCase {
    uint16_t depth;
    uint32_t width;
    uint32_t info_header_size;
    bool extras;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter. Header size and
// extras are left out here but appear in the generated test name.
void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.depth << "-bit, width " << c.width;
}

class Layout : public testing::TestWithParam<LayoutCase> {};

BmpSpec spec_for(const LayoutCase& layout) {
    BmpSpec spec;
    spec.depth = layout.depth;
    spec.width = layout.width;
    spec.height = 3;
    spec.info_header_size = layout.info_header_size;
    // Gives each pair of depth and width its own seed: width 3 at 24 bits gives 45, at 32 bits 53.
    // Header size and extras do not change it.
    spec.seed = layout.width * 7 + layout.depth;
    if (layout.extras) {
        spec.colour_table_entries = 4;
        spec.compression = 3;
        spec.gap = 5;
        spec.trailing = 9;
    }
    return spec;
}

TEST_P(Layout, DecodesEveryPixelAndSavesTheFileUnchanged) {
    ScratchDirectory directory;
    const BmpImage image = make_bmp(spec_for(GetParam()));
    Bitmap* bitmap = load_bytes(directory, image.bytes);
    // The sizes are asserted, not just expected, because the loops below index the pixel buffer by
    // them.
    ASSERT_EQ(bitmap_width(bitmap), image.width);
    ASSERT_EQ(bitmap_height(bitmap), image.height);
    EXPECT_EQ(bitmap_depth(bitmap), GetParam().depth);
    EXPECT_EQ(bitmap->file_size, image.bytes.size());
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            EXPECT_EQ(pixel_of(bitmap, x, y), image.rgb(x, y)) << x << "," << y;
            // The decoded buffer has four bytes a pixel and no fill between rows, whatever the
            // file's depth. At width 5, the alpha of pixel (2, 1) is at (1 * 5 + 2) * 4 + 3 = 31.
            // A 24-bit file has no alpha, so 0 is expected there.
            const uint8_t alpha = bitmap->pixels[(y * image.width + x) * 4 + 3];
            const uint8_t file_alpha =
                image.bytes_per_pixel == 4 ? image.bytes[image.channel_at(x, y) + 3] : 0;
            EXPECT_EQ(alpha, file_alpha) << x << "," << y;
        }
    }
    bitmap_save(bitmap, directory.file("out.bmp").c_str());
    bitmap_free(bitmap);
    // Comparing whole files also covers what the pixel loop cannot see: header fields, colour
    // table, gap, row fill and trailing bytes.
    EXPECT_EQ(read_file(directory.file("out.bmp")), image.bytes);
}

// Yields 2 * 8 * 3 * 2 = 96 cases. At 24 bits a row needs width modulo 4 fill bytes: width 1 has 3
// bytes and 1 of fill, width 3 has 9 and 3, width 4 has none.
std::vector<LayoutCase> all_layouts() {
    std::vector<LayoutCase> cases;
    for (uint16_t depth : {24, 32})
        for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u})
            for (uint32_t header : {40u, 108u, 124u})
                for (bool extras : {false, true})
                    cases.push_back({depth, width, header, extras});
    return cases;
}

// Parameterised test names must be unique and made of letters, digits and underscores. All four
// fields go into the name, as in 24bit_w5_h40_extras, so a new field in LayoutCase that varies
// must be added here too.
INSTANTIATE_TEST_SUITE_P(AllLayouts, Layout, testing::ValuesIn(all_layouts()),
                         [](const auto& info) {
                             const LayoutCase& c = info.param;
                             return std::to_string(c.depth) + "bit_w" + std::to_string(c.width) +
                                    "_h" + std::to_string(c.info_header_size) +
                                    (c.extras ? "_extras" : "_plain");
                         });

TEST(SetPixel, ChangesOnlyTheColourBytesOfThatPixelInBlueGreenRedOrder) {
    for (uint16_t depth : {24, 32}) {
        ScratchDirectory directory;
        BmpSpec spec;
        spec.depth = depth;
        spec.width = 5;
        spec.height = 3;
        BmpImage image = make_bmp(spec);
        Bitmap* bitmap = load_bytes(directory, image.bytes);
        // Three different values, so that swapped channels cannot cancel out.
        bitmap_set_pixel(bitmap, 3, 2, 0x10, 0x20, 0x30);
        EXPECT_EQ(pixel_of(bitmap, 3, 2), (Rgb{0x10, 0x20, 0x30}));
        bitmap_save(bitmap, directory.file("out.bmp").c_str());
        bitmap_free(bitmap);

        // The expected file is the original with three bytes patched. Whole-file equality then
        // proves that the alpha byte of a 32-bit pixel, the row fill and the neighbouring pixels
        // were left alone.
        const uint64_t at = image.channel_at(3, 2);
        image.bytes[at] = 0x30;
        image.bytes[at + 1] = 0x20;
        image.bytes[at + 2] = 0x10;
        EXPECT_EQ(read_file(directory.file("out.bmp")), image.bytes) << depth;
    }
}

TEST(PixelAccess, PositionsOutsideTheImageReadAsBlackAndIgnoreWrites) {
    ScratchDirectory directory;
    BmpSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.palette = {{9, 8, 7}};
    const BmpImage image = make_bmp(spec);
    Bitmap* bitmap = load_bytes(directory, image.bytes);
    // Several positions would reach real pixels if only the computed index were checked. (3, 0)
    // has index 3, which is pixel (0, 1). (2^30, 2^30) has index 2^30 * 3 + 2^30 = 2^32, which
    // wraps to 0 in 32 bits. So x and y must each be compared with the image's size.
    const uint32_t outside[][2] = {{3, 0},
                                   {0, 2},
                                   {UINT32_MAX, 0},
                                   {0, UINT32_MAX},
                                   {UINT32_MAX, UINT32_MAX},
                                   {0x80000000u, 1},
                                   {1u << 30, 1u << 30}};
    for (const auto& position : outside) {
        bitmap_set_pixel(bitmap, position[0], position[1], 1, 2, 3);
        EXPECT_EQ(pixel_of(bitmap, position[0], position[1]), Rgb{});
    }
    // Saved after all the outside writes, so a stray write to a pixel would show as a changed
    // byte.
    bitmap_save(bitmap, directory.file("out.bmp").c_str());
    bitmap_free(bitmap);
    EXPECT_EQ(read_file(directory.file("out.bmp")), image.bytes);
}

TEST(PixelOffset, IntoTheHeaderDecodesHeaderBytesAsPixelsAndWritesThemBack) {
    ScratchDirectory directory;
    // Two 24-bit pixels in one row, starting at byte 0: the signature is the first pixel's
    // blue and green.
    Bytes bytes(30, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    bytes[2] = 0x77;
    // The fields are pixel offset 0, info header size 40, width 2, height 1 and depth 24. The
    // depth ends at byte 29, so 30 bytes are just enough to hold it. The row's two pixels take
    // bytes 0 to 5.
    put_le(bytes, 10, 0, 4);
    put_le(bytes, 14, 40, 4);
    put_le(bytes, 18, 2, 4);
    put_le(bytes, 22, 1, 4);
    put_le(bytes, 28, 24, 2);
    Bitmap* bitmap = load_bytes(directory, bytes);
    EXPECT_EQ(pixel_of(bitmap, 0, 0), (Rgb{0x77, 'M', 'B'}));
    bitmap_save(bitmap, directory.file("same.bmp").c_str());
    EXPECT_EQ(read_file(directory.file("same.bmp")), bytes);

    // The same bitmap is changed and saved again, so saving must leave it usable. This write
    // replaces the signature, so the result is compared as bytes and not loaded again.
    bitmap_set_pixel(bitmap, 0, 0, 1, 2, 3);
    bitmap_save(bitmap, directory.file("changed.bmp").c_str());
    bitmap_free(bitmap);
    Bytes expected = bytes;
    expected[0] = 3;
    expected[1] = 2;
    expected[2] = 1;
    EXPECT_EQ(read_file(directory.file("changed.bmp")), expected);
}

TEST(Copy, IsIndependentOfItsOriginal) {
    ScratchDirectory directory;
    BmpSpec spec;
    spec.depth = 32;
    spec.width = 4;
    spec.height = 4;
    const BmpImage image = make_bmp(spec);
    Bitmap* original = load_bytes(directory, image.bytes);
    Bitmap* copy = bitmap_copy(original);
    // Both buffers must be separate: the decoded pixels and the kept bytes of the file.
    EXPECT_NE(copy->pixels, original->pixels);
    EXPECT_NE(copy->file_bytes, original->file_bytes);
    EXPECT_EQ(bitmap_depth(copy), 32u);

    bitmap_set_pixel(copy, 1, 1, 200, 201, 202);
    EXPECT_EQ(pixel_of(original, 1, 1), image.rgb(1, 1));
    bitmap_save(original, directory.file("original.bmp").c_str());
    EXPECT_EQ(read_file(directory.file("original.bmp")), image.bytes);

    // The original is freed before the copy is saved, so a copy that still borrowed one of its
    // buffers would read freed memory.
    bitmap_free(original);
    bitmap_save(copy, directory.file("copy.bmp").c_str());
    bitmap_free(copy);
    BmpImage expected = image;
    expected.set_rgb(1, 1, {200, 201, 202});
    EXPECT_EQ(read_file(directory.file("copy.bmp")), expected.bytes);
}

// The walk with an arbitrary visitor (called through its pointer) visits each channel of each
// pixel once, in file order, and never a fill byte.
std::vector<uint32_t> visited_positions;
// Appends two entries a call: the channel's byte position in the file, then the pixel's index. The
// visitor is a plain function with no context argument, so results go to a global vector, which
// each test clears before its walk.
void record_position(Bitmap*, uint32_t index, uint32_t position, uint32_t k) {
    visited_positions.push_back(position + k);
    visited_positions.push_back(index);
}

TEST(ForEachChannel, VisitsEveryChannelOnceInFileOrderAndSkipsFill) {
    ScratchDirectory directory;
    BmpSpec spec;
    spec.width = 3;
    spec.height = 2;
    // Moves the pixel array away from the headers, so positions must follow the header's pixel
    // offset.
    spec.gap = 2;
    const BmpImage image = make_bmp(spec);
    Bitmap* bitmap = load_bytes(directory, image.bytes);
    visited_positions.clear();
    for_each_channel(bitmap, record_position);
    bitmap_free(bitmap);
    std::vector<uint32_t> expected;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x)
            for (uint32_t k = 0; k < 3; ++k) {
                expected.push_back(static_cast<uint32_t>(image.channel_at(x, y)) + k);
                // The index counts pixels across rows without fill: the first pixel of the second
                // row is 3, even though its byte position has skipped the fill.
                expected.push_back(y * 3 + x);
            }
    EXPECT_EQ(visited_positions, expected);
}

TEST(EmptyImage, LoadsWithNoPixelsAndVisitsNothingWhateverRowsItClaims) {
    ScratchDirectory directory;
    // One zero dimension is enough to make the image empty, however large the other is. The
    // claimed sizes are patched into the header of a 0 x 0 file, so no pixel bytes back them.
    for (auto [width, height] : {std::pair{0u, 0u}, {0u, 0x7FFFFFFFu}, {0x7FFFFFu, 0u}}) {
        BmpSpec spec;
        spec.width = 0;
        spec.height = 0;
        Bytes bytes = make_bmp(spec).bytes;
        put_le(bytes, 18, width, 4);
        put_le(bytes, 22, height, 4);
        Bitmap* bitmap = load_bytes(directory, bytes);
        EXPECT_EQ(bitmap_width(bitmap), width);
        EXPECT_EQ(bitmap_height(bitmap), height);
        visited_positions.clear();
        for_each_channel(bitmap, record_position);
        EXPECT_TRUE(visited_positions.empty());
        bitmap_save(bitmap, directory.file("out.bmp").c_str());
        bitmap_free(bitmap);
        EXPECT_EQ(read_file(directory.file("out.bmp")), bytes);
    }
}

// The record holds a whole file and four bytes a pixel, so it refuses what its 32-bit buffers
// cannot hold; the streaming transfer takes these files (or finds them truncated).
TEST(RecordLimits, AFileOf2GiBOrAPixelBufferPast32BitsIsRefused) {
    ScratchDirectory directory;
    const Bytes valid = make_bmp(bmp_spec(4, 3, 24, 81)).bytes;
    // Changes the claimed size and leaves the file small, so the dimension limit must be applied
    // before the check for missing pixels to give the statuses below.
    const auto with_size = [&](uint32_t width, uint32_t height) {
        Bytes bytes = valid;
        put_le(bytes, 18, width, 4);
        put_le(bytes, 22, height, 4);
        return bytes;
    };
    // The limit is on width * height * 4. 32768 * 32768 * 4 is exactly 2^32, one too many for 32
    // bits. 32767 * 32768 * 4 = 4294836224 still fits, so that file passes the limit and is
    // refused for its missing pixels instead.
    const struct {
        const char* name;
        Bytes bytes;
        BitmapStatus status;
    } cases[] = {
        {"height 2^31 - 1", with_size(4, 0x7FFFFFFF), BITMAP_INVALID_FILE_DIMENSIONS},
        {"2^30 pixels", with_size(32768, 32768), BITMAP_INVALID_FILE_DIMENSIONS},
        {"just below 2^30 pixels", with_size(32767, 32768), BITMAP_TRUNCATED_PIXEL_ARRAY},
        {"height 2^30", with_size(1, 0x40000000), BITMAP_INVALID_FILE_DIMENSIONS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(directory.file("in.bmp"), c.bytes);
        Bitmap* bitmap = nullptr;
        EXPECT_EQ(bitmap_try_load(directory.file("in.bmp").c_str(), &bitmap), c.status);
        EXPECT_EQ(bitmap, nullptr);
    }
    // Sparse: 2 GiB of size, no blocks.
    write_file(directory.file("large.bmp"), valid);
    // Exactly 2^31 bytes is the first size refused. One byte less, tried next, loads: the added
    // zeros merely count as trailing bytes after a valid small image.
    std::filesystem::resize_file(directory.file("large.bmp"), uint64_t{1} << 31);
    Bitmap* bitmap = nullptr;
    EXPECT_EQ(bitmap_try_load(directory.file("large.bmp").c_str(), &bitmap), BITMAP_FILE_TOO_LARGE);
    std::filesystem::resize_file(directory.file("large.bmp"), (uint64_t{1} << 31) - 1);
    ASSERT_EQ(bitmap_try_load(directory.file("large.bmp").c_str(), &bitmap), BITMAP_OK);
    bitmap_free(bitmap);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test of __has_feature is nested because a compiler without it could not parse the call even
// behind a defined check in the same condition. Other compilers announce the sanitizers through
// the macros tested below.
#define UNDER_A_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_A_SANITIZER 1
#endif

TEST(RecordLimits, AnAllocationThatFailsIsReportedAsNotEnoughMemory) {
#if defined(UNDER_A_SANITIZER)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#elif defined(_WIN32)
    GTEST_SKIP() << "Windows has no limit on a child's address space to set (setrlimit)";
#else
    ScratchDirectory directory;
    // 8000 x 8000 pixels of 24 bits: a 192 MB file (sparse, so cheap) and a 256 MB pixel buffer.
    write_sparse_bmp(directory.file("big.bmp"), 8000, 8000, 24);
    // Too little for the file's bytes, then enough for them but not for the pixels. In a child,
    // whose address space may be limited.
    for (const rlim_t limit : {rlim_t{128} << 20, rlim_t{320} << 20}) {
        // The limit applies to a whole process, so a child takes it and the test runner keeps its
        // own address space.
        const pid_t child = fork();
        if (child == 0) {
            // 128 MiB is below the 192 MB file, so the first allocation fails. 320 MiB holds the
            // file but not the further 256 MB of pixels, so the second fails.
            const struct rlimit cap = {limit, limit};
            if (setrlimit(RLIMIT_AS, &cap) != 0)
                _exit(125);
            Bitmap* bitmap = nullptr;
            const BitmapStatus status = bitmap_try_load(directory.file("big.bmp").c_str(), &bitmap);
            // Leaves through _exit so that the child does not run the test runner's exit handlers
            // or flush its copied buffers. Status 0 means the right refusal with the pointer still
            // null, and 125 above means the limit could not be set.
            _exit(status == BITMAP_NOT_ENOUGH_MEMORY && bitmap == nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal, for example after using a null buffer, fails WIFEXITED and
        // so fails the test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << limit;
    }
#endif
}

TEST(LoadDeath, ReportsAndExitsWithStatusOne) {
    ScratchDirectory directory;
    BmpSpec spec;
    spec.depth = 16;
    write_file(directory.file("depth.bmp"), make_bmp(spec).bytes);
    // The statement runs in a child process and its standard error is matched. The anchors demand
    // that this one line is the whole output.
    EXPECT_EXIT(bitmap_load(directory.file("depth.bmp").c_str()), testing::ExitedWithCode(1),
                "^Invalid file depth\n$");
    // The part after the colon is the system's text for a missing file, so the error code must
    // survive until the report is written.
    EXPECT_EXIT(bitmap_load(directory.file("missing.bmp").c_str()), testing::ExitedWithCode(1),
                "^Error opening file: No such file or directory\n$");
}

} // namespace
