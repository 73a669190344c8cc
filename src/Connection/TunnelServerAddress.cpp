#include "Connection/TunnelServerAddress.h"

#include <QStringList>

#include "Utils/SourceLog.h"

namespace {

constexpr std::size_t kKeyBytes = 32;

}  // namespace

QString tunnelServerAddress(const ConfigTypes::TunnelConfig& clientConfig) {
    QString own = QString::fromStdString(clientConfig.interface.address);
    if (own.isEmpty()) {
        logWarning("Tunnel config has empty interface address");
        return {};
    }
    const qsizetype slash = own.indexOf('/');
    if (slash > 0) own.truncate(slash);
    if (clientConfig.peers.empty()) {
        logWarning("Tunnel config has no peers");
        return {};
    }
    // The first peer is taken as the server; further peers are not looked at.
    const ConfigTypes::KeyBytes& serverKey = clientConfig.peers.front().publicKey;
    // Bytes 30 and 31 are read below, so a shorter key has to stop here.
    if (serverKey.size() < kKeyBytes) {
        logWarning("Server public key is too short");
        return {};
    }
    const QStringList parts = own.split('.');
    if (parts.size() != 4) {
        logWarning("Invalid client tunnel IP format");
        return {};
    }
    const QString address = QStringLiteral("%1.%2.%3.%4").arg(parts[0], parts[1]).arg(serverKey[30]).arg(serverKey[31]);
    logInfo(QStringLiteral("Calculated tunnel server IP for health checks: %1 (from client IP: %2)").arg(address, own));
    return address;
}
