/*
 * Writes tunnel and peer records as WireGuard .conf text and reads such text back. The tunnel's
 * text forms are built by ConfWriter, which rejects values that would break a line, while reading
 * trims each line, splits it into key and value and hands it to the apply functions of the current
 * section. Unknown keys and lines without a key and value are skipped, whereas malformed numbers
 * or Base64 throw. The full form is what TunnelConfig::saveToFile stores, so a field that must
 * survive a restart needs both a line in confText and a branch in the matching apply function.
 */
#include <unistd.h>

#include <QFile>
#include <QSaveFile>
#include <fstream>
#include <stdexcept>

#include "KeyPair.h"
#include "Utils/StringUtils.h"
#include "WireGuard/ConfLine.h"
#include "WireGuard/ConfigTypes.h"
#include "WireGuard/DecimalConversion.h"

namespace ConfigTypes {
namespace {

constexpr QFileDevice::Permissions kOwnerOnlyPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr const char* kInterfaceHeader = "[Interface]";
constexpr const char* kPeerHeader = "[Peer]";
// "<method> <endpoint>" of a path the server opened; only in the stored form, which WireGuard never reads.
constexpr const char* kOpenedPathKey = "OpenedPath";
constexpr const char* kNatTraversalWord = "NATTraversal";
constexpr const char* kRelayWord = "Relay";

// Full puts spaces around "=" and includes the routing table, the hook commands and the opened
// path; Compact leaves all of these out.
enum class ConfStyle { Full, Compact };

// Collects the text line by line. Every key line, including optional and list ones, ends in
// line(), so the check for line breaks there covers them all.
class ConfWriter {
public:
    explicit ConfWriter(ConfStyle style) : separator_(style == ConfStyle::Full ? " = " : "=") {}

    void header(const char* text) { text_ += std::string(text) + "\n"; }
    void blankLine() { text_ += "\n"; }
    void line(const std::string& key, const std::string& value) {
        // Values are written without escaping, so a line break would start a new line on reading:
        // a hook of "x", a line feed and "[Peer]" would open a peer section.
        if (!fitsOnConfLine(value)) throw std::invalid_argument(key + " holds a line break.");
        text_ += key + separator_ + value + "\n";
    }
    void optionalLine(const std::string& key, const std::optional<std::string>& value) {
        if (value) line(key, *value);
    }
    // An empty list writes no line at all. Items are joined with a bare comma, which splitConfList
    // takes apart again.
    void listLine(const std::string& key, const std::vector<std::string>& values) {
        if (!values.empty()) line(key, StringUtils::join(values, ","));
    }
    const std::string& text() const { return text_; }

private:
    std::string separator_;
    std::string text_;
};

// The inverse of parseOpenedPath; the words and the single space between them must match on both
// sides.
std::string openedPathText(const OpenedPath& path) {
    return std::string(path.method == OpenedPath::Method::Relay ? kRelayWord : kNatTraversalWord) + " " + path.endpoint;
}

// A line this version cannot read leaves the peer without an opened path: its address names the connection then.
std::optional<OpenedPath> parseOpenedPath(const std::string& value) {
    // Only the first space separates: "Relay host:7" splits at 5 into "Relay" and "host:7", and
    // later spaces would stay in the endpoint. A word with nothing after it is refused by the next
    // check.
    const auto space = value.find(' ');
    if (space == std::string::npos || space + 1 >= value.size()) return std::nullopt;
    const std::string word = value.substr(0, space);
    OpenedPath path;
    if (word == kRelayWord)
        path.method = OpenedPath::Method::Relay;
    else if (word == kNatTraversalWord)
        path.method = OpenedPath::Method::NatTraversal;
    else
        return std::nullopt;
    path.endpoint = value.substr(space + 1);
    return path;
}

// Lists the interface first and then one [Peer] section per peer in stored order, which
// loadFromStream keeps on reading.
std::string confText(const TunnelConfig& config, ConfStyle style) {
    ConfWriter writer(style);
    const auto& interface = config.interface;
    writer.header(kInterfaceHeader);
    writer.line("PrivateKey", bytesToBase64(interface.privateKey));
    writer.line("Address", interface.address);
    // Written only for a server; a client's text has no port line, so reading it into a new record
    // leaves listenPort at 0.
    if (config.isServer) writer.line("ListenPort", std::to_string(interface.listenPort));
    writer.listLine("DNS", interface.dns);
    if (interface.mtu) writer.line("MTU", std::to_string(*interface.mtu));
    if (style == ConfStyle::Full) {
        writer.optionalLine("Table", interface.table);
        writer.optionalLine("PreUp", interface.preUp);
        writer.optionalLine("PostUp", interface.postUp);
        writer.optionalLine("PreDown", interface.preDown);
        writer.optionalLine("PostDown", interface.postDown);
    }
    for (const auto& peer : config.peers) {
        writer.blankLine();
        writer.header(kPeerHeader);
        writer.line("PublicKey", bytesToBase64(peer.publicKey));
        if (peer.presharedKey) writer.line("PresharedKey", bytesToBase64(*peer.presharedKey));
        writer.optionalLine("Endpoint", peer.endpoint);
        writer.listLine("AllowedIPs", peer.allowedIps);
        if (peer.persistentKeepalive) writer.line("PersistentKeepalive", std::to_string(*peer.persistentKeepalive));
        // Kept out of the compact form because the key is this program's own and WireGuard does
        // not know it.
        if (style == ConfStyle::Full && peer.openedPath) writer.line(kOpenedPathKey, openedPathText(*peer.openedPath));
    }
    return writer.text();
}

// Key names are compared with exact case. A repeated key replaces the earlier value, lists
// included: two DNS lines leave only the items of the second.
void applyInterfaceEntry(InterfaceConfig& interface, const ConfEntry& entry) {
    const auto& [key, value] = entry;
    if (key == "PrivateKey") {
        interface.privateKey = decodeBase64(value);
    } else if (key == "Address") {
        interface.address = value;
    } else if (key == "ListenPort") {
        interface.listenPort = parseDecimalInt32(value);
    } else if (key == "DNS") {
        interface.dns = splitConfList(value);
    } else if (key == "MTU") {
        interface.mtu = parseDecimalInt32(value);
    } else if (key == "Table") {
        interface.table = value;
    } else if (key == "PreUp") {
        interface.preUp = value;
    } else if (key == "PostUp") {
        interface.postUp = value;
    } else if (key == "PreDown") {
        interface.preDown = value;
    } else if (key == "PostDown") {
        interface.postDown = value;
    }
}

// The keys a single-peer file and a [Peer] section share.
bool applyPeerKeyEntry(PeerConfig& peer, const ConfEntry& entry) {
    const auto& [key, value] = entry;
    if (key == "PublicKey") {
        peer.publicKey = decodeBase64(value);
    } else if (key == "PresharedKey") {
        peer.presharedKey = decodeBase64(value);
    } else if (key == "Endpoint") {
        peer.endpoint = value;
    } else if (key == "AllowedIPs") {
        peer.allowedIps = splitConfList(value);
    } else if (key == "PersistentKeepalive") {
        peer.persistentKeepalive = parseDecimalInt32(value);
    } else {
        // False tells applyPeerEntry to try its further keys. PeerConfig::loadFromFile ignores the
        // result, so in a single-peer file those keys are skipped.
        return false;
    }
    return true;
}

// Adds the keys that are understood only in a tunnel's [Peer] section. confText writes none of the
// counters, so a tunnel saved here loses them.
void applyPeerEntry(PeerConfig& peer, const ConfEntry& entry) {
    if (applyPeerKeyEntry(peer, entry)) return;
    const auto& [key, value] = entry;
    if (key == "rx_bytes") {
        peer.rxBytes = parseDecimalUnsigned64(value);
    } else if (key == "tx_bytes") {
        peer.txBytes = parseDecimalUnsigned64(value);
    } else if (key == "last_handshake_time_sec") {
        peer.lastHandshakeTimeSec = parseDecimalUnsigned64(value);
    } else if (key == "last_handshake_time_nsec") {
        peer.lastHandshakeTimeNsec = parseDecimalUnsigned64(value);
    } else if (key == kOpenedPathKey) {
        peer.openedPath = parseOpenedPath(value);
    }
}

// Only a "#" at the start of the trimmed line makes a comment; one after a value stays part of
// that value. The empty test must come first, since front() on an empty string is undefined.
bool isSkippedLine(const std::string& trimmedLine) { return trimmedLine.empty() || trimmedLine.front() == '#'; }

}  // namespace

std::string TunnelConfig::toConfString() const { return confText(*this, ConfStyle::Full); }

std::string TunnelConfig::toCompactConfString() const { return confText(*this, ConfStyle::Compact); }

// Describes just the first peer, which stands for the server in a client's configuration. Listen
// port, MTU and preshared key are not written, and without peers the text ends after the
// interface.
std::string TunnelConfig::toClientConfString() const {
    ConfWriter writer(ConfStyle::Compact);
    writer.header(kInterfaceHeader);
    writer.line("PrivateKey", bytesToBase64(interface.privateKey));
    writer.line("Address", interface.address);
    writer.listLine("DNS", interface.dns);
    if (!peers.empty()) {
        const auto& peer = peers.front();
        writer.blankLine();
        writer.header(kPeerHeader);
        writer.line("PublicKey", bytesToBase64(peer.publicKey));
        writer.optionalLine("Endpoint", peer.endpoint);
        writer.listLine("AllowedIPs", peer.allowedIps);
        if (peer.persistentKeepalive) writer.line("PersistentKeepalive", std::to_string(*peer.persistentKeepalive));
    }
    return writer.text();
}

// Ignores the peer's own allowed addresses and writes the IPv4 and IPv6 default routes, so all
// traffic enters the tunnel. The listen port is written whether or not the record is a server.
std::string TunnelConfig::toFullTunnelConfString() const {
    ConfWriter writer(ConfStyle::Compact);
    writer.header(kInterfaceHeader);
    writer.line("PrivateKey", bytesToBase64(interface.privateKey));
    writer.line("Address", interface.address);
    writer.line("ListenPort", std::to_string(interface.listenPort));
    writer.listLine("DNS", interface.dns);
    if (!peers.empty()) {
        writer.blankLine();
        writer.header(kPeerHeader);
        writer.line("PublicKey", bytesToBase64(peers.front().publicKey));
        writer.line("AllowedIPs", "0.0.0.0/0,::/0");
    }
    return writer.text();
}

// Interface fields are overwritten one by one and peers are appended, so loading twice into one
// record doubles its peers; start from a new record for a clean result. Lines before the first
// header count as interface lines.
void TunnelConfig::loadFromStream(std::istream& input) {
    bool inPeerSection = false;
    PeerConfig current;
    for (std::string rawLine; std::getline(input, rawLine);) {
        std::string line = trimConfLine(rawLine);
        if (isSkippedLine(line)) continue;
        if (line == kInterfaceHeader || line == kPeerHeader) {
            // A peer is complete only when the next header or the end of the text arrives, so it
            // is stored here and not while its lines are read.
            if (inPeerSection) peers.push_back(std::move(current));
            // The moved-from peer must be reset, which also restores defaults: a section without a
            // PersistentKeepalive line gets 25 seconds.
            current = PeerConfig();
            inPeerSection = line == kPeerHeader;
            continue;
        }
        auto entry = parseConfEntry(line);
        if (!entry) continue;
        if (inPeerSection) {
            applyPeerEntry(current, *entry);
        } else {
            applyInterfaceEntry(interface, *entry);
        }
    }
    // No header follows the last peer, so without this line it would be lost.
    if (inPeerSection) peers.push_back(std::move(current));
}

bool TunnelConfig::loadFromFile(const std::string& path) {
    std::ifstream input(path);
    if (!input.is_open()) return false;
    loadFromStream(input);
    return true;
}

bool TunnelConfig::saveToFile(const std::string& path) const {
    // QSaveFile writes to a temporary file and renames it over the target in commit, so until then
    // the old configuration stays intact.
    QSaveFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    // The file holds the private key; it is made owner-only before anything is written.
    if (!file.setPermissions(kOwnerOnlyPermissions)) {
        file.cancelWriting();
        return false;
    }
    const std::string text = toConfString();
    // flush hands Qt's buffer to the system and fsync then forces it to disk; in the other order
    // fsync would miss buffered bytes. Doing both before the rename keeps a crash from leaving the
    // final name on incomplete content. A negative handle means there is no descriptor to sync.
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.flush() || (file.handle() >= 0 && ::fsync(file.handle()) != 0)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Writes straight into the target instead of replacing it through a temporary file. The private
// key, the counters and the opened path are not written.
bool PeerConfig::saveToFile(const std::string& path) const {
    // Checked before the file is opened, because opening truncates it and a peer without a key
    // would otherwise wipe an existing file.
    if (publicKey.empty()) throw std::runtime_error("Cannot save peer configuration: Public key is missing or empty.");
    QFile file(QFile::decodeName(path.c_str()));
    // A preshared key is a secret: a new file is created owner-only.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text, kOwnerOnlyPermissions)) return false;
    std::string text = "[Peer]\nPublicKey = " + bytesToBase64(publicKey) + "\n";
    if (presharedKey) text += "PresharedKey = " + bytesToBase64(*presharedKey) + "\n";
    if (endpoint) text += "Endpoint = " + *endpoint + "\n";
    if (!allowedIps.empty()) text += "AllowedIPs = " + StringUtils::join(allowedIps, ", ") + "\n";
    if (persistentKeepalive) text += "PersistentKeepalive = " + std::to_string(*persistentKeepalive) + "\n";
    file.write(text.data(), static_cast<qint64>(text.size()));
    return true;
}

// Fields without a line in the file keep the value they had before the call. Section headers hold
// no "=" and are skipped like other unreadable lines, so a file with several [Peer] sections ends
// up in this one peer, with the last value of each key winning.
bool PeerConfig::loadFromFile(const std::string& path) {
    std::ifstream input(path);
    if (!input.is_open()) return false;
    for (std::string rawLine; std::getline(input, rawLine);) {
        std::string line = trimConfLine(rawLine);
        if (isSkippedLine(line)) continue;
        if (auto entry = parseConfEntry(line)) applyPeerKeyEntry(*this, *entry);
    }
    return true;
}

}  // namespace ConfigTypes
