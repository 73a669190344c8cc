#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace DevService {

// The key a per-address limit counts a caller by: an IPv4 address as it is, an IPv6 address by its
// /64, the smallest block one subscriber is given, so that walking through a /64 gains nothing.
QString callerKey(const QHostAddress& address);

// Every key a caller is counted by, narrowest first: its callerKey, then for IPv6 its /56 and its /48,
// the blocks one subscriber or site may hold, so that the many /64s of one holder share a budget too.
QStringList callerKeys(const QHostAddress& address);
// The same from a key that callerKey made.
QStringList callerKeys(const QString& callerKey);
// What a key at this place of callerKeys may hold where the narrowest one holds narrowBudget: twice as
// much a step wider, far less than the 256 or 65536 /64s inside.
int budgetAt(int narrowBudget, qsizetype width);

// The network a shared resource counts its users by: an IPv4 /24 or an IPv6 /64.
QString networkKey(const QHostAddress& address);

// The keys a caller's share of a service-wide resource is counted under, narrowest first: its callerKey,
// then its network (an IPv4 /24, an IPv6 /56, at kNetworkPlace) and the wider places around it (an IPv4
// /16; an IPv6 /48 and /32), so that spreading over many networks of one holder gains little.
QStringList shareKeys(const QHostAddress& address);
// The same from a key that callerKey made.
QStringList shareKeys(const QString& callerKey);
constexpr qsizetype kNetworkPlace = 1;
// The network itself: the key at kNetworkPlace of shareKeys.
QString networkShareKey(const QHostAddress& address);
// The network and the places around it (an IPv4 /24 and /16, an IPv6 /56, /48 and /32), narrowest first.
QStringList networkAndSite(const QHostAddress& address);
// The same from a key that callerKey made.
QStringList networkAndSite(const QString& callerKey);

}  // namespace DevService
