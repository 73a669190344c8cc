#include "NetworkShareKey.h"

#include "AddressKeys.h"

namespace DevService {

QString networkShareKey(const QHostAddress& address) {
    bool isIpv4 = false;
    address.toIPv4Address(&isIpv4);
    // An IPv4 address's networkKey is its /24; an IPv6 address's callerKeys are its /64, /56 and /48.
    return isIpv4 ? networkKey(address) : callerKeys(address).value(1);
}

}  // namespace DevService
