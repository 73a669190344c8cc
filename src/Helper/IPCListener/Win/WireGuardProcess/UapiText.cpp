/*
 * Reads and redacts the line-based key=value text of the UAPI. Replies are cut into lines and
 * searched by key prefix, and their numbers go through one strict parser that accepts a complete
 * signed decimal or nothing. The errno reader scans the raw reply instead and cuts out the digits
 * before it parses them. Malformed numbers lead to an empty optional, an empty result or 0, not to
 * an exception.
 */
#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"

namespace {

// Pieces between "\n" separators, one trailing CR removed from each.
std::vector<std::string> replyLines(const std::string& reply) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // With <= the text after a final line feed is a piece too: "a\n" gives "a" and "", and an
    // empty reply gives one empty line.
    while (start <= reply.size()) {
        const auto end = reply.find('\n', start);
        std::string line = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The whole text as a signed decimal, or nothing.
std::optional<std::int64_t> parseCompleteSigned(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* begin = text.data();
    // from_chars accepts a minus sign but no plus, so the plus is skipped by hand.
    if (*begin == '+') ++begin;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end is compared as well: "12x"
    // fails, and so does a number beyond 64 bits.
    if (error != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
    return value;
}

}  // namespace

std::string zeroKeyHex() { return std::string(kUapiKeyHexCharacters, '0'); }

bool isSecretUapiKey(const std::string& key) {
    std::string compact;
    for (unsigned char c : key) {
        // "Private-Key" becomes "privatekey" here. A longer name that contains either word counts
        // as secret too.
        if (std::isalnum(c)) compact.push_back(static_cast<char>(std::tolower(c)));
    }
    return compact.find("privatekey") != std::string::npos || compact.find("presharedkey") != std::string::npos;
}

std::string redactUapiSecrets(const std::string& text) {
    std::string redacted;
    redacted.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // Splits by hand because replyLines would drop carriage returns, which the copy has to
        // keep on lines that are not secret.
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto equals = piece.find('=');
        if (equals != std::string::npos && isSecretUapiKey(piece.substr(0, equals))) {
            redacted += piece.substr(0, equals) + "=(redacted)";
        } else {
            redacted += piece;
        }
        if (end == std::string::npos) break;
        redacted += '\n';
        start = end + 1;
    }
    return redacted;
}

std::optional<std::int64_t> parseUapiErrno(const std::string& reply) {
    const auto position = reply.find("errno=");
    if (position == std::string::npos) return std::nullopt;
    std::size_t index = position + 6;
    std::size_t digitsStart = index;
    // Both positions move past the sign, so "errno=-" has no digits and gives nothing, while
    // "errno=-22" gives -22.
    if (index < reply.size() && (reply[index] == '-' || reply[index] == '+')) digitsStart = ++index;
    while (index < reply.size() && std::isdigit(static_cast<unsigned char>(reply[index]))) ++index;
    if (index == digitsStart) return std::nullopt;
    return parseCompleteSigned(reply.substr(position + 6, index - position - 6));
}

StunUapiReply parseStunUapiReply(const std::string& reply) {
    StunUapiReply result;
    std::string candidate;
    for (const auto& line : replyLines(reply)) {
        if (line.starts_with("endpoint=")) {
            candidate = line.substr(9);
        } else if (line.starts_with("errno=")) {
            const auto value = parseCompleteSigned(line.substr(6));
            // One unreadable errno discards the whole result, including what earlier lines set.
            if (!value) return {};
            result.hasErrno = true;
            result.errnoValue = *value;
        }
    }
    // Judged after the loop, so the endpoint and errno lines may come in either order; of repeated
    // lines the last one counts.
    if (result.hasErrno && result.errnoValue == 0 && isUsableMappedEndpoint(candidate)) result.endpoint = candidate;
    return result;
}

int parseUapiListenPort(const std::string& getReply) {
    for (const auto& line : replyLines(getReply)) {
        if (line.starts_with("public_key=")) return 0;
        if (!line.starts_with("listen_port=")) continue;
        std::string value = line.substr(12);
        const auto firstNonBlank = value.find_first_not_of(" \t");
        value = firstNonBlank == std::string::npos ? std::string() : value.substr(firstNonBlank);
        const auto port = parseCompleteSigned(value);
        // The first listen_port line decides: 0, 65536 or a number with a trailing blank gives 0,
        // and no later line is tried.
        return port && *port >= 1 && *port <= kUapiMaxPort ? static_cast<int>(*port) : 0;
    }
    return 0;
}
