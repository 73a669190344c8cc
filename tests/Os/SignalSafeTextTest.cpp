/*
 * Checks a fixed-size text buffer that numbers, strings and the local time are appended to, by
 * comparing its contents with literal text or with what the C library formats for the same moment.
 * Appending calls can be chained, and the result is read through a pointer and a size.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Os/SignalSafeText.h"

namespace {

std::string text(const Os::SignalSafeText& buffer) { return std::string(buffer.data(), buffer.size()); }

TEST(SignalSafeTextTest, NumbersAreWrittenWithoutTheCLibrary) {
    struct Case {
        long long decimal;
        std::uint64_t hex;
        int minimumDigits;
        const char* expected;
    };
    // The minimum pads but never cuts: 0x1a2c with 16 digits gains twelve zeros, while a 16-digit
    // value with a minimum of 4 keeps all its digits. The last row is the smallest long long,
    // whose negation does not fit the type.
    const Case cases[] = {
        {0, 0, 1, "0 0"},
        {-42, 0x1a2c, 16, "-42 0000000000001a2c"},
        {9223372036854775807LL, 0xffffffffffffffffULL, 1, "9223372036854775807 ffffffffffffffff"},
        {-9223372036854775807LL - 1, 0xad2aca7747985764ULL, 4, "-9223372036854775808 ad2aca7747985764"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.expected);
        Os::SignalSafeText buffer;
        buffer.appendDecimal(testCase.decimal).append(' ').appendHex(testCase.hex, testCase.minimumDigits);
        EXPECT_EQ(text(buffer), testCase.expected);
    }
}

TEST(SignalSafeTextTest, TextBeyondTheCapacityIsCutOff) {
    Os::SignalSafeText buffer;
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 5; ++i) buffer.append(chunk.c_str());
    // The 5000 characters offered exceed the room; the last byte is kept for the terminator.
    EXPECT_EQ(buffer.size(), Os::SignalSafeText::kCapacityBytes - 1);
    EXPECT_EQ(buffer.data()[buffer.size()], '\0');
    buffer.append(nullptr);
    EXPECT_EQ(buffer.size(), Os::SignalSafeText::kCapacityBytes - 1);
}

TEST(SignalSafeTextTest, LocalTimeMatchesTheCLibraryForAnyOffset) {
    for (long offset : {0L, 3600L, -5 * 3600L, 5 * 3600L + 1800L, -12 * 3600L, 14 * 3600L}) {
        SCOPED_TRACE(offset);
        // Retry when a second boundary falls between the two clock reads. The reads use the clock the text
        // is made from: time() may follow a coarser clock that ticks a few milliseconds later.
        const auto realtimeSeconds = [] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            return now.tv_sec;
        };
        std::string expected;
        std::string actual;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::time_t before = realtimeSeconds();
            Os::SignalSafeText buffer;
            buffer.appendLocalTime(offset);
            const std::time_t after = realtimeSeconds();
            if (before != after) continue;
            // The offset is in seconds east of UTC, so adding it and formatting as UTC gives the
            // local time: 19800 moves the clock on by 05:30.
            const std::time_t shifted = before + offset;
            std::tm broken{};
            gmtime_r(&shifted, &broken);
            char formatted[32];
            std::strftime(formatted, sizeof(formatted), "%Y-%m-%d %H:%M:%S", &broken);
            expected = formatted;
            actual = text(buffer);
            break;
        }
        // Four more characters than the 19 of date and time: a point and three after it. Had all
        // three attempts crossed a second, both strings would be empty and this would fail, as 0
        // is not 4.
        ASSERT_EQ(actual.size(), expected.size() + 4);
        EXPECT_EQ(actual.substr(0, expected.size()), expected);
        EXPECT_EQ(actual[expected.size()], '.');
    }
}

}  // namespace
