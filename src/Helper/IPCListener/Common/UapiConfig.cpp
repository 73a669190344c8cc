#include "Helper/IPCListener/Common/UapiConfig.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Helper/IPCListener/Win/WireGuardProcess/UapiText.h"

namespace {

using Batch = std::vector<std::string>;

std::string trimWhitespace(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

Batch newSetBatch() { return {"set=1"}; }

void flushSetBatch(Batch& batch, std::vector<Batch>& batches) {
    if (batch.size() > 1) batches.push_back(std::move(batch));
    batch = newSetBatch();
}

// Empty and the all-zero key both mean "no key".
std::optional<std::string> keyValue(const std::string& value) {
    if (value.empty() || value == zeroKeyHex()) return std::nullopt;
    return value;
}

// strtol semantics: leading blanks and a sign allowed, reading stops at the first non-digit.
bool parseSignedInt(const std::string& value, std::int32_t& out) {
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    out = static_cast<std::int32_t>(parsed);
    return true;
}

bool parseUnsignedLong(const std::string& value, std::uint32_t& out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE || parsed > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(parsed);
    return true;
}

template <typename Number>
std::optional<Number> nonZero(Number value) {
    return value == 0 ? std::nullopt : std::optional<Number>(value);
}

void addInterfaceChanges(const UapiConfig& current, const UapiConfig& wanted, std::vector<Batch>& batches) {
    Batch batch = newSetBatch();
    if (current.privateKey != wanted.privateKey)
        batch.push_back("private_key=" + wanted.privateKey.value_or(zeroKeyHex()));
    if (current.listenPort != wanted.listenPort) {
        batch.push_back("listen_port=" + std::to_string(wanted.listenPort.value_or(0)));
    }
    if (current.fwmark != wanted.fwmark) batch.push_back("fwmark=" + std::to_string(wanted.fwmark.value_or(0)));
    flushSetBatch(batch, batches);
}

Batch newPeerBatch(const UapiPeer& peer) {
    Batch batch = {"set=1", "public_key=" + peer.publicKey};
    if (peer.presharedKey) batch.push_back("preshared_key=" + *peer.presharedKey);
    if (peer.endpoint && !peer.endpoint->empty()) batch.push_back("endpoint=" + *peer.endpoint);
    if (peer.persistentKeepalive) {
        batch.push_back("persistent_keepalive_interval=" + std::to_string(*peer.persistentKeepalive));
    }
    for (const auto& allowedIp : peer.allowedIps) batch.push_back("allowed_ip=" + allowedIp);
    return batch;
}

std::optional<Batch> changedPeerBatch(const UapiPeer& current, const UapiPeer& wanted) {
    // An endpoint cannot be unset through the UAPI; a peer that lost its endpoint keeps the old one.
    const bool endpointMoves = current.endpoint != wanted.endpoint && wanted.endpoint && !wanted.endpoint->empty();
    // wireguard-go sends a keep-alive at once only for a keep-alive that turns on, and holds back a handshake for
    // 5 s after the last one it tried, also one that could not leave for want of an endpoint. A peer that never
    // had an endpoint has never been heard from, so it has no session to lose: made anew, it sends its first
    // packet to the new endpoint at once, which opens this side's NAT towards a peer punching from behind its own.
    if (endpointMoves && !current.endpoint && wanted.persistentKeepalive) {
        Batch batch = {"set=1", "public_key=" + wanted.publicKey, "remove=true"};
        const Batch created = newPeerBatch(wanted);
        batch.insert(batch.end(), created.begin() + 1, created.end());
        return batch;
    }
    Batch batch = {"set=1", "public_key=" + wanted.publicKey, "update_only=true"};
    const std::size_t headerLines = batch.size();
    if (current.presharedKey != wanted.presharedKey) {
        batch.push_back("preshared_key=" + wanted.presharedKey.value_or(zeroKeyHex()));
    }
    if (endpointMoves) batch.push_back("endpoint=" + *wanted.endpoint);
    if (endpointMoves && wanted.persistentKeepalive) {
        // Turned off and on again, so that a keep-alive goes to the new endpoint without waiting for traffic.
        batch.push_back("persistent_keepalive_interval=0");
        batch.push_back("persistent_keepalive_interval=" + std::to_string(*wanted.persistentKeepalive));
    } else if (current.persistentKeepalive != wanted.persistentKeepalive) {
        batch.push_back("persistent_keepalive_interval=" + std::to_string(wanted.persistentKeepalive.value_or(0)));
    }
    if (current.allowedIps != wanted.allowedIps) {
        batch.push_back("replace_allowed_ips=true");
        for (const auto& allowedIp : wanted.allowedIps) batch.push_back("allowed_ip=" + allowedIp);
    }
    if (batch.size() == headerLines) return std::nullopt;
    return batch;
}

}  // namespace

UapiParseResult UapiConfig::parse(const std::vector<std::string>& lines) {
    UapiParseResult result;
    UapiConfig& config = result.config;
    UapiPeer* currentPeer = nullptr;
    auto fail = [&result](std::string message) {
        result.parseError = std::move(message);
        return result;
    };
    for (const auto& rawLine : lines) {
        const std::string line = trimWhitespace(rawLine);
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) return fail("Missing '=' delimiter in command: " + line);
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);

        if (key == "private_key") {
            config.privateKey = keyValue(value);
        } else if (key == "listen_port") {
            std::int32_t port = 0;
            if (!value.empty() && !parseSignedInt(value, port)) return fail("Invalid listen_port value: " + value);
            config.listenPort = nonZero(port);
        } else if (key == "fwmark") {
            std::uint32_t mark = 0;
            if (!value.empty() && !parseUnsignedLong(value, mark)) return fail("Invalid fwmark value: " + value);
            config.fwmark = nonZero(mark);
        } else if (key == "replace_peers") {
            // Accepted; the model always describes the whole peer list.
        } else if (key == "public_key") {
            currentPeer = &config.peers[value];
            *currentPeer = UapiPeer{};
            currentPeer->publicKey = value;
        } else if (currentPeer == nullptr) {
            return fail("Encountered peer-specific command before public_key: " + line);
        } else if (key == "preshared_key") {
            currentPeer->presharedKey = keyValue(value);
        } else if (key == "endpoint") {
            currentPeer->endpoint = value.empty() ? std::nullopt : std::optional<std::string>(value);
        } else if (key == "persistent_keepalive_interval") {
            std::int32_t seconds = 0;
            if (!value.empty() && !parseSignedInt(value, seconds)) {
                return fail("Invalid persistent_keepalive_interval value: " + value);
            }
            currentPeer->persistentKeepalive = nonZero(seconds);
        } else if (key == "replace_allowed_ips") {
            currentPeer->allowedIps.clear();
        } else if (key == "allowed_ip") {
            currentPeer->allowedIps.push_back(value);
        }
        // update_only, remove, protocol_version and keys of newer peers' state are accepted and ignored.
    }
    result.succeeded = true;
    return result;
}

UapiSetBatches UapiConfig::diffToSetBatch(const UapiConfig& current, const UapiConfig& wanted) {
    UapiSetBatches result;
    addInterfaceChanges(current, wanted, result.batches);
    for (const auto& [key, peer] : current.peers) {
        if (!wanted.peers.count(key)) result.batches.push_back({"set=1", "public_key=" + key, "remove=true"});
    }
    for (const auto& [key, peer] : wanted.peers) {
        const auto existing = current.peers.find(key);
        if (existing == current.peers.end()) {
            result.batches.push_back(newPeerBatch(peer));
        } else if (auto batch = changedPeerBatch(existing->second, peer)) {
            result.batches.push_back(std::move(*batch));
        }
    }
    result.hasChanges = !result.batches.empty();
    return result;
}
