#pragma once

#include <QHostAddress>
#include <QString>

namespace DevService {

// The network a service-wide budget gives a share to: an IPv4 /24 or an IPv6 /56, the blocks one site or
// subscriber commonly holds, so that the many addresses of one holder count as one.
QString networkShareKey(const QHostAddress& address);

}  // namespace DevService
