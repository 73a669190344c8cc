#include "AddressKeys.h"

namespace DevService {
namespace {

QString ipv6Prefix64(const QHostAddress& address) {
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i) bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

}  // namespace

QString callerKey(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : ipv6Prefix64(address);
}

QString networkKey(const QHostAddress& address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4 & 0xffffff00u).toString() + QStringLiteral("/24") : ipv6Prefix64(address);
}

}  // namespace DevService
