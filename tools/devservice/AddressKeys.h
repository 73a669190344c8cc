#pragma once

#include <QHostAddress>
#include <QString>

namespace DevService {

// The key a per-address limit counts a caller by: an IPv4 address as it is, an IPv6 address by its
// /64, the smallest block one subscriber is given, so that walking through a /64 gains nothing.
QString callerKey(const QHostAddress& address);

// The network a shared resource counts its users by: an IPv4 /24 or an IPv6 /64.
QString networkKey(const QHostAddress& address);

}  // namespace DevService
