#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ClientTunnel/IAsyncTunnelControl.h"

// Which client tunnel is up, when starts and stops of one server overlap. Every start and stop takes a
// new generation for its server id; a completion is applied only while its generation is the latest, and
// a tunnel that comes up after a later stop is stopped again. A stop while a stop of the same tunnel is under
// way and no start came or came up since asks nothing of the tunnel layer: it waits for that one.
class ClientTunnelLifecycle {
public:
    using StartCallback = std::function<void(bool success, const QString& error)>;
    using StopCallback = std::function<void()>;
    // Gets the tunnel's counters read just before this stop (or the one it waited for) took it down; empty when
    // nothing was taken down or the tunnel could not be read.
    using CountedStopCallback = std::function<void(std::optional<IAsyncTunnelControl::Traffic> finalTraffic)>;

    struct Activation {
        std::uint64_t generation = 0;
        bool stopRequested = false;
    };
    struct Hooks {
        // "Connected to <id>" or "Disconnected".
        std::function<void(const QString& status)> statusChanged;
        // The active client tunnel id to keep across restarts; empty to forget it.
        std::function<void(const QString& tunnelId)> saveActiveTunnelId;
    };

    ClientTunnelLifecycle(IAsyncTunnelControl& control, Hooks hooks) : control(control), hooks(std::move(hooks)) {}

    // Trimmed, without braces or line breaks, lower case.
    static QString normalizeId(const QString& id);

    void startClientTunnel(const QString& serverId, StartCallback callback);
    void stopClientTunnel(const QString& serverId, StopCallback callback = {});
    void stopClientTunnelCounted(const QString& serverId, CountedStopCallback callback);
    std::uint64_t beginClientTunnelActivation(const QString& id, bool stop);
    Activation latestClientActivation(const QString& id) const;
    bool isTunnelStartStillWanted(const QString& id, std::uint64_t generation);
    // The tunnel of id is gone (stopped, failed to start, lost with the helper): nothing is left to stop.
    bool clearActiveTunnelIfMatches(const QString& id);
    // A NAT traversal took the tunnel down to free its port, or brought it back: the state follows without a
    // start or stop of its own. The stored active tunnel id stays.
    void markInactiveForNatTraversal(const QString& id);
    void markActiveAfterNatTraversal(const QString& id);

    QString activeTunnelId() const { return activeTunnel; }
    bool isTunnelActive() const { return tunnelActive; }

private:
    void onStarted(const QString& id, std::uint64_t generation, bool success, const QString& error,
                   const StartCallback& callback);
    void onStopped(const QString& id, std::uint64_t generation, bool success, const QString& error,
                   const std::optional<IAsyncTunnelControl::Traffic>& finalTraffic,
                   const CountedStopCallback& ownCallback);

    // Applies a stop that is done.
    void finishStop(const QString& id, std::uint64_t generation, const std::function<void()>& callback);

    IAsyncTunnelControl& control;
    Hooks hooks;
    std::map<QString, Activation> activations;
    // The generation of each tunnel's deactivation under way that a later stop may wait for: none once a start
    // brought the tunnel up meanwhile.
    std::map<QString, std::uint64_t> joinableStops;
    // The later stops waiting for a deactivation, by its generation.
    std::map<std::uint64_t, std::vector<CountedStopCallback>> stopWaiters;
    std::uint64_t activationCounter = 0;
    QString activeServer;
    QString activeTunnel;
    bool tunnelActive = false;
};
