/*
 * Writes a tunnel's settings and counters as text, section by section, into one string. format
 * picks the form: no tunnel, a tunnel without cached data, or the full report, where it passes
 * each peer to writePeer and adds up the totals in the same loop. One instant, passed in by the
 * caller, serves as the timestamp and as the base of each handshake's age, so the report agrees
 * with itself and depends on no clock of its own.
 */
#include "RuntimeConfigExport.h"

#include <QDateTime>
#include <QTextStream>

namespace RuntimeConfigExport {
namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// Gives local time without a zone offset, so a reader of the log has to know the machine's zone.
QString localIsoTime(std::int64_t secondsSinceEpoch) {
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch).toString(Qt::ISODate);
}

// A counter that is absent gets no line, while one that is zero does. 1572864 bytes come out as
// "1572864 (1.5 MB)".
void writeCounter(QTextStream& out, const char* label, const std::optional<std::uint64_t>& bytes) {
    if (!bytes) return;
    out << label << *bytes << " (" << static_cast<double>(*bytes) / kBytesPerMegabyte << " MB)\n";
}

// An age of 299 s prints as seconds and [ACTIVE]; 300 s prints as "5 minutes ago" and [STALE], and
// so does 359 s, since the division drops the rest.
void writeHandshake(QTextStream& out, const ConfigTypes::PeerConfig& peer, std::int64_t nowSeconds) {
    if (!peer.lastHandshakeTimeSec) {
        out << "    Last Handshake: Never\n";
        return;
    }
    const auto handshake = static_cast<std::int64_t>(*peer.lastHandshakeTimeSec);
    const std::int64_t age = nowSeconds - handshake;
    out << "    Last Handshake: " << localIsoTime(handshake) << " (";
    if (age >= kStaleHandshakeSeconds)
        out << age / 60 << " minutes ago) [STALE]\n";
    else
        out << age << " seconds ago) [ACTIVE]\n";
}

void writePeer(QTextStream& out, const ConfigTypes::PeerConfig& peer, std::size_t number, std::int64_t nowSeconds) {
    out << "Peer #" << number << ":\n";
    out << "  Public Key: " << QString::fromStdString(peer.getPublicKeyBase64()) << "\n";
    // Shows that a preshared key is set without giving its value.
    if (peer.presharedKey) out << "  Preshared Key: [REDACTED]\n";
    if (peer.endpoint) out << "  Endpoint: " << QString::fromStdString(*peer.endpoint) << "\n";
    if (!peer.allowedIps.empty()) {
        out << "  Allowed IPs:\n";
        for (const auto& ip : peer.allowedIps) out << "    - " << QString::fromStdString(ip) << "\n";
    }
    if (peer.persistentKeepalive) out << "  Persistent Keepalive: " << *peer.persistentKeepalive << " seconds\n";
    out << "  Statistics:\n";
    writeCounter(out, "    RX Bytes: ", peer.rxBytes);
    writeCounter(out, "    TX Bytes: ", peer.txBytes);
    writeHandshake(out, peer, nowSeconds);
    out << "\n";
}

}  // namespace

QString format(const QString& operationMode, const std::string& tunnelId,
               const std::optional<ConfigTypes::TunnelConfig>& runtime, std::chrono::system_clock::time_point now) {
    const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    QString text;
    QTextStream out(&text);
    out << "===== WireGuard Runtime Configuration Export =====\n";
    out << "Timestamp: " << localIsoTime(nowSeconds) << "\n";
    out << "Operation Mode: " << operationMode << "\n\n";
    // An empty id decides first: runtime is not looked at then, even if it is filled.
    if (tunnelId.empty()) {
        out << "[No Active Tunnel]\n";
        out << "There is currently no active tunnel to export runtime configuration from.\n";
        return text;
    }
    out << "[Active Tunnel]\n";
    out << "Tunnel ID: " << QString::fromStdString(tunnelId) << "\n\n";
    if (!runtime) {
        out << "[Runtime Config Not Available]\n";
        out << "No runtime configuration is cached for this tunnel.\n";
        out << "The tunnel may not be running or stats haven't been polled yet.\n";
        return text;
    }
    const auto& interface = runtime->interface;
    out << "[Interface]\n";
    out << "Private Key: [REDACTED]\n";
    out << "Listen Port: " << interface.listenPort << "\n";
    if (!interface.address.empty()) out << "Address: " << QString::fromStdString(interface.address) << "\n";
    if (!interface.dns.empty()) {
        out << "DNS Servers:\n";
        for (const auto& server : interface.dns) out << "  - " << QString::fromStdString(server) << "\n";
    }
    out << "\n";

    const auto& peers = runtime->peers;
    out << "[Peers] (Count: " << peers.size() << ")\n\n";
    std::uint64_t totalRx = 0;
    std::uint64_t totalTx = 0;
    std::size_t activePeers = 0;
    for (std::size_t index = 0; index < peers.size(); ++index) {
        const auto& peer = peers[index];
        writePeer(out, peer, index + 1, nowSeconds);
        // A missing counter adds nothing to the totals, though its line is left out of the peer's
        // block.
        totalRx += peer.rxBytes.value_or(0);
        totalTx += peer.txBytes.value_or(0);
        // The same threshold as in writeHandshake, so the count matches the number of [ACTIVE]
        // tags. A handshake later than now has a negative age and counts as active in both places.
        if (peer.lastHandshakeTimeSec &&
            nowSeconds - static_cast<std::int64_t>(*peer.lastHandshakeTimeSec) < kStaleHandshakeSeconds)
            ++activePeers;
    }
    out << "[Summary]\n";
    out << "Total RX: " << totalRx << " bytes (" << static_cast<double>(totalRx) / kBytesPerMegabyte << " MB)\n";
    out << "Total TX: " << totalTx << " bytes (" << static_cast<double>(totalTx) / kBytesPerMegabyte << " MB)\n";
    // The "5 min" is fixed text and has to change together with kStaleHandshakeSeconds.
    out << "Active Peers (handshake < 5 min): " << activePeers << " / " << peers.size() << "\n";
    return text;
}

}  // namespace RuntimeConfigExport
