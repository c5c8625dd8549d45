// Unit tests of the transfer: argument conversion and the paint walk.
#include "colour_transfer.h"
#include "test_support.h"

#include <gtest/gtest.h>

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
