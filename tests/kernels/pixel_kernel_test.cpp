// The codec's kernels under each choice (AVX2 where the processor has it, the x86-64 baseline,
// and the portable loops that other processors run) against plain loops compiled without
// vectorisation: the same bytes at every run length and every alignment of either buffer, for
// every pair of 24- and 32-bit layouts, on random pixels of which many match and many miss by one
// in one channel; the codec's calls with each choice's loops, narrow rows and columns and the
// mask's road included; and the loops of 8-bit indices.
#include "codec/layout.h"
#include "kernels/kernel_choice.h"
#include "kernels/kernel_table.h"
#include "kernels/packed_rows.h"
#include "scalar_pixel_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct PixelLayout {
    uint32_t bytes;
    uint8_t shifts[3]; // red, green, blue
};

const PixelLayout bgr_24{3, {16, 8, 0}};
const PixelLayout rgb_24{3, {0, 8, 16}};
const PixelLayout bgrx_32{4, {16, 8, 0}};  // the fourth byte unused, at the top
const PixelLayout xbgr_32{4, {24, 16, 8}}; // the unused byte lowest
const PixelLayout off_byte_32{4, {22, 13, 2}};

struct LayoutPair {
    const char* name;
    PixelLayout source;
    PixelLayout target;
};

const LayoutPair layout_pairs[] = {
    {"bgr24_to_bgr24", bgr_24, bgr_24},
    {"bgr24_to_bgrx32", bgr_24, bgrx_32},
    {"bgrx32_to_bgr24", bgrx_32, bgr_24},
    {"bgrx32_to_bgrx32", bgrx_32, bgrx_32},
    {"rgb24_to_bgr24", rgb_24, bgr_24},
    {"xbgr32_to_bgrx32", xbgr_32, bgrx_32},
    {"bgrx32_to_xbgr32", bgrx_32, xbgr_32},
    {"rgb24_to_xbgr32", rgb_24, xbgr_32},
    {"off_byte32_to_off_byte32", off_byte_32, off_byte_32},
    {"off_byte32_to_bgr24", off_byte_32, bgr_24},
    {"bgr24_to_off_byte32", bgr_24, off_byte_32},
};

PixelCode code_of(const PixelLayout& pixel, const uint8_t colour[3]) {
    Layout layout;
    layout.bits_per_pixel = pixel.bytes * 8;
    std::memcpy(layout.colour_shift, pixel.shifts, 3);
    return pixel_code(&layout, colour[0], colour[1], colour[2]);
}

// Bytes at a chosen distance from a 64-byte boundary that end where their allocation ends, so
// that the sanitizer sees a read or write past the end; the bytes before them are a guard.
struct Placed {
    static constexpr std::align_val_t alignment{64};
    uint8_t* block = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
    Placed(uint64_t offset_from_boundary, uint64_t bytes)
        : offset(offset_from_boundary), size(bytes) {
        block = static_cast<uint8_t*>(::operator new(offset + size, alignment));
        std::memset(block, 0xA5, offset);
    }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;
    ~Placed() { ::operator delete(block, alignment); }
    uint8_t* data() const { return block + offset; }
    bool guard_intact() const {
        for (uint64_t i = 0; i < offset; ++i)
            if (block[i] != 0xA5)
                return false;
        return true;
    }
};

// Random pixels: a third of the colour (with random bits outside the mask), a third one off by
// one in one channel, the rest random; or, without matches, every one off by one.
void fill_pixels(std::mt19937& random, const PixelLayout& layout, const uint8_t colour[3],
                 uint8_t* bytes, uint64_t pixels, bool with_matches) {
    const PixelCode code = code_of(layout, colour);
    for (uint64_t i = 0; i < pixels; ++i) {
        uint32_t value = static_cast<uint32_t>(random());
        if (layout.bytes == 3)
            value &= 0xFFFFFF;
        const uint32_t kind = with_matches ? random() % 3 : 1;
        if (kind == 0 || kind == 1)
            value = (value & ~code.mask) | code.colour;
        if (kind == 1) {
            const uint32_t channel = random() % 3;
            const uint32_t shift = layout.shifts[channel];
            const uint32_t near = (colour[channel] + (random() % 2 == 0 ? 1u : 255u)) & 0xFF;
            value = (value & ~code.mask) | code.colour;
            value = (value & ~(uint32_t{0xFF} << shift)) | near << shift;
        }
        for (uint32_t k = 0; k < layout.bytes; ++k)
            bytes[i * layout.bytes + k] = static_cast<uint8_t>(value >> (8 * k));
    }
}

// Pixel `index` of the bytes made of the code's colour, its other bits kept.
void put_match(uint8_t* bytes, uint64_t index, PixelCode code) {
    uint8_t* at = bytes + index * code.bytes_per_pixel;
    for (uint32_t k = 0; k < code.bytes_per_pixel; ++k)
        at[k] = static_cast<uint8_t>((at[k] & ~(code.mask >> (8 * k))) | code.colour >> (8 * k));
}

using KernelCase = std::tuple<KernelChoice, LayoutPair>;

class PixelKernels : public testing::TestWithParam<KernelCase> {
  protected:
    void SetUp() override {
        choice = std::get<0>(GetParam());
        pair = std::get<1>(GetParam());
        if (!kernel_choice_runs_here(choice))
            GTEST_SKIP() << "this processor does not run the " << kernel_choice_name(choice)
                         << " kernels";
        random.seed(static_cast<uint32_t>(std::hash<std::string>{}(pair.name)));
        for (uint8_t& channel : colour)
            channel = static_cast<uint8_t>(random());
        source_code = code_of(pair.source, colour);
        target_code = code_of(pair.target, colour);
    }

    // One row of `pixels` painted with the source and the target at these offsets from a 64-byte
    // boundary: the kernel's bytes against the reference's, the source and the guards untouched,
    // and every target bit outside the mask (the fourth byte of 32 bits) as it was.
    void paint_one_row(uint64_t pixels, uint64_t source_offset, uint64_t target_offset) {
        const uint64_t source_size = pixels * pair.source.bytes;
        const uint64_t target_size = pixels * pair.target.bytes;
        Placed source(source_offset, source_size);
        Placed target(target_offset, target_size);
        fill_pixels(random, pair.source, colour, source.data(), pixels, true);
        for (uint64_t i = 0; i < target_size; ++i)
            target.data()[i] = static_cast<uint8_t>(random());
        const std::vector<uint8_t> source_before(source.data(), source.data() + source_size);
        const std::vector<uint8_t> target_before(target.data(), target.data() + target_size);
        std::vector<uint8_t> expected = target_before;
        scalar_paint_matching_rows(source.data(), 0, source_code, expected.data(), 0, target_code,
                                   pixels, 1);
        kernels().paint_rows(source.data(), 0, source_code, target.data(), 0, target_code, pixels,
                             1);
        const std::vector<uint8_t> painted(target.data(), target.data() + target_size);
        ASSERT_EQ(painted, expected)
            << pixels << " pixels, offsets " << source_offset << " and " << target_offset;
        ASSERT_EQ(std::vector<uint8_t>(source.data(), source.data() + source_size), source_before);
        ASSERT_TRUE(source.guard_intact() && target.guard_intact());
        for (uint64_t i = 0; i < pixels; ++i)
            for (uint32_t k = 0; k < pair.target.bytes; ++k) {
                const uint8_t kept = static_cast<uint8_t>(~(target_code.mask >> (8 * k)));
                const uint64_t at = i * pair.target.bytes + k;
                ASSERT_EQ(painted[at] & kept, target_before[at] & kept) << "pixel " << i;
            }
    }

    // Does one row find a match, with none or one at `match` (pixels for none)?
    void find_in_one_row(uint64_t pixels, uint64_t offset, uint64_t match) {
        Placed source(offset, pixels * pair.source.bytes);
        fill_pixels(random, pair.source, colour, source.data(), pixels, false);
        if (match < pixels)
            put_match(source.data(), match, source_code);
        const uint64_t expected =
            scalar_find_matching_row(source.data(), 0, pixels, 1, source_code, nullptr);
        ASSERT_EQ(expected, match < pixels ? 0u : 1u);
        ASSERT_EQ(kernels().find_rows(source.data(), 0, pixels, 1, source_code, nullptr), expected)
            << pixels << " pixels at offset " << offset << ", the match at " << match;
    }

    // The loops of the rows of 8 pixels and more, called at every length.
    const KernelTable& kernels() const { return kernel_table(choice); }

    KernelChoice choice = KernelChoice::portable;
    LayoutPair pair{};
    std::mt19937 random;
    uint8_t colour[3] = {};
    PixelCode source_code{};
    PixelCode target_code{};
};

const uint64_t large_runs[] = {1000, 4099, 65537};

TEST_P(PixelKernels, PaintLikePlainLoopsAtEveryLengthAndAlignment) {
    // Every length to 200 pixels, each at all 64 source offsets with the target offsets in
    // another order; a few large runs; and every pair of offsets for lengths about the groups
    // of 8 and 4 pixels the kernels take.
    for (uint64_t pixels = 0; pixels <= 200; ++pixels)
        for (uint64_t offset = 0; offset < 64; ++offset)
            ASSERT_NO_FATAL_FAILURE(paint_one_row(pixels, offset, (offset * 37 + pixels) % 64));
    for (const uint64_t pixels : large_runs)
        for (uint64_t offset = 0; offset < 64; offset += 13)
            ASSERT_NO_FATAL_FAILURE(paint_one_row(pixels, offset, 63 - offset));
    for (const uint64_t pixels : {5, 10, 17})
        for (uint64_t source_offset = 0; source_offset < 64; ++source_offset)
            for (uint64_t target_offset = 0; target_offset < 64; ++target_offset)
                ASSERT_NO_FATAL_FAILURE(paint_one_row(pixels, source_offset, target_offset));
}

TEST_P(PixelKernels, FindAMatchWhereverItLiesAndNoneAmongNearMisses) {
    for (uint64_t pixels = 0; pixels <= 200; ++pixels)
        for (uint64_t offset = 0; offset < 64; offset += 7) {
            ASSERT_NO_FATAL_FAILURE(find_in_one_row(pixels, offset, pixels));
            for (uint64_t match = 0; match < pixels; match += 1 + pixels / 9)
                ASSERT_NO_FATAL_FAILURE(find_in_one_row(pixels, offset, match));
            if (pixels > 0) {
                ASSERT_NO_FATAL_FAILURE(find_in_one_row(pixels, offset, pixels - 1));
            }
        }
    for (const uint64_t pixels : large_runs) {
        ASSERT_NO_FATAL_FAILURE(find_in_one_row(pixels, 5, pixels));
        ASSERT_NO_FATAL_FAILURE(find_in_one_row(pixels, 5, pixels - 1));
    }
}

// Many rows in one call, stored bottom-up or top-down, each row padded to 4 bytes: the painted
// rows, and the first and last rows with a match.
TEST_P(PixelKernels, PaintAndFindAcrossRowsInEitherOrder) {
    for (const uint64_t pixels : {1, 3, 19, 77})
        for (const bool upward : {false, true}) {
            const uint64_t rows = 9;
            const uint64_t source_stride = (pixels * pair.source.bytes + 3) / 4 * 4;
            const uint64_t target_stride = (pixels * pair.target.bytes + 3) / 4 * 4;
            Placed source(3, source_stride * rows);
            Placed target(9, target_stride * rows);
            // Rows 0, 4 and 6 hold matches; the others only near misses.
            for (uint64_t r = 0; r < rows; ++r) {
                uint8_t* row = source.data() + r * source_stride;
                const bool matches = r == 0 || r == 4 || r == 6;
                fill_pixels(random, pair.source, colour, row, pixels, matches);
                if (matches)
                    put_match(row, random() % pixels, source_code);
            }
            for (uint64_t i = 0; i < target_stride * rows; ++i)
                target.data()[i] = static_cast<uint8_t>(random());
            const int64_t source_step =
                upward ? -static_cast<int64_t>(source_stride) : static_cast<int64_t>(source_stride);
            const int64_t target_step =
                upward ? -static_cast<int64_t>(target_stride) : static_cast<int64_t>(target_stride);
            const uint8_t* source_first = source.data() + (upward ? (rows - 1) * source_stride : 0);
            uint8_t* target_first = target.data() + (upward ? (rows - 1) * target_stride : 0);
            std::vector<uint8_t> expected(target.data(), target.data() + target_stride * rows);
            scalar_paint_matching_rows(source_first, source_step, source_code,
                                       expected.data() + (target_first - target.data()),
                                       target_step, target_code, pixels, rows);
            kernels().paint_rows(source_first, source_step, source_code, target_first, target_step,
                                 target_code, pixels, rows);
            ASSERT_EQ(std::vector<uint8_t>(target.data(), target.data() + target_stride * rows),
                      expected)
                << pixels << " pixels, upward " << upward;

            uint64_t expected_last = rows;
            const uint64_t expected_first = scalar_find_matching_row(
                source_first, source_step, pixels, rows, source_code, &expected_last);
            ASSERT_EQ(expected_first, upward ? 2u : 0u);
            ASSERT_EQ(expected_last, upward ? 8u : 6u);
            uint64_t last = rows;
            EXPECT_EQ(
                kernels().find_rows(source_first, source_step, pixels, rows, source_code, &last),
                expected_first);
            EXPECT_EQ(last, expected_last);
            // Without `last`; and the rows before the first match and after the last hold none.
            EXPECT_EQ(
                kernels().find_rows(source_first, source_step, pixels, rows, source_code, nullptr),
                expected_first);
            EXPECT_EQ(kernels().find_rows(source_first, source_step, pixels, expected_first,
                                          source_code, nullptr),
                      expected_first);
            const uint64_t after = expected_last + 1;
            EXPECT_EQ(kernels().find_rows(source_first + static_cast<int64_t>(after) * source_step,
                                          source_step, pixels, rows - after, source_code, nullptr),
                      rows - after);
        }
}

// The calls of direct_rows.h with the choice's loops, narrow rows and columns included: rows of 1
// to 9 pixels and more, one pixel wide with its rows four bytes apart (a column, long enough for
// its blocks of 64 rows), in either order; painted at once, and through a mask of marks, whose
// bits are each pixel's match and which is painted from.
TEST_P(PixelKernels, EveryCallPaintsAndMarksAsPlainLoopsInRowsOfAnyWidth) {
    const KernelTable& chosen = kernels();
    for (const uint64_t pixels : {1, 2, 3, 7, 8, 9, 33})
        for (const bool upward : {false, true}) {
            SCOPED_TRACE(std::to_string(pixels) + " pixels, upward " + std::to_string(upward));
            const uint64_t rows = pixels == 1 ? 300 : 41;
            const uint64_t source_stride = (pixels * pair.source.bytes + 3) / 4 * 4;
            const uint64_t target_stride = (pixels * pair.target.bytes + 3) / 4 * 4;
            Placed source(5, source_stride * rows);
            Placed target(11, target_stride * rows);
            // Matches in a few rows only, the first and the last among them.
            for (uint64_t r = 0; r < rows; ++r) {
                uint8_t* row = source.data() + r * source_stride;
                const bool matches = r == 0 || r == rows - 1 || r % 29 == 3 || r == 70;
                fill_pixels(random, pair.source, colour, row, pixels, matches);
                if (matches)
                    put_match(row, random() % pixels, source_code);
            }
            for (uint64_t i = 0; i < target_stride * rows; ++i)
                target.data()[i] = static_cast<uint8_t>(random());
            const int64_t source_step =
                upward ? -static_cast<int64_t>(source_stride) : static_cast<int64_t>(source_stride);
            const int64_t target_step =
                upward ? -static_cast<int64_t>(target_stride) : static_cast<int64_t>(target_stride);
            const uint8_t* source_first = source.data() + (upward ? (rows - 1) * source_stride : 0);
            const uint64_t target_start = upward ? (rows - 1) * target_stride : 0;
            const std::vector<uint8_t> before(target.data(), target.data() + target_stride * rows);
            std::vector<uint8_t> expected = before;
            scalar_paint_matching_rows(source_first, source_step, source_code,
                                       expected.data() + target_start, target_step, target_code,
                                       pixels, rows);
            ASSERT_NE(expected, before);
            paint_matching_rows_with(chosen, source_first, source_step, source_code,
                                     target.data() + target_start, target_step, target_code, pixels,
                                     rows);
            EXPECT_EQ(std::vector<uint8_t>(target.data(), target.data() + target_stride * rows),
                      expected);

            uint64_t expected_last = rows;
            const uint64_t expected_first = scalar_find_matching_row(
                source_first, source_step, pixels, rows, source_code, &expected_last);
            uint64_t last = rows;
            EXPECT_EQ(find_matching_row_with(chosen, source_first, source_step, pixels, rows,
                                             source_code, &last),
                      expected_first);
            EXPECT_EQ(last, expected_last);

            // A mask of one byte a row for a column, as the stream lays one out; else rows of
            // bits that start inside a byte.
            const uint64_t first_bit = pixels == 1 ? 0 : 3;
            const uint64_t bits_per_row = pixels == 1 ? 8 : pixels + 5;
            std::vector<uint8_t> bits((first_bit + bits_per_row * rows + 7) / 8, 0);
            mark_matching_rows_with(chosen, source_first, source_step, source_code, pixels, rows,
                                    bits.data(), first_bit, bits_per_row);
            for (uint64_t r = 0; r < rows; ++r)
                for (uint64_t i = 0; i < pixels; ++i) {
                    const uint8_t* pixel = source_first + static_cast<int64_t>(r) * source_step +
                                           i * pair.source.bytes;
                    const bool match =
                        scalar_find_matching_row(pixel, 0, 1, 1, source_code, nullptr) == 0;
                    const uint64_t bit = first_bit + r * bits_per_row + i;
                    ASSERT_EQ((bits[bit / 8] >> (bit % 8) & 1) != 0, match)
                        << "row " << r << ", pixel " << i;
                }
            std::memcpy(target.data(), before.data(), before.size());
            paint_marked_rows_with(chosen, bits.data(), first_bit, bits_per_row,
                                   target.data() + target_start, target_step, target_code, pixels,
                                   rows);
            EXPECT_EQ(std::vector<uint8_t>(target.data(), target.data() + target_stride * rows),
                      expected);
            ASSERT_TRUE(source.guard_intact() && target.guard_intact());
        }
}

std::string case_name(const testing::TestParamInfo<KernelCase>& info) {
    return std::string(kernel_choice_name(std::get<0>(info.param))) + "_" +
           std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AllKernels, PixelKernels,
                         testing::Combine(testing::ValuesIn(all_kernel_choices),
                                          testing::ValuesIn(layout_pairs)),
                         case_name);

// 8-bit indices of a table with one entry of the colour, which the choice's loops compare and
// paint 32, 16 and 8 at a time: every length to 100 pixels at every offset of the row, marked
// where an index is the entry's and painted where a mark is set, against a pixel at a time.
class IndexKernels : public testing::TestWithParam<KernelChoice> {};

TEST_P(IndexKernels, OneEntryOfTheColourIsMarkedAndPaintedAsAPixelAtATime) {
    if (!kernel_choice_runs_here(GetParam()))
        GTEST_SKIP() << "this processor does not run the " << kernel_choice_name(GetParam())
                     << " kernels";
    const KernelTable& chosen = kernel_table(GetParam());
    // Blue, green, red and a reserved byte an entry; red (index 5) once.
    std::vector<uint8_t> table(size_t{4} * 8, 0);
    for (uint32_t i = 0; i < 8; ++i)
        table[4 * i + 2] = static_cast<uint8_t>(i == 5 ? 255 : 10 * i);
    const PackedCode code = index_code(8, table.data(), 8, 4, 255, 0, 0);
    ASSERT_EQ(code.matching, 1u);
    ASSERT_EQ(code.index, 5u);
    std::mt19937 random(34);
    for (uint64_t pixels = 0; pixels <= 100; ++pixels)
        for (uint64_t offset = 0; offset < 64; offset += 9) {
            SCOPED_TRACE(std::to_string(pixels) + " pixels at offset " + std::to_string(offset));
            Placed row(offset, pixels);
            for (uint64_t i = 0; i < pixels; ++i)
                row.data()[i] = static_cast<uint8_t>(random() % 3 == 0 ? 5 : random() % 8);
            std::vector<uint8_t> marks((pixels + 7) / 8, 0);
            mark_packed_rows_with(chosen, row.data(), 0, code, pixels, 1, marks.data(), 0, 0);
            for (uint64_t i = 0; i < pixels; ++i)
                ASSERT_EQ((marks[i / 8] >> (i % 8) & 1) != 0, row.data()[i] == 5) << "pixel " << i;
            for (uint8_t& byte : marks)
                byte = static_cast<uint8_t>(random());
            std::vector<uint8_t> expected(row.data(), row.data() + pixels);
            for (uint64_t i = 0; i < pixels; ++i)
                if ((marks[i / 8] >> (i % 8) & 1) != 0)
                    expected[i] = 5;
            paint_packed_rows_with(chosen, marks.data(), 0, 0, row.data(), 0, code, pixels, 1);
            ASSERT_EQ(std::vector<uint8_t>(row.data(), row.data() + pixels), expected);
            ASSERT_TRUE(row.guard_intact());
        }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, IndexKernels, testing::ValuesIn(all_kernel_choices),
                         [](const testing::TestParamInfo<KernelChoice>& info) {
                             return std::string(kernel_choice_name(info.param));
                         });

} // namespace
