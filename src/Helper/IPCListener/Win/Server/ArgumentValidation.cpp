/*
 * Decides whether text may be used as an address, prefix, interface name or endpoint.
 * Wide-character input is narrowed to ASCII before inet_pton reads it, while the CIDR form is
 * parsed by hand because it tolerates blanks and signs and is rewritten in plain form. The narrow
 * endpoint checks build on each other: isUsableMappedEndpoint() first demands what
 * isValidIpv4Endpoint() accepts and then looks at the address range. Bad input is reported by a
 * false result.
 */
#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "Helper/IPCListener/Win/Server/WideText.h"

namespace {

constexpr unsigned kMaxIpv4PrefixLength = 32;
constexpr unsigned kMaxIpv6PrefixLength = 128;
constexpr unsigned kMaxOctet = 255;
constexpr unsigned kMaxPort = 65535;

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The whole text as a decimal number with an optional sign, or nothing.
std::optional<long long> parseWholeDecimal(const std::u16string& text) {
    std::size_t index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == u'+' || text[index] == u'-')) negative = text[index++] == u'-';
    // Refuses empty text as well as a sign with no digit after it.
    if (index == text.size()) return std::nullopt;
    long long value = 0;
    for (; index < text.size(); ++index) {
        if (!isDigit(text[index])) return std::nullopt;
        value = value * 10 + (text[index] - u'0');
        // Tested after each digit, so value cannot overflow however long the text is. Leading
        // zeros do no harm: "+0024" gives 24.
        if (value > 0xFFFFFFFFLL) return std::nullopt;
    }
    return negative ? -value : value;
}

// Only ASCII can be an address; anything else is refused before inet_pton sees it.
std::optional<std::string> asciiOnly(const std::u16string& text) {
    std::string ascii;
    ascii.reserve(text.size());
    for (char16_t unit : text) {
        // A NUL would end the C string early, and inet_pton would judge only the part before it.
        if (unit == 0 || unit > 0x7F) return std::nullopt;
        ascii.push_back(static_cast<char>(unit));
    }
    return ascii;
}

bool isDecimalGroup(const std::string& text, std::size_t maxDigits, unsigned maxValue, unsigned minValue) {
    // Callers pass at most 5 digits, which keeps the sum below far from overflow. Leading zeros
    // count as digits: "007" passes with a limit of 3, "0007" does not.
    if (text.empty() || text.size() > maxDigits) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!isDigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= minValue && value <= maxValue;
}

}  // namespace

bool containsNul(const std::u16string& text) { return text.find(u'\0') != std::u16string::npos; }

bool isIpv4Address(const std::u16string& text) {
    if (text.empty() || containsNul(text)) return false;
    const auto ascii = asciiOnly(text);
    in_addr address{};
    return ascii && inet_pton(AF_INET, ascii->c_str(), &address) == 1;
}

bool normalizeIpv4Cidr(const std::u16string& in, std::u16string& out) {
    const std::u16string trimmed = trimWideWhitespace(in);
    // Splits at the first slash; a second one ends up in the prefix text and fails there as a
    // non-digit.
    const auto slash = trimmed.find(u'/');
    if (slash == std::u16string::npos) return false;
    const std::u16string address = trimWideWhitespace(trimmed.substr(0, slash));
    const std::u16string prefixText = trimWideWhitespace(trimmed.substr(slash + 1));
    if (address.empty() || prefixText.empty()) return false;
    const auto prefix = parseWholeDecimal(prefixText);
    if (!prefix || static_cast<std::uint32_t>(*prefix) > kMaxIpv4PrefixLength) return false;

    // Split like a line reader on '.': a trailing '.' adds no empty part.
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    while (start < address.size()) {
        const auto dot = address.find(u'.', start);
        const auto end = dot == std::u16string::npos ? address.size() : dot;
        parts.push_back(address.substr(start, end - start));
        start = end + 1;
    }
    // Empty parts between dots are kept, so "10..0.1" passes this count and fails below at its
    // empty octet.
    if (parts.size() != 4) return false;
    std::u16string normalized;
    for (const auto& part : parts) {
        const auto octet = parseWholeDecimal(trimWideWhitespace(part));
        if (!octet || static_cast<std::uint32_t>(*octet) > kMaxOctet) return false;
        if (!normalized.empty()) normalized += u'.';
        normalized += fromUtf8(std::to_string(static_cast<std::uint32_t>(*octet)));
    }
    out = normalized + u'/' + fromUtf8(std::to_string(static_cast<std::uint32_t>(*prefix)));
    return true;
}

bool isValidIpv6Prefix(const std::u16string& text) {
    if (containsNul(text)) return false;
    std::u16string address = text;
    const auto slash = text.find(u'/');
    if (slash != std::u16string::npos) {
        const auto prefix = asciiOnly(text.substr(slash + 1));
        // A slash demands a number: "fe80::1/64" passes, "fe80::1/" fails on the empty group.
        // Without a slash the whole text is taken as the address.
        if (!prefix || !isDecimalGroup(*prefix, 3, kMaxIpv6PrefixLength, 0)) return false;
        address = text.substr(0, slash);
    }
    const auto ascii = asciiOnly(address);
    in6_addr parsed{};
    return ascii && !ascii->empty() && inet_pton(AF_INET6, ascii->c_str(), &parsed) == 1;
}

bool isValidInterfaceName(const std::u16string& name) {
    // The size test also guarantees that the range starting at begin() + 4 below exists and is not
    // empty, since all_of is true for an empty range.
    if (name.size() < 5 || name.size() > 7 || name.compare(0, 4, u"utun") != 0) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char16_t c) { return isDigit(c); });
}

bool looksLikeHostName(const std::u16string& text) {
    const bool hasLetter = std::any_of(text.begin(), text.end(),
                                       [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); });
    return hasLetter && text.find(u'.') != std::u16string::npos && text.find(u':') == std::u16string::npos &&
           text.find(u'[') == std::u16string::npos;
}

bool isValidIpv4Endpoint(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string host = text.substr(0, colon);
    std::size_t groups = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const auto end = dot == std::string::npos ? host.size() : dot;
        // A dot at either end or a doubled one yields an empty group and is refused here, so
        // "1.2.3.4.:80" fails, unlike the trailing dot in normalizeIpv4Cidr().
        if (!isDecimalGroup(host.substr(start, end - start), 3, kMaxOctet, 0)) return false;
        ++groups;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Everything after the first colon must be the port, so a second colon fails the digit test.
    return groups == 4 && isDecimalGroup(text.substr(colon + 1), 5, kMaxPort, 1);
}

bool isUsableMappedEndpoint(const std::string& text) {
    if (!isValidIpv4Endpoint(text)) return false;
    in_addr address{};
    if (::inet_pton(AF_INET, text.substr(0, text.find(':')).c_str(), &address) != 1) return false;
    const std::uint32_t host = ntohl(address.s_addr);
    const std::uint32_t firstOctet = host >> 24;
    // 0.0.0.0/8 is "this network", 224/4 multicast, 240/4 reserved and the limited broadcast: no peer can
    // reach a tunnel there.
    return firstOctet != 0 && firstOctet < 224;
}
