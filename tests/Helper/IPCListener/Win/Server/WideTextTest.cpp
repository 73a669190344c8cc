/*
 * Checks conversion between UTF-16 and UTF-8 in both directions, which throws on malformed input,
 * and the whitespace helpers, of which the single-line one answers malformed input with an empty
 * string.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Helper/IPCListener/Win/Server/WideText.h"

namespace {

TEST(WideTextTest, RoundTripsEveryPlane) {
    const std::u16string text = u"utun0 \u00e9\u20ac\U0001F600";
    const std::string utf8 = "utun0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(toUtf8(text), utf8);
    EXPECT_EQ(fromUtf8(utf8), text);
}

TEST(WideTextTest, RefusesMalformedText) {
    EXPECT_THROW(toUtf8(std::u16string(1, char16_t(0xDC00))), std::range_error);
    EXPECT_THROW(toUtf8(u"a" + std::u16string(1, char16_t(0xD800))), std::range_error);
    // Truncated sequences, an overlong form, an encoded surrogate, a value above U+10FFFF and a
    // stray continuation byte: a lenient decoder would let some through.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(fromUtf8(bad), std::range_error);
    }
}

TEST(WideTextTest, TrimsAndFoldsToOneLine) {
    EXPECT_EQ(trimWideWhitespace(u" \t\r\nutun0 \n"), u"utun0");
    EXPECT_EQ(trimWideWhitespace(u" \t "), u"");
    EXPECT_EQ(utf8ToSingleLineWide("  a\r\n\tb  "), u"a b");
    EXPECT_EQ(utf8ToSingleLineWide("no  nat\nhere"), u"no nat here");
    EXPECT_EQ(utf8ToSingleLineWide("\xC3"), u"");
    EXPECT_EQ(utf8ToSingleLineWide(""), u"");
}

}  // namespace
