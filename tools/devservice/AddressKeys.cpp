/*
 * Turns a caller's address into the text keys that limits and budgets are counted under, from
 * narrow to wide. Everything rests on masking: IPv4 by bit masks, IPv6 through ipv6Prefix. The
 * overloads taking a key parse it back into an address and build the same list, so both forms must
 * keep the same text format.
 */
#include "AddressKeys.h"

#include <limits>

namespace DevService {
namespace {

// bits must be a multiple of 8, as whole bytes are cleared: 2001:db8:1:234::5 with 56 gives
// "2001:db8:1:200::/56".
QString ipv6Prefix(const QHostAddress& address, int bits) {
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = bits / 8; i < 16; ++i) bytes[i] = 0;
    return QHostAddress(bytes).toString() + QLatin1Char('/') + QString::number(bits);
}

}  // namespace

QString callerKey(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : ipv6Prefix(address, 64);
}

QStringList callerKeys(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4) return {QHostAddress(ipv4).toString()};
    return {ipv6Prefix(address, 64), ipv6Prefix(address, 56), ipv6Prefix(address, 48)};
}

QStringList callerKeys(const QString& callerKey) {
    const auto subnet = QHostAddress::parseSubnet(callerKey);
    if (callerKey.contains(QLatin1Char('/')) && subnet.first.protocol() == QAbstractSocket::IPv6Protocol) {
        return callerKeys(subnet.first);
    }
    return {callerKey};
}

int budgetAt(int narrowBudget, qsizetype width) {
    // A budget of 10 at width 2 becomes 40. The 64-bit shift, capped at 16, cannot overflow before
    // the clamp to int.
    const qint64 budget = static_cast<qint64>(narrowBudget) << std::min<qsizetype>(width, 16);
    return static_cast<int>(std::min<qint64>(budget, std::numeric_limits<int>::max()));
}

QString networkKey(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4 & 0xffffff00u).toString() + QStringLiteral("/24") : ipv6Prefix(address, 64);
}

QStringList shareKeys(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (!isIpv4) return callerKeys(address) << ipv6Prefix(address, 32);
    return {QHostAddress(ipv4).toString(), QHostAddress(ipv4 & 0xffffff00u).toString() + QStringLiteral("/24"),
            QHostAddress(ipv4 & 0xffff0000u).toString() + QStringLiteral("/16")};
}

QStringList shareKeys(const QString& callerKey) {
    // An IPv4 key is the address itself; an IPv6 one is its /64, whose first address has the same wider keys.
    const QHostAddress address(callerKey);
    if (!address.isNull()) return shareKeys(address);
    const auto subnet = QHostAddress::parseSubnet(callerKey);
    // A key that is neither address nor subnet stands alone, so networkAndSite returns an empty
    // list for it.
    return subnet.first.isNull() ? QStringList{callerKey} : shareKeys(subnet.first);
}

QString networkShareKey(const QHostAddress& address) { return shareKeys(address).value(kNetworkPlace); }

QStringList networkAndSite(const QHostAddress& address) { return shareKeys(address).mid(kNetworkPlace); }

QStringList networkAndSite(const QString& callerKey) { return shareKeys(callerKey).mid(kNetworkPlace); }

}  // namespace DevService
