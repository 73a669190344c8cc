/*
 * Byte-oriented string helpers: splitting and joining, trimming, case, padding, replacement,
 * base64 and hex codecs, regex wrappers and random UUIDs. Inputs are left untouched and results
 * are returned as new strings. Lengths count bytes, not characters, and character classes follow
 * the C locale. Decoders answer malformed input with nullopt, while the regex wrappers turn a bad
 * pattern into an empty, false or unchanged result. The UUID generator is the only state shared
 * between calls.
 */
#include "Utils/StringUtils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <random>
#include <regex>
#include <string_view>

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
constexpr std::string_view kEllipsis = "...";
constexpr char kBase64Padding = '=';

// The cast is required: the cctype functions are undefined for negative values, which a plain char
// above 0x7F can have.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Empty text fails, so isAlpha, isAlphanumeric and isNumeric are all false for "" although all_of
// alone would say true.
template <typename Predicate>
bool allBytes(const std::string& text, Predicate predicate) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [&](char c) { return predicate(static_cast<unsigned char>(c)) != 0; });
}

// Returns -1 outside the alphabet. The padding sign is outside it too, so callers must test for
// '=' separately.
int base64Value(char c) {
    auto position = kBase64Alphabet.find(c);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The draws of the one engine are serialised: std::mt19937 is not safe to share between threads.
class UuidSource {
public:
    std::string next() {
        std::uniform_int_distribution<int> digit(0, 15);
        std::uniform_int_distribution<int> variant(8, 11);
        std::string uuid;
        uuid.reserve(36);
        std::lock_guard lock(mutex_);
        auto appendDigits = [&](int count) {
            for (int i = 0; i < count; ++i) uuid += kLowerHexDigits[static_cast<std::size_t>(digit(engine_))];
        };
        appendDigits(8);
        uuid += '-';
        appendDigits(4);
        // The fixed 4 is the version digit of a random UUID, and the variant draw of 8 to 11 below
        // gives one of 8, 9, a or b. With the hyphens the text comes to the 36 characters reserved
        // above.
        uuid += "-4";
        appendDigits(3);
        uuid += '-';
        uuid += kLowerHexDigits[static_cast<std::size_t>(variant(engine_))];
        appendDigits(3);
        uuid += '-';
        appendDigits(12);
        return uuid;
    }

private:
    std::mutex mutex_;
    std::mt19937 engine_{std::random_device{}()};
};

}  // namespace

std::vector<std::string> StringUtils::split(const std::string& text, const std::string& delimiter) {
    // An empty delimiter is found at every position without advancing the search, so the text is
    // returned whole.
    if (delimiter.empty()) return {text};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (auto found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    // The rest is added even when empty, so the result has one piece more than there are
    // delimiters: "a,,b" gives "a", "", "b", "a," gives "a", "", and empty text gives one empty
    // piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string StringUtils::join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

std::string StringUtils::trim(const std::string& text) { return trimRight(trimLeft(text)); }

std::string StringUtils::trimLeft(const std::string& text) {
    auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    return {first, text.end()};
}

std::string StringUtils::trimRight(const std::string& text) {
    auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace);
    // base() of a reverse iterator points just past the character found, which is the end wanted
    // here: for "ab  " it is index 2. Text of spaces alone reaches rend(), whose base is begin(),
    // and gives "".
    return {text.begin(), last.base()};
}

std::string StringUtils::toLower(const std::string& text) {
    std::string result = text;
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string StringUtils::toUpper(const std::string& text) {
    std::string result = text;
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool StringUtils::contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool StringUtils::startsWith(const std::string& text, const std::string& part) {
    return text.size() >= part.size() && text.compare(0, part.size(), part) == 0;
}

bool StringUtils::endsWith(const std::string& text, const std::string& part) {
    // The size test must come first: with a longer part the unsigned subtraction would wrap and
    // compare would throw out_of_range.
    return text.size() >= part.size() && text.compare(text.size() - part.size(), part.size(), part) == 0;
}

bool StringUtils::isAlpha(const std::string& text) { return allBytes(text, ::isalpha); }

bool StringUtils::isAlphanumeric(const std::string& text) { return allBytes(text, ::isalnum); }

bool StringUtils::isNumeric(const std::string& text) { return allBytes(text, ::isdigit); }

std::string StringUtils::padLeft(const std::string& text, std::size_t width, char fill) {
    if (text.size() >= width) return text;
    // The subtraction cannot wrap because text already at the width has returned. "7" padded to
    // width 3 with '0' gives "007".
    return std::string(width - text.size(), fill) + text;
}

std::string StringUtils::padRight(const std::string& text, std::size_t width, char fill) {
    if (text.size() >= width) return text;
    return text + std::string(width - text.size(), fill);
}

std::string StringUtils::truncate(const std::string& text, std::size_t maxLength, bool withEllipsis) {
    if (text.size() <= maxLength) return text;
    if (!withEllipsis) return text.substr(0, maxLength);
    // Room for the dots comes out of the limit: "hello world" cut to 8 keeps 5 bytes and gives
    // "hello...".
    std::size_t kept = maxLength > kEllipsis.size() ? maxLength - kEllipsis.size() : maxLength;
    return text.substr(0, kept) + std::string(kEllipsis);
}

std::string StringUtils::replaceAll(const std::string& text, const std::string& search,
                                    const std::string& replacement) {
    // An empty search string would match at each position, and the loop below would never end.
    if (text.empty() || search.empty()) return text;
    std::string result = text;
    // The search resumes after the inserted text, so a replacement that contains the search string
    // is not replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (auto found = result.find(search); found != std::string::npos;
         found = result.find(search, found + replacement.size())) {
        result.replace(found, search.size(), replacement);
    }
    return result;
}

std::string StringUtils::escape(const std::string& text) {
    // Backslashes go first; done later, this step would double the ones that the other
    // replacements add.
    std::string result = replaceAll(text, "\\", "\\\\");
    result = replaceAll(result, "\"", "\\\"");
    result = replaceAll(result, "\n", "\\n");
    result = replaceAll(result, "\r", "\\r");
    return replaceAll(result, "\t", "\\t");
}

std::string StringUtils::unescape(const std::string& text) {
    std::string result = replaceAll(text, "\\n", "\n");
    result = replaceAll(result, "\\r", "\r");
    result = replaceAll(result, "\\t", "\t");
    result = replaceAll(result, "\\\"", "\"");
    return replaceAll(result, "\\\\", "\\");
}

std::string StringUtils::base64Encode(const std::string& bytes) {
    std::string text;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t available = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group <<= 8;
            // Missing bytes of the last group count as zero, but the shift still happens so that
            // the present ones sit at the top of the 24 bits.
            if (j < available) group |= static_cast<unsigned char>(bytes[i + j]);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // n bytes fill n + 1 characters and the rest is padding. "A" (0x41) makes the group
            // 0x410000, whose first two six-bit values are both 16, so the result is "QQ==".
            text += j <= available ? kBase64Alphabet[(group >> (18 - 6 * j)) & 0x3F] : kBase64Padding;
        }
    }
    return text;
}

std::optional<std::string> StringUtils::base64Decode(const std::string& text) {
    for (char c : text) {
        // After this pass each character is either padding or in the alphabet, so base64Value
        // cannot return -1 where the groups are built. Whitespace and line breaks are rejected
        // here.
        if (c != kBase64Padding && base64Value(c) < 0) return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::size_t groupLength = std::min<std::size_t>(4, text.size() - i);
        // Final padding may be left off a group of three ("QUI" decodes to "AB"), but one or two
        // leftover characters are refused. This also keeps the reads up to i + 2 in range.
        if (groupLength < 3) return std::nullopt;
        if (text[i] == kBase64Padding || text[i + 1] == kBase64Padding) return std::nullopt;
        std::array<bool, 4> present{true, true, text[i + 2] != kBase64Padding,
                                    groupLength == 4 && text[i + 3] != kBase64Padding};
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Padding adds six zero bits, which keeps the real bits in place; the flags then
            // decide which bytes are written.
            group = (group << 6) | static_cast<std::uint32_t>(present[j] ? base64Value(text[i + j]) : 0);
        }
        bytes += static_cast<char>((group >> 16) & 0xFF);
        if (present[2]) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (present[3]) bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

std::string StringUtils::hexEncode(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        // Without the unsigned value, a negative char would shift to a negative number and index
        // outside the digits.
        auto value = static_cast<unsigned char>(byte);
        text += kLowerHexDigits[value >> 4];
        text += kLowerHexDigits[value & 0x0F];
    }
    return text;
}

std::optional<std::string> StringUtils::hexDecode(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Each pair is one byte, in either case: "4a" and "4A" both give 4 * 16 + 10 = 74. Empty
        // text decodes to an empty string, not nullopt.
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

std::vector<std::string> StringUtils::findAllMatches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> matches;
    try {
        // The iterator keeps a pointer to the expression, so it needs this named object; a
        // temporary would be gone before the loop runs.
        std::regex expression(pattern, std::regex::ECMAScript);
        for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it) {
            // Collects the whole match, not its capture groups.
            matches.push_back(it->str());
        }
    } catch (const std::regex_error&) {
        // Matching can throw as well as compiling; matches already collected are then dropped, so
        // the caller sees the same as for no match.
        return {};
    }
    return matches;
}

bool StringUtils::matchesRegex(const std::string& text, const std::string& pattern) {
    try {
        // The pattern must cover the whole text: "b" does not match "abc", but ".*b.*" does.
        return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
        return false;
    }
}

std::string StringUtils::replaceRegex(const std::string& text, const std::string& pattern,
                                      const std::string& replacement) {
    try {
        // Replaces each match, and the replacement may refer to the match: $1 is the first group
        // and $& all of it. A literal dollar sign is written $$.
        return std::regex_replace(text, std::regex(pattern, std::regex::ECMAScript), replacement);
    } catch (const std::regex_error&) {
        return text;
    }
}

std::string StringUtils::generateUuid() {
    // One engine, created and seeded on the first call, serves the whole process; C++ makes that
    // initialisation thread-safe, and the source's own mutex covers the draws.
    static UuidSource source;
    return source.next();
}
