/*
 * Converts a tunnel configuration to UAPI "key=value" lines and back. Writing emits the interface
 * settings first and then one block for each peer. Reading offers each line to the interface keys
 * first and then to the peer opened by the latest public_key line. The format has no end marker
 * for a peer, so line order alone decides which peer a setting belongs to, in both directions.
 */
#include <sstream>

#include "WireGuard/ConfLine.h"
#include "WireGuard/ConfigTypes.h"
#include "WireGuard/DecimalConversion.h"

namespace ConfigTypes {
namespace {

// getline semantics: empty items between commas are kept, a trailing comma adds nothing.
void appendListItems(std::vector<std::string>& list, const std::string& value) {
    std::istringstream items(value);
    // For example, "a,,b," appends "a", an empty item and "b". Items are added to what the list
    // already holds, so repeated keys accumulate.
    for (std::string item; std::getline(items, item, ',');) list.push_back(item);
}

// Returns true when the key belongs to the interface, which tells parseUapiConfig not to offer the
// entry to a peer. Numeric values go through the decimal conversions, whose exceptions pass
// through to the caller.
bool applyInterfaceKey(TunnelConfig& config, const ConfEntry& entry) {
    const auto& [key, value] = entry;
    auto& interface = config.interface;
    if (key == "private_key") {
        interface.privateKey = hexToBytes(value);
    } else if (key == "address") {
        interface.address = value;
    } else if (key == "listen_port") {
        // The presence of the key alone marks the tunnel as a server, whatever port number
        // follows.
        config.isServer = true;
        interface.listenPort = parseDecimalInt32(value);
    } else if (key == "dns") {
        appendListItems(interface.dns, value);
    } else if (key == "mtu") {
        interface.mtu = parseDecimalInt32(value);
    } else if (key == "table") {
        interface.table = value;
    } else if (key == "pre_up") {
        interface.preUp = value;
    } else if (key == "post_up") {
        interface.postUp = value;
    } else if (key == "pre_down") {
        interface.preDown = value;
    } else if (key == "post_down") {
        interface.postDown = value;
    } else {
        return false;
    }
    return true;
}

// Unknown keys fall through without effect, so additional fields in a reply do not stop the parse.
// Except for allowed_ip, a repeated key overwrites the earlier value.
void applyPeerKey(PeerConfig& peer, const ConfEntry& entry) {
    const auto& [key, value] = entry;
    if (key == "allowed_ip") {
        appendListItems(peer.allowedIps, value);
    } else if (key == "endpoint") {
        peer.endpoint = value;
    } else if (key == "preshared_key") {
        peer.presharedKey = hexToBytes(value);
    } else if (key == "persistent_keepalive_interval") {
        peer.persistentKeepalive = parseDecimalInt32(value);
    } else if (key == "tx_bytes") {
        peer.txBytes = parseDecimalUnsigned64(value);
    } else if (key == "rx_bytes") {
        peer.rxBytes = parseDecimalUnsigned64(value);
    } else if (key == "last_handshake_time_sec") {
        peer.lastHandshakeTimeSec = parseDecimalUnsigned64(value);
    }
}

}  // namespace

// replace_peers=true has the device drop its current peers, so the blocks that follow form the
// complete new list. Optional fields that are unset produce no line at all.
std::vector<std::string> TunnelConfig::toUapiString() const {
    std::vector<std::string> lines{
        "private_key=" + bytesToHex(interface.privateKey),
        "listen_port=" + std::to_string(interface.listenPort),
        "replace_peers=true",
    };
    for (const auto& peer : peers) {
        // public_key must open the block, because the settings after it apply to the peer it
        // names.
        lines.push_back("public_key=" + bytesToHex(peer.publicKey));
        // A host name is resolved here, so building the lines can block on a DNS lookup for each
        // such peer.
        if (peer.endpoint) lines.push_back("endpoint=" + resolveEndpointForUapi(*peer.endpoint));
        for (const auto& allowedIp : peer.allowedIps) lines.push_back("allowed_ip=" + allowedIp);
        if (peer.presharedKey) lines.push_back("preshared_key=" + bytesToHex(*peer.presharedKey));
        if (peer.persistentKeepalive) {
            lines.push_back("persistent_keepalive_interval=" + std::to_string(*peer.persistentKeepalive));
        }
    }
    return lines;
}

// Lines without '=' are skipped, and text with no usable line yields a default configuration
// rather than nullopt. Malformed numbers leave as exceptions from the decimal conversions.
std::optional<TunnelConfig> parseUapiConfig(const std::string& text) {
    TunnelConfig config;
    std::optional<PeerConfig> current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splitting at the first '=' leaves later ones in the value, as in "post_up=a=b", which
        // gives "a=b".
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Unlike .conf text, UAPI replies carry no blanks: keys and values are taken as they stand.
        const ConfEntry entry{line.substr(0, equals), line.substr(equals + 1)};
        if (applyInterfaceKey(config, entry)) continue;
        if (entry.key == "public_key") {
            // A new public_key closes the peer before it. The emplace that follows then starts
            // from a fresh PeerConfig, so no field carries over from the moved one.
            if (current) config.peers.push_back(std::move(*current));
            current.emplace();
            current->publicKey = hexToBytes(entry.value);
        } else if (current) {
            // Peer settings that come before the first public_key have no owner and are dropped.
            applyPeerKey(*current, entry);
        }
    }
    // No further public_key follows the last peer, so it is stored here.
    if (current) config.peers.push_back(std::move(*current));
    return config;
}

}  // namespace ConfigTypes
