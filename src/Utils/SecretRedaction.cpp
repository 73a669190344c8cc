#include "Utils/SecretRedaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace {

constexpr std::size_t kBase64KeyCharacters = 43;
constexpr std::size_t kHexKeyCharacters = 64;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlphanumeric(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }
bool isWordCharacter(char c) { return isAsciiAlphanumeric(c) || c == '_'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBase64Character(char c) { return isAsciiAlphanumeric(c) || c == '+' || c == '/'; }
bool isWebTokenCharacter(char c) { return isAsciiAlphanumeric(c) || c == '_' || c == '-'; }
bool isBearerTokenCharacter(char c) {
    return isAsciiAlphanumeric(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '-';
}
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i]) return false;
    }
    return true;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && startsWithIgnoringCase(text, text.size() - word.size(), word);
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && isBlank(text[at])) ++at;
    return at;
}

bool atWordBoundary(std::string_view text, std::size_t at) { return at == 0 || !isWordCharacter(text[at - 1]); }

std::string normalizedName(std::string_view key) {
    std::string normalized;
    for (char c : key) {
        if (isAsciiAlphanumeric(c)) normalized += lower(c);
    }
    return normalized;
}

// One match of a pattern: the text from `start` to `keepEnd` stays, the secret up to `secretEnd` is
// replaced, and `suffix` follows the replacement.
struct Match {
    std::size_t keepEnd;
    std::size_t secretEnd;
    std::string_view suffix;
};

// A matcher tries one start position. When a failed attempt shows that no match can start before some later
// position either, it raises `noMatchBefore` to it, so that a long run is not scanned again from each of its
// characters.
using Matcher = std::optional<Match> (*)(std::string_view text, std::size_t at, std::size_t& noMatchBefore);

// (?i)((?:private|preshared)_?key["']?\s*[:=]\s*["']?)(?:[A-Za-z0-9+/]{43}=|[0-9A-Fa-f]{64})
std::optional<Match> matchKeyAssignment(std::string_view text, std::size_t at, std::size_t& /*noMatchBefore*/) {
    std::size_t position = at;
    if (startsWithIgnoringCase(text, position, "private")) {
        position += 7;
    } else if (startsWithIgnoringCase(text, position, "preshared")) {
        position += 9;
    } else {
        return std::nullopt;
    }
    if (position < text.size() && text[position] == '_') ++position;
    if (!startsWithIgnoringCase(text, position, "key")) return std::nullopt;
    position += 3;
    if (position < text.size() && isQuote(text[position])) ++position;
    position = skipBlanks(text, position);
    if (position >= text.size() || (text[position] != ':' && text[position] != '=')) return std::nullopt;
    position = skipBlanks(text, position + 1);
    if (position < text.size() && isQuote(text[position])) ++position;
    const std::size_t valueStart = position;

    std::size_t base64End = valueStart;
    while (base64End < text.size() && base64End - valueStart < kBase64KeyCharacters &&
           isBase64Character(text[base64End])) {
        ++base64End;
    }
    if (base64End - valueStart == kBase64KeyCharacters && base64End < text.size() && text[base64End] == '=') {
        return Match{valueStart, base64End + 1, {}};
    }
    std::size_t hexEnd = valueStart;
    while (hexEnd < text.size() && hexEnd - valueStart < kHexKeyCharacters && isHexDigit(text[hexEnd])) ++hexEnd;
    if (hexEnd - valueStart == kHexKeyCharacters) return Match{valueStart, hexEnd, {}};
    return std::nullopt;
}

// \beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+
std::optional<Match> matchWebToken(std::string_view text, std::size_t at, std::size_t& noMatchBefore) {
    if (!atWordBoundary(text, at) || text.compare(at, 3, "eyJ") != 0) return std::nullopt;
    std::size_t position = at + 3;
    for (int segment = 0; segment < 3; ++segment) {
        if (segment > 0) {
            if (position >= text.size() || text[position] != '.') return std::nullopt;
            ++position;
        }
        const std::size_t segmentStart = position;
        while (position < text.size() && isWebTokenCharacter(text[position])) ++position;
        // The first segment's "eyJ" already counts, but the pattern wants one more character after it.
        if (position == segmentStart) return std::nullopt;
        // Every later "eyJ" inside the first segment ("eyJ-eyJ-...") ends its first segment at the same place
        // and fails the same way, so the search goes on behind it.
        if (segment == 0) noMatchBefore = position;
    }
    return Match{at, position, {}};
}

// (?i)(\bBearer\s+)[A-Za-z0-9._~+/-]+=*
std::optional<Match> matchBearer(std::string_view text, std::size_t at, std::size_t& /*noMatchBefore*/) {
    if (!atWordBoundary(text, at) || !startsWithIgnoringCase(text, at, "bearer")) return std::nullopt;
    const std::size_t blanksStart = at + 6;
    const std::size_t tokenStart = skipBlanks(text, blanksStart);
    if (tokenStart == blanksStart) return std::nullopt;
    std::size_t position = tokenStart;
    while (position < text.size() && isBearerTokenCharacter(text[position])) ++position;
    if (position == tokenStart) return std::nullopt;
    while (position < text.size() && text[position] == '=') ++position;
    return Match{tokenStart, position, {}};
}

// (?i)("[A-Za-z0-9_-]*(?:token|password|secret)"\s*:\s*")(?:[^"\\]|\\.)+(")
std::optional<Match> matchJsonSecretField(std::string_view text, std::size_t at, std::size_t& /*noMatchBefore*/) {
    if (text[at] != '"') return std::nullopt;
    std::size_t position = at + 1;
    while (position < text.size() && isWebTokenCharacter(text[position])) ++position;
    const std::string_view name = text.substr(at + 1, position - at - 1);
    if (position >= text.size() || text[position] != '"') return std::nullopt;
    if (!endsWithIgnoringCase(name, "token") && !endsWithIgnoringCase(name, "password") &&
        !endsWithIgnoringCase(name, "secret")) {
        return std::nullopt;
    }
    position = skipBlanks(text, position + 1);
    if (position >= text.size() || text[position] != ':') return std::nullopt;
    position = skipBlanks(text, position + 1);
    if (position >= text.size() || text[position] != '"') return std::nullopt;
    const std::size_t valueStart = position + 1;
    position = valueStart;
    while (position < text.size() && text[position] != '"') {
        if (text[position] == '\\') {
            // An escape takes the next character, except a line break, which ends the match attempt.
            if (position + 1 >= text.size() || text[position + 1] == '\n') return std::nullopt;
            position += 2;
        } else {
            ++position;
        }
    }
    if (position >= text.size() || position == valueStart) return std::nullopt;
    return Match{valueStart, position + 1, "\""};
}

// A pattern: its matcher, and one byte (either case for letters) every match has at a fixed offset from its
// start, so that the search jumps from one such byte to the next and never calls the matcher on the bytes in
// between. The rarer the byte, the fewer the calls: a web token is found by the "J" of its "eyJ", not its "e".
struct Pattern {
    Matcher matcher;
    char anchorByte;
    bool eitherCase;
    std::size_t anchorOffset;
};

constexpr std::array<Pattern, 4> kPatterns = {{
    {matchKeyAssignment, 'p', true, 0},
    {matchWebToken, 'J', false, 2},
    {matchBearer, 'b', true, 0},
    {matchJsonSecretField, '"', false, 0},
}};

// Finds the next place a match can begin. Both cases of the anchor are looked for with memchr, each position kept
// until the search passes it, so that a long text costs two fast scans and not one call per byte.
class CandidateFinder {
public:
    CandidateFinder(std::string_view text, const Pattern& pattern)
        : text(text),
          lowerByte(pattern.anchorByte),
          upperByte(pattern.eitherCase ? static_cast<char>(pattern.anchorByte - 'a' + 'A') : pattern.anchorByte),
          offset(pattern.anchorOffset) {}

    std::size_t next(std::size_t from) {
        if (!searched || lowerAt < from) lowerAt = find(lowerByte, from);
        if (!searched || upperAt < from) upperAt = lowerByte == upperByte ? lowerAt : find(upperByte, from);
        searched = true;
        return std::min(lowerAt, upperAt);
    }

private:
    // The start of the next match candidate at or after from, or the text's size when there is none.
    std::size_t find(char byte, std::size_t from) const {
        const std::size_t found = text.find(byte, from + offset);
        return found == std::string_view::npos ? text.size() : found - offset;
    }

    std::string_view text;
    char lowerByte;
    char upperByte;
    std::size_t offset;
    bool searched = false;
    std::size_t lowerAt = 0;
    std::size_t upperAt = 0;
};

// Replaces every non-overlapping match, leftmost first, as a regular-expression replace-all would. Nothing
// when no match is found, so that clean text is never copied.
std::optional<std::string> replaceAll(std::string_view text, const Pattern& pattern) {
    std::optional<std::string> result;
    std::size_t copiedUpTo = 0;
    CandidateFinder candidates(text, pattern);
    std::size_t position = candidates.next(0);
    while (position < text.size()) {
        std::size_t noMatchBefore = position + 1;
        const std::optional<Match> match = pattern.matcher(text, position, noMatchBefore);
        if (!match) {
            position = candidates.next(noMatchBefore);
            continue;
        }
        if (!result) result.emplace().reserve(text.size());
        result->append(text.substr(copiedUpTo, match->keepEnd - copiedUpTo));
        result->append(SecretRedaction::kRedacted);
        result->append(match->suffix);
        copiedUpTo = match->secretEnd;
        position = candidates.next(match->secretEnd);
    }
    if (result) result->append(text.substr(copiedUpTo));
    return result;
}

}  // namespace

bool SecretRedaction::isSecretKeyName(std::string_view key) {
    const std::string normalized = normalizedName(key);
    return normalized.find("privatekey") != std::string::npos || normalized.find("presharedkey") != std::string::npos;
}

bool SecretRedaction::isSecretMemberName(std::string_view name) {
    if (isSecretKeyName(name)) return true;
    const std::string normalized = normalizedName(name);
    static constexpr std::array<std::string_view, 4> kSecretWords = {"token", "password", "secret", "authorization"};
    for (std::string_view word : kSecretWords) {
        if (normalized.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string SecretRedaction::redactKeyValueLines(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t lineStart = 0;
    while (true) {
        const std::size_t lineEnd = text.find('\n', lineStart);
        const std::string_view line =
            text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && isSecretKeyName(line.substr(0, equals))) {
            result.append(line.substr(0, equals + 1));
            if (equals + 1 < line.size() && line[equals + 1] == ' ') result += ' ';
            result.append(kRedacted);
        } else {
            result.append(line);
        }
        if (lineEnd == std::string_view::npos) break;
        result += '\n';
        lineStart = lineEnd + 1;
    }
    return result;
}

std::optional<std::string> SecretRedaction::redactedSecretsIn(std::string_view text) {
    std::optional<std::string> result;
    for (const Pattern& pattern : kPatterns) {
        std::optional<std::string> next = replaceAll(result ? std::string_view(*result) : text, pattern);
        if (next) result = std::move(next);
    }
    return result;
}

std::string SecretRedaction::redactSecretsInText(std::string_view text) {
    std::optional<std::string> redacted = redactedSecretsIn(text);
    return redacted ? std::move(*redacted) : std::string(text);
}
