/*
 * Declares string helpers as static members of a class without data members, so calls need no
 * object and share no state through one. Text comes in by const reference and results go out by
 * value, which leaves the caller's strings untouched. The two decoders return an optional, which
 * keeps a failed decode apart from one that yields an empty string.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Helpers on narrow byte strings; character classes follow the C locale, byte by byte.
class StringUtils {
public:
    static std::vector<std::string> split(const std::string& text, const std::string& delimiter);
    static std::string join(const std::vector<std::string>& parts, const std::string& separator);

    static std::string trim(const std::string& text);
    static std::string trimLeft(const std::string& text);
    static std::string trimRight(const std::string& text);
    static std::string toLower(const std::string& text);
    static std::string toUpper(const std::string& text);

    static bool contains(const std::string& text, const std::string& part);
    static bool startsWith(const std::string& text, const std::string& part);
    static bool endsWith(const std::string& text, const std::string& part);
    static bool isAlpha(const std::string& text);
    static bool isAlphanumeric(const std::string& text);
    static bool isNumeric(const std::string& text);

    // The width is unsigned: a negative int passed here converts to a huge value, so check
    // computed widths first.
    static std::string padLeft(const std::string& text, std::size_t width, char fill);
    static std::string padRight(const std::string& text, std::size_t width, char fill);
    static std::string truncate(const std::string& text, std::size_t maxLength, bool withEllipsis);
    // All three parameters share one type, so swapped arguments still compile.
    static std::string replaceAll(const std::string& text, const std::string& search, const std::string& replacement);
    static std::string escape(const std::string& text);
    static std::string unescape(const std::string& text);

    static std::string base64Encode(const std::string& bytes);
    // Test the optional itself, not the string's length: an engaged optional holding "" is true,
    // and dereferencing an empty one is undefined.
    static std::optional<std::string> base64Decode(const std::string& text);
    static std::string hexEncode(const std::string& bytes);
    static std::optional<std::string> hexDecode(const std::string& text);

    // A pattern that does not compile gives no matches, false, or the text unchanged.
    static std::vector<std::string> findAllMatches(const std::string& text, const std::string& pattern);
    // False therefore has two meanings: no match, or a pattern that did not compile.
    static bool matchesRegex(const std::string& text, const std::string& pattern);
    static std::string replaceRegex(const std::string& text, const std::string& pattern,
                                    const std::string& replacement);

    // Random version-4 UUID, 36 lower-case characters without braces; safe from any thread.
    static std::string generateUuid();
};
