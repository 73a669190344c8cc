/*
 * Builds the probe text and recognises its echo. The comparison is byte for byte, so the sender
 * must keep the exact string it sent.
 */
#include "Connection/HealthProbe.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace HealthProbe {

std::string make(const std::string& randomPart, std::int64_t epochMs) {
    // Integer formatting: the same text as seconds / 1000.0 with six decimals, without rounding surprises.
    char time[40];
    // For example, 1700000000123 gives "1700000000.123000"; %03lld keeps the leading zeros, so 5
    // ms becomes ".005000".
    std::snprintf(time, sizeof(time), "%lld.%03lld000", static_cast<long long>(epochMs / 1000),
                  static_cast<long long>(epochMs % 1000));
    return std::string(kPrefix) + randomPart + "_" + time;
}

std::string randomPart() {
    static const char kDigits[] = "0123456789ABCDEF";
    // If libsodium cannot initialise, a fixed part of the right length keeps the probe well
    // formed.
    if (sodium_init() < 0) return "00000000";
    std::string part(8, '0');
    for (char& c : part) c = kDigits[randombytes_uniform(16)];
    return part;
}

bool isEchoOf(const std::string& probe, const void* datagram, std::size_t size) {
    const auto* bytes = static_cast<const char*>(datagram);
    const std::size_t read = size < kMaxAnswerBytes ? size : kMaxAnswerBytes;
    const void* nul = std::memchr(bytes, '\0', read);
    const std::size_t text = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : read;
    // Bytes after the first NUL are ignored, but a shortened or extended text fails on length.
    return text == probe.size() && std::memcmp(bytes, probe.data(), text) == 0;
}

}  // namespace HealthProbe
