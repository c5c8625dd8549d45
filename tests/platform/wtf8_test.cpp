// The names that Windows can hold, on their way from the command line to the API: WTF-8 must
// give back every UTF-16 sequence it was given, unpaired surrogates included, and refuse bytes
// that no encoder writes.
#include "platform/wtf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns a marker text on refusal, so a test compares one value for both results; no case here
// decodes to that text.
std::u16string decoded(const std::string& text) {
    // UTF-16 never needs more units than the text has bytes (four bytes give at most a pair), so
    // with one more for the terminator a refusal comes from the bytes, not from lack of room.
    std::vector<char16_t> wide(text.size() + 1);
    size_t length = 0;
    if (!decode_wtf8(text.c_str(), wide.data(), wide.size(), &length))
        return u"<refused>";
    return std::u16string(wide.data(), length);
}

std::string encoded(const std::u16string& wide) {
    // The size counts the terminating zero, so it is at least 1 and the pop_back below has a
    // character to drop.
    std::string text(wtf8_size(wide.c_str()), '\0');
    EXPECT_TRUE(encode_wtf8(wide.c_str(), text.data(), text.size()));
    text.pop_back();
    return text;
}

TEST(Wtf8, EveryUtf16SequenceSurvivesTheRoundTrip) {
    const struct {
        const char* name;
        std::u16string wide;
        std::string text;
    } cases[] = {
        {"ascii", u"out.bmp", "out.bmp"},
        {"two bytes", u"\u00e9t\u00e9.bmp", "\xc3\xa9t\xc3\xa9.bmp"},
        {"three bytes", u"\u753b\u50cf.bmp", "\xe7\x94\xbb\xe5\x83\x8f.bmp"},
        {"a pair is one code point", u"\U0001F3A8.bmp", "\xf0\x9f\x8e\xa8.bmp"},
        {"a lone high surrogate", std::u16string(1, char16_t(0xD800)) + u".bmp",
         "\xed\xa0\x80.bmp"},
        {"a lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\xed\xb0\x80"},
        {"low before high is two lone ones", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
         "\xed\xb0\x80\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.wide), c.text);
        EXPECT_EQ(decoded(c.text), c.wide);
        EXPECT_EQ(wtf8_size(c.wide.c_str()), c.text.size() + 1);
    }
}

TEST(Wtf8, BytesThatNoEncoderWritesAreRefused) {
    // In order: a continuation byte alone, a lead byte cut short, overlong forms in two and three
    // bytes, U+110000 (one past the last code point), a byte that UTF-8 never uses, and a lead
    // byte followed by an ordinary character.
    for (const char* text :
         {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xff", "a\xc3(b"})
        EXPECT_EQ(decoded(text), u"<refused>") << text;
}

TEST(Wtf8, AResultThatDoesNotFitIsRefused) {
    char16_t wide[4];
    size_t length = 0;
    EXPECT_TRUE(decode_wtf8("abc", wide, 4, &length));
    EXPECT_EQ(length, 3u);
    // Four units and the terminator need five places.
    EXPECT_FALSE(decode_wtf8("abcd", wide, 4, &length));
    EXPECT_EQ(errno, ENAMETOOLONG);
    char text[4];
    EXPECT_TRUE(encode_wtf8(u"abc", text, 4));
    // Two characters of two bytes each fill all four, leaving no room for the terminator.
    EXPECT_FALSE(encode_wtf8(u"\u00e9\u00e9", text, 4));
}

} // namespace
