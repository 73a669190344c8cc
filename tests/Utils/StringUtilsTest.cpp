/*
 * Pins down the text helpers of StringUtils by example, mostly at the edges: empty input, limits
 * shorter than the text, bytes outside ASCII and malformed encodings. The decoders report bad
 * input as nullopt, which keeps an empty result a valid value, while the regex helpers answer a
 * bad pattern with no match or the unchanged text. Table-driven tests name the current input
 * through SCOPED_TRACE. The last test generates UUIDs from several threads at once and checks them
 * after all threads have joined.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "Utils/StringUtils.h"

namespace {

using Pieces = std::vector<std::string>;

// The number of pieces is the number of delimiters plus one, so "a," gives two and the empty text
// gives one empty piece. An empty delimiter splits nothing.
TEST(StringUtilsTest, SplitKeepsEmptyPiecesAndTheLastOne) {
    struct Case {
        std::string text, delimiter;
        Pieces expected;
    };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},      {"a,", ",", {"a", ""}}, {"", ",", {""}},
        {"a::b::c", "::", {"a", "b", "c"}}, {"a,b", "", {"a,b"}},   {",", ",", {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at " + c.delimiter);
        EXPECT_EQ(StringUtils::split(c.text, c.delimiter), c.expected);
    }
}

TEST(StringUtilsTest, JoinPutsTheSeparatorOnlyBetweenElements) {
    EXPECT_EQ(StringUtils::join({}, ","), "");
    EXPECT_EQ(StringUtils::join({"one"}, ","), "one");
    // An empty element still gets its separators, so the comma and space appear twice in a row.
    EXPECT_EQ(StringUtils::join({"a", "", "b"}, ", "), "a, , b");
}

TEST(StringUtilsTest, TrimAndCase) {
    EXPECT_EQ(StringUtils::trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(StringUtils::trim(" \t\n "), "");
    EXPECT_EQ(StringUtils::trimLeft("  a  "), "a  ");
    EXPECT_EQ(StringUtils::trimRight("  a  "), "  a");
    // A byte outside ASCII passes through unchanged while the ASCII letters around it are
    // converted.
    EXPECT_EQ(StringUtils::toLower("AbC\xC4"), "abc\xC4");
    EXPECT_EQ(StringUtils::toUpper("aBc1"), "ABC1");
}

// The empty text is contained in and starts every text, yet the character class predicates refuse
// it: they need at least one character.
TEST(StringUtilsTest, PredicatesOnEmptyAndShortTexts) {
    EXPECT_TRUE(StringUtils::contains("abc", ""));
    EXPECT_TRUE(StringUtils::contains("abc", "bc"));
    EXPECT_FALSE(StringUtils::contains("abc", "cd"));
    EXPECT_TRUE(StringUtils::startsWith("abc", ""));
    EXPECT_FALSE(StringUtils::startsWith("ab", "abc"));
    EXPECT_TRUE(StringUtils::endsWith("abc", "bc"));
    EXPECT_FALSE(StringUtils::endsWith("bc", "abc"));
    EXPECT_FALSE(StringUtils::isAlpha(""));
    EXPECT_FALSE(StringUtils::isNumeric(""));
    EXPECT_TRUE(StringUtils::isNumeric("0123"));
    // Numeric means digits only, so a sign is refused.
    EXPECT_FALSE(StringUtils::isNumeric("-1"));
    EXPECT_TRUE(StringUtils::isAlphanumeric("a1"));
    EXPECT_FALSE(StringUtils::isAlpha("a1"));
}

TEST(StringUtilsTest, PadAndTruncate) {
    EXPECT_EQ(StringUtils::padLeft("7", 3, '0'), "007");
    EXPECT_EQ(StringUtils::padRight("7", 3, '.'), "7..");
    // The width is a minimum: a longer text is never cut.
    EXPECT_EQ(StringUtils::padLeft("1234", 3, '0'), "1234");
    // The dots count towards the limit: 6 - 3 leaves three letters.
    EXPECT_EQ(StringUtils::truncate("abcdefgh", 6, true), "abc...");
    // With a limit below three the dots come on top: two letters plus three dots make five
    // characters.
    EXPECT_EQ(StringUtils::truncate("abcdefgh", 2, true), "ab...");
    EXPECT_EQ(StringUtils::truncate("abcdefgh", 6, false), "abcdef");
    EXPECT_EQ(StringUtils::truncate("abc", 3, true), "abc");
}

TEST(StringUtilsTest, ReplaceAllNeverRescansInsertedText) {
    // Each of the three letters becomes two, giving six. Searching the inserted text again would
    // never end.
    EXPECT_EQ(StringUtils::replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(StringUtils::replaceAll("a.b.c", ".", ""), "abc");
    EXPECT_EQ(StringUtils::replaceAll("abc", "", "x"), "abc");
}

TEST(StringUtilsTest, EscapeAndUnescapeRoundTrip) {
    const std::string text = "say \"hi\"\n\tpath C:\\dir\r";
    // The backslash of the path is doubled, while those added for quotes and control characters
    // are not: each character is escaped once.
    EXPECT_EQ(StringUtils::escape(text), "say \\\"hi\\\"\\n\\tpath C:\\\\dir\\r");
    EXPECT_EQ(StringUtils::unescape(StringUtils::escape("quote \" tab \t newline \n")), "quote \" tab \t newline \n");
}

TEST(StringUtilsTest, Base64EncodesWithPadding) {
    EXPECT_EQ(StringUtils::base64Encode(""), "");
    EXPECT_EQ(StringUtils::base64Encode("A"), "QQ==");
    EXPECT_EQ(StringUtils::base64Encode("AB"), "QUI=");
    EXPECT_EQ(StringUtils::base64Encode("ABC"), "QUJD");
    // The bits 111110 111111 1111 padded with 00 are 62, 63 and 60, which covers both symbols of
    // the alphabet that are not letters or digits.
    EXPECT_EQ(StringUtils::base64Encode(std::string("\xFB\xFF", 2)), "+/8=");
}

TEST(StringUtilsTest, Base64DecodeAcceptsOnlyTheStandardAlphabet) {
    struct Case {
        std::string text;
        // nullopt means the text is refused; an empty string is the valid result of decoding
        // nothing.
        std::optional<std::string> expected;
    };
    // One missing pad is tolerated, as QUI shows, but two are not, as QQ shows. Line breaks,
    // spaces, the URL alphabet and a leading pad are refused.
    const Case cases[] = {
        {"", std::string()},
        {"QUI", std::string("AB")},
        {"QUI=", std::string("AB")},
        {"QQ==", std::string("A")},
        {"QQ", std::nullopt},
        {"QUJD\nQUJD", std::nullopt},
        {"QUJ D", std::nullopt},
        {"-_8=", std::nullopt},
        {"=QUI", std::nullopt},
        {"Q", std::nullopt},
        {"+/8=", std::string("\xFB\xFF", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StringUtils::base64Decode(c.text), c.expected);
    }
}

TEST(StringUtilsTest, HexDecodeNeedsPairsOfDigits) {
    EXPECT_EQ(StringUtils::hexDecode("0A1"), std::nullopt);
    EXPECT_EQ(StringUtils::hexDecode("0a1B"), std::string("\x0A\x1B"));
    EXPECT_EQ(StringUtils::hexDecode("zz"), std::nullopt);
    EXPECT_EQ(StringUtils::hexDecode(""), std::string());
    // The length is given because the first byte is zero, where a plain C string would end.
    EXPECT_EQ(StringUtils::hexEncode(std::string("\x00\x0F\xA0", 3)), "000fa0");
}

TEST(StringUtilsTest, RegexHelpersSurviveBadPatterns) {
    EXPECT_EQ(StringUtils::findAllMatches("a1b22c333", "[0-9]+"), (Pieces{"1", "22", "333"}));
    EXPECT_TRUE(StringUtils::findAllMatches("abc", "(").empty());
    EXPECT_TRUE(StringUtils::matchesRegex("abc", "a.c"));
    // The pattern must cover the whole text; a match of the first three letters is not enough.
    EXPECT_FALSE(StringUtils::matchesRegex("abcd", "a.c"));
    EXPECT_FALSE(StringUtils::matchesRegex("abc", "["));
    EXPECT_EQ(StringUtils::replaceRegex("key=value", "(\\w+)=(\\w+)", "$2=$1"), "value=key");
    EXPECT_EQ(StringUtils::replaceRegex("abc", "(", "x"), "abc");
}

// Checks the version 4 layout: index 14 holds the version digit, and index 19 the variant, whose
// top bits 10 allow only 8, 9, a and b. The size is asserted first because the fixed indexes rely
// on it.
void expectUuidForm(const std::string& uuid) {
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-') << uuid;
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
        }
    }
}

TEST(StringUtilsTest, UuidsFromManyThreadsAreWellFormedAndDistinct) {
    constexpr int kThreads = 8;
    constexpr int kUuidsPerThread = 2000;
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            // Each thread generates without the lock and takes it only to insert, so the generator
            // calls can overlap.
            for (int i = 0; i < kUuidsPerThread; ++i) mine.push_back(StringUtils::generateUuid());
            std::lock_guard lock(mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    // A duplicate would collapse in the set and leave fewer than 8 * 2000 = 16000.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kUuidsPerThread));
    for (const auto& uuid : seen) expectUuidForm(uuid);
}

}  // namespace
