/*
 * Compares IPv4 addresses as 32-bit numbers under a netmask to tell which servers share a subnet
 * with this machine. getLocalNetworkInterfaces supplies address and netmask pairs as text,
 * findServerIpsOnLocalNetwork turns them into numbers with ipv4ToUInt32, and sharesSubnet decides.
 * Text that doesn't parse becomes 0, which sharesSubnet never matches, so bad input ends as "not
 * local" and not as an error. The interface and URL checks at the end stand apart from this path.
 */
#include "Utils/NetworkUtils.h"

#include <QNetworkInterface>

#include "Utils/Logger.h"

namespace {

constexpr int kIpv4PartCount = 4;
constexpr uint kMaxOctet = 255;

bool sharesSubnet(quint32 first, quint32 second, quint32 mask) {
    return first != 0 && second != 0 && mask != 0 && (first & mask) == (second & mask);
}

void logSameSubnet(const QString& firstIp, const QString& secondIp, const QString& netmask) {
    Logger::debug(
        QStringLiteral("NetworkUtils: IPs %1 and %2 are on same subnet (mask: %3)").arg(firstIp, secondIp, netmask),
        QString(), 0);
}

}  // namespace

QList<NetworkUtils::LocalNetworkEntry> NetworkUtils::getLocalNetworkInterfaces() {
    QList<LocalNetworkEntry> entries;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces) {
        const auto flags = networkInterface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const auto addressEntries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry& addressEntry : addressEntries) {
            const QHostAddress address = addressEntry.ip();
            // IPv6 entries are dropped because ipv4ToUInt32 can read four dotted parts and nothing
            // else.
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback()) continue;
            const QString addressText = address.toString();
            const QString netmaskText = addressEntry.netmask().toString();
            if (addressText.isEmpty() || netmaskText.isEmpty()) continue;
            entries.append({addressText, netmaskText});
            Logger::debug(QStringLiteral("NetworkUtils: Found local IP %1 with netmask %2 on interface %3")
                              .arg(addressText, netmaskText, networkInterface.name()),
                          QString(), 0);
        }
    }
    Logger::info(QStringLiteral("NetworkUtils: Found %1 local network interfaces").arg(entries.size()), QString(), 0);
    return entries;
}

QStringList NetworkUtils::findServerIpsOnLocalNetwork(const QStringList& serverIps,
                                                      const QList<LocalNetworkEntry>& localEntries) {
    QStringList matches;
    for (const QString& serverIp : serverIps) {
        const quint32 server = ipv4ToUInt32(serverIp);
        for (const LocalNetworkEntry& entry : localEntries) {
            if (!sharesSubnet(ipv4ToUInt32(entry.first), server, ipv4ToUInt32(entry.second))) continue;
            logSameSubnet(entry.first, serverIp, entry.second);
            matches.append(serverIp);
            Logger::info(QStringLiteral("NetworkUtils: Server IP %1 is on local network (local: %2/%3)")
                             .arg(serverIp, entry.first, entry.second),
                         QString(), 0);
            // One matching entry is enough. Without the break, a server would be listed twice when
            // Wi-Fi and cable are on the same subnet.
            break;
        }
    }
    return matches;
}

bool NetworkUtils::isServerOnLocalNetwork(const QStringList& serverIps) {
    return !findServerIpsOnLocalNetwork(serverIps, getLocalNetworkInterfaces()).isEmpty();
}

quint32 NetworkUtils::ipv4ToUInt32(const QString& text) {
    // Empty parts must be kept: "10.0..0.1" then has five parts and is refused, whereas skipping
    // the empty one would leave four valid parts.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != kIpv4PartCount) return 0;
    quint32 value = 0;
    for (const QString& part : parts) {
        bool converted = false;
        const uint octet = part.toUInt(&converted, 10);
        if (!converted || octet > kMaxOctet) return 0;
        value = (value << 8) | octet;
    }
    return value;
}

bool NetworkUtils::isSameSubnet(const QString& firstIp, const QString& secondIp, const QString& netmask) {
    if (!sharesSubnet(ipv4ToUInt32(firstIp), ipv4ToUInt32(secondIp), ipv4ToUInt32(netmask))) return false;
    logSameSubnet(firstIp, secondIp, netmask);
    return true;
}

bool NetworkUtils::isUsableInterface(const QString& interfaceName, const QHostAddress& address) {
    // 169.254.x.x is the link-local range, which a machine gives itself when no address was
    // assigned to it.
    if (address.isLoopback() || address.toString().startsWith(QLatin1String("169.254."))) return false;
    // Names are compared by prefix and with case, so numbered interfaces such as "tun0" are
    // refused too.
    for (const char* prefix : {"lo", "dummy", "tun", "tap"}) {
        if (interfaceName.startsWith(QLatin1String(prefix))) return false;
    }
    return true;
}

bool NetworkUtils::keepsTrafficPrivate(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
