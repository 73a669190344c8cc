#pragma once

#include <cstddef>
#include <cstdint>

namespace Os {

// A fixed-size text buffer that can be filled inside a signal handler: no allocation, no locale, no
// locks. Text beyond the capacity is cut off.
class SignalSafeText {
public:
    static constexpr std::size_t kCapacityBytes = 2048;

    SignalSafeText& append(const char* text);
    SignalSafeText& append(const char* text, std::size_t length);
    SignalSafeText& append(char character);
    SignalSafeText& appendDecimal(long long value);
    // Lower-case hexadecimal, zero-padded to at least minimumDigits.
    SignalSafeText& appendHex(std::uint64_t value, int minimumDigits);
    // "yyyy-MM-dd hh:mm:ss.zzz" of the current time shifted by a UTC offset taken in advance
    // (localtime_r takes a lock and is not allowed here).
    SignalSafeText& appendLocalTime(long utcOffsetSeconds);

    // Not signal-safe: taken in advance for appendLocalTime.
    static long currentUtcOffsetSeconds();

    const char* data() const { return buffer_; }
    std::size_t size() const { return length_; }

private:
    char buffer_[kCapacityBytes] = {};
    std::size_t length_ = 0;
};

}  // namespace Os
