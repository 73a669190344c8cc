/*
 * Joins two separate handlers and a link test into the one interface the ladder uses. Both
 * handlers are held by reference, so they have to outlive this object.
 */
#pragma once

#include <functional>

#include "Connection/IConnectionSignalling.h"

class NatTraversalRendezvous;
class RelayRequests;

// The ladder's requests carried by the signalling link's rendezvous and relay handlers.
class RendezvousConnectionSignalling : public IConnectionSignalling {
public:
    RendezvousConnectionSignalling(NatTraversalRendezvous& rendezvous, RelayRequests& relay,
                                   std::function<bool()> linkReady)
        : rendezvous(rendezvous), relay(relay), linkReady(std::move(linkReady)) {}

    // Asked anew on each call, never remembered. The function given at construction must not be
    // empty, since calling an empty std::function throws.
    bool isLinkReady() const override { return linkReady(); }
    bool sendNatTraversalRequest(const QString& serverId, const QString& externalIp, int externalPort,
                                 int localPort) override;
    void sendProxyRequest(const QString& serverId) override;

private:
    NatTraversalRendezvous& rendezvous;
    RelayRequests& relay;
    std::function<bool()> linkReady;
};
