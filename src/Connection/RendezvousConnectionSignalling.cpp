/*
 * Hands the ladder's two requests to the rendezvous and relay handlers unchanged, where the result
 * of the traversal request tells the ladder whether anything was sent.
 */
#include "Connection/RendezvousConnectionSignalling.h"

#include "Signalling/NatTraversalRendezvous.h"
#include "Signalling/RelayRequests.h"

bool RendezvousConnectionSignalling::sendNatTraversalRequest(const QString& serverId, const QString& externalIp,
                                                             int externalPort, int localPort) {
    return rendezvous.sendNatTraversalRequest(serverId, externalIp, externalPort, localPort);
}

void RendezvousConnectionSignalling::sendProxyRequest(const QString& serverId) { relay.sendProxyRequest(serverId); }
