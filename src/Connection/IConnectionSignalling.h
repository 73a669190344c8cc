#pragma once

#include <QString>

// What the ladder sends over the signalling link.
class IConnectionSignalling {
public:
    virtual ~IConnectionSignalling() = default;

    virtual bool isLinkReady() const = 0;
    // False when nothing was sent (link down, or no public address to offer the server).
    virtual bool sendNatTraversalRequest(const QString& serverId, const QString& externalIp, int externalPort,
                                         int localPort) = 0;
    virtual void sendProxyRequest(const QString& serverId) = 0;
};
