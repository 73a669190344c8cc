/*
 * Checks configuration lines one at a time before they go to a tunnel process, and works out which
 * peers a tunnel holds. A line must first be printable ASCII; it is then split at its first '='
 * and the value is tested against the form its key demands, with an empty string meaning that it
 * may pass. The peer functions work on sets of public key text, so the keys found in a get reply
 * can serve as the starting set for peersAfterSet. No state is kept between calls.
 */
#include "Helper/IPCListener/Win/WireGuardProcess/UapiSetLines.h"

#include <algorithm>
#include <cctype>

#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"

namespace {

constexpr unsigned long long kMaxKeepaliveSeconds = 65535;
constexpr unsigned long long kMaxFwmark = 0xffffffffULL;
// Longer than any address with port or prefix, and than a host name with port.
constexpr std::size_t kMaxAddressText = 270;

bool isHexKey(const std::string& value) {
    return value.size() == kUapiKeyHexCharacters &&
           std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Plain decimal digits (at most 10) whose value is at most maximum.
bool isDecimalUpTo(const std::string& value, unsigned long long maximum) {
    // Ten digits are enough for 4294967295, the largest mark, and the cap keeps stoull from
    // overflowing. Leading zeros count towards the ten.
    if (value.empty() || value.size() > 10) return false;
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
    return std::stoull(value) <= maximum;
}

// An endpoint or allowed-IP text: printable, no blanks, bounded.
bool isAddressText(const std::string& value) {
    return !value.empty() && value.size() <= kMaxAddressText &&
           std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isgraph(c) != 0; });
}

std::string checkValue(const std::string& key, const std::string& value, bool rootCaller) {
    if (key == "private_key" || key == "public_key" || key == "preshared_key") {
        return isHexKey(value) ? "" : "a key must be 64 hexadecimal characters";
    }
    if (key == "listen_port") {
        if (!isDecimalUpTo(value, kUapiMaxPort)) return "not a port number";
        // stoull throws on text without a number, so the check above has to come first. Port 0
        // passes for every caller, 1023 for root only, and 1024 for every caller again.
        const auto port = std::stoull(value);
        if (!rootCaller && port != 0 && port < kFirstUnprivilegedPort) return "privileged port, root only";
        return "";
    }
    if (key == "fwmark") {
        if (!rootCaller) return "fwmark is root's only";
        return isDecimalUpTo(value, kMaxFwmark) ? "" : "not a firewall mark";
    }
    if (key == "replace_peers" || key == "replace_allowed_ips" || key == "update_only" || key == "remove") {
        return value == "true" ? "" : "the only value is true";
    }
    if (key == "persistent_keepalive_interval") {
        return isDecimalUpTo(value, kMaxKeepaliveSeconds) ? "" : "not a number of seconds";
    }
    if (key == "endpoint" || key == "allowed_ip") return isAddressText(value) ? "" : "not an address";
    if (key == "protocol_version") return value == "1" ? "" : "only version 1 exists";
    return "not a key of a UAPI set";
}

}  // namespace

std::string uapiSetLineProblem(const std::string& line, bool rootCaller) {
    // A control character could end the set early or start another request on the tunnel's socket.
    if (!std::all_of(line.begin(), line.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
        return "control or non-ASCII character";
    }
    // Further '=' characters stay in the value: "endpoint=a=b" gives the key "endpoint" and the
    // value "a=b".
    const auto equals = line.find('=');
    if (equals == std::string::npos) return "not key=value";
    return checkValue(line.substr(0, equals), line.substr(equals + 1), rootCaller);
}

// Replays the lines in order on its own copy of the set. A remove line applies to the latest
// public_key line, so {A} with "public_key=B" and "remove=true" inserts B, erases it and ends as
// {A}.
std::set<std::string> peersAfterSet(std::set<std::string> peers, const std::vector<std::string>& lines) {
    std::string currentPeer;
    for (const auto& line : lines) {
        if (line == "replace_peers=true") {
            peers.clear();
        } else if (line.rfind("public_key=", 0) == 0) {
            currentPeer = line.substr(11);
            peers.insert(currentPeer);
        } else if (line == "remove=true") {
            peers.erase(currentPeer);
        }
    }
    return peers;
}

std::set<std::string> uapiPeerKeys(const std::string& getReply) {
    std::set<std::string> keys;
    std::size_t start = 0;
    while (start < getReply.size()) {
        auto end = getReply.find('\n', start);
        // A last line without a line feed runs to the end of the text; start then lands past the
        // end and the loop stops.
        if (end == std::string::npos) end = getReply.size();
        if (getReply.compare(start, 11, "public_key=") == 0) keys.insert(getReply.substr(start + 11, end - start - 11));
        start = end + 1;
    }
    return keys;
}
