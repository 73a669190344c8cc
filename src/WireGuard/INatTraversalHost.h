#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace WireGuard {

// What the NAT-traversal manager needs of the application core that owns it: the active tunnel's state, the
// marks while a traversal holds the tunnel's port, helper calls and the STUN probe off the GUI thread.
class INatTraversalHost {
public:
    virtual ~INatTraversalHost() = default;

    virtual QString operationMode() const = 0;
    virtual bool isTunnelActive() const = 0;
    virtual bool isTunnelBeingStopped() const = 0;
    virtual QString activeTunnelId() const = 0;
    // The server whose client tunnel is active (a client tunnel is stored under its server's id), or empty.
    virtual QString activeServerId() const = 0;
    // The running tunnel's listen port as the helper reports it, asked off the GUI thread; done runs on it.
    virtual void activeTunnelListenPort(const QString& requester, std::function<void(std::optional<int>)> done) = 0;
    virtual void markTunnelInactiveForNatTraversal(const QString& tunnelId, bool clientTunnel) = 0;
    virtual void markTunnelActiveAfterNatTraversal(const QString& tunnelId, bool clientTunnel) = 0;
    // Runs a helper round trip on a pool thread; done follows on the GUI thread (or never, when the application
    // is quitting).
    virtual void runHelperCall(std::function<void()> work, std::function<void()> done) = 0;
    // Runs queryStunServersViaHelper on a pool thread; done gets the answers on the GUI thread (or never, when the
    // application is quitting).
    virtual void probeServerMappingAsync(int port, bool askAllServers,
                                         std::function<void(std::vector<std::string>)> done) = 0;
};

}  // namespace WireGuard
