#pragma once

#include <QString>
#include <functional>

// The one NAT-traversal engine of the program, as the ladder drives it: it frees the tunnel's port, keeps the
// client's public mapping open and hands the tunnel back when the traversal ends.
class INatTraversalControl {
public:
    virtual ~INatTraversalControl() = default;

    // Takes the running tunnel down so that its UDP port is free, off the GUI thread; done gets false while
    // another traversal is active or when the tunnel would not stop.
    virtual void prepareForNatTraversal(int localPort, std::function<void(bool)> done) = 0;
    virtual bool startUdpKeepAlive(int localPort) = 0;
    virtual void stopUdpKeepAlive() = 0;
    // Ends the traversal; restore brings back the tunnel that preparation took down.
    virtual void cleanupAfterNatTraversal(bool success, bool restoreTunnel) = 0;
    virtual bool natTraversalActive() const = 0;
    virtual QString deactivatedTunnelId() const = 0;
};
