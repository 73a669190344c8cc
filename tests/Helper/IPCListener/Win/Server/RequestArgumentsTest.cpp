/*
 * Checks how the text after a request's command is cut into words, numbers and configuration
 * lines. One reader object hands out words from front to back and uses them up, while
 * configurationLines splits off the interface name from the first line and returns the rest as
 * lines, in a full and an incremental form that treat blanks differently.
 */
#include <gtest/gtest.h>

#include "Helper/IPCListener/Win/Server/RequestArguments.h"

namespace {

TEST(RequestArgumentsTest, WordsAreSeparatedByAnyRunOfBlanks) {
    RequestArguments words(u" utun0\t10.0.0.1/24 \r\n 10.0.0.0/24  ");
    EXPECT_EQ(words.nextWord(), u"utun0");
    EXPECT_EQ(words.remainingWords(), std::vector<std::u16string>({u"10.0.0.1/24", u"10.0.0.0/24"}));
    EXPECT_TRUE(words.atEnd());
    EXPECT_EQ(words.nextWord(), u"");
}

TEST(RequestArgumentsTest, UnreadableNumbersAreZero) {
    struct Case {
        std::u16string text;
        std::uint16_t port;
        std::int32_t integer;
    };
    // 65536 is one past the largest port, so it reads as port 0 but as a valid integer.
    // -2147483648 is written as -2147483647 - 1 because its digits alone do not fit an int.
    const Case cases[] = {
        {u"51820", 51820, 51820}, {u"", 0, 0},   {u"65536", 0, 65536},   {u"-1", 0, -1},
        {u"12ab", 0, 0},          {u"+7", 7, 7}, {u"99999999999", 0, 0}, {u"-2147483648", 0, -2147483647 - 1}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.integer);
        EXPECT_EQ(RequestArguments(testCase.text).nextPort(), testCase.port);
        EXPECT_EQ(RequestArguments(testCase.text).nextInt(), testCase.integer);
    }
}

TEST(RequestArgumentsTest, ConfigurationLinesFullAndIncremental) {
    const std::u16string text = u" utun0 \n private_key=aa\r\n\nlisten_port=1\n\n";
    const auto full = RequestArguments::configurationLines(text, false);
    EXPECT_EQ(full.interfaceName, u"utun0");
    // The full form keeps blanks: the one left after the name becomes a line of its own. The
    // incremental form trims lines and drops empty ones.
    EXPECT_EQ(full.lines, std::vector<std::u16string>({u" ", u" private_key=aa", u"listen_port=1"}));
    const auto incremental = RequestArguments::configurationLines(text, true);
    EXPECT_EQ(incremental.interfaceName, u"utun0");
    EXPECT_EQ(incremental.lines, std::vector<std::u16string>({u"private_key=aa", u"listen_port=1"}));
    EXPECT_TRUE(RequestArguments::configurationLines(u"utun0\n\n", false).lines.empty());
}

TEST(RequestArgumentsTest, CarriageReturnsNeverBecomeLinesOfTheirOwn) {
    // CRLF line ends, and a lone CR line that would end the tunnel process's set half-way.
    const std::u16string text = u"utun0\r\nlisten_port=51820\r\n\r\r\nstun=1\r\n\r\n";
    for (const bool incremental : {false, true}) {
        SCOPED_TRACE(incremental);
        const auto request = RequestArguments::configurationLines(text, incremental);
        EXPECT_EQ(request.interfaceName, u"utun0");
        EXPECT_EQ(request.lines, std::vector<std::u16string>({u"listen_port=51820", u"stun=1"}));
    }
}

}  // namespace
