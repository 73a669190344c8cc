#pragma once

#include <QHostAddress>
#include <QList>

namespace DevService {

// Which addresses a relay side may be learnt from. In a deployment only public unicast addresses that
// are not the relay host's own: a private or relay-local source would let the relay carry datagrams
// into networks the sender cannot reach itself. A lab whose "internet" uses private addresses allows
// every source through its setting.
class RelaySourcePolicy {
public:
    RelaySourcePolicy(bool allowNonPublic, QList<QHostAddress> ownAddresses)
        : allowNonPublic_(allowNonPublic), ownAddresses_(std::move(ownAddresses)) {}

    bool allows(const QHostAddress& address) const;

    // Global unicast, outside every range set aside for private, shared, documentation, benchmarking,
    // multicast or future use.
    static bool isPublicUnicast(const QHostAddress& address);

private:
    bool allowNonPublic_;
    QList<QHostAddress> ownAddresses_;
};

}  // namespace DevService
