/*
 * Builds text in a fixed buffer without allocating, so that it can be used inside a signal
 * handler. The append calls chain, drop what does not fit and keep the buffer terminated. Local
 * time needs a UTC offset obtained beforehand with currentUtcOffsetSeconds, because localtime_r is
 * not async-signal-safe.
 */
#include "Os/SignalSafeText.h"

#include <time.h>

namespace Os {
namespace {

constexpr long kSecondsPerDay = 86400;
constexpr long kNanosecondsPerMillisecond = 1000000;

struct CivilDate {
    long long year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm): pure arithmetic.
CivilDate civilFromDays(long long days) {
    // Counts from 0000-03-01 instead, so that the leap day ends the year. Day 0 becomes 719468:
    // era 4, year 369 of it, day 306 of that year, month index 10, which gives 1970-01-01.
    days += 719468;
    // Division truncates towards zero; the shift makes negative days round down, so -1 falls in
    // era -1 and dayOfEra stays non-negative.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    // Index 0 is March and 9 December; 10 and 11 are January and February, which belong to the
    // next calendar year.
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

long SignalSafeText::currentUtcOffsetSeconds() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

SignalSafeText& SignalSafeText::append(const char* text) {
    if (text == nullptr) return *this;
    while (*text != '\0' && length_ < kCapacityBytes - 1) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
    return *this;
}

// Copies exactly length characters if they fit, so text needs no terminator.
SignalSafeText& SignalSafeText::append(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && length_ < kCapacityBytes - 1; ++i) buffer_[length_++] = text[i];
    buffer_[length_] = '\0';
    return *this;
}

SignalSafeText& SignalSafeText::append(char character) { return append(&character, 1); }

SignalSafeText& SignalSafeText::appendDecimal(long long value) {
    char digits[24];
    int count = 0;
    // Negating as unsigned avoids the overflow that the smallest long long would cause.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        // Digits come out last first (407 gives 7, 0, 4) and are appended in reverse; the do loop
        // makes 0 print as "0".
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) append('-');
    while (count > 0) append(digits[--count]);
    return *this;
}

SignalSafeText& SignalSafeText::appendHex(std::uint64_t value, int minimumDigits) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    char digits[16];
    int count = 0;
    do {
        digits[count++] = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // The minimum pads but never cuts: 0x2f with 4 digits gives "002f".
    for (int padding = count; padding < minimumDigits; ++padding) append('0');
    while (count > 0) append(digits[--count]);
    return *this;
}

SignalSafeText& SignalSafeText::appendLocalTime(long utcOffsetSeconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);  // async-signal-safe
    const long long localSeconds = static_cast<long long>(now.tv_sec) + utcOffsetSeconds;
    long long days = localSeconds / kSecondsPerDay;
    long long secondOfDay = localSeconds % kSecondsPerDay;
    // Before 1970 the remainder is negative: -1 becomes second 86399 of day -1, 1969-12-31
    // 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    // Takes values from 0 to 99 only.
    const auto twoDigits = [this](long long value) {
        append(static_cast<char>('0' + value / 10));
        append(static_cast<char>('0' + value % 10));
    };
    appendDecimal(date.year).append('-');
    twoDigits(date.month);
    append('-');
    twoDigits(date.day);
    append(' ');
    twoDigits(secondOfDay / 3600);
    append(':');
    twoDigits(secondOfDay / 60 % 60);
    append(':');
    twoDigits(secondOfDay % 60);
    append('.');
    const long milliseconds = now.tv_nsec / kNanosecondsPerMillisecond;
    append(static_cast<char>('0' + milliseconds / 100));
    twoDigits(milliseconds % 100);
    return *this;
}

}  // namespace Os
