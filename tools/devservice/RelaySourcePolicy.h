#pragma once

#include <QHostAddress>
#include <QList>
#include <functional>

namespace DevService {

// Which addresses a relay side may be learnt from. In a deployment only public unicast addresses that
// are not the relay host's own: a private or relay-local source would let the relay carry datagrams
// into networks the sender cannot reach itself. A lab whose "internet" uses private addresses allows
// those through its setting. A datagram from one of the relay's own sockets is refused either way: two
// sessions that took each other as a side would pass every datagram back and forth for ever.
class RelaySourcePolicy {
public:
    // isRelayPort tells whether the relay has a socket on that port now.
    RelaySourcePolicy(bool allowNonPublic, QList<QHostAddress> ownAddresses, std::function<bool(quint16)> isRelayPort)
        : allowNonPublic_(allowNonPublic),
          ownAddresses_(std::move(ownAddresses)),
          isRelayPort_(std::move(isRelayPort)) {}

    // Whether a device whose link comes from this address may be a side at all.
    bool allows(const QHostAddress& address) const;
    // Whether a datagram from this source may feed a side.
    bool allows(const QHostAddress& address, quint16 port) const;

    // Global unicast, outside every range set aside for private, shared, documentation, benchmarking,
    // multicast or future use.
    static bool isPublicUnicast(const QHostAddress& address);

private:
    bool isOwn(const QHostAddress& address) const;

    bool allowNonPublic_;
    QList<QHostAddress> ownAddresses_;
    std::function<bool(quint16)> isRelayPort_;
};

}  // namespace DevService
